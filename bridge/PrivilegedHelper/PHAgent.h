// The daemon half of a privileged helper: it checks in with systemd (or
// binds its socket when started by hand), waits on the listening socket,
// checks each peer and hands its connection to a worker thread, and ends
// once the idle time has passed with no worker running.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FUniqueFd.h"
#include "PHHelperTiming.h"
#include "PHPeerCheck.h"
#include "PHWorkerThread.h"

namespace FSpace {

// runMainLoop runs on the thread that calls it; threadTerminated is called
// by ending workers on their own threads.
class PHAgent {
public:
    // More connections at once are closed as they come.
    static constexpr int32_t MaxWorkers = 32;

    // label: the unit's and socket's name; version: answered to
    // "getVersion"; buildVersion: logged at start.
    PHAgent(std::string label, std::string version, std::string buildVersion, PHPeerCheck::ConsoleUid consoleUid,
            const PHHelperTiming& timing = PHHelperTiming::fromEnvironment());
    virtual ~PHAgent();
    PHAgent(const PHAgent&) = delete;
    PHAgent& operator=(const PHAgent&) = delete;

    // 0 after the idle time-out, 1 after a setup or listening failure. A
    // socket it bound itself is removed on the way out; SIGTERM and SIGINT
    // remove it too and then end the process by that signal, as before.
    int32_t runMainLoop();
    // The listening descriptor, or -1. By hand it never takes over a path
    // that a live listener holds (the socket unit's, another helper's).
    // Virtual so that a test in the same process can connect once it
    // listens, before the first idle wait.
    virtual int checkInWithLaunchDaemon();
    // A new worker for an accepted connection, not yet started.
    virtual std::unique_ptr<PHWorkerThread> createWorkerThreadForSocket(int fd);
    void threadTerminated(PHWorkerThread& worker);

    int32_t workerThreadCount() const { return m_workerThreadCount.load(); }
    void setWorkerThreadCount(int32_t count) { m_workerThreadCount.store(count); }

    const std::string& label() const { return m_label; }
    const std::string& version() const { return m_version; }
    // "<root>/run/<label>.socket"
    std::string socketPath() const;
    // "<root>/usr/lib/kalmo/helpers/<label>.bundle": the installed key file.
    std::string installedKeyFile() const;

private:
    int bindByHand();
    int32_t serve(int listener, int terminationSignals);
    void removeOwnSocket();
    void acceptOne(int listener);
    void reapEnded();

    const std::string m_label;
    const std::string m_version;
    const std::string m_buildVersion;
    const PHHelperTiming m_timing;
    std::unique_ptr<PHPeerCheck> m_peerCheck;
    PHPeerCheck::ConsoleUid m_consoleUid;
    std::atomic<int32_t> m_workerThreadCount{0};
    FUniqueFd m_wake;  // eventfd: a worker ended
    bool m_refusing = false;  // a burst of connections over the limit is logged once
    // The file of the socket bound by hand, as it was renamed into place.
    struct BoundFile {
        dev_t device;
        ino_t inode;
    };
    std::optional<BoundFile> m_bound;

    std::mutex m_lock;  // guards m_ended
    std::list<std::unique_ptr<PHWorkerThread>> m_running;  // the agent's thread only
    std::list<PHWorkerThread*> m_ended;
};

}  // namespace FSpace

namespace FSpace {

// What a helper program does first: makes "<root>/var/log/com.kalmo.remote"
// (0755) when missing and opens the log there (CNSInitLog's mode and sink).
void PHOpenHelperLog(int32_t logMode, int32_t sink, const char* facility);

// A helper's command line, before its log: --help prints its usage (0), an
// unknown switch says so (2); empty when it runs. role: what it is, for the
// usage's first line.
std::optional<int> PHAnswerHelperSwitches(int argc, const char* const* argv, const char* program,
                                          const char* label, const char* role);

}  // namespace FSpace
