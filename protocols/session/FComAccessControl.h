#pragma once

// Access requests aimed at the local participant, and join-V2 texts.
//
// FComAccessControl lists every key of the session's state map whose target
// is the local participant and whose requested state is set, gives each a
// running id and raises AccessChanged when a request comes in or goes away;
// the user's answers write the permission states back into the map, where the
// requester sees them.
//
// Trust: any participant can write any state of any key. A grant without
// asking ("accepted always") therefore counts only for keys this object
// itself marked so on the user's answer; a state 5 written by anyone else is
// treated as unset and the request is shown.
//
// Threads: the hooks run on the thread that changed the map (the session's
// receiving thread for changes of other participants); the answers on the
// user's thread. A recursive lock guards the entry list, the next id and the
// accepted-always keys; no state-map call and no raise of AccessChanged runs
// under it, so a subscriber may answer from its handler. AccessChanged is
// raised on the thread of the hook or answer that caused it.

#include <cstdint>

#include "FComSessionPermissionManager.h"
#include "FComSessionStateMap.h"
#include "FTypeContainer.h"
#include "FTypeEvent.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

class FComJoinEvaluator {
public:
    struct sReservation {
        enum Kind : int32_t { None = 0, SessionNumber = 1, Reservation = 2, Participant = 3 };

        bool bModerator = false;
        int32_t iKind = None;
        // Kind 1: the session number as text; kind 2: the reservation id,
        // its leading r included; kind 3: the whole join-V2 text.
        FGStr<wchar_t> strReservationId;
        // The second field of a kind 1 or 2 text, kept as it stands.
        FGStr<wchar_t> strSecondField;
    };

    // Reads a join-V2 text into the record; true when it gave a non-empty
    // reservation id. A null or empty text leaves the record as it was; any
    // other failure leaves it reset (kind 1 or 2, empty texts). Throws
    // nothing, logs nothing; safe on any thread.
    static bool getJoinV2DataFromString(const wchar_t* text, sReservation& reservation);
};

class FComAccessControl;

// The access control's own connection to the state map: hands every created,
// removed and changed key to its owner.
class FComAccessControlStateMap : public FComSessionStateInterface {
public:
    explicit FComAccessControlStateMap(FComAccessControl& owner);
    ~FComAccessControlStateMap() override;
    FComAccessControlStateMap(const FComAccessControlStateMap&) = delete;
    FComAccessControlStateMap& operator=(const FComAccessControlStateMap&) = delete;

    void onCreated(const FComSessionStateKey& key) override;
    void onRemoved(const FComSessionStateKey& key) override;
    void onChanged(const FComSessionStateKey& key, const int& state, bool value) override;

    // Joins the map of the given connection.
    void attach(const FComSessionStateInterface& connection);
    // Leaves the map; once it returns no hook runs or is running.
    void detach();

private:
    FComAccessControl& m_owner;
};

class FComAccessControl : public TFReferenceable<TFRefCounter<int>> {
public:
    enum Action : int {
        ActionChildAdded = 0,  // a request for a key with a parent key came in
        ActionPending = 1,     // a request is pending (new or still)
        ActionWithdrawn = 2,   // the request went away
    };
    // The id of a withdrawal for a key that had no entry.
    static constexpr uint32_t NoEntry = 0xFFFFFFFFu;

    struct AccessChangedArg {
        const FComSessionStateKey& Key;  // valid during the event only
        int iAction = 0;
        uint32_t uId = 0;
    };
    template <class T>
    using AccessChangedDelegate = FEventDelegate<T, FComAccessControl, AccessChangedArg>;

    // Connects to the same state map as the given connection.
    explicit FComAccessControl(const FComSessionStateInterface& connection);
    // Leaves the map first (no hook runs afterwards), then drops the entries
    // without events.
    ~FComAccessControl() override;
    FComAccessControl(const FComAccessControl&) = delete;
    FComAccessControl& operator=(const FComAccessControl&) = delete;

    // The permission manager of the session the map belongs to, or empty.
    FRef<FComSessionPermissionManager> permissionManager() const;

    // The user's answers to the entry with that id: accepted (always: also
    // every later request on the key) or rejected. False, writing nothing,
    // when the session has no permission manager or no entry has the id.
    // The entry stays until a later change of the key made elsewhere.
    bool setObjectAccepted(uint32_t id, bool always);
    bool setObjectRejected(uint32_t id);

    // Kept current by the hooks; keys aimed at other participants are
    // ignored.
    void addReqEntry(const FComSessionStateKey& key);
    void updReqEntry(const FComSessionStateKey& key);
    void remReqEntry(const FComSessionStateKey& key);

    // The ids of the listed entries, in the order they were added.
    FList<uint32_t> EntryIds() const;

    FEvent<FComAccessControl, AccessChangedArg> AccessChanged{true};

private:
    friend class FComAccessControlStateMap;
    using Guard = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

    struct Entry {
        uint32_t uId = 0;
        FComSessionStateKey Key;
    };

    // The changed state, for the one that matters here: a cleared state 5
    // ends the key's accepted-always mark.
    void stateChanged(const FComSessionStateKey& key, int state, bool value);
    bool isForLocalClient(const FComSessionStateKey& key) const;
    bool read(const FComSessionStateKey& key, int state) const;
    void write(const FComSessionStateKey& key, int state, bool value);
    // Lists the key when it has no entry yet; its entry's id either way.
    bool listEntry(const FComSessionStateKey& key, uint32_t& id);
    bool findEntry(const FComSessionStateKey& key, uint32_t& id) const;
    bool findKey(uint32_t id, FComSessionStateKey& key) const;
    bool takeEntry(const FComSessionStateKey& key, uint32_t& id);
    bool isAlways(const FComSessionStateKey& key) const;
    void markAlways(const FComSessionStateKey& key, bool always);
    void raise(const FComSessionStateKey& key, int action, uint32_t id);
    bool answer(uint32_t id, FComSessionStateKey& key) const;

    mutable FThreadLock_T<pthread_mutex_t> m_lock;
    FComAccessControlStateMap m_oStateMap;
    FList<Entry> m_lstEntries;
    uint32_t m_uNextId = 1;
    FList<FComSessionStateKey> m_lstAlways;
};

}  // namespace FSpace
