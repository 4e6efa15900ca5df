// Real clients sharing and viewing desktops through the loopback session
// server: each runs a TestSessionEngine as a service of its session, the
// server's slot tables carry the conference codec's blocks and its data
// channels (forwarding) carry the tunnel for the simple codec.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FEncZLib.h"
#include "FEngineConferenceCompressor.h"
#include "FEngineConferenceDecompressor.h"
#include "FEngineSimpleCodec.h"
#include "PeerProcess.h"
#include "engine_room.h"
#include "engine_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

class ConferenceSharing : public ::testing::TestWithParam<bool> {};

TEST_P(ConferenceSharing, ViewersAndALateJoinerDrawTheSharersScreenExactly)
{
    RoomOptions options;
    options.encrypted = GetParam();
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(stream);
    const FEngineKey key = stream->Key();
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, screen, key)) << "first picture";

    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            screen.step();
        }
        // Quiet: the viewers catch up with the screen as it now is.
        ASSERT_TRUE(room.converged(b, screen, key))
            << "round " << round << " passes " << a.engine->passes() << " idles " << a.engine->idles()
            << " pending " << a.engine->PendingSlotJob() << " groups " << room.slots.groups().size() << " updates "
            << room.slots.stats().updates << " replies " << room.slots.stats().replies << " differing "
            << screen.differingPixels(*b.engine->rendererFor(key)) << " check " << a.client->session->checkSendBuffer()
            << " local6 " << a.client->session->LocalSendBufferSize(6) << " unconfirmed "
            << a.client->session->UnconfirmedSlotBytes();
        if (round == 1) {
            Sharer& c = room.add();
            ASSERT_TRUE(room.converged(c, screen, key)) << "late joiner";
        }
    }
    ASSERT_TRUE(room.converged(room.members[2], screen, key));
    room.expectGroupsPaired(a.id);
    EXPECT_EQ(room.members[2].engine->RemoteStreams().getCount(), 1);
    EXPECT_EQ(b.engine->RemoteStreams().getCount(), 1);
}

TEST_P(ConferenceSharing, RemovedAndLeavingStreamsAreDroppedAndAReshareIsShown)
{
    RoomOptions options;
    options.encrypted = GetParam();
    options.width = 800;
    options.height = 600;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    Sharer& c = room.add();
    EngineEvents atB(*b.engine);
    EngineEvents atC(*c.engine);
    FRef<FComSessionEngineStream> first = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(first);
    ScriptedGrabber* screen = a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, *screen, first->Key()));
    ASSERT_TRUE(room.converged(c, *screen, first->Key()));
    const std::string firstKey = EngineEvents::keyText(first->Key());

    // Removed: the viewers drop it, the server holds no compressor slot and
    // the stream-removed announcement.
    a.engine->removeStream();
    first = nullptr;
    for (EngineEvents* events : {&atB, &atC}) {
        EXPECT_TRUE(room.slots.waitFor([&] { return events->lines().size() >= 2; }));
        EXPECT_EQ(events->lines(), (std::vector<std::string>{"added " + firstKey, "removed " + firstKey}));
    }
    const std::wstring prefix = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}:";
    EXPECT_TRUE(room.slots.waitFor([&] {
        for (const auto& slot : room.slots.table(room.sessionId)) {
            if (slot.clientId == a.id && slot.name.compare(0, prefix.size() + 12, prefix + L"ENGINEDATA::") == 0) {
                return false;
            }
        }
        return true;
    }));
    // As a viewer reads it (the server holds it encrypted between clients).
    const FComSessionSlotKey currentKey((prefix + L"CURRENTSTREAM").c_str(), a.id);
    TFBinary<unsigned char> current;
    ASSERT_TRUE(room.slots.waitFor([&] {
        current = b.client->session->getSlotData(currentKey, TFBinary<unsigned char>());
        return current.Size() == 24 && current.Data()[16] == 2;
    }));

    // A re-share has a new key, which the viewers accept.
    FRef<FComSessionEngineStream> second = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(second);
    screen = a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, *screen, second->Key()));
    ASSERT_TRUE(room.converged(c, *screen, second->Key()));

    // The sharer leaves: every viewer drops its streams.
    atB.clear();
    atC.clear();
    ASSERT_TRUE(a.client->session->leave());
    const std::string secondKey = EngineEvents::keyText(second->Key());
    for (EngineEvents* events : {&atB, &atC}) {
        EXPECT_TRUE(room.slots.waitFor([&] { return !events->lines().empty(); }));
        EXPECT_EQ(events->lines(), (std::vector<std::string>{"removed " + secondKey}));
    }
    EXPECT_EQ(b.engine->RemoteStreams().getCount(), 0);
    EXPECT_EQ(c.engine->RemoteStreams().getCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Encryption, ConferenceSharing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ClientToClient" : "Plain"; });

}  // namespace

namespace {

struct TunnelCase {
    const char* name;
    bool encrypted;
    bool relay;
};

class SimpleCodecOverTheTunnel : public ::testing::TestWithParam<TunnelCase> {};

// Where a simple-codec picture stopped on its way from the sharer to a
// viewer: the sharer's video and whether its grabber still has changes due,
// the viewer's decoder, and what the viewer's session and tunnel did with the
// sharer's data.
std::string simplePath(Sharer& sharer, ScriptedGrabber& screen, Sharer& viewer, const FEngineKey& key)
{
    std::ostringstream out;
    FRef<FComSessionEngineStream> local = sharer.engine->LocalStream();
    auto* compressor = local ? dynamic_cast<FEngineSimpleCompressor*>(local->Compressor().get()) : nullptr;
    out << "sharer video " << (compressor != nullptr ? compressor->videoId() : 0) << ", invalidated "
        << screen.invalidateCount() << ", passes " << sharer.engine->passes() << ", changes due "
        << screen.detectChanges() << "; viewer ";
    FRef<FComSessionEngineRemoteStream> remote = viewer.engine->remoteStream(key);
    auto* decoder = remote ? dynamic_cast<FEngineSimpleDecompressor*>(remote->Decompressor().get()) : nullptr;
    if (decoder == nullptr) {
        out << "has no stream";
    } else {
        OffscreenRenderer* renderer = viewer.engine->rendererFor(key);
        out << "video " << decoder->currentVideo() << ", dropped payloads " << decoder->droppedPayloads()
            << ", differing pixels " << (renderer != nullptr ? screen.differingPixels(*renderer) : -1);
    }
    int delivered = 0;
    int refused = 0;
    int broken = 0;
    int resends = 0;
    for (const auto& line : viewer.client->book->lines()) {
        if (line.size() >= 3 && line[1] == "Notifying incoming data" && line[2] == std::to_string(sharer.id)) {
            ++delivered;
        } else if (line.size() >= 2 && line[1].rfind("Rejecting a received <SessionData>", 0) == 0) {
            ++refused;
        } else if (line.size() >= 2 &&
                   (line[1] == "Invalid signature received" || line[1] == "Packet cannot be parsed, stream dropped")) {
            ++broken;
        } else if (line.size() >= 2 && line[1] == "Requesting resend") {
            ++resends;
        }
    }
    out << "; tunnel packets from the sharer " << delivered << ", session data refused " << refused
        << ", streams dropped " << broken << ", resends asked " << resends;
    return out.str();
}

TEST_P(SimpleCodecOverTheTunnel, ViewersDrawExactlyAndALateJoinerGetsANewVideo)
{
    RoomOptions options;
    options.encrypted = GetParam().encrypted;
    options.width = 1024;
    options.height = 768;
    if (GetParam().relay) {
        options.relay = TunnelRelaySwitches();
    }
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamSimple);
    ASSERT_TRUE(stream);
    const FEngineKey key = stream->Key();
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, screen, key)) << "first picture";
    for (int i = 0; i < 60; ++i) {
        screen.step();
    }
    ASSERT_TRUE(room.converged(b, screen, key)) << "after the steps: " << simplePath(a, screen, b, key);
    const int invalidated = screen.invalidateCount();
    Sharer& c = room.add();
    ASSERT_TRUE(room.converged(c, screen, key)) << "late joiner: " << simplePath(a, screen, c, key);
    EXPECT_GT(screen.invalidateCount(), invalidated);
    for (int i = 0; i < 30; ++i) {
        screen.step();
    }
    ASSERT_TRUE(room.converged(b, screen, key)) << simplePath(a, screen, b, key);
    ASSERT_TRUE(room.converged(c, screen, key)) << simplePath(a, screen, c, key);
    if (GetParam().relay) {
        // Every member reached the relay.
        EXPECT_EQ(room.relay->requests().size(), 3u);
    }
}

// The same for the simple codec over the tunnel: first frames of new videos
// announce another size each time. Only a real change makes a canvas, at most
// once an interval; the video whose change waited is not drawn, and once the
// interval has passed the viewer gets a new video of the sharer's size.
TEST(EngineFaults, FirstFramesOfASimpleStreamFollowSizeChangesAtMostOnceAnInterval)
{
    RoomOptions options;
    options.width = 1024;
    options.height = 768;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamSimple);
    ASSERT_TRUE(stream);
    const FEngineKey key = stream->Key();
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, screen, key));
    FRef<FComSessionEngineRemoteStream> remote = b.engine->remoteStream(key);
    ASSERT_TRUE(remote);
    auto* viewer = dynamic_cast<FEngineSimpleDecompressor*>(remote->Decompressor().get());
    ASSERT_NE(viewer, nullptr);
    OffscreenRenderer& renderer = *b.engine->rendererFor(key);
    auto clock = std::make_shared<std::atomic<int64_t>>(int64_t{1} << 40);
    viewer->sizeClock([clock] { return clock->load(); });
    auto firstFrame = [&](int video, int width, int height) {
        FEngineSimpleHeader h;
        h.videoId = video;
        h.width = width;
        h.height = height;
        h.rect = FWinRect(0, 0, 3, 3);
        h.colorMode = 32;
        const std::vector<unsigned char> pixels(16 * 4, 0x40);
        TFBinary<unsigned char> packed;
        FEncProviderZLib zlib;
        EXPECT_EQ(zlib.encode(pixels.data(), static_cast<long>(pixels.size()), packed), 0);
        h.totalSize = FEngineSimpleHeader::kSize + static_cast<int32_t>(packed.Size());
        FRef<TFBinary<unsigned char>> message(new TFBinary<unsigned char>());
        std::vector<unsigned char> head(FEngineSimpleHeader::kSize);
        h.write(head.data());
        message->append(head.data(), static_cast<long>(head.size()));
        message->append(packed.Data(), packed.Size());
        FComSessionEngineDataHeader header;
        header.key = key;
        header.iType = FComSessionEngineDataHeader::FrameData;
        return a.engine->sendData(0, header, message);
    };
    const int canvases = renderer.calls("Initialize");
    const int drawn = renderer.calls("PutFrameData");
    // Even videos 1280 × 720, odd ones 1024 × 768: the first is made, each
    // odd one waits, and each even one after it has the size shown.
    for (int i = 0; i <= 20; ++i) {
        ASSERT_TRUE(firstFrame(900000 + i, i % 2 ? 1024 : 1280, i % 2 ? 768 : 720));
    }
    ASSERT_TRUE(room.slots.waitFor([&] { return renderer.calls("PutFrameData") == drawn + 11; }))
        << renderer.calls("PutFrameData") - drawn;
    EXPECT_EQ(renderer.calls("Initialize"), canvases + 1);
    EXPECT_EQ(renderer.xRes(), 1280);
    EXPECT_TRUE(viewer->VideoLoaded());
    ASSERT_TRUE(firstFrame(900021, 1024, 768));
    ASSERT_TRUE(room.slots.waitFor([&] { return !viewer->VideoLoaded(); }));
    EXPECT_EQ(renderer.calls("Initialize"), canvases + 1);

    // The interval passes: the viewer, showing no video, asks for one.
    clock->fetch_add(FEngineSizePace::kIntervalMs);
    ASSERT_TRUE(room.converged(b, screen, key)) << simplePath(a, screen, b, key);
    EXPECT_EQ(renderer.xRes(), 1024);
    EXPECT_EQ(renderer.calls("Initialize"), canvases + 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, SimpleCodecOverTheTunnel,
                         ::testing::Values(TunnelCase{"Forwarding", true, false},
                                           TunnelCase{"ForwardingPlain", false, false},
                                           TunnelCase{"Relay", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With client-to-client encryption a joiner waits for a member to hand it
// the key, and meanwhile our loopback server already relays the members'
// data to it, which it refuses as it is not yet online. Held there while the
// sharer keeps sending whole-screen pictures, the joiner then takes the
// sharer's data from some point in mid-stream and must still draw exactly.
TEST(SimpleCodecJoin, AJoinerSentPicturesBeforeItIsOnlineDrawsExactly)
{
    RoomOptions options;
    options.width = 1024;
    options.height = 768;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamSimple);
    ASSERT_TRUE(stream);
    const FEngineKey key = stream->Key();
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, screen, key)) << "first picture";

    std::atomic<bool> busy{true};
    std::thread sharer([&] {
        while (busy.load()) {
            screen.step();
            screen.Invalidate();
            a.engine->waitPasses(a.engine->passes() + 1);
        }
    });
    auto refusedWhileJoining = [](const Sharer& joiner) {
        for (const auto& line : joiner.client->book->lines()) {
            if (line.size() >= 2 && line[1].rfind("Rejecting a received <SessionData>", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    std::atomic<bool> refused{false};
    std::thread keyRelease;
    room.room.meetings.holdBack("ClientRequestingJoin");
    room.beforeJoin = [&](Sharer& joiner) {
        // The join waits for its key; the request for it goes out once the
        // joiner has refused relayed data.
        keyRelease = std::thread([&room, &refused, &joiner, refusedWhileJoining] {
            refused = room.slots.waitFor([&] { return refusedWhileJoining(joiner); }, 60000);
            room.room.meetings.release("ClientRequestingJoin");
        });
    };
    Sharer& c = room.add();
    keyRelease.join();
    EXPECT_TRUE(refused.load()) << "the joiner was sent no data before it was online";
    // Online now, the joiner takes the sharer's pictures for a while.
    EXPECT_TRUE(room.slots.waitFor([&] { return c.engine->rendererFor(key) != nullptr; }));
    const long passes = a.engine->passes();
    EXPECT_TRUE(a.engine->waitPasses(passes + 5));
    busy = false;
    sharer.join();
    ASSERT_TRUE(room.converged(b, screen, key)) << simplePath(a, screen, b, key);
    ASSERT_TRUE(room.converged(c, screen, key)) << simplePath(a, screen, c, key);
}

// The simple codec's video of a sharer and the one a viewer draws (-1: none).
int sharerVideo(Sharer& sharer)
{
    FRef<FComSessionEngineStream> local = sharer.engine->LocalStream();
    auto* compressor = local ? dynamic_cast<FEngineSimpleCompressor*>(local->Compressor().get()) : nullptr;
    return compressor != nullptr ? compressor->videoId() : -1;
}

int viewerVideo(Sharer& viewer, const FEngineKey& key)
{
    FRef<FComSessionEngineRemoteStream> remote = viewer.engine->remoteStream(key);
    auto* decoder = remote ? dynamic_cast<FEngineSimpleDecompressor*>(remote->Decompressor().get()) : nullptr;
    return decoder != nullptr ? decoder->currentVideo() : -1;
}

// The new video a join starts goes out while the joiner's relay link is not
// answered yet. Engine data travel through the server while the tunnel is a
// relay, so the joiner draws that video (or, had it missed it, one it asked
// for) whatever its relay link does.
TEST(SimpleCodecJoin, AJoinerWhoseRelayLinkIsNotAnsweredYetDrawsTheSharersScreen)
{
    RoomOptions options;
    options.width = 1024;
    options.height = 768;
    options.relay = TunnelRelaySwitches();
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamSimple);
    ASSERT_TRUE(stream);
    const FEngineKey key = stream->Key();
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, screen, key)) << "first picture";
    const int before = sharerVideo(a);

    // The join waits for the joiner's relay link, which is answered once
    // b has drawn the video the join started.
    room.relay->holdAnswers();
    std::atomic<bool> passed{false};
    std::thread answer;
    room.beforeJoin = [&](Sharer&) {
        answer = std::thread([&] {
            passed = room.slots.waitFor([&] {
                return sharerVideo(a) != before && viewerVideo(b, key) == sharerVideo(a) &&
                       room.relay->requests().size() == 3u;
            });
            room.relay->releaseAnswers();
        });
    };
    Sharer& c = room.add();
    answer.join();
    ASSERT_TRUE(passed.load()) << simplePath(a, screen, b, key);
    ASSERT_TRUE(room.converged(c, screen, key)) << "joiner: " << simplePath(a, screen, c, key);
    ASSERT_TRUE(room.converged(b, screen, key)) << simplePath(a, screen, b, key);
}

}  // namespace

namespace {

// --- Faults ------------------------------------------------------------------------------

TEST(EngineFaults, WithheldSlotRepliesStallTheSharerUntilTheyReturn)
{
    RoomOptions options;
    options.width = 1024;
    options.height = 768;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(stream);
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    ASSERT_TRUE(room.converged(b, screen, stream->Key()));

    room.slots.withholdReplies(true);
    // Changes go out until the session's unconfirmed slot bytes fill up (the
    // session's window is 120,000 bytes); a send buffer that is only busy
    // for a moment does not count.
    ASSERT_TRUE(room.slots.waitFor([&] {
        screen.step();
        return a.client->session->UnconfirmedSlotBytes() >= 120000;
    }));
    EXPECT_FALSE(a.client->session->checkSendBuffer());
    // What was under way when the window closed reaches the server.
    size_t updates = 0;
    for (int round = 0; round < 100; ++round) {
        updates = room.slots.stats().updates;
        ASSERT_TRUE(a.engine->waitIdles(a.engine->idles() + 2));
        if (room.slots.stats().updates == updates) {
            break;
        }
    }
    for (int i = 0; i < 20; ++i) {
        screen.step();
    }
    // Two of the send thread's waits run out: it is held, and sends nothing.
    ASSERT_TRUE(a.engine->waitIdles(a.engine->idles() + 2));
    EXPECT_EQ(room.slots.stats().updates, updates);
    EXPECT_GT(screen.differingPixels(*b.engine->rendererFor(stream->Key())), 0);

    room.slots.withholdReplies(false);
    ASSERT_TRUE(room.converged(b, screen, stream->Key()));
    room.expectGroupsPaired(a.id);
}

// A scripted desktop whose grab fails once when armed, as a grabber that
// loses its screen mid-run does.
class FailingGrabber : public ScriptedGrabber {
public:
    using ScriptedGrabber::ScriptedGrabber;
    void getFrameData(FWinRect& rect, FRef<TFBinary<unsigned char>>& difference,
                      FRef<TFBinary<unsigned char>>& full, unsigned int& stride, bool wantDifference, bool wantFull,
                      bool third) override
    {
        if (armed.exchange(false)) {
            thrown.fetch_add(1);
            throw 3;
        }
        ScriptedGrabber::getFrameData(rect, difference, full, stride, wantDifference, wantFull, third);
    }
    std::atomic<bool> armed{false};
    std::atomic<int> thrown{0};
};

TEST(EngineFaults, AFailingPassLosesOnlyThatPass)
{
    RoomOptions options;
    options.width = 800;
    options.height = 600;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    FailingGrabber* grabber = nullptr;
    a.engine->setGrabberFactory([&] {
        grabber = new FailingGrabber(800, 600, 31);
        return FRef<FEngineImageGrabber>(grabber);
    });
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(room.converged(b, *grabber, stream->Key()));
    grabber->armed = true;
    for (int i = 0; i < 40; ++i) {
        grabber->step();
    }
    ASSERT_TRUE(room.converged(b, *grabber, stream->Key()));
    EXPECT_EQ(grabber->thrown.load(), 1);
    EXPECT_EQ(a.engine->LocalStream().get(), stream.get());
}

// A small room of members; the first shares under the conference codec and
// the second draws its first picture.
struct SmallSharing {
    explicit SmallSharing(int members) : room(small())
    {
        for (int i = 0; i < members; ++i) {
            room.add();
        }
    }
    static RoomOptions small()
    {
        RoomOptions options;
        options.width = 800;
        options.height = 600;
        return options;
    }
    // False when the stream is not made or not drawn.
    bool start()
    {
        stream = share(room.members[0], FComSessionEngineStreamConference);
        if (!stream) {
            return false;
        }
        key = stream->Key();
        screen = room.members[0].engine->lastScriptedGrabber();
        return room.converged(room.members[1], *screen, key);
    }

    EngineRoom room;
    FRef<FComSessionEngineStream> stream;
    FEngineKey key;
    ScriptedGrabber* screen = nullptr;
};

TEST(EngineFaults, ForgedInputOfAnotherClientLeavesTheViewersUndisturbed)
{
    SmallSharing sharing(3);
    ASSERT_TRUE(sharing.start());
    EngineRoom& room = sharing.room;
    Sharer& b = room.members[1];
    Sharer& m = room.members[2];
    FRef<FComSessionEngineStream> stream = sharing.stream;
    const FEngineKey key = sharing.key;
    ScriptedGrabber& screen = *sharing.screen;

    // Frames and slot values under A's key.
    FComSessionEngineDataHeader forged;
    forged.key = key;
    forged.iType = FComSessionEngineDataHeader::FrameData;
    FRef<TFBinary<unsigned char>> junk(new TFBinary<unsigned char>());
    junk->assign(reinterpret_cast<const unsigned char*>("garbage!"), 8);
    EXPECT_TRUE(m.engine->sendData(0, forged, junk));
    forged.iLength = 8;
    EXPECT_TRUE(m.engine->sendDataToSlot(FGStr<wchar_t>(L"ENGINEDATA::IMG:0:0:0"), forged, junk, false, false));
    FComSessionEngineDataHeader removal;
    removal.key = key;
    removal.iType = FComSessionEngineDataHeader::StreamRemoved;
    EXPECT_TRUE(m.engine->sendDataToSlot(FGStr<wchar_t>(L"CURRENTSTREAM"), removal, nullptr, false, false));
    // Broken framing: lengths 0, 23 and 2^31 - 1, each followed by bytes.
    for (const int32_t length : {0, 23, 0x7FFFFFFF}) {
        const std::string bytes = headerBytes(length, FEngineKey(m.id, 0, 1), 3) + std::string(64, 'q');
        EXPECT_TRUE(m.engine->sendTunnelData(0, bytes.data(), static_cast<long>(bytes.size()), true));
    }
    // Streams of its own, past both the cap on its live streams and the cap
    // on the ended keys remembered for it.
    constexpr int ownStreams = 2000;
    static_assert(ownStreams > FComSessionEngine::MaxStreamsPerSharer +
                                   static_cast<int>(FComSessionEngine::MaxRemovedKeysPerSharer));
    for (int instance = 0; instance < ownStreams; ++instance) {
        FComSessionEngineDataHeader own;
        own.key = FEngineKey(m.id, 0, instance);
        own.iType = FComSessionEngineDataHeader::FrameData;
        EXPECT_TRUE(m.engine->sendData(0, own, FRef<TFBinary<unsigned char>>()));
    }
    // Commands for B's (absent) stream and for A's.
    EXPECT_EQ(m.engine->sendCommand(0, FEngineKey(b.id, 1, 1), "NEWVIDEO:1"), 1);
    EXPECT_EQ(m.engine->sendCommand(0, key, ""), 1);
    // A sentinel behind all of it: the viewers have read everything before.
    EXPECT_TRUE(room.slots.waitFor([&] { return stream->CommandsReceived() >= 1; }));
    EXPECT_EQ(stream->CommandsReceived(), 1);
    for (Sharer* viewer : {&b}) {
        EXPECT_TRUE(room.slots.waitFor([&] {
            long ofM = 0;
            const auto streams = viewer->engine->RemoteStreams();
            for (long i = 0; i < streams.getCount(); ++i) {
                ofM += streams[i]->GetKey().iClientId == m.id ? 1 : 0;
            }
            return ofM == FComSessionEngine::MaxStreamsPerSharer;
        }));
        const auto streams = viewer->engine->RemoteStreams();
        for (long i = 0; i < streams.getCount(); ++i) {
            const FEngineKey k = streams[i]->GetKey();
            EXPECT_TRUE(k.iClientId == m.id || k == key) << EngineEvents::keyText(k);
        }
    }
    for (int i = 0; i < 40; ++i) {
        screen.step();
    }
    ASSERT_TRUE(room.converged(b, screen, key));
    EXPECT_TRUE(b.engine->remoteStream(key));
}

// Frame data of the sharer's stream written to one of its engine slots, as
// its codec would write it.
bool writeFrameSlot(Sharer& sharer, const FEngineKey& key, const std::wstring& name,
                    const std::vector<unsigned char>& bytes)
{
    FComSessionEngineDataHeader header;
    header.key = key;
    header.iType = FComSessionEngineDataHeader::FrameData;
    header.iLength = static_cast<int32_t>(bytes.size());
    return sharer.engine->sendDataToSlot(FGStr<wchar_t>(name.c_str()), header,
                                         fMakeBytes(bytes.data(), static_cast<long>(bytes.size())), false, false);
}

// A sharer that writes thousands of slot names its codec does not use, and
// clears what it wrote: its viewers keep only the slots the codec uses, and
// nothing of a cleared one.
TEST(EngineFaults, AViewerKeepsOnlyTheSlotsItsCodecUsesAndDropsClearedOnes)
{
    SmallSharing sharing(2);
    ASSERT_TRUE(sharing.start());
    EngineRoom& room = sharing.room;
    Sharer& a = room.members[0];
    Sharer& b = room.members[1];
    FRef<FComSessionEngineRemoteStream> remote = b.engine->remoteStream(sharing.key);
    ASSERT_TRUE(remote);
    auto* viewer = dynamic_cast<FEngineConferenceDecompressor*>(remote->Decompressor().get());
    ASSERT_NE(viewer, nullptr);
    OffscreenRenderer& renderer = *b.engine->rendererFor(sharing.key);
    using Bytes = std::vector<unsigned char>;
    auto write = [&](const std::wstring& name, const Bytes& bytes) { return writeFrameSlot(a, sharing.key, name, bytes); };
    auto pointerAt = [&](int32_t x, int32_t y) {
        Bytes position(8);
        fWriteLE32(position.data(), x);
        fWriteLE32(position.data() + 4, y);
        EXPECT_TRUE(write(L"ENGINEDATA::CURSORPOS", position));
        return room.slots.waitFor([&] { return renderer.MousePos().x == x && renderer.MousePos().y == y; });
    };
    // The pointer slot behind the others tells that the viewer read them.
    ASSERT_TRUE(pointerAt(1, 1));
    const long held = viewer->heldSlots();
    const long heldBytes = viewer->heldSlotBytes();
    // The 800 × 600 picture: 12 blocks of up to 5 pictures and the side slots.
    EXPECT_LE(held, 12 * 5 + 5);

    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(write(L"ENGINEDATA::JUNK" + std::to_wstring(i), Bytes(2048, static_cast<unsigned char>(i))));
    }
    ASSERT_TRUE(pointerAt(2, 2));
    EXPECT_EQ(viewer->refusedSlots(), 2000);
    EXPECT_EQ(viewer->heldSlots(), held);
    EXPECT_EQ(viewer->heldSlotBytes(), heldBytes);

    // One name cleared, then all of the sharer's engine slots.
    // Written by the test for the sharer, with the word its engine would give.
    TFComSessionSlot<FComSessionSlotKey> cleared(FComSessionSlotKey(L"ENGINEDATA::CURSORPOS", a.id));
    cleared.clearValue();
    ASSERT_TRUE(proveSlot(a, 0, L"ENGINEDATA::CURSORPOS", cleared));
    ASSERT_TRUE(a.engine->setServiceSlot(cleared));
    EXPECT_TRUE(room.slots.waitFor([&] { return viewer->heldSlots() == held - 1; })) << viewer->heldSlots();
    EXPECT_EQ(viewer->heldSlotBytes(), heldBytes - 8);
    ASSERT_TRUE(proveSlot(a, 0, L"ENGINEDATA::*", TFComSessionSlot<FComSessionSlotKey>()));
    ASSERT_TRUE(a.engine->clearServiceSlot(FComSessionSlotKey(L"ENGINEDATA::*", a.id)));
    EXPECT_TRUE(room.slots.waitFor([&] { return viewer->heldSlots() == 0; })) << viewer->heldSlots();
    EXPECT_EQ(viewer->heldSlotBytes(), 0);
}

// A sharer whose 80-byte image slots announce another screen size in every
// batch: its viewer makes one canvas for the first change and, once the
// interval has passed, one for the last, which the engine follows though
// nothing more arrives. The viewer's clock is held still, then moved on.
TEST(EngineFaults, SizeChangesOfASharerAreFollowedAtMostOnceAnIntervalAndTheLastIsShown)
{
    SmallSharing sharing(2);
    ASSERT_TRUE(sharing.start());
    EngineRoom& room = sharing.room;
    Sharer& a = room.members[0];
    Sharer& b = room.members[1];
    FRef<FComSessionEngineRemoteStream> remote = b.engine->remoteStream(sharing.key);
    ASSERT_TRUE(remote);
    auto* viewer = dynamic_cast<FEngineConferenceDecompressor*>(remote->Decompressor().get());
    ASSERT_NE(viewer, nullptr);
    OffscreenRenderer& renderer = *b.engine->rendererFor(sharing.key);
    auto clock = std::make_shared<std::atomic<int64_t>>(int64_t{1} << 40);
    viewer->sizeClock([clock] { return clock->load(); });
    using Bytes = std::vector<unsigned char>;
    auto write = [&](const std::wstring& name, const Bytes& bytes) { return writeFrameSlot(a, sharing.key, name, bytes); };
    const int canvases = renderer.calls("Initialize");
    const int sizes[][2] = {{1024, 768}, {1280, 720}};
    for (int i = 0; i < 20; ++i) {
        FEngineConferenceHeader h;
        h.pictureType = FEngineConferenceHeader::PicturePng;
        h.screenWidth = sizes[i % 2][0];
        h.screenHeight = sizes[i % 2][1];
        h.block = FWinRect(0, 0, 255, 255);
        h.generation = 1;
        h.batch = 1000000 + i;
        h.lastInBatch = 1;
        h.colorMode = 32;
        Bytes slot(80, 0);
        h.write(slot.data());
        ASSERT_TRUE(write(L"ENGINEDATA::IMG:0:0:0", slot));
    }
    Bytes position(8, 0);
    fWriteLE32(position.data(), 3);
    ASSERT_TRUE(write(L"ENGINEDATA::CURSORPOS", position));
    ASSERT_TRUE(room.slots.waitFor([&] { return renderer.MousePos().x == 3; }));
    EXPECT_EQ(renderer.calls("Initialize"), canvases + 1);
    EXPECT_EQ(renderer.xRes(), 1024);

    clock->fetch_add(FEngineSizePace::kIntervalMs);
    EXPECT_TRUE(room.slots.waitFor([&] { return renderer.xRes() == 1280 && renderer.yRes() == 720; }))
        << renderer.xRes() << " × " << renderer.yRes();
    EXPECT_EQ(renderer.calls("Initialize"), canvases + 2);
    EXPECT_EQ(viewer->refusedSlots(), 0);
}

}  // namespace

namespace {

// --- Colour modes 16 and 8 ----------------------------------------------------------------

// PSNR of the viewer's picture against the screen, in dB (99 when equal).
double psnr(const std::vector<uint32_t>& screen, const std::vector<uint32_t>& picture)
{
    if (screen.size() != picture.size() || screen.empty()) {
        return 0;
    }
    double sum = 0;
    for (size_t i = 0; i < screen.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            const int d = static_cast<int>((screen[i] >> shift) & 0xFF) - static_cast<int>((picture[i] >> shift) & 0xFF);
            sum += d * d;
        }
    }
    if (sum == 0) {
        return 99;
    }
    const double mse = sum / (3.0 * static_cast<double>(screen.size()));
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool writeScreenPpm(const std::string& path, const std::vector<uint32_t>& pixels, int width, int height)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    for (uint32_t p : pixels) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        std::fwrite(rgb, 1, 3, f);
    }
    return std::fclose(f) == 0;
}

// ImageMagick's PSNR of two pictures.
double comparePsnr(const std::string& a, const std::string& b)
{
    const std::string command = "compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char text[256] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, pipe);
    ::pclose(pipe);
    const std::string out(text, n);
    if (out.rfind("inf", 0) == 0) {
        return 99;
    }
    double value = -1;
    return std::sscanf(out.c_str(), "%lf", &value) == 1 ? value : -1;
}

// Of the sharer's base block pictures that are GIF, as the viewer reads them
// from its session: how many there are, and how many pixels of them the
// viewer's picture draws otherwise than the screen.
struct GifBlocks {
    int blocks = 0;
    long differing = 0;
};

GifBlocks gifBlocks(EngineRoom& room, Sharer& viewer, int owner, const std::vector<uint32_t>& screen,
                    const std::vector<uint32_t>& picture, int width)
{
    const std::wstring images = L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}:ENGINEDATA::IMG:";
    GifBlocks out;
    for (const auto& slot : room.slots.table(room.sessionId)) {
        if (slot.clientId != owner || slot.name.compare(0, images.size(), images) != 0 ||
            slot.name.substr(slot.name.rfind(L':')) != L":0") {
            continue;  // not a block's base picture
        }
        const TFBinary<unsigned char> value = viewer.client->session->getSlotData(
            FComSessionSlotKey(slot.name.c_str(), owner), TFBinary<unsigned char>());
        if (value.Size() < 24 + FEngineConferenceHeader::kSize) {
            continue;
        }
        FEngineConferenceHeader header;
        header.read(value.Data() + 24);
        if (header.pictureType != FEngineConferenceHeader::PictureGif) {
            continue;
        }
        ++out.blocks;
        for (int y = header.block.top; y <= header.block.bottom; ++y) {
            for (int x = header.block.left; x <= header.block.right; ++x) {
                const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
                out.differing += at >= picture.size() || (picture[at] & 0xFFFFFF) != screen[at] ? 1 : 0;
            }
        }
    }
    return out;
}

TEST(RemoteColourMode, TheViewersRequestIsReportedUntilThePicturesCarryItAndThenThePicturesAre)
{
    SmallSharing sharing(2);
    ASSERT_TRUE(sharing.start());
    EngineRoom& room = sharing.room;
    Sharer& b = room.members[1];
    FRef<FComSessionEngineStream> stream = sharing.stream;
    const FEngineKey key = sharing.key;
    ScriptedGrabber& screen = *sharing.screen;
    FRef<FComSessionEngineRemoteStream> viewed = b.engine->remoteStream(key);
    ASSERT_TRUE(viewed);
    ASSERT_EQ(viewed->Decompressor()->ColorMode(), FEngineImageColorMode32);
    EXPECT_EQ(viewed->ColorMode(), FEngineImageColorMode32);
    auto picturesIn = [&](FEngineImageColorMode mode) {
        for (int i = 0; i < 20; ++i) {
            screen.step();
        }
        return room.slots.waitFor([&] { return viewed->Decompressor()->ColorMode() == mode; }, kWaitMs);
    };

    // The viewer's request is reported at once, whatever the pictures are.
    viewed->ColorMode(FEngineImageColorMode16);
    EXPECT_EQ(viewed->ColorMode(), FEngineImageColorMode16);
    ASSERT_TRUE(room.slots.waitFor([&] { return stream->Compressor()->ColorMode() == FEngineImageColorMode16; },
                                   kWaitMs));
    ASSERT_TRUE(picturesIn(FEngineImageColorMode16));
    EXPECT_EQ(viewed->ColorMode(), FEngineImageColorMode16);

    // Carried by the pictures, the request is over: the sharer's own change
    // back is what the viewer reports once its pictures arrive.
    stream->Compressor()->ColorMode(FEngineImageColorMode32);
    ASSERT_TRUE(picturesIn(FEngineImageColorMode32));
    EXPECT_EQ(viewed->ColorMode(), FEngineImageColorMode32);
    EXPECT_TRUE(room.converged(b, screen, key));
}

struct ModeCase {
    const char* name;
    int mode;
    bool fromSlot;  // "DEFCOLORMODE" of the master, else the compressor's own setting
    double floorDb;
};

class LossyModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LossyModes, ThePictureStaysAboveItsPsnrFloor)
{
    const ModeCase mode = GetParam();
    RoomOptions options;
    options.width = 1366;
    options.height = 768;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    if (mode.fromSlot) {
        ASSERT_TRUE(a.client->session->setSlotData(FComSessionSlotKey(L"DEFCOLORMODE", 0), mode.mode));
    }
    FRef<FComSessionEngineStream> stream = share(a, FComSessionEngineStreamConference);
    ASSERT_TRUE(stream);
    if (!mode.fromSlot) {
        stream->Compressor()->ColorMode(static_cast<FEngineImageColorMode>(mode.mode));
    }
    EXPECT_EQ(stream->Compressor()->ColorMode(), mode.mode);
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    for (int i = 0; i < 100; ++i) {
        screen.step();
    }
    // Quiet: every GIF block the viewer holds is drawn exactly, the rest of
    // the picture no worse than the floor.
    double db = 0;
    GifBlocks gif;
    ASSERT_TRUE(room.slots.waitFor([&] {
        OffscreenRenderer* renderer = b.engine->rendererFor(stream->Key());
        if (renderer == nullptr) {
            return false;
        }
        const std::vector<uint32_t> picture = renderer->picture();
        db = psnr(screen.screen(), picture);
        gif = gifBlocks(room, b, a.id, screen.screen(), picture, options.width);
        return db >= mode.floorDb && gif.blocks > 0 && gif.differing == 0;
    })) << "PSNR " << db << ", " << gif.blocks << " GIF blocks, " << gif.differing << " of their pixels differ";
    // A folder of this run's own: other runs of the suite on the machine
    // write pictures of the same names.
    TempDir dir("kmo-engine-modes");
    ASSERT_TRUE(dir.ok());
    const std::string screenPath = dir.file("screen.ppm");
    const std::string viewerPath = dir.file("viewer.ppm");
    ASSERT_TRUE(writeScreenPpm(screenPath, screen.screen(), options.width, options.height));
    ASSERT_TRUE(b.engine->rendererFor(stream->Key())->writePpm(viewerPath));
    EXPECT_GE(comparePsnr(screenPath, viewerPath), mode.floorDb);
}

INSTANTIATE_TEST_SUITE_P(Modes, LossyModes,
                         ::testing::Values(ModeCase{"Slot16", 16, true, 28.0}, ModeCase{"Slot8", 8, true, 26.0},
                                           ModeCase{"Compressor16", 16, false, 28.0},
                                           ModeCase{"Compressor8", 8, false, 26.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The relay passes bytes unchanged, so a participant can have it deliver a
// packet in another's name. A slot proof that came that way would make the
// receiver believe a flag the third participant wrote in the other's name.
TEST(EngineFaults, ASlotProofOnTheRelayInAnothersNameMakesNoSlotBelieved)
{
    EngineRoom room(onTheRelay(false));
    Sharer& a = room.add();
    Sharer& b = room.add();
    Sharer& c = room.add();
    ASSERT_EQ(a.client->liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
    EngineEvents eventsOfA(*a.engine);
    EngineSlot slot(FComSessionSlotKey(L"RECORDING", b.id));
    slot = true;
    const std::vector<TFBinary<unsigned char>> payloads =
        FEngineSlotProofs::encode({FEngineSlotProofs::Entry{L"RECORDING", FEngineSlotProofs::digestOf(&slot)}});
    ASSERT_EQ(payloads.size(), 1u);
    FComSessionEngineDataHeader header;
    header.key = FEngineKey(b.id, 0, 0);
    header.iType = FComSessionEngineDataHeader::SlotProofs;
    injectOnTheRelay(room, a, b.id, header, payloads[0].Data(), static_cast<size_t>(payloads[0].Size()));
    ASSERT_TRUE(room.slots.waitFor([&] { return droppedUnproven(a, b.id); }));
    ASSERT_TRUE(c.engine->setServiceSlot(slot));
    // c's own stream announcement follows on its link, proven by c through
    // the server: once a has it, a has read the forged flag.
    const FEngineKey mark(c.id, 1, 701);
    c.engine->updateStreamSlot(mark, false, FEngineDataHeader::SuggestedViewModeDefault);
    ASSERT_TRUE(room.slots.waitFor([&] { return static_cast<bool>(a.engine->remoteStream(mark)); }));
    for (const std::string& line : eventsOfA.lines()) {
        EXPECT_NE(line, "recording 01") << "a believes b records, on c's word in b's name";
    }
}

}  // namespace
