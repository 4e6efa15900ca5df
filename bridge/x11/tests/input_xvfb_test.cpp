// A controlling viewer's pointer and keys through the grabber, as xev sees
// them on a private Xvfb with openbox.

#include <X11/Xatom.h>

#include <signal.h>

#include <algorithm>
#include <climits>
#include <map>
#include <thread>

#include "LogCapture.h"
#include "XClients.h"
#include "grabber_fixture.h"
#include "FX11GrabberInput.h"

// After gtest: Xlib names a macro None.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace FSpace::Testing {
namespace {

// How long a case waits for what the server, openbox or xev has to do.
constexpr int kWaitMs = 60000;

class InputXvfb : public GrabberFixture {
protected:
    void SetUp() override
    {
        GrabberFixture::SetUp();
        FX11GrabberInput::setTiming(timing({}));
    }
    void TearDown() override
    {
        xev->stop();
        GrabberFixture::TearDown();
        FX11GrabberInput::setTiming({});
    }

    // No local user holds a button here: a button waits for the server as
    // long as a loaded machine may keep openbox from replaying its grab.
    static FX11GrabberInput::Timing timing(std::optional<std::chrono::milliseconds> settle)
    {
        FX11GrabberInput::Timing t;
        t.buttonTaken = std::chrono::milliseconds(kWaitMs);
        if (settle) {
            t.spareSettle = *settle;
        }
        return t;
    }

    // xev's window at (100, 100), focused; its client area's root origin.
    // Its inner window sits at the top left: the cases stay below it.
    void startXev()
    {
        ASSERT_TRUE(xev->start(session, {"-geometry", "400x300+100+100", "-event", "keyboard", "-event", "button",
                                        "-event", "mouse", "-event", "focus"}));
        const auto focus = xev->waitFor("FocusIn", std::nullopt, kWaitMs);
        ASSERT_TRUE(focus) << session.logs();
        xevWindow = focus->window;
        origin = driver.origin(xevWindow);
        // The grabber's list knows the window as a sharing session's grabs
        // would, refreshed until it admits a click inside it: a refresh made
        // as xev takes the focus may not list it yet, and a click over a
        // window the list does not hold is refused.
        const int x = origin.first + 300, y = origin.second + 250;
        const std::string before = clientList();
        const bool admitted = refreshUntilClickAdmitted(x, y, [&] {
            atStart = "the manager's client list before it:" + before + "; " + admission(x, y);
        });
        ASSERT_TRUE(admitted) << "after the first refresh: " << atStart << "now: " << admission(x, y);
        // Keys go to the front window once the manager has named it.
        ASSERT_TRUE(waitUntil([&] { return filter->keyboardClickAllowedAtFrontWindow(); }, kWaitMs, 20));
    }

    // The session, the grabber with free keys settling for settle, and xev.
    void startWithSettleTime(std::chrono::milliseconds settle)
    {
        FX11GrabberInput::setTiming(timing(settle));
        startSession();
        makeGrabber();
        startXev();
    }

    static FEngineMouseData mouseData(int x, int y, bool left, bool middle, bool right, int32_t wheel)
    {
        FEngineMouseData d;
        d.x = x;
        d.y = y;
        d.leftButton = left;
        d.otherButton = middle;
        d.rightButton = right;
        d.wheelDelta = wheel;
        return d;
    }
    void mouse(int x, int y, bool left = false, bool middle = false, bool right = false, int32_t wheel = 0)
    {
        grabber->MouseInput(mouseData(x, y, left, middle, right, wheel));
    }
    void key(uint16_t vk, bool down, bool extended = false)
    {
        FEngineKeybData k;
        k.virtualKey = vk;
        k.down = down ? 1 : 0;
        k.extended = extended ? 1 : 0;
        grabber->KeyboardInput(k);
    }
    void character(uint16_t c)
    {
        FEngineKeybData k;
        k.unicodeChar = c;
        k.down = 1;
        grabber->KeyboardInput(k);
    }
    // A code point, as a pair of surrogates above the BMP.
    void text(const std::vector<uint32_t>& characters)
    {
        for (const uint32_t c : characters) {
            if (c >= 0x10000) {
                character(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
                character(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                character(static_cast<uint16_t>(c));
            }
        }
    }
    // The names xev gives the characters' keysyms.
    static std::vector<std::string> keysymNames(const std::vector<uint32_t>& characters)
    {
        // Xlib makes the names of Unicode keysyms on the heap, for the
        // caller to keep: kept here once each, past the program's end.
        static auto& known = *new std::map<KeySym, const char*>;
        std::vector<std::string> names;
        for (const uint32_t c : characters) {
            const bool latin1 = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF);
            const KeySym keysym = latin1 ? c : 0x1000000u + c;
            auto it = known.find(keysym);
            if (it == known.end()) {
                it = known.emplace(keysym, XKeysymToString(keysym)).first;
            }
            names.push_back(it->second ? it->second : "?");
        }
        return names;
    }
    // The keys xev read as pressed up to an F12 typed now, the shifts left
    // out (they reach a free key's higher symbols).
    std::vector<std::string> pressesUntilMarker()
    {
        const size_t from = xev->events().size();
        key(0x7B, true);
        key(0x7B, false);
        key(0x7A, true);  // xev ends an event's text with the next one
        key(0x7A, false);
        if (!xev->waitFor([](const XevEvent& e) { return e.type == "KeyRelease" && e.keysym == "F12"; },
                          kWaitMs)) {
            ADD_FAILURE() << "no F12 marker";
            return {};
        }
        std::vector<std::string> out;
        for (const std::string& k : keysBefore(from)) {
            if (k[0] == '+' && k != "+Shift_L" && k != "+ISO_Level3_Shift") {
                out.push_back(k.substr(1));
            }
        }
        return out;
    }
    // The server's whole keyboard map, as the core protocol gives it.
    std::vector<KeySym> keyboardMap()
    {
        int low = 0, high = 0, perKeycode = 0;
        XDisplayKeycodes(driver.display(), &low, &high);
        KeySym* map = XGetKeyboardMapping(driver.display(), static_cast<KeyCode>(low), high - low + 1, &perKeycode);
        std::vector<KeySym> out;
        if (map) {
            out.assign(map, map + static_cast<size_t>(high - low + 1) * static_cast<size_t>(perKeycode));
            XFree(map);
        }
        return out;
    }
    // The modifier keys, as the core protocol gives them.
    std::vector<KeyCode> modifierMap()
    {
        std::vector<KeyCode> out;
        if (XModifierKeymap* map = XGetModifierMapping(driver.display())) {
            out.assign(map->modifiermap, map->modifiermap + 8 * map->max_keypermod);
            XFreeModifiermap(map);
        }
        return out;
    }
    // Each key's groups as the keyboard extension holds them: their type,
    // then their symbols.
    std::vector<std::vector<unsigned long>> extensionKeyMap()
    {
        std::vector<std::vector<unsigned long>> out;
        XkbDescPtr xkb = XkbGetMap(driver.display(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb) {
            ADD_FAILURE() << "no keyboard extension map";
            return out;
        }
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
            std::vector<unsigned long> key;
            for (int g = 0; g < XkbKeyNumGroups(xkb, kc); ++g) {
                key.push_back(XkbKeyKeyTypeIndex(xkb, kc, g));
                for (int l = 0; l < XkbKeyGroupWidth(xkb, kc, g); ++l) {
                    key.push_back(XkbKeySymEntry(xkb, kc, l, g));
                }
            }
            out.push_back(std::move(key));
        }
        XkbFreeKeyboard(xkb, 0, True);
        return out;
    }

    // A move to (x, y) or, when xev has not reported it yet, to a point just
    // below, again and again: xev ends an event's text only with the next
    // event, and the server merges the moves made while a window manager
    // holds the pointer. True once one of them was seen; then the events
    // before it are those that came before the moves. A jump into the
    // window from outside is reported as the crossing alone.
    bool moveAndWait(int x, int y, bool left, bool middle, bool right, size_t& seenAt)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            mouse(x, y + i % 40, left, middle, right);
            const auto found = xev->waitFor(
                [&](const XevEvent& e) {
                    return (e.type == "MotionNotify" || e.type == "EnterNotify") && e.rootX == x && e.rootY >= y &&
                           e.rootY <= y + std::min(i, 39);
                },
                250);
            if (found) {
                for (size_t k = xev->events().size(); k-- > 0;) {
                    const XevEvent& e = xev->events()[k];
                    if (e.rootX == x && e.rootY == found->rootY && e.type == found->type) {
                        seenAt = k;
                        break;
                    }
                }
                return true;
            }
        }
        return false;
    }

    // The first count button events xev reports from now (wheel releases
    // left out), nudging the pointer at the bottom left of its window until
    // they are all reported: xev ends an event's text with the next event.
    std::vector<std::string> collectButtons(size_t count)
    {
        std::vector<std::string> seen;
        auto take = [&](const XevEvent& e) {
            if (e.type == "ButtonPress" || (e.type == "ButtonRelease" && e.button != 4 && e.button != 5)) {
                seen.push_back((e.type == "ButtonPress" ? "+" : "-") + std::to_string(e.button));
            }
            return seen.size() == count;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (int i = 0; seen.size() < count && std::chrono::steady_clock::now() < end; ++i) {
            if (xev->waitFor(take, 250)) {
                break;
            }
            mouse(origin.first + 20, origin.second + 250 + (i % 20));
        }
        return seen;
    }

    // The events xev saw up to a pointer move to (x, y) inside its window,
    // that move left out. The buttons stay as given.
    std::vector<XevEvent> eventsUntilMoveTo(int x, int y, bool left = false, bool middle = false, bool right = false)
    {
        const size_t from = xev->events().size();
        size_t at = 0;
        if (!moveAndWait(x, y, left, middle, right, at)) {
            ADD_FAILURE() << "no motion to (" << x << ", " << y << ")";
            return {};
        }
        return {xev->events().begin() + static_cast<long>(from), xev->events().begin() + static_cast<long>(at)};
    }

    // The key events xev saw up to a press and release of F12, those left out.
    std::vector<std::string> keysUntilMarker()
    {
        const size_t from = xev->events().size();
        key(0x7B, true);
        key(0x7B, false);
        key(0x7A, true);  // xev ends an event's text with the next one
        key(0x7A, false);
        if (!xev->waitFor([](const XevEvent& e) { return e.type == "KeyRelease" && e.keysym == "F12"; },
                          kWaitMs)) {
            ADD_FAILURE() << "no F12 marker";
            return {};
        }
        return keysBefore(from);
    }
    // The key events from event from up to the marker's press, which has
    // come (xev may have reported the F11 after it by now), the last
    // marker's F11 left out.
    std::vector<std::string> keysBefore(size_t from)
    {
        std::vector<std::string> out;
        for (size_t i = from; i < xev->events().size(); ++i) {
            const XevEvent& e = xev->events()[i];
            if (e.type == "KeyPress" && e.keysym == "F12") {
                break;
            }
            if ((e.type == "KeyPress" || e.type == "KeyRelease") && e.keysym != "F11") {
                out.push_back((e.type == "KeyPress" ? "+" : "-") + e.keysym);
            }
        }
        return out;
    }

    // The window manager's _NET_CLIENT_LIST as the server holds it now.
    std::string clientList()
    {
        std::ostringstream out;
        Display* d = driver.display();
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data) {
            for (unsigned long i = 0; i < count; ++i) {
                out << " " << reinterpret_cast<unsigned long*>(data)[i];
            }
            XFree(data);
        }
        return out.str();
    }

    // What the grabber's admission sees at (x, y): its answer, the window
    // list it checks against, and what the server has on screen there.
    std::string admission(int x, int y)
    {
        std::ostringstream out;
        bool own = false;
        const FOCPoint p{static_cast<double>(x), static_cast<double>(y)};
        out << "click at (" << x << ", " << y << ") admitted: " << filter->mouseClickAllowedAtPosition(p, 1, &own)
            << " own: " << own << "; xev's window " << xevWindow << "; the manager's client list:" << clientList()
            << "\nlisted:\n";
        for (const auto& element : filter->windowElements()->currentWindows()) {
            out << "  shared " << element->isVisible() << " on screen " << element->isOnScreen() << " "
                << element->description();
        }
        return out.str();
    }

    LogCapture log;
    std::string atStart;
    std::unique_ptr<XevWatcher> xev = std::make_unique<XevWatcher>();
    unsigned long xevWindow = 0;
    std::pair<int, int> origin{0, 0};
};

std::vector<std::string> buttons(const std::vector<XevEvent>& events)
{
    std::vector<std::string> out;
    for (const XevEvent& e : events) {
        if (e.type == "ButtonPress" || e.type == "ButtonRelease") {
            out.push_back((e.type == "ButtonPress" ? "+" : "-") + std::to_string(e.button));
        }
    }
    return out;
}

TEST_F(InputXvfb, PointerButtonsAndWheelOverASharedWindow)
{
    startSession();
    makeGrabber();
    startXev();
    const int x = origin.first + 300, y = origin.second + 250;

    // Each step ends with every button up: a held button may leave the
    // pointer with the window manager until its release.
    struct Step {
        const char* what;
        std::vector<FEngineMouseData> inputs;
        std::vector<std::string> expected;
    };
    auto at = [&](bool left, bool middle, bool right, int32_t wheel) {
        return mouseData(x, y, left, middle, right, wheel);
    };
    const auto up = at(false, false, false, 0);
    const std::vector<std::string> ten4(10, "+4"), ten5(10, "+5");
    const Step steps[] = {
        {"left click, the press repeated while held", {at(true, false, false, 0), at(true, false, false, 0), up},
         {"+1", "-1"}},
        {"a move with no button", {at(false, false, false, 0)}, {}},
        {"middle click", {at(false, true, false, 0), up}, {"+2", "-2"}},
        {"right click", {at(false, false, true, 0), up}, {"+3", "-3"}},
        {"wheel down one notch", {at(false, false, false, -120)}, {"+5"}},
        {"wheel up half a notch", {at(false, false, false, 60)}, {"+4"}},
        {"wheel three notches up", {at(false, false, false, 360)}, {"+4", "+4", "+4"}},
        {"wheel at the largest delta", {at(false, false, false, INT32_MAX)}, ten4},
        {"wheel at the smallest delta", {at(false, false, false, INT32_MIN)}, ten5},
    };
    // The window manager may hold the pointer for a while after a press,
    // and the moves made meanwhile may overtake a release: the buttons are
    // compared as one sequence after the last step.
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        for (const FEngineMouseData& d : step.inputs) {
            grabber->MouseInput(d);
        }
        expected.insert(expected.end(), step.expected.begin(), step.expected.end());
    }
    // The last wheel click's release comes after the last press.
    mouse(x, y, false, true, false);
    mouse(x, y);
    expected.push_back("+2");
    expected.push_back("-2");
    const std::vector<std::string> seen = collectButtons(expected.size());
    EXPECT_EQ(seen, expected) << "after the list's refresh: " << atStart << "now: " << admission(x, y) << "log:\n"
                              << log.text();
    // Nothing more came.
    EXPECT_EQ(buttons(eventsUntilMoveTo(origin.first + 10, origin.second + 280)), std::vector<std::string>{});
}

TEST_F(InputXvfb, DragReleasedOverAnUnsharedWindowAndWheelWhereRefused)
{
    startSession();
    TestWindows hidden;
    ASSERT_TRUE(hidden.start(session, {"--window", "Hidden", "--geometry", "200x200+700+100", "--override", "--color",
                                       "336633"}));
    makeGrabber();
    startXev();
    filter->windowElements()->setWindowVisibility(static_cast<uint32_t>(hidden.ids[0]), false);

    const int x = origin.first + 300, y = origin.second + 250;
    mouse(x, y, true);
    mouse(x + 20, y, true);            // drag inside
    mouse(800, 200, true);             // drag onto the unshared window
    mouse(800, 200, false);            // released there: not posted
    mouse(800, 200, false, false, false, -240);  // wheel there: not posted
    const auto seen = eventsUntilMoveTo(origin.first + 10, origin.second + 280);
    EXPECT_EQ(buttons(seen), std::vector<std::string>{"+1"});
}

TEST_F(InputXvfb, RefusedPressOnOurOwnWindowIconifiesIt)
{
    startSession();
    makeGrabber();
    startXev();
    // A window of this process, over part of xev's.
    Display* d = driver.display();
    const Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 600, 500, 200, 150, 0, 0, 0x884422);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = 600;
    hints.y = 500;
    XSetWMNormalHints(d, own, &hints);
    XStoreName(d, own, "Own");
    XMapWindow(d, own);
    XSync(d, False);
    const Atom wmState = XInternAtom(d, "WM_STATE", False);
    auto state = [&]() -> long {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long value = -1;
        if (XGetWindowProperty(d, own, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
                Success &&
            data && count >= 1) {
            value = reinterpret_cast<long*>(data)[0];
        }
        if (data) {
            XFree(data);
        }
        return value;
    };
    ASSERT_TRUE(waitUntil([&] { return state() == NormalState; }, kWaitMs, 20));
    // openbox names the state before the frame is shown: the press waits
    // until the grabber sees the window on screen.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto shown = filter->windowElements()->copyWindowDescriptions(true);
            return std::any_of(shown.begin(), shown.end(),
                               [&](const FOCWindowDescription& w) { return w.windowNumber == own; });
        },
        kWaitMs, 20));
    const auto [ox, oy] = driver.origin(own);
    filter->setShowSelfApplication(false);

    mouse(ox + 50, oy + 50, true);
    EXPECT_TRUE(waitUntil([&] { return state() == IconicState; }, kWaitMs, 20));
    mouse(ox + 50, oy + 50, false);
    // The refusal ended with the release: a press on xev goes through.
    mouse(origin.first + 300, origin.second + 250, true);
    mouse(origin.first + 300, origin.second + 250, false);
    const std::vector<std::string> seen = collectButtons(2);
    EXPECT_EQ(seen, (std::vector<std::string>{"+1", "-1"}));
    XDestroyWindow(d, own);
    XSync(d, False);
}

TEST_F(InputXvfb, KeysByCodeAndByCharacter)
{
    startSession();
    makeGrabber();
    startXev();
    // Xlib makes the names of Unicode keysyms on the heap and keeps them.
    static const char* const euro = XKeysymToString(0x10020AC);
    static const char* const grinning = XKeysymToString(0x101F600);
    struct Case {
        const char* what;
        std::function<void()> input;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"letter and digit by code",
         [&] {
             key(0x41, true), key(0x41, false), key(0x31, true), key(0x31, false);
         },
         {"+a", "-a", "+1", "-1"}},
        {"codes 0 and above 255 dropped", [&] { key(0, true), key(0, false), key(0x141, true), key(0x141, false); },
         {}},
        {"Delete", [&] { key(0x2E, true), key(0x2E, false); }, {"+Delete", "-Delete"}},
        {"keypad and function keys", [&] { key(0x6A, true), key(0x6A, false), key(0x70, true), key(0x70, false); },
         {"+KP_Multiply", "-KP_Multiply", "+F1", "-F1"}},
        {"character with Shift held releases Shift first",
         [&] { key(0x10, true), character('A'), key(0x10, false); },
         {"+Shift_L", "-Shift_L", "+Shift_L", "+A", "-A", "-Shift_L"}},
        {"Control and right Alt: Control released, Alt dropped",
         [&] { key(0x11, true), key(0x12, true, true); },
         {"+Control_L", "-Control_L"}},
        {"key left down under Control released before Control",
         [&] { key(0x11, true), key(0x43, true), key(0x11, false); },
         {"+Control_L", "+c", "-c", "-Control_L"}},
        {"key left down under the Windows key released with it",
         [&] { key(0x5B, true), key(0x44, true), key(0x5B, false); },
         {"+d", "-d"}},
        {"Latin-1 character outside the keyboard", [&] { character(0xE9); }, {"+eacute", "-eacute"}},
        {"character of the keyboard map at level 2", [&] { character('?'); },
         {"+Shift_L", "+question", "-question", "-Shift_L"}},
        {"euro sign", [&] { character(0x20AC); }, {std::string("+") + euro, std::string("-") + euro}},
        {"surrogate pair", [&] { character(0xD83D), character(0xDE00); }, {std::string("+") + grinning, std::string("-") + grinning}},
        {"lone surrogates dropped", [&] { character(0xDE00), character(0xD83D), character('x'); }, {"+x", "-x"}},
    };
    for (const Case& c : cases) {
        c.input();
        EXPECT_EQ(keysUntilMarker(), c.expected) << c.what;
    }

    {
        LogCapture log;
        grabber->sendSAS();
        EXPECT_EQ(keysUntilMarker(), std::vector<std::string>{});
        EXPECT_NE(log.text().find("sendSAS: ignored on Linux"), std::string::npos);
    }
    // (openbox keeps Alt+Tab for itself)
    grabber->sendSpecialKeys("CTRLESC");
    EXPECT_EQ(keysUntilMarker(), (std::vector<std::string>{"+Control_L", "+Escape", "-Escape", "-Control_L"}));
}

// What a viewer types into the shared desktop may be a password: the debug
// lines say that keys came and which keys type no text, never which text.
TEST_F(InputXvfb, TypedTextStaysOutOfTheDebugLines)
{
    startSession();
    makeGrabber();
    startXev();
    LogCapture log;
    key(0x51, true), key(0x51, false);   // q by code
    key(0x6A, true), key(0x6A, false);   // keypad *
    character('z'), character(0xE9);     // by character, on and off the map
    key(0x25, true), key(0x25, false);   // Left
    key(0x10, true), key(0x10, false);   // Shift
    EXPECT_EQ(keysUntilMarker(),
              (std::vector<std::string>{"+q", "-q", "+KP_Multiply", "-KP_Multiply", "+z", "-z", "+eacute", "-eacute", "+Left", "-Left",
                                        "+Shift_L", "-Shift_L"}));
    const std::string text = log.text();
    EXPECT_GE(log.count("KeyboardInput, unicode char: (hidden)"), 2u) << text;
    EXPECT_GE(log.count("vk: (hidden)"), 6u) << text;
    // Left and Shift by their codes and keysyms, as before.
    EXPECT_NE(text.find("vk: 0x25"), std::string::npos) << text;
    EXPECT_NE(text.find("KeyboardInput KeyCode: 0xff51 Down"), std::string::npos) << text;
    EXPECT_NE(text.find("KeyboardInput KeyCode: 0xffe1 Down"), std::string::npos) << text;
    // Neither the codes nor the keysyms nor the characters of the text.
    for (const char* typed : {"vk: 0x51", "vk: 0x6a", "KeyCode: 0x71", "KeyCode: 0xffaa", "unicode char: 0x7a",
                              "unicode char: 0xe9", "KeyCode: 0x7a", "KeyCode: 0xe9", "keysym 0xe9", "U+", "<z>"}) {
        EXPECT_EQ(text.find(typed), std::string::npos) << typed << "\n" << text;
    }
}

// More characters off the map than free keys, typed at once: each client
// reads a remapped key's symbol when it reaches the key's event, so a key
// must keep its symbol until then.
TEST_F(InputXvfb, ManyCharactersOffTheMapArriveInOrderAndTheMapIsRestored)
{
    startSession();
    makeGrabber();
    startXev();
    const std::vector<KeySym> before = keyboardMap();
    ASSERT_FALSE(before.empty());
    // Xlib reads its keyboard map at a client's first key: keys remapped
    // while that read is on the way are missed, whoever remaps them.
    key(0x41, true), key(0x41, false);
    ASSERT_EQ(pressesUntilMarker(), std::vector<std::string>{"a"});

    std::vector<uint32_t> typed = {0xE9, 0x20AC, 0xDF, 0xF8, 0x3C0, 0x2026,
                                   0xC9, 0xD8,                        // upper case alone: no lower case read
                                   0xE9, 0xE9, 0xE9, 0x20AC, 0x20AC,  // the same back to back
                                   0x1F600, 0x1F600};
    for (int i = 0; i < 8; ++i) {
        typed.push_back(i % 2 ? 0x3C0 : 0xF8);  // alternating
    }
    // Far more different ones than free keys, some met before between them.
    for (uint32_t i = 0; typed.size() < 200; ++i) {
        typed.push_back(i % 9 == 8 ? typed[i % 8] : 0x4E00 + i * 7);
    }
    text(typed);
    EXPECT_EQ(pressesUntilMarker(), keysymNames(typed));

    // Given back a while after the last one.
    EXPECT_TRUE(waitUntil([&] { return keyboardMap() == before; }, kWaitMs, 50));

    // When input stops, once the last one has settled; at once when the grabber goes.
    text({0x4E01, 0x20AC, 0x1F600});
    EXPECT_EQ(pressesUntilMarker(), keysymNames({0x4E01, 0x20AC, 0x1F600}));
    grabber->streamClosed();
    EXPECT_TRUE(waitUntil([&] { return keyboardMap() == before; }, kWaitMs, 20));

    makeGrabber();
    filter->windowElements()->updateWindowsAndLastChangedTag(nullptr);
    ASSERT_TRUE(waitUntil([&] { return filter->keyboardClickAllowedAtFrontWindow(); }, kWaitMs, 20));
    text({0x4E02, 0xF8});
    EXPECT_EQ(pressesUntilMarker(), keysymNames({0x4E02, 0xF8}));
    grabber = nullptr;
    EXPECT_EQ(keyboardMap(), before);
}

// A free key carries four characters where the map has a level-3 shift
// key, the third reached with it and the fourth with Shift too; else two.
// Every place of every free key is filled at once, and each client reads
// each character right. The maps are given back as they were.
TEST_F(InputXvfb, FreeKeysCarryFourCharactersWhereTheMapHasALevel3Shift)
{
    startSession();
    makeGrabber();
    startXev();
    key(0x41, true), key(0x41, false);  // xev reads its keyboard map
    ASSERT_EQ(pressesUntilMarker(), std::vector<std::string>{"a"});
    const KeyCode level3 = XKeysymToKeycode(driver.display(), XK_ISO_Level3_Shift);
    ASSERT_NE(level3, 0);

    struct Case {
        const char* what;
        std::vector<std::string> mapChange;  // run before
        bool fourLevels;
    };
    const Case cases[] = {
        {"the server's map", {}, true},
        {"no level-3 shift key", {"xmodmap", "-e", "keycode " + std::to_string(level3) + " ="}, false},
    };
    uint32_t next = 0x5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.mapChange.empty()) {
            int code = -1;
            session.run(c.mapChange, &code, kWaitMs);
            ASSERT_EQ(code, 0);
            ASSERT_TRUE(grabber->syncEvents());
        }
        const std::vector<KeySym> before = keyboardMap();
        const std::vector<KeyCode> modifiersBefore = modifierMap();
        const auto extensionBefore = extensionKeyMap();
        int low = 0, high = 0;
        XDisplayKeycodes(driver.display(), &low, &high);
        const size_t perKeycode = before.size() / static_cast<size_t>(high - low + 1);
        size_t freeKeys = 0;
        for (size_t k = 0; k + perKeycode <= before.size(); k += perKeycode) {
            freeKeys += std::all_of(before.begin() + static_cast<long>(k),
                                    before.begin() + static_cast<long>(k + perKeycode),
                                    [](KeySym s) { return s == NoSymbol; });
        }
        ASSERT_GT(freeKeys, 0u);

        std::vector<uint32_t> typed;
        while (typed.size() < 4 * freeKeys) {
            typed.push_back(next++);
        }
        text(typed);
        // The characters xev read, and how many came with the level-3 shift
        // alone and with Shift too.
        std::vector<std::string> read;
        int third = 0, fourth = 0;
        bool shift = false, shift3 = false;
        for (const std::string& k : keysUntilMarker()) {
            if (k == "+Shift_L" || k == "-Shift_L") {
                shift = k[0] == '+';
            } else if (k == "+ISO_Level3_Shift" || k == "-ISO_Level3_Shift") {
                shift3 = k[0] == '+';
            } else if (k[0] == '+') {
                read.push_back(k.substr(1));
                third += shift3 && !shift ? 1 : 0;
                fourth += shift3 && shift ? 1 : 0;
            }
        }
        EXPECT_EQ(read, keysymNames(typed));
        if (c.fourLevels) {
            EXPECT_GT(third, 0);
            EXPECT_GT(fourth, 0);
        } else {
            EXPECT_EQ(third + fourth, 0);
        }

        grabber = nullptr;
        EXPECT_EQ(keyboardMap(), before);
        EXPECT_EQ(modifierMap(), modifiersBefore);
        EXPECT_EQ(extensionKeyMap(), extensionBefore);
        makeGrabber();
        filter->windowElements()->updateWindowsAndLastChangedTag(nullptr);
        ASSERT_TRUE(waitUntil([&] { return filter->keyboardClickAllowedAtFrontWindow(); }, kWaitMs, 20));
    }
}

// A client that stops reading for a while still reads every character
// right: no key gets another symbol before the settle time has passed.
TEST_F(InputXvfb, ClientStoppedWithinTheSettleTimeReadsEveryCharacter)
{
    const auto settle = std::chrono::seconds(3);
    startWithSettleTime(settle);
    ASSERT_GT(xev->pid(), 0);
    key(0x41, true), key(0x41, false);  // xev reads its keyboard map
    ASSERT_EQ(pressesUntilMarker(), std::vector<std::string>{"a"});
    // The free keys: those without a symbol.
    const std::vector<KeySym> before = keyboardMap();
    int low = 0, high = 0;
    XDisplayKeycodes(driver.display(), &low, &high);
    const size_t perKeycode = before.size() / static_cast<size_t>(high - low + 1);
    auto freeKeysLeft = [&](const std::vector<KeySym>& map) {
        size_t left = 0;
        for (size_t k = 0; k + perKeycode <= before.size() && map.size() == before.size(); k += perKeycode) {
            const auto unbound = [&](const std::vector<KeySym>& m) {
                return std::all_of(m.begin() + static_cast<long>(k), m.begin() + static_cast<long>(k + perKeycode),
                                   [](KeySym s) { return s == NoSymbol; });
            };
            left += unbound(before) && unbound(map) ? 1 : 0;
        }
        return left;
    };
    ASSERT_GT(freeKeysLeft(before), 0u);

    std::vector<uint32_t> typed;
    for (uint32_t i = 0; i < 100; ++i) {
        typed.push_back(0x4E00 + i);
    }
    ASSERT_EQ(kill(xev->pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    text(typed);
    // Every free key is in use before xev reads on.
    const bool allInUse = waitUntil([&] { return freeKeysLeft(keyboardMap()) == 0; }, kWaitMs, 20);
    ASSERT_EQ(kill(xev->pid(), SIGCONT), 0);
    ASSERT_TRUE(allInUse);
    EXPECT_EQ(pressesUntilMarker(), keysymNames(typed));
    // More characters than free keys: some waited for the settle time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, settle);
}

// Keys come faster than they are typed: those beyond the queue's room are
// dropped, once logged; the grabber goes without typing those still waiting.
TEST_F(InputXvfb, KeysBeyondTheQueuedLimitAreDropped)
{
    const auto settle = std::chrono::seconds(2);
    startWithSettleTime(settle);
    LogCapture log;
    for (size_t i = 0; i < FX11GrabberInput::kMaxQueuedKeys + 500; ++i) {
        character(static_cast<uint16_t>(0x4E00 + i));
    }
    const std::string line = "keys wait already; further keys are dropped";
    const std::string logged = log.text();
    ASSERT_NE(logged.find(line), std::string::npos);
    EXPECT_EQ(logged.find(line), logged.rfind(line));
    const size_t from = xev->events().size();
    grabber = nullptr;
    // The waiting keys are dropped: a key pressed by another client after
    // the grabber went follows only the few typed before.
    int code = -1;
    session.run({"xdotool", "key", "F12", "key", "F11"}, &code, kWaitMs);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(xev->waitFor([](const XevEvent& e) { return e.type == "KeyPress" && e.keysym == "F12"; }, kWaitMs));
    const auto typed = std::count_if(xev->events().begin() + static_cast<long>(from), xev->events().end(),
                                     [](const XevEvent& e) { return e.type == "KeyPress" && e.keysym != "F12"; });
    EXPECT_LT(typed, 1000);
}

TEST_F(InputXvfb, LayoutChangeIsFollowed)
{
    startSession();
    makeGrabber();
    startXev();
    key(0x5A, true), key(0x5A, false), key(0x59, true), key(0x59, false);
    EXPECT_EQ(keysUntilMarker(), (std::vector<std::string>{"+z", "-z", "+y", "-y"}));
    character(0x4E00);  // on a free key
    EXPECT_EQ(keysUntilMarker(), (std::vector<std::string>{"+U4E00", "-U4E00"}));

    int code = -1;
    session.run({"setxkbmap", "de"}, &code, kWaitMs);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(grabber->syncEvents());
    // A new xev reads the new map from the start.
    xev->stop();
    xev = std::make_unique<XevWatcher>();
    startXev();
    key(0x5A, true), key(0x5A, false), key(0x59, true), key(0x59, false);
    EXPECT_EQ(keysUntilMarker(), (std::vector<std::string>{"+z", "-z", "+y", "-y"}));
    // The same keys by their keycodes under the old map would have crossed.
    character(0xFC);  // on the German keyboard itself
    EXPECT_EQ(keysUntilMarker(), (std::vector<std::string>{"+udiaeresis", "-udiaeresis"}));
    // The new map took the free key's symbol with the old one.
    character(0x4E00);
    EXPECT_EQ(keysUntilMarker(), (std::vector<std::string>{"+U4E00", "-U4E00"}));
}

TEST_F(InputXvfb, NothingAfterTheStreamClosedAndPointerPositionClamped)
{
    startSession(XvfbSession::Layout::TwoMonitors);
    makeGrabber();
    startXev();
    const auto monitors = grabber->displays().get_displays();
    ASSERT_EQ(monitors.size(), 3u);
    ASSERT_TRUE(grabber->SetMonitorByExternalId(2));  // the right one, from x 1920
    grabber->SwitchToActiveDesktop();

    auto pointerAt = [&](int x, int y, FWinCoords expected) {
        int code = -1;
        session.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, &code, kWaitMs);
        EXPECT_EQ(code, 0);
        FWinCoords p{};
        const bool seen = waitUntil(
            [&] {
                p = grabber->GetMousePos();
                return p.x == expected.x && p.y == expected.y;
            },
            kWaitMs, 25);
        EXPECT_TRUE(seen) << x << "," << y << " gave " << p.x << "," << p.y;
    };
    pointerAt(2000, 50, FWinCoords{80, 50});
    pointerAt(300, 40, FWinCoords{0, 40});  // left of the shared monitor
    pointerAt(3839, 1079, FWinCoords{1919, 1079});

    grabber->streamClosed();
    const int before = static_cast<int>(xev->events().size());
    mouse(origin.first + 300 - 1920, origin.second + 200, true);
    mouse(origin.first + 300 - 1920, origin.second + 200, false);
    key(0x41, true), key(0x41, false);
    grabber->sendSpecialKeys("ALTTAB");
    // A move by another client shows that all the above had their chance.
    int code = -1;
    session.run({"xdotool", "mousemove", std::to_string(origin.first + 7), std::to_string(origin.second + 287),
                 "mousemove", std::to_string(origin.first + 8), std::to_string(origin.second + 287)},
                &code, kWaitMs);
    ASSERT_TRUE(xev->waitFor(
        [&](const XevEvent& e) {
            return (e.type == "MotionNotify" || e.type == "EnterNotify") && e.rootX == origin.first + 7;
        },
        kWaitMs));
    for (size_t i = static_cast<size_t>(before); i + 1 < xev->events().size(); ++i) {
        const XevEvent& e = xev->events()[i];
        EXPECT_TRUE(e.type != "ButtonPress" && e.type != "KeyPress" && e.type != "MotionNotify") << e.type;
    }
}

}  // namespace
}  // namespace FSpace::Testing
