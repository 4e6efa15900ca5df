// The local stream, the send thread and the engine slots on one engine over
// a real session: creating and replacing the local stream, the colour mode,
// joins, pending slot groups, the send thread's signals and shutdown, and
// the router that makes, updates and ends remote streams.

#include <gtest/gtest.h>

#include "engine_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Room = EngineOnSession;

// The result is empty when the engine makes no stream, so callers test it before use. Any earlier
// local stream is replaced by this call, and the type defaults to conference because most cases
// here do not depend on the codec.
FRef<FComSessionEngineStream> share(Room& room, FComSessionEngineStreamType type = FComSessionEngineStreamConference)
{
    return room.engine->createStream(type, FRef<FEngineApplicationFilter>(), 0, -1);
}

// Uses the same client/type/instance text as the event journal, so FEngineKey(2, 1, 7) reads
// "2/1/7" in written lines and in raised events alike.
std::string keyText(const FEngineKey& key)
{
    return EngineEvents::keyText(key);
}

// Answers the engine's question before sharing for as long as the object lives. It keeps a
// reference to the engine and unhooks itself in the destructor, so it has to be declared after the
// room and die before it.
class Refuser {
public:
    explicit Refuser(FComSessionEngine& engine) : m_engine(engine)
    {
        engine.BeforeShareControl.add(new Delegate(this, &Refuser::ask));
    }
    // The delegate passed here is a second object for the same target and method, so the removal
    // relies on the two comparing equal, not on being the same pointer.
    ~Refuser() { m_engine.BeforeShareControl.remove(new Delegate(this, &Refuser::ask)); }
    bool refuse = true;

private:
    using Delegate = FEventDelegate<Refuser, FComSessionEngine, FComSessionEngine::BeforeShareControlArg>;
    void ask(FComSessionEngine*, FComSessionEngine::BeforeShareControlArg& arg)
    {
        // Both flags must arrive clear; otherwise a refusal could come from somewhere other than
        // this handler, and the tests using it would prove nothing.
        EXPECT_FALSE(arg.bRefuseSharing);
        EXPECT_FALSE(arg.bRefuseControl);
        arg.bRefuseSharing = refuse;
    }
    FComSessionEngine& m_engine;
};

// --- The local stream ------------------------------------------------------------

TEST(EngineLocalStream, ARefusalKeepsTheOldStreamAndWritesNothing)
{
    Room room;
    FRef<FComSessionEngineStream> first = share(room);
    ASSERT_TRUE(first);
    // Drops the lines of the first share, so that the empty list checked at the end speaks for the
    // refused call alone.
    room.s.session->clearSlotRecords();
    Refuser refuser(*room.engine);
    // The question has to be asked before the old stream is touched. If the removal ran first,
    // LocalStream would be lost and a CURRENTSTREAM line of type 2 would have been written.
    EXPECT_FALSE(share(room));
    EXPECT_EQ(room.engine->LocalStream().get(), first.get());
    EXPECT_TRUE(room.written().empty());
}

TEST(EngineLocalStream, ASecondStreamClearsTheOldSlotsAndAnnouncesRemovalFirst)
{
    Room room;
    FRef<FComSessionEngineStream> first = share(room);
    ASSERT_TRUE(first);
    // Written lines hold the slot name and its data type, 2 for a boolean and 32 for binary.
    // CURRENTSTREAM adds the header type, 1 for a start and 2 for a removal, and the key.
    // "CURRENTSTREAM 32 1 " plus this key is therefore the start of the first stream.
    const std::string firstKey = keyText(first->Key());
    // The removal of the (absent) old stream reassigns the recorders first.
    EXPECT_EQ(room.written(),
              (std::vector<std::string>{"RECORDING 2", "CURRENTSTREAM 32 1 " + firstKey, "RECORDING 2"}));
    // One pass publishes the first picture's slots.
    room.engine->onReallyReadyToSend();
    // The pass runs on the send thread, so the test has to wait for it. Without published picture
    // slots the second share would have nothing to empty, and the count of cleared slots below
    // would stay 0.
    ASSERT_TRUE(room.engine->waitPasses(1));
    ASSERT_FALSE(room.writtenStarting("ENGINEDATA::IMG:").empty());
    room.s.session->clearSlotRecords();
    room.s.packager->clearSent();

    FRef<FComSessionEngineStream> second = share(room);
    ASSERT_TRUE(second);
    // A new instance id is essential: receivers never show a key again once it has ended, so a
    // replacement under the old key would stay invisible to them.
    EXPECT_NE(second->Key().iInstanceId, first->Key().iInstanceId);
    EXPECT_EQ(second->Key().iClientId, 1);
    const std::vector<std::string> lines = room.written();
    // Each slot of the old compressor emptied, then the two announcements.
    std::vector<std::string> announcements;
    size_t cleared = 0;
    for (const std::string& line : lines) {
        if (line.compare(0, 12, "ENGINEDATA::") == 0) {
            // An emptied slot is written with data type 1, so its line ends in " 1", where one
            // still holding a picture would end in " 32".
            EXPECT_EQ(line.substr(line.size() - 2), " 1") << line;
            EXPECT_TRUE(announcements.empty()) << "cleared after an announcement: " << line;
            ++cleared;
        } else if (line.compare(0, 13, "CURRENTSTREAM") == 0) {
            announcements.push_back(line);
        }
    }
    EXPECT_GT(cleared, 0u);
    EXPECT_EQ(announcements, (std::vector<std::string>{"CURRENTSTREAM 32 2 " + firstKey,
                                                       "CURRENTSTREAM 32 1 " + keyText(second->Key())}));
    // However many slots were emptied, a single SessionClearSlot record leaves the session for all
    // of them.
    EXPECT_EQ(room.sentRecords("SessionClearSlot"), 1u);
}

TEST(EngineLocalStream, TheDefaultColourModeAppliesOnlyForKnownModes)
{
    struct Case {
        int slot;
        int expected;
    };
    // 16 and 8 are taken as they are. 24 and 0 are not accepted as modes and both end up as 32.
    // Each case gets its own room, so no slot value or stream carries over to the next.
    for (const Case c : {Case{16, 16}, Case{8, 8}, Case{24, 32}, Case{0, 32}}) {
        SCOPED_TRACE(c.slot);
        Room room;
        EngineSlot mode(FComSessionSlotKey(L"DEFCOLORMODE", 0));
        mode = c.slot;
        // The slot has to be in place before the share, because the mode is checked on the
        // compressor which that call creates.
        room.s.session->setLocalSlotData(mode);
        FRef<FComSessionEngineStream> stream = share(room);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->Compressor()->ColorMode(), c.expected);
    }
}

TEST(EngineLocalStream, AJoinStartsANewVideoOnlyForTheSimpleCodec)
{
    for (const FComSessionEngineStreamType type : {FComSessionEngineStreamSimple, FComSessionEngineStreamConference}) {
        SCOPED_TRACE(type);
        Room room;
        ASSERT_TRUE(share(room, type));
        ScriptedGrabber* grabber = room.engine->lastScriptedGrabber();
        ASSERT_NE(grabber, nullptr);
        // The baseline is taken after the stream exists, so invalidations made while it was being
        // set up do not count as caused by the join.
        const int before = grabber->invalidateCount();
        // Client 4 is not among the three the room starts with, so this update is a real join
        // while the stream is running.
        receive(room.s, updateXml(ClientSpec(4, L"late")));
        if (type == FComSessionEngineStreamSimple) {
            EXPECT_GT(grabber->invalidateCount(), before);
        } else {
            EXPECT_EQ(grabber->invalidateCount(), before);
        }
    }
}

TEST(EngineLocalStream, StreamsAreRefusedWithoutTypeGrabberOrClientId)
{
    Room room;
    // This type is turned down before anything is written. The missing grabber below fails later,
    // once the recorders have been reassigned, and so leaves one line behind.
    EXPECT_FALSE(share(room, FComSessionEngineStreamNone));
    EXPECT_TRUE(room.written().empty());
    // A platform without a grabber: no stream, but the recording assignment ran.
    Room bare(1 << 20, Room::quickTiming(), nullptr);
    EXPECT_FALSE(share(bare));
    EXPECT_EQ(bare.written(), (std::vector<std::string>{"RECORDING 2"}));
}

TEST(EngineLocalStream, RemovingWithoutAStreamOnlyReassignsTheRecorders)
{
    Room room;
    room.engine->removeStream();
    EXPECT_EQ(room.written(), (std::vector<std::string>{"RECORDING 2"}));
    ASSERT_TRUE(share(room));
    room.s.session->clearSlotRecords();
    room.engine->removeStream();
    EXPECT_FALSE(room.engine->LocalStream());
    // The two counts belong together: one CURRENTSTREAM line in all, and one of header type 2,
    // mean that the removal was announced and no new start was.
    EXPECT_EQ(room.writtenStarting("CURRENTSTREAM").size(), 1u);
    EXPECT_EQ(room.writtenStarting("CURRENTSTREAM 32 2").size(), 1u);
}

// --- The send thread ----------------------------------------------------------------

TEST(EngineSendThread, APendingGroupHoldsEverythingUntilItsJobCompletes)
{
    // The packager takes nothing: the group's values are lost with their
    // jobs, so no completion comes until the test reports one.
    Room room;
    ASSERT_TRUE(share(room));
    room.s.session->clearSlotRecords();
    room.s.packager->refuseSends(true);
    room.engine->onReallyReadyToSend();
    ASSERT_TRUE(room.engine->waitPasses(1));
    const int pending = room.engine->PendingSlotJob();
    // A nonzero value is the job id the open slot group waits for; 0 means that no group is
    // waiting.
    ASSERT_NE(pending, 0);
    const size_t written = room.written().size();
    ASSERT_GT(written, 0u);
    // Moves the grabber on so that the next passes have something new to send. Without it, an
    // unchanged number of written slots would not show that they were held back.
    room.engine->lastScriptedGrabber()->step();

    // Pass numbers count from the engine's start, hence 2 and 3 after the first pass. Each signal
    // waits for its own pass, since signals given while one is running merge into a single further
    // pass.
    for (long pass = 2; pass <= 3; ++pass) {
        room.engine->onReallyReadyToSend();
        ASSERT_TRUE(room.engine->waitPasses(pass));
    }
    EXPECT_EQ(room.written().size(), written);
    EXPECT_EQ(room.sentMessages(FComSessionEngineDataHeader::FrameData), 0u);
    // The packager has to accept frames again before the job is completed, or the record that ends
    // the group would be refused and could not be counted.
    room.s.packager->refuseSends(false);
    // A lower id changes nothing; the pending one ends the group.
    room.engine->onSessionJobCompleted(pending - 1);
    EXPECT_EQ(room.engine->PendingSlotJob(), pending);
    EXPECT_EQ(room.sentRecords("SessionEndUpdateSlots"), 0u);
    // The group is ended inside this call, so the pending id and the record can be checked
    // straight away without waiting for the send thread.
    room.engine->onSessionJobCompleted(pending);
    EXPECT_EQ(room.engine->PendingSlotJob(), 0);
    EXPECT_EQ(room.sentRecords("SessionEndUpdateSlots"), 1u);
    room.engine->onReallyReadyToSend();
    ASSERT_TRUE(room.engine->waitPasses(4));
    EXPECT_GT(room.written().size(), written);
}

TEST(EngineSendThread, AGroupWhoseCompletionNeverComesIsGivenUp)
{
    FComSessionEngine::Timing timing = Room::quickTiming();
    // With a ready wait of 50 ms, the thread goes through roughly four empty waits before the 200
    // ms are over, which also leaves time to see the group pending first.
    timing.stallTimeoutMs = 200;
    Room room(1 << 20, timing);
    ASSERT_TRUE(share(room));
    room.s.packager->refuseSends(true);
    room.engine->onReallyReadyToSend();
    ASSERT_TRUE(room.engine->waitPasses(1));
    ASSERT_NE(room.engine->PendingSlotJob(), 0);
    room.s.packager->refuseSends(false);
    // The send thread's own waits find the stall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Nothing signals the engine in this loop, so only its idle waits can end the group. The
    // deadline keeps a failure from hanging the run; the checks after the loop then report it.
    while (room.engine->PendingSlotJob() != 0 && std::chrono::steady_clock::now() < deadline) {
        room.engine->waitIdles(room.engine->idles() + 1);
    }
    EXPECT_EQ(room.engine->PendingSlotJob(), 0);
    EXPECT_EQ(room.sentRecords("SessionEndUpdateSlots"), 1u);
}

TEST(EngineSendThread, AGroupWhoseLastWriteQueuesNothingEndsAtOnce)
{
    Room room;
    ASSERT_TRUE(share(room));
    room.s.packager->clearSent();
    // Every write is refused: no job id comes back to wait for.
    room.s.session->scriptSetSlotResult(false);
    room.engine->onReallyReadyToSend();
    ASSERT_TRUE(room.engine->waitPasses(1));
    // The scripted session records a write even when it answers with failure, so this shows that
    // the pass did try to publish its slots.
    ASSERT_FALSE(room.writtenStarting("ENGINEDATA::IMG:").empty());
    EXPECT_EQ(room.engine->PendingSlotJob(), 0);
    EXPECT_EQ(room.sentRecords("SessionBeginUpdateSlots"), 1u);
    // The group was opened before the writes failed, so it must still be closed. Otherwise a begin
    // record would stand without its end.
    EXPECT_EQ(room.sentRecords("SessionEndUpdateSlots"), 1u);
}

TEST(EngineSendThread, SignalsDuringAPassMakeExactlyOneMorePass)
{
    Room room;
    ASSERT_TRUE(share(room));
    // Atomic because the hook runs on the send thread. Since fetch_add returns the old value, only
    // the first pass signals; if each pass did, the thread would never go idle.
    std::atomic<int> signalled{0};
    room.engine->afterPass = [&] {
        if (signalled.fetch_add(1) == 0) {
            for (int i = 0; i < 3; ++i) {
                room.engine->onReallyReadyToSend();
            }
        }
    };
    room.engine->onReallyReadyToSend();
    ASSERT_TRUE(room.engine->waitPasses(2));
    // The next wait runs out: no signal was left over.
    ASSERT_TRUE(room.engine->waitIdles(room.engine->idles() + 1));
    // One pass for the signal from outside and one for the three given inside the hook: 1 + 1 = 2,
    // not 1 + 3 = 4.
    EXPECT_EQ(room.engine->passes(), 2);
    // The thread has to be stopped before the hook is taken away, because it could be calling it
    // at that moment. The hook also refers to a local that is destroyed before the room.
    room.engine->stop();
    room.engine->afterPass = nullptr;
}

TEST(EngineSendThread, ShutdownEndsTheWaitingThreadAndOnlyTheStateChangeRemovesStreams)
{
    Room room;
    room.slot(2, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, 1), 1));
    room.slot(3, "CURRENTSTREAM", headerBytes(0, FEngineKey(3, 1, 4), 1));
    ASSERT_EQ(room.engine->RemoteStreams().getCount(), 2);
    ASSERT_TRUE(share(room));
    room.events->clear();
    // Makes sure the send thread has reached its timed wait, so that stop has to wake and end a
    // thread that is really waiting.
    ASSERT_TRUE(room.engine->waitIdles(1));
    EXPECT_TRUE(room.engine->stop());
    // Remote streams go in the reverse order of their creation, 3/1/4 before 2/1/1.
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"removed 3/1/4", "removed 2/1/1"}));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_FALSE(room.engine->LocalStream());
    // The thread ended: no more passes or waits.
    const long idles = room.engine->idles();
    room.engine->onReallyReadyToSend();
    EXPECT_EQ(room.engine->idles(), idles);
}

// The session still hands a stopped engine what its participants send until
// the engine is detached; a stream made then would hold the engine forever.
TEST(EngineSendThread, AStoppedEngineMakesNoStreamUntilItRunsAgain)
{
    Room room;
    const FEngineKey shown(2, 1, 1);
    room.slot(2, "CURRENTSTREAM", headerBytes(0, shown, 1));
    ASSERT_EQ(room.engine->RemoteStreams().getCount(), 1);
    ASSERT_TRUE(room.engine->stop());
    room.events->clear();
    // While stopped, the engine gets a picture part and a start under the key it has shown, then a
    // start under a new one. None of the three may make a stream or raise an event.
    room.slot(2, "ENGINEDATA::IMGCOUNTER", headerBytes(0, shown, 3));
    room.slot(2, "CURRENTSTREAM", headerBytes(0, shown, 1));
    room.slot(3, "CURRENTSTREAM", headerBytes(0, FEngineKey(3, 1, 2), 1));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_TRUE(room.events->lines().empty());
    ASSERT_TRUE(room.engine->start());
    // Instance 3 has not been announced before, so the result does not depend on what the engine
    // remembers of the values it ignored while stopped.
    room.slot(3, "CURRENTSTREAM", headerBytes(0, FEngineKey(3, 1, 3), 1));
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 3/1/3"}));
}

TEST(EngineSendThread, ClipboardPartsWaitWhileNotAllowed)
{
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        Room room;
        room.engine->clipboardAllowed = allowed;
        ASSERT_TRUE(share(room));
        room.engine->lastScriptedGrabber()->setLocalClipboard(std::vector<unsigned char>(70000, 0x41));
        for (long pass = 1; pass <= 3; ++pass) {
            room.engine->onReallyReadyToSend();
            ASSERT_TRUE(room.engine->waitPasses(pass));
            // A pending group would hold back the passes that follow, so each one is completed by
            // hand. Without this the clipboard could be missing merely because the first group was
            // still open.
            room.engine->onSessionJobCompleted(room.engine->PendingSlotJob());
        }
        // The list must be empty exactly when the clipboard is not allowed; the allowed round
        // shows that three passes are enough for a part to be written.
        EXPECT_EQ(room.writtenStarting("ENGINEDATA::CLIPBOARDBINARY").empty(), !allowed);
    }
}

// --- The router and remote streams -------------------------------------------------

class ViewModes {
public:
    // Has to be called from within the added event. Hooking up later could miss a change that
    // follows directly on the stream's creation.
    void watch(FRef<FComSessionEngineRemoteStream> stream)
    {
        stream->SuggestedViewChanged.add(
            new FEventDelegate<ViewModes, FComSessionEngineRemoteStream,
                               FComSessionEngineRemoteStream::SuggestedViewChangedArg>(this, &ViewModes::changed));
    }
    std::vector<int> modes;

private:
    void changed(FComSessionEngineRemoteStream* stream, FComSessionEngineRemoteStream::SuggestedViewChangedArg& arg)
    {
        // Raised before the stream takes the new mode.
        EXPECT_NE(stream->SuggestedViewMode(), arg.mode);
        modes.push_back(arg.mode);
    }
};

TEST(EngineRouter, AnnouncedViewModesRaiseOneChangePerNewMode)
{
    Room room;
    ViewModes views;
    room.events->onAdded = [&](FRef<FComSessionEngineRemoteStream> s) { views.watch(s); };
    const FEngineKey key(2, 1, 7);
    // The first announcement makes the stream with mode 0 and raises no change, the second moves
    // it from 0 to 2, and the third repeats 2. One change remains, so modes ends as {2}.
    for (int mode : {0, 2, 2}) {
        room.slot(2, "CURRENTSTREAM", headerBytes(0, key, 1, mode));
    }
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/1/7"}));
    EXPECT_EQ(views.modes, (std::vector<int>{2}));
    EXPECT_EQ(room.engine->remoteStream(key)->SuggestedViewMode(), 2);
    // The hook refers to views, which is destroyed before the room, so it must not outlive this
    // test body.
    room.events->onAdded = nullptr;
}

TEST(EngineRouter, OwnSlotsMakeNoStreamButOwnRecordingIsChecked)
{
    Room room;
    // For slots under client 1 the helper sends the proof as client 2, the prover. The values are
    // thus proven, and it is their own key that keeps them from making a stream.
    room.slot(1, "CURRENTSTREAM", headerBytes(0, FEngineKey(1, 1, 3), 1));
    room.slot(1, "ENGINEDATA::IMGCOUNTER", headerBytes(4, FEngineKey(1, 1, 3), 3) + "abcd");
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    // Anyone can write this client's flag: it counts only as its own engine
    // wrote it, and this engine records nothing.
    room.boolSlot(1, "RECORDING", true);
    EXPECT_EQ(room.events->lines(), std::vector<std::string>());
    // In "recording 01" the first digit is the local state and the second that of the others, so
    // only the flag of client 3 has counted.
    room.boolSlot(3, "RECORDING", true);
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"recording 01"}));
}

// An ask is answered with every own slot's digest, in pieces of a bounded
// size of which only the last says that the answer ends.
TEST(EngineRouter, AnAnswerInPiecesEndsOnlyWithItsLast)
{
    Room room;
    FComSessionEngineDataHeader header;
    header.key = FEngineKey(1, 1, 1);
    header.iType = FComSessionEngineDataHeader::FrameData;
    // A thousand names make a digest list too long for one payload, which forces the answer into
    // the two pieces expected below.
    for (int i = 0; i < 1000; ++i) {
        room.engine->sendDataToSlot(FGStr<wchar_t>((L"ENGINEDATA::SIDE" + std::to_wstring(i)).c_str()), header,
                                    FRef<TFBinary<unsigned char>>(), false, false);
    }
    // The tunnel's list is not cleared, so this index separates the answer from whatever was sent
    // while the slots were being filled.
    const size_t before = room.s.tunnel->sent().size();
    room.channel(2, headerBytes(24, FEngineKey(2, 0, 0), FComSessionEngineDataHeader::AskForProofs));
    room.channel(2, headerBytes(24, FEngineKey(2, 0, 0), FComSessionEngineDataHeader::AskForProofs));
    const auto sent = room.s.tunnel->sent();
    std::vector<int> parameters;
    std::set<std::wstring> names;
    for (size_t i = before; i < sent.size(); ++i) {
        FComSessionEngineDataHeader h;
        h.read(reinterpret_cast<const unsigned char*>(sent[i].bytes.data()));
        EXPECT_EQ(sent[i].target, 2);
        EXPECT_EQ(h.iType, FComSessionEngineDataHeader::SlotProofs);
        // The bound applies to the payload; the 24 bytes of the header come on top.
        EXPECT_LE(sent[i].bytes.size(), 24 + FEngineSlotProofs::MaxPayload);
        // 0 marks a piece with more to follow and 1 the last one. A receiver drops the values an
        // answer leaves out, so an early 1 would cost it slots named in a later piece.
        parameters.push_back(h.iParameter);
        std::vector<FEngineSlotProofs::Entry> decoded;
        EXPECT_TRUE(FEngineSlotProofs::decode(reinterpret_cast<const unsigned char*>(sent[i].bytes.data()) + 24,
                                              sent[i].bytes.size() - 24, decoded));
        for (const FEngineSlotProofs::Entry& entry : decoded) {
            names.insert(entry.name);
        }
    }
    // The second ask, within the interval, is not answered again.
    EXPECT_EQ(parameters, (std::vector<int>{0, 1}));
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(names.count(L"ENGINEDATA::SIDE" + std::to_wstring(i)), 1u) << i;
    }
}

// Another's slot counts once its owner says on the engine channel that it
// holds that value, whichever comes first; a value the owner's answer leaves
// out is dropped, and the owner is asked at most once an interval.
TEST(EngineRouter, AnotherClientsSlotCountsOnlyOnceItsOwnerSaysSo)
{
    Room room;
    // Builds the same binary slot value that the room delivers for these bytes, so that the
    // digests of the two agree.
    auto binary = [](const std::string& bytes) {
        EngineSlot slot;
        slot.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                               static_cast<long>(bytes.size())),
                       EngineSlot::TypeBinary);
        return slot;
    };
    const FEngineKey key(2, 1, 7);
    const std::string started = headerBytes(0, key, 1);
    const std::string removed = headerBytes(0, key, 2);
    // The value arrives without its proof: it is held as the one unproven slot of client 2, and
    // its owner is asked. The proof that follows releases it without the slot being delivered
    // again.
    room.slot(2, "CURRENTSTREAM", started, false);
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_EQ(room.engine->UnprovenSlots(2), 1u);
    EXPECT_EQ(room.sentMessages(FComSessionEngineDataHeader::AskForProofs), 1u);
    room.prove(2, "CURRENTSTREAM", binary(started));
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/1/7"}));

    // An end nobody announced, and a recording flag: held, the owner not asked again yet.
    room.slot(2, "CURRENTSTREAM", removed, false);
    room.boolSlot(3, "RECORDING", true, false);
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/1/7"}));
    EXPECT_EQ(room.sentMessages(FComSessionEngineDataHeader::AskForProofs), 2u);  // the first ask of 3
    // 2's answer speaks of its start only: its stream stays.
    room.prove(2, "CURRENTSTREAM", binary(started), true);
    EXPECT_TRUE(room.engine->remoteStream(key));
    // 3's word comes after its flag.
    EngineSlot flag;
    flag = true;
    room.prove(3, "RECORDING", flag);
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/1/7", "recording 01"}));

    // A picture slot the owner's answer leaves out is dropped.
    room.slot(2, "ENGINEDATA::CURSORPOS", headerBytes(8, key, 3) + std::string(8, '\x05'), false);
    // The two are the unannounced end from above and this cursor position. The earlier answer
    // named CURRENTSTREAM with other bytes, which neither applied the held end nor dropped it.
    EXPECT_EQ(room.engine->UnprovenSlots(2), 2u);
    // This answer names neither of the held slots, so both are dropped: 2 becomes 0, and the
    // renderer is never given the cursor position.
    room.prove(2, "ENGINEDATA::IMGCOUNTER", binary("other"), true);
    EXPECT_EQ(room.engine->UnprovenSlots(2), 0u);
    EXPECT_EQ(room.engine->rendererFor(key)->calls("MousePos"), 0);

    // The owner's own end counts.
    room.slot(2, "CURRENTSTREAM", removed);
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/1/7", "recording 01", "removed 2/1/7"}));
}

TEST(EngineRouter, NamesAreComparedExactly)
{
    Room room;
    // The helper proves each of these values first, so a wrong name is the only reason left for
    // ignoring them.
    room.slot(2, "currentstream", headerBytes(0, FEngineKey(2, 1, 3), 1));
    room.slot(2, "CURRENTSTREAMX", headerBytes(0, FEngineKey(2, 1, 3), 1));
    room.slot(2, "engineData::IMGCOUNTER", headerBytes(0, FEngineKey(2, 1, 3), 3));
    room.boolSlot(2, "RECORDINGX", true);
    room.boolSlot(2, "recording", true);
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_TRUE(room.events->lines().empty());
    // "ENGINEDATA::" with nothing after it still reaches a stream.
    room.slot(2, "ENGINEDATA::", headerBytes(0, FEngineKey(2, 1, 3), 3));
    // The key is taken from the header, so a picture slot alone is enough to make the stream,
    // without any CURRENTSTREAM before it.
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/1/3"}));
}

TEST(EngineRouter, AnEndedKeyNeverComesBack)
{
    Room room;
    const FEngineKey key(2, 1, 9);
    room.slot(2, "CURRENTSTREAM", headerBytes(0, key, 1));
    room.slot(2, "CURRENTSTREAM", headerBytes(0, key, 2));
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"added 2/1/9", "removed 2/1/9"}));
    // An ended key is tried on all three ways in: a picture slot, a message on the engine channel
    // and a new start, this time with view mode 2.
    room.slot(2, "ENGINEDATA::IMGCOUNTER", headerBytes(0, key, 3));
    room.channel(2, headerBytes(24, key, 3));
    room.slot(2, "CURRENTSTREAM", headerBytes(0, key, 1, 2));
    EXPECT_EQ(room.events->lines().size(), 2u);
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    // A re-share has a new key, which is shown.
    room.slot(2, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, 10), 1));
    EXPECT_EQ(room.events->lines().back(), "added 2/1/10");
}

TEST(EngineRouter, OthersRecordingIsReportedOnce)
{
    Room room;
    room.boolSlot(2, "RECORDING", true);
    room.boolSlot(3, "RECORDING", true);
    // Checking again with nothing changed must stay silent, since only a change of the combined
    // state is raised.
    room.engine->checkRecording();
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"recording 01"}));
    // Client 3 is still recording after this, so the others' state stays 1. It falls to 0 only
    // with the next flag, and the two clears give a single "recording 00".
    room.boolSlot(2, "RECORDING", false);
    room.boolSlot(3, "RECORDING", false);
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"recording 01", "recording 00"}));
}

TEST(EngineRouter, ForgedKeysUnknownTypesAndMissingRenderersMakeNoStream)
{
    Room room;
    // Values under another sharer's key.
    room.slot(3, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, 1), 1));
    room.slot(3, "ENGINEDATA::IMGCOUNTER", headerBytes(0, FEngineKey(2, 1, 1), 3));
    // Stream type 2, short values.
    room.slot(2, "ENGINEDATA::IMGCOUNTER", headerBytes(0, FEngineKey(2, 2, 1), 3));
    // One byte short of the 24 a header needs.
    room.slot(2, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, 1), 1).substr(0, 23));
    // CURRENTSTREAM knows 1 for a start and 2 for a removal; 7 is neither.
    room.slot(2, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, 1), 7));
    // Comes last because it stays set: the start that follows is valid in every other way, so the
    // missing renderer alone has to prevent the stream.
    room.engine->noRenderer = true;
    room.slot(2, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, 2), 1));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 0);
    EXPECT_TRUE(room.events->lines().empty());
}

TEST(EngineRouter, ASharersFifthKeyEndsItsOldestStream)
{
    Room room;
    // A sharer may have four streams at once. Its fifth start first ends the oldest, instance 1,
    // and then adds instance 5, which is why the removal precedes that addition.
    for (int instance = 1; instance <= 5; ++instance) {
        room.slot(2, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, instance), 1));
    }
    // The limit counts per sharer, so this stream displaces none of client 2's: four and one make
    // five.
    room.slot(3, "CURRENTSTREAM", headerBytes(0, FEngineKey(3, 1, 1), 1));
    EXPECT_EQ(room.events->lines(),
              (std::vector<std::string>{"added 2/1/1", "added 2/1/2", "added 2/1/3", "added 2/1/4", "removed 2/1/1",
                                        "added 2/1/5", "added 3/1/1"}));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 5);
    // The ended key stays ended.
    room.slot(2, "ENGINEDATA::IMGCOUNTER", headerBytes(0, FEngineKey(2, 1, 1), 3));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 5);
}

TEST(EngineRouter, ALeavingSharerTakesItsStreamsAlong)
{
    Room room;
    room.slot(2, "CURRENTSTREAM", headerBytes(0, FEngineKey(2, 1, 1), 1));
    room.slot(3, "CURRENTSTREAM", headerBytes(0, FEngineKey(3, 1, 1), 1));
    // Gives client 2 a second stream of the other type, 0, made by a picture slot, so that its
    // leaving has to end streams of both types.
    room.slot(2, "ENGINEDATA::IMGCOUNTER", headerBytes(0, FEngineKey(2, 0, 2), 3));
    room.events->clear();
    receive(room.s, leftXml(2));
    // The newer stream goes first, and the stream of client 3 is the one that remains.
    EXPECT_EQ(room.events->lines(), (std::vector<std::string>{"removed 2/0/2", "removed 2/1/1"}));
    EXPECT_EQ(room.engine->RemoteStreams().getCount(), 1);
}

}  // namespace
