// The window list and the marker windows against real clients under a
// private Xvfb with openbox: xterm, xlogo and kmo_xwindow, checked with
// xprop, xwininfo, xdotool and xwd screenshots.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "FOCWindowElements.h"
#include "FX11EventThread.h"
#include "FX11MarkerWindow.h"
#include "FX11WindowReader.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Reads the whole number after the first occurrence of label in a tool's output. strtol skips the
// blanks in between and stops at the first character that is not a digit. A missing label gives
// -999999, so a geometry comparison fails visibly instead of passing for a plausible 0. The search
// is case-sensitive, so "Width:" does not match xwininfo's "Border width:".
long number(const std::string& text, const std::string& label)
{
    const auto at = text.find(label);
    if (at == std::string::npos) {
        return -999999;
    }
    return std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

// A kmo_xwindow client: started, waited for, its XIDs and its log of clicks.
class XWindowClient {
public:
    // Returns false if the process can't be started, prints nothing within two minutes or begins
    // with something other than "ready". The XIDs are kept in the order printed, and the tests
    // index them by the order of their --window arguments. They are appended, so an object is
    // started once.
    bool start(XvfbSession& session, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{KMO_XWINDOW};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!session.spawn(m_process, argv, true)) {
            return false;
        }
        std::string line;
        if (!m_process.readLine(line, 120000) || line.rfind("ready", 0) != 0) {
            return false;
        }
        // "ready" is five characters long; what follows it is the list of decimal XIDs.
        std::istringstream in(line.substr(5));
        unsigned long id = 0;
        while (in >> id) {
            m_ids.push_back(static_cast<uint32_t>(id));
        }
        return true;
    }
    bool nextLine(std::string& line, int timeoutMs) { return m_process.readLine(line, timeoutMs); }
    pid_t pid() const { return m_process.pid(); }
    const std::vector<uint32_t>& ids() const { return m_ids; }
    void stop() { m_process.stop(); }

private:
    ChildProcess m_process;
    std::vector<uint32_t> m_ids;
};

// Gives each test its own server and a list connected to it. The marker settings are static and
// would leak from one test into the next, so they are reset on both sides. The list is made after
// the session has started because it needs the display name, and it is destroyed in TearDown while
// the session object still exists.
class WindowListXvfbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOCMarkerView::resetSettings();
        ASSERT_TRUE(session.start()) << session.logs();
        list = std::make_unique<FOCWindowElements>(session.display());
    }
    void TearDown() override
    {
        list.reset();
        FOCMarkerView::resetSettings();
    }

    FOCWindowElementRef refreshAndFind(uint32_t id)
    {
        list->updateWindowsAndLastChangedTag(nullptr);
        return list->findWindow(id);
    }

    // Waits until the refreshed list satisfies cond.
    template <class F>
    bool refreshUntil(F cond, int timeoutMs = 10000)
    {
        // The list is refreshed before each evaluation, so cond may query it directly and sees the
        // state of this very poll. On success the list is left as cond accepted it, and the lines
        // after the call can go on reading it.
        return waitUntil(
            [&] {
                list->updateWindowsAndLastChangedTag(nullptr);
                return cond();
            },
            timeoutMs, 20);
    }

    // Position in front-to-back order, or -1 for a window not listed. As -1 is smaller than any
    // real position, a caller comparing two positions should first know that both windows are
    // listed.
    int listIndex(uint32_t id)
    {
        const auto windows = list->currentWindows();
        for (size_t i = 0; i < windows.size(); ++i) {
            if (windows[i]->windowId() == id) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    XvfbSession session;
    std::unique_ptr<FOCWindowElements> list;
};

}  // namespace

TEST_F(WindowListXvfbTest, ListMatchesXpropAndXwininfoThroughMapMoveRaiseMinimiseAndClose)
{
    ChildProcess xterm, xlogo;
    ASSERT_TRUE(session.spawn(xterm, {"xterm", "-T", "term-one", "-geometry", "80x24+100+200"}));
    ASSERT_TRUE(session.spawn(xlogo, {"xlogo", "-geometry", "200x200+700+300"}));
    const uint32_t term = static_cast<uint32_t>(session.waitForClient("term-one"));
    const uint32_t logo = static_cast<uint32_t>(session.waitForClient("xlogo"));
    ASSERT_NE(term, 0u);
    ASSERT_NE(logo, 0u);
    ASSERT_TRUE(refreshUntil([&] { return list->findWindow(term) && list->findWindow(logo); }));

    struct Expect {
        uint32_t id;
        pid_t pid;
        std::string name;
        std::string owner;
    };
    // The two clients differ in how their process can be found: the process id must come out right
    // for xlogo too, which doesn't announce one.
    for (const Expect& e : {Expect{term, xterm.pid(), "term-one", "XTerm"}, Expect{logo, xlogo.pid(), "xlogo", "XLogo"}}) {
        const auto element = list->findWindow(e.id);
        ASSERT_TRUE(element);
        EXPECT_EQ(element->name(), e.name);
        EXPECT_EQ(element->windowOwner(), e.owner);
        EXPECT_EQ(element->processId(), e.pid) << e.name;  // xlogo writes no _NET_WM_PID
        EXPECT_TRUE(element->isOnScreen());
        EXPECT_EQ(element->windowLevel(), 0);
        // Bounds: the client's absolute geometry grown by the frame extents.
        const std::string info = session.run({"xwininfo", "-id", std::to_string(e.id)});
        const std::string extents = session.run({"xprop", "-id", std::to_string(e.id), "_NET_FRAME_EXTENTS"});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(extents, m, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)"))) << extents;
        const double l = std::stod(m[1]), r = std::stod(m[2]), t = std::stod(m[3]), b = std::stod(m[4]);
        // Makes sure the manager has really decorated the window. With extents of zero the bounds
        // check below would pass even if the list ignored the frame.
        EXPECT_EQ(l + r + t + b, 1 + 1 + 20 + 5) << extents;
        // _NET_FRAME_EXTENTS gives left, right, top, bottom. With 1, 1, 20, 5 a client of 200x200
        // is expected as 202x225, its corner moved by 1 to the left and 20 up.
        const FOCRect expected{number(info, "Absolute upper-left X:") - l, number(info, "Absolute upper-left Y:") - t,
                               number(info, "Width:") + l + r, number(info, "Height:") + t + b};
        EXPECT_EQ(element->bounds(), expected) << e.name << " " << element->bounds().text() << " vs " << expected.text();
        const std::string title = session.run({"xprop", "-id", std::to_string(e.id), "_NET_WM_NAME", "WM_NAME"});
        // The quotes are part of the search, so a longer title that merely contains the name
        // doesn't pass.
        EXPECT_NE(title.find("\"" + e.name + "\""), std::string::npos) << title;
    }
    // Front to back: the order of the manager's stacking list, reversed.
    const std::string stacking = session.run({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    {
        std::vector<uint32_t> stacked;
        std::regex hex("0x[0-9a-f]+");
        for (auto it = std::sregex_iterator(stacking.begin(), stacking.end(), hex); it != std::sregex_iterator(); ++it) {
            stacked.push_back(static_cast<uint32_t>(std::stoul(it->str(), nullptr, 16)));
        }
        std::vector<uint32_t> listed;
        for (const auto& e : list->currentWindows()) {
            if (e->windowId() == term || e->windowId() == logo) {
                listed.push_back(e->windowId());
            }
        }
        // The manager's property runs from bottom to top while the list runs from front to back,
        // hence the reverse iteration. Other windows are left out on both sides, so just the
        // relative order of the two clients is compared.
        std::vector<uint32_t> expected;
        for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) {
            if (*it == term || *it == logo) {
                expected.push_back(*it);
            }
        }
        EXPECT_EQ(listed, expected);
    }

    // Raise the window behind: it comes first.
    const uint32_t back = listIndex(term) < listIndex(logo) ? logo : term;
    const uint32_t front = back == term ? logo : term;
    session.run({"xdotool", "windowraise", std::to_string(back)});
    EXPECT_TRUE(refreshUntil([&] { return listIndex(back) < listIndex(front); }));

    // Move: the bounds follow.
    const FOCRect before = list->findWindow(logo)->bounds();
    session.run({"xdotool", "windowmove", std::to_string(logo), "300", "150"});
    EXPECT_TRUE(refreshUntil([&] { return !(list->findWindow(logo)->bounds() == before); }));
    // xdotool places the manager's frame, which the bounds include.
    EXPECT_EQ(list->findWindow(logo)->bounds().x, 300);
    EXPECT_EQ(list->findWindow(logo)->bounds().y, 150);

    // Minimise: the xterm moves behind every on-screen window.
    uint64_t tag = 0;
    // Takes the counter right before minimising, so that the larger value expected below can't
    // come from the raise or the move.
    list->updateWindowsAndLastChangedTag(&tag);
    session.run({"xdotool", "windowminimize", std::to_string(term)});
    // The window must stay listed while it is off screen; a minimised window that vanished from
    // the list would let the wait run out.
    EXPECT_TRUE(refreshUntil([&] {
        const auto e = list->findWindow(term);
        return e && !e->isOnScreen();
    }));
    EXPECT_GT(list->lastChangeTag(), tag);
    EXPECT_GT(listIndex(term), listIndex(logo));
    const auto windows = list->currentWindows();
    // From the minimised window to the end nothing may be on screen, which shows that the
    // off-screen windows form one block at the back.
    for (size_t i = static_cast<size_t>(listIndex(term)); i < windows.size(); ++i) {
        EXPECT_FALSE(windows[i]->isOnScreen());
    }

    // Close: gone at the next refresh.
    xlogo.stop();
    EXPECT_TRUE(refreshUntil([&] { return !list->findWindow(logo); }));
}

TEST_F(WindowListXvfbTest, WindowTypesOfRealClientsGiveTheirLevels)
{
    XWindowClient client;
    ASSERT_TRUE(client.start(session, {"--window", "desk", "--type", "desktop", "--geometry", "1920x1080+0+0",
                                       "--window", "panel", "--type", "dock", "--geometry", "1920x30+0+1050",
                                       "--window", "menu", "--type", "popup", "--override", "--geometry", "100x100+50+50",
                                       "--window", "tip", "--override", "--geometry", "50x20+400+400",
                                       "--window", "dlg", "--type", "dialog", "--geometry", "300x200+500+500",
                                       "--window", "drag", "--type", "dnd", "--override", "--geometry", "20x20+9+9",
                                       "--window", "claims", "--level", "1010", "--pid", "1",
                                       "--geometry", "100x100+800+100"}))
        << session.logs();
    const auto& ids = client.ids();
    // Waits for the whole set, as the checks below use the result of findWindow without testing it
    // for null.
    ASSERT_TRUE(refreshUntil([&] {
        for (const uint32_t id : ids) {
            if (!list->findWindow(id)) {
                return false;
            }
        }
        return true;
    }));
    // In the order of the --window arguments. The tip has no type and gets 101 as an
    // override-redirect window. The last window asks for level 1010 but stays at 0, because a
    // level claimed by another process doesn't count.
    const int32_t expected[] = {kFOCLevelDesktop, kFOCLevelDock, 101, 101, 0, 500, 0};
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto e = list->findWindow(ids[i]);
        EXPECT_EQ(e->windowLevel(), expected[i]) << i;
        // The server's record decides the owner, whatever _NET_WM_PID says.
        EXPECT_EQ(e->processId(), client.pid()) << i;
        EXPECT_EQ(e->windowOwner(), "KmoXWindow");
    }
    // The front process follows the active window.
    ASSERT_TRUE(session.activateWindow(ids[4])) << "active: " << session.activeWindow();
    EXPECT_EQ(list->frontProcessId(), client.pid());
    EXPECT_EQ(list->scanProcesses(29).getFrontProcessId(), client.pid());
    // A dock's frame is its geometry (with the manager's extents, none here).
    const auto panel = list->findWindow(ids[1]);
    // The panel was placed at y 1050 with a height of 30, so its lower edge is at 1080, the bottom
    // of the screen.
    EXPECT_EQ(panel->bounds().y + panel->bounds().height, 1080);
    EXPECT_EQ(panel->bounds().width, 1920);
    // The process states of a kmo_xwindow process: normal windows are desk,
    // dlg and claims; the others are special.
    const pid_t pid = client.pid();
    EXPECT_EQ(list->getProcessVisibility(pid), 1u);
    // The states are walked through by setting elements directly, which leaves the special windows
    // alone. One of three normal windows unshared is a mixture, 4. All three unshared with the
    // special ones still shared is 2 + 8 = 10.
    list->findWindow(ids[4])->setVisibility(false);
    EXPECT_EQ(list->getProcessVisibility(pid), 4u);
    list->findWindow(ids[0])->setVisibility(false);
    list->findWindow(ids[6])->setVisibility(false);
    EXPECT_EQ(list->getProcessVisibility(pid), 10u);
    EXPECT_EQ(list->updateVisibilityForProcess(pid), 2u);  // the special ones follow
    EXPECT_FALSE(list->isWindowVisible(ids[2]));
    // The special windows were unshared by the update above and stay so, so sharing the normal
    // ones again gives the opposite disagreement, 1 + 8 = 9.
    for (const size_t normal : {0, 4, 6}) {
        list->findWindow(ids[normal])->setVisibility(true);
    }
    EXPECT_EQ(list->getProcessVisibility(pid), 9u);
    // A process with only special and nameless windows.
    XWindowClient specials;
    ASSERT_TRUE(specials.start(session, {"--window", "bar", "--type", "dock", "--geometry", "100x30+0+0", "--window",
                                         "x", "--nameless", "--geometry", "100x100+300+300"}));
    ASSERT_TRUE(refreshUntil([&] { return list->findWindow(specials.ids()[1]) != nullptr; }));
    // Neither window decides a state: the dock is special and the other has no name.
    EXPECT_EQ(list->getProcessVisibility(specials.pid()), 0x8000u);
}

TEST_F(WindowListXvfbTest, OwnWindowsAreThoseTheServerGivesToThisProcess)
{
    // A window of this very process, at the arrows' level.
    Display* display = XOpenDisplay(session.display().c_str());
    ASSERT_TRUE(display);
    const Window mine = XCreateSimpleWindow(display, DefaultRootWindow(display), 50, 60, 120, 90, 0, 0, 0xFFFFFF);
    XStoreName(display, mine, "own-arrows");
    // Xlib takes property data of format 32 as an array of long, whatever the size of long; an int
    // here would make it read past the variable on 64-bit systems.
    long level = kFOCLevelOwnOverlay;
    XChangeProperty(display, mine, XInternAtom(display, "_KMO_WINDOW_LEVEL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&level), 1);
    XMapWindow(display, mine);
    // Requests on this connection are buffered. Without the round trip the list, which asks over
    // another connection, might not find the window or its level yet.
    XSync(display, False);
    // A foreign window claiming this process's id and the same level.
    XWindowClient foreign;
    ASSERT_TRUE(foreign.start(session, {"--window", "claims", "--pid", std::to_string(getpid()), "--level", "1010",
                                        "--geometry", "100x100+600+600"}));
    list->setOwnWindowsVisible(false);
    ASSERT_TRUE(refreshUntil([&] {
        return list->findWindow(static_cast<uint32_t>(mine)) && list->findWindow(foreign.ids()[0]);
    }));
    // The reference is kept for the rest of the test. A refresh updates the element of a window in
    // place, so own shows the new state without another lookup.
    const auto own = list->findWindow(static_cast<uint32_t>(mine));
    EXPECT_EQ(own->processId(), getpid());
    EXPECT_EQ(own->windowLevel(), kFOCLevelOwnOverlay);
    EXPECT_TRUE(own->isVisible());  // level 1010 stays shared with the own application off
    EXPECT_FALSE(list->isItemMarkable(*own));
    const auto other = list->findWindow(foreign.ids()[0]);
    EXPECT_EQ(other->processId(), foreign.pid());
    EXPECT_EQ(other->windowLevel(), 0);
    EXPECT_TRUE(list->isItemMarkable(*other));
    // Without the level, the own window follows the switch at the next refresh.
    XDeleteProperty(display, mine, XInternAtom(display, "_KMO_WINDOW_LEVEL", False));
    XSync(display, False);
    // Losing the level property also ends the exemption that kept the window shared, so the switch
    // turned off earlier now takes effect.
    EXPECT_TRUE(refreshUntil([&] { return !own->isVisible(); }));
    list->setOwnWindowsVisible(true);
    EXPECT_TRUE(refreshUntil([&] { return own->isVisible(); }));
    XCloseDisplay(display);
}

TEST_F(WindowListXvfbTest, MarkerRingFramesTheSharedWindowFollowsItAndLetsClicksThrough)
{
    FOCMarkerView::setBorderWidth(10);
    // 65280 is 0x00FF00, pure green. The probes expect exactly this value over white and blue, so
    // the opacity of 0.5 must not show in the screenshot.
    FOCMarkerView::setWindowBorderColor(FOCColor::colorFromWinColor(65280, 0.5));
    XWindowClient below, shared;
    ASSERT_TRUE(below.start(session, {"--window", "below", "--color", "0000FF", "--geometry", "600x500+50+50"}));
    ASSERT_TRUE(shared.start(session, {"--window", "shared", "--color", "FFFFFF", "--geometry", "300x200+200+200"}));
    const uint32_t id = shared.ids()[0];
    ASSERT_TRUE(refreshUntil([&] { return list->findWindow(id) && list->findWindow(below.ids()[0]); }));
    const auto element = list->findWindow(id);
    const FOCRect b = element->bounds();
    // Marker windows are handled on the event thread. runAndWait returns once the marking has been
    // done, so the assertion below can look at the element at once.
    list->eventThread()->runAndWait([&] { list->markSharedWindow(element); });
    ASSERT_TRUE(element->sharedMarkerWindow());
    ASSERT_TRUE(session.screenshot());
    // The ring lies on the frame bounds grown by 5 on every side, 10 wide.
    const int midY = static_cast<int>(b.y + b.height / 2);
    const int midX = static_cast<int>(b.x + b.width / 2);
    struct Probe {
        int x, y;
        unsigned rgb;
    };
    // The ring covers ten pixels, from b.x - 5 to b.x + 4 on the left and from maxX - 5 to maxX +
    // 4 on the right. Each edge is probed on its last ring pixel and, on the left and right, on
    // the first pixel beyond it as well. Outside the ring the blue window shows, as it extends
    // well past the shared one on each side; inside it is the white client.
    const Probe probes[] = {
        {static_cast<int>(b.x) - 5, midY, 0x00FF00},          {static_cast<int>(b.x) + 4, midY, 0x00FF00},
        {static_cast<int>(b.x) + 5, midY, 0xFFFFFF},          {static_cast<int>(b.x) - 6, midY, 0x0000FF},
        {static_cast<int>(b.maxX()) + 4, midY, 0x00FF00},     {static_cast<int>(b.maxX()) + 5, midY, 0x0000FF},
        {midX, static_cast<int>(b.y) - 5, 0x00FF00},          {midX, static_cast<int>(b.maxY()) + 4, 0x00FF00},
        {midX, midY, 0xFFFFFF},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(session.pixel(p.x, p.y), p.rgb) << p.x << "," << p.y << " bounds " << b.text();
    }
    // Stacked directly above the shared window's frame.
    {
        Display* display = XOpenDisplay(session.display().c_str());
        ASSERT_TRUE(display);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        ASSERT_TRUE(XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count));
        // The children are copied before XFree releases the array. XQueryTree lists them from
        // bottom to top, so a difference of +1 below means directly above.
        std::vector<Window> order(children, children + count);
        XFree(children);
        XCloseDisplay(display);
        const auto marker = std::find(order.begin(), order.end(), element->sharedMarkerWindow()->windowId());
        // The children of the root are the manager's frames, not the clients, so the marker is
        // compared with the frame window and not with the client's id.
        const auto frame = std::find(order.begin(), order.end(), element->frameWindow());
        ASSERT_NE(marker, order.end());
        ASSERT_NE(frame, order.end());
        EXPECT_EQ(marker - frame, 1);
    }
    // The marker is never listed.
    list->updateWindowsAndLastChangedTag(nullptr);
    for (const auto& e : list->currentWindows()) {
        EXPECT_NE(e->name(), std::optional<std::string>(kFOCMarkerWindowName));
    }
    // A click on a ring pixel reaches the window below.
    const int ringX = static_cast<int>(b.x) - 3;
    session.run({"xdotool", "mousemove", std::to_string(ringX), std::to_string(midY), "click", "1"});
    std::string line;
    ASSERT_TRUE(below.nextLine(line, 10000));
    EXPECT_EQ(line, "press below 1 " + std::to_string(ringX) + " " + std::to_string(midY));

    // The frame follows a move at the next marking.
    session.run({"xdotool", "windowmove", std::to_string(id), "700", "600"});
    ASSERT_TRUE(refreshUntil([&] { return !(list->findWindow(id)->bounds() == b); }));
    // The element taken before the move has been updated by the refresh. Its marker is not moved
    // by that; it follows with the markSharedWindow call below.
    const FOCRect moved = element->bounds();
    list->eventThread()->runAndWait([&] { list->markSharedWindow(element); });
    ASSERT_TRUE(session.screenshot());
    EXPECT_EQ(session.pixel(static_cast<int>(moved.x) - 5, static_cast<int>(moved.y + moved.height / 2)), 0x00FF00u);
    EXPECT_NE(session.pixel(static_cast<int>(b.x) - 5, midY), 0x00FF00u);

    // Hidden: no marker left on the server.
    list->hideSharedWindowMarkers();
    // An empty call used as a barrier: it lets the event thread get through the work queued before
    // it, so xwininfo doesn't look while markers are still being closed.
    list->eventThread()->runAndWait([] {});
    EXPECT_EQ(session.run({"xwininfo", "-root", "-tree"}).find(kFOCMarkerWindowName), std::string::npos);
}

namespace {

// Writes the compared fields of each description as one line in list order, so two readings are
// equal only if the order agrees as well. A missing name is written as - and an empty one as '',
// which keeps the two apart.
std::string describe(const std::vector<FOCWindowDescription>& list)
{
    std::ostringstream out;
    for (const FOCWindowDescription& d : list) {
        out << d.windowNumber << " frame " << d.frameWindow << " name " << (d.name ? "'" + *d.name + "'" : "-")
            << " owner " << d.ownerName << "(" << d.ownerPid << ") on " << d.isOnScreen << " alpha " << d.alpha << " "
            << d.bounds.text() << " level " << d.layer << "\n";
    }
    return out.str();
}

}  // namespace

// The reader keeps what it read and asks again only what the server's events
// say changed: through every kind of change its answer is what a reader
// reading everything afresh answers.
TEST_F(WindowListXvfbTest, KeptDescriptionsEqualFreshReadsThroughEveryChange)
{
    // This reader lives through the whole test with its own connection. Reading everything afresh
    // at some point would hide a missed event, so the counters below check how much it asks.
    FX11WindowReader kept;
    ASSERT_TRUE(kept.open(session.display()));
    const int32_t own = getpid();
    const auto read = [&](FX11WindowReader& reader, bool onScreenOnly) {
        bool tooMany = false;
        return describe(reader.read(onScreenOnly, own, tooMany));
    };
    // A failed connection gives a text that describe can't produce, so it never counts as
    // agreement.
    const auto readFresh = [&](bool onScreenOnly) {
        FX11WindowReader fresh;
        return fresh.open(session.display()) ? read(fresh, onScreenOnly) : std::string("no connection");
    };
    // Equal once the manager has done its part: a change the kept reader
    // missed stays missed and fails here.
    const auto agree = [&](const std::string& step) {
        std::string kept1, fresh1;
        // Both answers are read in the same poll because the manager may still be at work between
        // them. The on-screen reading is compared as well, since the two kinds of reading can
        // differ for minimised windows. The texts are declared outside so that the last pair can
        // be printed on failure.
        const bool same = waitUntil(
            [&] {
                kept1 = read(kept, false);
                fresh1 = readFresh(false);
                return kept1 == fresh1 && read(kept, true) == readFresh(true);
            },
            10000, 20);
        EXPECT_TRUE(same) << step << "\nkept:\n" << kept1 << "fresh:\n" << fresh1;
    };
    agree("no clients");
    XWindowClient client, huge;
    // By index: 0 and 1 are ordinary managed windows, 2 and 4 are override-redirect and bypass the
    // manager, 3 and 4 carry malformed properties. The client with the huge extents is a process
    // of its own, so it can be closed separately.
    ASSERT_TRUE(client.start(session, {"--window", "one", "--geometry", "300x200+100+100", "--window", "two",
                                       "--geometry", "300x200+500+100", "--window", "pop", "--type", "popup",
                                       "--override", "--geometry", "80x80+900+500", "--window", "bad", "--malformed",
                                       "--geometry", "200x100+100+600", "--window", "odd", "--override", "--malformed",
                                       "--big-name", "--geometry", "120x60+1200+700"}))
        << session.logs();
    ASSERT_TRUE(huge.start(session, {"--huge-extents", "--window", "huge", "--geometry", "100x100+1500+300"}));
    const auto id = [&](size_t i) { return std::to_string(client.ids()[i]); };
    agree("mapped");
    // Two readers that both found nothing would agree too; this makes sure that the clients are
    // really in the answer.
    ASSERT_NE(read(kept, false).find(id(0) + " frame"), std::string::npos);

    // Nothing changed: nothing is asked of any window.
    uint64_t asked = kept.counters().windowsRead;
    read(kept, false);
    EXPECT_EQ(kept.counters().windowsRead, asked);

    session.run({"xdotool", "windowmove", id(0), "400", "300"});
    agree("moved");
    session.run({"xdotool", "windowsize", id(1), "350", "250"});
    agree("resized");
    session.run({"xdotool", "windowraise", id(0)});
    agree("raised");
    // An override-redirect window has no frame from the manager, so here the window itself moves,
    // whereas window 0 above moved together with its frame.
    session.run({"xdotool", "windowmove", id(2), "20", "30"});
    agree("override-redirect window moved");

    // A new title is asked of its window alone.
    asked = kept.counters().windowsRead;
    session.run({"xprop", "-id", id(0), "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", "renamed"});
    agree("renamed");
    // agree may read many times while it waits. A difference of one means that the new title cost
    // a single reading of one window and that the other polls used what was kept.
    EXPECT_EQ(kept.counters().windowsRead - asked, 1u);
    session.run({"xprop", "-id", id(0), "-remove", "_NET_WM_NAME"});
    agree("UTF-8 title removed");
    session.run({"xprop", "-id", id(0), "-f", "_NET_WM_NAME", "32c", "-set", "_NET_WM_NAME", "7"});
    agree("title of the wrong type");
    session.run({"xprop", "-id", id(1), "-f", "_NET_WM_WINDOW_TYPE", "32a", "-set", "_NET_WM_WINDOW_TYPE",
                 "_NET_WM_WINDOW_TYPE_DOCK"});
    agree("type");
    // 2147483647 is 0x7FFFFFFF, half of the full opacity 0xFFFFFFFF, so both readers have to
    // arrive at an alpha of about 0.5.
    session.run({"xprop", "-id", id(1), "-f", "_NET_WM_WINDOW_OPACITY", "32c", "-set", "_NET_WM_WINDOW_OPACITY",
                 "2147483647"});
    agree("opacity");
    // WM_CLASS normally holds two strings, instance and class. With the second one missing, both
    // readers must settle on the same owner name.
    session.run({"xprop", "-id", id(2), "-f", "WM_CLASS", "8s", "-set", "WM_CLASS", "instance-only"});
    agree("class");
    session.run({"xprop", "-id", id(3), "-f", "_NET_WM_WINDOW_OPACITY", "8s", "-set", "_NET_WM_WINDOW_OPACITY", "x"});
    agree("malformed opacity");

    session.run({"xdotool", "windowminimize", id(0)});
    agree("minimised");
    session.run({"xdotool", "windowunmap", id(2)});
    agree("override-redirect window unmapped");
    session.run({"xdotool", "windowmap", id(2)});
    agree("override-redirect window mapped again");

    // More events between two reads than are kept: the next read starts
    // afresh, with the same answer.
    {
        Display* display = XOpenDisplay(session.display().c_str());
        ASSERT_TRUE(display);
        const Atom opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
        // The <= is needed: it makes one change more than the reader keeps, and each change sends
        // a property event.
        for (size_t i = 0; i <= FX11WindowReader::kMaxQueuedEvents; ++i) {
            long value = static_cast<long>(i);
            XChangeProperty(display, client.ids()[1], opacity, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&value), 1);
        }
        XSync(display, False);
        XCloseDisplay(display);
    }
    // Read before agree, because it is the first reading there that notices the overflow. The
    // polls after it must go back to events, hence exactly one more full read.
    const uint64_t full = kept.counters().fullReads;
    agree("after an overflow");
    EXPECT_EQ(kept.counters().fullReads, full + 1);

    // Any client may write the manager's lists: one naming the root itself
    // must not cost the root's own events, and windows that do not exist
    // are not asked for again and again.
    {
        Display* display = XOpenDisplay(session.display().c_str());
        ASSERT_TRUE(display);
        unsigned long listed[] = {DefaultRootWindow(display), 0x7FFFF01, 0x7FFFF02};  // format 32 as longs
        // Appending keeps the manager's own entries, so the real clients are still listed next to
        // the root and the two windows that do not exist.
        XChangeProperty(display, listed[0], XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                        PropModeAppend, reinterpret_cast<unsigned char*>(listed), 3);
        XSync(display, False);
        XCloseDisplay(display);
    }
    agree("the root and windows that do not exist listed as clients");
    // Taken once the readers agree, when the bad entries have already been dealt with. Moving a
    // window afterwards must not start tree queries for them again.
    const uint64_t queries = kept.counters().treeQueries;
    session.run({"xdotool", "windowmove", id(2), "40", "50"});
    agree("moved with those listed");
    EXPECT_EQ(kept.counters().treeQueries, queries);
    XWindowClient late;
    // An override-redirect window isn't announced through the manager's lists, so the kept reader
    // learns of it from the root's events. It would miss this window if the root's entry in the
    // client list had replaced the events selected on the root.
    ASSERT_TRUE(late.start(session, {"--window", "late", "--override", "--geometry", "50x50+10+900"}));
    agree("a window mapped after that");

    huge.stop();
    agree("closed");
    client.stop();
    agree("every client gone");
}

// A capture chose the window for a frame, and the window closed before the
// event thread got to it: no frame may be left behind for a window that is
// no longer listed.
TEST_F(WindowListXvfbTest, WindowClosedWhileItsFrameIsQueuedGetsNone)
{
    XWindowClient client;
    ASSERT_TRUE(client.start(session, {"--window", "shared", "--geometry", "300x200+200+200"}));
    const uint32_t id = client.ids()[0];
    ASSERT_TRUE(refreshUntil([&] { return list->findWindow(id) != nullptr; }));
    const auto element = list->findWindow(id);
    // The event thread waits until the refresh has dropped the window.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the event thread so that the marking queued below can't run yet. The refreshes in
    // between run on the test's thread and have to work while the event thread is blocked.
    list->eventThread()->post([released] { released.wait(); });
    const auto filterLock = std::make_shared<std::recursive_mutex>();
    list->storeMarkerWork({element}, {});
    list->updateMarkerWindowsWithLock(filterLock);
    client.stop();
    // The result is stored and the event thread released before the assertion, because a failing
    // ASSERT_TRUE leaves the test at once and would skip set_value.
    const bool dropped = refreshUntil([&] { return !list->findWindow(id); });
    release.set_value();
    ASSERT_TRUE(dropped);
    // Lets the queued marking run before the checks; without it they could pass simply because the
    // event thread hadn't got there yet.
    list->eventThread()->runAndWait([] {});
    EXPECT_FALSE(element->sharedMarkerWindow());
    EXPECT_EQ(session.run({"xwininfo", "-root", "-tree"}).find(kFOCMarkerWindowName), std::string::npos);
}

namespace {

// Records the screen reports in the order they arrive and ignores the ones about windows. The
// mutex protects the record between the thread that reports and the test that takes it.
class RecordingTracker : public FOCDesktopSharingObserver {
public:
    bool sharedWindowFramesEnabled() override { return true; }
    bool sharedWindowLogEnabled() override { return true; }
    void startedSharingWindow(const FOCWindowElementRef&) override {}
    void stoppedSharingWindow(const FOCWindowElementRef&) override {}
    void startedSharingScreen(const FOCScreen& screen) override
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back("started " + screen.name);
    }
    void stoppedSharingScreen(const FOCScreen& screen) override
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back("stopped " + screen.name);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Hands over the record and leaves it empty, so each expectation covers just the reports
        // since the previous take.
        return std::exchange(events, {});
    }
    std::mutex lock;
    std::vector<std::string> events;
};

}  // namespace

TEST(WindowListTwoMonitorsTest, ScreenRingsFollowTheSharedAreaAndReportScreens)
{
    FOCMarkerView::resetSettings();
    FOCMarkerView::setBorderWidth(10);
    // 255 sets the lowest byte, which is red in this colour format; the screenshots show it as
    // 0xFF0000.
    FOCMarkerView::setScreenBorderColor(FOCColor::colorFromWinColor(255, 0.5));
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::TwoMonitors)) << session.logs();
    FOCWindowElements list(session.display());
    const auto screens = list.currentScreens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0], (FOCScreen{"KMO-L", {0, 0, 1920, 1080}}));
    EXPECT_EQ(screens[1], (FOCScreen{"KMO-R", {1920, 0, 1920, 1080}}));
    auto tracker = std::make_shared<RecordingTracker>();
    const auto settle = [&] { list.eventThread()->runAndWait([] {}); };

    list.updateScreenMarker(kFOCMarkerScreens, {100, 100, 500, 500}, tracker);
    settle();
    // The shared area runs from x 100 to 600 and so touches the left screen alone.
    EXPECT_EQ(tracker->take(), std::vector<std::string>{"started KMO-L"});
    ASSERT_TRUE(session.screenshot());
    // A screen's ring lies inside the screen: pixels 0 and 1919 belong to it, while 1920 is the
    // first column of the right screen and must stay clear.
    EXPECT_EQ(session.pixel(0, 540), 0xFF0000u);
    EXPECT_EQ(session.pixel(1919, 540), 0xFF0000u);
    EXPECT_EQ(session.pixel(960, 0), 0xFF0000u);
    EXPECT_NE(session.pixel(960, 540), 0xFF0000u);
    EXPECT_NE(session.pixel(1920, 540), 0xFF0000u);

    list.updateScreenMarker(kFOCMarkerScreens, {2000, 100, 500, 500}, tracker);
    settle();
    // The newly framed screen is reported before the one that loses its ring; the comparison fixes
    // this order.
    EXPECT_EQ(tracker->take(), (std::vector<std::string>{"started KMO-R", "stopped KMO-L"}));
    ASSERT_TRUE(session.screenshot());
    EXPECT_NE(session.pixel(0, 540), 0xFF0000u);
    EXPECT_EQ(session.pixel(3839, 540), 0xFF0000u);

    // Both screens, then mode 2: the screen rings close and are reported.
    list.updateScreenMarker(kFOCMarkerScreens, {1800, 100, 500, 500}, tracker);
    settle();
    // The area from 1800 to 2300 crosses the border at 1920 and touches both screens. The right
    // one already had its ring, so just the left one is reported as started.
    EXPECT_EQ(tracker->take(), std::vector<std::string>{"started KMO-L"});
    list.updateScreenMarker(kFOCMarkerWindows, {1800, 100, 500, 500}, tracker);
    settle();
    EXPECT_EQ(tracker->take(), (std::vector<std::string>{"stopped KMO-L", "stopped KMO-R"}));
    EXPECT_TRUE(list.screenMarkers().empty());
    EXPECT_EQ(session.run({"xwininfo", "-root", "-tree"}).find(kFOCMarkerWindowName), std::string::npos);

    // A monitor removed: the screens are re-read from the server's event.
    int code = -1;
    session.run({"xrandr", "--delmonitor", "KMO-R"}, &code);
    ASSERT_EQ(code, 0);
    // Nothing here asks the list to re-read the screens; the test merely polls what it holds.
    EXPECT_TRUE(waitUntil([&] { return list.currentScreens().size() == 1; }, 10000));
    EXPECT_EQ(list.currentScreens()[0].name, "KMO-L");
    FOCMarkerView::resetSettings();
}

TEST(MarkerVisualTest, OpaqueWithoutACompositorAndArgbUnderOne)
{
    FOCMarkerView::resetSettings();
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false)) << session.logs();
    FOCWindowElements list(session.display());
    Display* display = XOpenDisplay(session.display().c_str());
    ASSERT_TRUE(display);
    // Gives the depth the server reports for the marker's window, or -1 without a marker or when
    // the query fails, so either problem shows up as a wrong depth.
    const auto depthOf = [&](const std::shared_ptr<FX11MarkerWindow>& marker) {
        XWindowAttributes attributes;
        return marker && XGetWindowAttributes(display, marker->windowId(), &attributes) ? attributes.depth : -1;
    };
    std::shared_ptr<FX11MarkerWindow> marker;
    list.eventThread()->runAndWait([&] { marker = list.createMarkerWindowWithBounds({10, 10, 100, 100}, 0, true); });
    EXPECT_EQ(depthOf(marker), 24);
    // What a compositing manager announces: the owner of _NET_WM_CM_S0.
    const Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // The visual is chosen when a marker is created, so a second marker is made after the
    // announcement. The XSync makes the server know the owner before the list's own connection
    // asks for it.
    XSetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False), owner, CurrentTime);
    XSync(display, False);
    std::shared_ptr<FX11MarkerWindow> blended;
    list.eventThread()->runAndWait([&] { blended = list.createMarkerWindowWithBounds({10, 10, 100, 100}, 0, true); });
    // Depth 32 leaves room for an alpha channel beside the 24 bits of colour.
    EXPECT_EQ(depthOf(blended), 32);
    list.eventThread()->runAndWait([&] {
        marker->close();
        blended->close();
    });
    EXPECT_EQ(session.run({"xwininfo", "-root", "-tree"}).find(kFOCMarkerWindowName), std::string::npos);
    XCloseDisplay(display);
}

TEST(MarkerVisualTest, FramesGrowByHalfTheBorderUnlessNoWiderThanIt)
{
    FOCMarkerView::resetSettings();
    FOCMarkerView::setBorderWidth(10);
    XvfbSession session;
    ASSERT_TRUE(session.start(XvfbSession::Layout::Single, false)) << session.logs();
    FOCWindowElements list(session.display());
    struct Case {
        FOCRect bounds;
        FOCRect frame;
    };
    // The border is 10, so a frame grows by 5 on each side: 11x50 at 300,700 becomes 21x60 at
    // 295,695. A width of exactly 10 is not yet wider than the border and keeps the bounds, even
    // though the height of 50 is; one narrow side is enough.
    const Case cases[] = {
        {{300, 700, 10, 50}, {300, 700, 10, 50}},
        {{300, 700, 4, 4}, {300, 700, 4, 4}},
        {{300, 700, 11, 50}, {295, 695, 21, 60}},
        {{0, 0, 1920, 1080}, {-5, -5, 1930, 1090}},
    };
    for (const Case& c : cases) {
        // The sibling does not exist: the stacking request fails on the
        // server and is only counted.
        auto element = std::make_shared<FOCWindowElement>(77, "w", true, 5, "o", 0, 0, true, c.bounds, 1, 0x1FFFFF);
        list.eventThread()->runAndWait([&] { list.markSharedWindow(element); });
        ASSERT_TRUE(element->sharedMarkerWindow()) << c.bounds.text();
        EXPECT_EQ(element->sharedMarkerWindow()->frame(), c.frame) << c.bounds.text();
        // Marked again after a move: the same window follows.
        const uint32_t id = element->sharedMarkerWindow()->windowId();
        // Shifts the bounds by 7 without changing their size, so the same growth applies and the
        // frame must shift by 7 too.
        element->updateName("w", 0, 0, true, {c.bounds.x + 7, c.bounds.y, c.bounds.width, c.bounds.height}, 1);
        list.eventThread()->runAndWait([&] { list.markSharedWindow(element); });
        // An unchanged id shows that the existing marker was moved and not replaced by a new
        // window.
        EXPECT_EQ(element->sharedMarkerWindow()->windowId(), id);
        EXPECT_EQ(element->sharedMarkerWindow()->frame().x, c.frame.x + 7);
        list.eventThread()->runAndWait([&] { element->hideSharedMarker(); });
        EXPECT_FALSE(element->sharedMarkerWindow());
    }
    EXPECT_EQ(session.run({"xwininfo", "-root", "-tree"}).find(kFOCMarkerWindowName), std::string::npos);
    // This test has no fixture to clean up after it, and the border width would otherwise stay set
    // for later tests in the same process.
    FOCMarkerView::resetSettings();
}
