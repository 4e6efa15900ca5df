// KmoStatusAgent: the per-user status agent in the graphical login session.
// Started by its user unit with the label as argv[0].

#include "AgentController.h"
#include "AgentDisplay.h"
#include "AgentInstances.h"
#include "AgentOwnSession.h"
#include "AgentPermissionDialog.h"
#include "AgentProbesX11.h"
#include "AgentSerialQueue.h"
#include "AgentServiceControl.h"
#include "AgentStatusItem.h"
#include "AgentHotKey.h"
#include "AgentServiceStatusView.h"
#include "AgentPreferencesView.h"
#include "AgentSettingsView.h"
#include "AgentSettingsSignal.h"
#include "AgentBundleTexts.h"
#include "AgentStateRules.h"
#include "AgentToolsLink.h"
#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "FSysRoot.h"
#include "KmoChildProcess.h"
#include "RemoteServiceSettings.h"
#include "FOCVersion.h"
#include "FSysInfoPaths.h"
#include "LoginSessionMonitor.h"
#include "PlatMainLoop.h"
#include "PlatMainLoopQt.h"
#include "SystemSleepMonitor.h"
#include "stringconversion.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QEvent>
#include <QWidget>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace FSpace;

namespace {

constexpr const char* AgentLabel = "com.kalmo.remote.KmoStatusAgent";

// SIGTERM arrives as readable data on a descriptor the loop watches.
int blockTermination()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

std::string executableName()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "KmoStatusAgent";
    const std::string full(path, static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Ends the first other instance of this program in our login session: the
// newer agent, once it has reached the service, replaces an older one.
void checkForRunningInstances()
{
    AgentProcess own;
    if (agentOwnProcess("/proc", own)) {
        const FGStr<wchar_t> session = agentSessionIdOf(static_cast<uint32_t>(own.pid));
        for (const AgentProcess& other : agentSameProgramProcesses("/proc", own)) {
            if (agentSessionIdOf(static_cast<uint32_t>(other.pid)) == session) {
                CNSLog("Another running KmoStatusAgent instance found, sending terminate event");
                kill(other.pid, SIGKILL);
                return;
            }
        }
    }
    CNSLog("No other running KmoStatusAgent instance found");
}

// The shell's reading of the controller's reports, until the status item
// and the menu apply it: the start-up rule and the one instance check. It
// also stops the controller before the system sleeps and starts it on
// wake, never holding the sleep back.
class AgentShell : public AgentControllerDelegate, public AgentServiceShell, public SystemSleepObserver {
public:
    AgentShell() { m_rules.beginStartup(AgentStateRules::Clock::now()); }

    void setController(const std::shared_ptr<AgentController>& controller) { m_controller = controller; }
    void setServiceControl(const std::shared_ptr<AgentServiceControl>& control) { m_serviceControl = control; }
    void setStatusItem(AgentStatusItem* item) { m_item = item; }
    void setPermissionDialog(AgentPermissionDialog* dialog) { m_permissionDialog = dialog; }

    // The menu's entries.
    void menuAction(AgentStatusItem::Action action)
    {
        switch (action) {
        case AgentStatusItem::Action::Start:
            m_serviceControl->startService();
            break;
        case AgentStatusItem::Action::Stop:
            m_serviceControl->stopService();
            break;
        case AgentStatusItem::Action::Hide:
            m_item->hideStatusItem();
            break;
        case AgentStatusItem::Action::LogFiles:
            showLogFiles();
            break;
        case AgentStatusItem::Action::Status:
            showServiceStatus();
            break;
        case AgentStatusItem::Action::Settings:
            showPreferences();
            break;
        case AgentStatusItem::Action::Permissions:
            if (m_permissionDialog)
                m_permissionDialog->showPermissions();
            break;
        }
    }
    // Shows or hides the item as the service's settings say.
    void settingsUpdated()
    {
        if (RemoteServiceSettings::sharedSettings().updateSettings().showStatusBarMenu())
            m_item->showStatusBarItem();
        else
            m_item->hideStatusItem();
    }
    // Launch: start-up, not connected.
    void showInitial() { show(AppNotConnected, StateInitial); }

    void notifyRequestFailedWithError(const std::string& text, int code) override
    {
        CNSLog("%s", agentFailureLogText(text, code).c_str());
    }
    void notifyServiceStatus(const OKRServiceInfo* info) override
    {
        const int shown = show(agentApplicationState(info), agentReportedState(info));
        const std::string text = OKRServiceInfo::serviceStateAsString(shown);
        if (m_statusView)
            m_statusView->showStatus(text, info);
        const OKRServiceInfo* last = m_lastServiceState ? &*m_lastServiceState : nullptr;
        if (agentStatusChanged(info, last)) {
            if (info)
                CNSLog("RemoteService status: %s, server:%s, registration:%s", text.c_str(), info->server.c_str(),
                       info->registration.c_str());
            else
                CNSLog("RemoteService status: %s", text.c_str());
        }
        m_lastServiceState = info ? std::optional<OKRServiceInfo>(*info) : std::nullopt;
    }

    // The settings dialog, filled afresh each time; closing it saves.
    void showPreferences()
    {
        RemoteServiceSettings& settings = RemoteServiceSettings::sharedSettings();
        if (!m_prefsView) {
            m_prefsView = new AgentPreferencesView([](const std::string& key) { return AgentBundleTexts::shared().text(key); },
                                                   [this] { openToolsFolder(); }, &m_dialogWindow);
            m_prefsView->resize(AgentPreferencesView::Width,
                                settings.changeRemoteAccessIntervalAllowed() ? 264 : AgentPreferencesView::Height);
        }
        m_prefsView->updateControls(settings);
        agentShowInDialogWindow(m_dialogWindow, *m_prefsView, AgentBundleTexts::shared().text("SettingsDialogTitle"));
    }
    void dialogWindowWillClose()
    {
        if (m_prefsView && m_prefsView->isVisible()) {
            m_prefsView->saveCurrentSettings(RemoteServiceSettings::sharedSettings());
            settingsUpdated();
        }
    }
    QWidget& dialogWindow() { return m_dialogWindow; }

    // The status dialog: a poll at once, whose reply fills the open dialog.
    void showServiceStatus()
    {
        poll();
        if (!m_statusView)
            m_statusView = new AgentServiceStatusView([](const std::string& key) { return AgentBundleTexts::shared().text(key); },
                                                      &m_dialogWindow);
        if (m_lastServiceState)
            m_statusView->showStatus(OKRServiceInfo::serviceStateAsString(m_lastServiceState->status), &*m_lastServiceState);
        else
            m_statusView->showStatus(AgentBundleTexts::shared().text("StatusPending"), nullptr);
        agentShowInDialogWindow(m_dialogWindow, *m_statusView, AgentBundleTexts::shared().text("StatusDialogTitle"));
    }

    // The service-control helper's completions.
    void startServiceCompletedWithStatus(int status) override
    {
        CNSLog("start service completed: %d", status);
        apply(m_rules.startCompleted(status, AgentStateRules::Clock::now()));
        poll();
    }
    void stopServiceCompletedWithStatus(int status) override
    {
        CNSLog("stop service completed: %d", status);
        m_rules.stopCompleted(status);
        poll();
    }
    void restartServiceCompletedWithStatus(int) override { poll(); }

    bool canSystemSleep() override { return true; }
    void systemWillSleep() override
    {
        CNSLog("System will sleep, stopping controller");
        show(AppNotConnected, StateOffline);
        if (std::shared_ptr<AgentController> controller = m_controller.lock())
            controller->stop();
    }
    void systemDidWakeup() override
    {
        CNSLog("System did wake up, starting controller");
        m_rules.beginStartup(AgentStateRules::Clock::now());
        show(AppNotConnected, StateInitial);
        if (std::shared_ptr<AgentController> controller = m_controller.lock())
            controller->start();
    }

private:
    void showLogFiles() { openFolder(FSysRoot::path("/var/log/com.kalmo.remote").c_str()); }
    void openToolsFolder()
    {
        const char* home = std::getenv("HOME");
        openFolder(agentToolsFolderToOpen(home != nullptr ? home : ""));
    }
    // A folder in the desktop's file viewer, handed over as one argument;
    // the opener is waited for on a worker of its own.
    void openFolder(const std::string& folder)
    {
        const std::string opener = FSysRoot::path("/usr/bin/xdg-open").c_str();
        if (!m_opener.post([opener, folder] {
                KmoChildProcess child;
                if (const int error = child.start(opener, {folder}); error != 0) {
                    CNSLog("Failed to open folder '%s', error: %d", folder.c_str(), error);
                    return;
                }
                child.waitForEnd();
            }))
            CNSLog("Failed to open folder '%s', error: too many waiting", folder.c_str());
    }
    void poll()
    {
        if (std::shared_ptr<AgentController> controller = m_controller.lock())
            controller->requestServiceStatus();
    }
    int show(int appState, int serviceState)
    {
        const AgentStateRules::Shown shown = m_rules.update(appState, serviceState, AgentStateRules::Clock::now());
        apply(shown);
        return shown.state;
    }
    void apply(const AgentStateRules::Shown& shown)
    {
        if (m_item)
            m_item->apply(shown);
        if (shown.checkInstances)
            Platform::PlatMainLoop::postAfter(shown.instanceCheckDelay, checkForRunningInstances);
    }

    AgentStateRules m_rules;
    std::weak_ptr<AgentController> m_controller;
    std::shared_ptr<AgentServiceControl> m_serviceControl;
    AgentStatusItem* m_item = nullptr;
    AgentPermissionDialog* m_permissionDialog = nullptr;
    std::optional<OKRServiceInfo> m_lastServiceState;
    // The one window of the dialogs; it owns their views.
    QWidget m_dialogWindow;
    AgentServiceStatusView* m_statusView = nullptr;
    AgentPreferencesView* m_prefsView = nullptr;
    AgentSerialQueue m_opener;
};

// Tells the shell before the dialog window closes.
class DialogCloseFilter : public QObject {
public:
    explicit DialogCloseFilter(AgentShell& shell) : m_shell(shell) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close)
            m_shell.dialogWindowWillClose();
        return false;
    }

private:
    AgentShell& m_shell;
};

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that every thread inherits the mask.
    const int signalDescriptor = blockTermination();

    // A new log file in the user's log folder; debug lines only when traced.
    const std::string logFolder = NSStringFromFWString(FSysInfoPaths::getUserLogDirW()).value_or("");
    CNSInitLog(257, 0, "KmoStatusAgent", logFolder.c_str());
    if (signalDescriptor < 0) {
        CNSLog("Terminating agent: no SIGTERM source could be made");
        std::abort();
    }

    FLogindSession session;
    const bool inSession = agentLogindSession(session);
    const AgentDisplay display = agentDisplayFor(std::getenv("DISPLAY"), std::getenv("XAUTHORITY"),
                                                 inSession ? session.display : std::string(), std::getenv("HOME"));
    if (display.display.empty()) {
        CNSLog("No X display: neither DISPLAY nor the login session names one");
        return 1;
    }
    if (!display.xauthority.empty())
        setenv("XAUTHORITY", display.xauthority.c_str(), 1);
    // Qt would end the program with an abort.
    if (!AgentProbesX11::displayOpens(display.display)) {
        CNSLog("No X display: %s cannot be opened", display.display.c_str());
        return 1;
    }
    setenv("DISPLAY", display.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    Platform::PlatMainLoopQt::Installed mainLoop;

    CNSLog("Launched: %s version: %s for user: %s(%d)", executableName().c_str(),
           FOCVersion::fullVersionInfo().c_str(), LoginSessionMonitor::getProcessOwnerName().c_str(),
           static_cast<int>(geteuid()));

    if (const char* userHome = std::getenv("HOME"))
        agentVerifyToolsLink(userHome);
    const auto probes = std::make_shared<AgentProbesX11>(display.display);
    AgentController::setPermissionProbes(probes);

    auto* termination = new QSocketNotifier(signalDescriptor, QSocketNotifier::Read, &application);
    QObject::connect(termination, &QSocketNotifier::activated, [signalDescriptor] {
        signalfd_siginfo info{};
        while (read(signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        // The controller is neither stopped nor unregistered on the way out.
        CNSLog("Terminating agent: %s", AgentLabel);
        QCoreApplication::quit();
    });

    FFLocalizedText::useLanguageFile(FFLocalizedText::bundleLanguageFile());
    const AgentBundleTexts& texts = AgentBundleTexts::shared();
    OKRServiceInfo::setLocalizedTextHandler([](const std::string& key) { return AgentBundleTexts::shared().text(key); });

    const auto shell = std::make_shared<AgentShell>();
    const std::shared_ptr<AgentController> controller = AgentController::create();
    controller->setControllerDelegate(shell);
    shell->setController(controller);
    AgentPermissionDialog::Setup permissionSetup;
    permissionSetup.bundleText = [](const std::string& key) { return AgentBundleTexts::shared().text(key); };
    permissionSetup.scriptFolder = texts.folder();
    permissionSetup.terminate = [] { QCoreApplication::quit(); };
    permissionSetup.wayland = probes->waylandSession();
    AgentPermissionDialog permissionDialog(std::move(permissionSetup));
    permissionDialog.begin(QDBusConnection::sessionBus());
    shell->setPermissionDialog(&permissionDialog);
    shell->setServiceControl(std::make_shared<AgentServiceControl>(shell, texts.text("ServiceCtrlAuthPromt")));
    AgentStatusItem statusItem(
        texts.folder(), [](const std::string& key) { return FFLocalizedText::shared()->stringForKey(key); },
        texts.text("PermissionsMenuItem"), [shell](AgentStatusItem::Action action) { shell->menuAction(action); },
        QSystemTrayIcon::isSystemTrayAvailable());
    shell->setStatusItem(&statusItem);
    DialogCloseFilter closeFilter(*shell);
    shell->dialogWindow().installEventFilter(&closeFilter);
    // Any of the user's programs may ask for the settings dialog.
    AgentSettingsSignal settingsSignal([shell] { shell->showPreferences(); });
    settingsSignal.listen(QDBusConnection::sessionBus());
    AgentHotKey hotKey([&statusItem] { statusItem.showStatusBarItem(); });
    hotKey.registerHotKey();
    shell->settingsUpdated();
    shell->showInitial();
    SystemSleepMonitor::sharedInstance().addObserver(shell);
    controller->start();
    permissionDialog.checkPermissions();

    const int result = application.exec();
    CNSLog("Application will terminate: %s", AgentLabel);
    delete termination;
    close(signalDescriptor);
    SystemSleepMonitor::sharedInstance().removeObserver(shell);
    shell->setStatusItem(nullptr);
    shell->setPermissionDialog(nullptr);
    shell->dialogWindow().removeEventFilter(&closeFilter);
    AgentController::setPermissionProbes(nullptr);
    return result;
}
