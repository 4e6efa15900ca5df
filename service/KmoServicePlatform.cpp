#include "KmoServicePlatform.h"

#include "FTimingSetting.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <mutex>

#include "FAppSuiteConfig.h"
#include "FComPipeMessenger.h"
#include "FSysInfoSession.h"
#include "FSysLog.h"
#include "KmoServiceGuidFile.h"
#include "ProxySettings.h"
#include "RemoteServiceSettings.h"
#include "WakeOnLan.h"

namespace FSpace {

namespace {

class SystemClock : public KmoServiceClock {
public:
    int64_t utcSeconds() override { return static_cast<int64_t>(::time(nullptr)); }
    int timedWait(KmoServiceEvent& event, unsigned int milliseconds) override
    {
        return fCondTimedWait(event, milliseconds);
    }
    void sleep(unsigned int milliseconds) override
    {
        timespec length{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        while (::nanosleep(&length, &length) != 0 && errno == EINTR) {
        }
    }
};

class LinuxPlatform : public KmoServicePlatform {
public:
    KmoServiceClock& clock() override { return KmoServiceClock::system(); }
    int probeHost(const std::string& host, int& error) override
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        errno = 0;
        const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        error = errno;
        if (found != nullptr) {
            ::freeaddrinfo(found);
        }
        return result;
    }
    void readProxySettings() override { Tal::ProxySettings::initFromSystemPreferences(); }
    FAppSuiteConfig& preferences() override { return FAppSuiteConfig::getInstance(); }
    FSysLogBase& sysLog() override { return m_sysLog; }

private:
    FOSXSysLog m_sysLog{L"KalmoHostSvc"};
};

bool setTimingValue(KmoServiceTiming& timing, const std::string& name, unsigned int value)
{
    unsigned int KmoServiceTiming::*const fields[] = {
        &KmoServiceTiming::networkBudget, &KmoServiceTiming::networkSpacing,  &KmoServiceTiming::closePause,
        &KmoServiceTiming::pauseTick,     &KmoServiceTiming::delayedShutdown, &KmoServiceTiming::watchdog,
        &KmoServiceTiming::idleWait,      &KmoServiceTiming::updateRetry,     &KmoServiceTiming::stateReaderTick,
        &KmoServiceTiming::registrationUnit, &KmoServiceTiming::executeDownload,
        &KmoServiceTiming::wakeOnLanPause, &KmoServiceTiming::autoupdateDownload, &KmoServiceTiming::agentWait};
    const char* const names[] = {"network",   "network_spacing", "close_pause",       "pause_tick",
                                 "delayed_shutdown", "watchdog", "idle_wait",        "update_retry",
                                 "state_reader_tick", "registration_unit", "execute_download",
                                 "wake_on_lan_pause", "autoupdate_download", "agent_wait"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        if (name == names[i]) {
            timing.*fields[i] = value;
            return true;
        }
    }
    unsigned int KmoServiceTiming::*const hostFields[] = {&KmoServiceTiming::threadDump,
                                                          &KmoServiceTiming::networkRestart,
                                                          &KmoServiceTiming::loginCheck};
    const char* const hostNames[] = {"thread_dump", "network_restart", "login_check"};
    for (size_t i = 0; i < sizeof(hostNames) / sizeof(hostNames[0]); ++i) {
        if (name == hostNames[i]) {
            timing.*hostFields[i] = value;
            return true;
        }
    }
    return false;
}

}  // namespace

unsigned int KmoServicePlatform::networkAdapters(FSysInfoNetAdapters::EntryList& list)
{
    return FSysInfoNetAdapters::getNetworkIPAdapters(list);
}

FAppSuiteConfig& KmoServicePlatform::guidStore()
{
    static KmoServiceGuidFile* file = new KmoServiceGuidFile();
    return *file;
}

int64_t KmoServiceClock::steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

KmoServiceClock& KmoServiceClock::system()
{
    static SystemClock clock;
    return clock;
}

KmoServicePlatform& KmoServicePlatform::linuxPlatform()
{
    static LinuxPlatform* platform = new LinuxPlatform;
    return *platform;
}

KmoServiceTiming KmoServiceTiming::parse(const std::string& text)
{
    KmoServiceTiming timing;
    forEachTimingEntry(text, MaxText, MaxValue,
                       [&](const std::string& name, unsigned int value) { setTimingValue(timing, name, value); });
    return timing;
}

const KmoServiceTiming& KmoServiceTiming::fromEnvironment()
{
    static const KmoServiceTiming timing = [] {
        const char* text = std::getenv("KMO_SERVICE_TIMING");
        return parse(text != nullptr ? text : "");
    }();
    return timing;
}

long KmoMaxProcessId()
{
    static const long limit = [] {
        long value = 4194304;
        if (FILE* file = std::fopen("/proc/sys/kernel/pid_max", "r")) {
            long read = 0;
            if (std::fscanf(file, "%ld", &read) == 1 && read > 0) {
                value = read;
            }
            std::fclose(file);
        }
        return value;
    }();
    return limit;
}

bool KmoServicePlatform::peerCredentials(FComMessenger& messenger, const wchar_t* sender, uid_t& uid, pid_t& pid)
{
    auto* pipe = dynamic_cast<FComMessengerPipe*>(&messenger);
    gid_t gid = 0;
    return pipe != nullptr && pipe->PeerCredentials(sender, uid, gid, pid);
}

FRef<FSysInfoSession> KmoServicePlatform::consoleLoginSession()
{
    return FSysInfoSession::getConsoleLoginSession();
}

std::vector<FGStr<wchar_t>> KmoServicePlatform::loginSessionIds(const char* user)
{
    return FOSXSysInfoSession::getLoginSessionIdsForUser(user);
}

WakeOnLanSender& KmoServicePlatform::wakeOnLanSender()
{
    return WakeOnLanSender::socketSender();
}

bool KmoServicePlatform::pauseAllowed()
{
    // The settings object is meant for one thread at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    return RemoteServiceSettings::sharedSettings().updateSettings().pauseServiceAllowed();
}

}  // namespace FSpace
