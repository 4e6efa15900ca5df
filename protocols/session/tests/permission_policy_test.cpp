// The product permission policy on a session driven by the test (local id
// 7, participants 5 and 6): the defaults it publishes, the observable flags
// against the two hand-kept tables, and the roles, allowances and sharing
// marks as one table of edge cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "FComSessionPermissionKmo.h"
#include "permission_policy_support.h"
#include "permission_support.h"
#include "session_participant_support.h"
#include "session_support.h"

namespace FSpace {
namespace {

using Testing::BindableLog;
using Testing::member;
using Testing::PolicyRoom;
using Testing::Policy;
using Key = FComSessionPermissionManager::PermissionKey;
using S = FComSession;
using Slot = TFComSessionSlot<FComSessionSlotKey>;
using V = std::vector<std::string>;

std::string narrow(const FMStr<wchar_t>& text)
{
    return Testing::narrowText(text);
}

// Byte i is 1 when i mod 3 is 0.
Policy::Defaults everyThird()
{
    // Bytes 0, 3, 6 and so on up to 147 are set. Bytes 1, 41 and 145, which the tests below look
    // at one by one, are 0 because none of them divides by 3.
    Policy::Defaults record;
    for (int i = 0; i < Policy::Defaults::Count; ++i) {
        record.flags[i] = i % 3 == 0 ? 1 : 0;
    }
    return record;
}

// The slot writes a load of the record makes, from the data file.
V expectedWrites(const Policy::Defaults& record)
{
    std::vector<Testing::DefaultsRow> rows = Testing::defaultsTable();
    // The row with order 0 sorts to the front, but it has neither key nor allowance and adds no
    // line. The other orders are distinct, as the table test checks, so the result does not depend
    // on how the sort treats equals.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    V out;
    for (const auto& row : rows) {
        // Settings go first as a block, even where an allowance has a lower order than a setting;
        // hence two loops over the same sorted rows instead of one.
        if (!row.key.empty()) {
            out.push_back("SETTING_BOOL_" + row.key + " 0 " + (record.flags[row.byte] ? "1" : "0"));
        }
    }
    for (const auto& row : rows) {
        if (!row.allowance.empty()) {
            // An allowance makes two writes for the active role. The first carries the record's
            // byte and the second is 0 whatever the record says.
            out.push_back("map:0:0:2:" + row.allowance + "#ACTIVE 0 " + (record.flags[row.byte] ? "1" : "0"));
            out.push_back("map:0:0:3:" + row.allowance + "#ACTIVE 0 0");
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The tables themselves

TEST(PolicyTables, DataFilesHoldEveryRowOnce)
{
    const auto defaults = Testing::defaultsTable();
    // The 148 rows are 141 settings, 6 allowances and 1 row that is neither. The later counts of
    // 141 setting writes and 12 allowance writes rest on this split.
    ASSERT_EQ(defaults.size(), 148u);
    std::set<int> orders;
    std::set<std::string> keys;
    int never = 0;
    for (size_t i = 0; i < defaults.size(); ++i) {
        // A row's byte equals its position, so no byte of the record is skipped or listed twice.
        EXPECT_EQ(defaults[i].byte, static_cast<int>(i));
        if (defaults[i].order == 0) {
            ++never;
            EXPECT_TRUE(defaults[i].key.empty() && defaults[i].allowance.empty());
            continue;
        }
        orders.insert(defaults[i].order);
        if (!defaults[i].key.empty()) {
            EXPECT_EQ(defaults[i].key.rfind("SETTING_", 0), 0u) << defaults[i].key;
            keys.insert(defaults[i].key);
        }
    }
    EXPECT_EQ(never, 1);
    EXPECT_EQ(keys.size(), 141u);
    // Together with the smallest being 1 and the largest 147, 147 distinct orders leave no gap and
    // no duplicate.
    EXPECT_EQ(orders.size(), 147u);
    EXPECT_EQ(*orders.begin(), 1);
    EXPECT_EQ(*orders.rbegin(), 147);

    const auto bindables = Testing::bindablesTable();
    ASSERT_EQ(bindables.size(), 39u);
    std::set<int> declared;
    for (size_t i = 0; i < bindables.size(); ++i) {
        const auto& row = bindables[i];
        // The file lists the flags in evaluation order. The event tests rely on it, since they
        // build their expected event lists by walking these rows.
        EXPECT_EQ(row.order, static_cast<int>(i + 1));
        declared.insert(row.declared);
        EXPECT_EQ(Testing::accessors().count(row.accessor), 1u) << row.accessor;
        // A suffixed name ends in "_"; with either suffix it is a published key.
        EXPECT_EQ(row.suffix, row.name.back() == '_') << row.accessor;
        // Both role names must be published settings. For a row without suffix the two rounds look
        // up the same name.
        for (bool master : {false, true}) {
            EXPECT_EQ(keys.count(Testing::settingOf(row, master)), 1u) << row.accessor;
        }
    }
    EXPECT_EQ(declared.size(), 39u);
}

// ---------------------------------------------------------------------------
// Defaults

TEST(PolicyDefaults, LoadPublishesSettingsThenAllowancesInTableOrder)
{
    PolicyRoom room(true);
    BindableLog events(*room.policy);
    // Drops what building the room may have recorded, so that written() shows the writes of the
    // load alone.
    room.s.session->clearSlotRecords();
    const Policy::Defaults record = everyThird();
    room.policy->loadDefaults(record);
    const V written = room.written();
    EXPECT_EQ(written, expectedWrites(record));
    // The 12 are the 6 allowances with two writes each. Index 140 is therefore the last setting
    // and 141 the first allowance line, and the second feature starts at 143.
    ASSERT_EQ(written.size(), 141u + 12u);
    EXPECT_EQ(written.front(), "SETTING_BOOL_SETTING_DESKTOPSHARING_ALLOWREQUESTS_MASTER 0 1");
    EXPECT_EQ(written[140], "SETTING_BOOL_SETTING_FUNCTION_CHOOSECONTROLLER_CLIENT 0 0");
    EXPECT_EQ(written[141], "map:0:0:2:CHAT#ACTIVE 0 0");
    EXPECT_EQ(written[143], "map:0:0:2:VIDEO#ACTIVE 0 0");
    EXPECT_EQ(written.back(), "map:0:0:3:SHOWCURSOR#ACTIVE 0 0");

    // Read by byte, the publication order is this list.
    std::vector<int> byByte;
    auto range = [&](int from, int to) {
        for (int i = from; i <= to; ++i) {
            byByte.push_back(i);
        }
    };
    // This order is spelled out by hand because expectedWrites takes its order from the data file,
    // and an error in that file would otherwise agree with itself. The seven bytes missing from
    // the list are 41, 101, 105 to 108 and 145: the six allowances and the byte that is never
    // published.
    range(0, 19);
    byByte.insert(byByte.end(), {24, 25, 20, 21, 26, 27, 22, 23, 137, 33, 34});
    range(28, 32);
    byByte.push_back(139);
    range(35, 38);
    range(140, 142);
    byByte.insert(byByte.end(), {146, 147, 143, 144, 97, 98, 39, 40, 46, 47, 49, 48, 51, 50, 59, 58, 55, 54, 43,
                                 42, 45, 44, 53, 52, 57, 56, 61, 60, 63, 62, 73, 72, 65, 64, 67, 66, 69, 71, 68, 70,
                                 79, 78, 77, 76, 75, 74});
    range(80, 92);
    byByte.push_back(138);
    range(93, 96);
    byByte.insert(byByte.end(), {99, 100, 104, 102, 103});
    range(109, 136);
    ASSERT_EQ(byByte.size(), 141u);
    std::vector<Testing::DefaultsRow> rows = Testing::defaultsTable();
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    std::vector<int> published;
    for (const auto& row : rows) {
        if (!row.key.empty()) {
            published.push_back(row.byte);
        }
    }
    EXPECT_EQ(published, byByte);

    // The record comes back whole, byte 145 included; then the flags
    // followed the new settings once, as a master reads them.
    Policy::Defaults back;
    // The record holds 0 in byte 145. Starting from 7 makes the comparison below fail if
    // getDefaults leaves that byte alone.
    back.flags[145] = 7;
    room.policy->getDefaults(back);
    EXPECT_EQ(std::memcmp(back.flags, record.flags, sizeof(record.flags)), 0);
    std::map<std::string, int> byteOf;
    for (const auto& row : Testing::defaultsTable()) {
        byteOf[row.key] = row.byte;
    }
    V expected;
    for (const auto& row : Testing::bindablesTable()) {
        const bool on = record.flags[byteOf.at(Testing::settingOf(row, true))] != 0;
        EXPECT_EQ(room.value(row.accessor), on) << row.accessor;
        // The flags start out false, so a row whose setting is 0 does not change and raises no
        // event. The rows are walked in evaluation order, which is the order the log must show.
        if (on) {
            expected.push_back(row.accessor + "=1");
        }
    }
    EXPECT_EQ(events.take(), expected);
}

TEST(PolicyDefaults, RecordsThatPublishLittleOrNothing)
{
    struct Case {
        const char* name;
        std::vector<int> ones;
    };
    // Byte 145 is never published, so the first case must write the same slots as the empty record
    // and still return its 1. Byte 41 is the chat allowance.
    const Case cases[] = {
        {"only byte 145", {145}},
        {"chat allowed, video not", {41}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyRoom room(false);
        room.s.session->clearSlotRecords();
        const Policy::Defaults record = Testing::defaultsWith(c.ones);
        room.policy->loadDefaults(record);
        EXPECT_EQ(room.written(), expectedWrites(record));
        // Starts from a record full of other values, so a byte that getDefaults failed to
        // overwrite would show up, even for the empty record.
        Policy::Defaults back = everyThird();
        room.policy->getDefaults(back);
        EXPECT_EQ(std::memcmp(back.flags, record.flags, sizeof(record.flags)), 0);
        const bool chat = std::count(c.ones.begin(), c.ones.end(), 41) != 0;
        // A bool argument selects a role's allowance, here the active one. An int argument, as in
        // ChatAllowed(0) further down, asks about a participant instead.
        EXPECT_EQ(room.policy->ChatAllowed(true), chat);
        EXPECT_EQ(room.policy->getAccepted(Key(L"CHAT", L"ACTIVE", 0, 0)), chat);
        EXPECT_FALSE(room.policy->VideoAllowed(true));
        // No allowance of the passive role is written.
        Slot passive;
        EXPECT_FALSE(room.s.session->findSlotData(FComSessionSlotKey(L"map:0:0:2:CHAT#PASSIVE", 0), passive));
    }
}

TEST(PolicyDefaults, OutsideTheSessionTheRecordIsKeptButNoSlotChanges)
{
    PolicyRoom room(true);
    // Published while in session, not yet read by the flags.
    room.setting("SETTING_DESKTOPSHARING_ALLOWZOOM_MASTER", true);
    // From here on slot writes are still recorded by the session but no longer take effect.
    room.s.session->updateState(S::StateLeaving);
    room.s.session->clearSlotRecords();
    room.s.packager->clearSent();
    const Policy::Defaults record = everyThird();
    // Besides keeping the record, the load has to run the flag pass. The AllowZoom setting above
    // was stored without one, so this call alone can turn its flag on.
    room.policy->loadDefaults(record);
    Policy::Defaults back;
    room.policy->getDefaults(back);
    EXPECT_EQ(std::memcmp(back.flags, record.flags, sizeof(record.flags)), 0);
    // The writes were tried and lost: nothing stored, nothing sent.
    EXPECT_EQ(room.written().size(), 153u);
    EXPECT_EQ(room.slotFramesSent(), 0u);
    EXPECT_FALSE(room.s.session->getSlotData(
        FComSessionSlotKey(L"SETTING_BOOL_SETTING_DESKTOPSHARING_ALLOWREQUESTS_MASTER", 0), false));
    EXPECT_FALSE(room.s.session->getSlotData(FComSessionSlotKey(L"map:0:0:2:CHAT#ACTIVE", 0), false));
    // The flags ran over what the slots hold: the older setting.
    EXPECT_TRUE(room.value("bindableDesktopSharing_AllowZoom"));
}

TEST(PolicyDefaults, ARepeatedLoadWritesAgainAndOnlyChangesAreSent)
{
    PolicyRoom room(true);
    // The first load puts the slots in place. Both records are then cleared, so what follows
    // counts the second load alone.
    const Policy::Defaults record = everyThird();
    room.policy->loadDefaults(record);
    room.s.session->clearSlotRecords();
    room.s.packager->clearSent();
    room.policy->loadDefaults(record);
    // Every setting again; the state map drops allowances it already holds.
    V settings = expectedWrites(record);
    // Cuts off the 12 allowance lines and keeps the settings.
    settings.resize(141);
    EXPECT_EQ(room.written(), settings);
    EXPECT_EQ(room.slotFramesSent(), 0u);

    // Two bytes differ: one setting and one allowance state go out.
    Policy::Defaults changed = record;
    // Both bytes were 0 in the record and now differ from what the slots hold.
    changed.flags[1] = 1;
    changed.flags[41] = 1;
    room.s.session->clearSlotRecords();
    room.policy->loadDefaults(changed);
    // The 141 settings are written again and one allowance line joins them: the chat line that
    // carries the byte. Its companion line stays 0 and is dropped, so two changed values make two
    // frames.
    EXPECT_EQ(room.written().size(), 142u);
    EXPECT_EQ(room.slotFramesSent(), 2u);
}

// ---------------------------------------------------------------------------
// Observable flags

TEST(PolicyBindables, EachRowFollowsItsSettingForItsRole)
{
    const auto rows = Testing::bindablesTable();
    for (bool master : {false, true}) {
        SCOPED_TRACE(master ? "master" : "participant");
        PolicyRoom room(master);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.accessor);
            const std::string name = Testing::settingOf(row, master);
            // The other role's setting moves nothing but the rows that read it.
            if (row.suffix) {
                // Set on its own, the other role's setting must leave this row false. It is taken
                // back before the row's own setting goes on, so the check over all rows below sees
                // one setting that is true.
                room.setting(Testing::settingOf(row, !master), true);
                room.policy->applyValues();
                EXPECT_FALSE(room.value(row.accessor));
                room.setting(Testing::settingOf(row, !master), false);
            }
            room.setting(name, true);
            room.policy->applyValues();
            for (const auto& other : rows) {
                // Exactly the rows that read this setting are true. Two rows can share one, so the
                // comparison goes by setting name and not by row.
                EXPECT_EQ(room.value(other.accessor), Testing::settingOf(other, master) == name) << other.accessor;
            }
            // No pass runs here; the first applyValues of the next row picks the change up.
            room.setting(name, false);
        }
    }
}

TEST(PolicyBindables, TheLocalParticipantsOwnSlotWins)
{
    for (bool master : {false, true}) {
        SCOPED_TRACE(master ? "master" : "participant");
        PolicyRoom room(master);
        const std::string name = master ? "SETTING_FUNCTION_RECORD_MASTER" : "SETTING_FUNCTION_RECORD_CLIENT";
        room.setting(name, true);
        // Client 7 is the local participant. Its own slot says false and beats the session-wide
        // true.
        room.setting(name, false, 7);
        room.policy->applyValues();
        EXPECT_FALSE(room.value("bindableFunction_Record"));
        // Another participant's own slot is not ours.
        room.setting(name, false);
        room.setting(name, true, 5);
        room.policy->applyValues();
        EXPECT_FALSE(room.value("bindableFunction_Record"));
        // The opposite case: the own slot says true while the session-wide one is false, and again
        // the own slot decides.
        room.setting(name, true, 7);
        room.policy->applyValues();
        EXPECT_TRUE(room.value("bindableFunction_Record"));
    }
}

TEST(PolicyBindables, EventsComeInEvaluationOrderAndOnlyOnChange)
{
    PolicyRoom room(false);
    // Subscribed before any setting is made, so the first pass is logged in full.
    BindableLog events(*room.policy);
    V expected;
    V cleared;
    for (const auto& row : Testing::bindablesTable()) {
        room.setting(Testing::settingOf(row, false), true);
        // Rows 21 and 22 read the same setting: each raises its own event.
        expected.push_back(row.accessor + "=1");
        cleared.push_back(row.accessor + "=0");
    }
    // All the settings were stored silently, so this single pass raises the events and their order
    // is the order of evaluation.
    room.policy->applyValues();
    EXPECT_EQ(events.take(), expected);
    // Nothing changed since the last pass, and storing an equal value must not raise an event.
    room.policy->applyValues();
    EXPECT_TRUE(events.take().empty());
    // The setting hook runs the same pass.
    for (const auto& row : Testing::bindablesTable()) {
        room.setting(Testing::settingOf(row, false), false);
    }
    // No flag reads this name and client 3 is not the local one. The events below can therefore
    // come just from the pass that the arriving slot sets off, which finds the settings cleared
    // above.
    Slot slot(FComSessionSlotKey(L"SETTING_INT_ANY", 3));
    slot = 4;
    room.s.session->updateSlotData(slot);
    EXPECT_EQ(events.take(), cleared);
}

// A participant update runs the pass again; what it reads must never be
// older than the slots and the local role at that moment.
TEST(PolicyBindables, AParticipantUpdateReadsTheCurrentSlotsAndRole)
{
    // The blocks vary one input at a time: the slots, the local role, the own id, and the flag
    // itself. A policy that skips a pass because it believes nothing changed has to notice each of
    // them. Each block builds its own room, so no state carries over.
    const std::string record = "bindableFunction_Record";
    {
        SCOPED_TRACE("a setting written without its event");
        PolicyRoom room(false);
        room.policy->applyValues();
        EXPECT_FALSE(room.value(record));
        room.setting("SETTING_FUNCTION_RECORD_CLIENT", true);
        EXPECT_FALSE(room.value(record));
        // Participant 5's audio switch is the update.
        Testing::receive(room.s,
                         Testing::infoXml({member(7, false, true), member(5, false, true), member(6, false, true)}));
        EXPECT_TRUE(room.value(record));
        // The same in the other direction: the setting is cleared silently and participant 5's
        // audio switches back, which is again the update.
        room.setting("SETTING_FUNCTION_RECORD_CLIENT", false);
        Testing::receive(room.s, Testing::infoXml({member(7, false, true), member(5), member(6, false, true)}));
        EXPECT_FALSE(room.value(record));
    }
    {
        SCOPED_TRACE("the local role alone");
        PolicyRoom room(false);
        // The master setting is on while the local participant is not a master, so the pass reads
        // the client setting and the flag stays false.
        room.setting("SETTING_FUNCTION_RECORD_MASTER", true);
        room.policy->applyValues();
        EXPECT_FALSE(room.value(record));
        // No slot changes here. Participant 7 becomes a master in the list, which alone moves the
        // flag to the other setting.
        Testing::receive(room.s, Testing::infoXml({member(7, true, true), member(5), member(6, false, true)}));
        EXPECT_TRUE(room.value(record));
        Testing::receive(room.s, Testing::infoXml({member(7, false, true), member(5), member(6, false, true)}));
        EXPECT_FALSE(room.value(record));
    }
    {
        SCOPED_TRACE("the own id alone");
        PolicyRoom room(false, false, {member(5, true), member(6, false, true)});
        // Participant 5 is a master but not the local one, so its role must not select the setting
        // yet.
        room.setting("SETTING_FUNCTION_RECORD_MASTER", true);
        room.policy->applyValues();
        EXPECT_FALSE(room.value(record));
        // Now the master's entry is the local one; participant 5's audio
        // switch is the update.
        room.s.session->setIdentity(11, 22, 5);
        Testing::receive(room.s,
                         Testing::infoXml({member(7, false, true), member(5, true, true), member(6, false, true)}));
        EXPECT_TRUE(room.value(record));
    }
    {
        SCOPED_TRACE("a flag set from outside, with the slots and the role as they were");
        PolicyRoom room(false);
        room.setting("SETTING_FUNCTION_RECORD_CLIENT", true);
        room.policy->applyValues();
        ASSERT_TRUE(room.value(record));
        const Policy::Bindable flag = room.policy->bindableFunction_Record();
        // Now the flag disagrees with its setting although slots and role are as the last pass saw
        // them. A check of those inputs alone would skip the pass and leave the flag false.
        flag->setValue(false);
        Testing::receive(room.s,
                         Testing::infoXml({member(7, false, true), member(5, false, true), member(6, false, true)}));
        EXPECT_TRUE(room.value(record));
        // Set aside and back: the flag holds what the run stored either way.
        flag->setValue(false);
        flag->setValue(true);
        Testing::receive(room.s, Testing::infoXml({member(7, false, true), member(5), member(6, false, true)}));
        EXPECT_TRUE(room.value(record));
    }
}

TEST(PolicyBindables, AnEarlierSubscriberSeesALaterRowsOldValue)
{
    PolicyRoom room(false);
    // Reads the client chat flag from inside the event of the main bar chat flag. Both follow the
    // same setting, and the main bar flag is evaluated first.
    struct Reader {
        Policy* policy;
        std::vector<bool> seen;
        void changed(FBindableValue<bool>*, FBindableValue<bool>::EventArgs&)
        {
            seen.push_back(policy->bindableClientHasChat()->Value());
        }
    } reader{room.policy, {}};
    const Policy::Bindable chat = room.policy->bindableMainBar_Chat();
    chat->add(new FBindableValue<bool>::ValueChangedDelegate<Reader>(&reader, &Reader::changed));
    room.setting("SETTING_MAINBAR_CHAT_CLIENT", true);
    room.policy->applyValues();
    room.setting("SETTING_MAINBAR_CHAT_CLIENT", false);
    room.policy->applyValues();
    // In the first pass the main bar flag turns true while the client flag is still false; in the
    // second it turns false while the client flag is still true. The subscriber thus sees the
    // value from before the pass each time.
    EXPECT_EQ(reader.seen, (std::vector<bool>{false, true}));
    // The reader is destroyed before the room, so its delegate has to be gone by then.
    chat->remove(new FBindableValue<bool>::ValueChangedDelegate<Reader>(&reader, &Reader::changed));
}

TEST(PolicyBindables, FreshClonedAndClientlessPoliciesReportFalse)
{
    auto allFalse = [](const Policy& policy) {
        for (const auto& [name, accessor] : Testing::accessors()) {
            EXPECT_FALSE((policy.*accessor)()->Value()) << name;
        }
    };
    for (bool flag : {false, true}) {
        Policy fresh(flag);
        allFalse(fresh);
        // The clone takes over the RemoteClient value given to the constructor, but no parent
        // session, as the checks below show.
        FRef<FComSessionPermissionManager> copy(fresh.clone());
        auto* clone = dynamic_cast<Policy*>(copy.get());
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->RemoteClient(), flag);
        EXPECT_FALSE(clone->ParentSession());
        allFalse(*clone);
        // Without a session nothing runs.
        clone->applyValues();
        allFalse(*clone);
    }

    // A clone of a bound, loaded policy starts from nothing again.
    PolicyRoom room(true);
    room.policy->loadDefaults(everyThird());
    FRef<FComSessionPermissionManager> copy(room.policy->clone());
    auto* clone = dynamic_cast<Policy*>(copy.get());
    allFalse(*clone);
    // Filled with other values first, so that the count of zeros proves the clone handed out a
    // record of its own that is all 0.
    Policy::Defaults back = everyThird();
    clone->getDefaults(back);
    EXPECT_EQ(std::count(back.flags, back.flags + Policy::Defaults::Count, 0), Policy::Defaults::Count);

    // Bound to a session without a local client: every flag stays false.
    Testing::ScriptedSession s = Testing::quietScriptedSession();
    s.session->setIdentity(11, 22, 7);
    s.session->updateState(S::StateOnline);
    // The list names 5 alone while the identity says 7, so the session knows no local participant.
    Testing::receive(s, Testing::infoXml({member(5)}));
    FRef<FComSessionPermissionManager> lonely(new Policy(false));
    lonely->setParentSession(FReference<FComSession>(s.session.get()));
    for (const auto& row : Testing::bindablesTable()) {
        // Each setting a participant's flag would read is on. The flags can stay false just
        // because there is no local participant to evaluate them for.
        lonely->setSettingBool(Testing::wideName(Testing::settingOf(row, false)), 0, true);
    }
    dynamic_cast<Policy&>(*lonely).applyValues();
    allFalse(dynamic_cast<Policy&>(*lonely));
}

TEST(PolicyBindables, AHeldFlagKeepsItsLastValueAfterThePolicyEnds)
{
    Policy::Bindable zoom;
    Policy::Bindable zoomed;
    {
        PolicyRoom room(false);
        room.setting("SETTING_DESKTOPSHARING_ALLOWZOOM_CLIENT", true);
        room.policy->applyValues();
        // The handles are taken inside the block and used after it, when the room has already
        // released its policy.
        zoom = room.policy->bindableDesktopSharing_AllowZoom();
        zoomed = room.policy->bindableDesktopSharing_AllowRemoteColormode();
    }
    EXPECT_TRUE(zoom->Value());
    EXPECT_FALSE(zoomed->Value());
    // Set now, the flag reaches no part of the policy that ended.
    zoom->setValue(false);
    EXPECT_FALSE(zoom->Value());
}

// ---------------------------------------------------------------------------
// Roles, allowances and marks

TEST(PolicyRoles, KeysReadAsTheStateMapHoldsThem)
{
    const std::string guid = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}";
    struct Case {
        Key key;
        std::string text;
        int accessor;
        int target;
    };
    // Keys that are not about one participant hold 0 in both places. Active, parked, muted and
    // control keys carry the id first, while the share and access keys carry it second, as the one
    // whose desktop is meant.
    const Case cases[] = {
        {Policy::DefaultActiveKey(), "DEFAULTACTIVE#", 0, 0},
        {Policy::DefaultParkedKey(Policy::RoleActive), "DEFAULTPARKED#1", 0, 0},
        {Policy::DefaultParkedKey(Policy::RolePassive), "DEFAULTPARKED#0", 0, 0},
        {Policy::DefaultMutedKey(Policy::RolePassive), "DEFAULTMUTED#0", 0, 0},
        {Policy::DefaultMutedKey(Policy::RoleActive), "DEFAULTMUTED#1", 0, 0},
        {Policy::ActiveKey(5), "ACTIVE#", 5, 0},
        {Policy::ParkedKey(5), "PARKED#", 5, 0},
        {Policy::MutedKey(6), "MUTED#", 6, 0},
        {Policy::FeatureKey(L"CHAT", true), "CHAT#ACTIVE", 0, 0},
        {Policy::FeatureKey(L"SHOWCURSOR", false), "SHOWCURSOR#PASSIVE", 0, 0},
        {Policy::ShareDesktopKey(5), guid + "#SHAREDESKTOP", 0, 5},
        {Policy::ControlKey(5), guid + "#CONTROL", 5, 0},
        {Policy::AccessKey(6), guid + "#ACCESS", 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FComSessionStateKey state = c.key.StateKey();
        EXPECT_EQ(narrow(state.Name()), c.text);
        EXPECT_EQ(state.First(), c.accessor);
        EXPECT_EQ(state.Second(), c.target);
        EXPECT_FALSE(c.key.m_bTemplate || c.key.m_bDefault);
    }
    EXPECT_EQ(narrow(Policy::FEngineGUID().toString()), "{a438add2-063c-4d3f-9daa-afb7f0595cd3}");
}

// One edge case: the two flags shape the room, and run receives the room and its policy and makes
// its own checks. The name is what a failure prints.
struct RoleCase {
    const char* name;
    bool localMaster;
    bool externalAudio;
    std::function<void(PolicyRoom&, Policy&)> run;
};

// Puts a share mark in place without setSharing, so the marks of other participants stay as they
// are. State 1 requests, 2 accepts, 4 activates, and another number does nothing.
void shareDirect(Policy& p, int client, int state)
{
    const Key key = Policy::ShareDesktopKey(client);
    if (state == 1) {
        p.request(key);
    } else if (state == 2) {
        p.setAccepted(key, true);
    } else if (state == 4) {
        p.setActive(key);
    }
}

const RoleCase kRoleCases[] = {
    {"a master may chat whatever the keys say", true, false,
     [](PolicyRoom&, Policy& p) {
         // The first argument picks the role and the second is the new value, so chat is now off
         // for both roles.
         p.ChatAllowed(true, false);
         p.ChatAllowed(false, false);
         // An id of 0 stands for the local participant, so 0 and 7 give the same answer.
         // Participant 5 is no master and falls under the allowances, and 99 is not in the
         // session.
         EXPECT_TRUE(p.ChatAllowed(0));
         EXPECT_TRUE(p.ChatAllowed(7));
         EXPECT_FALSE(p.ChatAllowed(5));
         EXPECT_FALSE(p.ChatAllowed(99));
     }},
    {"a passive user chats by the passive key", false, false,
     [](PolicyRoom&, Policy& p) {
         // Listed at binding, with no ACTIVE key: passive.
         EXPECT_FALSE(p.Active(0));
         // The allowance of the active role does not help a passive user; the passive one, set two
         // lines below, does.
         p.ChatAllowed(true, true);
         EXPECT_FALSE(p.ChatAllowed(0));
         p.ChatAllowed(false, true);
         EXPECT_TRUE(p.ChatAllowed(0));
         EXPECT_TRUE(p.ChatAllowed(false));
         p.ChatAllowed(false, false);
         EXPECT_FALSE(p.ChatAllowed(0));
         // The other five features read their own keys.
         p.VideoAllowed(false, true);
         EXPECT_TRUE(p.VideoAllowed(0));
         EXPECT_FALSE(p.AudioAllowed(0) || p.FileboardAllowed(0) || p.WhiteboardAllowed(0) || p.ShowcursorAllowed(0));
     }},
    {"an unlisted participant follows the default, a listed one its key", false, false,
     [](PolicyRoom& room, Policy& p) {
         // 9 joined and left before this policy was bound: known, not listed.
         Testing::receive(room.s, Testing::updateXml(member(9)));
         Testing::receive(room.s, Testing::leftXml(9));
         // A second policy is bound after 9 has left, so its own list of participants starts
         // without 9. The room's policy may have seen 9 join and would not do here.
         FRef<FComSessionPermissionManager> fresh(new Policy(false));
         Policy& q = dynamic_cast<Policy&>(*fresh);
         fresh->setParentSession(FReference<FComSession>(room.s.session.get()));
         q.setAccepted(Policy::ActiveKey(9), false);
         q.DefaultActive(true);
         // The key says false and the default true, and the default wins because 9 is not listed.
         // The next three lines turn both round and get the opposite answer.
         EXPECT_TRUE(q.Active(9));
         q.DefaultActive(false);
         q.setAccepted(Policy::ActiveKey(9), true);
         EXPECT_FALSE(q.Active(9));
         int id = 9;
         // The join lists 9. Its key, still true, now decides against the default of false.
         room.s.session->ClientJoined.raise(room.s.session.get(), id);
         EXPECT_TRUE(q.Active(9));
         q.setAccepted(Policy::ActiveKey(9), false);
         EXPECT_FALSE(q.Active(9));
         // Active state counts as well as accepted.
         q.setActive(Policy::ActiveKey(9));
         EXPECT_TRUE(q.Active(9));
         (void)p;
     }},
    {"a participant listed silently is listed by the next update of anyone", false, false,
     [](PolicyRoom& room, Policy& p) {
         p.DefaultActive(false);
         // Twice, so the second has to notice a list the first already read.
         for (const int id : {8, 9}) {
             SCOPED_TRACE(id);
             p.setAccepted(Policy::ActiveKey(id), true);
             // While the session is joining, the update adds the participant to the session but
             // its join does not reach the policy.
             room.s.session->updateState(FComSession::StateJoining);
             Testing::receive(room.s, Testing::updateXml(member(id)));
             room.s.session->updateState(FComSession::StateOnline);
             // The key is already true. False therefore means that the policy still treats the
             // participant as unlisted and uses the default.
             EXPECT_FALSE(p.Active(id));
             // An update about participant 5 is enough for the policy to catch up with the
             // session's list.
             Testing::receive(room.s, Testing::updateXml(member(5)));
             EXPECT_TRUE(p.Active(id));
         }
     }},
    {"a master cannot make itself passive", true, false,
     [](PolicyRoom&, Policy& p) {
         // The call is not merely ignored: a master asking to be passive ends up with its own key
         // accepted. Other participants, such as 5 below, can be moved both ways.
         p.Active(7, false);
         EXPECT_TRUE(p.getAccepted(Policy::ActiveKey(7)));
         EXPECT_TRUE(p.Active(0));
         p.Active(5, true);
         EXPECT_TRUE(p.getAccepted(Policy::ActiveKey(5)));
         EXPECT_TRUE(p.Active(5));
         p.Active(5, false);
         EXPECT_FALSE(p.Active(5));
     }},
    {"a participant's role calls change nothing", false, false,
     [](PolicyRoom&, Policy& p) {
         // These setters need a local master. Writing a key directly through setAccepted has no
         // such condition, which is how other cases prepare states in a participant's room.
         p.Active(5, true);
         p.Parked(5, true);
         p.Muted(6, true);
         p.DefaultParked(Policy::RoleActive, true);
         p.DefaultMuted(Policy::RolePassive, true);
         EXPECT_FALSE(p.getAccepted(Policy::ActiveKey(5)));
         EXPECT_FALSE(p.Parked(5) || p.Muted(6));
         EXPECT_FALSE(p.DefaultParked(Policy::RoleActive) || p.DefaultMuted(Policy::RolePassive));
     }},
    {"with external audio only participants with audio controls are parked", true, true,
     [](PolicyRoom&, Policy& p) {
         // Participant 5 has no audio controls and 6 has them. The key is written directly to show
         // that the getter applies the condition itself and does not just trust the stored state.
         p.setAccepted(Policy::ParkedKey(5), true);
         EXPECT_FALSE(p.Parked(5));
         p.Parked(6, true);
         EXPECT_TRUE(p.Parked(6));
         p.Muted(5, true);
         // The setter applies the same condition and leaves the key untouched. Participant 99, who
         // is not in the session, is treated alike below.
         EXPECT_FALSE(p.getAccepted(Policy::MutedKey(5)));
         p.Muted(6, true);
         EXPECT_TRUE(p.Muted(6));
         p.Muted(99, true);
         EXPECT_FALSE(p.getAccepted(Policy::MutedKey(99)));
         // Each role has a default of its own, so muting new active users says nothing about
         // passive ones.
         p.DefaultMuted(Policy::RoleActive, true);
         EXPECT_TRUE(p.DefaultMuted(Policy::RoleActive));
         EXPECT_FALSE(p.DefaultMuted(Policy::RolePassive));
     }},
    {"without external audio anyone is parked, and 0 is client 0", true, false,
     [](PolicyRoom&, Policy& p) {
         p.Parked(5, true);
         EXPECT_TRUE(p.Parked(5));
         // The setter takes 0 literally and writes the key of client 0; it does not turn 0 into
         // the local id 7. The getter does not report that key, so Parked(0) stays false.
         p.Parked(0, true);
         EXPECT_TRUE(p.getAccepted(Policy::ParkedKey(0)));
         EXPECT_FALSE(p.getAccepted(Policy::ParkedKey(7)));
         EXPECT_FALSE(p.Parked(0));
         p.Muted(0, true);
         EXPECT_TRUE(p.getAccepted(Policy::MutedKey(0)));
         EXPECT_FALSE(p.Muted(7));
     }},
    {"repeated joins leave Active as it was", false, false,
     [](PolicyRoom& room, Policy& p) {
         // Listed at binding; new users start active, 5's key says passive.
         p.DefaultActive(true);
         // Participant 5 is listed and has no key, which reads as passive even though the default
         // says active.
         EXPECT_FALSE(p.Active(5));
         for (int i = 0; i < 3; ++i) {
             int id = 5;
             // The local side is no master and 5 is already listed, so a repeated join neither
             // writes the default nor lists 5 anew.
             room.s.session->ClientJoined.raise(room.s.session.get(), id);
             EXPECT_FALSE(p.Active(5));
         }
         p.setAccepted(Policy::ActiveKey(5), true);
         EXPECT_TRUE(p.Active(5));
     }},
    {"a master's join of a new user makes it active by default", true, false,
     [](PolicyRoom& room, Policy& p) {
         p.DefaultActive(true);
         int id = 5;
         // On a master's side the join writes the default into the participant's key. With the
         // default switched off, the join of 6 below leaves its key unaccepted.
         room.s.session->ClientJoined.raise(room.s.session.get(), id);
         EXPECT_TRUE(p.getAccepted(Policy::ActiveKey(5)));
         p.DefaultActive(false);
         id = 6;
         room.s.session->ClientJoined.raise(room.s.session.get(), id);
         EXPECT_FALSE(p.getAccepted(Policy::ActiveKey(6)));
     }},
    {"a move made before the join reaches the policy outlasts the join's default", true, false,
     [](PolicyRoom& room, Policy& p) {
         p.DefaultActive(true);
         // The session lists 8 before its join has reached the policy.
         room.s.session->updateState(S::StateJoining);
         Testing::receive(room.s, Testing::updateXml(member(8)));
         room.s.session->updateState(S::StateOnline);
         // Participant 8 is not listed by the policy yet, so the answer comes from the default.
         EXPECT_TRUE(p.Active(8));
         p.Active(8, false);
         EXPECT_FALSE(p.Active(8));
         int id = 8;
         // The late join would normally write the default, which is true. It must leave the
         // master's earlier decision in place, both in the answer and in the key.
         room.s.session->ClientJoined.raise(room.s.session.get(), id);
         EXPECT_FALSE(p.Active(8));
         EXPECT_FALSE(p.getAccepted(Policy::ActiveKey(8)));
         p.Active(8, true);
         EXPECT_TRUE(p.Active(8));
     }},
    {"sharing with an absent id withdraws every mark", true, false,
     [](PolicyRoom&, Policy& p) {
         // One mark of each kind: 5 is accepted, 6 requested and 7 active. Withdrawing has to
         // clear all three kinds, not just the accepted one.
         shareDirect(p, 5, 2);
         shareDirect(p, 6, 1);
         shareDirect(p, 7, 4);
         p.setSharing(99);
         for (int id : {5, 6, 7}) {
             const Key k = Policy::ShareDesktopKey(id);
             EXPECT_FALSE(p.getAccepted(k) || p.getActive(k) || p.getRequested(k)) << id;
             // Starts as true so the check below proves that isSharing writes the output even when
             // its answer is false.
             bool requested = true;
             EXPECT_FALSE(p.isSharing(id, requested));
             EXPECT_FALSE(requested);
         }
     }},
    {"sharing an accepted sharer again changes nothing", true, false,
     [](PolicyRoom& room, Policy& p) {
         // Two accepted sharers cannot come from setSharing, which leaves one, so they are marked
         // directly. The call must withdraw 6 and leave 5 alone.
         shareDirect(p, 5, 2);
         shareDirect(p, 6, 2);
         room.s.session->clearSlotRecords();
         p.setSharing(5);
         EXPECT_TRUE(p.getAccepted(Policy::ShareDesktopKey(5)));
         EXPECT_FALSE(p.getRequested(Policy::ShareDesktopKey(5)));
         EXPECT_FALSE(p.getAccepted(Policy::ShareDesktopKey(6)));
         // No state of the sharer's key was written.
         for (const std::string& line : room.written()) {
             // The share key carries the id second, so a write to the mark of 5 would start with
             // map:0:5: in the list.
             EXPECT_NE(line.rfind("map:0:5:", 0), 0u) << line;
         }
     }},
    {"a new sharer is asked, or marked at once without confirmation", true, false,
     [](PolicyRoom& room, Policy& p) {
         // No setting is on, so confirmation is needed: 5 gets a request and does not share yet.
         p.setSharing(5);
         EXPECT_TRUE(p.getRequested(Policy::ShareDesktopKey(5)));
         bool requested = false;
         EXPECT_FALSE(p.isSharing(5, requested));
         EXPECT_TRUE(requested);
         room.setting("SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMCLIENT", true);
         // The setting was stored without an event, so the pass has to run before setSharing can
         // see the new flag value.
         p.applyValues();
         p.setSharing(6);
         // Naming 6 as the sharer withdraws the request still open for 5, and 6 is marked without
         // being asked.
         EXPECT_FALSE(p.getRequested(Policy::ShareDesktopKey(5)));
         EXPECT_TRUE(p.isSharing(6, requested));
         // A master sharer reads the from-master flag, still false.
         p.setSharing(7);
         EXPECT_TRUE(p.getRequested(Policy::ShareDesktopKey(7)));
         // Here 0 means the local participant 7, whose request was just made.
         EXPECT_FALSE(p.isSharing(0, requested));
         EXPECT_TRUE(requested);
     }},
    {"a desktop is controlled only while it is shared", true, false,
     [](PolicyRoom&, Policy& p) {
         // Access to the desktop of 5 is granted, but 5 does not share it. The grant alone must
         // neither count as control nor be reported as a request.
         p.setAccepted(Policy::AccessKey(5), true);
         bool requested = true;
         EXPECT_FALSE(p.isControlled(5, requested));
         EXPECT_FALSE(requested);
         p.request(Policy::AccessKey(5));
         EXPECT_FALSE(p.isControlled(5, requested));
         EXPECT_TRUE(requested);
         shareDirect(p, 5, 2);
         // With the desktop shared, the accepted access counts, and the request made above is no
         // longer reported beside it.
         EXPECT_TRUE(p.isControlled(5, requested));
         EXPECT_FALSE(requested);
         EXPECT_FALSE(p.isControlled(99, requested));
     }},
    {"a controller needs someone controlled or asked", true, false,
     [](PolicyRoom&, Policy& p) {
         // The control mark is set at once, yet 7 is no controller while nobody has been asked for
         // access or granted it.
         p.setControlling(7);
         EXPECT_TRUE(p.getAccepted(Policy::ControlKey(7)));
         EXPECT_FALSE(p.isController(0));
         p.request(Policy::AccessKey(7));  // the controller itself does not count
         EXPECT_FALSE(p.isController(7));
         p.request(Policy::AccessKey(6));
         // A request to someone else is enough; it need not be accepted. Participant 5 stays false
         // below because it has no control mark.
         EXPECT_TRUE(p.isController(7));
         EXPECT_FALSE(p.isController(5));
         EXPECT_FALSE(p.isController(99));
         // A new controller takes the mark from the old one.
         p.setControlling(5);
         EXPECT_FALSE(p.getAcceptedOrActive(Policy::ControlKey(7)));
         EXPECT_TRUE(p.isController(5));
         // An absent id withdraws the marks and marks nobody.
         p.setControlling(99);
         EXPECT_FALSE(p.getAcceptedOrActive(Policy::ControlKey(5)) || p.getAcceptedOrActive(Policy::ControlKey(99)));
     }},
};

TEST(PolicyRoles, EdgeCases)
{
    for (const RoleCase& c : kRoleCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a room of its own, so marks and defaults left by one cannot reach the
        // next.
        PolicyRoom room(c.localMaster, c.externalAudio);
        c.run(room, *room.policy);
    }
}

TEST(PolicyRoles, BeforeBindingGettersAnswerFalseAndSettersDoNothing)
{
    Policy p(false);
    bool requested = true;
    EXPECT_FALSE(p.Active(0) || p.Active(5) || p.Parked(0) || p.Muted(5) || p.ChatAllowed(0) || p.DefaultActive());
    // The call on the left runs first, so the right side reads the value it has just stored:
    // requested must have been reset to false.
    EXPECT_FALSE(p.isSharing(5, requested) || requested);
    requested = true;
    EXPECT_FALSE(p.isControlled(0, requested) || requested || p.isController(5));
    p.Active(5, true);
    p.Parked(5, true);
    p.setSharing(5);
    p.setControlling(5);
    p.DefaultActive(true);
    // Without a session no slot can be written, but the record is still kept, and getDefaults
    // returns it unchanged below.
    p.loadDefaults(everyThird());
    EXPECT_FALSE(p.DefaultActive() || p.Active(5) || p.ChatAllowed(true));
    Policy::Defaults back;
    p.getDefaults(back);
    EXPECT_EQ(std::memcmp(back.flags, everyThird().flags, Policy::Defaults::Count), 0);
}

}  // namespace
}  // namespace FSpace
