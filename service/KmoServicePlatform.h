#pragma once

// What the service asks of the system, behind one seam so that its tests
// run on a scripted clock and network: time and waits, the network probe,
// the proxy source, the preference store and the system-log writer.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FTypeRef.h"
#include "FTypeString.h"
#include "FSysInfoNetAdapters.h"
#include "FTypeThread.h"

namespace FSpace {

class FAppSuiteConfig;
class FComMessenger;
class FSysInfoSession;
class FSysLogBase;
class WakeOnLanSender;

// The largest process id of the system, read once.
long KmoMaxProcessId();

using KmoServiceEvent = FThreadCondition_T<F_COND_HANDLE>;

class KmoServiceClock {
public:
    virtual ~KmoServiceClock() = default;
    // Seconds since 1970, UTC.
    virtual int64_t utcSeconds() = 0;
    // fCondTimedWait: 1 set, 0 timed out, 2 error.
    virtual int timedWait(KmoServiceEvent& event, unsigned int milliseconds) = 0;
    virtual void sleep(unsigned int milliseconds) = 0;
    // A count of milliseconds that only moves forward, for deadlines.
    virtual int64_t steadyMilliseconds();

    // The system's clock.
    static KmoServiceClock& system();
};

class KmoServicePlatform {
public:
    virtual ~KmoServicePlatform() = default;

    virtual KmoServiceClock& clock() = 0;
    // The activity watchdog's clock: a test that runs the service on a
    // clock that answers at once keeps its watchdog on the real one.
    virtual KmoServiceClock& watchdogClock() { return clock(); }
    // getaddrinfo of host (any family, datagram): its result, with errno in error.
    virtual int probeHost(const std::string& host, int& error) = 0;
    // Takes the system's proxy settings afresh.
    virtual void readProxySettings() = 0;
    virtual FAppSuiteConfig& preferences() = 0;
    virtual FSysLogBase& sysLog() = 0;
    // FSysInfoNetAdapters::getNetworkIPAdapters.
    virtual unsigned int networkAdapters(FSysInfoNetAdapters::EntryList& list);
    // Where "RemoteGuid" is kept: a file only root reads, since the GUID
    // names this machine to the server (KmoServiceGuidFile).
    virtual FAppSuiteConfig& guidStore();

    // Who asks over the pipe. The defaults are the Linux ones.
    // The peer of a pipe connection as the system reported it at accept;
    // false when unknown.
    virtual bool peerCredentials(FComMessenger& messenger, const wchar_t* sender, uid_t& uid, pid_t& pid);
    // FSysInfoSession::getConsoleLoginSession.
    virtual FRef<FSysInfoSession> consoleLoginSession();
    // The ids of the account's login sessions.
    virtual std::vector<FGStr<wchar_t>> loginSessionIds(const char* user);
    // The administrator's "Pauseable".
    virtual bool pauseAllowed();
    // Where wake-on-LAN packets are handed to the network.
    virtual WakeOnLanSender& wakeOnLanSender();

    // What the state reports read, on the state reader's thread alone
    // (KmoServiceProbes.cpp). The reader's ticks and its time stamps, the
    // adapter cache's age among them, are on this clock.
    virtual KmoServiceClock& stateReaderClock() { return clock(); }
    // FSysInfoSystem::getMemoryInfo: bytes; 0 on success.
    virtual unsigned int memoryInfo(uint64_t& swapTotal, uint64_t& swapFree, uint64_t& physicalTotal,
                                    uint64_t& physicalFree);
    // FSysInfoSystem::getSystemDiskSpace: bytes of the root's volume; 0 on success.
    virtual unsigned int systemDiskSpace(uint64_t& total, uint64_t& free);
    // FSysInfoSystem::getCPUAverageLoad: percent since the call before;
    // negative or not a number when unknown.
    virtual double cpuAverageLoad();
    // FSysInfoSystem::getOSFullName.
    virtual FGStr<wchar_t> osFullName();
    // The local ports of FSysInfoNetstat::getTcpServiceList's listeners.
    virtual std::vector<unsigned int> listeningTcpPorts();
    // FSysInfoSession::getSessions: the graphical login sessions.
    virtual std::vector<FSysInfoSession> loginSessions();

    // The Linux set: the system clock, getaddrinfo, the proxy environment,
    // the shared store and the system log under "KalmoHostSvc".
    static KmoServicePlatform& linuxPlatform();
};

// The fixed times of the service, in milliseconds. Shipped as below; a test
// changes them with setTiming, a child daemon reads KMO_SERVICE_TIMING.
struct KmoServiceTiming {
    unsigned int networkBudget = 120000;
    unsigned int networkSpacing = 3000;
    unsigned int closePause = 1000;
    unsigned int pauseTick = 30000;
    unsigned int delayedShutdown = 2000;
    unsigned int watchdog = 360000;
    // A standing connection's wait between keep-alive checks.
    unsigned int idleWait = 10000;
    // The wait before a failed online report is sent again.
    unsigned int updateRetry = 6000;
    // The state reader's tick.
    unsigned int stateReaderTick = 1000;
    // What one unit of "TimeoutUpdateServiceStateFailed" lasts.
    unsigned int registrationUnit = 10000;
    // The time-out of an "exec:" command's download.
    unsigned int executeDownload = 300000;
    // The pause after each wake-on-LAN packet.
    unsigned int wakeOnLanPause = 500;
    // The time-out of the automatic update's download, whole request.
    unsigned int autoupdateDownload = 300000;
    // How long a client start waits for an agent of its session to register.
    unsigned int agentWait = 30000;

    // The largest value a name may take, and the longest text read.
    static constexpr unsigned int MaxValue = 86400000u;
    static constexpr size_t MaxText = 1024;

    // "name=ms,name=ms": known names within the bound replace their value;
    // unknown names, bad numbers and a text longer than MaxText change nothing.
    static KmoServiceTiming parse(const std::string& text);
    // KMO_SERVICE_TIMING of the environment, read once per process.
    static const KmoServiceTiming& fromEnvironment();

    // The daemon's host: the wait for each thread of a crash dump, the
    // delay of a network restart and of the login-session check.
    unsigned int threadDump = 5000;
    unsigned int networkRestart = 10000;
    unsigned int loginCheck = 10000;
};

}  // namespace FSpace
