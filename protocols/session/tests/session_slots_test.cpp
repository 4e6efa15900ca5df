// Slots against the scripted packager: the slot value's copy and equality
// rules, the slot table's store, removal, look-up and listing, the typed
// getters, writes with their records, queued binary values and their
// withdrawal, clears, requests, the unconfirmed slot bytes, client-to-client
// encryption of binary values, received updates with state-map names, and
// the service base's slot and service-slot operations.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "FComSessionService.h"
#include "FEncCryptAes.h"
#include "channel_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;
using Slot = TFComSessionSlot<FComSessionSlotKey>;
using Key = FComSessionSlotKey;

// Each wide character is cut down to one char, so the result is faithful for ASCII text, which is
// what the tests use. A null pointer gives an empty string, which lets callers pass a null prefix
// straight into a failure message.
std::string narrowOf(const wchar_t* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

// The length is passed alongside the pointer, so zero bytes inside the string and an empty string
// are both carried over. The bytes are not treated as a terminated string.
TFBinary<unsigned char> binOf(const std::string& bytes)
{
    return TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<long>(bytes.size()));
}

// Reverses binOf by size, not by terminator, so a value that holds zero bytes compares at full
// length.
std::string textOf(const TFBinary<unsigned char>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size()));
}

// The slot's type follows from which assignment overload the compiler picks, so the parameter has
// to stay a real bool. With an int parameter the same line would make an int slot (type 4 in the
// expectations below) instead of a bool one (type 2).
Slot boolSlot(const wchar_t* name, int client, bool value)
{
    Slot slot(Key(name, client));
    slot = value;
    return slot;
}
Slot intSlot(const wchar_t* name, int client, int value)
{
    Slot slot(Key(name, client));
    slot = value;
    return slot;
}
Slot doubleSlot(const wchar_t* name, int client, double value)
{
    Slot slot(Key(name, client));
    slot = value;
    return slot;
}
// A null value is allowed and still makes a text slot, not an empty one. The equality test relies
// on this.
Slot textSlot(const wchar_t* name, int client, const wchar_t* value)
{
    Slot slot(Key(name, client));
    slot = value;
    return slot;
}
// The three binary kinds hold the same sort of bytes and differ only in the type number handed to
// setBinary: 32 is the default, 64 the unpaced kind and 128 the local kind. Tests pass the plain
// numbers.
Slot binSlot(const wchar_t* name, int client, const std::string& bytes, int type = Slot::TypeBinary)
{
    Slot slot(Key(name, client));
    slot.setBinary(binOf(bytes), type);
    return slot;
}
// A slot built from a key alone has type 1 and no value, so describe prints it as "1#e 1:" for
// name e of client 1.
Slot emptySlot(const wchar_t* name, int client)
{
    return Slot(Key(name, client));
}

// "<client>#<name> <type>:<value>".
std::string describe(const Slot& slot)
{
    // The value stays an empty string for an empty slot or an unlisted type. Doubles go through
    // std::to_string, which prints six decimals: 0.25 becomes "0.250000", and two doubles that
    // differ further down would look the same in this text.
    std::string value;
    switch (slot.Type()) {
    case Slot::TypeBool: value = slot.BoolValue() ? "true" : "false"; break;
    case Slot::TypeInt: value = std::to_string(slot.IntValue()); break;
    case Slot::TypeDouble: value = std::to_string(slot.DoubleValue()); break;
    case Slot::TypeText: value = narrowOf(slot.TextValue().c_str()); break;
    case Slot::TypeBinary:
    case Slot::TypeBinaryUnpaced:
    case Slot::TypeBinaryLocal: value = textOf(slot.BinaryValue()); break;
    default: break;
    }
    return std::to_string(slot.Key().ClientId()) + "#" + narrowOf(slot.Key().NameText()) + " " +
           std::to_string(slot.Type()) + ":" + value;
}

// Every slot of the table, in table order.
std::vector<std::string> table(FComSession& session)
{
    // A null prefix, client -1 and mask -1 switch off the three filters of getSlots. Each listed
    // key is then looked up again, so a key that is listed but cannot be found fails the calling
    // test here.
    std::vector<std::string> out;
    for (const Key& key : session.getSlots(nullptr, -1, -1)) {
        Slot slot(key);
        EXPECT_TRUE(session.findSlotData(key, slot));
        out.push_back(describe(slot));
    }
    return out;
}

// Leaves out type and value, for tests that care which slots are there and in what order.
std::vector<std::string> keysOf(const FList<Key>& keys)
{
    std::vector<std::string> out;
    for (const Key& key : keys) {
        out.push_back(std::to_string(key.ClientId()) + "#" + narrowOf(key.NameText()));
    }
    return out;
}

// Tells a member that was left out from one written empty, since both the open tag and the
// self-closed form count as present. The closing bracket is part of the search, so a longer tag
// name that starts the same way does not match.
bool hasElement(const std::string& xml, const std::string& name)
{
    return xml.find("<" + name + ">") != std::string::npos || xml.find("<" + name + "/>") != std::string::npos;
}

// A log line is a list of parts and has to match as a whole: a line with one part more, fewer or
// different does not count. The position of the line in the book does not matter.
bool logged(const RecordingLogBook& book, const std::vector<std::string>& line)
{
    for (const auto& one : book.lines()) {
        if (one == line) {
            return true;
        }
    }
    return false;
}

// Journals jobs like the channel suites' service, started on the session.
FReference<ChannelService> runningService(ScriptedSession& s, Journal& journal)
{
    // The name "a" given here is what journal lines start with, so a finished job 5 is looked up
    // later as "a job 5".
    FReference<ChannelService> service(new ChannelService("a", 1, 3, 6, journal));
    service->start();
    s.session->attachService(service);
    // The running state is expected only after both start() and attachService(). Tests built on
    // this helper need it, because they read job lines that the service writes to the journal.
    EXPECT_EQ(service->State(), FComSessionService::ServiceRunning);
    return service;
}

// Name and members go into the XML unescaped, so callers must keep markup characters out of the
// name and pass members as finished elements, with dataType among them.
std::string slotDataXml(int client, const std::string& name, const std::string& members)
{
    return "<SessionSlotData><iClientId>" + std::to_string(client) + "</iClientId><sKey>" + name + "</sKey>" + members +
           "</SessionSlotData>";
}

// --- The slot value ----------------------------------------------------------

TEST(SlotValue, CopiesOfATypeOutsideTheTableAreEmpty)
{
    // Setting the type to 3 changes the mark on a slot that holds an int. The valid types seen in
    // these tests are single bits such as 1, 2, 4 and 16, and 3 is not one of them, so a copy has
    // no rule for the payload and must come out empty while the key is kept.
    Slot odd = intSlot(L"n", 4, 9);
    odd.Type(3);
    const Slot copied(odd);
    EXPECT_EQ(copied.Type(), Slot::TypeEmpty);
    EXPECT_FALSE(copied.Value().hasPayload());
    EXPECT_EQ(copied.Key(), Key(L"n", 4));
    // The target starts with another key, client and a text value. This shows that assignment
    // drops the old value and takes over the source's key, and does not just leave the target
    // alone.
    Slot assigned = textSlot(L"other", 1, L"x");
    assigned = odd;
    EXPECT_EQ(assigned.Type(), Slot::TypeEmpty);
    EXPECT_FALSE(assigned.Value().hasPayload());
    EXPECT_EQ(assigned.Key(), Key(L"n", 4));
    // Every valid type survives a copy with its value.
    for (const Slot& slot : {boolSlot(L"b", 1, true), intSlot(L"i", 1, -3), doubleSlot(L"d", 1, 0.25),
                             textSlot(L"t", 1, L"hi"), binSlot(L"x", 1, "abc", Slot::TypeBinaryLocal)}) {
        // The copy is checked by printed text and by operator==, which fail for different reasons.
        // An empty slot is missing from this list because two empties do not compare equal, as the
        // next test shows.
        const Slot copy(slot);
        EXPECT_EQ(describe(copy), describe(slot));
        EXPECT_TRUE(copy == slot);
    }
    // Source and target are the same object here. An assignment that dropped the old text before
    // copying would lose "kept".
    Slot self = textSlot(L"s", 2, L"kept");
    const Slot& alias = self;
    self = alias;
    EXPECT_EQ(describe(self), "2#s 16:kept");
}

TEST(SlotValue, EqualityByTypeKeyAndValue)
{
    // Doubles compare by the ordinary floating-point rules, so NaN differs from itself and -0.0
    // equals 0.0. Two empties are unequal by rule as well, and the store test shows the effect:
    // storing an empty slot over an empty one reports a change.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Slot a;
        Slot b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"two empties never", emptySlot(L"k", 1), emptySlot(L"k", 1), false},
        {"bools", boolSlot(L"k", 1, true), boolSlot(L"k", 1, true), true},
        {"bools differ", boolSlot(L"k", 1, true), boolSlot(L"k", 1, false), false},
        {"other client", intSlot(L"k", 1, 5), intSlot(L"k", 2, 5), false},
        {"letter case", intSlot(L"k", 1, 5), intSlot(L"K", 1, 5), false},
        {"int against bool", intSlot(L"k", 1, 1), boolSlot(L"k", 1, true), false},
        {"doubles", doubleSlot(L"k", 1, 1.5), doubleSlot(L"k", 1, 1.5), true},
        {"NaN is unequal to itself", doubleSlot(L"k", 1, nan), doubleSlot(L"k", 1, nan), false},
        {"minus zero equals zero", doubleSlot(L"k", 1, -0.0), doubleSlot(L"k", 1, 0.0), true},
        {"null text equals empty text", textSlot(L"k", 1, nullptr), textSlot(L"k", 1, L""), true},
        {"texts differ", textSlot(L"k", 1, L"ab"), textSlot(L"k", 1, L"abc"), false},
        {"bytes", binSlot(L"k", 1, "xyz"), binSlot(L"k", 1, "xyz"), true},
        {"bytes differ", binSlot(L"k", 1, "xyz"), binSlot(L"k", 1, "xyZ"), false},
        {"binary kinds differ", binSlot(L"k", 1, "xyz", 32), binSlot(L"k", 1, "xyz", 64), false},
        {"empty buffers", binSlot(L"k", 1, "", 128), binSlot(L"k", 1, "", 128), true},
    };
    // Both directions are compared, since a comparison that looked only at the left side's type or
    // length could pass one way and fail the other.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
    // A null text leaves the slot typed as text. That is why it can equal the empty text, although
    // two empty slots would not be equal.
    EXPECT_EQ(textSlot(L"k", 1, nullptr).Type(), Slot::TypeText);
    // The queued-value key tells types apart as well as names and clients.
    EXPECT_TRUE(FComSessionSlotKeyEx(Key(L"a", 1), 32) == FComSessionSlotKeyEx(Key(L"a", 1), 32));
    // The type is part of the queue's key, so a pending value of kind 32 and one of kind 64 under
    // the same name do not replace each other. QueuedSlots relies on this when both kinds of "pic"
    // wait side by side.
    EXPECT_FALSE(FComSessionSlotKeyEx(Key(L"a", 1), 32) == FComSessionSlotKeyEx(Key(L"a", 1), 64));
    EXPECT_FALSE(FComSessionSlotKeyEx(Key(L"a", 1), 32) == FComSessionSlotKeyEx(Key(L"a", 2), 32));
    // No name and an empty name are one key.
    EXPECT_TRUE(Key(nullptr, 3) == Key(L"", 3));
}

// --- The slot table ----------------------------------------------------------

TEST(SlotTable, StoreRules)
{
    // The slots in before are stored one by one, then store is written. The result is the return
    // value of that last write, which says whether the table changed, and after is the whole table
    // in order.
    struct Case {
        const char* name;
        std::vector<Slot> before;
        Slot store;
        bool result;
        std::vector<std::string> after;
    };
    // A name ending in a star is a pattern over slots that already exist for the same client; it
    // adds nothing itself. Storing 2 under "ab*" over xab, ab, abc and a changes ab and abc,
    // because the star may stand for no characters, while xab does not start with "ab" and a is
    // too short. The result is true if at least one matching slot got a different value.
    const std::vector<Case> cases = {
        {"new key appended", {intSlot(L"a", 1, 1)}, intSlot(L"b", 1, 2), true, {"1#a 4:1", "1#b 4:2"}},
        {"equal bool stored twice", {boolSlot(L"a", 1, true)}, boolSlot(L"a", 1, true), false, {"1#a 2:true"}},
        {"changed value keeps its place",
         {intSlot(L"a", 1, 1), intSlot(L"b", 1, 2)},
         textSlot(L"a", 1, L"t"),
         true,
         {"1#a 16:t", "1#b 4:2"}},
        {"empty over empty", {emptySlot(L"a", 1)}, emptySlot(L"a", 1), true, {"1#a 1:"}},
        {"wildcard matching nothing", {intSlot(L"b", 1, 1)}, intSlot(L"a*", 1, 5), false, {"1#b 4:1"}},
        {"wildcard on an empty table", {}, intSlot(L"*", 1, 5), false, {}},
        {"star changes only its own client",
         {intSlot(L"a", 1, 1), intSlot(L"b", 2, 1), textSlot(L"c", 1, L"x")},
         intSlot(L"*", 1, 7),
         true,
         {"1#a 4:7", "2#b 4:1", "1#c 4:7"}},
        {"ab* leaves xab alone",
         {intSlot(L"xab", 1, 1), intSlot(L"ab", 1, 1), intSlot(L"abc", 1, 1), intSlot(L"a", 1, 1)},
         intSlot(L"ab*", 1, 2),
         true,
         {"1#xab 4:1", "1#ab 4:2", "1#abc 4:2", "1#a 4:1"}},
        {"wildcard leaves equal values alone", {intSlot(L"a1", 1, 3), intSlot(L"a2", 1, 3)}, intSlot(L"a*", 1, 3),
         false, {"1#a1 4:3", "1#a2 4:3"}},
        {"wildcard is case-sensitive", {intSlot(L"Ab", 1, 1)}, intSlot(L"a*", 1, 2), false, {"1#Ab 4:1"}},
        {"letter case makes another slot", {intSlot(L"a", 1, 1)}, intSlot(L"A", 1, 1), true, {"1#a 4:1", "1#A 4:1"}},
        {"client makes another slot", {intSlot(L"a", 1, 1)}, intSlot(L"a", 2, 1), true, {"1#a 4:1", "2#a 4:1"}},
        {"unknown client id stored", {}, intSlot(L"a", 4711, 1), true, {"4711#a 4:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session per case keeps slots of one row out of the next, which would otherwise
        // change both the order and the return values.
        ScriptedSession s = quietScriptedSession();
        for (const Slot& slot : c.before) {
            // Each preset uses a new key, so its store must report true. Stopping here keeps a
            // wrong starting table from being mistaken for a fault of the rule under test.
            ASSERT_TRUE(s.session->setLocalSlotData(slot));
        }
        EXPECT_EQ(s.session->setLocalSlotData(c.store), c.result);
        EXPECT_EQ(table(*s.session), c.after);
    }
}

TEST(SlotTable, RemovalRules)
{
    // The names are picked to tell the rules apart: xab separates a prefix match from a match
    // anywhere, ab under clients 1 and 2 shows that the client counts, and client 0 has a slot of
    // its own for the special cases below.
    const std::vector<Slot> preset = {intSlot(L"a", 0, 1), intSlot(L"ab", 1, 1), intSlot(L"abc", 1, 1),
                                      intSlot(L"xab", 1, 1), intSlot(L"ab", 2, 1)};
    // The preset's keys in table order, used by the rows that must remove nothing.
    const std::vector<std::string> all = {"0#a", "1#ab", "1#abc", "1#xab", "2#ab"};
    // The removal is held as a function because rows call two different overloads, one taking a
    // key and one taking a bare client id.
    struct Case {
        const char* name;
        std::function<bool(FComSession&)> remove;
        bool result;
        std::vector<std::string> left;
    };
    // The two overloads treat client 0 differently. A key of "*" with client 0 is an ordinary
    // pattern and removes 0#a, while the bare client id 0 removes nothing and reports false, and
    // so does -1. Replacing one form by the other would therefore change which slots survive.
    const std::vector<Case> cases = {
        {"exact key", [](FComSession& s) { return s.removeLocalSlotData(Key(L"ab", 1)); }, true,
         {"0#a", "1#abc", "1#xab", "2#ab"}},
        {"unknown key", [](FComSession& s) { return s.removeLocalSlotData(Key(L"ab", 9)); }, false, all},
        {"other letter case", [](FComSession& s) { return s.removeLocalSlotData(Key(L"AB", 1)); }, false, all},
        {"wildcard of one client", [](FComSession& s) { return s.removeLocalSlotData(Key(L"ab*", 1)); }, true,
         {"0#a", "1#xab", "2#ab"}},
        {"star removes a whole client", [](FComSession& s) { return s.removeLocalSlotData(Key(L"*", 1)); }, true,
         {"0#a", "2#ab"}},
        {"star of client 0", [](FComSession& s) { return s.removeLocalSlotData(Key(L"*", 0)); }, true,
         {"1#ab", "1#abc", "1#xab", "2#ab"}},
        {"wildcard matching nothing", [](FComSession& s) { return s.removeLocalSlotData(Key(L"q*", 1)); }, false,
         all},
        {"client", [](FComSession& s) { return s.removeLocalSlotData(1); }, true, {"0#a", "2#ab"}},
        {"client 0 removes nothing", [](FComSession& s) { return s.removeLocalSlotData(0); }, false, all},
        {"client -1 removes nothing", [](FComSession& s) { return s.removeLocalSlotData(-1); }, false, all},
        {"unknown client", [](FComSession& s) { return s.removeLocalSlotData(8); }, false, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = quietScriptedSession();
        for (const Slot& slot : preset) {
            ASSERT_TRUE(s.session->setLocalSlotData(slot));
        }
        EXPECT_EQ(c.remove(*s.session), c.result);
        // Comparing the keys in order also shows that removal closes the gap without moving the
        // remaining slots around.
        EXPECT_EQ(keysOf(s.session->getSlots(nullptr, -1, -1)), c.left);
    }
    // A removed key can be stored again, at the end.
    ScriptedSession s = quietScriptedSession();
    for (const Slot& slot : preset) {
        s.session->setLocalSlotData(slot);
    }
    // The slot 1#ab stood second. After its removal and a new store it comes last, so a place in
    // the table belongs to the stored entry and is not remembered for the key.
    s.session->removeLocalSlotData(Key(L"ab", 1));
    EXPECT_TRUE(s.session->setLocalSlotData(intSlot(L"ab", 1, 2)));
    EXPECT_EQ(keysOf(s.session->getSlots(nullptr, -1, -1)),
              (std::vector<std::string>{"0#a", "1#abc", "1#xab", "2#ab", "1#ab"}));
}

TEST(SlotTable, LookUpsTreatTheStarAsACharacter)
{
    // A star is a pattern when storing or removing, but look-ups compare it as a plain character.
    // With a, ab and Name stored, "a*" finds nothing, because no slot has that literal name.
    ScriptedSession s = quietScriptedSession();
    s.session->setLocalSlotData(intSlot(L"a", 1, 1));
    s.session->setLocalSlotData(intSlot(L"ab", 1, 2));
    s.session->setLocalSlotData(intSlot(L"Name", 1, 3));
    // Starts as a slot that is in no table, so a look-up that fails but still writes to its output
    // would show up in the description below.
    Slot out = textSlot(L"untouched", 5, L"v");
    EXPECT_FALSE(s.session->findSlotData(Key(L"a*", 1), out));
    EXPECT_FALSE(s.session->findSlotData(Key(L"*", 1), out));
    EXPECT_FALSE(s.session->findSlotData(Key(L"name", 1), out));
    EXPECT_FALSE(s.session->findSlotData(Key(L"a", 2), out));
    EXPECT_EQ(describe(out), "5#untouched 16:v");
    EXPECT_TRUE(s.session->findSlotData(Key(L"ab", 1), out));
    // A hit replaces the key as well as the value: the slot that was 5#untouched is now 1#ab.
    EXPECT_EQ(describe(out), "1#ab 4:2");
    // The star fails here too, so the caller's default of 77 comes back and not the value of a or
    // ab.
    EXPECT_EQ(s.session->getSlotData(Key(L"a*", 1), 77), 77);
    // This form takes the slot's own key as the question and fills the value into the same slot.
    Slot own(Key(L"Name", 1));
    EXPECT_TRUE(s.session->getSlotData(own));
    EXPECT_EQ(describe(own), "1#Name 4:3");
}

TEST(SlotTable, ListingByPrefixClientAndTypeMask)
{
    // One slot each of int, bool, text, unpaced binary and empty, plus a second int, spread over
    // three clients. Every row below can then be read off this short list.
    ScriptedSession s = quietScriptedSession();
    for (const Slot& slot : {intSlot(L"map:1", 1, 1), boolSlot(L"map:2", 2, true), intSlot(L"x", 1, 3),
                             textSlot(L"MAP:3", 1, L"t"), binSlot(L"map:4", 1, "b", 64), emptySlot(L"e", 3)}) {
        s.session->setLocalSlotData(slot);
    }
    struct Case {
        const wchar_t* prefix;
        int client;
        int mask;
        std::vector<std::string> keys;
    };
    // The mask is tested bit by bit against the type number: 2 | 4 lets bool and int through, 96
    // is 32 + 64 and finds map:4 by its 64, 1 finds the empty slot, and 0 lets nothing through.
    // The value -1 has all bits set and so does not filter. The prefix is case-sensitive, so MAP:3
    // is left out for "map:", and "xx" does not match the shorter name x.
    const std::vector<Case> cases = {
        {nullptr, -1, -1, {"1#map:1", "2#map:2", "1#x", "1#MAP:3", "1#map:4", "3#e"}},
        {L"", 1, -1, {"1#map:1", "1#x", "1#MAP:3", "1#map:4"}},
        {nullptr, -1, 4, {"1#map:1", "1#x"}},
        {L"map:", -1, -1, {"1#map:1", "2#map:2", "1#map:4"}},
        {L"map:", 1, -1, {"1#map:1", "1#map:4"}},
        {L"map:", -1, 2 | 4, {"1#map:1", "2#map:2"}},
        {nullptr, -1, 96, {"1#map:4"}},
        {nullptr, -1, 0, {}},
        {nullptr, -1, 1, {"3#e"}},
        {L"x", 2, -1, {}},
        {L"xx", -1, -1, {}},
    };
    for (const Case& c : cases) {
        // The three filters combine, so a slot is listed only when prefix, client and mask all
        // accept it: "x" with client 2 finds nothing because x belongs to client 1.
        EXPECT_EQ(keysOf(s.session->getSlots(c.prefix, c.client, c.mask)), c.keys)
            << narrowOf(c.prefix) << " " << c.client << " " << c.mask;
    }
}

TEST(SlotTable, TypedGettersReadOnlyTheirType)
{
    ScriptedSession s = quietScriptedSession();
    for (const Slot& slot : {boolSlot(L"b", 1, true), intSlot(L"i", 1, -12), doubleSlot(L"d", 1, 2.5),
                             textSlot(L"t", 1, L"words"), binSlot(L"x32", 1, "raw"),
                             binSlot(L"x64", 1, "unpaced", 64), binSlot(L"x128", 1, "local", 128),
                             emptySlot(L"e", 1)}) {
        s.session->setLocalSlotData(slot);
    }
    // Its length is 4, the same text as the byte fallback, so "dflt" in a row below means the
    // getter did not use the stored value.
    FMStr<wchar_t> fallbackText;
    fallbackText.append(L"dflt", 4);
    const TFBinary<unsigned char> fallbackBytes = binOf("dflt");
    struct Case {
        const wchar_t* name;
        std::string asBool, asInt, asText, asBytes;
    };
    // There is no conversion between types: the stored true read as an int gives the default -5
    // and not 1, and the int -12 read as a bool gives false. Bytes come back for kind 32 alone;
    // slots of kind 64 and 128 hold bytes but are answered with the default.
    const std::vector<Case> cases = {
        {L"b", "1", "-5", "dflt", "dflt"},     {L"i", "0", "-12", "dflt", "dflt"},
        {L"d", "0", "-5", "dflt", "dflt"},     {L"t", "0", "-5", "words", "dflt"},
        {L"x32", "0", "-5", "dflt", "raw"},    {L"x64", "0", "-5", "dflt", "dflt"},
        {L"x128", "0", "-5", "dflt", "dflt"},  {L"e", "0", "-5", "dflt", "dflt"},
        {L"missing", "0", "-5", "dflt", "dflt"},
    };
    for (const Case& c : cases) {
        const Key key(c.name, 1);
        // The type of the default argument selects the getter, so false reads a bool and -5 reads
        // an int. Changing a default's type in a call silently changes which slots it can see.
        EXPECT_EQ(s.session->getSlotData(key, false) ? "1" : "0", c.asBool) << narrowOf(c.name);
        EXPECT_EQ(std::to_string(s.session->getSlotData(key, -5)), c.asInt) << narrowOf(c.name);
        EXPECT_EQ(narrowOf(s.session->getSlotData(key, fallbackText).c_str()), c.asText) << narrowOf(c.name);
        EXPECT_EQ(textOf(s.session->getSlotData(key, fallbackBytes)), c.asBytes) << narrowOf(c.name);
    }
    // A stored false wins over a true default.
    s.session->setLocalSlotData(boolSlot(L"f", 1, false));
    // The default is used when the slot is missing or has another type, not when its value happens
    // to be false.
    EXPECT_FALSE(s.session->getSlotData(Key(L"f", 1), true));
}

// --- Writing -------------------------------------------------------------------

TEST(SlotWrites, OnlyInSessionState40)
{
    for (S::StateType state : {S::StateIdle, S::StateOffline, S::StateJoining, S::StateLeaving}) {
        SCOPED_TRACE(state);
        // The session is joined first and then moved to the state under test, so the refusal comes
        // from the state alone and not from a missing identity.
        ScriptedSession s = joinedSession(0);
        s.session->updateState(state);
        // Drops the records sent up to here, so the counts below cover the writes of this test.
        s.packager->clearSent();
        // A value no real job has. It must still be there afterwards, which shows that a refused
        // write does not hand out a job number.
        int job = -1;
        EXPECT_FALSE(s.session->setSlotData(intSlot(L"a", 1, 1), 6, nullptr));
        EXPECT_FALSE(s.session->setSlotData(binSlot(L"b", 1, "x"), 6, &job));
        EXPECT_FALSE(s.session->setSlotData(Key(L"c", 1), true));
        EXPECT_EQ(job, -1);
        // In the wrong state the write stops before the table is touched. This differs from a
        // packager that refuses the message, where the value is stored although the write reports
        // false.
        EXPECT_TRUE(table(*s.session).empty());
        EXPECT_FALSE(s.session->clearSlotData(Key(L"a", 1)));
        EXPECT_TRUE(sentRecords(*s.packager, "SessionUpdateSlot").empty());
        EXPECT_TRUE(sentRecords(*s.packager, "SessionClearSlot").empty());
    }
}

TEST(SlotWrites, EachRecordCarriesOnlyTheMemberOfItsType)
{
    // The content column is the payload that travels beside the record's header; it is empty for
    // types whose value is a member of the header itself.
    struct Case {
        const char* name;
        Slot slot;
        const char* member;  // null: none
        std::string value;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"bool", boolSlot(L"b", 1, true), "bBoolValue", "true", ""},
        {"int", intSlot(L"i", 1, -7), "iIntValue", "-7", ""},
        {"double", doubleSlot(L"d", 1, 2.5), "dDecimalValue", "2.5", ""},
        {"text", textSlot(L"t", 1, L"hello"), "sStringValue", "hello", ""},
        {"empty", emptySlot(L"e", 1), nullptr, "", ""},
        {"binary", binSlot(L"x", 1, "bytes!", 32), "iBinaryDataLength", "6", "bytes!"},
        {"unpaced", binSlot(L"u", 1, "12345", 64), "iBinaryDataLength", "5", "12345"},
    };
    // The members a record may use for its value. A row names the one it expects, and the others
    // are checked for not carrying anything.
    const char* const members[] = {"bBoolValue", "iIntValue", "dDecimalValue", "sStringValue",
                                   "iBinaryDataLength"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = joinedSession(0);
        EXPECT_TRUE(s.session->setSlotData(c.slot, 6, nullptr));
        const auto sent = sentRecords(*s.packager, "SessionUpdateSlot");
        ASSERT_EQ(sent.size(), 1u);
        const std::string& xml = sent[0].header;
        EXPECT_EQ(xmlText(xml, "iSession"), "11");
        EXPECT_EQ(xmlText(xml, "iSessionKey"), "22");
        EXPECT_EQ(xmlText(xml, "iClientId"), "1");
        EXPECT_EQ(xmlText(xml, "sKey"), narrowOf(c.slot.Key().NameText()));
        // The type number tells the receiver which member to read. It matters most for a value
        // such as 0 or an empty text, whose member the writer leaves out.
        EXPECT_EQ(xmlText(xml, "dataType"), std::to_string(c.slot.Type()));
        // The other members keep their initial values: the writer leaves
        // out zero numbers and empty texts and writes a bool as it is.
        for (const char* member : members) {
            if (c.member != nullptr && std::string(member) == c.member) {
                continue;
            }
            if (std::string(member) == "bBoolValue") {
                EXPECT_EQ(xmlText(xml, member), "false");
            } else {
                EXPECT_FALSE(hasElement(xml, member)) << member;
            }
        }
        if (c.member != nullptr) {
            EXPECT_EQ(xmlText(xml, c.member), c.value);
        }
        // For binary slots the header holds just the length and the bytes follow as content:
        // "bytes!" gives iBinaryDataLength 6 and six bytes of content.
        EXPECT_EQ(sent[0].content, c.content);
    }
}

TEST(SlotWrites, AValueIsSentOnlyWhenItChanged)
{
    ScriptedSession s = joinedSession(0);
    EXPECT_TRUE(s.session->setSlotData(Key(L"n", 1), 5));
    EXPECT_FALSE(s.session->setSlotData(Key(L"n", 1), 5));
    EXPECT_TRUE(s.session->setSlotData(Key(L"n", 1), 6));
    // The first false is sent even though false is a bool's initial value, because the slot did
    // not exist before. What counts is the change to the table, not the value itself.
    EXPECT_TRUE(s.session->setSlotData(Key(L"f", 1), false));
    EXPECT_FALSE(s.session->setSlotData(Key(L"f", 1), false));
    // An empty slot always counts as a change.
    EXPECT_TRUE(s.session->setSlotData(emptySlot(L"e", 1), 6, nullptr));
    EXPECT_TRUE(s.session->setSlotData(emptySlot(L"e", 1), 6, nullptr));
    std::vector<std::string> sent;
    for (const auto& record : sentRecords(*s.packager, "SessionUpdateSlot")) {
        sent.push_back(xmlText(record.header, "sKey") + " " + xmlText(record.header, "dataType"));
    }
    // Seven writes give five records: the second n = 5 and the second f = false match what the
    // table holds and are dropped, while both empty writes go out.
    EXPECT_EQ(sent, (std::vector<std::string>{"n 4", "n 4", "f 2", "e 1", "e 1"}));
}

TEST(SlotWrites, AWildcardWriteChangesTheTableAndTravelsAsIs)
{
    // Both slots are placed locally without a message, because a pattern can only change slots
    // that exist already.
    ScriptedSession s = joinedSession(0);
    s.session->setLocalSlotData(intSlot(L"p1", 1, 0));
    s.session->setLocalSlotData(intSlot(L"p2", 1, 0));
    EXPECT_TRUE(s.session->setSlotData(Key(L"p*", 1), 3));
    EXPECT_EQ(table(*s.session), (std::vector<std::string>{"1#p1 4:3", "1#p2 4:3"}));
    // Nothing matched: nothing stored, nothing sent.
    EXPECT_FALSE(s.session->setSlotData(Key(L"q*", 1), 3));
    const auto sent = sentRecords(*s.packager, "SessionUpdateSlot");
    // Two slots changed, yet one record goes out, with the pattern still in its key. The receiver
    // has to apply the star to its own table.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(xmlText(sent[0].header, "sKey"), "p*");
}

// Queued binary values wait while 240,000 or more slot bytes are unconfirmed.
class QueuedSlots : public ::testing::Test {
protected:
    // The order matters. The service is attached first so that jobs reach the journal, then
    // 240,000 bytes are marked as unconfirmed so that the queue holds, and last the journal and
    // the sent records are emptied so that the tests see only their own traffic.
    void SetUp() override
    {
        service = runningService(s, journal);
        s.session->addUnconfirmedSlotBytes(240000);
        journal.clear();
        s.packager->clearSent();
    }
    // Members are destroyed in reverse order, so the service and the journal go before the session
    // s. Detaching here makes the session let go of the service while all three still exist.
    void TearDown() override { s.session->detachAllServices(); }
    // The reply confirms the blocking bytes; the drain that follows sends.
    void release()
    {
        // Confirms exactly the 240,000 bytes added in SetUp, which brings the count to 0 and opens
        // the queue for the call below.
        receive(s, slotReplyXml(true, 240000));
        s.session->try2senddata();
    }
    // One text per record as "name type content". A value that travels in the header has no
    // content, so its text ends in a blank, as in "pic 2 ".
    std::vector<std::string> sentValues()
    {
        std::vector<std::string> out;
        for (const auto& record : sentRecords(*s.packager, "SessionUpdateSlot")) {
            out.push_back(xmlText(record.header, "sKey") + " " + xmlText(record.header, "dataType") + " " +
                          record.content);
        }
        return out;
    }

    ScriptedSession s = joinedSession(0);
    Journal journal;
    FReference<ChannelService> service;
};

TEST_F(QueuedSlots, TwoValuesOfOneKeyAndPriorityLeaveOneElementWithBothJobs)
{
    int first = 0, second = 0;
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "first"), 6, &first));
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "second!"), 6, &second));
    EXPECT_GT(first, 0);
    // The second write gets its own job number even though it will share a queue element with the
    // first.
    EXPECT_EQ(second, first + 1);
    // The newer bytes replace the waiting ones: 7 is the length of "second!" alone, where keeping
    // both would give 5 + 7 = 12.
    EXPECT_EQ(s.session->LocalSendBufferSize(12), 7);
    EXPECT_FALSE(s.session->isCompleted(first));
    EXPECT_FALSE(s.session->isCompleted(second));
    EXPECT_TRUE(sentValues().empty());
    release();
    // One record goes out for two writes, and "first" is not sent at all. Both jobs are still
    // announced when the shared element goes, in the order in which they were taken.
    EXPECT_EQ(sentValues(), (std::vector<std::string>{"pic 32 second!"}));
    EXPECT_EQ(journal.starting("a job"), (std::vector<std::string>{"a job " + std::to_string(first),
                                                                   "a job " + std::to_string(second)}));
    EXPECT_TRUE(s.session->isCompleted(first));
    // The blocking 240,000 were confirmed in release(), so what remains is the 7 bytes sent just
    // now.
    EXPECT_EQ(s.session->UnconfirmedSlotBytes(), 7);
}

TEST_F(QueuedSlots, OneKeyAtTwoPrioritiesWaitsTwiceAndKindsStaySeparate)
{
    // Three writes to one name differ in priority or in kind, and neither difference lets a later
    // one replace an earlier one.
    int low = 0, high = 0, unpaced = 0;
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "six"), 6, &low));
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "three"), 3, &high));
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "sixty-four", 64), 6, &unpaced));
    EXPECT_EQ(s.session->LocalSendBufferSize(3), 5);
    // The size covers priorities up to and including the argument. With 3 only "three" counts,
    // giving 5; with 6 the sum is 3 for "six", 5 for "three" and 10 for "sixty-four".
    EXPECT_EQ(s.session->LocalSendBufferSize(6), 3 + 5 + 10);
    release();
    // The lower priority number goes first, so "three" overtakes "six" although it was queued
    // later. The two elements of priority 6 keep the order in which they were queued.
    EXPECT_EQ(sentValues(),
              (std::vector<std::string>{"pic 32 three", "pic 32 six", "pic 64 sixty-four"}));
    EXPECT_EQ(journal.starting("a job").size(), 3u);
}

TEST_F(QueuedSlots, AnotherKindOfValueWithdrawsThePendingBytes)
{
    // The two pending values of pic differ in both kind and priority, and kept is a bystander
    // under another name. This shows how far the withdrawal reaches.
    int job = 0, other = 0, unpaced = 0;
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "pending"), 6, &job));
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "also", 64), 2, &unpaced));
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"kept", 1, "stays"), 6, &other));
    EXPECT_TRUE(s.session->setSlotData(Key(L"pic", 1), true));
    // The bool went at once; both pending values of pic are gone.
    EXPECT_EQ(sentValues(), (std::vector<std::string>{"pic 2 "}));
    // A withdrawn job counts as completed because nothing is waiting for it any more, although its
    // bytes were not sent. isCompleted therefore does not prove delivery.
    EXPECT_TRUE(s.session->isCompleted(job));
    EXPECT_TRUE(s.session->isCompleted(unpaced));
    EXPECT_FALSE(s.session->isCompleted(other));
    release();
    EXPECT_EQ(sentValues(), (std::vector<std::string>{"pic 2 ", "kept 32 stays"}));
    // Withdrawn jobs are not announced to the service, so the journal names just the job of kept.
    // Code that waits for the announcement alone would miss a withdrawal.
    EXPECT_EQ(journal.starting("a job"), (std::vector<std::string>{"a job " + std::to_string(other)}));
    EXPECT_EQ(s.session->getSlotData(Key(L"pic", 1), false), true);
}

TEST_F(QueuedSlots, LocalValuesAreStoredAndNeverSent)
{
    int job = -1;
    EXPECT_TRUE(s.session->setSlotData(binSlot(L"loc", 1, "mine", 128), 6, &job));
    // The write succeeds but hands out no job, since nothing is queued for sending. The caller's
    // variable keeps its old content, so it must be set before the call.
    EXPECT_EQ(job, -1);
    EXPECT_EQ(s.session->LocalSendBufferSize(12), 0);
    Slot out(Key(L"loc", 1));
    ASSERT_TRUE(s.session->findSlotData(out.Key(), out));
    EXPECT_EQ(describe(out), "1#loc 128:mine");
    // Releasing the queue shows that the value was not merely held back: there is nothing of it to
    // send even when sending is possible.
    release();
    EXPECT_TRUE(sentValues().empty());
}

TEST_F(QueuedSlots, ClearingWithdrawsEvenAnUnknownKey)
{
    int job = 0;
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "pending"), 6, &job));
    // The table loses the value first, as a received clear would do.
    ASSERT_TRUE(s.session->removeLocalSlotData(Key(L"pic", 1)));
    // The return value and the record depend on the table, which no longer holds the key, so the
    // call reports false and sends nothing. The withdrawal happens regardless; without it the
    // pending bytes would go out later and bring the cleared slot back at the receiver.
    EXPECT_FALSE(s.session->clearSlotData(Key(L"pic", 1)));
    EXPECT_TRUE(s.session->isCompleted(job));
    EXPECT_TRUE(sentRecords(*s.packager, "SessionClearSlot").empty());
    release();
    EXPECT_TRUE(sentValues().empty());
    EXPECT_TRUE(journal.starting("a job").empty());
}

TEST(SlotWrites, ClearingRemovesLocallyAndTellsTheServer)
{
    ScriptedSession s = joinedSession(0);
    for (const wchar_t* name : {L"a", L"ab", L"abc", L"b"}) {
        s.session->setLocalSlotData(intSlot(name, 1, 1));
    }
    // A clear sends one record when it removed something, with the name as the caller wrote it.
    // "ab*" removes ab and abc but travels as a single "ab*", and "zz" removes nothing and sends
    // nothing.
    EXPECT_TRUE(s.session->clearSlotData(Key(L"b", 1)));
    EXPECT_TRUE(s.session->clearSlotData(Key(L"ab*", 1)));
    EXPECT_FALSE(s.session->clearSlotData(Key(L"zz", 1)));
    EXPECT_EQ(table(*s.session), std::vector<std::string>{"1#a 4:1"});
    std::vector<std::string> sent;
    for (const auto& record : sentRecords(*s.packager, "SessionClearSlot")) {
        sent.push_back(xmlText(record.header, "iClientId") + "#" + xmlText(record.header, "sKey"));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"1#b", "1#ab*"}));
    // No local announcement follows a local clear.
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:SessionSlotUpdate").empty());
}

TEST(SlotWrites, RequestsAndGroupRecordsGoInAnyState)
{
    for (S::StateType state : {S::StateOnline, S::StateOffline}) {
        SCOPED_TRACE(state);
        ScriptedSession s = joinedSession(0);
        s.session->updateState(state);
        s.packager->clearSent();
        // A request does not depend on the session state, unlike a slot write, which is refused in
        // the offline state.
        EXPECT_TRUE(s.session->requestSlot(Key(L"pic", 4), S::SlotRequestManual));
        s.session->sendBeginUpdateSlots(L"{g}:");
        s.session->sendEndUpdateSlots(nullptr);
        const auto request = sentRecords(*s.packager, "SessionRequestManualSlot");
        ASSERT_EQ(request.size(), 1u);
        EXPECT_EQ(xmlText(request[0].header, "iClientId"), "4");
        EXPECT_EQ(xmlText(request[0].header, "sKey"), "pic");
        // The number on the wire for SlotRequestManual, the kind passed in the call above.
        EXPECT_EQ(xmlText(request[0].header, "type"), "1");
        const auto begin = sentRecords(*s.packager, "SessionBeginUpdateSlots");
        ASSERT_EQ(begin.size(), 1u);
        EXPECT_EQ(xmlText(begin[0].header, "strPrefix"), "{g}:");
        EXPECT_EQ(sentRecords(*s.packager, "SessionEndUpdateSlots").size(), 1u);
        // Asking for a slot does not create an entry for it; the table changes when the data
        // arrives.
        EXPECT_TRUE(table(*s.session).empty());
    }
    ScriptedSession s = joinedSession(0);
    s.packager->refuseSends(true);
    // With the packager refusing messages, the request reports that it did not go out.
    EXPECT_FALSE(s.session->requestSlot(Key(L"pic", 4), S::SlotRequestManual));
}

// With the packager not taking messages, the value is stored and the write
// reports false; nothing is retried, and writing it again changes nothing.
TEST(SlotWrites, AWriteThePackagerRefusesIsStoredAndFalse)
{
    ScriptedSession s = joinedSession(0);
    s.packager->refuseSends(true);
    EXPECT_FALSE(s.session->setSlotData(Key(L"n", 1), 9));
    // The table is changed before the send is tried, so false from setSlotData does not mean that
    // the value was not stored. Callers cannot use the result to tell an unchanged value from a
    // refused message.
    EXPECT_EQ(s.session->getSlotData(Key(L"n", 1), 0), 9);
    s.session->setLocalSlotData(intSlot(L"gone", 1, 1));
    EXPECT_FALSE(s.session->clearSlotData(Key(L"gone", 1)));
    // The clear behaves the same way: it reports false, yet the slot has left the local table.
    EXPECT_EQ(table(*s.session), std::vector<std::string>{"1#n 4:9"});
    // A queued binary value taken while nothing is sent is lost with its job.
    int job = 0;
    // This write reports true because the value was taken into the queue; what then happens to it
    // when the queue is drained is not part of the result.
    EXPECT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, "lost"), 6, &job));
    EXPECT_TRUE(s.session->isCompleted(job));
    // Bytes the packager did not accept are not counted as unconfirmed. If they were, no reply
    // would ever take them off again and the count could block later sends.
    EXPECT_EQ(s.session->UnconfirmedSlotBytes(), 0);
    s.packager->refuseSends(false);
    // The table holds 9 since the refused write, so this one counts as unchanged and sends nothing
    // even though the packager takes messages again. Sending it takes a different value.
    EXPECT_FALSE(s.session->setSlotData(Key(L"n", 1), 9));
    EXPECT_TRUE(s.packager->sentFrames().empty());
}

TEST(SlotWrites, UnconfirmedSlotBytesFollowSendsAndReplies)
{
    ScriptedSession s = joinedSession(0);
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"a", 1, std::string(1000, 'x')), 6, nullptr));
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"b", 1, std::string(500, 'y'), 64), 6, nullptr));
    ASSERT_TRUE(s.session->setSlotData(Key(L"c", 1), 4));
    // Both binary kinds count, 1000 + 500. The int written last adds nothing, as it has no
    // content.
    EXPECT_EQ(s.session->UnconfirmedSlotBytes(), 1500);
    // A reply that reports a failure is logged with its error number and does not reduce the
    // count, even though it names 1000 bytes.
    receive(s, slotReplyXml(false, 1000, 17));
    EXPECT_EQ(s.session->UnconfirmedSlotBytes(), 1500);
    EXPECT_TRUE(logged(*s.book, {"SessionManager", "<SessionUpdateSlotReply> has notified a failure during slot update",
                                 "Error:", "17"}));
    receive(s, slotReplyXml(true, 1000));
    // A successful reply takes off the bytes it names: 1500 - 1000 leaves 500, and the next reply
    // brings it to 0.
    EXPECT_EQ(s.session->UnconfirmedSlotBytes(), 500);
    EXPECT_TRUE(logged(*s.book, {"SessionManager", "<SessionUpdateSlotReply> has notified a successful slot update"}));
    receive(s, slotReplyXml(true, 500));
    EXPECT_EQ(s.session->UnconfirmedSlotBytes(), 0);
}

TEST(SlotWrites, TheUnconfirmedBytesLimitsHoldSlotsAndSenders)
{
    // Two limits read the same counter. Channel senders stop at the lower one and queued slot
    // values at the higher one, so between them slots still move while other data waits.
    struct Case {
        int unconfirmed;
        bool canSend;  // canSendData(6): below 120,000
        bool drains;   // queued values go: below 240,000
    };
    // The values sit on each limit and one below it, which pins both comparisons: reaching the
    // limit already blocks.
    for (const Case& c : std::vector<Case>{{119999, true, true}, {120000, false, true}, {239999, false, true},
                                          {240000, false, false}}) {
        SCOPED_TRACE(c.unconfirmed);
        ScriptedSession s = joinedSession(100000);
        s.session->addUnconfirmedSlotBytes(c.unconfirmed);
        // Asked before the slot is written, because the write itself may add 8 bytes to the
        // counter.
        EXPECT_EQ(s.session->canSendData(6), c.canSend);
        ASSERT_TRUE(s.session->setSlotData(binSlot(L"v", 1, "12345678"), 6, nullptr));
        EXPECT_EQ(sentRecords(*s.packager, "SessionUpdateSlot").size(), c.drains ? 1u : 0u);
        // The limit is checked before sending and not against the sum. At 239,999 the value still
        // goes and the counter ends at 240,007, so the counter can exceed the limit by the size of
        // what was sent last.
        EXPECT_EQ(s.session->UnconfirmedSlotBytes(), c.unconfirmed + (c.drains ? 8 : 0));
    }
}

// --- Client-to-client encryption --------------------------------------------

ScriptedSession encryptedSession()
{
    // Both times are 600,000 ms, ten minutes, which is far longer than a test runs.
    FComSessionTiming timing = shortTiming(600000);
    timing.readyToSendMs = 600000;
    ScriptedSession s = makeScriptedSession(timing);
    s.session->updateState(S::StateOffline);
    // Opening with a password is what this helper relies on for encryption between clients, and
    // the next line confirms that it is on. The session is put offline first and gets its identity
    // and the online state by hand afterwards, without a server's replies.
    EXPECT_TRUE(s.session->open(L"v", L"c", 3, L"pw", nullptr, nullptr, 0, L"u", nullptr, nullptr));
    EXPECT_TRUE(s.session->UseClient2ClientEncryption());
    s.session->setIdentity(11, 22, 1);
    s.session->updateState(S::StateOnline);
    // Opening and the state changes leave records behind. Both lists are emptied so that tests can
    // address sent records by index from 0.
    s.packager->clearSent();
    s.session->clearRecords();
    return s;
}

// Opens content with the library's own decrypting stream and the session's key. The ciphertext is
// written in, and the plain bytes are read back out.
std::string decrypt(const TFBinary<unsigned char>& key, const std::string& content)
{
    FEncCryptAesDecStream stream(false, key.Data(), key.Size(), nullptr);
    long written = 0;
    stream.write(reinterpret_cast<const unsigned char*>(content.data()), static_cast<long>(content.size()), written);
    // Sized by what the stream says it holds after the write, which can be less than the
    // ciphertext because of the length field and the filling.
    std::string plain(static_cast<size_t>(stream.Size()), '\0');
    long got = 0;
    stream.read(reinterpret_cast<unsigned char*>(plain.data()), static_cast<long>(plain.size()), got);
    // Cuts the buffer to what was really read, so a short read shows up as a shorter value and not
    // as trailing zero bytes.
    plain.resize(static_cast<size_t>(got));
    return plain;
}

TEST(SlotEncryption, BinaryContentIsSealedAndCountedBeforeEncryption)
{
    ScriptedSession s = encryptedSession();
    const std::string value(100, 'v');
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, value), 6, nullptr));
    const auto sent = sentRecords(*s.packager, "SessionUpdateSlot");
    ASSERT_EQ(sent.size(), 1u);
    // The header gives the length of the plain value, while the content is longer. A receiver must
    // not take this number for the size of the content.
    EXPECT_EQ(xmlText(sent[0].header, "iBinaryDataLength"), "100");
    EXPECT_EQ(sent[0].content.size(), 112u);  // 4 + 100 filled to whole blocks
    // One block's worth of the value is searched for. Finding it would mean that at least part of
    // the content went out unencrypted.
    EXPECT_EQ(sent[0].content.find(value.substr(0, 16)), std::string::npos);
    EXPECT_EQ(decrypt(s.session->SessionKeyBytes(), sent[0].content), value);
    // The handed-over content is what counts as unconfirmed.
    EXPECT_EQ(s.session->UnconfirmedSlotBytes(), 112);
    // Text values travel in the record, not as content.
    ASSERT_TRUE(s.session->setSlotData(textSlot(L"t", 1, L"plain"), 6, nullptr));
    const auto text = sentRecords(*s.packager, "SessionUpdateSlot");
    // Counts the earlier binary record too, so the text is the second entry.
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(xmlText(text[1].header, "sStringValue"), "plain");
    EXPECT_TRUE(text[1].content.empty());
}

TEST(SlotEncryption, OnlyWholeCiphertextOfTheSessionIsStored)
{
    ScriptedSession s = encryptedSession();
    // The value has 17 bytes. With the 4 bytes in front that makes 21, which fills two blocks of
    // 16, so its ciphertext is 32 bytes long. The cut and extended rows below build on that.
    const std::string value = "a picture's bytes";
    // An empty value waits until a pass has another value at its head.
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"none", 1, ""), 2, nullptr));
    EXPECT_TRUE(sentRecords(*s.packager, "SessionUpdateSlot").empty());
    ASSERT_TRUE(s.session->setSlotData(binSlot(L"pic", 1, value), 6, nullptr));
    const auto sent = sentRecords(*s.packager, "SessionUpdateSlot");
    ASSERT_EQ(sent.size(), 2u);
    // The rows below pick their ciphertext by index, so the order is pinned first. The empty value
    // has priority 2 and goes ahead of pic with 6.
    ASSERT_EQ(xmlText(sent[0].header, "sKey"), "none");
    struct Case {
        const char* name;
        std::string content;
        bool stored;
        std::string value;
    };
    // Encrypted content must open to exactly one value. Cutting 32 bytes to 16 leaves whole blocks
    // but too little data, and adding a block or a second sealed value leaves too much, so whole
    // blocks alone are not enough. Missing content is the exception and is stored as an empty
    // value. Bytes that were not sealed are refused whether or not they fill whole blocks.
    const std::vector<Case> cases = {
        {"sealed by a participant", sent[1].content, true, value},
        {"sealed empty value", sent[0].content, true, ""},
        {"no content at all", "", true, ""},
        {"plain bytes", value, false, ""},
        {"plain bytes of whole blocks", std::string(64, 'p'), false, ""},
        {"cut ciphertext", sent[1].content.substr(0, 16), false, ""},
        {"ciphertext with a block more", sent[1].content + std::string(16, '\0'), false, ""},
        {"two values in one", sent[1].content + sent[0].content, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.session->clearRecords();
        // Puts a text value back before each row, so a refused update is recognised by the old
        // value still being there. The session itself is shared by the rows because the ciphertext
        // opens only with its key.
        s.session->setLocalSlotData(textSlot(L"in", 2, L"before"));
        receive(s, slotDataXml(2, "in", "<dataType>32</dataType>"), c.content);
        Slot out(Key(L"in", 2));
        ASSERT_TRUE(s.session->findSlotData(out.Key(), out));
        EXPECT_EQ(describe(out), c.stored ? "2#in 32:" + c.value : std::string("2#in 16:before"));
        // Refused content causes no announcement either, so subscribers are not told of a change
        // that did not take place.
        EXPECT_EQ(s.session->recordsWithPrefix("Event:SessionSlotUpdate").size(), c.stored ? 1u : 0u);
    }
}

// --- Receiving -----------------------------------------------------------------

TEST(SlotReceive, StateMapNamesGoToTheMapAndNowhereElse)
{
    // The applied text lists the name, the three numbers, the slot type and the bool value as 1 or
    // 0, in the order in which the map receives them.
    struct Case {
        const char* name;
        std::string slotName;
        std::string members;
        bool result;
        std::string applied;  // empty: the map is not called
    };
    // The name is split at its first four colons and the rest is the map name, so "a:b" survives
    // whole. A number is read up to the first character that does not fit: "1.5" gives 1 and an
    // empty part gives 0, but "x", which starts with no digit, rejects the name. For a type other
    // than bool the last figure is 0, as in the row with type 4.
    const std::vector<Case> cases = {
        {"four parts", "map:1:2:3:name", "<dataType>2</dataType><bBoolValue>true</bBoolValue>", true,
         "Call:applyStateMapSlot name 1 2 3 2 1"},
        {"numbers read up to another character", "map:-5:1.5:7:n", "<dataType>2</dataType>", true,
         "Call:applyStateMapSlot n -5 1 7 2 0"},
        {"the fourth part keeps colons", "map:1:2:3:a:b", "<dataType>2</dataType><bBoolValue>true</bBoolValue>", true,
         "Call:applyStateMapSlot a:b 1 2 3 2 1"},
        {"a wildcard decodes without its star", "map:1:2:3:name*", "<dataType>2</dataType>", true,
         "Call:applyStateMapSlot name 1 2 3 2 0"},
        {"another type removes", "map:4:5:0:x", "<dataType>4</dataType><iIntValue>1</iIntValue>", true,
         "Call:applyStateMapSlot x 4 5 0 4 0"},
        {"empty number parts", "map::::e", "<dataType>2</dataType>", true, "Call:applyStateMapSlot e 0 0 0 2 0"},
        {"three parts", "map:1:2:3", "<dataType>2</dataType>", false, ""},
        {"letters in a number part", "map:1:x:3:name", "<dataType>2</dataType>", false, ""},
        {"a bare prefix", "map:", "<dataType>2</dataType>", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = joinedSession(0);
        receive(s, slotDataXml(3, c.slotName, c.members));
        const auto applied = s.session->recordsWithPrefix("Call:applyStateMapSlot");
        EXPECT_EQ(applied, c.applied.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.applied});
        // The map's own call takes the place of the general announcement, and this also holds for
        // names that could not be decoded.
        EXPECT_TRUE(s.session->recordsWithPrefix("Event:SessionSlotUpdate").empty());
        // Stored in the table whatever the name held (a wildcard stores
        // nothing new).
        const bool wildcard = c.slotName.back() == '*';
        EXPECT_EQ(s.session->getSlots(L"map:", 3, -1).getCount(), wildcard ? 0 : 1);
        const auto updated = s.session->updatedSlots();
        // The updated slots are copied out before the records are cleared. The same slot is then
        // passed to updateSlotData directly, because its return value cannot be seen when it is
        // called while receiving.
        ASSERT_EQ(updated.size(), 1u);
        s.session->clearRecords();
        EXPECT_EQ(s.session->updateSlotData(updated[0]), c.result);
    }
}

TEST(SlotReceive, AnnouncedToServicesAndSubscribersEveryTime)
{
    // Keeps the names exactly as the session passes them to a service, "<client>#<name>", in the
    // order of arrival.
    struct Listener : FComSessionService {
        Listener() : FComSessionService(serviceGuid(7), 0, 6) {}
        bool onServiceStartup() override { return true; }
        bool onServiceShutdown() override { return true; }
        void onChannelDataNotification(int, long) override {}
        void onSessionPropertyChanged(const wchar_t* name) override { names.push_back(narrowOf(name)); }
        std::vector<std::string> names;
    };
    ScriptedSession s = joinedSession(0);
    FReference<Listener> listener(new Listener());
    s.session->attachService(listener);
    // Slots for the wildcard update below to change. They are stored locally, and the records are
    // cleared afterwards so that only received updates are counted.
    s.session->setLocalSlotData(intSlot(L"w1", -2, 0));
    s.session->setLocalSlotData(intSlot(L"w2", -2, 0));
    s.session->clearRecords();
    receive(s, slotDataXml(-2, "val", "<dataType>4</dataType><iIntValue>8</iIntValue>"));
    receive(s, slotDataXml(-2, "val", "<dataType>4</dataType><iIntValue>8</iIntValue>"));
    receive(s, slotDataXml(-2, "odd", "<dataType>5</dataType><iIntValue>8</iIntValue>"));
    receive(s, slotDataXml(-2, "w*", "<dataType>16</dataType><sStringValue>all</sStringValue>"));
    // The repeated val is announced twice although the second update changes nothing, unlike a
    // local write, which is dropped when equal. A wildcard is announced once under its pattern and
    // not once per slot, so a listener has to apply the star itself.
    EXPECT_EQ(listener->names, (std::vector<std::string>{"-2#val", "-2#val", "-2#odd", "-2#w*"}));
    EXPECT_EQ(s.session->recordsWithPrefix("Event:SessionSlotUpdate"),
              (std::vector<std::string>{"Event:SessionSlotUpdate -2#val", "Event:SessionSlotUpdate -2#val",
                                        "Event:SessionSlotUpdate -2#odd", "Event:SessionSlotUpdate -2#w*"}));
    EXPECT_EQ(table(*s.session),
              (std::vector<std::string>{"-2#w1 16:all", "-2#w2 16:all", "-2#val 4:8", "-2#odd 1:"}));
    // The listener is detached while the session still exists, which ends the session's hold on it
    // before either goes away.
    s.session->detachAllServices();
}

TEST(SlotReceive, ClearNotifications)
{
    ScriptedSession s = joinedSession(0);
    for (const wchar_t* name : {L"a", L"img1", L"img2"}) {
        s.session->setLocalSlotData(intSlot(name, 4, 1));
    }
    // A notification without a key is treated as an error. It must not be read as "clear the whole
    // client", so the three slots stay and nothing is announced.
    receive(s, "<SessionClearSlotNotification><iClientId>4</iClientId></SessionClearSlotNotification>");
    EXPECT_TRUE(logged(*s.book, {"SessionManager", "<SessionClearSlotNotification> has raised a critical error"}));
    EXPECT_EQ(table(*s.session).size(), 3u);
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:SessionSlotUpdate").empty());
    receive(s, "<SessionClearSlotNotification><iClientId>4</iClientId><sKey>img*</sKey>"
               "</SessionClearSlotNotification>");
    // The pattern removes img1 and img2 and leaves a. One announcement follows, carrying the
    // pattern, whereas a clear started locally is not announced at all.
    EXPECT_EQ(table(*s.session), std::vector<std::string>{"4#a 4:1"});
    EXPECT_EQ(s.session->recordsWithPrefix("Event:SessionSlotUpdate"),
              std::vector<std::string>{"Event:SessionSlotUpdate 4#img*"});
}

TEST(SlotReceive, ALeavingParticipantLosesItsSlots)
{
    ScriptedSession s = joinedSession(0);
    s.session->setLocalSlotData(intSlot(L"a", 2, 1));
    s.session->setLocalSlotData(intSlot(L"a", 3, 1));
    s.session->setLocalSlotData(intSlot(L"b", 2, 1));
    // Removes the slots of client 2 wherever they stand in the table; the slot of the same name
    // under client 3 stays.
    s.session->onClientLeft(2);
    EXPECT_EQ(table(*s.session), std::vector<std::string>{"3#a 4:1"});
}

// --- The service base ------------------------------------------------------------

class SlotService : public FComSessionService {
public:
    // The number becomes the first group of the service's GUID, written in lower-case hex with
    // eight digits: 0x12 gives {00000012-0000-0000-0000-000000000000}.
    explicit SlotService(unsigned int guid) : FComSessionService(serviceGuid(guid), 0, 4) {}
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}
    // Receives the key with the service's own prefix already taken off, so heard shows what a
    // derived service really gets to work with.
    void onServiceSlotUpdated(const FComSessionSlotKey& key) override
    {
        heard.push_back(std::to_string(key.ClientId()) + "#" + narrowOf(key.NameText()));
    }
    std::vector<std::string> heard;
};

TEST(ServiceSlots, FullNamesAndTheCallersShortKey)
{
    ScriptedSession s = joinedSession(0);
    FReference<SlotService> service(new SlotService(0xA1B2C3D4));
    const std::string prefix = "{a1b2c3d4-0000-0000-0000-000000000000}:";
    // An empty name yields the bare prefix, the GUID and a colon. The expectations below are all
    // built from it.
    ASSERT_EQ(narrowOf(service->serviceSlotKey(Key(L"", 1)).NameText()), prefix);
    // Without a session nothing happens.
    Slot cursor = intSlot(L"Cursor", 1, 3);
    // Before it is attached, the service has no table to write to or read from, so both calls
    // report false and the caller's slot is left for use below.
    EXPECT_FALSE(service->setServiceSlot(cursor));
    EXPECT_FALSE(service->getSlot(cursor));
    s.session->attachService(service);
    // Allowed in every state of the service: it is not started.
    int job = 0;
    EXPECT_TRUE(service->setServiceSlot(cursor));
    // The service sends and stores the full name but gives the caller's slot back with its short
    // one. If the prefix stayed on, a second call with the same slot would add it twice.
    EXPECT_EQ(narrowOf(cursor.Key().NameText()), "Cursor");
    Slot picture = binSlot(L"Frame", 1, "px");
    EXPECT_TRUE(service->setServiceSlot(picture, &job));
    // A binary value gets a job number through the service as well, even though this service was
    // not started.
    EXPECT_GT(job, 0);
    EXPECT_EQ(narrowOf(picture.Key().NameText()), "Frame");
    EXPECT_EQ(table(*s.session), (std::vector<std::string>{"1#" + prefix + "Cursor 4:3", "1#" + prefix + "Frame 32:px"}));
    const auto sent = sentRecords(*s.packager, "SessionUpdateSlot");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(xmlText(sent[0].header, "sKey"), prefix + "Cursor");
    Slot read(Key(L"Cursor", 1));
    EXPECT_TRUE(service->getServiceSlot(read));
    EXPECT_EQ(describe(read), "1#Cursor 4:3");
    Slot missing(Key(L"Nothing", 1));
    EXPECT_FALSE(service->getServiceSlot(missing));
    // A miss leaves the slot empty and its key short, so the same restoring of the name applies
    // when nothing is found.
    EXPECT_EQ(describe(missing), "1#Nothing 1:");
    EXPECT_TRUE(service->requestServiceSlot(Key(L"Frame", 6), S::SlotRequestManual));
    EXPECT_EQ(xmlText(sentRecords(*s.packager, "SessionRequestManualSlot").at(0).header, "sKey"), prefix + "Frame");
    EXPECT_TRUE(service->clearServiceSlot(Key(L"Cursor", 1)));
    EXPECT_EQ(xmlText(sentRecords(*s.packager, "SessionClearSlot").at(0).header, "sKey"), prefix + "Cursor");
    EXPECT_EQ(table(*s.session), std::vector<std::string>{"1#" + prefix + "Frame 32:px"});
    // The full-key forms pass keys as they are.
    EXPECT_TRUE(service->setSlot(intSlot(L"plain", 1, 1), 6, nullptr));
    // Found under "plain" with no prefix, so two services using these forms share one set of names
    // and can overwrite each other's slots.
    EXPECT_EQ(s.session->getSlotData(Key(L"plain", 1), 0), 1);
    EXPECT_TRUE(service->clearSlot(Key(L"plain", 1)));
    EXPECT_TRUE(service->requestSlot(Key(L"plain", 2), S::SlotRequestManual));
    s.session->detachAllServices();
    // After detaching, the calls fail in the same way as before attaching.
    EXPECT_FALSE(service->clearSlot(Key(L"plain", 1)));
    EXPECT_FALSE(service->requestSlot(Key(L"plain", 2), S::SlotRequestManual));
}

TEST(ServiceSlots, EachServiceHearsOnlyItsOwnSlotsWithoutThePrefix)
{
    ScriptedSession s = joinedSession(0);
    FReference<SlotService> mine(new SlotService(0x12));
    FReference<SlotService> other(new SlotService(0x34));
    s.session->attachService(mine);
    s.session->attachService(other);
    const std::wstring guid = L"{00000012-0000-0000-0000-000000000000}";
    // A name reaches the service when it reads client number, "#", the service's GUID, ":" and
    // then the slot name. The rows without a number, without "#", without the colon or with the
    // GUID in the wrong place break that form one at a time. The slot name may be empty, and it
    // may hold a colon of its own.
    const std::vector<std::wstring> names = {
        L"12#" + guid + L":Frame",
        L"-3#x",
        L"#" + guid + L":Frame",
        guid + L":Frame",
        L"5#" + guid + L":",
        L"5#" + guid + L":a:b",
        L"7#{00000012-0000-0000-0000-000000000000}Frame",
        L"8#:" + guid,
    };
    for (const std::wstring& name : names) {
        s.session->notifyPropertyChanged(name.c_str());
    }
    // Three of the eight names fit the form. The last one keeps "a:b" whole because only the
    // prefix is taken off.
    EXPECT_EQ(mine->heard, (std::vector<std::string>{"12#Frame", "5#", "5#a:b"}));
    EXPECT_TRUE(other->heard.empty());
    // A received slot and a clear reach it the same way.
    receive(s, "<SessionSlotData><iClientId>9</iClientId><sKey>{00000012-0000-0000-0000-000000000000}:Cursor</sKey>"
               "<dataType>4</dataType><iIntValue>1</iIntValue></SessionSlotData>");
    receive(s, "<SessionClearSlotNotification><iClientId>9</iClientId><sKey>"
               "{00000012-0000-0000-0000-000000000000}:Cursor</sKey></SessionClearSlotNotification>");
    // The received slot and the clear each add one "9#Cursor". The service cannot tell them apart
    // by the key and has to look the slot up to see whether it still exists.
    EXPECT_EQ(mine->heard, (std::vector<std::string>{"12#Frame", "5#", "5#a:b", "9#Cursor", "9#Cursor"}));
    EXPECT_TRUE(other->heard.empty());
    s.session->detachAllServices();
}

}  // namespace
