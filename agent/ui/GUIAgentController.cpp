/*
 * Stands between the service's status replies, the shell and the dialogs. A reply reaches
 * notifyServiceStatus, the shell decides which state to show, and the record is kept in
 * m_lastServiceState so that a dialog opened later has something to display. Start, stop and
 * restart go out through m_svcCtrlClient, and their completions return through this object to the
 * shell, which polls again. The views are made on first use and then reused.
 */
#include "GUIAgentController.h"

#include "AgentPermissionDialog.h"
#include "AgentPreferencesView.h"
#include "AgentServiceStatusView.h"
#include "AgentStateRules.h"
#include "AppDelegate.h"
#include "CNSLog.h"
#include "RemoteServiceSettings.h"

namespace FSpace {

// Construction takes two steps because the delegate and the service control need a shared_ptr to
// this object, which its constructor can't supply. Until the second step m_svcCtrlClient is null,
// and startService, stopService and restartService rely on it.
std::shared_ptr<GUIAgentController> GUIAgentController::initFor(AppDelegate& appDelegate, BundleText bundleText,
                                                                OpenToolsFolder openToolsFolder)
{
    const std::shared_ptr<GUIAgentController> made =
        AgentController::create<GUIAgentController>(appDelegate, std::move(bundleText), std::move(openToolsFolder));
    made->setControllerDelegate(made);
    // The text is read through the member because the bundleText parameter has been moved from.
    made->m_svcCtrlClient =
        std::make_shared<AgentServiceControl>(made, made->m_bundleText("ServiceCtrlAuthPromt"));
    return made;
}

GUIAgentController::GUIAgentController(AppDelegate& appDelegate, BundleText bundleText,
                                       OpenToolsFolder openToolsFolder)
    : m_appDelegate(appDelegate), m_bundleText(std::move(bundleText)), m_openToolsFolder(std::move(openToolsFolder))
{
}

// The views belong to the shell's dialog window.
GUIAgentController::~GUIAgentController() = default;

void GUIAgentController::notifyRequestFailedWithError(const std::string& text, int code)
{
    CNSLog("%s", agentFailureLogText(text, code).c_str());
}

// A null info is a valid report: it is shown and compared like the others, and it clears the
// stored record, so the status dialog next opens with the pending text.
void GUIAgentController::notifyServiceStatus(const OKRServiceInfo* info)
{
    // Goes first because the shell's answer, not the raw report, supplies the text for the dialog
    // and the log.
    const int shown = m_appDelegate.updateAppState_serviceState(agentApplicationState(info), agentReportedState(info));
    const std::string text = OKRServiceInfo::serviceStateAsString(shown);
    if (m_statusView)
        m_statusView->showStatus(text, info);
    const OKRServiceInfo* last = m_lastServiceState ? &*m_lastServiceState : nullptr;
    // Logs only changes, so repeated polls with the same result don't fill the log. The comparison
    // has to come before m_lastServiceState is overwritten, as last points into it.
    if (agentStatusChanged(info, last)) {
        if (info)
            CNSLog("RemoteService status: %s, server:%s, registration:%s", text.c_str(), info->server.c_str(),
                   info->registration.c_str());
        else
            CNSLog("RemoteService status: %s", text.c_str());
    }
    m_lastServiceState = info ? std::optional<OKRServiceInfo>(*info) : std::nullopt;
}

// Asks for a fresh status, then fills the dialog with the record in hand; a later reply updates
// the open view through notifyServiceStatus.
void GUIAgentController::showServiceStatus()
{
    requestServiceStatus();
    QWidget& window = m_appDelegate.dialogWindow();
    if (!m_statusView)
        m_statusView = new AgentServiceStatusView(m_bundleText, &window);
    if (m_lastServiceState)
        m_statusView->showStatus(OKRServiceInfo::serviceStateAsString(m_lastServiceState->status), &*m_lastServiceState);
    else
        m_statusView->showStatus(m_bundleText("StatusPending"), nullptr);
    agentShowInDialogWindow(window, *m_statusView, m_bundleText("StatusDialogTitle"));
}

void GUIAgentController::showPreferences()
{
    RemoteServiceSettings& settings = RemoteServiceSettings::sharedSettings();
    QWidget& window = m_appDelegate.dialogWindow();
    if (!m_prefsView) {
        m_prefsView = new AgentPreferencesView(m_bundleText, m_openToolsFolder, &window);
        // The height is picked once, when the view is made: 264 if the remote access interval may
        // be changed, else the view's standard height.
        m_prefsView->resize(AgentPreferencesView::Width,
                            settings.changeRemoteAccessIntervalAllowed() ? 264 : AgentPreferencesView::Height);
    }
    // Runs at each opening, so a reused view shows the current settings and not its old contents.
    m_prefsView->updateControls(settings);
    agentShowInDialogWindow(window, *m_prefsView, m_bundleText("SettingsDialogTitle"));
}

void GUIAgentController::windowWillClose()
{
    // Both dialogs share one window, and the visible view tells which is closing. isVisible is
    // false once the window is hidden, so this has to be called before that. Saving comes first
    // because settingsUpdated reads the same shared settings.
    if (m_prefsView && m_prefsView->isVisible()) {
        m_prefsView->saveCurrentSettings(RemoteServiceSettings::sharedSettings());
        m_appDelegate.settingsUpdated();
    }
}

void GUIAgentController::checkPermissions()
{
    // Without a permission dialog set in the shell, the request is dropped silently.
    if (AgentPermissionDialog* dialog = m_appDelegate.permissionDialog())
        dialog->checkPermissions();
}

void GUIAgentController::showPermissions()
{
    if (AgentPermissionDialog* dialog = m_appDelegate.permissionDialog())
        dialog->showPermissions();
}

void GUIAgentController::startService() { m_svcCtrlClient->startService(); }
void GUIAgentController::stopService() { m_svcCtrlClient->stopService(); }
void GUIAgentController::restartService() { m_svcCtrlClient->restartService(); }

void GUIAgentController::startServiceCompletedWithStatus(int status)
{
    m_appDelegate.startServiceCompletedWithStatus(status);
}

void GUIAgentController::stopServiceCompletedWithStatus(int status)
{
    m_appDelegate.stopServiceCompletedWithStatus(status);
}

void GUIAgentController::restartServiceCompletedWithStatus(int status)
{
    m_appDelegate.restartServiceCompletedWithStatus(status);
}

}  // namespace FSpace
