#pragma once

// The permission window: the agent's two permissions from its own probes
// and the pre-login agent's two from that program's reports, one request
// button for the next missing one, automatic pop-ups while something is
// missing (twice after launch or after the user opened it) and a re-check
// after a while on the main loop.
//
// The pre-login agent is outside this system: without its program
// (<root>/usr/libexec/kalmo/KmoPreLoginAgent) its two permissions count as
// granted and no script runs. With it, the folder's "verifyPermissions.sh"
// script makes that program report through the session-bus signal
// com.kalmo.remote.Permissions on /com/kalmo/remote: the object text
// "com.kalmo.remote.PermissionInfo" and two int32 states. Only the user's
// own processes reach the user's session bus.
//
// X11 has no privacy pages: the two settings buttons stay hidden, their
// actions only mark the window so that closing it ends the agent.
//
// Threads: the main (Qt) thread only; the main loop (PlatMainLoop) runs on
// it too.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "AgentPermissionRules.h"
#include "KmoAgentTiming.h"

class QLabel;
class QPushButton;

namespace FSpace {

// The pre-login agent's report: the object text and two int32 states.
bool agentReadPermissionReport(const QList<QVariant>& arguments, int& accessibility, int& recording);

class AgentPermissionDialog : public QWidget {
    Q_OBJECT
public:
    using Clock = AgentPermissionRules::Clock;
    using Now = std::function<Clock::time_point()>;
    using BundleText = std::function<std::string(const std::string&)>;

    struct Setup {
        BundleText bundleText;
        // Where the "verifyPermissions.sh" script lies.
        std::string scriptFolder;
        // Ends the agent; queued on the main loop when the window closes
        // after a settings page was opened.
        std::function<void()> terminate;
        // A Wayland session: the main text says it is not supported and no
        // request button shows.
        bool wayland = false;
        KmoAgentTiming timing = KmoAgentTiming::fromEnvironment();
        // The steady clock unless a test gives its own.
        Now now;
    };

    explicit AgentPermissionDialog(Setup setup, QWidget* parent = nullptr);
    ~AgentPermissionDialog() override;

    // "<root>/usr/libexec/kalmo/KmoPreLoginAgent".
    static std::string preLoginAgentPath();

    // The launch's hand-over: no check yet, the full pop-up budget, states
    // reset; listens for the pre-login agent's reports on bus (false,
    // logged, when it cannot).
    bool begin(QDBusConnection bus);
    // The launch check and the re-check's; never shows the window first.
    void checkPermissions();
    // The menu entry: shows the window and restores the pop-up budget.
    void showPermissions() { showPermissions(true); }
    void showPermissions(bool resetCount);
    void updateStatus();

    // The buttons' actions.
    void requestPreLoginAccessibilityPermission();
    void requestPreLoginRecordingPermission();
    void requestGUIAccessibilityPermission();
    void requestGUIRecordingPermission();
    void openAccessibilitySettings();
    void openScreenRecordingSettings();

    // State and controls, for tests.
    const AgentPermissionRules& rules() const { return m_rules; }
    bool recheckPending() const { return m_pendingTimer != 0; }
    QLabel* mainLabel() const { return m_mainLabel; }
    QLabel* infoLabel(AgentPermission permission) const { return m_infoLabels[permission]; }
    QPushButton* requestButton(AgentPermission permission) const { return m_requestButtons[permission]; }
    QPushButton* accessibilitySettingsButton() const { return m_accessibilitySettings; }
    QPushButton* recordingSettingsButton() const { return m_recordingSettings; }

public Q_SLOTS:
    void received(const QDBusMessage& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Clock::time_point now() const;
    std::string text(const std::string& key) const;
    bool preLoginAgentPresent() const;
    void resetPermissions();
    void updateControlsForPermissions();
    void verifyGUIPermissions();
    void verifyPreLoginPermissions();
    void openPreLoginAgentWithCommand(const std::string& argument);
    void startUpdateTimer();
    void placeOnScreen();

    const Setup m_setup;
    AgentPermissionRules m_rules;
    // The pending re-check's number, 0 when none is; a re-check that finds
    // another number was replaced and does nothing.
    uint64_t m_pendingTimer = 0;
    uint64_t m_lastTimer = 0;
    QLabel* m_mainLabel = nullptr;
    std::array<QLabel*, AgentPermissionCount> m_infoLabels{};
    std::array<QPushButton*, AgentPermissionCount> m_requestButtons{};
    QPushButton* m_accessibilitySettings = nullptr;
    QPushButton* m_recordingSettings = nullptr;
};

}  // namespace FSpace
