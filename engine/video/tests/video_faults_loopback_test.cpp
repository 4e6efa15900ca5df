// What peers may send a camera-video receiver, through the loopback session
// server while a real stream runs: camera items from client ids that are no
// participants (one, and a flood of them), items of random bytes, and frame
// buffers whose records do not add up. None may crash the receiver, make it
// keep a decoder for a stranger, or disturb the real stream.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "video_room.h"

namespace FSpace::Testing {
using Server::LoopbackSessionSlots;
namespace {

using namespace std::chrono_literals;

void appendRecord(TFBinary<unsigned char>& out, int32_t length, const std::vector<unsigned char>& unit)
{
    const uint32_t n = static_cast<uint32_t>(length);
    const unsigned char bytes[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                    static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    out.append(bytes, 4);
    if (!unit.empty())
        out.append(unit.data(), static_cast<long>(unit.size()));
}

TEST(VideoFaults, StrangersRandomBytesAndBadRecordsLeaveTheRealStreamAlone)
{
    VideoRoom v({.encrypted = false, .fast = false, .yuv = {true, true, true}});
    VideoSide& a = v.sides[0];
    VideoSide& b = v.sides[1];
    VideoSide& c = v.sides[2];
    a.ctrl->setQuality(1);
    size_t sent = 0;
    auto frame = [&] {
        ASSERT_TRUE(v.waitSendable(a, static_cast<int>(sent)));
        ASSERT_TRUE(a.ctrl->sendMP4(cameraSurface(320, 240, 30, static_cast<int>(sent % 30))));
        ++sent;
        ASSERT_TRUE(v.waitFor([&] { return b.callback->pictures(a.uid()).size() >= sent; }));
        v.clock.advance(33ms);
    };
    frame();
    // A's first item as the server stored it: the template of the strangers' items.
    const auto relayed = v.r.slots.relayed(v.r.sessionId);
    ASSERT_EQ(relayed.size(), 1u);
    LoopbackSessionSlots::Slot item = relayed[0].slot;

    // A camera item of a client id that is in no session, then a flood of such ids.
    item.clientId = 999999;
    ASSERT_TRUE(v.r.slots.writeAs(a.member->client->link, item));
    frame();
    for (int k = 0; k < 2000; ++k) {
        item.clientId = 1000000 + k;
        ASSERT_TRUE(v.r.slots.writeAs(a.member->client->link, item));
    }
    frame();
    // A still picture of a stranger: no stream either.
    item.clientId = 999998;
    const std::wstring photoKey = FComSessionPicture::encodeKey(L"photo", 0).c_str();
    item.name = item.name.substr(0, item.name.find(L':') + 1) + photoKey;
    TFBinary<unsigned char> still =
        FComSessionPicture::pictureValue(testPictureBytes(2, 2, 5), testCodecGuid(0));
    item.content.assign(reinterpret_cast<const char*>(still.Data()), static_cast<size_t>(still.Size()));
    item.binaryLength = static_cast<int>(still.Size());
    ASSERT_TRUE(v.r.slots.writeAs(a.member->client->link, item));
    ASSERT_TRUE(v.waitFor([&] { return PictureRoom::has(b.member->events, "received 999998 photo"); }));
    frame();

    // C, a participant, sends random bytes and frame buffers that do not add up.
    FComSessionPicture& cs = *c.member->service;
    std::mt19937 random(42);
    const size_t lengths[] = {1, 2, 5, 17, 100, 4096, 65536};
    int name = 0;
    auto fromC = [&](TFBinary<unsigned char>& payload) {
        const std::wstring n = wide(frameName(name++ % 10));
        ASSERT_TRUE(v.waitFor([&] { return cs.canSendPicture(n.c_str()); }));
        cs.sendPicture(n.c_str(), payload, FGUID(), 0);
    };
    for (size_t length : lengths) {
        TFBinary<unsigned char> junk;
        std::vector<unsigned char> bytes(length);
        for (auto& byte : bytes)
            byte = static_cast<unsigned char>(random());
        junk.append(bytes.data(), static_cast<long>(bytes.size()));
        fromC(junk);
        frame();
    }
    const std::vector<unsigned char> unit = {0x65, 0x88, 0x84, 0x00, 0x33};
    const int32_t badLengths[] = {-1, 0x7FFFFFFF, 6};  // negative, beyond everything, past the end
    for (int32_t bad : badLengths) {
        TFBinary<unsigned char> payload;
        const unsigned char flag = 1;
        payload.append(&flag, 1);
        appendRecord(payload, bad, unit);
        fromC(payload);
        frame();
    }
    TFBinary<unsigned char> cut;
    const unsigned char flagAndHalfLength[3] = {0, 0x10, 0x00};
    cut.append(flagAndHalfLength, 3);
    fromC(cut);
    frame();
    // Once B's service has raised every item of C, A's next frame (on the same
    // receiving path, after them) shows that the controller has handled them.
    const std::string cid = std::to_string(c.id());
    ASSERT_TRUE(v.waitFor([&] { return b.member->events.starting("unknown " + cid + " ").size() >= 11; }));
    frame();

    // The real stream: every frame, one stream, no other sender's pictures.
    const std::string aid = std::to_string(a.id());
    EXPECT_EQ(b.callback->pictures(a.uid()).size(), sent);
    EXPECT_EQ(b.callback->count("new "), 1u);
    EXPECT_EQ(b.callback->count("new " + aid + " 320 240"), 1u);
    EXPECT_TRUE(b.callback->pictures(c.uid()).empty());
    for (const VideoCall& call : b.callback->calls())
        EXPECT_TRUE(call.client == a.uid() || call.client == c.uid()) << call.line;
    EXPECT_EQ(b.callback->count("jpeg "), 0u);
    // Decoders exist for the two participants that sent camera items, for no stranger.
    ScratchFolder logs;
    logs.useAsLogFolder();
    {
        LogCapture log;
        b.ctrl->traceStreams(true);
        EXPECT_EQ(log.count("Creating FH264Decoder trace file"), 2u);
        b.ctrl->traceStreams(false);
    }
    logs.release();
}

}  // namespace
}  // namespace FSpace::Testing
