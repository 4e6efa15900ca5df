#pragma once

// The state reports' test pieces: a clock that lets the state reader run one
// tick at a time, a platform whose probes answer from a script and count
// their calls, and a service that keeps every state update it would send.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "FSysInfoSession.h"
#include "KmoHostService.h"
#include "ServiceTestKit.h"

namespace StateReportTest {

using namespace FSpace;
using namespace FSpace::Testing;

// Every wait blocks until tick() lets it time out, which moves the time on
// by the wait's length; a set event ends it at once. tick() returns when the
// reader waits again, so its tick is over. One waiting thread at a time.
class SteppedClock : public KmoServiceClock {
public:
    explicit SteppedClock(int64_t start = 1700000000) : m_milliseconds(start * 1000) {}

    int64_t utcSeconds() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_milliseconds / 1000;
    }
    int timedWait(KmoServiceEvent& event, unsigned int milliseconds) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_waiting = true;
        }
        m_changed.notify_all();
        int result = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_allowed > m_passed) {
                    ++m_passed;
                    m_milliseconds += milliseconds;
                    break;
                }
            }
            result = fCondTimedWait(event, 5);
            if (result != 0) {
                break;
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_waiting = false;
        }
        m_changed.notify_all();
        return result;
    }
    void sleep(unsigned int milliseconds) override { advance(milliseconds); }

    void advance(int64_t milliseconds)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_milliseconds += milliseconds;
    }
    // The reader waits for its first tick.
    bool waitForReader(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return m_waiting; });
    }
    // Runs that many ticks, each to its end.
    bool tick(size_t count = 1)
    {
        for (size_t i = 0; i < count; ++i) {
            std::unique_lock<std::mutex> guard(m_lock);
            ++m_allowed;
            m_changed.notify_all();
            if (!m_changed.wait_for(guard, std::chrono::seconds(30),
                                    [&] { return m_passed == m_allowed && m_waiting; })) {
                return false;
            }
        }
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int64_t m_milliseconds;
    bool m_waiting = false;
    size_t m_passed = 0;
    size_t m_allowed = 0;
};

// The probes answer what the test set; each call is counted.
class ProbePlatform : public ServiceTestPlatform {
public:
    struct Probes {
        unsigned int memoryResult = 0;
        uint64_t swapTotal = 2147483648ull, swapFree = 1073741824ull;
        uint64_t physicalTotal = 17179869184ull, physicalFree = 8589934592ull;
        unsigned int diskResult = 0;
        uint64_t diskTotal = 500107862016ull, diskFree = 250053931008ull;
        double cpuLoad = 12.5;
        std::wstring osName = L"Linux 6.1.0";
        std::vector<unsigned int> ports;
        std::vector<FSysInfoSession> sessions;
    };
    struct Calls {
        int memory = 0, disk = 0, cpu = 0, os = 0, tcp = 0, sessions = 0;
    };

    void script(const Probes& probes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_probes = probes;
    }
    template <class Change>
    void change(Change change)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        change(m_probes);
    }
    Calls calls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

    unsigned int memoryInfo(uint64_t& swapTotal, uint64_t& swapFree, uint64_t& physicalTotal,
                            uint64_t& physicalFree) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_calls.memory;
        swapTotal = m_probes.swapTotal, swapFree = m_probes.swapFree;
        physicalTotal = m_probes.physicalTotal, physicalFree = m_probes.physicalFree;
        return m_probes.memoryResult;
    }
    unsigned int systemDiskSpace(uint64_t& total, uint64_t& free) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_calls.disk;
        total = m_probes.diskTotal, free = m_probes.diskFree;
        return m_probes.diskResult;
    }
    double cpuAverageLoad() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_calls.cpu;
        return m_probes.cpuLoad;
    }
    FGStr<wchar_t> osFullName() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_calls.os;
        return FGStr<wchar_t>(m_probes.osName.c_str());
    }
    std::vector<unsigned int> listeningTcpPorts() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_calls.tcp;
        return m_probes.ports;
    }
    std::vector<FSysInfoSession> loginSessions() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_calls.sessions;
        return m_probes.sessions;
    }

private:
    std::mutex m_lock;
    Probes m_probes;
    Calls m_calls;
};

// Keeps each state update instead of sending it.
class ReportingService : public KmoHostService {
public:
    ReportingService(FServiceContainer& host, KmoServicePlatform& platform, const KmoServiceTiming& timing = {})
        : KmoHostService(host, platform, timing)
    {
    }
    ~ReportingService() override
    {
        onOffline();
        stopServiceThreads();
    }

    struct Update {
        bool online;
        std::wstring state;
        std::wstring error;
    };
    bool updateServiceState(FGUID, bool online, const wchar_t* state, const wchar_t* error) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_updates.push_back(Update{online, state ? state : L"", error ? error : L""});
        return true;
    }
    std::vector<Update> updates()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_updates;
    }
    // The updates since the last call.
    std::vector<Update> takeUpdates()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Update> taken;
        taken.swap(m_updates);
        return taken;
    }
    // The state texts of the updates since the last take.
    std::vector<std::wstring> takeStates()
    {
        std::vector<std::wstring> states;
        for (const Update& update : takeUpdates()) {
            states.push_back(update.state);
        }
        return states;
    }
    // The server's good reply, which starts the reader.
    void replyGood() { onUpdateServiceState(true, 0, nullptr, L"service"); }

private:
    std::mutex m_lock;
    std::vector<Update> m_updates;
};

// A login session as the enumeration lists it.
inline FSysInfoSession loginSession(const wchar_t* id, const wchar_t* user,
                                    std::vector<std::pair<const wchar_t*, const wchar_t*>> properties = {})
{
    FSysInfoSession session(id, L"", L"", 7, false);
    session.addProperty(L"WTSUserName", user);
    for (const auto& property : properties) {
        session.addProperty(property.first, property.second);
    }
    return session;
}

}  // namespace StateReportTest
