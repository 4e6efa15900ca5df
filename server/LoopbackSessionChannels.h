#pragma once

// The loopback server's data channels: it relays each client's
// "SessionSendData" as "SessionData" to the target member (or every other
// member for target 0), content unchanged, and keeps each sender's credit
// (the grant, less what it sent, plus what the server returned), which it
// returns in "SessionSendDataReply" at once, late, in batches or not until
// told; switched over, credit goes back in "SessionBufferInfo" instead,
// with every participant's buffers. It reads the shared record declarations
// and nothing of the client's session.
//
// Violations, which the tests assert to be empty: an iDataLen that differs
// from the content length, a target that is no other member, and data that
// arrive while the sender's credit is below 16 (a piece of a pass already
// under way may overrun it by at most 16 bytes: the encryption's frame).
//
// Threads: every member may be called from any thread; the layers call
// handle() on their reader threads, the late replies go from a thread of
// this object. No lock is held while anything is pushed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FThreadSafety.h"
#include "FTypeThread.h"

namespace FSpace::Server {

class LoopbackSessionMeetings;

class LoopbackSessionChannels {
public:
    enum class Credit { AtOnce, Late, Batched, Withheld };
    enum class ReplyFault { None, Failing, MostNegative, Positive };

    // What arrived from one sender for one target on one channel, in order:
    // the byte count, a running FNV-1a hash of the content (only while
    // setStreamHashes is on: it passes over every relayed byte) and its
    // first bytes.
    struct Stream {
        uint64_t bytes = 0;
        uint64_t hash = 14695981039346656037ull;
        std::string head;
    };
    using StreamKey = std::tuple<int, int, int>;  // sender, target, channel

    static constexpr size_t HeadBytes = 64;
    // What streams() and violations() keep at most.
    static constexpr size_t StreamsKept = 4096;
    static constexpr size_t ViolationsKept = 1000;

    explicit LoopbackSessionChannels(LoopbackSessionMeetings& meetings);
    ~LoopbackSessionChannels();
    LoopbackSessionChannels(const LoopbackSessionChannels&) = delete;
    LoopbackSessionChannels& operator=(const LoopbackSessionChannels&) = delete;

    // The iMaxSendBuffer every join reply grants (the meetings' join script
    // must carry the same).
    void setGrant(int bytes) EXCLUDES(m_lock);
    // How credit goes back: lateMs after the data, or once batchBytes came.
    void setCredit(Credit mode, int lateMs = 5, long batchBytes = 262144) EXCLUDES(m_lock);
    // Sends every withheld or batched credit now.
    void releaseCredit() EXCLUDES(m_lock);
    void setReplyFault(ReplyFault fault) EXCLUDES(m_lock);
    // Credit goes back in "SessionBufferInfo" (iMyBufSize = -bytes, with
    // ClientBuffers) in place of "SessionSendDataReply".
    void setBufferInfo(bool on) EXCLUDES(m_lock);
    // Pushes "SessionBufferInfo" without credit to the link: ClientBuffers
    // holds every member of its session with what the server counts for it
    // (iOutstandingSize: sent and not yet returned; iSendBufferSize: the
    // grant; bOverflow false).
    void sendBufferInfo(size_t link) EXCLUDES(m_lock);
    // What the server counts as sent and not returned for the link.
    long long outstanding(size_t link) const EXCLUDES(m_lock);
    // Fault: "SessionData" from sourceClientId to the link on count channel
    // ids from firstChannel on, each with the content as it is (a client
    // with client-to-client encryption finds no whole frame in it).
    void spreadChannels(size_t link, int sourceClientId, int firstChannel, int count, const std::string& content) EXCLUDES(m_lock);

    // One received record of the link.
    void handle(size_t link, const std::string& root, const std::string& header, const std::string& content) EXCLUDES(m_lock);

    std::map<StreamKey, Stream> streams() const EXCLUDES(m_lock);
    std::vector<std::string> violations() const EXCLUDES(m_lock);
    // The credit the server counts for the link.
    long long credit(size_t link) const EXCLUDES(m_lock);
    size_t relayedMessages() const EXCLUDES(m_lock);
    // The link was let go for good (LoopbackSessionHost): nothing of it is
    // kept. Entries kept for links now, all of them together (a test's
    // measure of what the server holds).
    void forgetLink(size_t link) EXCLUDES(m_lock);
    size_t linkEntries() const EXCLUDES(m_lock);
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) const EXCLUDES(m_lock);

    static uint64_t fnv(uint64_t hash, const std::string& bytes);
    // Streams hash what they relay from now on (tests); off by default.
    void setStreamHashes(bool on) EXCLUDES(m_lock);

private:
    struct Late {
        std::chrono::steady_clock::time_point due;
        size_t link;
        long long bytes;
    };
    struct Sender {
        long long credit = 0;
        long long unreturned = 0;
        size_t passPieces = 0;
        bool lastWasFullPiece = false;
    };

    void reply(size_t link, long long bytes) EXCLUDES(m_lock);
    void violation(std::string text) REQUIRES(m_lock);
    std::string bufferInfo(size_t link, long long bytes) const EXCLUDES(m_lock);
    int grant() const EXCLUDES(m_lock);
    void runLate() EXCLUDES(m_lock);

    LoopbackSessionMeetings& m_meetings;
    mutable FMutex m_lock;
    mutable std::condition_variable_any m_changed;
    int m_grant GUARDED_BY(m_lock) = 65536;
    Credit m_mode GUARDED_BY(m_lock) = Credit::AtOnce;
    int m_lateMs GUARDED_BY(m_lock) = 5;
    long m_batchBytes GUARDED_BY(m_lock) = 262144;
    ReplyFault m_fault GUARDED_BY(m_lock) = ReplyFault::None;
    bool m_bufferInfo GUARDED_BY(m_lock) = false;
    bool m_hashes GUARDED_BY(m_lock) = false;
    std::map<size_t, Sender> m_senders GUARDED_BY(m_lock);
    std::map<StreamKey, Stream> m_streams GUARDED_BY(m_lock);
    std::vector<std::string> m_violations GUARDED_BY(m_lock);
    size_t m_relayed GUARDED_BY(m_lock) = 0;
    std::deque<Late> m_late GUARDED_BY(m_lock);
    bool m_stop GUARDED_BY(m_lock) = false;
    std::thread m_thread;
};

}  // namespace FSpace::Server
