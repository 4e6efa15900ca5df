/*
 * Turns SIGTERM into a normal end of the Qt event loop, through a descriptor and a notifier kept
 * in static members that every call shares, so install finds what blockTermination left there.
 */
#include "AgentExitHandler.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "CNSLog.h"

namespace FSpace {

int AgentExitHandler::s_descriptor = -1;
QSocketNotifier* AgentExitHandler::s_notifier = nullptr;

int AgentExitHandler::blockTermination()
{
    if (s_descriptor >= 0)
        return s_descriptor;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    // Blocking comes before the descriptor: an unblocked SIGTERM would take its default action and
    // kill the process instead of waiting to be read.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    s_descriptor = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    return s_descriptor;
}

bool AgentExitHandler::install(QObject* parent, const char* label)
{
    if (s_notifier)
        return true;
    if (s_descriptor < 0)
        return false;
    s_notifier = new QSocketNotifier(s_descriptor, QSocketNotifier::Read, parent);
    const int descriptor = s_descriptor;
    // The label is captured as a bare pointer, so its text must outlive the notifier.
    QObject::connect(s_notifier, &QSocketNotifier::activated, [descriptor, label] {
        signalfd_siginfo info{};
        while (read(descriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        CNSLog("Terminating agent: %s", label);
        QCoreApplication::quit();
    });
    return true;
}

void AgentExitHandler::uninstall()
{
    // The notifier goes first, so that Qt never watches a closed descriptor.
    delete s_notifier;
    s_notifier = nullptr;
    if (s_descriptor >= 0)
        close(s_descriptor);
    s_descriptor = -1;
}

}  // namespace FSpace
