// Multi mode against the loopback session server: channel transporters with
// their handshakes, fast packages both ways on channels and on the main
// transporter, refused and dropped channels, and channels retired when the
// main transporter reconnects over HTTP.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "FComHttpCurl.h"
#include "FComTransporterAggregator.h"
#include "FComTransporterHttp.h"
#include "HttpRelay.h"
#include "PeerProcess.h"
#include "RelayHttp.h"
#include "packager_test_support.h"

using namespace FSpace;
using namespace FSpace::Server;
using namespace PackagerTest;
using Options = LoopbackSessionServer::Options;
using FastReceived = LoopbackSessionServer::FastReceived;

namespace {

// The server sends each fast package back on the connection it came on.
Options echoing()
{
    Options options;
    options.fastEcho = true;
    return options;
}

bool isReady(FComTransporter* transporter)
{
    return transporter != nullptr && transporter->Properties().get(PROPERTY_READY, false);
}

Bytes payloadOf(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed * 31 + i);
    }
    return bytes;
}

// Opens the link and its two channels, as the session does after the
// capability exchange.
bool openWithChannels(LoopbackLink& link)
{
    if (!link.open() || !link.packager->connectChannelTransporters()) {
        return false;
    }
    return link.server.waitFor([&] { return link.server.stats().channels == std::vector<int>{1, 2}; }) &&
           eventually([&] { return isReady(link.packager->channel(1)) && isReady(link.packager->channel(2)); });
}

// The fast packages the server received on one connection.
std::vector<FastReceived> receivedOn(const LoopbackSessionServer& server, int connection)
{
    std::vector<FastReceived> out;
    for (const FastReceived& fast : server.fastReceived()) {
        if (fast.connection == connection) {
            out.push_back(fast);
        }
    }
    return out;
}

bool waitForFast(const Listener& listener, size_t count)
{
    return eventually([&] { return listener.fastPackages().size() >= count; });
}

}  // namespace

TEST(ChannelsLoopback, MultiModeOpensChannelsOneAndTwo)
{
    LoopbackLink link(echoing(), true);
    ASSERT_TRUE(openWithChannels(link));
    const auto stats = link.server.stats();
    EXPECT_EQ(stats.channelHandshakes, 2u);
    EXPECT_EQ(stats.channelsRefused, 0u);
    // A channel's handshake is no package of the link.
    EXPECT_EQ(stats.accepted, 0u);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}

struct Carrier {
    const char* name;
    bool channels;  // channel transporters connected
    bool debug;
};

class FastBothWays : public ::testing::TestWithParam<Carrier> {};

// What the client sends comes back from the server, re-encrypted, on the
// connection it went out on.
TEST_P(FastBothWays, EchoedOnTheConnectionTheyCameOn)
{
    const Carrier c = GetParam();
    LoopbackLink link(echoing(), true);
    if (c.channels) {
        ASSERT_TRUE(openWithChannels(link));
    } else {
        ASSERT_TRUE(link.open());
    }
    const Bytes sound = payloadOf(160, 1);
    const Bytes video = payloadOf(9000, 2);
    link.packager->sendFastPackage(1, sound.data(), static_cast<long>(sound.size()), 11, c.debug, 21, 22);
    link.packager->sendFastPackage(2, video.data(), static_cast<long>(video.size()), 12, c.debug, 23, 24);
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.fastReceived().size() >= 2; }));
    ASSERT_TRUE(waitForFast(link.listener, 2));

    // Two connections may deliver in either order.
    auto atServer = link.server.fastReceived();
    ASSERT_EQ(atServer.size(), 2u);
    if (atServer[0].channel == 2) {
        std::swap(atServer[0], atServer[1]);
    }
    for (size_t i = 0; i < 2; ++i) {
        const int channel = static_cast<int>(i) + 1;
        SCOPED_TRACE(channel);
        EXPECT_EQ(atServer[i].connection, c.channels ? channel : 0);
        EXPECT_EQ(atServer[i].channel, channel);
        EXPECT_EQ(atServer[i].debug, c.debug);
        EXPECT_EQ(atServer[i].param, 10 + channel);
        EXPECT_EQ(atServer[i].content, channel == 1 ? sound : video);
        EXPECT_EQ(atServer[i].debug1, c.debug ? 19u + 2 * channel : 0u);
    }
    auto echoes = link.listener.fastPackages();
    ASSERT_EQ(echoes.size(), 2u);
    if ((echoes[0].type & 0xFF) == 2) {
        std::swap(echoes[0], echoes[1]);
    }
    for (size_t i = 0; i < 2; ++i) {
        const uint32_t channel = static_cast<uint32_t>(i) + 1;
        const Bytes& expected = channel == 1 ? sound : video;
        EXPECT_EQ(echoes[i].type, (c.debug ? 0xFFDEBF00u : 0xFFDEAF00u) | channel);
        EXPECT_EQ(echoes[i].length, expected.size() + 12);
        EXPECT_EQ(echoes[i].content, expected);
        EXPECT_EQ(echoes[i].param, static_cast<int32_t>(10 + channel));
        EXPECT_EQ(echoes[i].debug2, c.debug ? 20u + 2 * channel : 0u);
    }
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Carriers, FastBothWays,
                         ::testing::Values(Carrier{"Channels", true, false}, Carrier{"ChannelsDebug", true, true},
                                           Carrier{"Main", false, false}, Carrier{"MainDebug", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's own fast packages, in both forms, on every connection; its
// empty ones are read and not delivered.
TEST(ChannelsLoopback, ServerFastPackagesOnEveryConnection)
{
    Options options;
    options.fastEcho = false;
    LoopbackLink link(options, true);
    ASSERT_TRUE(openWithChannels(link));
    struct Sent {
        int connection;
        int channel;
        bool debug;
        size_t size;
    };
    const std::vector<Sent> sent = {{0, 2, false, 1200}, {0, 1, true, 40}, {1, 1, false, 320},
                                    {1, 1, true, 3},     {2, 2, true, 64000}, {2, 2, false, 1}};
    for (size_t i = 0; i < sent.size(); ++i) {
        const Sent& s = sent[i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(link.server.sendFast(s.connection, s.channel, Bytes(), 0));  // an empty one first
        ASSERT_TRUE(link.server.sendFast(s.connection, s.channel, payloadOf(s.size, static_cast<uint8_t>(i)),
                                         static_cast<int32_t>(i), s.debug, 100 + static_cast<uint32_t>(i), 7));
        ASSERT_TRUE(waitForFast(link.listener, i + 1));
        const auto got = link.listener.fastPackages();
        ASSERT_EQ(got.size(), i + 1);
        EXPECT_EQ(got[i].type & 0xFFu, static_cast<uint32_t>(s.channel));
        EXPECT_EQ(got[i].debug, s.debug);
        EXPECT_EQ(got[i].length, s.size + 12);
        EXPECT_EQ(got[i].content, payloadOf(s.size, static_cast<uint8_t>(i)));
        EXPECT_EQ(got[i].param, static_cast<int32_t>(i));
        EXPECT_EQ(got[i].debug1, s.debug ? 100 + static_cast<uint32_t>(i) : 0u);
    }
    EXPECT_TRUE(link.book->contains("Empty fast package received"));
    EXPECT_EQ(link.listener.count("protocolError"), 0u);
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}

TEST(ChannelsLoopback, KeepAliveOnReadyChannelsOnly)
{
    LoopbackLink link(echoing(), true);
    ASSERT_TRUE(openWithChannels(link));
    link.packager->sendKeepAlive();
    ASSERT_TRUE(link.server.waitFor([&] {
        const auto stats = link.server.stats();
        return stats.keepAlives >= 1 && stats.fastEmptyChannel >= 2;
    }));

    // Channel 2 goes and cannot come back while the server takes no connections.
    link.server.pauseListening();
    ASSERT_TRUE(link.server.dropChannel(2, true));
    ASSERT_TRUE(eventually([&] { return !isReady(link.packager->channel(2)); }));
    link.packager->sendKeepAlive();
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().keepAlives >= 2; }));
    // Channel 1's comes on its own connection, in no order with the main one.
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().fastEmptyChannel >= 3; }));
    EXPECT_EQ(link.server.stats().fastEmptyChannel, 3u);
    ASSERT_TRUE(link.server.resumeListening());
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}

// A server that resets channel 2 at its handshake: the link and channel 1
// carry on while channel 2 keeps trying.
TEST(ChannelsLoopback, RefusedChannelLeavesTheMainLinkWorking)
{
    Options options = echoing();
    options.refusedChannels = {2};
    options.echo = true;
    LoopbackLink link(options, true);
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.packager->connectChannelTransporters());
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().channelsRefused >= 1; }));
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().channels == std::vector<int>{1}; }));

    ASSERT_GT(link.packager->sendPackage("still here", 10, 0), 0);
    ASSERT_TRUE(link.listener.waitForPackages(1));
    EXPECT_EQ(link.listener.packages()[0].content, bytesOf("still here"));

    const Bytes media = payloadOf(500, 5);
    link.packager->sendFastPackage(1, media.data(), static_cast<long>(media.size()), 1);
    ASSERT_TRUE(link.server.waitFor([&] { return !receivedOn(link.server, 1).empty(); }));
    EXPECT_EQ(receivedOn(link.server, 1).back().content, media);
    ASSERT_TRUE(waitForFast(link.listener, 1));
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
    EXPECT_EQ(link.listener.count("connectFailed"), 0u);
    EXPECT_EQ(link.listener.count("disconnecting"), 0u);
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}

// Channels that cannot reach the server leave their media to the main
// transporter; the link does not notice otherwise.
TEST(ChannelsLoopback, UnreachableChannelsUseTheMainTransporter)
{
    LoopbackLink link(echoing(), true);
    ASSERT_TRUE(link.open());
    link.server.pauseListening();
    link.packager->connectChannelTransporters();
    const Bytes media = payloadOf(700, 6);
    for (int channel : {1, 2}) {
        link.packager->sendFastPackage(channel, media.data(), static_cast<long>(media.size()), channel);
    }
    ASSERT_TRUE(link.server.waitFor([&] { return receivedOn(link.server, 0).size() >= 2; }));
    ASSERT_TRUE(waitForFast(link.listener, 2));
    EXPECT_EQ(link.server.stats().channelHandshakes, 0u);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
    EXPECT_EQ(link.listener.count("connectFailed"), 0u);
    ASSERT_TRUE(link.server.resumeListening());
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}

// A dropped channel comes back by itself and is handshaken before it carries
// anything again.
TEST(ChannelsLoopback, DroppedChannelIsHandshakenAgain)
{
    LoopbackLink link(echoing(), true);
    ASSERT_TRUE(openWithChannels(link));
    ASSERT_TRUE(link.server.dropChannel(1, true));
    ASSERT_TRUE(link.server.waitFor([&] {
        const auto stats = link.server.stats();
        return stats.channelHandshakes >= 3 && stats.channels == std::vector<int>{1, 2};
    }));
    ASSERT_TRUE(eventually([&] { return isReady(link.packager->channel(1)); }));
    const Bytes media = payloadOf(256, 7);
    link.packager->sendFastPackage(1, media.data(), static_cast<long>(media.size()), 3);
    ASSERT_TRUE(link.server.waitFor([&] { return !receivedOn(link.server, 1).empty(); }));
    EXPECT_EQ(receivedOn(link.server, 1).back().content, media);
    EXPECT_GE(link.listener.count("reconnected"), 1u);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}

// ---------------------------------------------------------------------------
// Over HTTP

using Testing::RelayHttp;

// The main transporter is an aggregator over the HTTP polling transporter;
// every byte reaches the loopback server through the relay. A refused poll
// makes it reconnect as "HTTP", which retires the channels.
TEST(ChannelsOverHttp, ReconnectRetiresTheChannels)
{
    static const int curl = [] {
        Testing::unsetProxyEnvironment();
        return FXCurlInit();
    }();
    ASSERT_EQ(curl, 0);
    Testing::HttpRelay relay;
    ASSERT_TRUE(relay.start(false));
    const unsigned short relayPort = relay.port();
    LoopbackLink link(echoing(), true, [relayPort](unsigned short) {
        FComTransporterAggregator::Children children;
        children.add(FRef<FComTransporter>(new RelayHttp(relayPort)));
        return new FComTransporterAggregator(children);
    });
    ASSERT_TRUE(relay.configure("target=" + std::to_string(link.server.port()) + "&poll_ms=200"));
    ASSERT_TRUE(openWithChannels(link));
    EXPECT_EQ(link.packager->TransporterName(), FGStr<char>("HTTP"));

    ASSERT_TRUE(relay.configure("fail_recv_session=0"));
    ASSERT_TRUE(link.listener.waitFor("reconnected"));
    EXPECT_TRUE(link.book->waitFor("deleteMultiTransporter()"));
    EXPECT_EQ(link.packager->channelCount(), 0);
    EXPECT_EQ(link.packager->getFastPackageQueueSize(1), 0);
    EXPECT_EQ(link.packager->getFastPackageQueueSize(2), 0);
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().resumes >= 1; }));
    ASSERT_TRUE(eventually([&] { return isReady(link.packager->Transporter()); }));

    const Bytes media = payloadOf(3000, 8);
    link.packager->sendFastPackage(2, media.data(), static_cast<long>(media.size()), 4);
    ASSERT_TRUE(link.server.waitFor([&] { return !receivedOn(link.server, 0).empty(); }));
    EXPECT_EQ(receivedOn(link.server, 0).back().channel, 2);
    EXPECT_EQ(receivedOn(link.server, 0).back().content, media);
    ASSERT_TRUE(waitForFast(link.listener, 1));
    EXPECT_EQ(link.listener.fastPackages().back().content, media);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
    EXPECT_EQ(link.violations(), std::vector<std::string>());
}
