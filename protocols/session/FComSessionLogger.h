#pragma once

// Session log entries: what participants see in the meeting's log pane. The
// manager creates entries, sends them through sendLogEntry (the session
// implements it) and hands every entry, local or received, once to the
// attached loggers: the echo of a local entry from the server is swallowed.
//
// log and onLogEntryReceived may be called from any thread. The lock guards
// only the lists and the local id; loggers are called without it, from the
// caller's thread.

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "FTypeContainer.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComSessionLogManager;

class FComSessionLogger {
public:
    virtual ~FComSessionLogger() = default;
    // Called once per entry, on any thread.
    virtual void writeLogEntry(int32_t serviceId, int sourceClientId, int targetClientId, FGStr<wchar_t> messageKey,
                               uint32_t flags, FGStr<wchar_t> sourceName, FGStr<wchar_t> targetName,
                               FList<FGStr<wchar_t>> parameters, bool received) = 0;
};

class FComSessionLogManager {
public:
    // The component an entry comes from; the producers of this system use 4.
    enum LogEntryServiceId : int32_t { ServiceDesktopSharing = 4 };
    // Producers' own bits, and the bits the manager adds.
    enum LogEntryOptionFlags : uint32_t {
        FlagWindowSharing = 0x80,
        // The same bit on a desktop-sharing entry: the local user's own request.
        FlagOwnRequest = 0x80,
        FlagFromLocalClient = 0x200,
        FlagToLocalClient = 0x400,
        FlagLocalClientUnknown = 0x480,
        FlagNoClient = 0x800,
    };

    // GUIDs of entries handed out and not yet seen again; the oldest go first.
    static constexpr size_t MaxSeenEntries = 65536;

    FComSessionLogManager() = default;
    FComSessionLogManager(const FComSessionLogManager&) = delete;
    FComSessionLogManager& operator=(const FComSessionLogManager&) = delete;
    virtual ~FComSessionLogManager() = default;

    // Creates a new entry, sends it and hands it to the loggers.
    void log(LogEntryServiceId serviceId, int targetClientId, FGStr<wchar_t> messageKey, LogEntryOptionFlags flags,
             FList<FGStr<wchar_t>> parameters);
    // Hands an entry to the loggers unless its GUID was handed out before;
    // a GUID seen a second time is forgotten.
    void distributeLogEntry(FGUID id, LogEntryServiceId serviceId, int sourceClientId, int targetClientId,
                            FGStr<wchar_t> messageKey, LogEntryOptionFlags flags, FGStr<wchar_t> sourceName,
                            FGStr<wchar_t> targetName, FList<FGStr<wchar_t>> parameters, bool received);
    // An entry that arrived from the server.
    void onLogEntryReceived(FGUID id, LogEntryServiceId serviceId, int sourceClientId, int targetClientId,
                            FGStr<wchar_t> messageKey, LogEntryOptionFlags flags, FGStr<wchar_t> sourceName,
                            FGStr<wchar_t> targetName, FList<FGStr<wchar_t>> parameters);
    // Loggers stay until the manager ends.
    void attachLogger(FRef<FComSessionLogger> logger);
    void setLocalClientId(int clientId);

    // Sends an entry and fills in the source id and both names; the base
    // sends nothing.
    virtual void sendLogEntry(FGUID id, LogEntryServiceId serviceId, int& sourceClientId, int targetClientId,
                              FGStr<wchar_t> messageKey, LogEntryOptionFlags flags, FGStr<wchar_t>& sourceName,
                              FGStr<wchar_t>& targetName, FList<FGStr<wchar_t>> parameters);

protected:
    long seenEntryCount() const;

private:
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    // True for a GUID not handed out before, now remembered; a GUID seen a
    // second time is forgotten and gives false.
    bool remember(const FGUID& id);
    // Hands an entry to the loggers with the local bits added.
    void hand(LogEntryServiceId serviceId, int sourceClientId, int targetClientId, const FGStr<wchar_t>& messageKey,
              LogEntryOptionFlags flags, const FGStr<wchar_t>& sourceName, const FGStr<wchar_t>& targetName,
              const FList<FGStr<wchar_t>>& parameters, bool received);

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    FList<FRef<FComSessionLogger>> m_loggers;
    // Insertion order, and the position of each GUID's bytes in it.
    std::list<std::string> m_seenOrder;
    std::unordered_map<std::string, std::list<std::string>::iterator> m_seen;
    int m_localClientId = 0;
};

}  // namespace FSpace
