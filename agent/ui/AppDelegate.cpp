/*
 * Connects the status menu, the service controller and the start-up rules. A poll asks the
 * controller for the service's status, the reply comes back through updateAppState_serviceState,
 * and m_rules turns it into the state, icon and enabled entries that apply() hands to the status
 * item. Completed start, stop and restart requests end in such a poll, so the menu follows what
 * the service reports. The controller and the status item have to be set before menu actions
 * arrive.
 */
#include "AppDelegate.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "AgentFolderOpener.h"
#include "AgentInstances.h"
#include "AgentOwnSession.h"
#include "AgentPermissionDialog.h"
#include "AgentSettingsView.h"
#include "CNSLog.h"
#include "FSysRoot.h"
#include "GUIAgentController.h"
#include "PlatMainLoop.h"
#include "RemoteServiceSettings.h"

namespace FSpace {

AppDelegate::AppDelegate() { m_rules.beginStartup(AgentStateRules::Clock::now()); }

// The controller goes before the dialog window that holds its views.
AppDelegate::~AppDelegate() { m_mainController.reset(); }

// Hide only takes the item down and changes no setting, so the next settingsUpdated can bring it
// back.
void AppDelegate::menuAction(AgentStatusItem::Action action)
{
    switch (action) {
    case AgentStatusItem::Action::Start:
        m_mainController->startService();
        break;
    case AgentStatusItem::Action::Stop:
        m_mainController->stopService();
        break;
    case AgentStatusItem::Action::Hide:
        m_statusItem->hideStatusItem();
        break;
    case AgentStatusItem::Action::LogFiles:
        showLogFiles();
        break;
    case AgentStatusItem::Action::Status:
        m_mainController->showServiceStatus();
        break;
    case AgentStatusItem::Action::Settings:
        m_mainController->showPreferences();
        break;
    case AgentStatusItem::Action::Permissions:
        m_mainController->showPermissions();
        break;
    }
}

void AppDelegate::settingsUpdated()
{
    if (RemoteServiceSettings::sharedSettings().updateSettings().showStatusBarMenu())
        m_statusItem->showStatusBarItem();
    else
        m_statusItem->hideStatusItem();
}

// The returned state is the one the rules chose to show, which may differ from serviceState; the
// controller builds its status text from it.
int AppDelegate::updateAppState_serviceState(int appState, int serviceState)
{
    const AgentStateRules::Shown shown = m_rules.update(appState, serviceState, AgentStateRules::Clock::now());
    apply(shown);
    return shown.state;
}

void AppDelegate::showInitial()
{
    updateAppState_serviceState(AppNotConnected, StateInitial);
}

void AppDelegate::startServiceCompletedWithStatus(int status)
{
    CNSLog("start service completed: %d", status);
    // The rules' answer is shown at once, and the poll's reply then replaces it with the reported
    // state.
    apply(m_rules.startCompleted(status, AgentStateRules::Clock::now()));
    poll();
}

void AppDelegate::stopServiceCompletedWithStatus(int status)
{
    CNSLog("stop service completed: %d", status);
    // Only the rules are told here; the icon and entries change when the poll's reply arrives.
    m_rules.stopCompleted(status);
    poll();
}

void AppDelegate::restartServiceCompletedWithStatus(int)
{
    poll();
}

void AppDelegate::systemWillSleep()
{
    CNSLog("System will sleep, stopping controller");
    // Offline is set directly, because the controller is stopped next and the display should not
    // wait for a reply.
    updateAppState_serviceState(AppNotConnected, StateOffline);
    if (m_mainController)
        m_mainController->stop();
}

void AppDelegate::systemDidWakeup()
{
    CNSLog("System did wake up, starting controller");
    // Restarts the start-up phase with a fresh time before the state is passed in, so the update
    // below is judged against the wake and not the launch.
    m_rules.beginStartup(AgentStateRules::Clock::now());
    updateAppState_serviceState(AppNotConnected, StateInitial);
    if (m_mainController)
        m_mainController->start();
}

// Finds processes running the same program, skips those of other login sessions and ends the first
// match, so one call ends at most one instance. Being static, it can run from a delayed post
// without referring to an AppDelegate.
void AppDelegate::checkForRunningInstances()
{
    // The root's process table like every other path: an agent on a test's
    // root sees only the processes that root shows.
    const std::string proc = FSysRoot::path("/proc").c_str();
    AgentProcess own;
    if (agentOwnProcess(proc, own)) {
        const FGStr<wchar_t> session = agentSessionIdOf(static_cast<uint32_t>(own.pid));
        for (const AgentProcess& other : agentSameProgramProcesses(proc, own)) {
            // Held across the session's lookup, which may take seconds.
            const FUniqueFd held = agentHoldProcess(proc, other);
            // An instance that could not be held is skipped. The held descriptor keeps naming the
            // same process even if its pid is reused during the session lookup, so the signal
            // below can't reach a newcomer.
            if (held && agentSessionIdOf(static_cast<uint32_t>(other.pid)) == session) {
                CNSLog("Another running KmoStatusAgent instance found, sending terminate event");
                ::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0);
                return;
            }
        }
    }
    // Also reached when this process's own entry could not be read, in which case nothing was
    // searched.
    CNSLog("No other running KmoStatusAgent instance found");
}

void AppDelegate::showLogFiles()
{
    openFolder(FSysRoot::path("/var/log/com.kalmo.remote").c_str());
}

void AppDelegate::openToolsFolder()
{
    const char* home = std::getenv("HOME");
    // An unset HOME becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    openFolder(agentToolsFolderToOpen(home != nullptr ? home : ""));
}

void AppDelegate::openFolder(const std::string& folder)
{
    // Waited for on the worker: the opener's end tells its failure, and the
    // main loop is not held while a viewer starts.
    const std::string opener = FSysRoot::path("/usr/bin/xdg-open").c_str();
    // Both strings are captured by value because the job may run after this method has returned. A
    // refused post means the folder is not opened, which is logged as a failure.
    if (!m_opener.post([opener, folder] { agentOpenFolder(opener, folder); }))
        agentLogOpenFolderFailure(folder, "too many waiting");
}

void AppDelegate::poll()
{
    if (m_mainController)
        m_mainController->requestServiceStatus();
}

void AppDelegate::apply(const AgentStateRules::Shown& shown)
{
    if (m_statusItem)
        m_statusItem->apply(shown);
    // Posted with the rules' delay instead of run here, which keeps the process search out of the
    // state update.
    if (shown.checkInstances)
        Platform::PlatMainLoop::postAfter(shown.instanceCheckDelay, checkForRunningInstances);
}

}  // namespace FSpace
