/*
 * Logs the stacks of the process's threads, and ends the process when a restart signal arrives.
 * Each stack is taken by the thread it belongs to: the dumping thread logs its own, then sends
 * SIGUSR2 to the others one at a time, and each logs from its handler and posts a semaphore the
 * dumper waits on. That semaphore has to exist before a signal is sent, so both installing the
 * handlers and starting a dump make it first. One mutex keeps dumps apart, and an atomic flag lets
 * a single restart signal through.
 */
#include "OCNSThreadDump.h"

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "PlatProcess.h"

namespace FSpace {

namespace {

constexpr int RestartSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGQUIT};

std::atomic<bool> s_restartTriggered{false};
std::atomic<unsigned int> s_dumpWait{5000};

// Made before any signal can need them: no lazy construction in a handler.
std::recursive_mutex s_dumpMutex;
std::mutex s_logMutex;
// Posted by each dumped thread; a semaphore because sem_post may be called
// from a signal handler.
sem_t s_threadDumpCompleted;
std::once_flag s_semaphoreMade;

void makeSemaphore()
{
    std::call_once(s_semaphoreMade, [] { ::sem_init(&s_threadDumpCompleted, 0, 0); });
}

// A name counts only when all of it is a positive decimal number, which drops "." and "..".
// Finding no id is a failure too.
bool threadIds(std::vector<pid_t>& ids)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == 0 && id > 0) {
            ids.push_back(static_cast<pid_t>(id));
        }
    }
    ::closedir(tasks);
    return !ids.empty();
}

void dumpSignalHandler(int)
{
    // The signal can land between a failed call and the interrupted code's look at errno, so the
    // old value is put back at the end.
    const int saved = errno;
    {
        std::lock_guard<std::mutex> guard(s_logMutex);
        OCNSLogStackTraceFromOffset(3, "");
    }
    ::sem_post(&s_threadDumpCompleted);
    errno = saved;
}

// Turns the wait into an absolute time. With 1500 ms at 10.7 s the sum is 11 s and 1200000000 ns,
// carried over to 12.2 s; one carry is enough because both parts are below a second.
bool waitForAnswer(unsigned int milliseconds)
{
    timespec until {};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (::sem_clockwait(&s_threadDumpCompleted, CLOCK_MONOTONIC, &until) == 0) {
            return true;
        }
        // An interrupted wait goes on to the same deadline, so signals can't lengthen it.
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

void setThreadDumpWait(unsigned int milliseconds)
{
    s_dumpWait = milliseconds;
}

bool restartTriggered()
{
    return s_restartTriggered.load();
}

void OCNSLogStackTraceFromOffset(unsigned long skip, const char* title)
{
    std::string text;
    text.reserve(4096);
    text = title != nullptr ? title : "";
    text += "\n";
    // Entry 0 is this routine.
    OCAppendStackTrace(Platform::callStackSymbols(), skip + 1, text);
    OCNSLog("%s", text.c_str());
}

void OCNSThreadDump(unsigned long skip, const char* text)
{
    makeSemaphore();
    OCNSLog("%s", text != nullptr ? text : "");
    std::lock_guard<std::recursive_mutex> guard(s_dumpMutex);
    std::vector<pid_t> ids;
    ids.reserve(64);
    if (!threadIds(ids)) {
        OCNSLog("OCNSThreadDump: Failed to collect thread ids");
        return;
    }
    struct sigaction action {};
    action.sa_handler = dumpSignalHandler;
    sigemptyset(&action.sa_mask);
    // System calls that SIGUSR2 interrupts in the dumped threads are restarted where the system
    // allows it, rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR2, &action, nullptr);
    OCNSLog("---- OCNSThreadDump begin ----");
    OCNSLogStackTraceFromOffset(skip + 1, "");
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const pid_t process = ::getpid();
    for (const pid_t id : ids) {
        if (id == self) {
            continue;
        }
        // A late answer of a thread passed over must not count for this one.
        while (::sem_trywait(&s_threadDumpCompleted) == 0) {
        }
        // The send fails when the thread has ended since the ids were read; nobody would answer
        // then, so there is no wait.
        if (::syscall(SYS_tgkill, process, id, SIGUSR2) == 0) {
            waitForAnswer(s_dumpWait.load());
        }
    }
    OCNSLog("---- OCNSThreadDump complete ----");
}

void restartSignalHandler(int signal)
{
    for (const int each : RestartSignals) {
        ::signal(each, SIG_IGN);
    }
    // A signal already being delivered to another thread can still arrive after the six are
    // ignored; the exchange gives false to one caller only.
    if (s_restartTriggered.exchange(true)) {
        return;
    }
    if (signal == SIGQUIT) {
        OCNSLog("KmoHostService: Restart request received");
        ::_exit(0);
    }
    char text[96];
    std::snprintf(text, sizeof text, "KmoHostService: Restart request received (%d)", signal);
    OCNSThreadDump(0, text);
    ::_exit(0);
}

void installRestartHandlers()
{
    makeSemaphore();
    struct sigaction action {};
    action.sa_handler = restartSignalHandler;
    sigemptyset(&action.sa_mask);
    for (const int each : RestartSignals) {
        ::sigaction(each, &action, nullptr);
    }
}

}  // namespace FSpace
