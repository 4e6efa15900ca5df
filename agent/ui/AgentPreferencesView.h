#pragma once

// The settings dialog's content: the session and transfer logs, whether
// the status item shows, and the tools-folder button, laid out by the
// agent's rules with each control at its size hint. Filled from and saved
// to the service's shared settings, which say what the administrator has
// locked.
//
// Threads: the main (Qt) thread only.

#include "DialogContentView.h"
#include <functional>
#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace FSpace {

class RemoteServiceSettings;

class AgentPreferencesView : public DialogContentView {
public:
    static constexpr int Width = 440;
    static constexpr int Height = 178;
    using BundleText = std::function<std::string(const std::string&)>;

    // advanced: what the tools-folder button does.
    AgentPreferencesView(BundleText bundleText, std::function<void()> advanced, QWidget* parent = nullptr);

    // Reloads the settings and shows them.
    void updateControls(RemoteServiceSettings& settings);
    // Stores what is shown.
    void saveCurrentSettings(RemoteServiceSettings& settings) const;

    std::string sessionLogPath() const;
    bool sessionLogEnabled() const;
    bool transferLogEnabled() const;
    void sessionLogEnabled(bool enabled, const std::string& path, bool canBeModified);
    void transferLogEnabled(bool enabled, bool canBeModified);

    QCheckBox* sessionLogBox() const { return m_sessionLogBox; }
    QLineEdit* sessionLogPathField() const { return m_pathField; }
    QCheckBox* transferLogBox() const { return m_transferLogBox; }
    QCheckBox* statusBarBox() const { return m_statusBarBox; }
    QPushButton* advancedButton() const { return m_advancedButton; }
    QLabel* loggingLabel() const { return m_loggingLabel; }
    void layOut();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The tools-folder button opens the folder; other senders are ignored.
    void buttonStateChanged(QAbstractButton* sender) override;

private:
    const std::function<void()> m_advanced;
    QLabel* m_loggingLabel = nullptr;
    QCheckBox* m_sessionLogBox = nullptr;
    QLineEdit* m_pathField = nullptr;
    QCheckBox* m_transferLogBox = nullptr;
    QLabel* m_infoLabel = nullptr;
    QFrame* m_separator = nullptr;
    QCheckBox* m_statusBarBox = nullptr;
    QPushButton* m_advancedButton = nullptr;
};

}  // namespace FSpace
