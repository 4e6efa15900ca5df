#pragma once

// The loopback server's fast packages between participants: every fast
// package a member of a session sends goes on, payload unchanged, to each
// other admitted member of its session on the connection of the same fast
// channel (the main connection when that member has none bound), with the
// parameter set to the sender's client id and the link encryption made anew
// for the receiver. The server's own echo is switched off while this runs.
// Whether the server says it supports fast packages is the capability
// string its handshake replies carry (capabilities()).
//
// Threads: relays run on the server's reader threads, one at a time.

#include <cstddef>
#include <mutex>
#include <string>

#include "FThreadSafety.h"
#include "FTypeThread.h"
#include "LoopbackSessionServer.h"

namespace FSpace::Server {

class LoopbackSessionMeetings;

class LoopbackSessionFast {
public:
    LoopbackSessionFast(LoopbackSessionServer& server, LoopbackSessionMeetings& meetings);
    // Returns once no relay is under way.
    ~LoopbackSessionFast();
    LoopbackSessionFast(const LoopbackSessionFast&) = delete;
    LoopbackSessionFast& operator=(const LoopbackSessionFast&) = delete;

    // The capability string of a server with or without fast packages.
    static std::string capabilities(bool fastPackets);

    // Packages written to receivers, and packages from links in no session.
    size_t relayed() const;
    size_t strays() const;

private:
    void relay(size_t link, const LoopbackSessionServer::FastReceived& package);

    LoopbackSessionServer& m_server;
    LoopbackSessionMeetings& m_meetings;
    mutable FMutex m_lock;
    size_t m_relayed GUARDED_BY(m_lock) = 0;
    size_t m_strays GUARDED_BY(m_lock) = 0;
};

}  // namespace FSpace::Server
