// Channel data among five client sessions (FComExtendedSession) that reach
// the loopback server over TCP, plain HTTP through the HTTP relay and Fast
// HTTPS through the TLS relay: streams on two channels at three priorities,
// messages of 1 KB to 5 MB, credit returned at once, late and in batches.
// One case moves 50 MB; the others move less, so the suite stays short.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "HttpRelay.h"
#include "LoopbackSessionChannels.h"
#include "channel_stream_service.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using Channels = LoopbackSessionChannels;

enum class Way { Tcp, Http, FastHttps };

struct Case {
    const char* name;
    std::vector<Way> ways;  // one per client
    Channels::Credit credit;
    std::vector<size_t> sizes;  // message sizes, taken in turn
    // The last message is cut short so that the sizes add up to exactly this.
    size_t total;               // bytes queued in all
};

// One client that is in the session. The member belongs to the room and is only pointed to here,
// so the room must outlive this.
struct Joined {
    ExtendedMember* member = nullptr;
    int id = 0;
    std::vector<FReference<StreamService>> services;  // channels 30 and 31
};

// Joins one client for each entry of c.ways, plans all messages up front, sends them from one
// thread per client and then compares byte count and running hash for each stream. The clients
// join one after another, so a failure is traced to the client that caused it.
void runCase(const Case& c)
{
    ExtendedRoom room{};
    Channels& channels = room.meetings.channels();
    // Smaller than the largest message of each case (5000000 or 1200000 bytes), so such a message
    // does not fit a send buffer of this size in one piece.
    const int grant = 1000000;
    LoopbackSessionMeetings::JoinScript script;
    script.maxSendBuffer = grant;
    room.meetings.setJoinScript(script);
    channels.setCredit(c.credit, 5, 300000);
    HttpRelay plain;
    ASSERT_TRUE(plain.start(false));
    ASSERT_TRUE(plain.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address() + "&poll_ms=200"));
    HttpRelay secure;
    ASSERT_TRUE(secure.start(true));
    ASSERT_TRUE(secure.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address()));
    const int id = room.meetings.openSession(L"pw");

    std::vector<Joined> joined;
    unsigned guid = 1;
    for (size_t i = 0; i < c.ways.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        FSessionSettings settings = room.settings();
        std::wstring list = room.defaultList();
        // A TCP client keeps the room's settings and server list. The other two get a list whose
        // only host is their relay, so they cannot reach the server around it.
        if (c.ways[i] == Way::Http) {
            settings.iDisabledProtocols = 6;
            list = L"10000-99999:127.0.0.1:" + std::to_wstring(plain.port()) + L"\r\n";
        } else if (c.ways[i] == Way::FastHttps) {
            settings.iDisabledProtocols = 5;
            settings.bFastHttps = true;
            list = L"10000-99999:127.0.0.1:" + std::to_wstring(secure.port()) + L"\r\n";
        }
        ExtendedMember& m = room.add(true, settings, list);
        m.session->ID(id);
        m.session->ClientName(L"member");
        m.session->ClientPassword(L"pw");
        ASSERT_TRUE(m.session->initConnection());
        // The client id read below is used as the address for the other clients' sends, so the
        // join has to be complete first.
        ASSERT_TRUE(m.session->waitForRecord("Joined", 60000));
        Joined& j = joined.emplace_back();
        j.member = &m;
        j.id = m.session->ClientId();
        for (int channel : {30, 31}) {
            // The running guid gives every service its own number: client 0 gets 1 and 2, client 1
            // gets 3 and 4.
            FReference<StreamService> service(new StreamService(guid++, channel, 6));
            service->start();
            m.session->attachService(service);
            ASSERT_EQ(service->State(), FComSessionService::ServiceRunning);
            j.services.push_back(service);
        }
    }

    // Every (sender, target, channel) stream at one priority of three, so
    // that its messages stay in order.
    struct Plan {
        // These are indexes into joined and its services, not client ids or channel numbers:
        // service 0 is channel 30.
        size_t sender, target, service;
        unsigned priority;
        size_t bytes;
    };
    std::vector<Plan> plans;
    const unsigned priorities[] = {0, 6, 10};
    size_t queued = 0;
    // Walks all ordered pairs of clients on channel 30, then the same pairs on channel 31. Five
    // clients make 20 pairs, so k = 0 to 19 use the first channel and k = 20 starts the second.
    // For k = 7, pair 7 gives sender 1 and a raw target of 3.
    for (size_t k = 0; queued < c.total; ++k) {
        const size_t n = joined.size();
        const size_t pair = k % (n * (n - 1));
        const size_t sender = pair / (n - 1);
        size_t target = pair % (n - 1);
        // Skips the sender itself. For sender 1 the raw targets 0, 1, 2 and 3 become clients 0, 2,
        // 3 and 4.
        target += target >= sender ? 1 : 0;
        const size_t service = (k / (n * (n - 1))) % 2;
        // In the 8 MB case the sixth message would be 5000000 bytes, but 5367584 are queued by
        // then, so it is cut to 2632416.
        const size_t bytes = std::min(c.sizes[k % c.sizes.size()], c.total - queued);
        // The priority depends on the stream alone and never on k, so it cannot change between two
        // messages of one stream. Client 0 to client 1 uses 6 on channel 30 and 10 on channel 31.
        plans.push_back({sender, target, service, priorities[(sender + target + service) % 3], bytes});
        queued += bytes;
    }

    // Keyed by sender, target and service; the value is the byte count and the hash over all
    // messages of that stream in send order.
    std::map<std::tuple<size_t, size_t, size_t>, std::pair<uint64_t, uint64_t>> expected;
    std::mutex lock;
    std::vector<std::thread> senders;
    for (size_t s = 0; s < joined.size(); ++s) {
        // s is captured by value because the loop goes on changing its own while the thread runs.
        senders.emplace_back([&, s] {
            unsigned seed = static_cast<unsigned>(s * 1000);
            // One thread sends everything of one client in plan order, so the hash built here
            // follows the order in which the stream was queued.
            for (const Plan& p : plans) {
                if (p.sender != s) {
                    continue;
                }
                const std::string bytes = pattern(p.bytes, ++seed);
                EXPECT_TRUE(joined[s].services[p.service]->send(joined[p.target].id, bytes, p.priority));
                // Taken only after the send has returned: the sends of different clients overlap
                // and just the shared map is guarded.
                std::lock_guard<std::mutex> guard(lock);
                // A stream's first message starts from zero bytes and the 64-bit FNV offset basis;
                // later ones continue the stored hash.
                auto& e = expected.try_emplace({s, p.target, p.service}, 0, 14695981039346656037ull).first->second;
                e.first += bytes.size();
                e.second = Channels::fnv(e.second, bytes);
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    for (const auto& [key, want] : expected) {
        const auto& [sender, target, service] = key;
        SCOPED_TRACE("from " + std::to_string(sender) + " to " + std::to_string(target) + " channel " +
                     std::to_string(30 + service));
        StreamService& reader = *joined[target].services[service];
        const int from = joined[sender].id;
        // A plain copy, since a lambda cannot capture a structured binding before C++20.
        const auto wantBytes = want.first;
        // Waits for at least the expected bytes; the exact comparison after it catches a surplus,
        // and the hash catches bytes that are wrong or out of order.
        EXPECT_TRUE(channels.waitFor([&] { return reader.received()[from].bytes >= wantBytes; }, 240000));
        EXPECT_EQ(reader.received()[from].bytes, want.first);
        EXPECT_EQ(reader.received()[from].hash, want.second);
    }
    for (Joined& j : joined) {
        for (auto& service : j.services) {
            EXPECT_TRUE(channels.waitFor([&] { return service->jobsDone(); }, 60000));
        }
    }
    // Each relay carried its clients.
    if (std::count(c.ways.begin(), c.ways.end(), Way::Http) > 0) {
        EXPECT_FALSE(plain.requests().empty());
    }
    if (std::count(c.ways.begin(), c.ways.end(), Way::FastHttps) > 0) {
        EXPECT_FALSE(secure.requests().empty());
    }
    EXPECT_EQ(channels.violations(), std::vector<std::string>());
    for (Joined& j : joined) {
        // The services come off their sessions before the layers let go of the channels object,
        // and both happen while the room still exists.
        j.member->session->detachAllServices();
    }
    for (auto& layer : room.layers) {
        layer->useChannels(nullptr);
    }
    // The CA file is set on the class, not on one session, so it is reset here to keep it out of
    // the next case.
    FComHttpBase::setCaFile("");
}

TEST(ExtendedSessionChannelTransports, StreamsAmongFiveClientsOverEveryTransport)
{
    // Two TCP, one HTTP and two Fast HTTPS clients, so both TCP and Fast HTTPS also have a partner
    // of their own kind. The 50 MB case comes to 34 messages, enough to pass k = 20 and use both
    // channels.
    const std::vector<Way> mixed = {Way::Tcp, Way::Http, Way::FastHttps, Way::Tcp, Way::FastHttps};
    const std::vector<Case> cases = {
        {"50 MB, credit at once", mixed, Channels::Credit::AtOnce,
         {1024, 5000000, 65536, 1000000, 300000, 2500000}, 50u * 1000 * 1000},
        {"credit 5 ms late", mixed, Channels::Credit::Late, {1024, 5000000, 65536, 300000}, 8u * 1000 * 1000},
        {"credit in batches", mixed, Channels::Credit::Batched, {1024, 1200000, 65536, 300000}, 6u * 1000 * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
}

}  // namespace
