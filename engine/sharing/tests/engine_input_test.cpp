// Remote input: the command language as the sharing side's local stream
// obeys it on a scripted grabber, with and without the sender's control
// permission, and the texts the viewing side's senders put on the channel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FEngineConferenceCompressor.h"
#include "engine_permissions.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Lines = std::vector<std::string>;

// The conference compressor, journaling the three operations commands reach.
class JournalCompressor : public FEngineConferenceCompressor {
public:
    JournalCompressor(FRef<FEngineImageGrabber> grabber, Journal& journal)
        : FEngineConferenceCompressor(grabber, FRef<FClipboardSplitterManager>(new FClipboardSplitterManager(50000)),
                                      256, 256, 0),
          m_journal(journal)
    {
    }
    // The line is added before the base call, so anything the base call journals in turn comes
    // after it. Overriding this overload hides the base's others of the same name, which the using
    // declaration below brings back.
    void ColorMode(FEngineImageColorMode mode) override
    {
        m_journal.add("ColorMode " + std::to_string(static_cast<int>(mode)));
        FEngineConferenceCompressor::ColorMode(mode);
    }
    using FEngineConferenceCompressor::ColorMode;
    void setMonitorByExternalId(int id) override
    {
        m_journal.add("setMonitorByExternalId " + std::to_string(id));
        FEngineConferenceCompressor::setMonitorByExternalId(id);
    }
    void BeginNewVideo(int id) override
    {
        m_journal.add("BeginNewVideo " + std::to_string(id));
        FEngineConferenceCompressor::BeginNewVideo(id);
    }

private:
    Journal& m_journal;
};

// A local stream of the engine on a scripted grabber; the engine's cursor
// and lock events go to the same journal as the compressor's calls, the
// lock with the number of grabber calls made before it.
class InputRoom : public PermissionRoom {
public:
    InputRoom()
    {
        grabber = new ScriptedGrabber(320, 200, 9);
        // The reference g takes the grabber and is shared with the compressor and the stream, so
        // what either does to it lands in the same script. The raw member is kept for reading its
        // calls.
        FRef<FEngineImageGrabber> g(grabber);
        stream = FRef<FComSessionEngineStream>(
            new FComSessionEngineStream(g, FRef<FEngineCompressor>(new JournalCompressor(g, journal)),
                                        FEngineKey(1, 1, 77), FReference<FComSessionEngine>(engine.get())));
        engine->ShowCursor.add(new CursorDelegate(this, &InputRoom::cursor));
        engine->Screenlock.add(new LockDelegate(this, &InputRoom::lock));
    }
    ~InputRoom()
    {
        // Runs before the base class tears down the engine. The delegates were not kept, so
        // removal is given new ones naming the same object and method.
        engine->ShowCursor.remove(new CursorDelegate(this, &InputRoom::cursor));
        engine->Screenlock.remove(new LockDelegate(this, &InputRoom::lock));
    }

    // The grabber's input calls, without the compressor's own monitor call.
    Lines inputCalls()
    {
        Lines out;
        for (const std::string& call : grabber->calls()) {
            // A search from the right that starts at position 0 can match only at the front, so
            // this drops calls beginning with that word and no others.
            if (call.rfind("SetMonitorByExternalId", 0) != 0) {
                out.push_back(call);
            }
        }
        return out;
    }

    ScriptedGrabber* grabber = nullptr;
    FRef<FComSessionEngineStream> stream;
    Journal journal;

private:
    using CursorDelegate = FEventDelegate<InputRoom, FComSessionEngine, FComSessionEngineShowCursorArgs>;
    using LockDelegate = FEventDelegate<InputRoom, FComSessionEngine, FComSessionEngine::ScreenlockArg>;
    void cursor(FComSessionEngine*, FComSessionEngineShowCursorArgs& a)
    {
        // The last word holds two digits, left then right button: a refused MI:7:8:4 is logged as
        // ShowCursor 2 7 8 01.
        journal.add("ShowCursor " + std::to_string(a.clientId) + " " + std::to_string(a.position.x) + " " +
                    std::to_string(a.position.y) + " " + std::to_string(a.leftButton) +
                    std::to_string(a.rightButton));
    }
    void lock(FComSessionEngine*, FComSessionEngine::ScreenlockArg& a)
    {
        // The count fixes the order of event and call: "Screenlock 1 after 0" together with a
        // single lockScreen 1 means the event came before the grabber was asked to lock.
        journal.add("Screenlock " + std::to_string(a.locked) + " after " + std::to_string(grabber->calls().size()));
    }
};

struct CommandCase {
    const char* name;
    bool control;
    // Carried out in order on one stream, so state such as the last press carries over from one
    // text to the next.
    Lines commands;
    // The button number is a sum of 1 left, 2 other, 4 right and 8 double click. So 6 gives 011,
    // and 9 gives 100 with two clicks if the press is near enough to the last one.
    Lines grabberCalls;  // MouseInput x y <left other right> wheel clicks; KeyboardInput vk scan down ext char
    Lines events;        // compressor calls and engine events, in order
};

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, ObeysAsThePermissionAllows)
{
    const CommandCase& c = GetParam();
    InputRoom room;
    room.giveControl(2, c.control);
    // Guards the table itself: if the room did not set up the permission the row asks for, the row
    // would be judged under the wrong one.
    ASSERT_EQ(room.engine->getClientControlAllowed(2, 0), c.control);
    for (const std::string& command : c.commands) {
        room.stream->ProcessCommand(2, command.c_str());
    }
    EXPECT_EQ(room.inputCalls(), c.grabberCalls);
    EXPECT_EQ(room.journal.lines(), c.events);
}

// Worked numbers: 4294967295 wraps to -1, and 99999999999 loses 23 times 2^32, leaving 1215752191.
// Key codes are cut to 16 bits, 70000 - 65536 = 4464 and 65601 - 65536 = 65, but a negative key
// reads as 0. The double-click distance is measured per axis: from (0, 0) a press at (20, 20)
// counts as the second click while (25, 0) is dropped, though it is nearer in a straight line. The
// release after a second click still carries the count 2; the next move is back to 1.
const CommandCase kCommands[] = {
    {"LowerCaseWordIsALeftPress", true, {"mi:10:20:1"}, {"MouseInput 10 20 100 0 1"}, {}},
    {"PointerWithTwoOrFourArgumentsDoesNothing", true, {"MI:10:20", "MI:10:20:1:0"}, {}, {}},
    {"PointerWithWrongCountShowsNoCursorEither", false, {"MI:10:20", "MI:10:20:1:0"}, {}, {}},
    {"WheelWithoutDelta", true, {"MI:10:20:W"}, {"MouseInput 10 20 000 0 1"}, {}},
    {"WheelDelta", true, {"MI:7:8:W-120"}, {"MouseInput 7 8 000 -120 1"}, {}},
    {"LowerCaseWIsAMove", true, {"MI:10:20:w3"}, {"MouseInput 10 20 000 0 1"}, {}},
    {"RefusedWheelHasNoEffect", false, {"MI:10:20:W5"}, {}, {}},
    {"DoubleClickSequence",
     true,
     {"MI:0:0:1", "MI:0:0:0", "MI:5:5:9", "MI:5:5:0", "MI:6:6:0"},
     {"MouseInput 0 0 100 0 1", "MouseInput 0 0 000 0 1", "MouseInput 5 5 100 0 2", "MouseInput 5 5 000 0 2",
      "MouseInput 6 6 000 0 1"},
     {}},
    {"SecondPressTooFarIsDropped", true, {"MI:0:0:1", "MI:25:0:9"}, {"MouseInput 0 0 100 0 1"}, {}},
    {"SecondPressAtTheDistanceLimit",
     true,
     {"MI:0:0:1", "MI:20:20:9"},
     {"MouseInput 0 0 100 0 1", "MouseInput 20 20 100 0 2"},
     {}},
    {"DoubleClickBitWithoutLeftDoesNothing", true, {"MI:3:4:8"}, {}, {}},
    {"OtherAndRightButtons", true, {"MI:1:2:6"}, {"MouseInput 1 2 011 0 1"}, {}},
    {"RefusedPointerShowsTheCursor",
     false,
     {"MI:10:20:1", "MI:7:8:4", "MI:3:4:9"},
     {},
     {"ShowCursor 2 10 20 10", "ShowCursor 2 7 8 01", "ShowCursor 2 3 4 10"}},
    {"CoordinatesWrapIn32Bits",
     true,
     {"MI:4294967295:99999999999:0", "MI:-2147483648:--5:0"},
     {"MouseInput -1 1215752191 000 0 1", "MouseInput -2147483648 0 000 0 1"},
     {}},
    {"KeyDown", true, {"KI:65:0:30:0"}, {"KeyboardInput 65 30 1 0 0"}, {}},
    {"KeyUpExtended", true, {"KI:65:1:30:1"}, {"KeyboardInput 65 30 0 1 0"}, {}},
    {"KeyWithThreeArgumentsIsDropped", true, {"KI:65:1:30"}, {}, {}},
    {"NegativeKeyReadsAsZero", true, {"KI:-5:0:0:0", "KI:-1:1:0:0"}, {"KeyboardInput 0 0 1 0 0",
                                                                       "KeyboardInput 0 0 0 0 0"}, {}},
    {"KeyCutTo16Bits", true, {"KI:70000:0:65601:0"}, {"KeyboardInput 4464 65 1 0 0"}, {}},
    {"RefusedKeysAreDropped", false, {"KI:65:0:30:0", "KIU:252"}, {}, {}},
    {"UnicodeCharacter", true, {"KIU:252", "KIU:65:extra"}, {"KeyboardInput 0 0 1 0 252", "KeyboardInput 0 0 1 0 65"},
     {}},
    {"UnicodeWithoutArgumentIsDropped", true, {"KIU"}, {}, {}},
    {"NewVideoWithoutIdAsksForMinusOne", false, {"NEWVIDEO", "newvideo:7"}, {},
     {"BeginNewVideo -1", "BeginNewVideo 7"}},
    {"ColourWithoutArgumentIsIgnored", false, {"SETCOLOR", "SETCOLOR:16"}, {},
     {"ColorMode 16", "BeginNewVideo -1"}},
    {"MonitorNeedsControl", false, {"MONITOR:2"}, {}, {}},
    {"MonitorWithControl", true, {"MONITOR:2"}, {}, {"setMonitorByExternalId 2", "BeginNewVideo -1"}},
    {"LockOnlyWithExactlyOn",
     true,
     {"SPECIAL:lock:ON", "SPECIAL:LOCK:on", "SPECIAL:LOCK:ON\r\n", "SPECIAL:LOCK"},
     {"lockScreen 1", "lockScreen 0", "lockScreen 0"},
     {"Screenlock 1 after 0", "Screenlock 0 after 1", "Screenlock 0 after 2"}},
    {"RefusedLockIsDropped", false, {"SPECIAL:LOCK:ON"}, {}, {}},
    {"FilterOnNeedsNoControl", false, {"SPECIAL:FILTER:ON", "SPECIAL:FILTER:OFF", "SPECIAL:FILTER"},
     {"FilterDesktop 1"}, {}},
    {"FilterOffWithControl", true, {"SPECIAL:filter:OFF", "SPECIAL:FILTER:on", "SPECIAL:FILTER:ON:x"},
     {"FilterDesktop 0", "FilterDesktop 0"}, {}},
    {"SpecialKeysWithControl",
     true,
     {"SPECIAL:ALTTAB", "SPECIAL:ctrlesc:ignored", "SPECIAL:CTRLALTDEL", "SPECIAL:TASKMGR", "SPECIAL:", "SPECIAL"},
     {"sendSpecialKeys ALTTAB", "sendSpecialKeys CTRLESC", "sendSAS", "startTaskManager"},
     {}},
    {"SpecialKeysWithoutControlDoNothing", false, {"SPECIAL:ALTTAB", "SPECIAL:CTRLALTDEL", "SPECIAL:TASKMGR"}, {}, {}},
    {"EmptyAndWordlessTexts", true, {"", ":1:2", ":", "BOGUS:1", "MIX:1:2:1"}, {}, {}},
};

// The row names become test names, which googletest requires to be unique and free of spaces and
// punctuation; a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTable, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST(RemoteInput, NullTextIsEmpty)
{
    InputRoom room;
    room.giveControl(2, true);
    room.stream->ProcessCommand(2, static_cast<const char*>(nullptr));
    room.stream->ProcessCommand(2, "MI:1:1:0");
    EXPECT_EQ(room.inputCalls(), (Lines{"MouseInput 1 1 000 0 1"}));
}

TEST(RemoteInput, RefusedPressesStillMoveTheDoubleClickAnchor)
{
    InputRoom room;
    // No control was given yet, so this press just shows the cursor, but its position is still
    // remembered.
    room.stream->ProcessCommand(2, "MI:100:100:1");
    room.giveControl(2, true);
    // Measured against the refused press at (100, 100), not (0, 0).
    room.stream->ProcessCommand(2, "MI:110:110:9");
    // The press at (110, 110) lies 10 from the anchor on both axes and gets count 2; (0, 0) lies
    // 100 or more away and is dropped.
    room.stream->ProcessCommand(2, "MI:0:0:9");
    EXPECT_EQ(room.inputCalls(), (Lines{"MouseInput 110 110 100 0 2"}));
    EXPECT_EQ(room.journal.lines(), (Lines{"ShowCursor 2 100 100 10"}));
}

TEST(RemoteInput, OnlyTheSendersOwnControlCounts)
{
    InputRoom room;
    room.giveControl(3, true);
    // Client 3's grant must not help client 2: key 65 is dropped and key 66 arrives.
    room.stream->ProcessCommand(2, "KI:65:0:30:0");
    room.stream->ProcessCommand(3, "KI:66:0:31:0");
    EXPECT_EQ(room.inputCalls(), (Lines{"KeyboardInput 66 31 1 0 0"}));
}

// --- The viewing side ---------------------------------------------------------

// The texts sent on the engine channel since the first `from` messages.
std::vector<std::string> sentCommands(PermissionRoom& room, const FEngineKey& key, size_t from)
{
    std::vector<std::string> out;
    const auto all = room.s.tunnel->sent();
    // Starting at the given count leaves out what setting up the room and the stream sent.
    for (size_t i = from; i < all.size(); ++i) {
        const auto& sent = all[i];
        EXPECT_EQ(sent.target, 0);
        EXPECT_EQ(sent.channel, FComSessionEngine::EngineChannel);
        EXPECT_GE(sent.bytes.size(), 24u);
        // The length in the header counts its own 24 bytes as well. The rest is the command text
        // with no closing zero byte, since the tests compare it whole.
        EXPECT_EQ(sent.bytes.substr(0, 24), headerBytes(static_cast<int32_t>(sent.bytes.size()), key, 5));
        out.push_back(sent.bytes.substr(24));
    }
    return out;
}

TEST(RemoteInput, SendersWriteTheCommandTexts)
{
    PermissionRoom room;
    const FEngineKey key(2, 1, 5);
    FRef<FComSessionEngineRemoteStream> stream = room.engine->addOrGetRemoteStream(key);
    ASSERT_TRUE(stream);
    const size_t before = room.s.tunnel->sent().size();
    using B = FComSessionEngineRemoteStream::MouseButton;
    EXPECT_FALSE(stream->SendMouseInput(7, 8, -120));
    // Joining two values of this unscoped enum with | gives an int, which would choose the wheel
    // overload and send W9; the cast keeps it a button number, 1 + 8 = 9.
    EXPECT_FALSE(stream->SendMouseInput(-3, 4, static_cast<B>(B::MouseLeft | B::MouseDoubleClick)));
    // Arguments are key, up, scan code and extended, in the order of the text. Negative numbers
    // are sent unchanged; it is the reading side that turns a key of -1 into 0.
    stream->SendKeybInput(-1, true, 0, false);
    stream->SendKeybInput(65, false, -30, true);
    stream->SendUnicodeInput(252);
    stream->SendUnicodeInput(65535);
    stream->ColorMode(FEngineImageColorMode16);
    stream->setMonitorId(2);
    stream->RequestNewVideo(7);
    stream->SendAltTab();
    stream->SendCtrlEsc();
    stream->SendCtrlAltDel();
    EXPECT_EQ(sentCommands(room, key, before),
              (Lines{"MI:7:8:W-120", "MI:-3:4:9", "KI:-1:1:0:0", "KI:65:0:-30:1", "KIU:252", "KIU:65535", "SETCOLOR:16",
                     "MONITOR:2", "NEWVIDEO:7", "SPECIAL:ALTTAB", "SPECIAL:CTRLESC", "SPECIAL:CTRLALTDEL"}));
}

TEST(RemoteInput, PointerSendersReportWhetherTheSharerWillObey)
{
    PermissionRoom room;
    ShareJudge judge(*room.engine);
    FRef<FComSessionEngineRemoteStream> stream = room.engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
    ASSERT_TRUE(stream);
    const size_t before = room.s.tunnel->sent().size();
    EXPECT_FALSE(stream->IsMouseInputAllowed());
    room.grant(controlKey(1), true);
    // The control permission alone is not enough: the sharer's access, accessKey(2), is missing
    // until the next grant. The result is false, yet the text goes out, as the list at the end
    // shows.
    EXPECT_FALSE(stream->SendMouseInput(1, 1, FComSessionEngineRemoteStream::MouseLeft));
    room.grant(accessKey(2), true);
    EXPECT_TRUE(stream->IsMouseInputAllowed());
    EXPECT_TRUE(stream->SendMouseInput(1, 1, FComSessionEngineRemoteStream::MouseLeft));
    EXPECT_TRUE(stream->SendMouseInput(1, 1, 3));
    // The sharer's consent is the sharer's business: no local event.
    EXPECT_EQ(judge.calls.load(), 0);
    room.grant(controlKey(1), false);
    EXPECT_FALSE(stream->SendMouseInput(1, 1, 3));
    // Sent in every case.
    EXPECT_EQ(sentCommands(room, FEngineKey(2, 1, 5), before),
              (Lines{"MI:1:1:1", "MI:1:1:1", "MI:1:1:W3", "MI:1:1:W3"}));
}

TEST(RemoteInput, PointerSendersWithoutSessionSendNothing)
{
    PermissionRoom room;
    FRef<FComSessionEngineRemoteStream> stream = room.engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
    ASSERT_TRUE(stream);
    // The stream reference outlives the service: the senders must cope with a stopped engine that
    // has been detached from its session.
    room.engine->stop();
    room.s.session->detachAllServices();
    // Counted after stopping, so messages the stop itself may send are not mistaken for input.
    const size_t before = room.s.tunnel->sent().size();
    EXPECT_FALSE(stream->SendMouseInput(1, 1, FComSessionEngineRemoteStream::MouseLeft));
    EXPECT_FALSE(stream->SendMouseInput(1, 1, 5));
    EXPECT_FALSE(stream->IsMouseInputAllowed());
    EXPECT_EQ(room.s.tunnel->sent().size(), before);
}

TEST(RemoteInput, RequestedColourModeIsReportedUntilThePicturesCarryIt)
{
    PermissionRoom room;
    FRef<FComSessionEngineRemoteStream> stream = room.engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
    ASSERT_TRUE(stream);
    const FEngineImageColorMode received = stream->Decompressor()->ColorMode();
    EXPECT_EQ(stream->ColorMode(), received);
    // Picks a mode that differs from whatever the decompressor starts with, so the request below
    // is a real change.
    const FEngineImageColorMode other =
        received == FEngineImageColorMode16 ? FEngineImageColorMode8 : FEngineImageColorMode16;
    stream->ColorMode(other);
    EXPECT_EQ(stream->ColorMode(), other);
    // Asked twice, since reading the mode must not use up the request. No picture is delivered in
    // this test, so the decompressor still has the old mode.
    EXPECT_EQ(stream->ColorMode(), other);
    // Asking for the mode the pictures have ends the request.
    stream->ColorMode(received);
    EXPECT_EQ(stream->ColorMode(), received);
}

}  // namespace
