// The engine channel on one engine over a real session: the writer's bytes,
// the reader that cuts whole messages out of each client's bytes, the
// dispatch by message type, and the framing and key rules for peer input.

#include <gtest/gtest.h>

#include "FEngineSimpleCodec.h"
#include "engine_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Journals every dispatched message before the engine handles it.
class DispatchEngine : public TestSessionEngine {
public:
    using TestSessionEngine::TestSessionEngine;
    void onDataReceived(int clientId, const FComSessionEngineDataHeader& header,
                        FRef<TFBinary<unsigned char>> payload) override
    {
        const std::string bytes = payload ? std::string(reinterpret_cast<const char*>(payload->Data()),
                                                        static_cast<size_t>(payload->Size()))
                                          : std::string();
        journal.add(std::to_string(clientId) + " type " + std::to_string(header.iType) + " len " +
                    std::to_string(header.iLength) + " payload " + bytes);
        TestSessionEngine::onDataReceived(clientId, header, payload);
    }
    void onStreamCommandReceived(int clientId, const FComSessionEngineDataHeader& header, const char* text) override
    {
        journal.add(std::to_string(clientId) + " command [" + text + "]");
        TestSessionEngine::onStreamCommandReceived(clientId, header, text);
    }
    Journal journal;
};

using Room = EngineOnSessionT<DispatchEngine>;

std::string message(int type, const std::string& payload, const FEngineKey& key = FEngineKey(2, 0, 1))
{
    return headerBytes(static_cast<int32_t>(24 + payload.size()), key, type) + payload;
}

TEST(EngineChannel, SendDataWritesTheHeaderBeforeThePayloadThroughTheTunnel)
{
    Room room;
    FComSessionEngineDataHeader header;
    header.key = FEngineKey(7, 1, 12);
    header.iType = FComSessionEngineDataHeader::FrameData;
    FRef<TFBinary<unsigned char>> payload(new TFBinary<unsigned char>());
    std::string hundred(100, '\0');
    for (size_t i = 0; i < hundred.size(); ++i) {
        hundred[i] = static_cast<char>(i * 7);
    }
    payload->assign(reinterpret_cast<const unsigned char*>(hundred.data()), 100);
    room.s.tunnel->sent();
    EXPECT_TRUE(room.engine->sendData(0, header, payload));
    EXPECT_EQ(header.iLength, 124);
    FComSessionEngineDataHeader empty;
    empty.key = FEngineKey(7, 1, 12);
    empty.iType = FComSessionEngineDataHeader::Command;
    EXPECT_TRUE(room.engine->sendData(0, empty, FRef<TFBinary<unsigned char>>()));
    EXPECT_EQ(empty.iLength, 24);

    const auto sent = room.s.tunnel->sent();
    ASSERT_EQ(sent.size(), 2u);
    const std::string golden("\x7c\0\0\0\x07\0\0\0\x01\0\0\0\x0c\0\0\0\x03\0\0\0\0\0\0\0", 24);
    EXPECT_EQ(sent[0].target, 0);
    EXPECT_EQ(sent[0].channel, 4663);
    EXPECT_EQ(sent[0].type, FComSessionTunnel::Reliable);
    EXPECT_EQ(sent[0].bytes, golden + hundred);
    EXPECT_EQ(sent[1].bytes, std::string("\x18\0\0\0\x07\0\0\0\x01\0\0\0\x0c\0\0\0\x05\0\0\0\0\0\0\0", 24));
}

TEST(EngineChannel, TheReaderTakesOnlyWholeMessagesInOrder)
{
    Room room;
    // 23 bytes: nothing taken, nothing dispatched.
    const std::string first = message(4, "one");
    room.channel(2, first.substr(0, 23));
    EXPECT_TRUE(room.engine->journal.lines().empty());
    // The rest of the first, a second whole one, and 10 bytes of a third.
    const std::string second = message(1, "");
    const std::string third = message(2, std::string(40, 'x'));
    room.channel(2, first.substr(23) + second + third.substr(0, 10));
    EXPECT_EQ(room.engine->journal.lines(),
              (std::vector<std::string>{"2 type 4 len 27 payload one", "2 type 1 len 24 payload "}));
    // A header whose length announces more waits for the rest.
    room.channel(2, third.substr(10, 30));
    EXPECT_EQ(room.engine->journal.lines().size(), 2u);
    room.channel(2, third.substr(40));
    EXPECT_EQ(room.engine->journal.lines().back(), "2 type 2 len 64 payload " + std::string(40, 'x'));
    // Types 1, 2 and 4 made no stream.
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_TRUE(room.events->lines().empty());
    // Each client's bytes are cut apart on their own.
    room.channel(3, message(4, "a", FEngineKey(3, 0, 1)).substr(0, 12));
    room.channel(2, message(4, "b"));
    EXPECT_EQ(room.engine->journal.lines().back(), "2 type 4 len 25 payload b");
}

TEST(EngineChannel, FrameDataMakesAndAnnouncesTheStreamBeforeItIsDrawn)
{
    Room room;
    FRef<FEngineImageGrabber> grabber(new ScriptedGrabber(96, 64, 3));
    FRef<FClipboardSplitterManager> splitters(new FClipboardSplitterManager(50000));
    FEngineSimpleCompressor compressor(grabber, splitters);
    compressor.BeginNewVideo(-1);
    FRef<TFBinary<unsigned char>> frame = compressor.GetNextFrame();
    ASSERT_TRUE(frame && frame->Size() > 0);
    const FEngineKey key(2, 0, 40);
    int drawnWhenAdded = -1;
    room.events->onAdded = [&](FRef<FComSessionEngineRemoteStream> stream) {
        drawnWhenAdded = dynamic_cast<OffscreenRenderer&>(*stream->Renderer()).calls("PutFrameData");
    };
    room.channel(2, message(3, std::string(reinterpret_cast<const char*>(frame->Data()),
                                           static_cast<size_t>(frame->Size())),
                            key));
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/0/40"}));
    EXPECT_EQ(drawnWhenAdded, 0);
    OffscreenRenderer* renderer = room.engine->rendererFor(key);
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->RenderMode(), FEngineImageRenderModeScaled);
    ScriptedGrabber& screen = dynamic_cast<ScriptedGrabber&>(*grabber);
    EXPECT_EQ(renderer->differingFrom(screen.screen(), 96, 64), 0);
    // The same key again reaches the same stream.
    room.channel(2, message(3, "", key));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 1);
    EXPECT_EQ(room.events->lines().size(), 1u);
}

TEST(EngineChannel, CommandsReachOnlyTheSharerTheyName)
{
    Room room;
    FRef<FComSessionEngineStream> local =
        room.engine->createStream(FComSessionEngineStreamConference, FRef<FEngineApplicationFilter>(), 0, -1);
    ASSERT_TRUE(local);
    // An empty command for this client's stream reaches it as empty text.
    room.channel(2, message(5, "", FEngineKey(1, 1, local->Key().iInstanceId)));
    EXPECT_EQ(room.engine->journal.starting("2 command"), (std::vector<std::string>{"2 command []"}));
    EXPECT_EQ(local->CommandsReceived(), 1);
    // A command for another sharer is taken and dropped.
    room.channel(3, message(5, "NEWVIDEO:1", FEngineKey(2, 1, 9)));
    EXPECT_EQ(room.engine->journal.starting("3 command").size(), 0u);
    EXPECT_EQ(local->CommandsReceived(), 1);
    room.channel(3, message(5, "NEWVIDEO:1", FEngineKey(1, 1, 9)));
    EXPECT_EQ(room.engine->journal.starting("3 command"), (std::vector<std::string>{"3 command [NEWVIDEO:1]"}));
    EXPECT_EQ(local->CommandsReceived(), 2);
    room.engine->removeStream();
    // Without a local stream a command is dropped without reply.
    room.s.tunnel->sent();
    const size_t before = room.s.tunnel->sent().size();
    room.channel(2, message(5, "x", FEngineKey(1, 1, 1)));
    EXPECT_EQ(room.s.tunnel->sent().size(), before);
}

TEST(EngineChannel, LostFramingDiscardsWhatWaitsAndLaterBytesStartAgain)
{
    struct Case {
        const char* name;
        int32_t length;
    };
    const Case cases[] = {{"zero", 0}, {"twenty-three", 23}, {"negative", -5}, {"huge", 0x7FFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Room room;
        std::string bad = headerBytes(c.length, FEngineKey(2, 0, 1), 3) + std::string(100, 'z');
        room.channel(2, bad);
        EXPECT_TRUE(room.engine->journal.lines().empty());
        EXPECT_EQ(room.s.session->takeReceived(2, 4663), "");
        EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
        // The next message is read from its own start.
        room.channel(2, message(4, "ok"));
        EXPECT_EQ(room.engine->journal.lines(), (std::vector<std::string>{"2 type 4 len 26 payload ok"}));
    }
}

TEST(EngineChannel, FrameDataUnderAnotherClientsKeyIsDropped)
{
    Room room;
    room.channel(3, message(3, "forged", FEngineKey(2, 0, 5)));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_TRUE(room.events->lines().empty());
    // Stream type 2 and unknown types make no stream either.
    room.channel(2, message(3, "x", FEngineKey(2, 2, 5)));
    room.channel(2, message(3, "x", FEngineKey(2, 9, 5)));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    // A key of a client that is not in the session makes no stream.
    room.channel(9, message(3, "x", FEngineKey(9, 0, 5)));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_TRUE(room.events->lines().empty());
}

}  // namespace
