// The loopback server's scripted session log entries: records of its own
// making, pushed to one member or all, for the tests of the clients' log
// panes and filters.

#include "LoopbackSessionMeetings.h"

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "LoopbackSessionLayer.h"

namespace FSpace::Server {

namespace {

// Turns one scripted entry into the header text of a record. Each call draws a fresh GUID, so a
// script pushed twice gives two different entries.
std::string entryHeader(const LoopbackSessionMeetings::ScriptedLogEntry& scripted)
{
    Structs::LogEntry entry;
    FGUID id;
    id.generate();
    entry.guidEntry = id;
    entry.iSourceClientId = scripted.source;
    entry.iTargetClientId = scripted.target;
    entry.iServiceId = scripted.service;
    entry.iOptionFlags = static_cast<int>(scripted.flags);
    entry.strMessageKey = FGStr<wchar_t>(scripted.key.c_str());
    FGStr<wchar_t>* params[5] = {&entry.strParam1.Value(), &entry.strParam2.Value(), &entry.strParam3.Value(),
                                 &entry.strParam4.Value(), &entry.strParam5.Value()};
    // A script may give fewer than five parameters, which leaves the rest unset, or more, of which
    // those past the fifth are dropped.
    for (size_t i = 0; i < 5 && i < scripted.parameters.size(); ++i) {
        *params[i] = FGStr<wchar_t>(scripted.parameters[i].c_str());
    }
    entry.strSourceClientName = FGStr<wchar_t>(scripted.sourceName.c_str());
    entry.strTargetClientName = FGStr<wchar_t>(scripted.targetName.c_str());
    return headerOf(entry);
}

}  // namespace

// Returns the number of records queued: two entries for three joined members give 6. An unknown
// session, or a toClientId that no joined member has, gives 0, and so do entries that queue
// withholds.
size_t LoopbackSessionMeetings::pushLogEntries(int sessionId, const std::vector<ScriptedLogEntry>& entries,
                                               int toClientId)
{
    FLockGuard<FMutex> turn(m_turn);
    Outbox out;
    {
        FLockGuard<FMutex> guard(m_lock);
        auto found = m_sessions.find(sessionId);
        if (found == m_sessions.end()) {
            return 0;
        }
        Session& session = found->second;
        const Member* to = toClientId != 0 ? memberById(session, toClientId) : nullptr;
        if (toClientId != 0 && to == nullptr) {
            return 0;
        }
        for (const ScriptedLogEntry& scripted : entries) {
            // Built once per entry, ahead of the fan-out, so that all members receive the same
            // GUID for it.
            const std::string header = entryHeader(scripted);
            if (to != nullptr) {
                queue(out, to->link, header);
            } else {
                queueToMembers(out, session, header);
            }
        }
    }
    // m_lock is released by now, since deliver takes it itself; m_turn stays held and keeps the
    // order.
    deliver(out);
    return out.size();
}

}  // namespace FSpace::Server
