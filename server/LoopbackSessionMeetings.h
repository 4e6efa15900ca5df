#pragma once

// The loopback server's meetings, one object per server, shared by the
// session layers of its links: opening sessions, admitting clients by number
// and password, relaying the client-to-client key from the members that hold
// it to each joiner (or wrapping a key of its own to the joiner), leaving,
// closing, the session password and the fast-tunnel notice; the
// participants ("Client" records from what each client sent, with the
// connection type, addresses and audio controls the test set for its link,
// and the master permission a member holds), their names, moderators
// (requested, or switched by the test), removal and the session lock; log entries and the recording
// state relayed to the members; and channel data pushed from a scripted
// sender, plain or encrypted with the session key. It reads and
// writes the shared record declarations and does its cryptography on
// Crypto++ directly, nothing of the client's session.
//
// What a client sends against the rules is kept as a violation, which the
// tests assert to be empty: a "SessionOpen" whose iEncryptionType is not 1
// or whose strInformation is not empty, a "SessionConnect" whose strRSAPK is
// not lower-case hexadecimal of a DER public key or whose strIP is not
// empty, and a `base` that does not hold the identity the server gave that
// link.
//
// Threads: every member may be called from any thread; the layers call
// answer() on their reader threads. No lock is held while a layer pushes.

#include <array>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FThreadSafety.h"
#include "FTypeGuid.h"
#include "FTypeThread.h"
#include "FTypeTime.h"

namespace FSpace::Structs {
struct Client;
}

namespace FSpace::Server {

class LoopbackSessionLayer;
class LoopbackSessionChannels;

class LoopbackSessionMeetings {
public:
    using Bytes = std::vector<uint8_t>;

    enum class Request { Open, Join, Leave, Close, Password, Username, Master, Kick, Lock, Recording };

    // What a link's "Client" record carries beside what its client sent.
    struct LinkProfile {
        int connectionType = 1;
        std::wstring externalIp = L"127.0.0.1";
        std::wstring internalIp = L"127.0.0.1";
        // bAudioControls: the participant may switch audio of others.
        bool audioControls = false;
        bool operator==(const LinkProfile&) const = default;
    };

    // How pushData sends its bytes: as "SessionData" from this sender on
    // this channel, encrypted with the session's own key (server key mode)
    // or plain, cut into records after these offsets of the bytes sent (the
    // ciphertext when encrypted; offsets past the end are ignored).
    struct DataScript {
        int sender = 2;
        int channel = 1;
        bool encrypted = false;
        std::vector<size_t> cuts;
        // iDataLen of every record; none: the record's own byte count.
        std::optional<int> declaredLength;
    };

    // What the join reply carries as strAESEncrypted instead of the key.
    enum class KeyFault {
        None,
        Empty,      // no text at all
        Corrupt,    // hexadecimal of random bytes that decrypt under no key
        WrongSize,  // a 20-byte key wrapped to the joiner's key (server key mode)
    };

    struct Refusal {
        int code = 1;
        std::wstring text = L"refused";
        std::wstring updateUrl;  // join refusals only
        int times = -1;          // how many requests it refuses; -1 until allowed
    };

    // The acceptance fields of a join reply that the tests choose.
    struct JoinScript {
        int maxSendBuffer = 65536;
        int maxSlotSizeSingle = 4096;
        int maxSlotSizeAll = 65536;
        std::wstring clientUrl = L"http://127.0.0.1/c/";
        std::wstring webclientUrl = L"http://127.0.0.1/w/";
        std::wstring sessioninfoUrl = L"http://127.0.0.1/i/";
        std::array<std::wstring, 5> customerFields;
        bool useDirect = true;
        // Sent only when the server text is not empty. A null GUID: each
        // session's own conversation (tunnelGuid).
        std::wstring fastTunnelServer;
        unsigned short fastTunnelPort = 0;
        FGUID fastTunnelGuid;
        // Empty: the creator's own texts (program version from its open, the
        // capabilities of its handshake).
        std::optional<std::wstring> appVersion;
        std::optional<std::wstring> protoVersion;
        std::optional<std::wstring> creatorCaps;
        // Empty: the session's opening and the join, as they happen.
        std::optional<FTime> createTime;
        std::optional<FTime> joinTime;
    };

    struct Member {
        size_t link = 0;
        int clientId = 0;
        bool joined = false;  // its acceptance went out
        size_t tunnelNotices = 0;
        // A change to these after the join goes through announceChange.
        std::wstring username;  // strSessionUsername of its join, cut to MaxNameChars
        std::wstring version;   // strClientVersion of its join
        bool master = false;
        FTime connected;
    };

    struct Session {
        int id = 0;
        int key = 0;
        std::wstring password;
        int maxClients = 0;
        std::wstring creatorVersion;        // strVersion of the open
        std::wstring creatorClientVersion;  // strClientVersion of the open
        std::optional<size_t> creatorLink;  // none when the test opened it
        Bytes serverKey;                    // the AES key in server key mode
        int nextClientId = 2;
        std::vector<Member> members;        // in the order admitted
        FTime created;
        bool locked = false;
        bool recording = false;
        // Instead of the join script's.
        std::optional<std::array<std::wstring, 5>> customerFields;
        bool firstJoinerMaster = false;  // and no member has joined yet
        // Held so: the next joiner moderates again once no member does.
        bool joinerModerates = false;
    };

    // The key relay so far: requests sent, permits that matched one, and
    // joins still waiting for their first permit.
    struct RelayStats {
        size_t requests = 0;
        size_t permits = 0;
        size_t strayPermits = 0;  // an identifier never sent to that client
        size_t waiting = 0;
    };

    // Joins waiting for a permit are bounded; past it a join is refused.
    static constexpr size_t MaxWaitingJoins = 256;
    // Open sessions are bounded; past it an open is refused.
    static constexpr size_t MaxSessions = 1024;
    // Names a client sets are kept up to this many characters.
    static constexpr size_t MaxNameChars = 256;

    LoopbackSessionMeetings();
    ~LoopbackSessionMeetings();
    LoopbackSessionMeetings(const LoopbackSessionMeetings&) = delete;
    LoopbackSessionMeetings& operator=(const LoopbackSessionMeetings&) = delete;

    // A layer registers itself for its link; it then hands every record here.
    // detach() returns once no push to any layer is under way.
    void attach(LoopbackSessionLayer* layer, size_t link) EXCLUDES(m_lock);
    void detach(size_t link) EXCLUDES(m_lock);
    // The data-channel relay of these meetings, with the join script's
    // grant: every layer that hands its records here relays through it
    // unless another relay (or none) is plugged into the layer.
    LoopbackSessionChannels& channels() { return *m_channels; }
    // Takes one received record; every answer is pushed from here.
    void answer(size_t link, const std::string& root, const std::string& header) EXCLUDES(m_lock);

    // Switches, effective from the next record -------------------------------------
    // The request is refused with this code and text until allowed again. A
    // join with a wrong number or password gets the join refusal as well.
    void refuse(Request request, const Refusal& refusal) EXCLUDES(m_lock);
    void allow(Request request) EXCLUDES(m_lock);
    // While set, a link the gate turns down gets code 14 "login required" for
    // every session it opens, as a server with user accounts answers.
    void setLoginGate(std::function<bool(size_t link)> loggedIn) EXCLUDES(m_lock);
    // No record of this root name goes out while withheld ("SessionOpenReply",
    // "SessionConnectReply", "SessionNotification", "ClientRequestingJoin", ...).
    // A withheld join acceptance takes its notification 4 along.
    void withhold(const std::string& root, bool on) EXCLUDES(m_lock);
    // Withholds the root as above, but keeps what it holds back (the newest
    // HeldKept of all roots) for release, which ends the withholding and
    // pushes them in order; it returns how many. withhold(root, false)
    // drops them instead.
    static constexpr size_t HeldKept = 1000;
    void holdBack(const std::string& root) EXCLUDES(m_lock);
    size_t release(const std::string& root) EXCLUDES(m_lock);
    // Notification 1 to the leaver before its leave reply instead of after.
    void setLeaveNoticeFirst(bool on) EXCLUDES(m_lock);
    // A session a client opened closes when its last moderator leaves or
    // its link is let go, as that moderator's close would (on unless
    // switched off); a session the server holds stays open either way.
    void setCloseWithoutModerator(bool on) EXCLUDES(m_lock);
    // The channels' grant follows the script's iMaxSendBuffer.
    void setJoinScript(const JoinScript& script) EXCLUDES(m_lock);
    void setKeyFault(KeyFault fault) EXCLUDES(m_lock);
    // Relayed requests carry a strRSAPK that is no key.
    void setCorruptRelayedKey(bool on) EXCLUDES(m_lock);
    // Requests go to this client id alone; 0: to every admitted member.
    void setRelayTo(int clientId) EXCLUDES(m_lock);
    // The server makes each new session's AES key and wraps it to every
    // joiner itself; no request is relayed.
    void setServerHoldsKey(bool on) EXCLUDES(m_lock);
    // The connection type and addresses of the link's "Client" record.
    void setLinkProfile(size_t link, const LinkProfile& profile) EXCLUDES(m_lock);
    // Notification 4 to the member with this client id stays back when it is
    // admitted (its "SessionInfo" still goes): that client stays joining and
    // makes no direct attempt until notify(link, 4) sends it.
    void holdJoinNotice(int clientId, bool on) EXCLUDES(m_lock);
    // How often a relayed "LogEntry" goes back to its sender as well (the
    // echo a client must swallow); once unless switched.
    enum class LogEcho { None, Once, Twice };
    void setLogEntryEcho(LogEcho echo) EXCLUDES(m_lock);

    // Test actions ----------------------------------------------------------------
    // A session the server opened itself, holding its own key; its number.
    int openSession(const std::wstring& password, int maxClients = 0) EXCLUDES(m_lock);
    // A session held open under a number of the test's choice, so that a
    // client redirected from another server joins it here. Its join replies
    // carry its own customer fields. False when the number is taken or
    // outside 10000 to 999999999.
    struct PreOpened {
        int number = 0;
        std::wstring password;
        std::array<std::wstring, 5> customerFields;
        int maxClients = 0;
        // The first client to join holds the master permission (moderates),
        // as the creator of a session it opened itself would.
        bool firstJoinerMaster = false;
    };
    bool openSession(const PreOpened& preOpened) EXCLUDES(m_lock);
    // The bytes as a member of the session would seal a binary value (the
    // session's own key); empty when there is no such session or it holds
    // no key.
    Bytes sealForSession(int sessionId, const Bytes& plain) const EXCLUDES(m_lock);
    // The member on the link gains or loses the master permission (the
    // permission bits of its "Client" record), and every admitted member
    // hears its new record; false when the link is in no session.
    bool setMaster(size_t link, bool on) EXCLUDES(m_lock);
    // Pushes "SessionNotification" with this code.
    void notify(size_t link, int code) EXCLUDES(m_lock);
    // Pushes the last record of that root name sent to the link once more.
    bool repeatLast(size_t link, const std::string& root) EXCLUDES(m_lock);
    // Pushes any header to the link, recorded like the server's own.
    void pushHeader(size_t link, const std::string& header, const std::string& content = std::string()) EXCLUDES(m_lock);
    // Pushes the header to every admitted member of the session ("RPCSetPresentator",
    // "RPCSetController", notifications, ...).
    void pushToSession(int sessionId, const std::string& header) EXCLUDES(m_lock);
    // A session log entry the server sends as if a member had written it
    // (LoopbackSessionLogEntries.cpp). Names and flags go out as given.
    struct ScriptedLogEntry {
        int service = 4;
        int source = 0;  // client ids
        int target = 0;
        std::wstring key;
        uint32_t flags = 0;
        std::wstring sourceName;
        std::wstring targetName;
        std::vector<std::wstring> parameters;  // the first five travel
    };
    // Pushes the entries in order, in one turn, as "LogEntry" records, each
    // with a GUID of its own, to the admitted member with this client id, or
    // to every admitted member with 0. The count of records pushed: 0 when
    // the session or the member is unknown.
    size_t pushLogEntries(int sessionId, const std::vector<ScriptedLogEntry>& entries, int toClientId = 0) EXCLUDES(m_lock);
    // Sends the bytes to the link as the script says; the count of records,
    // 0 when the link is in no session or, encrypted, the session holds no key.
    size_t pushData(size_t link, const Bytes& data, const DataScript& script) EXCLUDES(m_lock);
    // Pushes the header with content of its own, encrypted with the session's
    // key as one piece when asked ("SessionSlotData"); false when the link is
    // in no session or, encrypted, the session holds no key.
    bool pushSealed(size_t link, const std::string& header, const Bytes& content, bool encrypted) EXCLUDES(m_lock);
    // The link is gone: its member leaves every session it is in and the
    // others hear "ClientLeftNotification".
    void dropLink(size_t link) EXCLUDES(m_lock);
    // Then, once it was let go for good (LoopbackSessionHost), nothing of it
    // is kept: what a later record from it would need is gone with it.
    void forgetLink(size_t link) EXCLUDES(m_lock);
    // Entries kept for links now, in every table together (a test's measure
    // of what the server holds).
    size_t linkEntries() const EXCLUDES(m_lock);

    // One record for one link, pushed in one turn with the others of a batch.
    struct Outgoing {
        size_t link = 0;
        std::string header;
        std::string content;
    };
    // Pushes the records in order in one turn, recorded like the server's own
    // (withheld roots stay out).
    void pushBatch(const std::vector<Outgoing>& records) EXCLUDES(m_lock);

    // A part of the server that follows the members of every session (the
    // slot table). Its calls run under this object's lock: they must not call
    // back into it.
    class Watcher {
    public:
        virtual ~Watcher() = default;
        // The member's acceptance went out; what it returns follows it to
        // the member in the same turn.
        virtual std::vector<Outgoing> admitted(int sessionId, size_t link, int clientId) = 0;
        virtual void left(int sessionId, size_t link, int clientId) = 0;
        virtual void closed(int sessionId) = 0;
    };
    // One watcher at a time; null: none.
    void watch(Watcher* watcher) EXCLUDES(m_lock);

    // Inspection ----------------------------------------------------------------------
    std::vector<std::string> violations() const EXCLUDES(m_lock);
    std::optional<Session> session(int id) const EXCLUDES(m_lock);
    std::vector<int> sessionIds() const EXCLUDES(m_lock);
    // The session and client id a link holds; false when none.
    bool membership(size_t link, int& sessionId, int& clientId) const EXCLUDES(m_lock);
    // Every header pushed to the link, in order (withheld ones not; the
    // newest 1000).
    std::vector<std::string> pushed(size_t link) const EXCLUDES(m_lock);
    void clearPushed() EXCLUDES(m_lock);
    // Off: nothing is kept for pushed() and repeatLast(), so that a large
    // meeting neither reads every record's root nor holds its newest ones.
    void keepPushed(bool on) EXCLUDES(m_lock);
    RelayStats relayStats() const EXCLUDES(m_lock);
    // Changes whenever a member is admitted or leaves or a session closes,
    // so that a watcher looks at the sessions only then.
    uint64_t membersVersion() const EXCLUDES(m_lock);
    // A member admitted (joined) or gone (its leave, its loss or its
    // session's close), in the order they happened.
    struct MemberChange {
        bool joined = false;
        int sessionId = 0;
        int clientId = 0;
        size_t link = 0;
        std::wstring username;
    };
    // A fixed window, whatever the joins and leaves so far: its reader (the
    // program's, ten looks a second) falls back on the sessions past it.
    static constexpr size_t MemberChangesKept = 8192;
    // Off by default: a server that nobody watches keeps no changes.
    void keepMemberChanges(bool on) EXCLUDES(m_lock);
    // The changes from cursor on, appended to out; cursor moves past them.
    // False when some of them were let go unread (only the newest
    // MemberChangesKept stay) or none are kept: the caller looks at the
    // sessions instead.
    bool memberChangesFrom(size_t& cursor, std::vector<MemberChange>& out) const EXCLUDES(m_lock);
    // Waits until pred holds; pred runs without the lock.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000) const EXCLUDES(m_lock);

    // The fast-tunnel conversation the session's join replies name when the
    // join script gives none: one of its own per session.
    static FGUID tunnelGuid(int sessionId, int sessionKey);

    // Hexadecimal as the session protocol writes it: two lower-case digits a byte.
    static std::string hexOf(const Bytes& bytes);

private:
    struct Pending {
        size_t link = 0;
        int sessionId = 0;
        std::set<size_t> askedLinks;  // the links the request went to
        std::string publicKeyHex;
        bool answered = false;  // a permit came; kept for the other answers
    };
    // A notice to every member is one text, shared by its pushes.
    using Text = std::shared_ptr<const std::string>;
    struct Push {
        size_t link = 0;
        Text header;
        Text content;
    };
    using Outbox = std::vector<Push>;
    class Crypto;

    void onOpen(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onConnect(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onPermit(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onDisconnect(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onClose(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onSetPassword(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onTunnelConnected(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onSetUsername(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onSetMaster(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onDisconnectClient(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onLock(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onLogEntry(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);
    void onSetRecording(size_t link, const std::string& header, Outbox& out) EXCLUDES(m_lock);

    // Lock held.
    // False when the record is withheld.
    bool queue(Outbox& out, size_t link, std::string header, std::string content = std::string()) REQUIRES(m_lock);
    bool queueText(Outbox& out, size_t link, const Text& header, const Text& content) REQUIRES(m_lock);
    // The "Client" record of a member, and "SessionInfo" of the admitted ones.
    std::string clientHeader(const Member& member) const REQUIRES(m_lock);
    void fillClient(const Member& member, Structs::Client& client) const REQUIRES(m_lock);
    std::string sessionInfoHeader(const Session& session) const REQUIRES(m_lock);
    // The member as one item of that list, kept until the member or its
    // link profile changes: a joiner of a large meeting gets every member's.
    // kept: whether it was kept (made once the link's first handshake came).
    const std::string& clientItem(const Member& member, bool* kept = nullptr) const REQUIRES(m_lock);
    // The link's item changes: it is made anew, and no list holds it.
    void forgetItem(size_t link) REQUIRES(m_lock);
    // To every admitted member, but the one on skipLink.
    void queueToMembers(Outbox& out, const Session& session, const std::string& header,
                        std::optional<size_t> skipLink = std::nullopt) REQUIRES(m_lock);
    // The member's listed fields changed: every member hears of it, and its
    // list item is made anew. Every such change goes through here.
    void announceChange(Outbox& out, const Session& session, const Member& member) REQUIRES(m_lock);
    Member* memberById(Session& session, int clientId) REQUIRES(m_lock);
    // The member leaves: "ClientLeftNotification" to the others; the
    // session may close with it (setCloseWithoutModerator), so the caller
    // holds it no longer.
    void leave(Session& session, size_t link, Outbox& out) REQUIRES(m_lock);
    // Notifications 2 and 1 to every member, the session's waiting joins
    // dropped, the watcher told; the session is gone.
    void closeSession(int id, Outbox& out) REQUIRES(m_lock);
    // The refusal in force for the request, used up by one; null when none.
    const Refusal* refusalFor(Request request) REQUIRES(m_lock);
    void accept(Session& session, size_t link, const std::wstring& aesText, Outbox& out) REQUIRES(m_lock);
    Session* sessionOfLink(size_t link, Member** member) REQUIRES(m_lock);
    // True when base holds the link's identity; records a violation if not,
    // unless the link was removed or its session closed.
    bool checkBase(size_t link, const char* root, int session, int key, int client) REQUIRES(m_lock);
    void removeMember(Session& session, size_t link, Outbox& out) REQUIRES(m_lock);
    std::wstring creatorCaps(const Session& session) const REQUIRES(m_lock);
    void violation(std::string text) REQUIRES(m_lock);
    // origin: the link whose request this answers, whose records go at once.
    void deliver(const Outbox& out, std::optional<size_t> origin = std::nullopt) EXCLUDES(m_lock);

    std::unique_ptr<Crypto> m_crypto;
    FMutex m_turn;  // one decision and its pushes at a time; before m_lock
    mutable FMutex m_lock;
    mutable std::condition_variable_any m_changed;
    std::unordered_map<size_t, LoopbackSessionLayer*> m_layers GUARDED_BY(m_lock);
    int m_delivering GUARDED_BY(m_lock) = 0;  // pushes under way outside the lock
    std::map<int, Session> m_sessions GUARDED_BY(m_lock);
    std::map<int, Pending> m_pending GUARDED_BY(m_lock);  // by identifier
    std::map<size_t, std::deque<std::string>> m_pushed GUARDED_BY(m_lock);
    bool m_keepPushed GUARDED_BY(m_lock) = true;
    uint64_t m_membersVersion GUARDED_BY(m_lock) = 0;  // m_lock
    bool m_keepMemberChanges GUARDED_BY(m_lock) = false;          // m_lock
    std::deque<MemberChange> m_memberChanges GUARDED_BY(m_lock);  // m_lock
    size_t m_memberChangesBase GUARDED_BY(m_lock) = 0;            // m_lock: index of m_memberChanges.front()
    void noteMemberChange(bool joined, int sessionId, const Member& member) REQUIRES(m_lock);
    // (link, session id) of every member, admitted or not: a join to a large
    // meeting finds whether its link is in already without a look at each.
    std::set<std::pair<size_t, int>> m_memberLinks GUARDED_BY(m_lock);  // m_lock
    std::map<Request, Refusal> m_refusals GUARDED_BY(m_lock);
    std::function<bool(size_t)> m_loginGate;
    Refusal m_used GUARDED_BY(m_lock);  // the refusal refusalFor last gave
    std::set<std::string> m_withheld GUARDED_BY(m_lock);
    std::set<std::string> m_heldRoots GUARDED_BY(m_lock);  // withheld roots whose records are kept
    Outbox m_held GUARDED_BY(m_lock);                      // records kept back, oldest first
    std::vector<std::string> m_violations GUARDED_BY(m_lock);
    std::map<size_t, std::map<std::string, std::string>> m_last GUARDED_BY(m_lock);  // link -> root -> header
    std::unordered_map<size_t, LinkProfile> m_profiles GUARDED_BY(m_lock);
    struct ClientItem {
        const LoopbackSessionLayer* layer = nullptr;  // whose first handshake it holds
        int clientId = 0;                             // the member it was made for, who may have left
        FTime connected;
        std::string xml;
    };
    mutable std::unordered_map<size_t, ClientItem> m_clientItems GUARDED_BY(m_lock);  // by link
    // A session's list so far, its kept items joined in order: each joiner
    // of a large meeting gets every member's, and only its own item is new.
    // Good while no item was forgotten since (epoch) and the session's
    // joined members still start with links.
    struct ListSoFar {
        uint64_t epoch = 0;
        std::vector<size_t> links;
        std::string items;
    };
    mutable std::unordered_map<int, ListSoFar> m_lists GUARDED_BY(m_lock);  // by session id
    uint64_t m_itemsEpoch GUARDED_BY(m_lock) = 0;                            // moves with every forgetItem
    std::set<int> m_heldJoinNotices GUARDED_BY(m_lock);  // client ids
    JoinScript m_script GUARDED_BY(m_lock);
    KeyFault m_keyFault GUARDED_BY(m_lock) = KeyFault::None;
    bool m_leaveNoticeFirst GUARDED_BY(m_lock) = false;
    bool m_closeWithoutModerator GUARDED_BY(m_lock) = true;
    std::set<size_t> m_removedLinks GUARDED_BY(m_lock);  // removed or their session closed; under m_lock
    bool m_corruptRelayedKey GUARDED_BY(m_lock) = false;
    bool m_serverHoldsKey GUARDED_BY(m_lock) = false;
    LogEcho m_logEcho GUARDED_BY(m_lock) = LogEcho::Once;
    int m_relayTo GUARDED_BY(m_lock) = 0;
    int m_nextIdentifier GUARDED_BY(m_lock) = 1;
    RelayStats m_stats GUARDED_BY(m_lock);
    Watcher* m_watcher GUARDED_BY(m_lock) = nullptr;
    // Last: it goes first, while the meetings it pushes through remain.
    std::unique_ptr<LoopbackSessionChannels> m_channels;
};

}  // namespace FSpace::Server
