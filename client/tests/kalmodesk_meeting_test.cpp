// A meeting on the programs a user runs: kmo_loopback_server and three
// KalmoDesk processes, each person on a private Xvfb with openbox, every
// step through clicks and keys on the real widgets (found on the
// accessibility bus by their role and text, or by their window's title),
// every check on what the windows show: the text of their widgets and the
// pixels of the screen. Alice opens the meeting from her start page, Bob
// joins it from his by its number, Carol by the number on her command line;
// at the end Alice closes the session, and Carol's window says it ended.
//
// KMO_MEETING_SERVER_OPTIONS adds options to the server's command line
// (e.g. "--switch-off=flush-notices" shows the meeting fail without them).

#include "AccessibleDesktop.h"
#include "LoopbackServerProcess.h"
#include "PeerProcess.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

using namespace FSpace::Testing;

namespace {

// The shared xterm's background and Alice's desktop: colours nothing else
// on the desktops has. Xvfb's own black root would not tell a shared
// desktop from one blacked out.
constexpr unsigned XtermBackground = 0x2050A0;
constexpr unsigned DesktopBackground = 0xA05020;

bool near(const unsigned char* rgb, unsigned colour, int tolerance)
{
    return std::abs(rgb[0] - static_cast<int>(colour >> 16 & 0xFF)) <= tolerance &&
           std::abs(rgb[1] - static_cast<int>(colour >> 8 & 0xFF)) <= tolerance &&
           std::abs(rgb[2] - static_cast<int>(colour & 0xFF)) <= tolerance;
}

bool near(unsigned pixel, unsigned colour, int tolerance)
{
    const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                  static_cast<unsigned char>(pixel)};
    return near(rgb, colour, tolerance);
}

// Where a screen shows the xterm: the pixels of its background, their
// bounding box, and the light pixels (its text) inside the box; and the
// pixels of Alice's desktop.
struct XtermPicture {
    size_t background = 0;
    size_t light = 0;
    size_t desktop = 0;
    int left = 0, top = 0, right = -1, bottom = -1;
};

XtermPicture xtermOn(XvfbSession& x)
{
    XtermPicture picture;
    if (!x.screenshot())
        return picture;
    picture.left = x.width();
    picture.top = x.height();
    // Straight from the rows: the steps poll with it.
    const unsigned char* rows = x.screenshotRows().data();
    const auto at = [&](int column, int y) { return rows + (static_cast<size_t>(y) * x.width() + column) * 3; };
    for (int y = 0; y < x.height(); ++y)
        for (int column = 0; column < x.width(); ++column) {
            const unsigned char* pixel = at(column, y);
            if (near(pixel, DesktopBackground, 24)) {
                ++picture.desktop;
            } else if (near(pixel, XtermBackground, 24)) {
                ++picture.background;
                picture.left = std::min(picture.left, column);
                picture.right = std::max(picture.right, column);
                picture.top = std::min(picture.top, y);
                picture.bottom = std::max(picture.bottom, y);
            }
        }
    for (int y = picture.top; y <= picture.bottom; ++y)
        for (int column = picture.left; column <= picture.right; ++column) {
            const unsigned char* pixel = at(column, y);
            if (pixel[0] > 170 && pixel[1] > 170 && pixel[2] > 170)
                ++picture.light;
        }
    return picture;
}

std::string describe(const XtermPicture& picture)
{
    return "background " + std::to_string(picture.background) + " light " + std::to_string(picture.light) +
           " desktop " + std::to_string(picture.desktop) + " box " +
           std::to_string(picture.left) + "," + std::to_string(picture.top) + "-" + std::to_string(picture.right) +
           "," + std::to_string(picture.bottom);
}

std::string dump(const std::vector<AccessibleWidget>& widgets)
{
    std::string out;
    for (const auto& w : widgets)
        if (w.onScreen())
            out += std::string(static_cast<size_t>(w.depth), ' ') + w.role + " '" + w.name + "' " +
                   std::to_string(w.x) + "," + std::to_string(w.y) + " " + w.text.substr(0, 200) + "\n";
    return out;
}

// The first widget of role after the first one of afterRole named
// afterName.
std::optional<AccessibleWidget> after(const std::vector<AccessibleWidget>& widgets, const std::string& afterRole,
                                      const std::string& afterName, const std::string& role, int skip = 0)
{
    const auto anchor = findWidget(widgets, afterRole, afterName);
    if (!anchor)
        return std::nullopt;
    size_t from = indexOf(widgets, *anchor) + 1;
    for (;;) {
        const auto found = findWidget(widgets, role, "", from);
        if (!found || skip-- == 0)
            return found;
        from = indexOf(widgets, *found) + 1;
    }
}

// The widget of role on the row of the label named label, right of it.
std::optional<AccessibleWidget> beside(const std::vector<AccessibleWidget>& widgets, const std::string& label,
                                       const std::string& role)
{
    const auto anchor = findWidget(widgets, "label", label);
    if (!anchor)
        return std::nullopt;
    for (const auto& w : widgets)
        if (w.role == role && w.onScreen() && w.x > anchor->x && w.centerY() >= anchor->y &&
            w.centerY() < anchor->y + anchor->height)
            return w;
    return std::nullopt;
}

// One person of the meeting: a desktop, a home and the client's logs.
struct Person {
    explicit Person(std::string who) : name(std::move(who)) {}

    std::string name;
    AccessibleDesktop desk;
    TempDir home{"kalmodesk-meeting-home"};
    ChildProcess client;
    int clientId = 0;

    std::string logs() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(home.file("logs"), error))
            if (entry.path().filename().string().rfind("logbook.", 0) == 0)
                all += readFile(entry.path().string());
        return all + readFile(home.file("stderr.txt"));
    }
};

// The meeting that the steps below share, one after the other.
struct Meeting {
    ~Meeting()
    {
        for (Person* person : {&alice, &bob, &carol}) {
            person->client.stop();
            person->desk.stop();
        }
        xterm.stop();
        server.process().stop();
    }

    TempDir bundle{"kalmodesk-meeting-bundle"};
    LoopbackServerProcess server;
    Person alice{"Alice"};
    Person bob{"Bob"};
    Person carol{"Carol"};
    ChildProcess xterm;
    std::string session;    // the number of Alice's meeting
    std::string typed;      // what Alice's xterm got
    XtermPicture original;  // Alice's screen once she shares
    int steps = 0;          // the steps done
};

// The steps are cases of their own, each with the whole case time, and run
// in order; a step run alone fails for want of the ones before.
class KalmoDeskMeeting : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_meeting = new Meeting;
        const TempDir& bundle = s_meeting->bundle;
        const std::error_code error = copyKalmoDesk(bundle);
        ASSERT_FALSE(error) << error.message();
        std::vector<std::string> options{"--linger-ms=3000"};
        if (const char* extra = std::getenv("KMO_MEETING_SERVER_OPTIONS")) {
            std::istringstream words(extra);
            for (std::string word; words >> word;)
                options.push_back(word);
        }
        LoopbackServerProcess& server = s_meeting->server;
        ASSERT_TRUE(server.start(bundle.file("server.txt"), options))
            << server.lines() << readFile(bundle.file("server.txt"));
        ASSERT_TRUE(writeFile(bundle.file("moduleconfig.xml"), server.moduleConfig()));
    }

    static void TearDownTestSuite()
    {
        delete s_meeting;
        s_meeting = nullptr;
    }

    // A step begins where the one before it ended.
    void SetUp() override { ASSERT_EQ(m.steps, step()) << "the steps run in order, as one meeting"; }
    void TearDown() override
    {
        if (!HasFailure())
            ++m.steps;
    }
    int step() const
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return name[0] - '1';
    }

    // Starts the person's desktop and client; with a number the client
    // joins it at once, without one it opens on its start page.
    void start(Person& person, const std::string& number = std::string())
    {
        ASSERT_TRUE(person.desk.start()) << person.desk.logs();
        std::filesystem::create_directories(person.home.file("logs"));
        std::vector<std::string> argv{bundle.file("KalmoDesk"), "-useconfigxml",
                                      "-sessionclientname:" + person.name,
                                      "-transferlog:" + person.home.file("logs")};
        if (!number.empty())
            argv.push_back("-sid:" + number);
        ASSERT_TRUE(person.client.start(
            person.desk.command(argv, {"HOME=" + person.home.path(), "KMO_PACKAGER_IV=" + server.iv()}), false,
            person.home.file("stderr.txt")));
    }

    // Clicks the start page's button of that title and waits for the form.
    void startPageButton(Person& person, const std::string& title)
    {
        std::vector<AccessibleWidget> all;
        const auto button = person.desk.waitFor(
            [&](const auto& widgets) -> std::optional<AccessibleWidget> {
                for (const AccessibleWidget& w : widgets)
                    if (w.role == "push button" && w.onScreen() && w.name == "  " + title)
                        return w;
                return std::nullopt;
            },
            60000, &all);
        ASSERT_TRUE(button) << person.name << ": no button " << title << "\n" << dump(all) << person.logs();
        ASSERT_TRUE(person.desk.click(*button));
        ASSERT_TRUE(person.desk.waitFor([](const auto& widgets) { return findWidget(widgets, "push button", "Start"); }))
            << person.name << ": no form\n" << dump(person.desk.widgets());
    }

    // Waits for the server's line of the person's join: its client number
    // and session.
    void joined(Person& person)
    {
        ASSERT_TRUE(server.printed(" name=" + person.name)) << server.lines() << person.logs();
        const std::string lines = server.lines();
        const size_t at = lines.rfind(" name=" + person.name);
        const size_t client = lines.rfind(" client=", at);
        person.clientId = std::stoi(lines.substr(client + 8));
        const size_t session = lines.rfind(" session=", client);
        m.session = lines.substr(session + 9, client - session - 9);
    }

    // Alice opens a meeting from her start page: its button, then Return in
    // the form her name fills.
    void create(Person& person)
    {
        start(person);
        ASSERT_FALSE(HasFatalFailure());
        startPageButton(person, "Start a meeting");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(person.desk.key("Return"));
        joined(person);
    }

    // Bob joins it from his start page: its join button, the number, Return.
    void joinFromTheStartPage(Person& person)
    {
        start(person);
        ASSERT_FALSE(HasFatalFailure());
        startPageButton(person, "Attend a session");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(person.desk.type(m.session));
        ASSERT_TRUE(person.desk.key("Return"));
        const std::string session = m.session;
        joined(person);
        EXPECT_EQ(m.session, session);
    }

    // Carol joins with the number on her command line.
    void join(Person& person)
    {
        const std::string session = m.session;
        start(person, session);
        ASSERT_FALSE(HasFatalFailure());
        joined(person);
        EXPECT_EQ(m.session, session);
    }

    // Shows a page of the person's side bar by its button.
    void showPage(Person& person, const std::string& page)
    {
        const auto button =
            person.desk.waitFor([&](const auto& all) { return findWidget(all, "check box", page); });
        ASSERT_TRUE(button) << person.name << ": no page button " << page;
        ASSERT_TRUE(person.desk.click(*button));
    }

    // Waits until the person's participant tables name (or no longer
    // name) someone.
    void listsName(Person& person, const std::string& who, bool listed = true)
    {
        std::vector<AccessibleWidget> all;
        const auto seen = person.desk.waitFor(
            [&](const auto& widgets) -> std::optional<AccessibleWidget> {
                const auto cell = findWidget(widgets, "table cell", who);
                if (listed)
                    return cell;
                return cell ? std::nullopt : std::optional<AccessibleWidget>(AccessibleWidget{});
            },
            60000, &all);
        EXPECT_TRUE(seen) << person.name << (listed ? " does not list " : " still lists ") << who << "\n"
                          << dump(all);
    }

    // Types a chat line to everybody and waits until the other one's chat
    // history shows it in a block whose header names the sender; the
    // sender's own history heads it with the sender's own name too.
    void chat(Person& from, Person& to, const std::string& line)
    {
        showPage(from, "Chat");
        ASSERT_FALSE(HasFatalFailure());
        // The history is read-only text, which the accessibility bus shows as a
        // label; the input below it is the chat's one text field.
        const auto input = from.desk.waitFor([](const auto& all) { return after(all, "label", "Chat", "text"); });
        ASSERT_TRUE(input) << dump(from.desk.widgets());
        ASSERT_TRUE(from.desk.click(*input));
        ASSERT_TRUE(from.desk.type(line));
        ASSERT_TRUE(from.desk.key("Return"));
        showPage(to, "Chat");
        ASSERT_FALSE(HasFatalFailure());
        historyShows(to, line, from.name);
        historyShows(from, line, from.name);
    }
    // Waits until person's chat history shows line under a header naming
    // sender.
    void historyShows(Person& person, const std::string& line, const std::string& sender)
    {
        std::vector<AccessibleWidget> all;
        const auto history = person.desk.waitFor(
            [&](const auto& widgets) -> std::optional<AccessibleWidget> {
                const auto text = after(widgets, "label", "Chat", "label");
                if (!text)
                    return std::nullopt;
                // The line under its block's header, which names the sender.
                std::istringstream rows(text->text);
                std::string header;
                for (std::string row; std::getline(rows, row);) {
                    if (row == line && header.rfind(" " + sender + " \t", 0) == 0)
                        return text;
                    if (row.find('\t') != std::string::npos)
                        header = row;
                }
                return std::nullopt;
            },
            60000, &all);
        EXPECT_TRUE(history) << person.name << " does not show \"" << line << "\" from " << sender << "\n" << dump(all);
    }

    // Picks an entry of the chooser beside the label: its list opens on a
    // click and takes the entry's name as typed, as a user picks with the
    // keyboard.
    void choose(Person& person, const std::string& label, const std::string& entry)
    {
        const auto chooser = person.desk.waitFor([&](const auto& all) { return beside(all, label, "combo box"); });
        ASSERT_TRUE(chooser) << dump(person.desk.widgets());
        ASSERT_TRUE(person.desk.click(*chooser));
        const auto open = person.desk.waitFor([&](const auto& all) -> std::optional<AccessibleWidget> {
            for (const auto& w : all)
                if (w.role == "list item" && w.name == entry && w.onScreen() && w.x > 0)
                    return w;
            return std::nullopt;
        });
        ASSERT_TRUE(open) << dump(person.desk.widgets());
        ASSERT_TRUE(person.desk.type(entry));
        ASSERT_TRUE(person.desk.key("Return"));
    }

    // The person's visible client windows, xdotool's ids one a line; an
    // open menu is one of them.
    static std::string clientWindows(Person& person)
    {
        return person.desk.x().run({"xdotool", "search", "--onlyvisible", "--classname", "KalmoDesk"});
    }

    // Clicks what opens a menu and waits for the menu's window. Menus are
    // not on the accessibility bus: their entries are picked by the keyboard.
    void openMenu(Person& person, const AccessibleWidget& opener)
    {
        const std::string before = clientWindows(person);
        ASSERT_TRUE(person.desk.click(opener));
        ASSERT_TRUE(waitUntil([&] { return clientWindows(person).size() > before.size(); }, 60000, 100)) << before;
    }

    // Waits until the screen shows the xterm as check accepts it (a
    // screenshot that could not be taken shows nothing).
    bool showsXterm(Person& person, const std::function<bool(const XtermPicture&)>& check, XtermPicture& seen,
                    int timeoutMs = 60000)
    {
        return waitUntil(
            [&] {
                seen = xtermOn(person.desk.x());
                return check(seen);
            },
            timeoutMs, 100);
    }

    // The viewer's picture of Alice's screen, whose xterm it shows as seen:
    // her desktop as she sees it, at the xterm's scale, and her client's
    // window, where it is on her screen (it is minimised while she is
    // controlled), black, as the shipped settings share none of the
    // client's windows.
    void showsAlicesDesktop(Person& viewer, const XtermPicture& seen)
    {
        // Taken until it shows her desktop: xwd reads each visual's windows
        // apart, and a window closing meanwhile fails the screenshot.
        XtermPicture own;
        ASSERT_TRUE(showsXterm(alice, [](const XtermPicture& p) { return p.desktop > 100000; }, own))
            << describe(own) << "\n" << alice.desk.x().logs();
        XvfbSession::WindowFrame window;
        std::istringstream ids(clientWindows(alice));
        for (unsigned long id; ids >> id;) {
            const XvfbSession::WindowFrame frame = alice.desk.x().windowFrame(id);
            if (frame.width * frame.height > window.width * window.height)
                window = frame;
        }
        const double scale = double(seen.right - seen.left + 1) / (own.right - own.left + 1);
        XtermPicture view;
        EXPECT_TRUE(showsXterm(
            viewer, [&](const XtermPicture& p) { return p.desktop > 0.8 * scale * scale * double(own.desktop); },
            view))
            << viewer.name << "'s view " << describe(view) << "; Alice's screen " << describe(own);
        if (window.width < 100)
            return;
        // The middle of her client's window, where the viewer's last picture
        // shows it.
        const double at = double(view.right - view.left + 1) / (own.right - own.left + 1);
        const int x = view.left + static_cast<int>((window.x + window.width / 2 - own.left) * at);
        const int y = view.top + static_cast<int>((window.y + window.height / 2 - own.top) * at);
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx)
                EXPECT_TRUE(near(viewer.desk.x().pixel(x + dx, y + dy), 0, 24))
                    << viewer.name << " sees Alice's own window at " << x + dx << "," << y + dy << ": "
                    << std::hex << viewer.desk.x().pixel(x + dx, y + dy) << std::dec;
    }

    static Meeting* s_meeting;
    Meeting& m = *s_meeting;
    TempDir& bundle = m.bundle;
    LoopbackServerProcess& server = m.server;
    Person& alice = m.alice;
    Person& bob = m.bob;
    Person& carol = m.carol;
    ChildProcess& xterm = m.xterm;
};

Meeting* KalmoDeskMeeting::s_meeting = nullptr;

TEST_F(KalmoDeskMeeting, 1_AliceOpensBobJoinsTheyListEachOtherAndChat)
{
    // Alice opens a meeting and moderates; Bob joins it by its number.
    create(alice);
    ASSERT_FALSE(HasFatalFailure());
    joinFromTheStartPage(bob);
    ASSERT_FALSE(HasFatalFailure());
    showPage(alice, "Participants");
    showPage(bob, "Participants");
    ASSERT_FALSE(HasFatalFailure());
    listsName(alice, "Bob");
    listsName(bob, "Alice");
    {
        // Alice is the moderator in both lists.
        for (Person* person : {&alice, &bob}) {
            std::vector<AccessibleWidget> all;
            const auto moderator = person->desk.waitFor(
                [](const auto& widgets) -> std::optional<AccessibleWidget> {
                    const auto table = after(widgets, "label", "Moderators", "table");
                    if (!table)
                        return std::nullopt;
                    const auto cell = findWidget(widgets, "table cell", "Alice", indexOf(widgets, *table));
                    const auto next = findWidget(widgets, "table", "", indexOf(widgets, *table) + 1);
                    if (cell && (!next || indexOf(widgets, *cell) < indexOf(widgets, *next)))
                        return cell;
                    return std::nullopt;
                },
                60000, &all);
            EXPECT_TRUE(moderator) << person->name << "\n" << dump(all);
        }
    }
    ASSERT_FALSE(HasFailure());

    // A chat line each way, signed with the sender's name.
    chat(alice, bob, "Hello from Alice");
    ASSERT_FALSE(HasFatalFailure());
    chat(bob, alice, "Hello from Bob");
}

// Alice shares her desktop with an xterm on it: Bob sees it, and sees it
// change; what Bob types there later lands in a file.
TEST_F(KalmoDeskMeeting, 2_AliceSharesAndBobSeesHerXtermLive)
{
    std::string& typed = m.typed;
    typed = alice.home.file("typed.txt");
    ASSERT_TRUE(xterm.start(alice.desk.x().withDisplay({"xterm", "-geometry", "60x12+40+40", "-bg", "#2050a0", "-fg",
                                                         "white", "-e", "sh", "-c", "cat > '" + typed + "'"}),
                            false, alice.home.file("xterm.txt")));
    ASSERT_NE(alice.desk.x().waitForClient("sh"), 0u) << alice.desk.x().logs();
    char desktop[8];
    std::snprintf(desktop, sizeof desktop, "#%06X", DesktopBackground);
    int painted = -1;
    alice.desk.x().run({"xsetroot", "-solid", desktop}, &painted);
    ASSERT_EQ(painted, 0) << alice.desk.x().logs();
    showPage(alice, "Participants");
    ASSERT_FALSE(HasFatalFailure());
    choose(alice, "Presenter", "Alice");
    ASSERT_FALSE(HasFatalFailure());
    // Her own client asks her first, in its access dialog.
    const auto all = alice.desk.waitFor(
        [](const auto& widgets) { return findWidget(widgets, "push button", "All applications"); });
    ASSERT_TRUE(all) << dump(alice.desk.widgets());
    const auto accepted = std::chrono::steady_clock::now();
    ASSERT_TRUE(alice.desk.click(*all));

    XtermPicture seen;
    XtermPicture& original = m.original;
    ASSERT_TRUE(showsXterm(alice, [](const XtermPicture& p) { return p.background > 20000; }, original))
        << describe(original) << "\n" << alice.desk.x().logs();
    EXPECT_TRUE(showsXterm(bob, [&](const XtermPicture& p) { return p.background > original.background / 2; }, seen))
        << "Bob's view: " << describe(seen) << "; Alice's screen: " << describe(original);
    std::printf("Bob saw the shared xterm %lld ms after Alice accepted\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - accepted)
                                           .count()));
    showsAlicesDesktop(bob, seen);
    ASSERT_FALSE(HasFailure());

    // The view is live: a line Alice types in her xterm reaches it.
    const XtermPicture before = seen;
    ASSERT_TRUE(alice.desk.click((original.left + original.right) / 2, (original.top + original.bottom) / 2));
    ASSERT_TRUE(alice.desk.type("################"));
    ASSERT_TRUE(alice.desk.key("Return"));
    EXPECT_TRUE(showsXterm(bob, [&](const XtermPicture& p) { return p.light > before.light + 60; }, seen))
        << "before " << describe(before) << " after " << describe(seen);

    // The viewer's toolbar: at its original size the xterm is as wide as on
    // Alice's screen; fitted to the view again, as wide as before.
    const int fitted = seen.right - seen.left;
    const int full = original.right - original.left;
    ASSERT_LT(fitted, full - 20) << "Bob's view is not fitted: " << describe(seen);
    // The items' shipped texts.
    const auto toolItem = [&](const std::string& name) {
        return bob.desk.waitFor([name](const auto& widgets) -> std::optional<AccessibleWidget> {
            for (const AccessibleWidget& w : widgets)
                if (w.name == name && w.onScreen() && w.role != "label")
                    return w;
            return std::nullopt;
        });
    };
    const auto originalItem = toolItem("Original view");
    ASSERT_TRUE(originalItem) << dump(bob.desk.widgets());
    ASSERT_TRUE(bob.desk.click(*originalItem));
    EXPECT_TRUE(showsXterm(bob, [&](const XtermPicture& p) { return std::abs(p.right - p.left - full) <= 2; }, seen))
        << "original size: " << describe(seen) << "; Alice's screen: " << describe(original);
    const auto zoomItem = toolItem("Zoom view");
    ASSERT_TRUE(zoomItem) << dump(bob.desk.widgets());
    ASSERT_TRUE(bob.desk.click(*zoomItem));
    EXPECT_TRUE(showsXterm(bob, [&](const XtermPicture& p) { return std::abs(p.right - p.left - fitted) <= 2; }, seen))
        << "fitted again: " << describe(seen) << "; before: " << fitted;
    // Bob's screen with the toolbar, kept where KMO_E2E_SHOTS names.
    if (const char* shots = std::getenv("KMO_E2E_SHOTS"); shots && *shots) {
        std::filesystem::create_directories(shots);
        EXPECT_TRUE(bob.desk.x().screenshot(std::string(shots) + "/viewer-toolbar-bob.xwd"));
    }
}

// Alice makes Bob an active participant through his row's menu and gives
// him control; what he types in his view reaches her xterm.
TEST_F(KalmoDeskMeeting, 3_BobGetsControlAndTypesIntoAlicesXterm)
{
    const std::string& typed = m.typed;
    const XtermPicture& original = m.original;
    XtermPicture seen;
    showPage(alice, "Participants");
    ASSERT_FALSE(HasFatalFailure());
    const auto rowMenu = alice.desk.waitFor([](const auto& widgets) -> std::optional<AccessibleWidget> {
        const auto cell = findWidget(widgets, "table cell", "Bob");
        return cell ? findWidget(widgets, "table cell", "1", indexOf(widgets, *cell)) : std::nullopt;
    });
    ASSERT_TRUE(rowMenu) << dump(alice.desk.widgets());
    openMenu(alice, *rowMenu);
    ASSERT_FALSE(HasFatalFailure());
    // The row's menu: its third entry, "Make active", by the keyboard; the
    // chooser below then offers him.
    ASSERT_TRUE(alice.desk.key("Down Down Down Return"));
    choose(alice, "Remote control", "Bob");
    ASSERT_FALSE(HasFatalFailure());
    XtermPicture view;
    ASSERT_TRUE(showsXterm(bob, [&](const XtermPicture& p) { return p.background > original.background / 2; }, view))
        << describe(view) << "\n" << bob.desk.x().logs();
    ASSERT_TRUE(bob.desk.click((view.left + view.right) / 2, (view.top + view.bottom) / 2)) << describe(view);
    ASSERT_TRUE(bob.desk.type("typed by bob"));
    ASSERT_TRUE(bob.desk.key("Return"));
    EXPECT_TRUE(waitUntil([&] { return readFile(typed).find("typed by bob\n") != std::string::npos; }, 60000, 100))
        << "Alice's xterm got \"" << readFile(typed) << "\"\n-- Alice\n"
        << dump(alice.desk.widgets()) << "\n-- Bob\n" << dump(bob.desk.widgets());
    // And his view shows what he typed.
    EXPECT_TRUE(showsXterm(bob, [&](const XtermPicture& p) { return p.light > view.light + 60; }, seen))
        << "before " << describe(view) << " after " << describe(seen);
    // The sessions' logs tell of the sharing and the control; the grant
    // stopped no sharing.
    for (Person* person : {&alice, &bob}) {
        showPage(*person, "Information");
        ASSERT_FALSE(HasFatalFailure());
        std::vector<AccessibleWidget> all;
        const auto log = person->desk.waitFor(
            [](const auto& widgets) -> std::optional<AccessibleWidget> {
                for (const AccessibleWidget& w : widgets)
                    if (w.text.find("Screen sharing of Alice accepted") != std::string::npos)
                        return w;
                return std::nullopt;
            },
            60000, &all);
        ASSERT_TRUE(log) << person->name << "\n" << dump(all);
        EXPECT_EQ(log->text.find("Screen sharing of Alice stopped"), std::string::npos) << person->name << ": "
                                                                                        << log->text;
        showPage(*person, "Participants");
        ASSERT_FALSE(HasFatalFailure());
    }
}

// Carol joins late and sees the current picture; Bob's client dies and he
// leaves every list; Alice's xterm closes and Carol sees her bare desktop.
TEST_F(KalmoDeskMeeting, 4_CarolJoinsLateAndSeesThePictureBobIsKilledAndLeavesTheLists)
{
    const XtermPicture& original = m.original;
    XtermPicture seen;
    // Carol sees the current picture, typed lines and all.
    XtermPicture current;
    ASSERT_TRUE(
        showsXterm(bob, [&](const XtermPicture& p) { return p.background > original.background / 2; }, current))
        << describe(current) << "\n" << bob.desk.x().logs();
    join(carol);
    ASSERT_FALSE(HasFatalFailure());
    const auto joined = std::chrono::steady_clock::now();
    EXPECT_TRUE(showsXterm(
        carol,
        [&](const XtermPicture& p) { return p.background > original.background / 2 && p.light + 30 > current.light; },
        seen))
        << "Carol's view " << describe(seen) << "; Bob's " << describe(current);
    std::printf("Carol saw the current picture %lld ms after her join\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - joined)
                                           .count()));
    showsAlicesDesktop(carol, seen);
    showPage(carol, "Participants");
    ASSERT_FALSE(HasFatalFailure());
    listsName(carol, "Bob");
    listsName(alice, "Carol");
    ASSERT_FALSE(HasFailure());

    // Bob's client is killed: after the linger time he leaves every list.
    ASSERT_EQ(kill(bob.client.pid(), SIGKILL), 0);
    const std::string left = " client=" + std::to_string(bob.clientId);
    std::string line;
    EXPECT_TRUE(server.waitForLine(
        [&](const std::string& l) {
            return l.rfind("left ", 0) == 0 && l.size() > left.size() &&
                   l.compare(l.size() - left.size(), left.size(), left) == 0;
        },
        line))
        << server.lines();
    listsName(alice, "Bob", false);
    listsName(carol, "Bob", false);
    ASSERT_FALSE(HasFailure());

    // Alice's xterm closes: no other program's window is left on her
    // desktop, and the shipped settings share none of her client's. Carol
    // sees the bare desktop's colour, not black (her panes may have moved
    // since, so the view's size is not compared).
    xterm.stop();
    XtermPicture bare;
    EXPECT_TRUE(showsXterm(carol, [&](const XtermPicture& p) { return p.background == 0 && p.desktop > 100000; },
                           bare))
        << "Carol's view of Alice's bare desktop " << describe(bare) << "; with the xterm " << describe(seen);
}

// Alice, the moderator, ends the meeting with her File menu's "Close
// Session": her client ends, and Carol's window tells her the session has
// ended, its participant lists gone.
TEST_F(KalmoDeskMeeting, 5_AliceClosesTheSessionAndCarolsWindowSaysItEnded)
{
    std::vector<AccessibleWidget> all;
    const auto file = alice.desk.waitFor(
        [](const auto& widgets) -> std::optional<AccessibleWidget> {
            const auto bar = findWidget(widgets, "menu bar", "");
            return bar ? findWidget(widgets, "menu item", "File", indexOf(widgets, *bar)) : std::nullopt;
        },
        60000, &all);
    ASSERT_TRUE(file) << dump(all);
    openMenu(alice, *file);
    ASSERT_FALSE(HasFatalFailure());
    // Its last entry, "Close Session".
    ASSERT_TRUE(alice.desk.key("Up Return"));
    EXPECT_EQ(alice.client.wait(60000), 0) << alice.logs();
    EXPECT_TRUE(waitUntil([&] { return clientWindows(alice).empty(); }, 60000, 100)) << "Alice's windows stay";

    // Carol's window shows the end page and no participant any more.
    const std::string ended = "The session has ended. Thank you for taking part.";
    const auto told = carol.desk.waitFor(
        [&](const auto& widgets) -> std::optional<AccessibleWidget> {
            const auto text = findWidget(widgets, "label", ended);
            if (!text || findWidget(widgets, "table cell", "Carol") || findWidget(widgets, "table cell", "Alice"))
                return std::nullopt;
            return text;
        },
        60000, &all);
    EXPECT_TRUE(told) << "Carol was not told the session ended\n" << dump(all) << carol.logs();
    EXPECT_TRUE(carol.client.running()) << carol.logs();
}

}  // namespace
