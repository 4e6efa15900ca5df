// The reader of window properties: names, owners, process ids, levels by
// window type, on-screen state, opacity and bounds, and what it does with
// properties of the wrong type, format or size.

#include <gtest/gtest.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FOCWindowDescription.h"
#include "FX11WindowReader.h"

using namespace FSpace;

namespace {

// Made-up atom numbers: the reader only compares them.
FOCKnownAtoms atoms()
{
    FOCKnownAtoms a;
    // The numbers run from 100 to 118 and are all different, so no two atoms can be mistaken for
    // each other. The level test's 999 stays outside them as an unknown type.
    Atom next = 100;
    for (Atom* atom : {&a.utf8String, &a.string, &a.cardinal, &a.atom, &a.typeDesktop, &a.typeDock, &a.typeToolbar,
                       &a.typeMenu, &a.typeUtility, &a.typeSplash, &a.typeDialog, &a.typeDropdownMenu,
                       &a.typePopupMenu, &a.typeTooltip, &a.typeNotification, &a.typeCombo, &a.typeDnd,
                       &a.typeNormal, &a.stateHidden}) {
        *atom = next++;
    }
    return a;
}

// Copies the string by its length, so a NUL inside the value is kept as long as the caller built
// the string with an explicit length.
FX11Property text(Atom type, const std::string& value)
{
    FX11Property p;
    p.type = type;
    p.format = 8;
    p.bytes.assign(value.begin(), value.end());
    return p;
}

// The values go into items32 whatever the format says, so a format of 8 makes a property whose
// head and content disagree.
FX11Property items(Atom type, std::vector<unsigned long> values, int format = 32)
{
    FX11Property p;
    p.type = type;
    p.format = format;
    for (const unsigned long v : values) {
        p.items32.push_back(static_cast<uint32_t>(v));
    }
    return p;
}

// A viewable window with a frame and no properties set. Its root position and size are those of
// the client area; tests change only the fields they are about.
FOCRawWindow managed(uint32_t id)
{
    FOCRawWindow raw;
    raw.client = id;
    raw.frame = id + 1;
    raw.managed = true;
    raw.viewable = true;
    raw.rootX = 101;
    raw.rootY = 220;
    raw.width = 484;
    raw.height = 316;
    raw.serverPid = 4242;
    return raw;
}

// Builds the name from the number alone, so the expected owners do not depend on which processes
// run on the machine.
const auto noProcessName = [](int32_t pid) { return "proc" + std::to_string(pid); };

}  // namespace

TEST(WindowDescriptionTest, NamesPreferUtf8ThenLatin1)
{
    const FOCKnownAtoms a = atoms();
    struct Case {
        const char* what;
        FX11Property netWmName;
        FX11Property wmName;
        // No name and an empty name are different results: the first is nullopt, the second an
        // empty string.
        std::optional<std::string> name;
    };
    // A property of the wrong type or format counts as absent, so the next source is tried. Bad
    // UTF-8 gives one U+FFFD per bad byte: the overlong pair gives two, the surrogate three, and a
    // lone 0xC3 one, with the "(" after it kept. The Latin-1 literal is split before its "e"
    // because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {"utf-8 wins", text(a.utf8String, "Grüße"), text(a.string, "other"), "Grüße"},
        {"latin-1 converted", {}, text(a.string, "Gr\xFC\xDF"
                                                 "e"),
         "Grüße"},
        {"utf-8 in WM_NAME", {}, text(a.utf8String, "ok"), "ok"},
        {"none", {}, {}, std::nullopt},
        {"wrong type skipped", items(a.cardinal, {7}), text(a.string, "plain"), "plain"},
        {"wrong format skipped", [&] { auto p = text(a.utf8String, "x"); p.format = 16; return p; }(), {}, std::nullopt},
        {"bad utf-8 replaced", text(a.utf8String, "a\xC3(b\xF0\x9F"), {}, "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong replaced", text(a.utf8String, "\xC0\xAF"), {}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate replaced", text(a.utf8String, "\xED\xA0\x80"), {}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ends at NUL", text(a.utf8String, std::string("ab\0cd", 5)), {}, "ab"},
        {"empty name", text(a.utf8String, ""), {}, ""},
    };
    for (const Case& c : cases) {
        // A fresh window for each case, so that no property is left over from the case before.
        FOCRawWindow raw = managed(1);
        raw.netWmName = c.netWmName;
        raw.wmName = c.wmName;
        EXPECT_EQ(describeWindow(raw, a, 1, noProcessName).name, c.name) << c.what;
    }
}

TEST(WindowDescriptionTest, NamesAreCutAt4096BytesOnACharacterBoundary)
{
    const FOCKnownAtoms a = atoms();
    FOCRawWindow raw = managed(1);
    // One MiB of single-byte characters, so the cut falls exactly on the limit.
    raw.netWmName = text(a.utf8String, std::string(1 << 20, 'N'));
    EXPECT_EQ(describeWindow(raw, a, 1, noProcessName).name->size(), kFOCMaxNameBytes);
    std::string euros;
    for (int i = 0; i < 2000; ++i) {
        euros += "\xE2\x82\xAC";  // 3 bytes each
    }
    raw.netWmName = text(a.utf8String, euros);
    const std::string cut = *describeWindow(raw, a, 1, noProcessName).name;
    // 4096 / 3 leaves a remainder: 1365 whole characters take 4095 bytes, and the last byte of
    // room stays empty rather than hold part of a character.
    EXPECT_EQ(cut.size(), 4095u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x82\xAC");
    // Cleared because a valid _NET_WM_NAME would win over the WM_NAME set next.
    raw.netWmName = {};
    raw.wmName = text(a.string, std::string(5000, '\xE9'));  // 2 bytes each in UTF-8
    // The limit applies after conversion: 5000 Latin-1 bytes become 10000 in UTF-8, and 2048
    // characters of 2 bytes fill 4096 exactly.
    EXPECT_EQ(describeWindow(raw, a, 1, noProcessName).name->size(), 4096u);
}

TEST(WindowDescriptionTest, OwnerAndProcess)
{
    const FOCKnownAtoms a = atoms();
    const int32_t self = 777;
    struct Case {
        const char* what;
        int32_t serverPid;
        FX11Property netWmPid;
        FX11Property wmClass;
        int32_t pid;
        std::string owner;
    };
    // The server's pid wins over the claimed one, which is used only when the server gives 0. A
    // claim of 777, our own pid, or one past int32 gives pid 0 and no owner. The owner is the
    // second string of the class, with the process name as fallback. The explicit lengths 12 and 8
    // keep the NULs between the strings, where a plain literal would end at the first.
    const Case cases[] = {
        {"server pid and class", 4242, items(a.cardinal, {99}), text(a.string, std::string("xterm\0XTerm\0", 12)), 4242,
         "XTerm"},
        {"class without NUL end", 4242, {}, text(a.string, std::string("inst\0Cls", 8)), 4242, "Cls"},
        {"no class: process name", 4242, {}, {}, 4242, "proc4242"},
        {"class of one string: process name", 4242, {}, text(a.string, "only"), 4242, "proc4242"},
        {"remote: claimed pid", 0, items(a.cardinal, {99}), {}, 99, "proc99"},
        {"remote claiming our pid", 0, items(a.cardinal, {777}), {}, 0, ""},
        {"claimed pid of wrong type", 0, text(a.string, "99"), {}, 0, ""},
        {"claimed pid past int32", 0, items(a.cardinal, {0x80000000u}), {}, 0, ""},
        {"no pid at all", 0, {}, {}, 0, ""},
        {"own window by the server", self, items(a.cardinal, {5}), {}, self, "proc777"},
    };
    for (const Case& c : cases) {
        FOCRawWindow raw = managed(1);
        raw.serverPid = c.serverPid;
        raw.netWmPid = c.netWmPid;
        raw.wmClass = c.wmClass;
        const FOCWindowDescription d = describeWindow(raw, a, self, noProcessName);
        EXPECT_EQ(d.ownerPid, c.pid) << c.what;
        EXPECT_EQ(d.ownerName, c.owner) << c.what;
    }
}

TEST(WindowDescriptionTest, LevelOfEveryWindowType)
{
    const FOCKnownAtoms a = atoms();
    struct Case {
        Atom type;
        bool overrideRedirect;
        int32_t level;
    };
    // A known type decides even for an override-redirect window: a normal one stays at 0 and a
    // dock at 20. The flag matters only when no known type is given, as with None or 999, and then
    // raises the level from 0 to 101.
    const Case cases[] = {
        {a.typeDesktop, false, -2147483623}, {a.typeDock, false, 20},         {a.typeMenu, false, 101},
        {a.typePopupMenu, false, 101},       {a.typeDropdownMenu, false, 101}, {a.typeCombo, false, 101},
        {a.typeTooltip, false, 101},         {a.typeNotification, false, 101}, {a.typeDnd, false, 500},
        {a.typeNormal, false, 0},            {a.typeDialog, false, 0},         {a.typeUtility, false, 0},
        {a.typeToolbar, false, 0},           {a.typeSplash, false, 0},         {None, false, 0},
        {None, true, 101},                   {a.typeNormal, true, 0},          {a.typeDock, true, 20},
        {999, false, 0},                     {999, true, 101},
    };
    for (const Case& c : cases) {
        FOCRawWindow raw = managed(1);
        raw.overrideRedirect = c.overrideRedirect;
        // For None the property is left unset, which tests a window without a type rather than a
        // list that holds the atom 0.
        if (c.type != None) {
            raw.netWmWindowType = items(a.atom, {c.type});
        }
        EXPECT_EQ(describeWindow(raw, a, 1, noProcessName).layer, c.level) << c.type << " " << c.overrideRedirect;
    }
    // The first known type of the list decides; a malformed list is no type.
    EXPECT_EQ(levelForWindowType(items(a.atom, {999, a.typeDock, a.typeNormal}), false, a), 20);
    // With format 8 the dock entry is ignored, which gives 0 instead of 20. The wrong type in the
    // next line is ignored too, and there the override flag gives 101.
    EXPECT_EQ(levelForWindowType(items(a.atom, {a.typeDock}, 8), false, a), 0);
    EXPECT_EQ(levelForWindowType(items(a.cardinal, {a.typeDock}), true, a), 101);
}

TEST(WindowDescriptionTest, OwnLevelPropertyCountsOnlyForTheServersOwnWindows)
{
    const FOCKnownAtoms a = atoms();
    FOCRawWindow raw = managed(1);
    raw.kmoLevel = items(a.cardinal, {1010});
    // The level counts here because the server's pid equals the pid passed as our own, 777.
    raw.serverPid = 777;
    EXPECT_EQ(describeWindow(raw, a, 777, noProcessName).layer, 1010);
    raw.serverPid = 4242;
    EXPECT_EQ(describeWindow(raw, a, 777, noProcessName).layer, 0);
    // Now only the window's own property says 777. Since a client can write that property itself,
    // the claim must not make its level count.
    raw.serverPid = 0;
    raw.netWmPid = items(a.cardinal, {777});
    EXPECT_EQ(describeWindow(raw, a, 777, noProcessName).layer, 0);
}

TEST(WindowDescriptionTest, OnScreenOpacityAndBounds)
{
    const FOCKnownAtoms a = atoms();
    struct Case {
        const char* what;
        bool viewable;
        FX11Property state;
        FX11Property opacity;
        FX11Property extents;
        bool managedWindow;
        bool onScreen;
        double alpha;
        FOCRect bounds;
    };
    // Extents come as left, right, top, bottom. With 1, 1, 20, 5 the position moves from (101,
    // 220) to (100, 200), the width grows by 2 to 486 and the height by 25 to 341. They apply only
    // to managed windows and only when all four are there. Extents of 2^31 are first cut to 2^24 =
    // 16777216, and the summed width and height are cut to the same limit again.
    const Case cases[] = {
        {"openbox frame", true, {}, {}, items(a.cardinal, {1, 1, 20, 5}), true, true, 1, {100, 200, 486, 341}},
        {"hidden", true, items(a.atom, {a.stateHidden}), {}, {}, true, false, 1, {101, 220, 484, 316}},
        {"unviewable", false, {}, {}, {}, true, false, 1, {101, 220, 484, 316}},
        {"half opaque", true, {}, items(a.cardinal, {0x7FFFFFFF}), {}, true, true, 0x7FFFFFFF / 4294967295.0,
         {101, 220, 484, 316}},
        {"opacity of wrong type", true, {}, text(a.string, "x"), {}, true, true, 1, {101, 220, 484, 316}},
        {"short extents ignored", true, {}, {}, items(a.cardinal, {1, 1, 20}), true, true, 1, {101, 220, 484, 316}},
        {"unmanaged: own geometry", true, {}, {}, items(a.cardinal, {1, 1, 20, 5}), false, true, 1,
         {101, 220, 484, 316}},
        {"extents of 2^31 clamped", true, {}, {}, items(a.cardinal, {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u}),
         true, true, 1, {101 - 16777216.0, 220 - 16777216.0, 16777216, 16777216}},
    };
    for (const Case& c : cases) {
        FOCRawWindow raw = managed(1);
        raw.viewable = c.viewable;
        raw.managed = c.managedWindow;
        raw.netWmState = c.state;
        raw.opacity = c.opacity;
        raw.netFrameExtents = c.extents;
        const FOCWindowDescription d = describeWindow(raw, a, 1, noProcessName);
        EXPECT_EQ(d.isOnScreen, c.onScreen) << c.what;
        // Opacity is the 32-bit value divided by 4294967295, so 0x7FFFFFFF is just under one half.
        // A missing or mistyped property means fully opaque.
        EXPECT_DOUBLE_EQ(d.alpha, c.alpha) << c.what;
        EXPECT_EQ(d.bounds, c.bounds) << c.what << " " << d.bounds.text();
    }
    // The limit holds for the geometry itself as well, without extents: x and width are cut to
    // 2^24 in size while y and height keep their values.
    FOCRawWindow raw = managed(1);
    raw.rootX = -2147483647;
    raw.width = 2147483647;
    EXPECT_EQ(describeWindow(raw, a, 1, noProcessName).bounds, (FOCRect{-16777216, 220, 16777216, 316}));
}

// The replies of the window list's property reads, in buffers of the size
// XCB hands over: the head and the reply's length in 4-byte units.
TEST(WindowDescriptionTest, PropertyRepliesGiveOnlyWhatTheyHold)
{
    struct Case {
        const char* what;
        uint8_t format;
        uint32_t valueLength;  // items announced
        uint32_t words;        // 4-byte units the reply holds
        size_t bytes, items;   // what the property keeps
        bool typed;
    };
    // A reply that announces more than it holds is refused as a whole and gives neither type nor
    // values. In the last case 0x40000001 items of 4 bytes make 0x100000004, which in 32 bits is 4
    // and would seem to fit into the 8 bytes held.
    const Case cases[] = {
        {"bytes that fit", 8, 6, 2, 6, 0, true},
        {"items that fit", 32, 2, 2, 0, 2, true},
        {"16-bit items keep type only", 16, 3, 2, 0, 0, true},
        {"no value", 8, 0, 0, 0, 0, true},
        {"more bytes announced than held", 8, 1000, 1, 0, 0, false},
        {"more items announced than held", 32, 3, 2, 0, 0, false},
        {"an item count whose byte size wraps 32 bits", 32, 0x40000001u, 2, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sized to the reply with no spare words, so reading beyond the announced words leaves the
        // buffer. Words of 32 bits give the alignment the reply's fields need.
        std::vector<uint32_t> buffer(sizeof(xcb_get_property_reply_t) / 4 + c.words, 0x41414141u);
        auto* reply = reinterpret_cast<xcb_get_property_reply_t*>(buffer.data());
        // Clears the head only; the value words after it keep the 0x41 fill that the loop at the
        // end looks for.
        std::memset(reply, 0, sizeof *reply);
        reply->response_type = XCB_GET_PROPERTY;
        reply->format = c.format;
        reply->type = 77;
        reply->length = c.words;
        reply->value_len = c.valueLength;
        const FX11Property p = propertyOfReply(*reply);
        EXPECT_EQ(p.bytes.size(), c.bytes);
        EXPECT_EQ(p.items32.size(), c.items);
        // A refused reply has type None and format 0, so it reads like a property that was never
        // set.
        EXPECT_EQ(p.type, c.typed ? 77u : static_cast<Atom>(None));
        EXPECT_EQ(p.format, c.typed ? c.format : 0);
        for (const unsigned char b : p.bytes) {
            EXPECT_EQ(b, 0x41);
        }
    }
}

// The X-Resource answers of the window list's process-id reads, in buffers
// of the size XCB hands over: ids and their values within the bytes held.
TEST(WindowDescriptionTest, ClientIdRepliesGiveOnlyAPidTheyHold)
{
    // The announced length is kept apart from the values, so that a case can make the two
    // disagree.
    struct Id {
        uint32_t mask;
        uint32_t lengthBytes;  // as announced
        std::vector<uint32_t> values;
    };
    struct Case {
        const char* what;
        uint32_t announced;  // ids
        std::vector<Id> ids;
        int32_t pid;
    };
    const uint32_t pidMask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID;
    // Ids are passed over until one has the pid mask and a value from 1 to 2^31 - 1; with none the
    // answer is 0. The walk must stop at the bytes held, not at the count: the case of 40 ids
    // holds a single one of 16 bytes.
    const Case cases[] = {
        {"one pid", 1, {{pidMask, 4, {4242}}}, 4242},
        {"a client id first, then the pid", 2, {{XCB_RES_CLIENT_ID_MASK_CLIENT_XID, 8, {1, 2}}, {pidMask, 4, {77}}}, 77},
        {"pid 0 and one past 31 bits are no pids", 2, {{pidMask, 4, {0}}, {pidMask, 4, {0x80000000u}}}, 0},
        {"no ids", 0, {}, 0},
        {"more ids announced than held", 40, {{XCB_RES_CLIENT_ID_MASK_CLIENT_XID, 4, {9}}}, 0},
        {"a value longer than the reply", 1, {{pidMask, 0xFFFFFFF0u, {5}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> body;
        for (const Id& id : c.ids) {
            // An id starts with three words, the client, the mask and the value's length in bytes,
            // followed by the value itself.
            body.insert(body.end(), {0x400001u, id.mask, id.lengthBytes});
            body.insert(body.end(), id.values.begin(), id.values.end());
        }
        std::vector<uint32_t> buffer(sizeof(xcb_res_query_client_ids_reply_t) / 4 + body.size(), 0);
        auto* reply = reinterpret_cast<xcb_res_query_client_ids_reply_t*>(buffer.data());
        reply->response_type = 1;
        // X counts a reply's length in 4-byte units after its 32-byte head. It is true here in all
        // cases; only the id count and the value lengths may be wrong.
        reply->length = static_cast<uint32_t>(body.size());
        reply->num_ids = c.announced;
        // sizeof binds before the division, so the ids start right after the head, 8 words into
        // the buffer.
        std::copy(body.begin(), body.end(), buffer.begin() + sizeof *reply / 4);
        EXPECT_EQ(serverPidOfReply(*reply), c.pid);
    }
}
