// KalmoDesk: the meeting client.

#include "CNSLog.h"
#include "ClientCommandLine.h"
#include "FComHttpCurl.h"
#include "FComSession.h"
#include "FFLocalizedText.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "FSysInfoPaths.h"
#include "MonitorSelectionView.h"
#include "MyAppDelegate.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "PlatQtDisplay.h"
#include "stringconversion.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

using namespace FSpace;
using namespace FSpace::Client;

namespace {

// SIGTERM and SIGINT arrive as readable data on a descriptor the loop
// watches, so that they end the program as a quit does.
int blockTerminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// A crash leaves a whole core dump. Only a privileged process may raise its
// hard limit: otherwise the soft limit goes as high as the hard one lets it.
void raiseCoreDumpLimit()
{
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) == 0)
        return;
    rlimit current{};
    if (getrlimit(RLIMIT_CORE, &current) == 0 && current.rlim_cur != current.rlim_max) {
        current.rlim_cur = current.rlim_max;
        setrlimit(RLIMIT_CORE, &current);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    raiseCoreDumpLimit();
    std::vector<std::string> arguments(argv, argv + argc);
    const ClientCommandLine commandLine = tryReadCmdLineParameters(arguments);
    // The options alone, without a window or a display.
    if (commandLine.help) {
        std::fputs(commandLineUsage(arguments.empty() ? "KalmoDesk" : arguments.front()).c_str(), stdout);
        return 0;
    }
    for (const std::string& unknown : commandLine.unknownArguments)
        std::fprintf(stderr, "KalmoDesk: unknown argument ignored: %s\n", unknown.c_str());
    if (const std::string missing = Platform::missingQtDisplay(); !missing.empty()) {
        std::fprintf(stderr, "KalmoDesk: needs a display for its windows: %s\n", missing.c_str());
        return Platform::NoDisplayStatus;
    }

    // Before any thread starts, so that every thread inherits the mask.
    const int signalDescriptor = blockTerminationSignals();

    QApplication application(argc, argv);

    if (commandLine.transferLogFolder) {
        FSysInfoPaths::setUserLogDirW(FWStringFromNSString(*commandLine.transferLogFolder).c_str());
        FComSession::setLogBookType(static_cast<FComSession::_LogBookType>(commandLine.logBookType()));
    }
    const std::string logFolder = NSStringFromFWString(FSysInfoPaths::getUserLogDirW()).value_or("");
    // Debug lines on (2). A program started from the desktop has no console
    // that keeps its standard error, so its lines also go to a log file of
    // its own in the log folder (0x100).
    CNSInitLog(0x102, 0, "KalmoDesk", logFolder.c_str());
    CNSLog("KalmoDesk starting, log folder %s", logFolder.c_str());
    // libcurl's global set-up on this thread, before any thread makes a handle.
    FXCurlInit();
    for (const std::string& unknown : commandLine.unknownArguments)
        CNSLog("Unknown argument ignored: %s", unknown.c_str());
    // Each session's controller makes its desktop sharing through this
    // factory; the participants pane and the access dialog work on it.
    FOCDesktopSharing::registerAsAdapter();
    // Every monitor tab holds the monitor selection view.
    MonitorSelectionView::registerWithMonitorController();

    // An installed client reads the bundle's file; a built one the copy beside it.
    const std::string besideProgram = QCoreApplication::applicationDirPath().toStdString() + "/language.xml";
    if (access(besideProgram.c_str(), R_OK) == 0 && access(FFLocalizedText::bundleLanguageFile().c_str(), R_OK) != 0)
        FFLocalizedText::useLanguageFile(besideProgram);
    // Titles read "<title> – <application>" and the bare name without one.
    QGuiApplication::setApplicationDisplayName(
        QString::fromStdString(FFLocalizedText::shared()->stringForKeyOrDefault("APPTITLE")));
    PlatMainLoopQt::Installed mainLoop;

    MyAppDelegate delegate;
    // Mapped only now that its first page is laid out. It is not parked off
    // the screen first: window managers keep a mapped window reachable
    // (openbox moves one asked for at -10000, -10000 to the screen's corner),
    // so the park would show a sliver of an empty window instead of hiding it.
    auto* document = new MyDocument(commandLine);
    document->show();
    delegate.install();

    QSocketNotifier* termination = nullptr;
    if (signalDescriptor >= 0) {
        termination = new QSocketNotifier(signalDescriptor, QSocketNotifier::Read, &application);
        QObject::connect(termination, &QSocketNotifier::activated, [signalDescriptor] {
            signalfd_siginfo info{};
            while (read(signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                CNSLog("Received signal %u: quitting", info.ssi_signo);
            QCoreApplication::quit();
        });
    } else {
        CNSLog("Termination signals are not watched");
    }

    const int result = application.exec();
    delete document;
    if (!FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(16)))
        CNSLog("A session was still closing at exit");
    delete termination;
    if (signalDescriptor >= 0)
        close(signalDescriptor);
    return result;
}
