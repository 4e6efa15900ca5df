#pragma once

// The status agent's shell: the status menu's entries, the icon shown or
// hidden as the settings say, the service state as the start-up rule shows
// it (with the enabled entries and the icon), the service-control helper's
// completions, the end of an older instance once the service is reached,
// and the controller stopped before the system sleeps and started on wake
// (the sleep is never held back).
//
// Threads: the main (Qt) thread only.

#include <QWidget>
#include <memory>
#include <string>

#include "AgentSerialQueue.h"
#include "AgentStateRules.h"
#include "AgentStatusItem.h"
#include "SystemSleepMonitor.h"

namespace FSpace {

class AgentPermissionDialog;
class GUIAgentController;

class AppDelegate : public SystemSleepObserver {
public:
    AppDelegate();
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void setMainController(const std::shared_ptr<GUIAgentController>& controller) { m_mainController = controller; }
    GUIAgentController* mainController() const { return m_mainController.get(); }
    void setStatusItem(AgentStatusItem* item) { m_statusItem = item; }
    void setPermissionDialog(AgentPermissionDialog* dialog) { m_permissionDialog = dialog; }
    AgentPermissionDialog* permissionDialog() const { return m_permissionDialog; }
    // The one window of the status and settings dialogs; it owns their views.
    QWidget& dialogWindow() { return m_dialogWindow; }

    // The menu's entries.
    void menuAction(AgentStatusItem::Action action);
    // Shows or hides the item as the service's settings say.
    void settingsUpdated();
    // The state the service is shown in for a reported one (the start-up
    // rule), applied to the item and its entries; the first online state
    // schedules the instance check.
    int updateAppState_serviceState(int appState, int serviceState);
    // Launch: start-up, not connected.
    void showInitial();

    // The service-control helper's completions.
    void startServiceCompletedWithStatus(int status);
    void stopServiceCompletedWithStatus(int status);
    void restartServiceCompletedWithStatus(int status);

    bool canSystemSleep() override { return true; }
    void systemWillSleep() override;
    void systemDidWakeup() override;

    // Ends the first other instance of this program in our login session.
    static void checkForRunningInstances();
    // The tools folder the settings' advanced button opens.
    void openToolsFolder();

private:
    void showLogFiles();
    // The folder in the desktop's file viewer, the opener waited for on a
    // worker of its own.
    void openFolder(const std::string& folder);
    void poll();
    void apply(const AgentStateRules::Shown& shown);

    AgentStateRules m_rules;
    std::shared_ptr<GUIAgentController> m_mainController;
    AgentStatusItem* m_statusItem = nullptr;
    AgentPermissionDialog* m_permissionDialog = nullptr;
    QWidget m_dialogWindow;
    AgentSerialQueue m_opener;
};

}  // namespace FSpace
