// The viewer's remote stream: mouse and keys as the command texts the engine
// puts on its channel to the sharer, the key tables, identity, and the
// renderer's output reaching the rendering delegate (a canvas).

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "FComSessionEngine.h"
#include "FOCClient.h"
#include "FOCEngineRemoteStream.h"
#include "FOCRemoteStreamCanvas.h"
#include "FOCRemoteStreamKeys.h"
#include "LogCapture.h"
#include "PeerProcess.h"
#include "XvfbSession.h"
#include "engine_permissions.h"
#include "osx_renderer.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Lines = std::vector<std::string>;
using RS = FOCEngineRemoteStream;

// The commands sent on the engine channel since `from`.
Lines sentSince(PermissionRoom& room, size_t from)
{
    // The channel's history is never cleared, so a caller remembers how many entries it had and
    // asks for the later ones. With `from` equal to the current size the result is empty.
    Lines out;
    const auto all = room.s.tunnel->sent();
    // The first 24 bytes of each entry are cut off, so the cases compare the command text alone.
    // An entry shorter than 24 bytes would make substr throw, which fails the case rather than
    // hiding the entry.
    for (size_t i = from; i < all.size(); ++i)
        out.push_back(all[i].bytes.substr(24));
    return out;
}

// A viewer of participant 2's stream with a clock the case moves.
struct Viewer {
    Viewer()
    {
        engineStream = room.engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
        EXPECT_TRUE(engineStream);
        // The grants come before fresh(), so whatever they put on the channel lies before the mark
        // and never shows up in a case's expected lines.
        room.grant(accessKey(2), true);
        room.grant(controlKey(1), true);
        fresh();
    }
    // A new stream object (no buttons held, no press yet) on the same room.
    void fresh()
    {
        // The clock lambda captures this and reads `now` at each call, so a case moves time by
        // adding to `now`. A Viewer must therefore not be copied or moved while its stream lives.
        stream = std::make_unique<RS>(&engineStream, [this] { return now; });
        from = room.s.tunnel->sent().size();
    }
    // Reading also moves the mark: each call returns only what was sent since the last one. Cases
    // call it and drop the result to discard their set-up commands.
    Lines sent()
    {
        Lines out = sentSince(room, from);
        from = room.s.tunnel->sent().size();
        return out;
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // stream goes before the engine stream and the room it was built on.
    PermissionRoom room;
    FRef<FComSessionEngineRemoteStream> engineStream;
    uint64_t now = 1000000;
    std::unique_ptr<RS> stream;
    size_t from = 0;
};

// Pins the limits from both sides. The last number of a command is the button set; a second press
// that counts as a double click sends 9, the left button's 1 plus 8, and any other sends 1.
TEST(ViewerMouse, DoubleClicksNeedLessThan400MsAnd20Pixels)
{
    // Each row gives the time and the offset of the second press from the first at 100:100. 399 ms
    // with 19 pixels on both axes still counts, giving 119:119:9, while exactly 400 ms, or 20
    // pixels on one axis alone, does not. The last row shows that a negative offset is measured by
    // its size.
    const struct {
        const char* name;
        uint64_t after;
        int dx, dy;
        const char* second;
    } cases[] = {
        {"399 ms, 19 px", 399, 19, 19, "MI:119:119:9"},  {"400 ms", 400, 0, 0, "MI:100:100:1"},
        {"20 px across", 100, 20, 0, "MI:120:100:1"},    {"20 px down", 100, 0, 20, "MI:100:120:1"},
        {"19 px back", 399, -19, -19, "MI:81:81:9"},
    };
    Viewer v;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new stream, the last press of one row could pair up with the first press of
        // the next.
        v.fresh();
        // The fraction is dropped, not rounded: 100.7 goes out as 100.
        EXPECT_TRUE(v.stream->sendMouseInput_withEventType(100.7, 100.2, 1));
        EXPECT_TRUE(v.stream->sendMouseInput_withEventType(100, 100, 2));
        // The clock stands still between the first press and its release, so the second press
        // comes exactly `after` ms after both.
        v.now += c.after;
        EXPECT_TRUE(v.stream->sendMouseInput_withEventType(100 + c.dx, 100 + c.dy, 1));
        EXPECT_EQ(v.sent(), (Lines{"MI:100:100:1", "MI:100:100:0", c.second}));
        EXPECT_EQ(v.stream->mouseButtons(), 1);  // the double-click bit is sent, not kept
    }
}

// Left is 1, other is 2 and right is 4. A press adds its bit and a release clears only its own, so
// the sent sets run 4, 5, 7, 6, then 6 again for the move, 4 and 0.
TEST(ViewerMouse, ButtonsAreKeptAsABitSet)
{
    Viewer v;
    v.stream->sendMouseInput_withEventType(5, 6, 3);   // right down
    v.stream->sendMouseInput_withEventType(5, 6, 1);   // left down
    v.stream->sendMouseInput_withEventType(5, 6, 25);  // other down
    v.stream->sendMouseInput_withEventType(5, 6, 2);   // left up keeps right and other
    // A plain move has no event type; it carries the buttons still held, here 6.
    v.stream->sendMouseInput(7, 8);
    v.stream->sendMouseInput_withEventType(7, 8, 26);
    v.stream->sendMouseInput_withEventType(7, 8, 4);
    // A wheel command has W and the signed distance where the button set would stand.
    EXPECT_TRUE(v.stream->sendMouseInput_withWheel(7, 8, -120));
    EXPECT_EQ(v.sent(), (Lines{"MI:5:6:4", "MI:5:6:5", "MI:5:6:7", "MI:5:6:6", "MI:7:8:6", "MI:7:8:4", "MI:7:8:0",
                               "MI:7:8:W-120"}));
}

TEST(ViewerMouse, OtherEventTypesReturnNoAndChangeNothing)
{
    Viewer v;
    // The right button is held first, so an unknown type that cleared the set would show just as
    // one that added to it.
    v.stream->sendMouseInput_withEventType(1, 1, 3);
    v.sent();
    // The last value has 1 in its low 32 bits: cutting the type down to 32 bits would turn it into
    // a left press.
    for (uint64_t type : {0ull, 5ull, 6ull, 7ull, 24ull, 27ull, 0x100000001ull}) {
        EXPECT_FALSE(v.stream->sendMouseInput_withEventType(1, 1, type)) << type;
    }
    EXPECT_EQ(v.sent(), Lines{});
    EXPECT_EQ(v.stream->mouseButtons(), 4);
}

TEST(ViewerMouse, TheResultIsWhetherTheSharerWillObey)
{
    Viewer v;
    // Only control is withdrawn here; the access granted in the constructor stays.
    v.room.grant(controlKey(1), false);
    EXPECT_FALSE(v.stream->sendMouseInput(1, 1));
    EXPECT_EQ(v.sent(), (Lines{"MI:1:1:0"}));  // sent all the same
    // A stream object may wrap no engine stream at all. Its calls must then answer false or do
    // nothing.
    RS none(nullptr);
    EXPECT_FALSE(none.sendMouseInput_withEventType(1, 1, 1));
    EXPECT_FALSE(none.sendMouseInput_withWheel(1, 1, 1));
    EXPECT_FALSE(none.canSendMouseMove());
    none.sendKeyDown_modifier_keyCode('a', 0, XK_a);  // nothing to send to, no crash
}

struct KeyCase {
    const char* name;
    uint16_t character;
    uint64_t modifiers;
    uint32_t keysym;
    bool up;
    // The exact commands expected, in order; an empty list means that nothing may go out. KI
    // carries the virtual key, 0 for down or 1 for up, and as its last number 1 for an extended
    // key. KIU carries a character code and has no separate release.
    Lines sent;
};

// With Ctrl, Alt or Super held, the press sends the whole chord: modifiers down, the key,
// modifiers up. That leaves the release of Ctrl+C nothing to send. With Shift alone a letter goes
// as its character, 65 for A, since the character already holds the shift.
TEST(ViewerKeys, KeysGoOutAsTheTablesSay)
{
    // Modifiers go down in the order 16, 17, 18, 91 and come up in the same order, not reversed.
    // F25 is in no table, so it sends nothing alone, and with Ctrl just the modifier's down and
    // up. Ctrl with an upper-case C finds no virtual key and falls back to KIU:67 between the
    // modifier's commands.
    const KeyCase cases[] = {
        {"Ctrl+C", 'c', RS::kControl, XK_c, false, {"KI:17:0:0:0", "KI:67:0:0:0", "KI:17:1:0:0"}},
        {"Ctrl+C released", 'c', RS::kControl, XK_c, true, {}},
        {"Shift+A", 'A', RS::kShift, XK_A, false, {"KIU:65"}},
        {"Shift+A released", 'A', RS::kShift, XK_A, true, {}},
        {"KP_Divide", '/', 0, XK_KP_Divide, false, {"KI:111:0:0:1"}},
        {"KP_Divide released", '/', 0, XK_KP_Divide, true, {"KI:111:1:0:1"}},
        {"KP_5", '5', 0, XK_KP_5, false, {"KI:101:0:0:0"}},
        {"dead_acute", 0, 0, XK_dead_acute, false, {"KIU:180"}},
        {"dead_acute released", 0, 0, XK_dead_acute, true, {}},
        {"F25", 0, 0, XK_F25, false, {}},
        {"Ctrl+F25", 0, RS::kControl, XK_F25, false, {"KI:17:0:0:0", "KI:17:1:0:0"}},
        {"F5", 0, 0, XK_F5, false, {"KI:116:0:0:0"}},
        {"F5 released", 0, 0, XK_F5, true, {"KI:116:1:0:0"}},
        {"Delete", 127, 0, XK_Delete, false, {"KI:46:0:0:1"}},
        {"BackSpace", 8, 0, XK_BackSpace, false, {"KI:8:0:0:0"}},
        {"Up", 0, 0, XK_Up, false, {"KI:38:0:0:1"}},
        {"e acute", 0xE9, 0, XK_eacute, false, {"KIU:233"}},
        {"euro (AltGr, untranslated)", 0x20AC, 0, XK_EuroSign, false, {"KIU:8364"}},
        {"Shift+Alt+Tab", 9, RS::kShift | RS::kAlt, XK_ISO_Left_Tab, false,
         {"KI:16:0:0:0", "KI:18:0:0:0", "KI:9:0:0:0", "KI:16:1:0:0", "KI:18:1:0:0"}},
        {"Super+E", 'e', RS::kSuper, XK_e, false, {"KI:91:0:0:0", "KI:69:0:0:0", "KI:91:1:0:0"}},
        {"Ctrl+Alt+Super+Shift+1", '1', RS::kControl | RS::kAlt | RS::kSuper | RS::kShift, XK_1, false,
         {"KI:16:0:0:0", "KI:17:0:0:0", "KI:18:0:0:0", "KI:91:0:0:0", "KI:49:0:0:0", "KI:16:1:0:0", "KI:17:1:0:0",
          "KI:18:1:0:0", "KI:91:1:0:0"}},
        {"Ctrl+upper-case letter has no virtual key", 'C', RS::kControl, XK_C, false,
         {"KI:17:0:0:0", "KIU:67", "KI:17:1:0:0"}},
        {"Shift_L alone", 0, RS::kShift, XK_Shift_L, false, {}},
    };
    Viewer v;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        v.fresh();
        v.stream->sendWithKey_modifier_keyCode_buttonUp(c.character, c.modifiers, c.keysym, c.up);
        EXPECT_EQ(v.sent(), c.sent);
    }
    v.fresh();
    // The separate down and up calls must follow the same rules: the press sends the character,
    // the release nothing.
    v.stream->sendKeyDown_modifier_keyCode('x', 0, XK_x);
    v.stream->sendKeyUp_modifier_keyCode('x', 0, XK_x);
    EXPECT_EQ(v.sent(), (Lines{"KIU:120"}));
}

TEST(ViewerKeys, CharactersAndDeadKeys)
{
    // Digits map to themselves and lower-case letters to the code of their capital: 'a' is 97 and
    // gives 65.
    EXPECT_EQ(RS::uniCodeToWinKeyCode('0'), 48);
    EXPECT_EQ(RS::uniCodeToWinKeyCode('9'), 57);
    EXPECT_EQ(RS::uniCodeToWinKeyCode('a'), 65);
    EXPECT_EQ(RS::uniCodeToWinKeyCode('z'), 90);
    // Capitals have no entry, which is why the Ctrl with upper-case C row above sends a character.
    EXPECT_EQ(RS::uniCodeToWinKeyCode('A'), 0);
    // Codes this high must give 0 instead of indexing past the table. The largest one would also
    // be -1 if it were ever taken as signed.
    EXPECT_EQ(RS::uniCodeToWinKeyCode(128), 0);
    EXPECT_EQ(RS::uniCodeToWinKeyCode(129), 0);
    EXPECT_EQ(RS::uniCodeToWinKeyCode(0xFFFFFFFFu), 0);
    EXPECT_EQ(RS::checkForDeadKey_buttonUp_modifierStates(XK_dead_grave, false, 0), u'`');
    // The accent is returned for a release too, so the silence on releasing a dead key is decided
    // by the sending method, not here. 0xB4 is 180, the number in the KIU:180 row.
    EXPECT_EQ(RS::checkForDeadKey_buttonUp_modifierStates(XK_dead_acute, true, 0), u'\u00B4');
    EXPECT_EQ(RS::checkForDeadKey_buttonUp_modifierStates(XK_dead_ogonek, false, 0), u'\u02DB');
    EXPECT_EQ(RS::checkForDeadKey_buttonUp_modifierStates(XK_a, false, 0), 0);
    // A dead key without an entry answers 0, just like an ordinary key.
    EXPECT_EQ(RS::checkForDeadKey_buttonUp_modifierStates(XK_dead_belowdot, false, 0), 0);
}

// FNV-1a over each table's values: a changed entry shows here.
uint32_t fnv(uint32_t h, uint32_t value)
{
    // All four bytes go in, lowest first, even for 16-bit values and flags, so the sum does not
    // depend on the machine's byte order.
    for (int i = 0; i < 4; ++i) {
        h ^= (value >> (8 * i)) & 0xFF;
        h *= 16777619u;
    }
    return h;
}

TEST(ViewerKeys, TableChecksums)
{
    // The sum starts again from the FNV offset basis for each table, so a mismatch names the table
    // that changed. Reordering entries changes it as well; after an intended edit the expected
    // number has to be updated too.
    uint32_t h = 2166136261u;
    for (const FOCRemoteKey& k : kRemoteFunctionKeys)
        h = fnv(fnv(fnv(h, k.keysym), k.virtualKey), k.extended);
    EXPECT_EQ(h, 2270806553u) << "function keys";
    h = 2166136261u;
    for (const FOCRemoteKey& k : kRemoteKeypadKeys)
        h = fnv(fnv(fnv(h, k.keysym), k.virtualKey), k.extended);
    EXPECT_EQ(h, 1194476484u) << "key pad";
    h = 2166136261u;
    for (uint16_t v : kUniCodeToWinKeyCode)
        h = fnv(h, v);
    EXPECT_EQ(h, 3498663279u) << "characters";
    h = 2166136261u;
    for (const FOCDeadKeyAccent& d : kDeadKeyAccents)
        h = fnv(fnv(h, d.keysym), d.accent);
    EXPECT_EQ(h, 3317572462u) << "dead keys";
}

TEST(ViewerKeys, KeyCodesReadTheFirstLevelOfTheDisplaysLayout)
{
    {
        // No X server is expected at this display number, so opening it fails. The lookup must
        // then answer 0 and log the reason. The block's end restores DISPLAY and stops the
        // capture.
        ScopedEnv noDisplay("DISPLAY", ":9871");
        LogCapture log;
        EXPECT_EQ(RS::keyCodeToUniCode(38), 0);
        EXPECT_TRUE(log.contains("Failed to get current keyboard input source"));
    }
    XvfbSession x;
    ASSERT_TRUE(x.start(XvfbSession::Layout::Single, false));
    // Declared after the X server, so DISPLAY is restored before the server goes away.
    ScopedEnv display("DISPLAY", x.display().c_str());
    x.run({"setxkbmap", "us"});
    EXPECT_EQ(RS::keyCodeToUniCode(38), 'a');
    EXPECT_EQ(RS::keyCodeToUniCode(10), '1');
    EXPECT_EQ(RS::keyCodeToUniCode(50), 0);  // Shift_L types nothing
    // X key codes start at 8, so 0 is never a real key.
    EXPECT_EQ(RS::keyCodeToUniCode(0), 0);
    x.run({"setxkbmap", "de"});
    EXPECT_EQ(RS::keyCodeToUniCode(52), 'y');  // read afresh: the German layout's Y/Z swap
    // A new capture, so it holds only what building the maps logs. The message prints both numbers
    // in hexadecimal: 26 is 38 and 61 is 97.
    LogCapture log;
    RS::initKeyCodeMaps();
    EXPECT_TRUE(log.contains("Keycode: 26 -> unicode: 61"));  // key code 38 gives 'a'
}

// --- Identity and output -----------------------------------------------------------

FRef<FComSessionEngineRemoteStream> engineStream(int client, FRef<FEngineImageRenderer> renderer)
{
    // Only the client id varies between the keys made here, so two streams with the same client
    // have equal keys. Decompressor and session stay empty.
    return FRef<FComSessionEngineRemoteStream>(new FComSessionEngineRemoteStream(
        FRef<FEngineDecompressor>(), renderer, FEngineKey(client, 1, 9), FReference<FComSessionEngine>()));
}

TEST(ViewerStream, EqualByEngineKeyHashedByClientId)
{
    auto a = engineStream(4, FRef<FEngineImageRenderer>());
    auto sameKey = engineStream(4, FRef<FEngineImageRenderer>());
    auto other = engineStream(5, FRef<FEngineImageRenderer>());
    auto first = FOCFactory::createRemoteStreamWith(&a);
    auto second = FOCFactory::createRemoteStreamWith(&sameKey);
    auto third = FOCFactory::createRemoteStreamWith(&other);
    // A wrapper without an engine stream equals only itself, not another empty one, and hashes to
    // 0.
    RS none(nullptr);
    RS none2(nullptr);
    EXPECT_TRUE(first->isEqual(second.get()));
    EXPECT_FALSE(first->isEqual(third.get()));
    EXPECT_FALSE(first->isEqual(&none));
    EXPECT_TRUE(none.isEqual(&none));
    EXPECT_FALSE(none.isEqual(&none2));
    EXPECT_EQ(first->hash(), 4u);
    EXPECT_EQ(none.hash(), 0u);
    // The functors compare the streams behind the pointers. With the standard pointer comparison
    // the set would hold three entries, and the new wrapper looked up below would not be found.
    std::unordered_set<std::shared_ptr<RS>, RS::Hash, RS::Equal> set{first, second, third};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(FOCFactory::createRemoteStreamWith(&a)), 1u);
}

struct RendererCase {
    FRef<FEngineImageRenderer> ref{new osx_renderer()};
    // The cast is unchecked; it holds as long as `ref` keeps the object created above.
    osx_renderer& renderer() { return *static_cast<osx_renderer*>(ref.get()); }
};

FRef<TFBinary<unsigned char>> frameOf(const std::vector<uint32_t>& values)
{
    // Each pixel is one 32-bit word in the machine's byte order. On a little-endian machine the
    // top eight bits are the fourth byte, the one that marks a real pixel. The size is given in
    // bytes, four per pixel.
    return FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(
        reinterpret_cast<const unsigned char*>(values.data()), static_cast<long>(values.size() * 4)));
}

TEST(ViewerStream, TheRendererDrawsIntoTheDelegatesCanvas)
{
    RendererCase r;
    auto es = engineStream(2, r.ref);
    auto stream = FOCFactory::createRemoteStreamWith(&es);
    auto canvas = std::make_shared<FOCRemoteStreamCanvas>();
    stream->setRenderingDelegate(canvas);
    stream->attachToRenderer();

    r.renderer().Initialize(4, 2, FEngineImageColorMode32);
    ASSERT_EQ(canvas->width(), 4);
    // Keyed pixels keep the picture; the key colour with a fourth byte of 1
    // is a real pixel.
    r.renderer().PutFrameData(frameOf({0x00102030u, 0x00FFFFFEu, 0x01FFFFFEu, 0u}), FWinRect{0, 0, 3, 0}, nullptr);
    // The rectangle includes its right and bottom edges: x 2 to 3 in row 1 is two pixels, which
    // land at indexes 6 and 7 of the 4 by 2 picture.
    r.renderer().PutFrameData(frameOf({0x00FFFFFEu, 0x00405060u}), FWinRect{2, 1, 3, 1}, nullptr);
    // Every pixel comes out opaque. Index 1 was keyed and still shows the black that Initialize
    // left, index 2 is the key colour as a real pixel, and index 6 was keyed in the second frame.
    EXPECT_EQ(canvas->picture().pixels, (std::vector<uint32_t>{0xFF102030u, 0xFF000000u, 0xFFFFFFFEu, 0xFF000000u,
                                                               0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF405060u}));
    r.renderer().MousePos(FWinCoords{3, 1});
    r.renderer().MouseVisible(true);
    EXPECT_EQ(canvas->cursor().x, 3);
    EXPECT_TRUE(canvas->cursor().visible);

    // Colour mode 16 leaves the buffer unkeyed: the same picture comes out.
    FOCRemoteStreamCanvas::Picture mode32 = canvas->picture();
    r.renderer().Initialize(4, 2, FEngineImageColorMode16);
    r.renderer().PutFrameData(frameOf({0x00102030u, 0x00FFFFFEu, 0x01FFFFFEu, 0u}), FWinRect{0, 0, 3, 0}, nullptr);
    r.renderer().PutFrameData(frameOf({0x00FFFFFEu, 0x00405060u}), FWinRect{2, 1, 3, 1}, nullptr);
    EXPECT_EQ(canvas->picture().pixels, mode32.pixels);

    // A new delegate takes the next calls; a gone one is not called.
    auto second = std::make_shared<FOCRemoteStreamCanvas>();
    stream->setRenderingDelegate(second);
    r.renderer().Initialize(2, 2, FEngineImageColorMode32);
    EXPECT_EQ(second->width(), 2);
    EXPECT_EQ(canvas->width(), 4);
    // The stream does not keep its delegate alive: this drops the last owner, so the next call
    // finds nobody and renderingDelegate() answers null.
    second.reset();
    r.renderer().Initialize(3, 3, FEngineImageColorMode32);
    EXPECT_EQ(stream->renderingDelegate(), nullptr);
}

// A viewer who joins a running share: the stream is attached when the
// engine adds it, the pictures arrive before the session window gives it a
// view (its canvas), and the view must show them at once, not grey.
TEST(ViewerStream, AViewGivenAfterThePictureBeganShowsIt)
{
    RendererCase r;
    auto es = engineStream(2, r.ref);
    auto stream = FOCFactory::createRemoteStreamWith(&es);
    // Attached without a delegate: what the renderer draws from here on has to be kept until a
    // canvas arrives.
    stream->attachToRenderer();
    r.renderer().Initialize(3, 2, FEngineImageColorMode32);
    r.renderer().PutFrameData(frameOf({0x00102030u, 0x00405060u, 0x00708090u}), FWinRect{0, 0, 2, 0}, nullptr);
    r.renderer().Repaint(FWinRect{0, 0, 2, 0});
    // A single pixel at x 1, y 1, which is index 1 * 3 + 1 = 4 of the picture.
    r.renderer().PutFrameData(frameOf({0x00A0B0C0u}), FWinRect{1, 1, 1, 1}, nullptr);

    auto canvas = std::make_shared<FOCRemoteStreamCanvas>();
    // Setting the delegate on the attached stream must hand over the size and the whole picture at
    // once; no renderer call follows that could do it.
    stream->setRenderingDelegate(canvas);
    ASSERT_EQ(canvas->width(), 3);
    ASSERT_EQ(canvas->height(), 2);
    EXPECT_EQ(canvas->picture().pixels,
              (std::vector<uint32_t>{0xFF102030u, 0xFF405060u, 0xFF708090u, 0xFF000000u, 0xFFA0B0C0u, 0xFF000000u}));

    // The view swapped for a fresh one (the window hid and showed it again).
    auto again = std::make_shared<FOCRemoteStreamCanvas>();
    stream->setRenderingDelegate(again);
    EXPECT_EQ(again->picture().pixels, canvas->picture().pixels);

    // An object that is not the attached one gives its view nothing.
    auto other = FOCFactory::createRemoteStreamWith(&es);
    // This wrapper equals the attached one, yet its canvas stays empty: for handing over the
    // picture, being equal is not enough.
    auto unattached = std::make_shared<FOCRemoteStreamCanvas>();
    other->setRenderingDelegate(unattached);
    EXPECT_EQ(unattached->width(), 0);
}

// A cursor record: flags (2: a colour form), hot spot, the colour form.
FRef<TFBinary<unsigned char>> colourCursorRecord(int hotX, int hotY, FWinDIBSurface& colour)
{
    std::vector<unsigned char> out{2};
    // The hot spot follows the flag byte as two 32-bit numbers, lowest byte first: 1 becomes 01 00
    // 00 00. The colour form therefore starts at byte 9.
    for (int32_t v : {hotX, hotY})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i)));
    TFBinary<unsigned char> form;
    EXPECT_TRUE(colour.serialize(form));
    out.insert(out.end(), form.Data(), form.Data() + form.Size());
    return fMakeBytes(out.data(), static_cast<long>(out.size()));
}

TEST(ViewerStream, CursorRecordsReachTheCanvasAndBadOnesChangeNothing)
{
    RendererCase r;
    auto es = engineStream(2, r.ref);
    auto stream = FOCFactory::createRemoteStreamWith(&es);
    auto canvas = std::make_shared<FOCRemoteStreamCanvas>();
    stream->setRenderingDelegate(canvas);
    stream->attachToRenderer();
    FWinColor fill(0x10, 0x20, 0x30, 0x00);
    // Six pixels with a fourth byte of 0; the canvas must still show them opaque, as 0xFF102030.
    FWinDIBSurface colour(3, 2, 32, fill, true);
    r.renderer().PutCursorData(colourCursorRecord(1, 1, colour));
    auto cursor = canvas->cursor();
    ASSERT_EQ(cursor.width, 3);
    ASSERT_EQ(cursor.height, 2);
    EXPECT_EQ(cursor.hotSpotX, 1);
    EXPECT_EQ(cursor.pixels, std::vector<uint32_t>(6, 0xFF102030u));

    // What a sharer of this system sends (one byte 0xFF), and cut records.
    const unsigned char ff = 0xFF;
    r.renderer().PutCursorData(fMakeBytes(&ff, 1));
    auto record = colourCursorRecord(0, 0, colour);
    // The flag byte and the hot spot 0:0 are whole, only the colour form is short. The hot spot
    // staying at 1 below proves that no part of a bad record is taken over.
    r.renderer().PutCursorData(fMakeBytes(record->Data(), record->Size() - 5));
    r.renderer().PutCursorData(FRef<TFBinary<unsigned char>>());
    cursor = canvas->cursor();
    EXPECT_EQ(cursor.width, 3);
    EXPECT_EQ(cursor.hotSpotX, 1);
    EXPECT_EQ(cursor.pixels, std::vector<uint32_t>(6, 0xFF102030u));
}

TEST(ViewerStream, DetachingTakesAnEqualWrapperAwayAndDestructionDetaches)
{
    RendererCase r;
    auto es = engineStream(2, r.ref);
    // Shares the renderer but has another client id, so its wrapper is not equal to the attached
    // one.
    auto otherEs = engineStream(3, r.ref);
    auto canvas = std::make_shared<FOCRemoteStreamCanvas>();
    auto attached = FOCFactory::createRemoteStreamWith(&es);
    attached->setRenderingDelegate(canvas);
    attached->attachToRenderer();

    FOCFactory::createRemoteStreamWith(&otherEs)->detachFromRenderer();  // another stream's: stays
    r.renderer().Initialize(5, 5, FEngineImageColorMode32);
    EXPECT_EQ(canvas->width(), 5);

    // The temporary was never attached itself; detachFromRenderer goes by equality, so it removes
    // the attached object. The canvas then misses size 6 and stays at 5.
    FOCFactory::createRemoteStreamWith(&es)->detachFromRenderer();  // an equal wrapper, as for a removal
    r.renderer().Initialize(6, 6, FEngineImageColorMode32);
    EXPECT_EQ(canvas->width(), 5);

    attached->attachToRenderer();  // attached again: told the current size
    EXPECT_EQ(canvas->width(), 6);
    attached.reset();  // detaches: the renderer must not call a freed object
    r.renderer().Initialize(7, 7, FEngineImageColorMode32);
    EXPECT_EQ(canvas->width(), 6);
}

TEST(ViewerStream, AnOldObjectGoingAwayLeavesItsEqualSuccessorAttached)
{
    RendererCase r;
    auto es = engineStream(2, r.ref);
    auto old = FOCFactory::createRemoteStreamWith(&es);
    old->attachToRenderer();
    // The engine stream added again: a new object attaches while the user
    // interface still holds the old one.
    auto successor = FOCFactory::createRemoteStreamWith(&es);
    auto canvas = std::make_shared<FOCRemoteStreamCanvas>();
    successor->setRenderingDelegate(canvas);
    successor->attachToRenderer();
    // The destructor must go by identity, unlike detachFromRenderer: the old object equals its
    // successor, and comparing keys here would detach the live one. Width 3 below shows that the
    // successor still gets the calls.
    old.reset();
    r.renderer().Initialize(3, 2, FEngineImageColorMode32);
    EXPECT_EQ(canvas->width(), 3);
}

}  // namespace
