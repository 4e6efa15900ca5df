// The packager under threads: several senders, the transporter's receive
// thread sending confirmations and answers, listeners calling back in, and a
// drop in the middle. Run under ThreadSanitizer as well.

#include "FComPackager.h"
#include "LoopbackSessionTransporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "packager_test_support.h"

using namespace FSpace;
using namespace FSpace::Server;
using namespace PackagerTest;

namespace {

Bytes tagged(uint32_t thread, uint32_t seq, size_t size)
{
    Bytes payload(std::max<size_t>(size, 8), static_cast<uint8_t>(thread * 16 + seq));
    std::memcpy(payload.data(), &thread, 4);
    std::memcpy(payload.data() + 4, &seq, 4);
    return payload;
}

void untag(const Bytes& payload, uint32_t& thread, uint32_t& seq)
{
    std::memcpy(&thread, payload.data(), 4);
    std::memcpy(&seq, payload.data() + 4, 4);
}

// Each thread's packages must arrive complete and in its own order.
void expectStreams(const std::vector<Bytes>& received, uint32_t threads, uint32_t perThread)
{
    std::map<uint32_t, uint32_t> next;
    for (const Bytes& payload : received) {
        ASSERT_GE(payload.size(), 8u);
        uint32_t thread = 0;
        uint32_t seq = 0;
        untag(payload, thread, seq);
        ASSERT_LT(thread, threads);
        EXPECT_EQ(seq, next[thread]) << "thread " << thread;
        next[thread] = seq + 1;
    }
    for (uint32_t t = 0; t < threads; ++t) {
        EXPECT_EQ(next[t], perThread) << "thread " << t;
    }
}

// The contents the loopback server has received, once there are at least
// total of them (fewer when it waited in vain for a minute).
std::vector<Bytes> awaitContents(LoopbackLink& link, size_t total)
{
    std::vector<Bytes> received;
    const bool all = link.server.waitFor(
        [&] {
            received.clear();
            for (const auto& package : link.server.received()) {
                if (!package.content.empty()) {
                    received.push_back(package.content);
                }
            }
            return received.size() >= total;
        },
        60000);
    EXPECT_TRUE(all) << received.size() << " of " << total;
    return received;
}

}  // namespace

TEST(PackagerThreads, SendersAccessorsAndADropTogether)
{
    LoopbackSessionServer::Options options;
    options.echo = true;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    link.packager->detachLogBook();
    constexpr uint32_t threads = 4;
    constexpr uint32_t perThread = 400;
    std::atomic<bool> running{true};
    std::thread observer([&] {
        while (running.load()) {
            link.packager->sendKeepAlive();
            (void)link.packager->SendBufferSize();
            (void)link.packager->SendQueueSize();
            (void)link.packager->LastSentPackageId();
            (void)link.packager->LastConfirmedPackageId();
            (void)link.packager->TotalBytesSent();
            (void)link.packager->TotalBytesReceived();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t seq = 0; seq < perThread; ++seq) {
                eventually([&] { return link.packager->SendQueueSize() < 256 * 1024; });
                const Bytes payload = tagged(t, seq, 8 + (seq * 37 + t * 101) % 3000);
                EXPECT_GT(link.packager->sendPackage(payload.data(), static_cast<long>(payload.size()), 0), 0);
            }
        });
    }
    EXPECT_TRUE(link.server.waitFor([&] { return link.server.stats().accepted >= 300; }));
    link.server.drop(true);
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(link.listener.waitForPackages(threads * perThread, 60000)) << link.listener.packageCount();
    running.store(false);
    observer.join();

    std::vector<Bytes> atServer;
    for (const auto& package : link.server.received()) {
        if (!package.content.empty()) {
            atServer.push_back(package.content);
        }
    }
    expectStreams(atServer, threads, perThread);
    std::vector<Bytes> atClient;
    for (const auto& package : link.listener.packages()) {
        atClient.push_back(package.content);
    }
    EXPECT_EQ(atClient, atServer);
    EXPECT_GE(link.server.stats().resendRequests, 1u);
    EXPECT_TRUE(eventually([&] { return link.packager->queuedCount() == 0; }));
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

// A listener that answers every received package from the receive thread,
// and one that reads the transporter's queue under onPackageSent (which runs
// under the packager's main lock), while the test thread sends too.
class Answerer : public Listener {
public:
    void onPackageReceived(IFComPackager* packager, int id) override
    {
        Listener::onPackageReceived(packager, id);
        const Bytes answer = bytesOf("answer " + std::to_string(id));
        packager->sendPackage(answer.data(), static_cast<long>(answer.size()), id);
    }
    void onPackageSent(IFComPackager* packager, int id) override
    {
        (void)packager->SendQueueSize();
        Listener::onPackageSent(packager, id);
    }
};

TEST(PackagerThreads, ListenersCallBackIntoThePackager)
{
    FastTiming timing;
    LoopbackSessionServer server;
    ASSERT_TRUE(server.start());
    Answerer answerer;
    InspectablePackager packager(Testing::sessionTransporter(server.port()), verifierFor(server.signerPublicKey()));
    packager.registerEventHandler(&answerer);
    const Bytes iv = server.iv();
    packager.setInitVector(iv.data(), static_cast<long>(iv.size()));
    packager.setKeyGenerator(fixedKeys());
    ASSERT_EQ(packager.connect(L"127.0.0.1"), 1);
    ASSERT_TRUE(answerer.waitFor("connected"));
    constexpr int count = 300;
    std::thread fromServer([&] {
        for (int i = 0; i < count; ++i) {
            server.sendData(bytesOf("question " + std::to_string(i)));
        }
    });
    for (int i = 0; i < count; ++i) {
        const Bytes own = bytesOf("own " + std::to_string(i));
        EXPECT_GT(packager.sendPackage(own.data(), static_cast<long>(own.size()), 0), 0);
    }
    fromServer.join();
    ASSERT_TRUE(answerer.waitForPackages(count));
    size_t answers = 0;
    size_t owns = 0;
    EXPECT_TRUE(server.waitFor([&] {
        answers = 0;
        owns = 0;
        for (const auto& package : server.received()) {
            const std::string text(package.content.begin(), package.content.end());
            answers += text.rfind("answer ", 0) == 0;
            owns += text.rfind("own ", 0) == 0;
        }
        return answers == count && owns == count;
    })) << answers << " answers, " << owns << " own";
    EXPECT_TRUE(server.violations().empty()) << server.violations().front();
    packager.unregisterEventHandler(&answerer);
}

TEST(PackagerThreads, ConcurrentSendersOverAScriptedTransporterKeepIdsInOrder)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    constexpr int threads = 3;
    constexpr int perThread = 200;
    std::atomic<bool> feeding{true};
    // The receive side confirms and so runs the send loop as well.
    std::thread feeder([&] {
        int id = 1;
        while (feeding.load()) {
            link.main()->feed(serverPackage(id, bytesOf("f"), link.key, link.packager.LastSentPackageId() - 1));
            ++id;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                link.packager.sendPackage("s", 1, 0);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    feeding.store(false);
    feeder.join();
    ASSERT_TRUE(link.main()->waitSent(1));
    std::vector<int32_t> ids;
    for (const SentPackage& package : link.sent()) {
        if (package.header.id > 0) {
            ids.push_back(package.header.id);
        }
    }
    // The client's own empty confirmations may come in between.
    ASSERT_GE(ids.size(), static_cast<size_t>(threads * perThread));
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], static_cast<int32_t>(i + 1));
    }
}

// Confirmations racing the senders hand confirmed contents back for reuse
// while other packages are being copied and encrypted: every package that
// goes out still carries exactly its own bytes.
TEST(PackagerThreads, ReusedContentsStayWithTheirPackages)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    constexpr int threads = 3;
    constexpr int perThread = 40;
    auto contentOf = [](uint32_t tag) {
        Bytes content(static_cast<size_t>(16 << 10) + (tag % 7) * 4099);
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<uint8_t>(tag * 13 + i * 5);
        }
        std::memcpy(content.data(), &tag, sizeof tag);
        return content;
    };
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        int id = 1;
        while (feeding.load()) {
            // Up to the package being handed over now.
            link.main()->feed(serverPackage(id, bytesOf("f"), link.key, link.packager.LastSentPackageId() - 1));
            ++id;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const Bytes content = contentOf(static_cast<uint32_t>(t * perThread + i));
                link.packager.sendPackage(content.data(), static_cast<long>(content.size()), 0);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    feeding.store(false);
    feeder.join();
    std::vector<bool> seen(threads * perThread, false);
    for (const SentPackage& package : link.sent()) {
        if (package.header.id <= 0 || package.header.length <= WireHeader::Size) {
            continue;
        }
        const Bytes payload = clientPayload(package, link.key);
        ASSERT_GE(payload.size(), sizeof(uint32_t));
        uint32_t tag = 0;
        std::memcpy(&tag, payload.data(), sizeof tag);
        ASSERT_LT(tag, seen.size());
        EXPECT_EQ(payload, contentOf(tag)) << "package " << package.header.id;
        seen[tag] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), threads * perThread);
}

// A package queued by another thread while a sender encrypts its own ahead
// of the queue goes out first, and the sender's follows it, each with its own
// bytes: the first sender's encryption waits behind the prefix hook until the
// other package is queued.
TEST(PackagerThreads, PackageQueuedDuringAnEncryptionGoesOutFirst)
{
    ScriptedLink link;
    std::atomic<int> prefixes{0};
    const Bytes early(40000, 0x11);
    const Bytes late(30000, 0x22);
    int lateId = -1;
    link.packager.setPrefixSource([&] {
        if (prefixes.fetch_add(1) == 0) {
            // Runs on the first sender's thread, inside its encryption.
            std::thread other([&] { lateId = link.packager.sendPackage(late.data(), static_cast<long>(late.size()), 0); });
            other.join();
        }
        return 0x01020304u;
    });
    ASSERT_TRUE(link.open(key16()));
    const int earlyId = link.packager.sendPackage(early.data(), static_cast<long>(early.size()), 0);
    EXPECT_EQ(lateId, 1);
    EXPECT_EQ(earlyId, 2);
    std::vector<std::pair<int32_t, Bytes>> out;
    ASSERT_TRUE(link.main()->waitSent(2 * WireHeader::Size + 70000));
    for (const SentPackage& package : link.sent()) {
        if (package.header.id > 0) {
            out.emplace_back(package.header.id, clientPayload(package, link.key));
        }
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, 1);
    EXPECT_EQ(out[0].second, late);
    EXPECT_EQ(out[1].first, 2);
    EXPECT_EQ(out[1].second, early);
}

TEST(PackagerThreads, DisconnectWhileSending)
{
    LoopbackSessionServer::Options options;
    options.echo = true;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    std::atomic<int> refused{0};
    std::thread sender([&] {
        for (int i = 0; i < 2000; ++i) {
            if (link.packager->sendPackage("late", 4, 0) == 0) {
                ++refused;
            }
        }
    });
    EXPECT_TRUE(link.server.waitFor([&] { return link.server.stats().accepted >= 50; }));
    EXPECT_TRUE(link.packager->disconnect());
    sender.join();
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    EXPECT_EQ(link.packager->sendPackage("after", 5, 0), 0);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_DISCONNECTED);
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

// Large packages leave while they are still being encrypted. Sent from one
// thread while another sends small ones over the session's transporters,
// each arrives whole and decrypts at the independent server, each thread's
// packages in their order; the sizes lie on both sides of the size from
// which that starts.
TEST(PackagerThreads, LargePackagesArriveWholeAmongSmallOnesFromAnotherThread)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    link.packager->detachLogBook();
    const auto payload = [](uint32_t thread, uint32_t seq, size_t size) {
        Bytes bytes = tagged(thread, seq, size);
        for (size_t k = 8; k < bytes.size(); ++k) {
            bytes[k] = static_cast<uint8_t>(thread * 101 + seq * 7 + k / 3);
        }
        return bytes;
    };
    const std::vector<size_t> largeSizes = {(128 << 10) - 1, 128 << 10, (1 << 20) + 3, 300 << 10,
                                            (64 << 10) + 7,  2 << 20,  (128 << 10) + 16};
    std::vector<Bytes> sent[2];
    for (size_t i = 0; i < largeSizes.size(); ++i) {
        sent[0].push_back(payload(0, static_cast<uint32_t>(i), largeSizes[i]));
    }
    for (size_t i = 0; i < 200; ++i) {
        sent[1].push_back(payload(1, static_cast<uint32_t>(i), 8 + i * 13 % 700));
    }
    // Paced as the session paces itself: a few hundred kilobytes waiting at most.
    const auto send = [&](const Bytes& p) {
        eventually([&] { return link.packager->SendQueueSize() < 256 * 1024; });
        return link.packager->sendPackage(p.data(), static_cast<long>(p.size()), 0);
    };
    std::thread smallSender([&] {
        for (const Bytes& p : sent[1]) {
            send(p);
        }
    });
    for (const Bytes& p : sent[0]) {
        EXPECT_GT(send(p), 0);
    }
    smallSender.join();
    const size_t total = sent[0].size() + sent[1].size();
    const std::vector<Bytes> received = awaitContents(link, total);
    ASSERT_GE(received.size(), total);
    std::vector<Bytes> byThread[2];
    for (const Bytes& p : received) {
        uint32_t thread = 0;
        uint32_t seq = 0;
        untag(p, thread, seq);
        byThread[thread < 2 ? thread : 0].push_back(p);
    }
    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(byThread[t].size(), sent[t].size()) << "thread " << t;
        for (size_t i = 0; i < sent[t].size(); ++i) {
            EXPECT_TRUE(byThread[t][i] == sent[t][i]) << "thread " << t << " package " << i << ": "
                                                      << byThread[t][i].size() << " bytes";
        }
    }
    EXPECT_EQ(link.server.stats().gaps, 0u);
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

// Large packages go out of wire blocks that earlier ones left behind once
// sent: whatever block a package lands in, and however much of it is still
// the earlier package's, the peer gets exactly that package's bytes.
TEST(PackagerThreads, LargePackagesInReusedWireBlocksCarryTheirOwnBytes)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    link.packager->detachLogBook();
    // Each size reuses a block of one before it, smaller or larger.
    const std::vector<size_t> sizes = {1 << 20, (1 << 20) - 5, 700 << 10, (1 << 20) + 9,
                                       600 << 10, 130 << 10, 200 << 10, 140 << 10};
    std::vector<Bytes> sent;
    for (uint32_t round = 0; round < 3; ++round) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            const auto seq = static_cast<uint32_t>(sent.size());
            Bytes bytes = tagged(0, seq, sizes[i]);
            for (size_t k = 8; k < bytes.size(); ++k) {
                bytes[k] = static_cast<uint8_t>(seq * 29 + k / 5 + round);
            }
            sent.push_back(std::move(bytes));
        }
    }
    for (const Bytes& p : sent) {
        eventually([&] { return link.packager->SendQueueSize() < 256 * 1024; });
        EXPECT_GT(link.packager->sendPackage(p.data(), static_cast<long>(p.size()), 0), 0);
    }
    const std::vector<Bytes> received = awaitContents(link, sent.size());
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(received[i] == sent[i]) << "package " << i << ": " << received[i].size() << " bytes";
    }
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}
