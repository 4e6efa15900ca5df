// The state reader: once a tick, the facts of the machine that are due by
// their schedule go to the server as differences, and every change of the
// automatic update's error text is forwarded.

#include "KmoHostService.h"
#include "KmoStateReport.h"

#include <cwchar>

#include "FAppSuiteConfig.h"

namespace FSpace {

namespace {

// The schedule's keys in the order they are probed; other keys are ignored.
const wchar_t* const ProbeOrder[] = {L"session",    L"rdp-enabled", L"memory-status",
                                     L"disk-status", L"os-version", L"cpu-usage"};

constexpr unsigned int RdpPort = 3389;

FGStr<wchar_t> stateDecimal(uint64_t value)
{
    FGStr<wchar_t> text;
    text.appendValueOf(static_cast<unsigned long long>(value));
    return text;
}

// A one-value report whose prefix is its own key.
void reportOne(KmoHostService& service, const wchar_t* key, uint64_t value)
{
    KmoStateValues values;
    values.add(FGStr<wchar_t>(key), stateDecimal(value));
    service.partialUpdateServiceStates(key, values);
}

}  // namespace

void KmoHostService::threaded_statereader()
{
    // A wait that runs its full time returns 0 and leads to a tick; any other result ends the loop
    // and with it the thread. The first tick therefore comes one interval after the start, not at
    // once.
    KmoServiceClock& clock = m_platform.stateReaderClock();
    while (clock.timedWait(m_condStateReader, m_timing.stateReaderTick) == 0) {
        stateReaderTick();
    }
}

// One pass: first a changed update error is forwarded, then the schedule is copied, then the due
// facts are read and reported. The time of the last reading is kept per key, so each fact follows
// its own interval.
void KmoHostService::stateReaderTick()
{
    KmoServiceClock& clock = m_platform.stateReaderClock();

    FGStr<wchar_t> updateError;
    m_platform.preferences().getData(L"AutoupdateError", updateError);
    // The change to an empty text counts as well, so the server learns when a new update run has
    // cleared the old error. The text is noted before it is sent, hence this place sends each
    // change once, whatever the reply.
    if (std::wcscmp(updateError.c_str(), m_strLastAutoupdateError.c_str()) != 0) {
        m_strLastAutoupdateError = updateError;
        updateServiceState(serviceGuid(), true, L"", updateError.c_str());
    }

    FMap<FGStr<wchar_t>, int> schedule;
    {
        // The schedule is copied and thinned out under the lock, and the readings below work on
        // the copy. The lock is thus not held while the machine is queried or a report is sent.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
        schedule = m_mapStateIntervals;
        for (const auto& suppressed : m_mapStateSuppressed) {
            long at = -1;
            // Only a suppression whose value is true takes its key out. The lookup leaves the
            // key's position in at, which the removal uses.
            if (suppressed.value && schedule.contains(suppressed.key, at)) {
                schedule.il_removeAt(at);
            }
        }
    }

    const int64_t now = clock.utcSeconds();
    for (const wchar_t* name : ProbeOrder) {
        const FGStr<wchar_t> key(name);
        // A key that is absent, or was suppressed above, yields 0 and counts as switched off, as
        // does a negative interval.
        const int interval = schedule.Item(key, 0);
        if (interval <= 0) {
            continue;
        }
        long at = -1;
        // A key without an entry has not been read yet and is due at once.
        if (m_mapStateLastRead.contains(key, at)) {
            // The interval must be exceeded, not just reached: with 60 seconds and a last reading
            // at 1000, the fact is skipped at 1060 and read at 1061.
            const int64_t elapsed = now - m_mapStateLastRead[at].value;
            // A clock set back would hold every report until it caught up.
            if (elapsed >= 0 && elapsed <= interval) {
                continue;
            }
        }
        // Noted before the reading, so a reading that fails also waits a full interval before it
        // is tried again.
        m_mapStateLastRead.add(key, now);

        if (key == L"session") {
            partialUpdateServiceStates(L"session", sessionStateValues());
        } else if (key == L"rdp-enabled") {
            // When nothing listens on the port, the map stays empty. The report then removes
            // "RDP-enabled" if it was reported before, instead of sending a value for off. The
            // prefix matches the key because case is ignored.
            KmoStateValues values;
            for (const unsigned int port : m_platform.listeningTcpPorts()) {
                if (port == RdpPort) {
                    values.add(FGStr<wchar_t>(L"RDP-enabled"), FGStr<wchar_t>(L"1"));
                    break;
                }
            }
            partialUpdateServiceStates(L"rdp-enabled", values);
        } else if (key == L"memory-status") {
            uint64_t swapTotal = 0, swapFree = 0, physicalTotal = 0, physicalFree = 0;
            // A failed reading reports nothing, so the figures sent earlier stay in force rather
            // than being replaced by zeros.
            if (m_platform.memoryInfo(swapTotal, swapFree, physicalTotal, physicalFree) == 0) {
                reportOne(*this, L"MEM-status-total", swapTotal);
                reportOne(*this, L"MEM-status-free", swapFree);
                reportOne(*this, L"MEM-status-total-physical", physicalTotal);
                reportOne(*this, L"MEM-status-free-physical", physicalFree);
            }
        } else if (key == L"disk-status") {
            uint64_t total = 0, free = 0;
            // As with memory, a result other than 0 leaves the last reported figures as they are.
            if (m_platform.systemDiskSpace(total, free) == 0) {
                reportOne(*this, L"DISK-status-total", total);
                reportOne(*this, L"DISK-status-free", free);
            }
        } else if (key == L"os-version") {
            const FGStr<wchar_t> name = m_platform.osFullName();
            // An empty name is taken as a failed reading. Reporting an empty map instead would
            // remove the version the server already has.
            if (!name.isEmpty()) {
                KmoStateValues values;
                values.add(FGStr<wchar_t>(L"OS-version"), name);
                partialUpdateServiceStates(L"os-version", values);
            }
        } else if (key == L"cpu-usage") {
            const double load = m_platform.cpuAverageLoad();
            // Not a number fails the test; a value past 32 bits would not convert.
            if (load >= 0.0 && load + 0.5 < 4294967296.0) {
                // Adding one half before the cast rounds to the nearest whole number: 12.4 becomes
                // "12%" and 12.6 becomes "13%".
                FGStr<wchar_t> text = stateDecimal(static_cast<uint32_t>(load + 0.5));
                text.append(L"%");
                KmoStateValues values;
                values.add(FGStr<wchar_t>(L"CPU-Usage"), text);
                partialUpdateServiceStates(L"cpu-usage", values);
            }
        }
    }
}

}  // namespace FSpace
