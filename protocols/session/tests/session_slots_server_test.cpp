// The loopback server's slot tables on their own: raw packagers on loopback
// TCP join a session the server opened and send the slot records a client
// would send; the tests read the records (and their content) each link got
// back and the table the server kept.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw_slot_room.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Testing::RawMeetings;

namespace {

// Every type is stored, answered with the content size and relayed to the
// others alone, the binary bytes as they came.
TEST(LoopbackSlots, UpdatesAreStoredAnsweredAndRelayedToTheOthers)
{
    // Member 0 writes; members 1 and 2 read, which makes the relay counts below twice the number
    // of updates.
    SlotRoom r(3);
    Member& writer = r.members[0];
    // The length is given because the bytes hold zeros, which would end a C string. Splitting the
    // literal keeps the b of "binary" from being read as another hex digit: 4 + 6 = 10 bytes.
    const std::string bytes("\x00\x01\xff\x00" "binary", 10);
    struct Case {
        const wchar_t* name;
        int type;
        std::string content;
        int value;
    };
    // The order matters: the checks below pick rows 1 to 5 by index, and the replies, the table
    // and the log are all compared with the rows in this order.
    const Case cases[] = {
        {L"empty", Slots::Empty, "", 0},       {L"flag", Slots::Bool, "", 1},
        {L"count", Slots::Int, "", -42},       {L"ratio", Slots::Double, "", 3},
        {L"title", Slots::Text, "", 77},       {L"blob", Slots::Binary, bytes, 0},
        {L"picture", Slots::BinaryUnpaced, std::string(70000, 'p'), 0},
        {L"local", Slots::BinaryLocal, "abc", 0},
    };
    for (const Case& c : cases) {
        // The content goes in twice, once for building the header and once as the bytes that
        // travel behind it.
        r.room.send(writer.link, slotUpdate(writer.clientId, c.name, c.type, c.content, c.value), c.content);
    }
    const size_t n = std::size(cases);
    // Asserted, because the loop below indexes the replies and needs all eight to be there.
    ASSERT_TRUE(r.waitRoot(writer, "SessionUpdateSlotReply", n));
    const auto replies = r.read(writer, "SessionUpdateSlotReply");
    for (size_t i = 0; i < n; ++i) {
        const auto reply = parse<Structs::SessionUpdateSlotReply>(replies[i].header);
        EXPECT_TRUE(reply.base.Value().bSuccess.Value());
        // The size answered is that of the content alone: 0 for the first five rows, then 10,
        // 70000 and 3.
        EXPECT_EQ(reply.iSlotRecvSize.Value(), static_cast<int>(cases[i].content.size())) << i;
    }
    EXPECT_TRUE(r.read(writer, "SessionSlotData").empty());
    for (const Member* reader : {&r.members[1], &r.members[2]}) {
        const auto got = r.slotData(*reader, n);
        // slotData gives parsed headers only, so the raw records are read as well to compare the
        // content bytes.
        const auto records = r.read(*reader, "SessionSlotData");
        ASSERT_EQ(got.size(), n);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].iClientId.Value(), writer.clientId);
            EXPECT_EQ(wideText(got[i].sKey.Value()), cases[i].name);
            EXPECT_EQ(got[i].dataType.Value(), cases[i].type);
            EXPECT_EQ(records[i].content, cases[i].content);
        }
        EXPECT_EQ(got[1].bBoolValue.Value(), true);
        EXPECT_EQ(got[2].iIntValue.Value(), -42);
        // The row passes 3 and the reader gets 3.25; the fraction shows that the value travels as
        // a double and is not cut to an int.
        EXPECT_EQ(got[3].dDecimalValue.Value(), 3.25);
        EXPECT_EQ(wideText(got[4].sStringValue.Value()), L"77");
        // All ten bytes are counted, the zeros included.
        EXPECT_EQ(got[5].iBinaryDataLength.Value(), 10);
    }
    const auto table = r.slots.table(r.sessionId);
    ASSERT_EQ(table.size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(table[i].name, cases[i].name);
        EXPECT_EQ(table[i].content, cases[i].content);
    }
    EXPECT_EQ(r.slots.stats().updates, n);
    EXPECT_EQ(r.slots.stats().replies, n);
    // Counted once for each receiving link: 8 updates to 2 readers make 16.
    EXPECT_EQ(r.slots.stats().relayed, 2 * n);
    EXPECT_EQ(r.slots.stats().largestContent, 70000u);
    EXPECT_EQ(r.slots.sentTo(r.members[1].link).slotData, n);
    EXPECT_EQ(r.slots.sentTo(writer.link).slotData, 0u);

    // A second write of a key replaces the value in its place.
    r.room.send(writer.link, slotUpdate(writer.clientId, L"flag", Slots::Int, "", 9));
    const auto after = r.slots.table(r.sessionId);
    // Still eight rows, with flag at index 1: a rewrite neither adds a row nor moves the old one
    // to the end.
    ASSERT_EQ(after.size(), n);
    EXPECT_EQ(after[1].dataType, Slots::Int);
    EXPECT_EQ(after[1].intValue, 9);

    // The log holds every stored update in arrival order, the second write too.
    const auto log = r.slots.relayed(r.sessionId);
    ASSERT_EQ(log.size(), n + 1);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].writerId, writer.clientId);
        EXPECT_EQ(log[i].slot.clientId, writer.clientId);
        EXPECT_EQ(log[i].slot.name, cases[i].name);
        EXPECT_EQ(log[i].slot.dataType, cases[i].type);
    }
    // The first write is still logged as true although the table now holds the int 9, so a log
    // entry is not changed by later writes.
    EXPECT_EQ(log[1].slot.boolValue, true);
    EXPECT_EQ(log[n].slot.name, L"flag");
    EXPECT_EQ(log[n].slot.intValue, 9);
}

// A slot written on a member's behalf, with any client id, is stored,
// relayed to the others as the member's own update would be, and logged
// under the member; a link that is no member writes nothing.
TEST(LoopbackSlots, WritingOnAMembersBehalfStoresAndRelaysIt)
{
    SlotRoom r(3);
    Member& writer = r.members[0];
    Slots::Slot slot;
    // Differs from the member's own id, so the log checks below can tell writerId, the member,
    // from slot.clientId, the id the slot is kept under.
    slot.clientId = 99;
    slot.name = L"map:0:99:1:o#p";
    slot.dataType = Slots::Bool;
    slot.boolValue = true;
    ASSERT_TRUE(r.slots.writeAs(writer.link, slot));
    for (const Member* reader : {&r.members[1], &r.members[2]}) {
        const auto got = r.slotData(*reader, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].iClientId.Value(), 99);
        EXPECT_EQ(wideText(got[0].sKey.Value()), slot.name);
        EXPECT_EQ(got[0].bBoolValue.Value(), true);
    }
    EXPECT_TRUE(r.read(writer, "SessionSlotData").empty());
    const auto log = r.slots.relayed(r.sessionId);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].writerId, writer.clientId);
    EXPECT_EQ(log[0].slot.clientId, 99);
    ASSERT_TRUE(r.slots.find(r.sessionId, 99, slot.name));

    // No member has this link number. The log staying at one entry shows that the refused write
    // left no trace there.
    EXPECT_FALSE(r.slots.writeAs(writer.link + 100, slot));
    EXPECT_EQ(r.slots.relayed(r.sessionId).size(), 1u);
}

// A wildcard changes the writer's stored slots whose names begin with the
// pattern, creates none, and goes to the others as it came.
TEST(LoopbackSlots, WildcardsChangeTheWritersMatchingSlotsAndTravelUnchanged)
{
    SlotRoom r(2);
    Member& a = r.members[0];
    Member& b = r.members[1];
    // xab contains ab but does not begin with it, and ab is the pattern with nothing after it, so
    // the first must stay and the second must change. The order written is also the order of the
    // expected values.
    for (const wchar_t* name : {L"ab1", L"xab", L"ab2", L"ab"}) {
        r.room.send(a.link, slotUpdate(a.clientId, name, Slots::Int, "", 1));
    }
    // The same name under b's id. It keeps its 1 through every case, which shows that a wildcard
    // stays within the writer's own slots.
    r.room.send(b.link, slotUpdate(b.clientId, L"ab1", Slots::Int, "", 1));
    struct Case {
        const wchar_t* name;
        int value;
        std::vector<int> expected;  // a's ab1, xab, ab2, ab; then b's ab1
    };
    // The cases build on each other in one table. ab* sets three of a's slots to 5, zz* matches
    // nothing and so repeats the same row, and * sets all four of a's to 7.
    const Case cases[] = {
        {L"ab*", 5, {5, 1, 5, 5, 1}},
        {L"zz*", 6, {5, 1, 5, 5, 1}},
        {L"*", 7, {7, 7, 7, 7, 1}},
    };
    // b has read a's four slots before the wildcards come.
    size_t relayed = r.slotData(b, 4).size();
    ASSERT_EQ(relayed, 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        r.room.send(a.link, slotUpdate(a.clientId, c.name, Slots::Int, "", c.value));
        const auto table = r.slots.table(r.sessionId);
        // The four slots of a and one of b; a sixth row would mean that a wildcard had been stored
        // as a slot.
        ASSERT_EQ(table.size(), 5u);
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].intValue, c.expected[i]) << i;
        }
        const auto got = r.slotData(b, ++relayed);
        EXPECT_EQ(wideText(got.back().sKey.Value()), c.name);
        EXPECT_EQ(got.back().iIntValue.Value(), c.value);
    }
}

// Sends an exact name, a wildcard and a name that was never stored. The table shows what was
// removed, and the notices show that each clear is passed on whether or not it matched.
TEST(LoopbackSlots, ClearsRemoveAndNotifyTheOthers)
{
    SlotRoom r(3);
    Member& a = r.members[0];
    for (const wchar_t* name : {L"p1", L"p2", L"q", L"keep"}) {
        r.room.send(a.link, slotUpdate(a.clientId, name, Slots::Bool, "", 1));
    }
    r.room.send(a.link, clearHeader(a.clientId, L"q"));
    // Removes p1 and p2 but reaches the others as a single notice that still carries the pattern.
    r.room.send(a.link, clearHeader(a.clientId, L"p*"));
    // Nothing is stored under this name, yet the others are told all the same.
    r.room.send(a.link, clearHeader(a.clientId, L"missing"));
    const auto table = r.slots.table(r.sessionId);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].name, L"keep");
    EXPECT_TRUE(r.read(a, "SessionClearSlotNotification").empty());
    for (const Member* other : {&r.members[1], &r.members[2]}) {
        ASSERT_TRUE(r.waitRoot(*other, "SessionClearSlotNotification", 3));
        std::vector<std::wstring> names;
        for (const auto& record : r.read(*other, "SessionClearSlotNotification")) {
            const auto notice = parse<Structs::SessionClearSlotNotification>(record.header);
            EXPECT_EQ(notice.iClientId.Value(), a.clientId);
            names.push_back(wideText(notice.sKey.Value()));
        }
        EXPECT_EQ(names, (std::vector<std::wstring>{L"q", L"p*", L"missing"}));
    }
    EXPECT_EQ(r.slots.stats().clears, 3u);
    // Three clears, each sent to two members, make six notices.
    EXPECT_EQ(r.slots.stats().clearNotices, 6u);

    // Switched over, the notices carry no name; the slot still goes.
    r.slots.setNamelessClears(true);
    r.room.send(a.link, clearHeader(a.clientId, L"keep"));
    // The fourth notice for this member, after the three above, so back() below is the one for
    // keep.
    ASSERT_TRUE(r.waitRoot(r.members[1], "SessionClearSlotNotification", 4));
    const auto last = parse<Structs::SessionClearSlotNotification>(
        r.read(r.members[1], "SessionClearSlotNotification").back().header);
    EXPECT_EQ(wideText(last.sKey.Value()), L"");
    EXPECT_TRUE(r.slots.table(r.sessionId).empty());
}

// A request is answered to the member who asked and to no one else, and it is recorded with
// whether a value was found.
TEST(LoopbackSlots, RequestsGetTheStoredValueAndGroupsAreRecorded)
{
    SlotRoom r(2);
    Member& a = r.members[0];
    Member& b = r.members[1];
    r.room.send(a.link, slotUpdate(a.clientId, L"pic", Slots::BinaryUnpaced, "bytes!"), "bytes!");
    // b first gets the value as an ordinary relay. Waiting for it here fixes the positions: the
    // answer to the request is then the record at index 1.
    ASSERT_EQ(r.slotData(b, 1).size(), 1u);
    r.room.send(b.link, requestHeader(a.clientId, L"pic"));
    // Nothing is stored under this name, so no record comes back; only the request log shows that
    // it was asked. The 3 is the type that the log must repeat.
    r.room.send(b.link, requestHeader(a.clientId, L"nothing", 3));
    const auto got = r.slotData(b, 2);
    EXPECT_EQ(wideText(got[1].sKey.Value()), L"pic");
    EXPECT_EQ(got[1].dataType.Value(), Slots::BinaryUnpaced);
    EXPECT_EQ(r.read(b, "SessionSlotData")[1].content, "bytes!");
    EXPECT_TRUE(r.read(a, "SessionSlotData").empty());
    const auto requests = r.slots.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requester, b.clientId);
    EXPECT_TRUE(requests[0].answered);
    EXPECT_EQ(requests[1].name, L"nothing");
    EXPECT_EQ(requests[1].type, 3);
    EXPECT_FALSE(requests[1].answered);

    // The pair goes out over a's link with the same prefix, and the server records one entry for
    // each in order, told apart by the begin flag.
    Structs::SessionBeginUpdateSlots begin;
    begin.strPrefix = L"{grp}:";
    Structs::SessionEndUpdateSlots end;
    end.strPrefix = L"{grp}:";
    r.room.send(a.link, xmlOf(begin));
    r.room.send(a.link, xmlOf(end));
    const auto groups = r.slots.groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_TRUE(groups[0].begin);
    EXPECT_FALSE(groups[1].begin);
    EXPECT_EQ(groups[0].clientId, a.clientId);
    EXPECT_EQ(groups[1].prefix, L"{grp}:");
}

// A joiner gets the table in table order; a member that leaves takes its
// slots along, so later joiners never hear of them.
TEST(LoopbackSlots, JoinersGetTheTableAndLeaversTakeTheirSlots)
{
    SlotRoom r(2);
    Member& a = r.members[0];
    Member& b = r.members[1];
    r.room.send(a.link, slotUpdate(a.clientId, L"one", Slots::Int, "", 1));
    r.room.send(b.link, slotUpdate(b.clientId, L"two", Slots::Binary, "xy"), "xy");
    // The number becomes text on the way: the joiner reads the string 3 below.
    r.room.send(a.link, slotUpdate(a.clientId, L"three", Slots::Text, "", 3));
    // A slot a member writes for another client id stays with that id.
    r.room.send(a.link, slotUpdate(b.clientId, L"map:1:2:0:n", Slots::Bool, "", 1));

    // a and b are used after this call, so the room has to keep references to its members valid
    // while it adds one.
    Member& c = r.join();
    auto got = r.slotData(c, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(wideText(got[0].sKey.Value()), L"one");
    EXPECT_EQ(wideText(got[1].sKey.Value()), L"two");
    EXPECT_EQ(r.read(c, "SessionSlotData")[1].content, "xy");
    EXPECT_EQ(wideText(got[2].sStringValue.Value()), L"3");
    EXPECT_EQ(got[3].iClientId.Value(), b.clientId);

    Structs::SessionDisconnect leave;
    leave.base.Value().iSession = r.sessionId;
    leave.base.Value().iSessionKey = b.sessionKey;
    leave.base.Value().iClientId = b.clientId;
    r.room.send(b.link, xmlOf(leave));
    // The slots are checked only once the server no longer counts b as a member. The two out
    // parameters are required by the call and not used.
    ASSERT_TRUE(r.room.meetings.waitFor([&] {
        int session = 0, client = 0;
        return !r.room.meetings.membership(b.link, session, client);
    }));
    const auto table = r.slots.table(r.sessionId);
    // Four slots less two: b's own two and the one a wrote under b's id.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, L"one");
    EXPECT_EQ(table[1].name, L"three");

    Member& d = r.join();
    // The newcomer gets the two slots still stored, not the four that c received.
    got = r.slotData(d, 2);
    EXPECT_EQ(got.size(), 2u);
    // The one who left hears nothing more.
    const size_t before = r.read(b, "SessionSlotData").size();
    r.room.send(a.link, slotUpdate(a.clientId, L"four", Slots::Int, "", 4));
    EXPECT_EQ(r.slotData(c, 5).size(), 5u);
    EXPECT_EQ(r.read(b, "SessionSlotData").size(), before);

    // A closed session's table goes with it.
    ASSERT_FALSE(r.slots.table(r.sessionId).empty());
    Structs::SessionClose close;
    close.base.Value().iSession = r.sessionId;
    close.base.Value().iSessionKey = a.sessionKey;
    close.base.Value().iClientId = a.clientId;
    r.room.send(a.link, xmlOf(close));
    EXPECT_TRUE(r.slots.table(r.sessionId).empty());
    EXPECT_FALSE(r.room.meetings.session(r.sessionId).has_value());
}

// Runs three server switches in one room, one after the other. The record counts carry over from
// part to part, so a change in an early part shifts the numbers expected later.
TEST(LoopbackSlots, EchoFailureAndWithheldReplies)
{
    SlotRoom r(2);
    Member& a = r.members[0];
    Member& b = r.members[1];

    // With echo on, the writer gets its own update and its own clear notice too, as the waits on a
    // show.
    r.slots.setEcho(true);
    r.room.send(a.link, slotUpdate(a.clientId, L"echoed", Slots::Int, "", 1));
    EXPECT_EQ(r.slotData(a, 1).size(), 1u);
    EXPECT_EQ(r.slotData(b, 1).size(), 1u);
    r.room.send(a.link, clearHeader(a.clientId, L"echoed"));
    EXPECT_TRUE(r.waitRoot(a, "SessionClearSlotNotification", 1));
    EXPECT_TRUE(r.waitRoot(b, "SessionClearSlotNotification", 1));
    // Switched off again so that the parts below run with the normal relay.
    r.slots.setEcho(false);

    // A refused update is answered with the code and goes nowhere.
    r.slots.setReplyFailure(17);
    r.room.send(a.link, slotUpdate(a.clientId, L"refused", Slots::Binary, "abcd"), "abcd");
    // The second reply: the first one answered the echoed update, and the clear brings no reply of
    // this kind.
    ASSERT_TRUE(r.waitRoot(a, "SessionUpdateSlotReply", 2));
    const auto failed =
        parse<Structs::SessionUpdateSlotReply>(r.read(a, "SessionUpdateSlotReply").back().header);
    EXPECT_FALSE(failed.base.Value().bSuccess.Value());
    EXPECT_EQ(failed.base.Value().iErrorCode.Value(), 17);
    // The size is reported for a refused update too, here the 4 bytes of abcd.
    EXPECT_EQ(failed.iSlotRecvSize.Value(), 4);
    EXPECT_FALSE(r.slots.find(r.sessionId, a.clientId, L"refused").has_value());
    // Back to success, or the three updates below would be refused and never reach b.
    r.slots.setReplyFailure(0);

    // Withheld replies wait, the values are relayed meanwhile, and release
    // sends every one in order.
    r.slots.withholdReplies(true);
    for (int i = 0; i < 3; ++i) {
        // Sizes of 100, 200 and 300 differ so that the order of the released replies can be read
        // from them.
        const std::string content(static_cast<size_t>(100 * (i + 1)), 'w');
        r.room.send(a.link, slotUpdate(a.clientId, L"w" + std::to_wstring(i), Slots::Binary, content), content);
    }
    // The echoed value and the three new ones; the refused update is not among them.
    EXPECT_EQ(r.slotData(b, 4).size(), 4u);
    // Still the replies to the echoed and the refused update, so none of the three new ones has
    // been answered yet.
    EXPECT_EQ(r.read(a, "SessionUpdateSlotReply").size(), 2u);
    EXPECT_EQ(r.slots.stats().withheld, 3u);
    r.slots.releaseReplies();
    ASSERT_TRUE(r.waitRoot(a, "SessionUpdateSlotReply", 5));
    const auto replies = r.read(a, "SessionUpdateSlotReply");
    for (int i = 0; i < 3; ++i) {
        // Index 2 skips the two earlier replies, and the sizes must then come as 100, 200 and 300.
        EXPECT_EQ(parse<Structs::SessionUpdateSlotReply>(replies[2 + i].header).iSlotRecvSize.Value(), 100 * (i + 1));
    }
    EXPECT_EQ(r.slots.stats().withheld, 0u);
}

// What the relay switches make of one update.
TEST(LoopbackSlots, RelaySwitchesChangeWhatTheOthersRead)
{
    // One switch and one update: set turns the switch, the next three fields are what a writes,
    // and the relayed fields are what b must read.
    struct Case {
        const char* what;
        std::function<void(Slots&)> set;
        std::wstring name;
        int type;
        std::string content;
        std::wstring relayedName;
        int relayedType;
        std::string relayedContent;
    };
    // Fourteen bytes, three escaped and eleven plain. The space after the last escape ends it, so
    // the c that follows is not taken as a hex digit.
    const std::string cipher = "\x10\x20\x30 ciphertext";
    // Announcing turns an unpaced binary into a local one without content but leaves a paced one
    // alone. A missing part cuts map:1:2:3:name to map:1:2:3, and a bad character turns
    // map:1:2:3:a:b into map:1:x:3:a:b. Plain bytes keep the length and replace each byte.
    const Case cases[] = {
        {"unpaced announced", [](Slots& s) { s.setUnpaced(Slots::Unpaced::AnnounceFirst); }, L"pic",
         Slots::BinaryUnpaced, "pixels", L"pic", Slots::BinaryLocal, ""},
        {"paced binary not announced", [](Slots& s) { s.setUnpaced(Slots::Unpaced::AnnounceFirst); }, L"blob",
         Slots::Binary, "bytes", L"blob", Slots::Binary, "bytes"},
        {"map name missing a part", [](Slots& s) { s.setMapFault(Slots::MapFault::MissingPart); },
         L"map:1:2:3:name", Slots::Bool, "", L"map:1:2:3", Slots::Bool, ""},
        {"map name with a letter", [](Slots& s) { s.setMapFault(Slots::MapFault::BadCharacter); },
         L"map:1:2:3:a:b", Slots::Bool, "", L"map:1:x:3:a:b", Slots::Bool, ""},
        {"other names untouched by map faults", [](Slots& s) { s.setMapFault(Slots::MapFault::BadCharacter); },
         L"plain:1:2", Slots::Int, "", L"plain:1:2", Slots::Int, ""},
        {"foreign type", [](Slots& s) { s.setForeignDataType(5); }, L"n", Slots::Int, "", L"n", 5, ""},
        {"plain bytes", [](Slots& s) { s.setPlainBinary(true); }, L"sealed", Slots::Binary, cipher, L"sealed",
         Slots::Binary, std::string(cipher.size(), static_cast<char>(Slots::PlainByte))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh room for each case, so that a switch set in one does not reach the next.
        SlotRoom r(2);
        c.set(r.slots);
        Member& a = r.members[0];
        Member& b = r.members[1];
        r.room.send(a.link, slotUpdate(a.clientId, c.name, c.type, c.content, 1), c.content);
        const auto got = r.slotData(b, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(wideText(got[0].sKey.Value()), c.relayedName);
        EXPECT_EQ(got[0].dataType.Value(), c.relayedType);
        EXPECT_EQ(r.read(b, "SessionSlotData")[0].content, c.relayedContent);
        // The table keeps what the writer sent.
        const auto stored = r.slots.find(r.sessionId, a.clientId, c.name);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->dataType, c.type);
        EXPECT_EQ(stored->content, c.content);
        // A request is answered with the value itself.
        r.room.send(b.link, requestHeader(a.clientId, c.name));
        // True for the first case only. There the announcement came without bytes, so the request
        // is what brings the pixels, as b's second record.
        if (c.type == Slots::BinaryUnpaced) {
            const auto answered = r.slotData(b, 2);
            EXPECT_EQ(answered[1].dataType.Value(), Slots::BinaryUnpaced);
            EXPECT_EQ(r.read(b, "SessionSlotData")[1].content, c.content);
        }
    }
}

// Sends records that break a rule and checks both the violations noted and what the table still
// holds. The room is put together by hand because one link must never join a session.
TEST(LoopbackSlots, RecordsBreakingTheRulesAreViolations)
{
    Room room;
    Slots slots(room.meetings);
    const size_t outsider = room.add();
    room.layers[outsider]->useSlots(&slots);
    // Sent before any session is open, so the client id 3 belongs to nobody; this gives the first
    // violation.
    room.send(outsider, slotUpdate(3, L"x", Slots::Int, "", 1));
    const int sessionId = room.meetings.openSession(L"pw");
    const size_t member = room.add();
    room.layers[member]->useSlots(&slots);
    room.send(member, connectHeader(sessionId, "pw"));
    int session = 0, clientId = 0;
    // The client id is needed for the updates below and is filled in by this call, so nothing is
    // sent before the join has gone through.
    ASSERT_TRUE(room.meetings.waitFor([&] { return room.meetings.membership(member, session, clientId); }));
    // An int carries no content, so the five bytes behind it are a violation. The value is kept
    // all the same: n is in the table below.
    room.send(member, slotUpdate(clientId, L"n", Slots::Int, "", 1), "stray");
    // Values past the byte bound are refused, a wildcard's copies counted.
    slots.setMaxBytes(1000);
    const std::string bytes(400, 'b');
    for (const wchar_t* name : {L"b1", L"b2", L"b*", L"b3"}) {
        // The wildcard's 600 bytes would stand twice: 1,200.
        const std::string value = name[1] == L'*' ? bytes + std::string(200, 'w') : bytes;
        room.send(member, slotUpdate(clientId, name, Slots::Binary, value), value);
    }
    const auto table = slots.table(session);
    ASSERT_EQ(table.size(), 3u);  // n, b1, b2
    // Both still hold their 400 bytes: the refused wildcard changed neither of them, not even the
    // first.
    EXPECT_EQ(table[1].content, bytes);
    EXPECT_EQ(table[2].content, bytes);
    const auto violations = slots.violations();
    // In the order sent: the outsider, the stray bytes, then b* and b3 for the byte bound.
    ASSERT_EQ(violations.size(), 4u);
    EXPECT_NE(violations[0].find("outside a session"), std::string::npos) << violations[0];
    EXPECT_NE(violations[1].find("content bytes behind a value of type 4"), std::string::npos) << violations[1];
    EXPECT_NE(violations[2].find("bytes of values"), std::string::npos) << violations[2];
    EXPECT_NE(violations[3].find("bytes of values"), std::string::npos) << violations[3];
    // slots is declared after room and so is destroyed first; the layers let go of it here while
    // it still exists.
    for (auto& layer : room.layers) {
        layer->useSlots(nullptr);
    }
}

}  // namespace
