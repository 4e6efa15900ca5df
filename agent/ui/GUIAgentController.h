#pragma once

// The agent's controller with a user interface: its own controller
// delegate. It turns each status reply into the application state, the
// icon and the status text the shell shows, shows the status and settings
// dialogs in the shell's one dialog window, hands permission requests to
// the permission window, and starts, stops and restarts the service through
// the service-control helper, whose completions go to the shell.
//
// Threads: the main (Qt) thread; the base's replies and the helper's events
// arrive there.
//
// Lifetime: made by initFor, held by the shell in a std::shared_ptr; the
// service control reaches it weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AgentController.h"
#include "AgentServiceControl.h"
#include "OKRObjects.h"

namespace FSpace {

class AgentPermissionDialog;
class AgentPreferencesView;
class AgentServiceStatusView;
class AppDelegate;

class GUIAgentController : public AgentController, public AgentControllerDelegate, public AgentServiceShell {
public:
    using BundleText = std::function<std::string(const std::string&)>;
    // Opens the tools folder the settings dialog's advanced button names.
    using OpenToolsFolder = std::function<void()>;

    // The base's connector, this object its own delegate, the shell's
    // permission window and the service control with the helper's prompt.
    static std::shared_ptr<GUIAgentController> initFor(AppDelegate& appDelegate, BundleText bundleText,
                                                       OpenToolsFolder openToolsFolder);

    GUIAgentController(AppDelegate& appDelegate, BundleText bundleText, OpenToolsFolder openToolsFolder);
    ~GUIAgentController() override;

    // The dialogs: a status poll at once and the last reply (or "pending");
    // the settings filled afresh. Closing the settings dialog saves them
    // and the shell applies them; closing the status dialog does nothing.
    void showServiceStatus();
    void showPreferences();
    void windowWillClose();
    void checkPermissions();
    void showPermissions();

    // AgentControllerDelegate.
    void notifyServiceStatus(const OKRServiceInfo* info) override;
    void notifyRequestFailedWithError(const std::string& text, int code) override;
    // A status poll.
    void updateStatus() override { requestServiceStatus(); }
    void pauseService() { requestServicePause(); }
    void continueService() { requestServiceContinue(); }

    void startService();
    void stopService();
    void restartService();
    AgentServiceControl& serviceControl() const { return *m_svcCtrlClient; }

    // AgentServiceShell: the helper's completions, to the shell.
    void startServiceCompletedWithStatus(int status) override;
    void stopServiceCompletedWithStatus(int status) override;
    void restartServiceCompletedWithStatus(int status) override;

    AgentServiceStatusView* statusView() const { return m_statusView; }
    AgentPreferencesView* prefsView() const { return m_prefsView; }
    const std::optional<OKRServiceInfo>& lastServiceState() const { return m_lastServiceState; }

private:
    AppDelegate& m_appDelegate;
    const BundleText m_bundleText;
    const OpenToolsFolder m_openToolsFolder;
    AgentServiceStatusView* m_statusView = nullptr;
    AgentPreferencesView* m_prefsView = nullptr;
    std::optional<OKRServiceInfo> m_lastServiceState;
    std::shared_ptr<AgentServiceControl> m_svcCtrlClient;
};

}  // namespace FSpace
