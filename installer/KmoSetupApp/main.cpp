// KmoSetupApp: installs, updates or removes the system through the
// installing helper, with a window or (-gui NO) without one.

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "CNSLog.h"
#include "FAppSuiteConfig.h"
#include "FSysInfoPaths.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"
#include "InstallerRules.h"
#include "InstallerTexts.h"
#include "PlatMainLoopQt.h"
#include "PlatQtDisplay.h"
#include "stringconversion.h"

using namespace FSpace;

namespace {

// SIGTERM and SIGINT arrive as data on a descriptor the loop watches.
int blockTermination()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

std::string executablePath()
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// Root logs with the service, in a folder it makes 0755 itself; a user in
// the user's log folder, since root's is not hers to write.
std::string logFolder(bool asRoot)
{
    if (!asRoot) {
        return NSStringFromFWString(FSysInfoPaths::getUserLogDirW()).value_or("");
    }
    const std::string folder = FSysRoot::path("/var/log/com.kalmo.remote").c_str();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    if (::mkdir(folder.c_str(), 0755) == 0) {
        ::chmod(folder.c_str(), 0755);
    }
    return folder;
}

void storeUpdateError(const std::string& text)
{
    std::wstring wide;
    for (const char c : text) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    FAppSuiteConfig::getInstance().setData(L"AutoupdateError", wide.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // The helper's install tool is waited for: SIGCHLD keeps its default.
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    const FSpace::FUniqueFd terminationSignals(blockTermination());
    const int signalDescriptor = terminationSignals.get();

    const bool asRoot = ::geteuid() == 0;
    const std::string folder = logFolder(asRoot);
    CNSInitLog(0x102, 0, "KmoRSInstaller", folder.c_str());

    const std::vector<std::string> arguments(argv, argv + argc);
    AppDelegate::Launch launch;
    launch.switches = InstallerSwitches::parse(arguments);
    if (launch.switches.help) {
        std::fputs(InstallerSwitches::usage("KmoSetupApp").c_str(), stdout);
        return 0;
    }
    if (launch.switches.unknown) {
        std::fprintf(stderr, "KmoSetupApp: unknown switch %s\n%s", launch.switches.unknown->c_str(),
                     InstallerSwitches::usage("KmoSetupApp").c_str());
        return 2;
    }
    const std::string executable = executablePath();
    launch.bundle = installerBundleOf(executable);
    launch.executableName = std::filesystem::path(executable.empty() ? "KmoSetupApp" : executable).filename().string();
    launch.asRoot = asRoot;
    launch.loginUser = installerLoginUserId(asRoot, std::getenv("SUDO_UID"), static_cast<int32_t>(::getuid()));
    const std::string textFolder = InstallerTexts::folderFor(launch.bundle ? &*launch.bundle : nullptr);
    const auto shown = std::make_shared<InstallerTexts>(InstallerTexts::forUser(textFolder));
    const auto english = std::make_shared<InstallerTexts>(textFolder, std::vector<std::string>());
    launch.text = [shown](const std::string& key) { return shown->text(key); };
    launch.english = [english](const std::string& key) { return english->text(key); };
    launch.storeUpdateError = storeUpdateError;
    const InstallerTiming& timing = InstallerTiming::fromEnvironment();
    timing.applyToHelperClient();
    launch.retry = std::chrono::milliseconds(timing.retry);

    if (launch.switches.runWithGUI()) {
        if (const std::string missing = Platform::missingQtDisplay(); !missing.empty()) {
            CNSLog("No X display for the installer's window: %s (-gui NO runs without one)", missing.c_str());
            std::fprintf(stderr, "KmoSetupApp: needs a display for its window: %s (-gui NO runs without one)\n",
                         missing.c_str());
            return Platform::NoDisplayStatus;
        }
    }
    std::unique_ptr<QCoreApplication> application;
    if (launch.switches.runWithGUI()) {
        application = std::make_unique<QApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    int result = 1;
    {
        Platform::PlatMainLoopQt::Installed mainLoop;
        AppDelegate delegate(std::move(launch));
        std::unique_ptr<QSocketNotifier> termination;
        if (signalDescriptor >= 0) {
            termination = std::make_unique<QSocketNotifier>(signalDescriptor, QSocketNotifier::Read);
            QObject::connect(termination.get(), &QSocketNotifier::activated, [signalDescriptor, &delegate] {
                signalfd_siginfo info{};
                while (read(signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                }
                CNSLog("Installer terminated by signal %u", info.ssi_signo);
                QCoreApplication::exit(delegate.run().exitCode());
            });
        }
        delegate.applicationWillFinishLaunching();
        QTimer::singleShot(0, application.get(), [&delegate] { delegate.applicationDidFinishLaunching(); });
        result = application->exec();
        delegate.applicationWillTerminate();
    }
    return result;
}
