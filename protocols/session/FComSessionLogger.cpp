/*
 * Gives each new log entry a fresh GUID, sends it through a virtual hook and passes it to the
 * attached loggers. Local entries start in log, server entries in onLogEntryReceived; both end in
 * hand, which adds the bits that depend on the local client id. The two paths share a table of
 * GUIDs: log puts one in before sending, and the echo that comes back finds it, takes it out and
 * stops there. One lock covers the table, the logger list and the local id, and is free again
 * before anything is sent or a logger runs.
 */
#include "FComSessionLogger.h"

#include <cstring>

namespace FSpace {

namespace {

std::string keyOf(const FGUID& id)
{
    std::string key(sizeof(FGUID), '\0');
    // The raw bytes are the key, zeros included, so its length is sizeof(FGUID) whatever the
    // value.
    std::memcpy(key.data(), &id, sizeof(FGUID));
    return key;
}

}  // namespace

void FComSessionLogManager::log(LogEntryServiceId serviceId, int targetClientId, FGStr<wchar_t> messageKey,
                                LogEntryOptionFlags flags, FList<FGStr<wchar_t>> parameters)
{
    FGUID id;
    id.generate();
    // Remembered before it goes out: the server's echo may come back before
    // the send returns, and must be swallowed, not shown as someone else's.
    remember(id);
    int sourceClientId = 0;
    FGStr<wchar_t> sourceName;
    FGStr<wchar_t> targetName;
    sendLogEntry(id, serviceId, sourceClientId, targetClientId, messageKey, flags, sourceName, targetName, parameters);
    hand(serviceId, sourceClientId, targetClientId, messageKey, flags, sourceName, targetName, parameters, false);
}

// Works as a toggle: repeated calls with one GUID give true, false, true, unless it was pushed out
// in between. List and map hold the same keys and must change together, since the map keeps
// iterators into the list.
bool FComSessionLogManager::remember(const FGUID& id)
{
    Guard guard(m_lock);
    const std::string key = keyOf(id);
    const auto seen = m_seen.find(key);
    if (seen != m_seen.end()) {
        m_seenOrder.erase(seen->second);
        m_seen.erase(seen);
        return false;
    }
    // At 65536 keys the oldest one makes room. The map entry goes first, while front() still has
    // the key to find it by.
    if (m_seen.size() >= MaxSeenEntries) {
        m_seen.erase(m_seenOrder.front());
        m_seenOrder.pop_front();
    }
    m_seenOrder.push_back(key);
    m_seen.emplace(key, std::prev(m_seenOrder.end()));
    return true;
}

void FComSessionLogManager::distributeLogEntry(FGUID id, LogEntryServiceId serviceId, int sourceClientId,
                                               int targetClientId, FGStr<wchar_t> messageKey,
                                               LogEntryOptionFlags flags, FGStr<wchar_t> sourceName,
                                               FGStr<wchar_t> targetName, FList<FGStr<wchar_t>> parameters,
                                               bool received)
{
    if (remember(id)) {
        hand(serviceId, sourceClientId, targetClientId, messageKey, flags, sourceName, targetName, parameters,
             received);
    }
}

void FComSessionLogManager::hand(LogEntryServiceId serviceId, int sourceClientId, int targetClientId,
                                 const FGStr<wchar_t>& messageKey, LogEntryOptionFlags flags,
                                 const FGStr<wchar_t>& sourceName, const FGStr<wchar_t>& targetName,
                                 const FList<FGStr<wchar_t>>& parameters, bool received)
{
    // Filled under the lock but walked after it, so a logger may call log without waiting for a
    // lock its own thread holds. Example for the bits: local id 2, source 2, target 0 and flags
    // 0x80 give 0x80 + 0x200 + 0x800 = 0xA80.
    FList<FRef<FComSessionLogger>> loggers;
    uint32_t passed = flags;
    {
        Guard guard(m_lock);
        loggers = m_loggers;

        if (m_localClientId == 0) {
            passed |= FlagLocalClientUnknown;
        } else {
            if (m_localClientId == sourceClientId) {
                passed |= FlagFromLocalClient;
            }
            if (m_localClientId == targetClientId) {
                passed |= FlagToLocalClient;
            }
        }
        if (sourceClientId == 0 || targetClientId == 0) {
            passed |= FlagNoClient;
        }
    }
    for (long i = 0; i < loggers.getCount(); ++i) {
        loggers[i]->writeLogEntry(serviceId, sourceClientId, targetClientId, messageKey, passed, sourceName,
                                  targetName, parameters, received);
    }
}

void FComSessionLogManager::onLogEntryReceived(FGUID id, LogEntryServiceId serviceId, int sourceClientId,
                                               int targetClientId, FGStr<wchar_t> messageKey,
                                               LogEntryOptionFlags flags, FGStr<wchar_t> sourceName,
                                               FGStr<wchar_t> targetName, FList<FGStr<wchar_t>> parameters)
{
    distributeLogEntry(id, serviceId, sourceClientId, targetClientId, messageKey, flags, sourceName, targetName,
                       parameters, true);
}

void FComSessionLogManager::attachLogger(FRef<FComSessionLogger> logger)
{
    Guard guard(m_lock);
    m_loggers.add(logger);
}

void FComSessionLogManager::setLocalClientId(int clientId)
{
    Guard guard(m_lock);
    m_localClientId = clientId;
}

void FComSessionLogManager::sendLogEntry(FGUID, LogEntryServiceId, int&, int, FGStr<wchar_t>, LogEntryOptionFlags,
                                         FGStr<wchar_t>&, FGStr<wchar_t>&, FList<FGStr<wchar_t>>)
{
}

long FComSessionLogManager::seenEntryCount() const
{
    Guard guard(m_lock);
    return static_cast<long>(m_seen.size());
}

}  // namespace FSpace
