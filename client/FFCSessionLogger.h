// The session's logger for the log pane: it lets an entry through its flag
// filter, turns it into the language text of its key with the parameters
// and names filled in, shows it as a pop-up unless the entry or the settings
// say no, and hands it to the pane.
//
// Threads: writeLogEntry on the core thread that delivers the entry; it
// touches nothing but the pane's batch and the main loop. The filter and
// pop-up setters may run on any thread.
#pragma once
#include "FComSessionLogger.h"
#include "LogController.h"

#include <atomic>
#include <cstdint>

namespace FSpace {
class FOCSession;
}

namespace FSpace::Client {

class FFCSessionLogger : public FComSessionLogger {
public:
    // Filter 0xffff, pop-ups on. Made on the GUI thread.
    explicit FFCSessionLogger(LogController* pane);

    void addFlagFilter(uint32_t flags) { m_filter.fetch_or(flags); }
    void removeFlagFilter(uint32_t flags) { m_filter.fetch_and(~flags); }
    void popUpsDisabled(bool disabled) { m_popUpsEnabled.store(!disabled); }
    uint32_t flagFilter() const { return m_filter.load(); }
    bool popUpsEnabled() const { return m_popUpsEnabled.load(); }

    void writeLogEntry(int32_t serviceId, int sourceClientId, int targetClientId, FGStr<wchar_t> messageKey,
                       uint32_t flags, FGStr<wchar_t> sourceName, FGStr<wchar_t> targetName,
                       FList<FGStr<wchar_t>> parameters, bool received) override;

    // Everything for a moderator or a session without the log filter; else
    // only the entries from or to the local client. Pop-ups off when the
    // settings say so.
    void updateLoggerSettings(bool showEverything, bool logFilterEnabled, bool logPopUpDisabled);

    // A new logger for pane, set up for a moderator session or not and
    // attached to session, whose log manager holds it from then on (a closed
    // session drops it). Empty without a pane. Main thread.
    static FRef<FFCSessionLogger> attachNewLogger(FOCSession& session, LogController* pane);

private:
    LogController::Feed m_pane;
    std::atomic<uint32_t> m_filter;
    std::atomic<bool> m_popUpsEnabled{true};
};

}  // namespace FSpace::Client
