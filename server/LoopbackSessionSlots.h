#pragma once

// The loopback server's slots: one table per session of every participant's
// named values. A "SessionUpdateSlot" is stored, answered with
// "SessionUpdateSlotReply" (iSlotRecvSize: the content bytes) and relayed as
// "SessionSlotData" to the other members, a binary value as the message
// content exactly as it came (the server never decrypts it). A wildcard name
// ("ab*", "*") changes the writer's matching stored slots and is relayed
// unchanged. "SessionRequestManualSlot" gets the stored value back;
// "SessionClearSlot" removes the slot (a wildcard every slot it matches) and
// the others hear "SessionClearSlotNotification"; the group brackets are
// recorded. A joiner receives the whole table right after its acceptance, in
// table order; a member that leaves takes the slots of its client id along.
//
// Switches stand for what a server may do differently and for faults: the
// announcement of unpaced values, an echo to the writer, failing or
// withheld replies, clear notifications without a name, malformed "map:"
// names, a data type outside the slot types and plain content in place of
// the writer's ciphertext.
//
// Violations, which the tests assert to be empty: slot records from a link
// that is no member, unreadable records, content behind a value that is not
// binary, and a table (slots or bytes of values) or a backlog of withheld
// replies past its bound.
//
// Threads: every member may be called from any thread; the layers call
// handle() on their reader threads. One record is stored and relayed at a
// time (this object's turn is held through the push), so every member hears
// the updates in the order of the table; its data lock is not held while the
// meetings push. Lock order: this object's turn, the meetings' turn and lock,
// this object's data lock (the meetings call the watcher under their lock).

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FThreadSafety.h"
#include "FTypeThread.h"
#include "LoopbackSessionMeetings.h"

namespace FSpace::Structs {
struct SessionSlotData;
}

namespace FSpace::Server {

class LoopbackSessionSlots : private LoopbackSessionMeetings::Watcher {
public:
    // The slot types as the records carry them.
    enum Type {
        Empty = 1,
        Bool = 2,
        Int = 4,
        Double = 8,
        Text = 16,
        Binary = 32,
        BinaryUnpaced = 64,
        BinaryLocal = 128,
    };

    struct Slot {
        int clientId = 0;
        std::wstring name;
        int dataType = Empty;
        bool boolValue = false;
        int intValue = 0;
        double doubleValue = 0;
        std::wstring text;
        int binaryLength = 0;  // iBinaryDataLength as the writer declared it
        std::string content;   // the message content, as received
    };

    // How an unpaced binary value reaches the others.
    enum class Unpaced {
        Bytes,          // the value itself at once
        AnnounceFirst,  // a type 128 record without content; the bytes on request
    };

    // What relayed "map:" names look like.
    enum class MapFault {
        None,
        MissingPart,    // "map:1:2:3:name" goes as "map:1:2:3"
        BadCharacter,   // "map:1:2:3:name" goes as "map:1:x:3:name"
    };

    // A "SessionBeginUpdateSlots" (begin) or "SessionEndUpdateSlots".
    struct Group {
        int clientId = 0;
        bool begin = false;
        std::wstring prefix;
    };

    struct Request {
        int requester = 0;
        int clientId = 0;
        std::wstring name;
        int type = 0;
        bool answered = false;  // the slot was stored
    };

    struct Stats {
        size_t updates = 0;         // "SessionUpdateSlot" received
        size_t replies = 0;         // "SessionUpdateSlotReply" sent (released ones included)
        size_t relayed = 0;         // "SessionSlotData" sent: relays, echoes, answers, joiners' tables
        size_t clears = 0;          // "SessionClearSlot" received
        size_t clearNotices = 0;    // "SessionClearSlotNotification" sent
        size_t withheld = 0;        // replies waiting for release
        uint64_t contentBytes = 0;  // content bytes received with updates
        size_t largestContent = 0;  // the most content bytes of one update
    };

    // What went to one link.
    struct Sent {
        size_t slotData = 0;     // "SessionSlotData", "map:" names included
        size_t mapSlotData = 0;  // of them, names beginning with "map:" as relayed
        size_t clearNotices = 0;
    };

    // One stored update as the server relayed it, in arrival order.
    struct Relayed {
        int writerId = 0;  // the client id of the member that wrote it
        Slot slot;         // client id, name, type and value as stored
    };

    // One clear as the server took it, in arrival order.
    struct Cleared {
        int writerId = 0;  // the client id of the member that cleared
        int clientId = 0;  // the slot's owner
        std::wstring name;
    };

    // Bounds of what a client can make the server keep.
    static constexpr size_t MaxSlotsPerSession = 200000;
    static constexpr uint64_t MaxBytesPerSession = 256u << 20;  // binary values held, unless set
    static constexpr size_t MaxWithheldReplies = 1000000;
    static constexpr size_t MaxRelayedLogged = 100000;  // per session; later ones are counted only

    // Registers with the meetings as their watcher (one at a time).
    explicit LoopbackSessionSlots(LoopbackSessionMeetings& meetings);
    ~LoopbackSessionSlots() override;
    LoopbackSessionSlots(const LoopbackSessionSlots&) = delete;
    LoopbackSessionSlots& operator=(const LoopbackSessionSlots&) = delete;

    // One received record of the link.
    void handle(size_t link, const std::string& root, const std::string& header, const std::string& content);

    // Switches, effective from the next record ----------------------------------------
    void setUnpaced(Unpaced mode);
    // The writer receives its own updates and clear notices as well (in the
    // server's order, so that an echo never revives a slot it cleared).
    void setEcho(bool on);
    // Updates are refused: a reply with bSuccess false and this code; the
    // value is neither stored nor relayed. 0: accepted.
    void setReplyFailure(int code);
    // Replies wait until released (or the switch goes off, which releases them).
    void withholdReplies(bool on);
    void releaseReplies();
    // Clear notifications go out with an empty name.
    void setNamelessClears(bool on);
    void setMapFault(MapFault fault);
    // Relayed values carry this dataType in place of theirs; 0: their own.
    void setForeignDataType(int dataType);
    // A relayed binary value goes as iBinaryDataLength plain bytes of a fixed
    // pattern in place of what the writer sent (a server that ignores the
    // members' encryption).
    void setPlainBinary(bool on);
    // The bytes of binary values a session's table may hold; an update past
    // it is refused (and is a violation).
    void setMaxBytes(uint64_t bytes);
    // After each "SessionEndUpdateSlots" every other member of the writer's
    // session gets "SessionNotification" 10 (its update group was flushed),
    // in the same turn as the group's values, and a joiner gets it after the
    // table. On unless switched off (to show what a meeting loses without).
    void setFlushNotices(bool on);
    // groups() keeps the newest of them; past it the older half goes.
    static constexpr size_t GroupsKept = 65536;

    // Test actions ----------------------------------------------------------------------
    // Pushes "SessionSlotData" of the slot to the link, content as given.
    void pushSlot(size_t link, const Slot& slot);
    // Stores the slot, any client id, name, type and value, as if the member
    // on the link had written it, and relays it to the other members (to it
    // as well with the echo on). False when the link is no member.
    bool writeAs(size_t link, const Slot& slot);
    // Stores the slot in the session's table as the server's own value
    // (writer 0), whether or not anyone is in the session yet, and relays it
    // to every member: a joiner finds it in the table it receives. False
    // when the table would pass its bounds.
    bool writeForSession(int sessionId, const Slot& slot);

    // Inspection --------------------------------------------------------------------------
    // The session's table in table order; empty when there is none.
    std::vector<Slot> table(int sessionId) const;
    std::optional<Slot> find(int sessionId, int clientId, const std::wstring& name) const;
    std::vector<Group> groups() const;
    // The stored and relayed updates of the session, in arrival order (at
    // most MaxRelayedLogged).
    std::vector<Relayed> relayed(int sessionId) const;
    // The clears of the session, in arrival order (at most MaxRelayedLogged).
    std::vector<Cleared> cleared(int sessionId) const;
    // The manual requests, in arrival order (at most MaxRelayedLogged).
    std::vector<Request> requests() const;
    Stats stats() const;
    Sent sentTo(size_t link) const;
    std::vector<std::string> violations() const;
    // The link was let go for good (LoopbackSessionHost): nothing of it is
    // kept. Entries kept for links now, all of them together (a test's
    // measure of what the server holds).
    void forgetLink(size_t link);
    size_t linkEntries() const;
    // Waits until pred holds; pred runs without the lock, often.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) const;

    // The pattern byte of plain binary content.
    static constexpr uint8_t PlainByte = 0x5A;

private:
    using Key = std::pair<int, std::wstring>;  // client id, name
    struct Table {
        std::list<Slot> order;
        std::map<Key, std::list<Slot>::iterator> index;  // ordered: a wildcard's matches are one range
        uint64_t bytes = 0;                              // content bytes of every slot
    };
    struct Membership {
        int sessionId = 0;
        int clientId = 0;
    };
    using Outgoing = LoopbackSessionMeetings::Outgoing;

    static std::string flushNotice();
    // Watcher: called under the meetings' lock.
    std::vector<Outgoing> admitted(int sessionId, size_t link, int clientId) override;
    void left(int sessionId, size_t link, int clientId) override;
    void closed(int sessionId) override;

    // Lock held.
    void onUpdate(size_t link, const Membership& member, const std::string& header, const std::string& content,
                  std::vector<Outgoing>& out) REQUIRES(m_lock);
    void onClear(size_t link, const Membership& member, const std::string& header, std::vector<Outgoing>& out) REQUIRES(m_lock);
    void onRequest(size_t link, const Membership& member, const std::string& header, std::vector<Outgoing>& out) REQUIRES(m_lock);
    // True when the table changed (a wildcard that matches nothing does not).
    bool store(Table& table, const Slot& slot);
    bool remove(Table& table, int clientId, const std::wstring& name);
    // The table's content bytes once the slot is stored.
    static uint64_t bytesAfter(const Table& table, const Slot& slot);
    // Takes the entry out of both lists.
    static std::map<Key, std::list<Slot>::iterator>::iterator erase(
        Table& table, std::map<Key, std::list<Slot>::iterator>::iterator entry);
    // The record of a slot as stored.
    static Structs::SessionSlotData recordOf(const Slot& slot);
    // The record of a slot as relayed, switches applied; asked: an answer to
    // a request, which carries an unpaced value itself.
    Outgoing relayRecord(size_t link, const Slot& slot, bool asked) const REQUIRES(m_lock);
    void toMembers(int sessionId, const Outgoing& record, std::optional<size_t> skipLink, std::vector<Outgoing>& out)
        REQUIRES(m_lock);
    // Stores an accepted update, relays it and logs it. Lock held.
    void accept(size_t link, const Membership& member, const Slot& slot, std::vector<Outgoing>& out) REQUIRES(m_lock);
    // Queues the record and counts it for its link; under the lock.
    void send(Outgoing record, std::vector<Outgoing>& out) REQUIRES(m_lock);
    void violation(std::string text) REQUIRES(m_lock);

    LoopbackSessionMeetings& m_meetings;
    FMutex m_turn;  // one record stored and relayed at a time; before m_lock
    mutable FMutex m_lock;
    std::map<int, Table> m_tables GUARDED_BY(m_lock);            // by session id
    std::map<size_t, Membership> m_members GUARDED_BY(m_lock);   // admitted links
    std::vector<Group> m_groups GUARDED_BY(m_lock);
    std::map<int, std::vector<Relayed>> m_relayed GUARDED_BY(m_lock);  // by session id
    std::map<int, std::vector<Cleared>> m_cleared GUARDED_BY(m_lock);  // by session id
    std::vector<Request> m_requests GUARDED_BY(m_lock);
    std::vector<Outgoing> m_withheld GUARDED_BY(m_lock);
    std::vector<std::string> m_violations GUARDED_BY(m_lock);
    Stats m_stats GUARDED_BY(m_lock);
    std::map<size_t, Sent> m_sent GUARDED_BY(m_lock);
    Unpaced m_unpaced GUARDED_BY(m_lock) = Unpaced::Bytes;
    bool m_echo GUARDED_BY(m_lock) = false;
    int m_replyFailure GUARDED_BY(m_lock) = 0;
    bool m_withholdReplies GUARDED_BY(m_lock) = false;
    bool m_namelessClears GUARDED_BY(m_lock) = false;
    MapFault m_mapFault GUARDED_BY(m_lock) = MapFault::None;
    int m_foreignDataType GUARDED_BY(m_lock) = 0;
    bool m_plainBinary GUARDED_BY(m_lock) = false;
    uint64_t m_maxBytes GUARDED_BY(m_lock) = MaxBytesPerSession;
    bool m_flushNotices GUARDED_BY(m_lock) = true;
};

}  // namespace FSpace::Server
