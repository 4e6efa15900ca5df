// KmoStatusAgent: the per-user status agent in the graphical login session.
// Started by its user unit with the label as argv[0].

#include "AgentController.h"
#include "AgentExitHandler.h"
#include "AppDelegate.h"
#include "GUIAgentController.h"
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
#include "AgentLanguageTexts.h"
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
#include "PlatProgramSwitches.h"
#include "PlatQtDisplay.h"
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

// Reads the name from the running program's link instead of argv[0], which holds the label when
// the user unit starts the agent. "/opt/x/KmoStatusAgent" gives "KmoStatusAgent".
std::string executableName()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "KmoStatusAgent";
    // readlink adds no terminating zero, so the length it returned sets the end of the text.
    const std::string full(path, static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Tells the controller before the dialog window closes.
class DialogCloseFilter : public QObject {
public:
    explicit DialogCloseFilter(GUIAgentController& controller) : m_controller(controller) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close)
            m_controller.windowWillClose();
        // False lets the event go on to the window, which then closes as usual.
        return false;
    }

private:
    GUIAgentController& m_controller;
};

std::string usage()
{
    return "Usage: KmoStatusAgent\n"
           "The status agent of a graphical login session, started there by its user unit\n"
           "com.kalmo.remote.KmoStatusAgent.service; it takes no options.\n"
           "  -h, --help   print this text and exit\n"
           "Without an X display (DISPLAY, or its login session's) it ends with status " +
           std::to_string(Platform::NoDisplayStatus) + "; an unknown switch ends it with status " +
           std::to_string(Platform::UsageStatus) + ".\n";
}

// The reason on standard error as well: the log file is not where a caller looks.
int noDisplay(const std::string& why)
{
    CNSLog("No X display: %s", why.c_str());
    std::fprintf(stderr, "KmoStatusAgent: needs an X display: %s\n", why.c_str());
    return Platform::NoDisplayStatus;
}

}  // namespace

// The order of the steps matters. Switches are answered before anything is set up, termination is
// blocked before threads exist, and the display is settled before Qt reads the environment. The
// parts then live on this stack and are linked by pointers and references, which are taken back
// after the loop ends and before the parts are destroyed.
int main(int argc, char** argv)
{
    // An empty result means that no switch ended the program and startup goes on.
    if (const std::optional<int> answered = Platform::answerProgramSwitches(argc, argv, "KmoStatusAgent", usage()))
        return *answered;
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the agent.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that every thread inherits the mask.
    const int signalDescriptor = AgentExitHandler::blockTermination();

    // A new log file in the user's log folder; debug lines only when traced.
    const std::string logFolder = NSStringFromFWString(FSysInfoPaths::getUserLogDirW()).value_or("");
    CNSInitLog(257, 0, "KmoStatusAgent", logFolder.c_str());
    // Checked only now, although the descriptor was made earlier, so that the reason reaches the
    // opened log.
    if (signalDescriptor < 0) {
        CNSLog("Terminating agent: no SIGTERM source could be made");
        std::abort();
    }

    FLogindSession session;
    const bool inSession = agentLogindSession(session);
    // The session's display is passed only when a session was found; otherwise that argument is
    // empty.
    const AgentDisplay display = agentDisplayFor(std::getenv("DISPLAY"), std::getenv("XAUTHORITY"),
                                                 inSession ? session.display : std::string(), std::getenv("HOME"));
    if (display.display.empty())
        return noDisplay("neither DISPLAY nor the login session names one");
    // Set before the probe below, because Xlib takes the authority file from the environment.
    if (!display.xauthority.empty())
        setenv("XAUTHORITY", display.xauthority.c_str(), 1);
    // Qt would end the program with an abort.
    if (!AgentProbesX11::displayOpens(display.display))
        return noDisplay(display.display + " cannot be opened");
    // The name may have come from the login session. Qt reads both variables when the application
    // object is constructed, so they must be set before that.
    setenv("DISPLAY", display.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    QApplication application(argc, argv);
    // The agent lives in the tray; without this, closing its only open window would end the
    // program.
    application.setQuitOnLastWindowClosed(false);
    Platform::PlatMainLoopQt::Installed mainLoop;

    CNSLog("Launched: %s version: %s for user: %s(%d)", executableName().c_str(),
           FOCVersion::fullVersionInfo().c_str(), LoginSessionMonitor::getProcessOwnerName().c_str(),
           static_cast<int>(geteuid()));

    if (const char* userHome = std::getenv("HOME"))
        agentVerifyToolsLink(userHome);
    // Shared between the controller's permission checks and the Wayland question further down.
    const auto probes = std::make_shared<AgentProbesX11>(display.display);
    AgentController::setPermissionProbes(probes);

    AgentExitHandler::install(&application, AgentLabel);

    FFLocalizedText::useLanguageFile(FFLocalizedText::bundleLanguageFile());
    const AgentLanguageTexts& texts = AgentLanguageTexts::shared();
    OKRServiceInfo::setLocalizedTextHandler([](const std::string& key) { return AgentLanguageTexts::shared().text(key); });

    const auto bundleText = [](const std::string& key) { return AgentLanguageTexts::shared().text(key); };
    AppDelegate appDelegate;
    // The controller and the delegate refer to each other. The delegate therefore exists first and
    // is handed its controller in a second step.
    const std::shared_ptr<GUIAgentController> controller =
        GUIAgentController::initFor(appDelegate, bundleText, [&appDelegate] { appDelegate.openToolsFolder(); });
    appDelegate.setMainController(controller);
    AgentPermissionDialog::Setup permissionSetup;
    permissionSetup.bundleText = bundleText;
    permissionSetup.scriptFolder = texts.folder();
    // quit() only makes exec() return, so the clean-up at the end of main still runs.
    permissionSetup.terminate = [] { QCoreApplication::quit(); };
    permissionSetup.wayland = probes->waylandSession();
    // The setup is moved from here, so its fields have to be filled before this line.
    AgentPermissionDialog permissionDialog(std::move(permissionSetup));
    permissionDialog.begin(QDBusConnection::sessionBus());
    appDelegate.setPermissionDialog(&permissionDialog);
    AgentStatusItem statusItem(
        texts.folder(), [](const std::string& key) { return FFLocalizedText::shared()->stringForKey(key); },
        texts.text("PermissionsMenuItem"),
        [&appDelegate](AgentStatusItem::Action action) { appDelegate.menuAction(action); },
        QSystemTrayIcon::isSystemTrayAvailable());
    appDelegate.setStatusItem(&statusItem);
    // Refers to the controller and is installed on the delegate's window, so it is removed again
    // before either goes.
    DialogCloseFilter closeFilter(*controller);
    appDelegate.dialogWindow().installEventFilter(&closeFilter);
    // Any of the user's programs may ask for the settings dialog.
    AgentSettingsSignal settingsSignal([&controller] { controller->showPreferences(); });
    settingsSignal.listen(QDBusConnection::sessionBus());
    AgentHotKey hotKey([&statusItem] { statusItem.showStatusBarItem(); });
    hotKey.registerHotKey();
    // Called only after the controller, the permission dialog and the status item have been set on
    // the delegate.
    appDelegate.settingsUpdated();
    appDelegate.showInitial();
    // Held by the monitor weakly: the delegate outlives the loop.
    const std::shared_ptr<AppDelegate> sleepObserver(&appDelegate, [](AppDelegate*) {});
    SystemSleepMonitor::sharedInstance().addObserver(sleepObserver);
    controller->start();
    controller->checkPermissions();

    const int result = application.exec();
    CNSLog("Application will terminate: %s", AgentLabel);
    AgentExitHandler::uninstall();
    // Takes the same pointer that was added, while the delegate still exists.
    SystemSleepMonitor::sharedInstance().removeObserver(sleepObserver);
    // The status item and the permission dialog are declared after the delegate and destroyed
    // before it. Clearing both pointers keeps it from holding addresses of destroyed objects.
    appDelegate.setStatusItem(nullptr);
    appDelegate.setPermissionDialog(nullptr);
    appDelegate.dialogWindow().removeEventFilter(&closeFilter);
    // Gives up the reference held by AgentController, so the probes do not outlive main through
    // it.
    AgentController::setPermissionProbes(nullptr);
    return result;
}
