// The whole server under members that send at once: its reader and writer
// threads and the pool that runs the session layers hand each link's
// packages on in order while members join, send and drop; and members that
// join at once on fresh links are each answered while the links before
// them are let go, layers and all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSessionHost.h"
#include "ScriptedParticipant.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int Session = 626262;

// A host of two threads of each kind holding the session open.
LoopbackSessionHost::Options hostOptions(std::chrono::milliseconds linger)
{
    LoopbackSessionHost::Options options;
    options.linger = linger;
    options.layerThreads = 2;
    options.link.readerThreads = 2;
    options.link.writerThreads = 2;
    return options;
}

LoopbackSessionMeetings::PreOpened heldSession(bool firstJoinerMaster)
{
    LoopbackSessionMeetings::PreOpened held;
    held.number = Session;
    held.password = L"pw";
    held.firstJoinerMaster = firstJoinerMaster;
    return held;
}

TEST(HostThreads, MembersSendAtOnceWhileOthersJoinAndDrop)
{
    LoopbackSessionHost host(hostOptions(std::chrono::milliseconds(200)));
    ASSERT_TRUE(host.start());
    host.meetings().openSession(heldSession(true));
    LoopbackSessionServer& server = host.server();
    auto join = [&](const std::string& name) {
        auto person = std::make_unique<ScriptedParticipant>();
        EXPECT_TRUE(person->connect(server.address(), server.port(), server.signerPublicKey(), server.iv()));
        EXPECT_GT(person->join(Session, "pw", name), 0) << name;
        return person;
    };
    constexpr int Senders = 3;
    constexpr int Each = 40;
    std::vector<std::unique_ptr<ScriptedParticipant>> senders;
    for (int i = 0; i < Senders; ++i)
        senders.push_back(join("s" + std::to_string(i)));
    auto listener = join("listener");
    std::vector<std::thread> threads;
    for (int i = 0; i < Senders; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < Each; ++n)
                EXPECT_TRUE(senders[i]->sendData(0, 3, "s" + std::to_string(i) + "-" + std::to_string(n)));
        });
    }
    // Meanwhile one joins and goes without a word.
    threads.emplace_back([&] {
        auto passer = join("passer");
        passer->drop();
    });
    for (std::thread& thread : threads)
        thread.join();
    // Every sender's data reaches the listener, each sender's in its order.
    ASSERT_TRUE(listener->waitFor([&] { return listener->recordsOf("SessionData").size() >= Senders * Each; }));
    std::vector<int> next(Senders, 0);
    for (const auto& record : listener->recordsOf("SessionData")) {
        const size_t dash = record.content.find('-');
        ASSERT_NE(dash, std::string::npos) << record.content;
        const int sender = std::stoi(record.content.substr(1, dash - 1));
        ASSERT_GE(sender, 0);
        ASSERT_LT(sender, Senders);
        EXPECT_EQ(std::stoi(record.content.substr(dash + 1)), next[sender]++) << record.content;
    }
    EXPECT_TRUE(server.waitFor([&] { return host.lingerDrops() >= 1; }));
    host.stop();
}

// Members join from several threads at once, each on a fresh link that is
// gone right after its join (every other one says it leaves), while the
// host lets the links before them go and retires their layers: every join
// is answered, and once the last link is let go the server holds what it
// held before they came.
TEST(HostThreads, MembersJoinAtOnceOnFreshLinksWhileOthersAreLetGo)
{
    LoopbackSessionHost host(hostOptions(std::chrono::milliseconds(100)));
    ASSERT_TRUE(host.start());
    host.meetings().openSession(heldSession(false));
    LoopbackSessionServer& server = host.server();
    ScriptedParticipant stays;
    ASSERT_TRUE(stays.connect(server.address(), server.port(), server.signerPublicKey(), server.iv()));
    ASSERT_GT(stays.join(Session, "pw", "stays"), 0);
    LoopbackSessionHost::Held before;
    ASSERT_TRUE(server.waitFor([&] { return (before = host.held()).poolStates == 0; }));
    constexpr int Joiners = 4;
    constexpr int Each = 6;
    std::atomic<int> joined{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Joiners; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < Each; ++n) {
                ScriptedParticipant passer;
                passer.keep(false);
                if (passer.connect(server.address(), server.port(), server.signerPublicKey(), server.iv()) &&
                    passer.join(Session, "pw", "p" + std::to_string(t) + "-" + std::to_string(n)) > 0)
                    ++joined;
                if (n % 2 == 1)
                    passer.leave();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(joined.load(), Joiners * Each);
    EXPECT_TRUE(server.waitFor([&] { return host.lingerDrops() == static_cast<size_t>(Joiners * Each); }));
    EXPECT_TRUE(server.waitFor([&] { return host.held() == before; }));
    int echoId = 0;
    EXPECT_TRUE(stays.echoAnswered(++echoId));
    host.stop();
}

}  // namespace
