#pragma once

// The loopback server's session layer: reads one message frame from each
// data package the link layer received, expands compressed headers, parses
// the header and checks it, keeps a per-link record log, answers "Echo" with
// "EchoReply", and pushes scripted records, raw frames or raw packages. It
// shares with the client only what golden vectors pin: the frame format,
// the tag dictionary, the record declarations and the XML tools.
//
// A violation is recorded unless each frame has encoding 1 and answer-to
// id 0 and its header is exactly one known record, written with its members
// in declared order (the record read and written again gives the same bytes).
//
// Threads: one reader thread per layer, or none where its owner pumps it
// (a fixed pool serves every link of the program); every member may be
// called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FEncStruct.h"
#include "FThreadSafety.h"
#include "FTypeString.h"
#include "FTypeThread.h"
#include "LoopbackSessionServer.h"

namespace FSpace::Server {

// The layers keep record texts as std::wstring.
inline std::wstring wideOf(const FGStr<wchar_t>& text) { return std::wstring(text.c_str()); }
inline FGStr<wchar_t> textOf(const std::wstring& text) { return FGStr<wchar_t>(text.c_str()); }

// A record as the header text the layers push and keep.
template <class Record>
std::string headerOf(const Record& record)
{
    FMStr<char> text;
    FEncXmlTools<char>::serializeStructure(record, text, true);
    return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

class LoopbackSessionMeetings;
class LoopbackSessionChannels;
class LoopbackSessionServices;
class LoopbackSessionSlots;
class LoopbackServiceAdmin;

class LoopbackSessionLayer {
public:
    struct Message {
        int32_t packageId = 0;
        std::string root;     // root element name; empty when none
        std::string header;   // expanded header bytes
        std::string content;  // content bytes
        int encoding = 0;
    };

    // Content that the fault switches push.
    enum class Fault {
        NoFrame,            // content that is no message frame
        Encoding3,          // a valid frame of encoding 3
        EmptyContent,       // a data package without content
        NotXml,             // a header that is not XML
        NoRoot,             // an empty header
        UnknownName,        // a record name nobody knows
        CaseVariant,        // "echoreply": differs from a known name in case only
        SecretElements,     // a header with the six secret elements filled
        NoopFlood,          // NoopFloodCount "SessionNoop"
    };
    static constexpr int NoopFloodCount = 2000;

    // One capability handshake as the client sent it.
    struct Handshake {
        std::string capabilities;
        std::string platform;
        std::string osDescription;
        std::string redirector;
    };

    explicit LoopbackSessionLayer(LoopbackSessionServer& server, size_t link = 0);
    // Without a thread of its own: its owner calls pump whenever the
    // server wakes the link (LoopbackSessionServer::setLinkWake), from one
    // thread at a time, and stops calling before the layer goes.
    struct Pumped {};
    LoopbackSessionLayer(LoopbackSessionServer& server, size_t link, Pumped);
    // Handles whatever the link received since the last call, without waiting.
    void pump() EXCLUDES(m_lock);
    ~LoopbackSessionLayer();
    LoopbackSessionLayer(const LoopbackSessionLayer&) = delete;
    LoopbackSessionLayer& operator=(const LoopbackSessionLayer&) = delete;

    std::vector<Message> messages() const EXCLUDES(m_lock);
    // Forgets the messages kept so far (long runs), and lets the server drop
    // the packages this layer has read; the count starts again.
    void clearMessages() EXCLUDES(m_lock);
    size_t messageCount() const EXCLUDES(m_lock);
    // Records handled since the layer began, kept or not.
    size_t handledCount() const EXCLUDES(m_lock);
    // Off: records are handled and let go, with the packages they came in,
    // so that a long meeting does not pile them up (messages() stays empty).
    void keepMessages(bool on) EXCLUDES(m_lock);
    static constexpr size_t ViolationsKept = 1000;
    bool waitForMessages(size_t count, int timeoutMs = 60000) const EXCLUDES(m_lock);
    std::vector<std::string> violations() const EXCLUDES(m_lock);

    // A header (and content) as one frame of encoding 1 in one data package.
    int32_t pushRecord(const std::string& header, const std::string& content = std::string()) EXCLUDES(m_lock);
    // Raw content of one data package.
    int32_t pushRaw(const std::string& content) EXCLUDES(m_lock);
    // Each header with its content to its layer's link, as pushRecord does,
    // in order; a run of layers of one server takes its lock once, so that
    // a notice to every member of a large meeting is cheap per member.
    struct Addressed {
        LoopbackSessionLayer* layer = nullptr;
        const std::string* header = nullptr;
        const std::string* content = nullptr;
    };
    // prompt's records are written at once even in a large fan-out (see
    // LoopbackSessionServer::sendDataEach).
    static void pushRecords(const std::vector<Addressed>& pushes, const LoopbackSessionLayer* prompt = nullptr);
    void pushFault(Fault fault) EXCLUDES(m_lock);
    // Pushes the header each time a record of this root name arrives.
    void answer(const std::string& root, const std::string& header) EXCLUDES(m_lock);

    // Hands every record to the server's services, which may answer it
    // (null: none). Set before the client sends.
    void useServices(LoopbackSessionServices* services) EXCLUDES(m_lock);
    // Hands every record to the remote-access service's side of the server
    // (null: none), which may answer it. Set before the service sends.
    void useServiceAdmin(LoopbackServiceAdmin* admin) EXCLUDES(m_lock);
    // Hands every record to the server's meetings (null: none), which push
    // their answers themselves. Set before the client sends.
    void useMeetings(LoopbackSessionMeetings* meetings) EXCLUDES(m_lock);
    // Hands every record with its content to this relay of data channels
    // (null: none) in place of the meetings' own, which relays them
    // otherwise. Set before the client sends channel data.
    void useChannels(LoopbackSessionChannels* channels) EXCLUDES(m_lock);
    // Hands every record with its content to the server's slot tables
    // (null: none). Set before the client joins.
    void useSlots(LoopbackSessionSlots* slots) EXCLUDES(m_lock);
    // Answers each "CapabilityHandshake" with a "CapabilityHandshakeReply" of
    // this version and capability string; withheld until this is called,
    // and again after withholdHandshakeReply.
    void answerHandshake(const std::string& version, const std::string& capabilities) EXCLUDES(m_lock);
    void withholdHandshakeReply() EXCLUDES(m_lock);
    // Every handshake of the link, in order. A link's client sends exactly
    // one, before any record but "Noop": anything else is a violation. A
    // service withdrawing its registration sends "UnregisterService" alone.
    std::vector<Handshake> handshakes() const EXCLUDES(m_lock);
    // The first of them; false before any.
    bool firstHandshake(Handshake& out) const EXCLUDES(m_lock);

    // The known records and their XML as this layer writes them (golden checks).
    static bool rewrite(const std::string& root, const std::string& header, std::string& out);

private:
    void run() EXCLUDES(m_lock);
    // Handles the link's packages after the first seen ones, as they came.
    void handleFrom(size_t seen) EXCLUDES(m_lock);
    void handle(const LoopbackSessionServer::Received& package) EXCLUDES(m_handling, m_lock);

    LoopbackSessionServer& m_server;
    const size_t m_link;
    // Held while a package is handled; taken before m_lock.
    FMutex m_handling;
    mutable FMutex m_lock;
    mutable std::condition_variable_any m_changed;
    std::vector<Message> m_messages GUARDED_BY(m_lock);
    std::vector<std::string> m_violations GUARDED_BY(m_lock);
    std::vector<std::pair<std::string, std::string>> m_answers GUARDED_BY(m_lock);
    LoopbackSessionServices* m_services GUARDED_BY(m_lock) = nullptr;
    LoopbackServiceAdmin* m_serviceAdmin GUARDED_BY(m_lock) = nullptr;
    LoopbackSessionMeetings* m_meetings GUARDED_BY(m_lock) = nullptr;
    LoopbackSessionChannels* m_channels GUARDED_BY(m_lock) = nullptr;
    bool m_channelsPlugged GUARDED_BY(m_lock) = false;  // useChannels was called
    LoopbackSessionSlots* m_slots GUARDED_BY(m_lock) = nullptr;
    std::vector<Handshake> m_handshakes GUARDED_BY(m_lock);
    bool m_answerHandshake GUARDED_BY(m_lock) = false;
    std::string m_handshakeVersion GUARDED_BY(m_lock);
    std::string m_handshakeCapabilities GUARDED_BY(m_lock);
    size_t m_seen GUARDED_BY(m_lock) = 0;
    size_t m_handled GUARDED_BY(m_lock) = 0;
    bool m_keepMessages GUARDED_BY(m_lock) = true;
    bool m_stop GUARDED_BY(m_lock) = false;
    std::thread m_thread;
};

}  // namespace FSpace::Server
