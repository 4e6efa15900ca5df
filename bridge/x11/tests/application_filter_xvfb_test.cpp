// The sharing filter against real clients under a private Xvfb with
// openbox: the application list follows xterm and xlogo, and clicks (at the
// windows' own places) and keys (once a window is the active one) are admitted
// as the switches and shared states say.

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "FOCApplicationFilter.h"
#include "FOCMarkerView.h"
#include "XvfbSession.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// A kmo_xwindow process: its windows' XIDs once it is ready.
class XWindowProcess {
public:
    // Runs the helper with the given arguments and blocks until it prints its first line, which
    // has to begin with "ready". The rest of that line becomes the ids, so "ready 12 34" leaves
    // ids as {12, 34}. It returns false if the spawn, the read or the prefix check fails, and ids
    // then stays empty.
    bool start(XvfbSession& session, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{KMO_XWINDOW};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string line;
        // rfind with a start position of 0 can match only at the very beginning, so this is a
        // prefix test and not a search through the line.
        if (!session.spawn(m_process, argv, true) || !m_process.readLine(line, 60000) || line.rfind("ready", 0) != 0) {
            return false;
        }
        std::istringstream in(line.substr(5));
        unsigned long id = 0;
        while (in >> id) {
            // X reserves the top three bits of every resource id, so the narrowing from unsigned
            // long loses nothing.
            ids.push_back(static_cast<uint32_t>(id));
        }
        return true;
    }
    ChildProcess m_process;
    // Kept in the order printed. The tests index it by the order of their --window arguments,
    // ids[0] being the first window asked for.
    std::vector<uint32_t> ids;
};

// A window of this very process, so that it is the client's own.
class OwnWindow {
public:
    // Creates and maps a 200x150 window over a connection of its own. The window lives as long as
    // that connection, so the object has to stay in scope while the window is being checked.
    bool open(const std::string& display, const char* name, int x, int y)
    {
        XInitThreads();
        m_display = XOpenDisplay(display.c_str());
        if (!m_display) {
            return false;
        }
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0x808080;
        id = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, 200, 150, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel, &attributes);
        XStoreName(m_display, id, name);
        XSizeHints size{};
        // The US flags mark place and size as chosen by the user, which asks the window manager to
        // keep them instead of placing the window itself. They have to be set before the window is
        // mapped, because that is when the manager reads them.
        size.flags = USPosition | USSize;
        size.x = x;
        size.y = y;
        size.width = 200;
        size.height = 150;
        XSetWMNormalHints(m_display, id, &size);
        XMapWindow(m_display, id);
        // No event loop runs here to flush the requests, so XSync sends them and waits until the
        // server has handled them. The window manager may still act later, which is why the test
        // also waits for the client by name.
        XSync(m_display, False);
        return true;
    }
    ~OwnWindow()
    {
        // The pointer is null if open() failed or was never called. Closing the connection also
        // makes the server destroy the window.
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    uint32_t id = 0;

private:
    Display* m_display = nullptr;
};

// For example, a rectangle at 100,100 of 300x200 gives 250,200.
FOCPoint centre(const FOCRect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

// Each test gets a fresh fixture, and so its own X session. The filter stays null until the test
// makes it, which lets a test decide which windows are already open at that moment.
class ApplicationFilterXvfbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOCMarkerView::resetSettings();
        // A fatal failure here skips the test body, but TearDown still runs, with the filter still
        // null.
        ASSERT_TRUE(session.start()) << session.logs();
    }
    void TearDown() override
    {
        // The filter was initialised on the session's display, so it is let go while the session
        // still exists.
        filter.reset();
        FOCMarkerView::resetSettings();
    }

    // The filter made as a remote client's: every new window, the dock and
    // the desktop shared, the client's own windows not.
    void makeFilter()
    {
        filter = FOCApplicationFilter::defaultFilter();
        filter->initWithDefaultSettings(true, FOCSharingDefaults{}, session.display());
    }

    // Refreshes the window list first, so the bounds are current. A window that is not listed
    // gives the null rectangle, which callers have to check for.
    FOCRect boundsOf(uint32_t id)
    {
        filter->windowElements()->updateWindowsAndLastChangedTag(nullptr);
        const auto element = filter->windowElements()->findWindow(id);
        return element ? element->bounds() : FOCRect::null();
    }

    // Reads the list as it stands and asks for no rebuild, so tests call
    // updateApplicationFilterItems() first.
    std::vector<std::pair<int32_t, std::string>> applications() const
    {
        std::vector<std::pair<int32_t, std::string>> out;
        for (size_t i = 0; i < filter->count(); ++i) {
            out.emplace_back(filter->objectAtIndex(i)->processId(), filter->objectAtIndex(i)->processName());
        }
        return out;
    }

    bool hasApplication(int32_t pid) const
    {
        for (const auto& [p, name] : applications()) {
            if (p == pid) {
                return true;
            }
        }
        return false;
    }

    XvfbSession session;
    std::shared_ptr<FOCApplicationFilter> filter;
};

TEST_F(ApplicationFilterXvfbTest, ApplicationListFollowsXtermAndXlogo)
{
    ChildProcess xterm, xlogo, xlogo2;
    ASSERT_TRUE(session.spawn(xterm, {"xterm", "-geometry", "40x10+100+450"}));
    ASSERT_TRUE(session.spawn(xlogo, {"xlogo", "-geometry", "200x200+600+450"}));
    // Both windows have to exist before the filter is made, or the first rebuild could miss one of
    // them.
    ASSERT_NE(session.waitForClient("xterm"), 0u);
    ASSERT_NE(session.waitForClient("xlogo"), 0u);
    makeFilter();

    EXPECT_TRUE(filter->updateApplicationFilterItems());
    EXPECT_TRUE(hasApplication(xterm.pid()));
    EXPECT_TRUE(hasApplication(xlogo.pid()));
    for (const auto& [pid, name] : applications()) {
        if (pid == xterm.pid()) {
            EXPECT_EQ(name, "XTerm");
        } else if (pid == xlogo.pid()) {
            EXPECT_EQ(name, "XLogo");
        }
    }
    EXPECT_EQ(filter->count(), 2u);
    EXPECT_TRUE(filter->allWindowsShared());
    // The return value tells whether the rebuild changed the list, hence true the first time and
    // false on an immediate repeat.
    EXPECT_FALSE(filter->updateApplicationFilterItems());  // nothing changed

    // A second xlogo and a closed xterm: one rebuild follows both.
    ASSERT_TRUE(session.spawn(xlogo2, {"xlogo", "-geometry", "100x100+900+100"}));
    // Both waits poll the window elements and leave the application list alone, so the single
    // rebuild after them still has both changes to report.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& w : filter->windowElements()->updateWindowsAndLastChangedTag(nullptr)) {
                if (w->processId() == xlogo2.pid() && w->isOnScreen()) {
                    return true;
                }
            }
            return false;
        },
        10000, 20));
    xterm.stop();
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& w : filter->windowElements()->updateWindowsAndLastChangedTag(nullptr)) {
                if (w->windowOwner() == "XTerm") {
                    return false;
                }
            }
            return true;
        },
        10000, 20));
    EXPECT_TRUE(filter->updateApplicationFilterItems());
    EXPECT_FALSE(hasApplication(xterm.pid()));
    EXPECT_TRUE(hasApplication(xlogo.pid()));
    EXPECT_TRUE(hasApplication(xlogo2.pid()));
    EXPECT_FALSE(filter->updateApplicationFilterItems());

    // Picking applications unshares the windows in the server's list, so the
    // application answers 0; sharing everything answers 1.
    filter->deactivateAllWindows();
    // Index 0 may be either xlogo. It makes no difference, since the calls act on all windows.
    EXPECT_EQ(filter->objectAtIndex(0)->show(), 0);
    filter->activateAllWindows();
    EXPECT_EQ(filter->objectAtIndex(0)->show(), 1);
}

// As a participant's client makes it, with new windows not shared: the
// windows open when it is made are shared (and drawn), the ones opened later
// are not.
TEST_F(ApplicationFilterXvfbTest, TheWindowsOpenAtTheStartAreSharedAndLaterOnesFollowTheNewWindowsSwitch)
{
    ChildProcess xlogo, later;
    ASSERT_TRUE(session.spawn(xlogo, {"xlogo", "-geometry", "200x200+600+450"}));
    ASSERT_NE(session.waitForClient("xlogo"), 0u);
    filter = FOCApplicationFilter::defaultFilter();
    FOCSharingDefaults defaults;
    defaults.transmitNewApps = false;
    filter->initWithDefaultSettings(false, defaults, session.display());
    ASSERT_FALSE(filter->showNewWindows());
    // The on-screen window of a process: its id, and whether it is shared.
    auto windowOf = [&](int32_t pid) -> std::optional<std::pair<uint32_t, bool>> {
        for (const auto& w : filter->windowElements()->updateWindowsAndLastChangedTag(nullptr)) {
            if (w->processId() == pid && w->isOnScreen()) {
                return std::make_pair(w->windowId(), w->isVisible());
            }
        }
        return std::nullopt;
    };
    const auto first = windowOf(xlogo.pid());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->second);
    const FOCRect screen{0, 0, static_cast<double>(session.width()), static_cast<double>(session.height())};
    // Asks for the windows to draw over the whole screen. The result is checked before use, then
    // searched for the first window's id.
    const auto drawn = filter->windowListForRenderingIn(screen, nullptr, false);
    ASSERT_TRUE(drawn);
    EXPECT_NE(std::find(drawn->begin(), drawn->end(), first->first), drawn->end());

    ASSERT_TRUE(session.spawn(later, {"xlogo", "-geometry", "100x100+900+100"}));
    std::optional<std::pair<uint32_t, bool>> second;
    // The lambda stores each result as it polls, so once the wait succeeds second holds the
    // window's id and shared state.
    ASSERT_TRUE(waitUntil([&] { return (second = windowOf(later.pid())).has_value(); }, 10000, 20));
    EXPECT_FALSE(second->second);
    // The later window must not alter the state of the one shared from the start.
    EXPECT_TRUE(windowOf(xlogo.pid())->second);
}

TEST_F(ApplicationFilterXvfbTest, ClicksAndKeysFollowTheSwitches)
{
    XWindowProcess shell, app;
    // Desk covers y 0 to 1000 and Dock starts at 1040, which leaves a bare strip between them for
    // the "no window" click at 960,1020.
    ASSERT_TRUE(shell.start(session, {"--window", "Desk", "--type", "desktop", "--geometry", "1920x1000+0+0", "--window",
                                      "Dock", "--type", "dock", "--geometry", "1920x40+0+1040"}));
    // Left and Menu come from one process on purpose: a later step expects the menu to follow its
    // application's window.
    ASSERT_TRUE(app.start(session, {"--window", "Left", "--geometry", "300x200+100+100", "--window", "Menu", "--type",
                                    "popup", "--override", "--geometry", "150x100+1000+100"}));
    ChildProcess xterm, xlogo;
    ASSERT_TRUE(session.spawn(xterm, {"xterm", "-geometry", "40x10+100+450"}));
    ASSERT_TRUE(session.spawn(xlogo, {"xlogo", "-geometry", "200x200+600+450"}));
    const uint32_t xtermId = static_cast<uint32_t>(session.waitForClient("xterm"));
    const uint32_t xlogoId = static_cast<uint32_t>(session.waitForClient("xlogo"));
    ASSERT_NE(xtermId, 0u);
    ASSERT_NE(xlogoId, 0u);
    OwnWindow own;
    ASSERT_TRUE(own.open(session.display(), "Own", 1300, 100));
    ASSERT_NE(session.waitForClient("Own"), 0u);
    makeFilter();

    struct Target {
        const char* name;
        FOCPoint at;
    };
    // The order here is the column order of every expectClicks list. Desk is clicked at 1700,800,
    // a spot clear of the other windows, Own ending at x 1500.
    const std::vector<Target> targets = {
        {"xterm", centre(boundsOf(xtermId))}, {"xlogo", centre(boundsOf(xlogoId))},
        {"Left", centre(boundsOf(app.ids[0]))}, {"Menu", centre(boundsOf(app.ids[1]))},
        {"Desk", {1700, 800}},                  {"Dock", centre(boundsOf(shell.ids[1]))},
        {"Own", centre(boundsOf(own.id))},      {"no window", {960, 1020}},
    };
    for (const Target& t : targets) {
        // An unlisted window would give the centre of the null rectangle, so this stops the test
        // before any click is tried at a meaningless point.
        ASSERT_TRUE(std::isfinite(t.at.x)) << t.name << " is not listed";
    }
    const auto expectClicks = [&](const std::vector<bool>& allowed, const char* step) {
        for (size_t i = 0; i < targets.size(); ++i) {
            // Reset for each target. The flag is expected to be true for Own even when the click
            // is refused, so it reports whose window was hit and not whether the click is
            // admitted.
            bool ownApp = false;
            EXPECT_EQ(filter->mouseClickAllowedAtPosition(targets[i].at, 1, &ownApp), allowed[i])
                << step << ": " << targets[i].name;
            EXPECT_EQ(ownApp, std::string(targets[i].name) == "Own") << step << ": " << targets[i].name;
        }
    };
    //                                   xterm  xlogo  Left   Menu   Desk   Dock   Own    none
    expectClicks({true, true, true, true, true, true, false, false}, "remote client's defaults");

    // After these six calls only xlogo, left untouched, and Own, switched on, still admit clicks.
    filter->setShowDock(false);
    filter->setShowDesktop(false);
    filter->setShowSelfApplication(true);
    filter->windowElements()->setWindowVisibility(xtermId, false);
    filter->windowElements()->setWindowVisibility(app.ids[1], false);
    filter->windowElements()->setWindowVisibility(app.ids[0], false);
    expectClicks({false, true, false, false, false, false, true, false}, "dock, desktop, xterm, Left, Menu off, own on");

    // Sharing Left again shares its application's pop-up menu with it.
    filter->setShowDock(true);
    filter->setShowSelfApplication(false);
    // Only Left is named here, yet Menu is expected back too. The desktop and xterm stay off, and
    // the key checks below rely on xterm being unshared.
    filter->windowElements()->setWindowVisibility(app.ids[0], true);
    EXPECT_TRUE(filter->windowElements()->isWindowVisible(app.ids[1]));
    expectClicks({false, true, true, true, false, true, false, false}, "dock on, own off, Left on");

    // Keys go to the active window's application, which the filter reads
    // from _NET_ACTIVE_WINDOW.
    const auto activate = [&](uint32_t id) {
        // ASSERT macros cannot be used in a lambda that returns a value, so this one reports with
        // EXPECT and hands the result back for the caller to assert on.
        const bool active = session.activateWindow(id);
        EXPECT_TRUE(active) << "active: " << session.activeWindow() << ", asked for " << id;
        return active;
    };
    ASSERT_TRUE(activate(xlogoId));
    EXPECT_TRUE(filter->keyboardClickAllowedAtFrontWindow());
    ASSERT_TRUE(activate(xtermId));
    EXPECT_FALSE(filter->keyboardClickAllowedAtFrontWindow());  // its only window is unshared
    filter->windowElements()->setWindowVisibility(xtermId, true);
    EXPECT_TRUE(filter->keyboardClickAllowedAtFrontWindow());
    ASSERT_TRUE(activate(own.id));
    // The switch for the client's own windows has been off since the last click step. Turning it
    // on admits keys with the same window still active.
    EXPECT_FALSE(filter->keyboardClickAllowedAtFrontWindow());
    filter->setShowSelfApplication(true);
    EXPECT_TRUE(filter->keyboardClickAllowedAtFrontWindow());
}

}  // namespace
