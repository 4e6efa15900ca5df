// Clipboard transfer on one engine over a session with permissions: the
// parts a sender writes, the receiver's reassembly, acknowledgement and
// delivery, the order rules between transfers, and part headers from a
// peer that are refused or counted once.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine_permissions.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Lines = std::vector<std::string>;

// Byte i is (i * 31 + seed * 7 + (i >> 9)) mod 256. The shift term keeps the 256-byte pattern from
// repeating unchanged, so parts put together in the wrong order show up in a comparison: with seed
// 0, byte 0 is 0 but byte 50000, the start of the second part, is 17. Different small seeds give
// different bytes at each position.
std::string bytesOf(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
    }
    return out;
}

// An empty string gives a non-null object of size 0, which is a different case from the null
// reference that one of the send tests passes.
FRef<TFBinary<unsigned char>> binary(const std::string& bytes)
{
    return FRef<TFBinary<unsigned char>>(
        new TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size())));
}

// The four numbers are transfer id, total bytes, part size and part index, in that order:
// partName(3, 120000, 50000, 2) ends in ",3,120000,50000,2". The tests use it both to deliver
// parts and to ask whether their slots are still there.
std::string partName(unsigned id, long long total, long long partSize, long long index)
{
    return "ENGINEDATA::CLIPBOARDBINARY," + std::to_string(id) + "," + std::to_string(total) + "," +
           std::to_string(partSize) + "," + std::to_string(index);
}

// The transfers the engine raised, "<client> <size>", with their bytes.
class Received {
public:
    explicit Received(FComSessionEngine& engine) : m_engine(engine)
    {
        engine.ClipboardTextReceived.add(new Delegate(this, &Received::received));
    }
    ~Received() { m_engine.ClipboardTextReceived.remove(new Delegate(this, &Received::received)); }
    // Returns a copy made under the lock, so a test can compare it while further events may still
    // be appended.
    Lines lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    std::string last() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_last;
    }

private:
    using Delegate = FEventDelegate<Received, FComSessionEngine, FComSessionEngine::ClipboardTextReceivedArg>;
    // A null payload is recorded with size -1, so it cannot be mistaken for an empty one of size
    // 0. The line and the bytes change under one lock, so neither reader sees a half-written
    // update.
    void received(FComSessionEngine*, FComSessionEngine::ClipboardTextReceivedArg& arg)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(std::to_string(arg.iClientId) + " " + std::to_string(arg.data ? arg.data->Size() : -1));
        m_last = arg.data ? std::string(reinterpret_cast<const char*>(arg.data->Data()),
                                        static_cast<size_t>(arg.data->Size()))
                          : std::string();
    }
    FComSessionEngine& m_engine;
    mutable std::mutex m_lock;
    Lines m_lines;
    std::string m_last;
};

// Adds clipboard helpers to the permission fixture, seen from client 1. The engine comes from the
// base, so it exists before the listener subscribes in the constructor, and the listener
// unsubscribes before the base is torn down.
class ClipboardRoom : public PermissionRoom {
public:
    ClipboardRoom() : received(*engine) {}

    // Client 1 controls client 2's shared desktop and views its stream.
    void controlTheSharer(bool on)
    {
        // Passing false withdraws control and access but leaves client 2 sharing, and a stream
        // added by an earlier call is not removed here.
        grant(controlKey(1), on);
        grant(shareKey(2), true);
        grant(accessKey(2), on);
        if (on) {
            engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
        }
    }
    // Client 1 shares, client 2 controls it.
    void shareUnderControl()
    {
        grant(shareKey(1), true);
        giveControl(2, true);
    }

    // Part i of a transfer of these bytes, delivered as owner's slot.
    void part(int owner, unsigned id, const std::string& bytes, long index, long partSize = 50000)
    {
        // The last part is cut short by substr: part 2 of 120000 bytes starts at 100000 and holds
        // 20000. The bounds check below is needed because substr throws when the start lies past
        // the end; such an index gives an empty value instead.
        const size_t from = static_cast<size_t>(index * partSize);
        slot(owner, partName(id, static_cast<long long>(bytes.size()), partSize, index),
             from < bytes.size() ? bytes.substr(from, static_cast<size_t>(partSize)) : std::string());
    }
    bool present(int owner, const std::string& name)
    {
        // Widens character by character, which is enough for the plain ASCII slot names used here.
        // The slot is built from the key alone, and the lookup's result says whether the engine
        // still holds it.
        std::wstring wide(name.begin(), name.end());
        TFComSessionSlot<FComSessionSlotKey> slot(FComSessionSlotKey(wide.c_str(), owner));
        return engine->getServiceSlot(slot);
    }
    // Engine slots written, "<name> <owner> <size>", prefix dropped.
    Lines writes(const std::string& prefix = "ENGINEDATA::CLIPBOARDBINARY")
    {
        // Keeps the order of writing, which the send tests rely on to check that transfers do not
        // interleave. The default prefix also matches the acknowledgement slot; pass the name with
        // a trailing comma to get parts only.
        Lines out;
        for (const EngineSlot& w : s.session->writtenSlots()) {
            std::string name = narrow(w.Key().NameText());
            if (name.compare(0, kEnginePrefix.size(), kEnginePrefix) == 0) {
                name = name.substr(kEnginePrefix.size());
            }
            if (name.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(name + " " + std::to_string(w.Key().ClientId()) + " " +
                              std::to_string(w.BinaryValue().Size()));
            }
        }
        return out;
    }
    std::string ackValue()
    {
        // Each match overwrites the one before, so the latest acknowledgement wins, and the result
        // is empty if none was written. The value is copied by size, which keeps its terminating
        // zero byte.
        std::string value;
        for (const EngineSlot& w : s.session->writtenSlots()) {
            if (narrow(w.Key().NameText()) == kEnginePrefix + "ENGINEDATA::CLIPBOARDBINARY::ACK") {
                const TFBinary<unsigned char> b = w.BinaryValue();
                value.assign(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Size()));
            }
        }
        return value;
    }

    Received received;
};

// --- Sending --------------------------------------------------------------------

TEST(ClipboardSend, PartsOfAControllersTransferAreKeyedWithTheSharer)
{
    // The expected number of parts is size / 50000 + 1 in whole numbers: 3 for 120000, 3 for
    // 100000 with the last one empty, and 1 for both 0 and 7. Each line ends with the owner, 2,
    // and the bytes in that part.
    struct Case {
        size_t size;
        Lines parts;
    };
    const Case cases[] = {
        {120000,
         {"ENGINEDATA::CLIPBOARDBINARY,0,120000,50000,0 2 50000", "ENGINEDATA::CLIPBOARDBINARY,0,120000,50000,1 2 50000",
          "ENGINEDATA::CLIPBOARDBINARY,0,120000,50000,2 2 20000"}},
        // The empty last part of an exact multiple, and an empty clipboard,
        // are written too, though nobody takes them.
        {100000,
         {"ENGINEDATA::CLIPBOARDBINARY,0,100000,50000,0 2 50000", "ENGINEDATA::CLIPBOARDBINARY,0,100000,50000,1 2 50000",
          "ENGINEDATA::CLIPBOARDBINARY,0,100000,50000,2 2 0"}},
        {0, {"ENGINEDATA::CLIPBOARDBINARY,0,0,50000,0 2 0"}},
        {7, {"ENGINEDATA::CLIPBOARDBINARY,0,7,50000,0 2 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A new room for each case starts the transfer ids at 0 again, which the expected names
        // depend on.
        ClipboardRoom room;
        room.controlTheSharer(true);
        ASSERT_TRUE(room.engine->isClipboardAllowed());
        const std::string bytes = bytesOf(c.size, 1);
        room.engine->remoteStream(FEngineKey(2, 1, 5));
        FRef<FComSessionEngineRemoteStream> stream = room.engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
        ASSERT_TRUE(stream);
        stream->sendClipboardData(binary(bytes));
        // The parts are written on a separate thread, so the slots are read only after it is done.
        room.engine->waitForClipboardThread();
        EXPECT_EQ(room.writes(), c.parts);
        // The sender's own writes are nothing it receives.
        EXPECT_TRUE(room.received.lines().empty());
    }
}

TEST(ClipboardSend, TransfersDrawIncreasingIdsAndWaitForEachOther)
{
    ClipboardRoom room;
    room.controlTheSharer(true);
    // The three calls follow each other without a wait, so later transfers are requested while an
    // earlier one may still be going out. Each 60000 bytes make parts of 50000 and 10000.
    for (unsigned i = 0; i < 3; ++i) {
        room.engine->sendClipboardData(2, binary(bytesOf(60000, i)));
    }
    room.engine->waitForClipboardThread();
    // One transfer after the other: each one's parts together, in order.
    EXPECT_EQ(room.writes(),
              (Lines{"ENGINEDATA::CLIPBOARDBINARY,0,60000,50000,0 2 50000",
                     "ENGINEDATA::CLIPBOARDBINARY,0,60000,50000,1 2 10000",
                     "ENGINEDATA::CLIPBOARDBINARY,1,60000,50000,0 2 50000",
                     "ENGINEDATA::CLIPBOARDBINARY,1,60000,50000,1 2 10000",
                     "ENGINEDATA::CLIPBOARDBINARY,2,60000,50000,0 2 50000",
                     "ENGINEDATA::CLIPBOARDBINARY,2,60000,50000,1 2 10000"}));
}

TEST(ClipboardSend, NothingGoesWithoutPermissionOrBytes)
{
    ClipboardRoom room;
    // Requested control only.
    room.manager().request(controlKey(1));
    room.grant(shareKey(2), true);
    EXPECT_FALSE(room.engine->isClipboardAllowed());
    room.engine->sendClipboardData(2, binary("abc"));
    room.engine->waitForClipboardThread();
    EXPECT_TRUE(room.writes().empty());
    // Permission is in place from here on, so only the null data can be the reason that nothing is
    // written.
    room.controlTheSharer(true);
    room.engine->sendClipboardData(2, FRef<TFBinary<unsigned char>>());
    room.engine->waitForClipboardThread();
    EXPECT_TRUE(room.writes().empty());
}

TEST(ClipboardSend, TheRuleNeedsASharerAndAController)
{
    struct Case {
        const char* name;
        std::function<void(ClipboardRoom&)> grants;
        bool allowed;
    };
    const Case cases[] = {
        {"nothing", [](ClipboardRoom&) {}, false},
        {"controller, nobody shares", [](ClipboardRoom& r) { r.grant(controlKey(1), true); }, false},
        {"controller of a sharer", [](ClipboardRoom& r) { r.controlTheSharer(true); }, true},
        {"sharer, nobody controls", [](ClipboardRoom& r) { r.grant(shareKey(1), true); }, false},
        {"sharer under control", [](ClipboardRoom& r) { r.shareUnderControl(); }, true},
        {"sharer whose control was granted without consent",
         [](ClipboardRoom& r) {
             // Both the share and the control grant stay in place; turning consent off afterwards
             // is the only difference from the case above, and it alone makes the answer false.
             r.shareUnderControl();
             r.engine->ControlConsent(false);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardRoom room;
        c.grants(room);
        EXPECT_EQ(room.engine->isClipboardAllowed(), c.allowed);
    }
}

// --- Receiving ------------------------------------------------------------------

TEST(ClipboardReceive, AViewerAssemblesPartsInAnyOrderAndAcknowledgesOnce)
{
    ClipboardRoom room;
    room.controlTheSharer(true);
    const std::string bytes = bytesOf(120000, 3);
    // The short last part comes first: 20000, then 50000, then 50000 bytes. The transfer must stay
    // open until all 120000 are there, and each part has to land by its index, not by its arrival.
    room.part(2, 3, bytes, 2);
    room.part(2, 3, bytes, 0);
    EXPECT_TRUE(room.received.lines().empty());
    EXPECT_TRUE(room.writes("ENGINEDATA::CLIPBOARDBINARY::ACK").empty());
    room.part(2, 3, bytes, 1);
    EXPECT_EQ(room.received.lines(), (Lines{"2 120000"}));
    EXPECT_EQ(room.received.last(), bytes);
    EXPECT_EQ(room.writes("ENGINEDATA::CLIPBOARDBINARY::ACK"), (Lines{"ENGINEDATA::CLIPBOARDBINARY::ACK 1 2"}));
    // The acknowledgement is the transfer id as decimal text plus a zero byte. The explicit length
    // 2 is needed because a string built from the literal alone would stop before that zero.
    EXPECT_EQ(room.ackValue(), std::string("3\0", 2));
    for (long i = 0; i < 3; ++i) {
        EXPECT_FALSE(room.present(2, partName(3, 120000, 50000, i))) << i;
    }
}

TEST(ClipboardReceive, ASharerHandsItsOwnTransferToTheCompressor)
{
    ClipboardRoom room;
    room.shareUnderControl();
    // The stream has to exist before the parts arrive, since its grabber is the one that receives
    // the assembled clipboard.
    ASSERT_TRUE(room.engine->createStream(FComSessionEngineStreamConference, FRef<FEngineApplicationFilter>(), 0, -1));
    ScriptedGrabber* grabber = room.engine->lastScriptedGrabber();
    ASSERT_NE(grabber, nullptr);
    const std::string bytes = bytesOf(100000, 4);
    // An exact multiple completes without its empty last part.
    room.part(1, 0, bytes, 0);
    room.part(1, 0, bytes, 1);
    // On the sharing side the bytes go to the grabber and the received event stays silent, unlike
    // for a viewer.
    EXPECT_TRUE(room.received.lines().empty());
    std::vector<std::string> calls;
    for (const std::string& call : grabber->calls()) {
        if (call.rfind("setClipboardData", 0) == 0) {
            calls.push_back(call);
        }
    }
    EXPECT_EQ(calls, (Lines{"setClipboardData 100000"}));
    EXPECT_EQ(room.ackValue(), std::string("0\0", 2));
    // The compressor took the version: the send passes do not publish it back.
    for (long pass = 1; pass <= 3; ++pass) {
        // One send pass: trigger it, wait until the running total of passes reaches this number,
        // then report the slot job as completed. The total is never reset, which is why the second
        // loop goes on from 4.
        room.engine->onReallyReadyToSend();
        ASSERT_TRUE(room.engine->waitPasses(pass));
        room.engine->onSessionJobCompleted(room.engine->PendingSlotJob());
    }
    // The trailing comma matters: the acknowledgement has been written by now and would match the
    // shorter default prefix.
    EXPECT_TRUE(room.writes("ENGINEDATA::CLIPBOARDBINARY,").empty());
    // The sharer's own clipboard, by contrast, goes out.
    grabber->setLocalClipboard(std::vector<unsigned char>(10, 0x41));
    for (long pass = 4; pass <= 6; ++pass) {
        room.engine->onReallyReadyToSend();
        ASSERT_TRUE(room.engine->waitPasses(pass));
        room.engine->onSessionJobCompleted(room.engine->PendingSlotJob());
    }
    EXPECT_EQ(room.writes("ENGINEDATA::CLIPBOARDBINARY,"), (Lines{"ENGINEDATA::CLIPBOARDBINARY,0,10,50000,0 1 10"}));
}

TEST(ClipboardReceive, OlderTransfersAreIgnoredAndNewerOnesStartOver)
{
    ClipboardRoom room;
    room.controlTheSharer(true);
    const std::string four = bytesOf(120000, 4);
    const std::string three = bytesOf(60000, 3);
    const std::string five = bytesOf(60000, 5);
    room.part(2, 4, four, 0);
    room.part(2, 4, four, 1);
    // Transfer 3 is older: ignored, its slot cleared.
    room.part(2, 3, three, 0);
    // Transfer 3 is now complete with 50000 + 10000 bytes, so the silence below comes from its
    // lower id and not from a missing part.
    room.part(2, 3, three, 1);
    EXPECT_FALSE(room.present(2, partName(3, 60000, 50000, 0)));
    EXPECT_TRUE(room.received.lines().empty());
    // Transfer 5 discards 4.
    room.part(2, 5, five, 0);
    // This part would have brought transfer 4 to its full 120000 bytes if the two earlier parts
    // had been kept when 5 began.
    room.part(2, 4, four, 2);
    EXPECT_TRUE(room.received.lines().empty());
    room.part(2, 5, five, 1);
    EXPECT_EQ(room.received.lines(), (Lines{"2 60000"}));
    EXPECT_EQ(room.received.last(), five);
}

TEST(ClipboardReceive, ATransferEndsWhenTheClipboardStopsBeingAllowed)
{
    ClipboardRoom room;
    room.controlTheSharer(true);
    const std::string bytes = bytesOf(120000, 6);
    room.part(2, 1, bytes, 0);
    room.part(2, 1, bytes, 1);
    // Control is withdrawn with 100000 of 120000 bytes taken. The last part then stays in its slot
    // untouched, while part 1, taken when the clipboard was still allowed, has already been
    // cleared.
    room.grant(controlKey(1), false);
    room.part(2, 1, bytes, 2);
    EXPECT_TRUE(room.present(2, partName(1, 120000, 50000, 2)));
    EXPECT_FALSE(room.present(2, partName(1, 120000, 50000, 1)));
    // Allowed again: the partial transfer is gone, its last part alone completes nothing.
    room.controlTheSharer(true);
    room.part(2, 1, bytes, 2);
    EXPECT_TRUE(room.received.lines().empty());
    EXPECT_TRUE(room.writes("ENGINEDATA::CLIPBOARDBINARY::ACK").empty());
}

TEST(ClipboardReceive, AViewerWithoutControlTakesNoPart)
{
    ClipboardRoom room;
    room.grant(shareKey(2), true);
    const std::string bytes = bytesOf(60000, 7);
    room.part(2, 1, bytes, 0);
    room.part(2, 1, bytes, 1);
    // Nothing is delivered although both parts are there. Their slots are left alone rather than
    // cleared, which sets this apart from a refused header, and the empty list of writes also
    // rules out an acknowledgement.
    EXPECT_TRUE(room.received.lines().empty());
    EXPECT_TRUE(room.present(2, partName(1, 60000, 50000, 0)));
    EXPECT_TRUE(room.present(2, partName(1, 60000, 50000, 1)));
    EXPECT_TRUE(room.writes().empty());
}

TEST(ClipboardReceive, AcknowledgementsAndEmptyValuesAreNoParts)
{
    ClipboardRoom room;
    room.controlTheSharer(true);
    room.slot(2, "ENGINEDATA::CLIPBOARDBINARY::ACK", std::string("4\0", 2));
    EXPECT_FALSE(room.present(2, "ENGINEDATA::CLIPBOARDBINARY::ACK"));
    // An empty value stays, taken by nobody; so an empty clipboard never arrives.
    room.slot(2, partName(2, 0, 50000, 0), "");
    EXPECT_TRUE(room.present(2, partName(2, 0, 50000, 0)));
    // The header is a well-formed one for a single byte; the boolean value is what keeps it from
    // being taken as a part.
    room.boolSlot(2, "ENGINEDATA::CLIPBOARDBINARY,2,1,50000,0", true);
    EXPECT_TRUE(room.present(2, "ENGINEDATA::CLIPBOARDBINARY,2,1,50000,0"));
    EXPECT_TRUE(room.received.lines().empty());
    EXPECT_TRUE(room.writes().empty());
}

// Headers from a peer: refused parts leave no transfer behind (a lower id
// then still starts one) and their slots are cleared.
TEST(ClipboardReceive, PeerHeadersOutOfBoundsAreRefused)
{
    struct Case {
        const char* name;
        std::string header;
        std::string value;
    };
    // Ten real bytes, so that a refusal comes from the header or its fit with the value, not from
    // the rule for empty values. In "part past the total", index 1 starts at byte 10 of 12, where
    // only 2 bytes are left for these 10.
    const std::string x(10, 'x');
    const Case cases[] = {
        {"negative total", "ENGINEDATA::CLIPBOARDBINARY,9,-1,50000,0", x},
        {"total of 2^40", "ENGINEDATA::CLIPBOARDBINARY,9,1099511627776,50000,0", x},
        {"total above the bound", "ENGINEDATA::CLIPBOARDBINARY,9,67108865,50000,0", x},
        {"part size 0", "ENGINEDATA::CLIPBOARDBINARY,9,10,0,0", x},
        {"part size above 1 MiB", "ENGINEDATA::CLIPBOARDBINARY,9,3000000,2000000,0", x},
        {"index 2^31 - 1", "ENGINEDATA::CLIPBOARDBINARY,9,100000,50000,2147483647", x},
        {"negative index", "ENGINEDATA::CLIPBOARDBINARY,9,100000,50000,-1", x},
        {"part past the total", "ENGINEDATA::CLIPBOARDBINARY,9,12,10,1", x},
        {"bytes above the part size", "ENGINEDATA::CLIPBOARDBINARY,9,100,5,0", x},
        {"four fields", "ENGINEDATA::CLIPBOARDBINARY,9,10,50000", x},
        {"six fields", "ENGINEDATA::CLIPBOARDBINARY,9,10,50000,0,1", x},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardRoom room;
        room.controlTheSharer(true);
        room.slot(2, c.header, c.value);
        EXPECT_FALSE(room.present(2, c.header));
        EXPECT_TRUE(room.received.lines().empty());
        // Id 8 is lower than the refused 9. Had 9 been remembered as a transfer, this one would be
        // ignored as older; instead its single 3-byte part completes at once.
        room.slot(2, partName(8, 3, 50000, 0), "abc");
        EXPECT_EQ(room.received.lines(), (Lines{"2 3"}));
    }
}

TEST(ClipboardReceive, DuplicatePartsCountOnce)
{
    ClipboardRoom room;
    room.controlTheSharer(true);
    const std::string bytes = bytesOf(120000, 8);
    // Parts 0 and 1 arrive 1000 times each. If repeats were counted, three deliveries would
    // already look like all three parts, although part 2 has not come yet.
    for (int i = 0; i < 2000; ++i) {
        room.part(2, 1, bytes, i % 2);
    }
    EXPECT_TRUE(room.received.lines().empty());
    room.part(2, 1, bytes, 2);
    EXPECT_EQ(room.received.lines(), (Lines{"2 120000"}));
    EXPECT_EQ(room.received.last(), bytes);
    EXPECT_EQ(room.writes("ENGINEDATA::CLIPBOARDBINARY::ACK").size(), 1u);
}

TEST(ClipboardSend, ASharersClipboardChangedWhileNotAllowedIsNeverSent)
{
    ClipboardRoom room;
    room.grant(shareKey(1), true);
    ASSERT_TRUE(room.engine->createStream(FComSessionEngineStreamConference, FRef<FEngineApplicationFilter>(), 0, -1));
    ASSERT_FALSE(room.engine->isClipboardAllowed());
    room.engine->lastScriptedGrabber()->setLocalClipboard(std::vector<unsigned char>(70000, 0x41));
    long pass = 0;
    // Runs n send passes and carries the running total across calls, so the second call waits for
    // passes 4 to 6. A failed ASSERT_TRUE in here leaves only the lambda; the test body itself
    // goes on.
    auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            room.engine->onReallyReadyToSend();
            ASSERT_TRUE(room.engine->waitPasses(++pass));
            room.engine->onSessionJobCompleted(room.engine->PendingSlotJob());
        }
    };
    // These passes let the change be looked at while nobody controls the sharer. Without them it
    // would first be met after control is given, and the test would no longer cover a change made
    // while sending was not allowed.
    passes(3);
    room.giveControl(2, true);
    ASSERT_TRUE(room.engine->isClipboardAllowed());
    passes(3);
    // Being allowed later does not bring the old 70000 bytes back; the clipboard has not changed
    // since, so no part goes out.
    EXPECT_TRUE(room.writes().empty());
}

}  // namespace
