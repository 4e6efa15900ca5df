// The whole server under members that send at once: its reader and writer
// threads and the pool that runs the session layers hand each link's
// packages on in order while members join, send and drop.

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

TEST(HostThreads, MembersSendAtOnceWhileOthersJoinAndDrop)
{
    LoopbackSessionHost::Options options;
    options.linger = std::chrono::milliseconds(200);
    options.layerThreads = 2;
    options.link.readerThreads = 2;
    options.link.writerThreads = 2;
    LoopbackSessionHost host(options);
    ASSERT_TRUE(host.start());
    LoopbackSessionMeetings::PreOpened held;
    held.number = Session;
    held.password = L"pw";
    held.firstJoinerMaster = true;
    host.meetings().openSession(held);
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

}  // namespace
