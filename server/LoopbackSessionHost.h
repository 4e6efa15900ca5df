#pragma once

// The loopback session server whole, as a meeting needs it: the link layer,
// a session layer for every link that comes in, and behind them the
// meetings, the slot tables with their flush notices, the data channels with
// their send credit, the fast-package relay between members and the services
// beside the sessions. A link whose main connection stays gone for longer
// than the linger time leaves its session, and the others hear
// "ClientLeftNotification"; then every part lets it go, its layer too, so
// that what the server holds follows the links of now, however many came
// and went before. This is what the program kmo_loopback_server
// runs; a test takes the parts it needs from here and switches on the
// test-only behaviours (echoes, refusals, withheld replies, faults) itself.
//
// Threads: one of its own, which gives new links their layers and lets lost
// links go, and a fixed pool that runs the layers (each link's on one
// thread at a time, in order); every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FThreadSafety.h"
#include "FTypeThread.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionFast.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionServices.h"
#include "LoopbackServiceAdmin.h"
#include "LoopbackSessionSlots.h"

namespace FSpace::Server {

class LoopbackSessionHost {
public:
    struct Options {
        Options()
        {
            link.stallMs = 5000;
            link.maxQueuedBytes = 8u << 20;
            link.maxUnconfirmedBytes = 32u << 20;
            link.maxPreKeyConnections = 256;
        }
        LoopbackSessionServer::Options link;
        // How long a link may stay without its connection before it leaves.
        std::chrono::milliseconds linger{30000};
        // The version of the handshake replies.
        std::string version = "12.0.1";
        // Whether the layers keep every record they read and the meetings
        // every record they push (tests read them); a meeting lets them go.
        bool keepMessages = false;
        // What a meeting needs of the server, each switched off only to
        // show what a meeting loses without it: data channels relayed with
        // their send credit, the flush notice after each update group, and
        // fast packages relayed to the other members.
        bool channelRelay = true;
        bool flushNotices = true;
        bool fastRelay = true;
        // A meeting a client opened ends when its last moderator leaves.
        bool closeWithoutModerator = true;
        // Every link also gets the remote-access service's side.
        bool serviceAdmin = false;
        // The threads that run every link's session layer, however many
        // links there are.
        int layerThreads = 4;
    };

    LoopbackSessionHost();
    explicit LoopbackSessionHost(const Options& options);
    // Stops first.
    ~LoopbackSessionHost();
    LoopbackSessionHost(const LoopbackSessionHost&) = delete;
    LoopbackSessionHost& operator=(const LoopbackSessionHost&) = delete;

    // Listens and serves; false when the link layer cannot listen.
    bool start() EXCLUDES(m_poolLock, m_layersLock);
    // Ends every link and the layers; idempotent.
    void stop() EXCLUDES(m_poolLock, m_layersLock);

    LoopbackSessionServer& server() { return m_server; }
    LoopbackSessionMeetings& meetings() { return m_meetings; }
    LoopbackSessionSlots& slots() { return m_slots; }
    LoopbackSessionChannels& channels() { return m_meetings.channels(); }
    LoopbackSessionServices& services() { return m_services; }
    LoopbackSessionFast& fast() { return m_fast; }
    LoopbackServiceAdmin& serviceAdmin() { return m_serviceAdmin; }
    // The layer of a link that came in; null for one not yet seen or let go.
    LoopbackSessionLayer* layer(size_t link) EXCLUDES(m_layersLock);
    // Links let go after the linger time so far.
    size_t lingerDrops() const { return m_lingerDrops.load(); }

    // What the server holds for links and members now, part by part (a
    // link's layer, its pool state, its entries in the link layer and in
    // the meetings, slots, channels and services): a test compares it after
    // many links came and went with what it held after the first few.
    struct Held {
        size_t links = 0;       // in the link layer
        size_t layers = 0;      // session layers, the one waiting for the next link included
        size_t poolStates = 0;  // links the pool knows
        size_t meetingLinks = 0, slotLinks = 0, channelLinks = 0, serviceLinks = 0, adminLinks = 0;
        bool operator==(const Held&) const = default;
    };
    Held held() EXCLUDES(m_poolLock, m_layersLock);

private:
    void run() EXCLUDES(m_layersLock);
    void addLayer() REQUIRES(m_layersLock);
    // The link was let go: its layer goes once the pool is done with it, and
    // every part forgets it.
    void retire(size_t link) EXCLUDES(m_poolLock, m_layersLock);
    // The pool: a link woken by the server is queued once; a link already
    // being pumped is pumped again after.
    void wake(size_t link) EXCLUDES(m_poolLock);  // under the server's lock: takes m_poolLock only
    void poolLoop() EXCLUDES(m_poolLock, m_layersLock);
    struct PoolState {
        bool queued = false;
        bool running = false;
        bool again = false;
    };
    FMutex m_poolLock;  // alone, or after the server's lock
    std::condition_variable_any m_poolChanged;
    std::condition_variable_any m_poolDone;  // a link's pump ended
    std::deque<size_t> m_poolQueue GUARDED_BY(m_poolLock);
    std::unordered_map<size_t, PoolState> m_poolStates GUARDED_BY(m_poolLock);  // by link, while it is woken
    bool m_poolStop GUARDED_BY(m_poolLock) = false;
    std::vector<std::thread> m_pool;

    const Options m_options;
    LoopbackSessionServer m_server;
    LoopbackSessionMeetings m_meetings;
    LoopbackSessionSlots m_slots;
    LoopbackSessionServices m_services;
    LoopbackSessionFast m_fast;
    LoopbackServiceAdmin m_serviceAdmin;
    FMutex m_layersLock;
    // By link: one for each link seen and not let go, and one for the next.
    std::unordered_map<size_t, std::unique_ptr<LoopbackSessionLayer>> m_layers GUARDED_BY(m_layersLock);
    size_t m_nextLayer GUARDED_BY(m_layersLock) = 0;  // the link the next layer is made for
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_lingerDrops{0};
    bool m_started = false;
    std::thread m_thread;
};

}  // namespace FSpace::Server
