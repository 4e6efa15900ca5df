#pragma once

// A tunnel relay of our own on 127.0.0.1, written from what clients rely on:
// the 8-byte reply to the 28-byte request before anything else, then every
// byte one client of a conversation writes passed to the others, unchanged
// and in order. Switches stage the faults a relay can show.
//
// Threads: one thread runs the relay; every member may be called from any
// thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Testing {

struct TunnelRelaySwitches {
    int32_t status = 0;          // the reply's status
    bool badMagic = false;       // the reply's magic is wrong
    bool noReply = false;        // never answers
    unsigned int replyDelayMs = 0;
    bool splitWrites = false;    // relayed bytes go out in random pieces
};

class TunnelRelay {
public:
    using Switches = TunnelRelaySwitches;

    TunnelRelay() : TunnelRelay(Switches()) {}
    explicit TunnelRelay(const Switches& switches);
    ~TunnelRelay();
    TunnelRelay(const TunnelRelay&) = delete;
    TunnelRelay& operator=(const TunnelRelay&) = delete;

    unsigned short Port() const { return m_port; }
    // Tunnel requests received so far, by client id, in order.
    std::vector<int32_t> requests() const;
    // Closes the connection of the client that announced clientId.
    void dropClient(int32_t clientId);
    // Writes bytes to every accepted client of the conversation, as if one
    // of them had sent them (injection).
    void inject(const std::vector<uint8_t>& bytes);
    // While held, tunnel requests are taken but not answered, so nothing is
    // relayed to their clients; the release answers them.
    void holdAnswers();
    void releaseAnswers();

private:
    struct Conn {
        FUniqueFd fd;
        bool requested = false;
        bool announced = false;
        bool held = false;
        int32_t clientId = 0;
        uint8_t guid[16] = {};
        std::vector<uint8_t> pending;  // request bytes not yet complete
        std::vector<uint8_t> partial;  // a packet not yet complete
    };

    void run();
    void relay(Conn& from, const uint8_t* data, size_t size);
    void writeAll(int fd, const uint8_t* data, size_t size);
    // Under m_mutex: the reply to c's request; false when it refuses.
    bool answer(Conn& c);

    Switches m_switches;
    FUniqueFd m_listener;
    unsigned short m_port = 0;
    FUniqueFd m_wake[2];
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Conn> m_conns;
    std::vector<int32_t> m_requests;
    std::vector<int32_t> m_drops;
    std::vector<std::vector<uint8_t>> m_injections;
    bool m_holding = false;
    uint32_t m_random = 12345;
    std::thread m_thread;
};

}  // namespace FSpace::Testing
