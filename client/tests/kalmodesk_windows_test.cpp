// The KalmoDesk program driven through its windows as a user drives it,
// against kmo_loopback_server running as a process of its own: a private
// Xvfb with openbox and an accessibility bus, clicks and keys on the real
// widgets, every text read from the widgets that show it, checked against
// the shipped language file and against the form's log line, and a
// screenshot of each kept (in KMO_E2E_SHOTS, else "kalmodesk-windows-shots"
// in the working folder).
//
// CI runs the cases a user meets first; KMO_CLIENT_E2E_FULL=1 adds the
// others (each further refusal row, the 60 s connect time-out).
//
// An automatic update: the server asks the client for one, the client
// takes it from a loopback HTTPS host (its signature checked), replaces
// its own program file and restarts, the session password handed over
// through a keyring daemon on the desktop's private session bus.

#include "AccessibleDesktop.h"
#include "FFLocalizedText.h"
#include "LoopbackServerProcess.h"
#include "PeerProcess.h"
#include "UpdatePackageFixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace FSpace::Testing;

namespace {

// The shipped English text of a key.
std::string shipped(const std::string& key)
{
    static const bool loaded = [] {
        FSpace::FFLocalizedText::setPreferredLanguagesSource(
            [] { return FSpace::FFLocalizedText::PreferredLanguages{"en"}; });
        FSpace::FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        return true;
    }();
    (void)loaded;
    return FSpace::FFLocalizedText::shared()->stringForKey(key);
}

bool fullRun()
{
    const char* full = std::getenv("KMO_CLIENT_E2E_FULL");
    return full && std::string(full) == "1";
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The first widget on the screen of role whose name, blanks aside, is name.
std::optional<AccessibleWidget> shown(const std::vector<AccessibleWidget>& widgets, const std::string& role,
                                      const std::string& name)
{
    for (const AccessibleWidget& widget : widgets)
        if (widget.role == role && widget.onScreen() && trimmed(widget.name) == name)
            return widget;
    return std::nullopt;
}

std::string dump(const std::vector<AccessibleWidget>& widgets)
{
    std::string out;
    for (const auto& w : widgets)
        if (w.onScreen())
            out += std::string(static_cast<size_t>(w.depth), ' ') + w.role + " '" + w.name + "'\n";
    return out;
}

// The user's default name in the form: the GECOS name up to its first
// ",", else the login name.
std::string defaultUserName()
{
    const passwd* user = ::getpwuid(::getuid());
    if (!user)
        return std::string();
    const std::string gecos = user->pw_gecos ? user->pw_gecos : "";
    const std::string name = gecos.substr(0, gecos.find(','));
    return name.empty() ? std::string(user->pw_name) : name;
}

class KalmoDeskWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(desk.start()) << desk.logs();
        const std::error_code error = copyKalmoDesk(bundle);
        ASSERT_FALSE(error) << error.message();
        std::filesystem::create_directories(logFolder());
    }
    void TearDown() override
    {
        client.stop();
        server.process().stop();
        desk.stop();
    }

    std::string logFolder() const { return home.file("logs"); }

    // The server with these options; the program's configuration names it.
    void startServer(const std::vector<std::string>& options = {})
    {
        ASSERT_TRUE(server.start(home.file("server.txt"), options))
            << server.lines() << readFile(home.file("server.txt"));
        ASSERT_TRUE(writeFile(bundle.file("moduleconfig.xml"), server.moduleConfig()));
    }

    void launch(const std::vector<std::string>& arguments, bool stdoutPipe = false,
                const std::vector<std::string>& environment = {}, const std::vector<std::string>& wrapper = {})
    {
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {bundle.file("KalmoDesk"), "-useconfigxml", "-transferlog:" + logFolder()});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> variables{"HOME=" + home.path(), "KMO_PACKAGER_IV=" + server.iv()};
        variables.insert(variables.end(), environment.begin(), environment.end());
        ASSERT_TRUE(client.start(desk.command(argv, variables), stdoutPipe, home.file("stderr.txt")));
    }

    // The next case's logs are its own: the debug lines that the program
    // also writes to its standard error included.
    void clearLogs()
    {
        std::filesystem::remove_all(logFolder());
        std::filesystem::create_directories(logFolder());
        std::filesystem::remove(home.file("stderr.txt"));
    }

    // The program's logs and the session's log books, then its standard error.
    std::string logs() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(logFolder(), error))
            if (entry.is_regular_file())
                all += readFile(entry.path().string());
        return all + readFile(home.file("stderr.txt"));
    }

    // Waits for a widget of role named text; fails the case without it.
    std::optional<AccessibleWidget> waitForShown(const std::string& role, const std::string& text,
                                                 int timeoutMs = 60000)
    {
        std::vector<AccessibleWidget> all;
        const auto found = desk.waitFor([&](const auto& widgets) { return shown(widgets, role, text); }, timeoutMs,
                                        &all);
        EXPECT_TRUE(found) << "no " << role << " \"" << text << "\" on the screen\n" << dump(all) << logs();
        return found;
    }

    bool clickOn(const std::string& role, const std::string& text)
    {
        const auto widget = waitForShown(role, text);
        return widget && desk.click(*widget);
    }

    // The screen, kept as <name>.png. Right after a window maps or goes the
    // X server may refuse the root's picture (BadMatch) for a moment: the
    // shot is taken once the server gives it.
    void keepScreenshot(const std::string& name)
    {
        const char* chosen = std::getenv("KMO_E2E_SHOTS");
        const std::string folder = chosen && *chosen ? chosen : "kalmodesk-windows-shots";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        const std::string path = folder + "/" + name + ".png";
        std::string output;
        const bool taken = waitUntil(
            [&] {
                int status = -1;
                output = desk.x().run({"sh", "-c",
                                       "xwd -root -silent -out \"$0.xwd\" 2>&1 && convert \"xwd:$0.xwd\" \"png:$0\" "
                                       "2>&1; code=$?; rm -f \"$0.xwd\"; exit $code",
                                       path},
                                      &status, 60000);
                return status == 0;
            },
            30000, 100);
        EXPECT_TRUE(taken) << name << ": " << output;
        EXPECT_GT(std::filesystem::file_size(path, error), 0u) << path;
    }

    // The form's failure: its error and hint texts, as the shipped file has
    // them, in the form's log line, then in the widgets on the screen
    // (unless the window is about to go) and a screenshot.
    void expectFormFailure(const std::string& errorKey, const std::string& hintKey, const std::string& shot,
                           bool windowStays = true)
    {
        const std::string error = shipped(errorKey);
        const std::string hint = hintKey.empty() ? std::string() : shipped(hintKey);
        ASSERT_FALSE(error.empty()) << errorKey;
        const std::string line = "Join failed. Error: " + error + ", Hint: " + hint;
        EXPECT_TRUE(waitUntil([&] { return logs().find(line) != std::string::npos; }, 60000, 50))
            << line << "\n" << logs();
        if (!windowStays) {
            keepScreenshot(shot);
            return;
        }
        waitForShown("label", error);
        if (!hint.empty())
            waitForShown("label", hint);
        keepScreenshot(shot);
    }

    // The KalmoDesk windows on the screen, one a line.
    std::string windows() { return desk.x().run({"xdotool", "search", "--onlyvisible", "--class", "KalmoDesk"}); }

    // Goes from the start page to the join form and asks to join number.
    void joinFromTheStartPage(const std::string& number)
    {
        ASSERT_TRUE(clickOn("push button", shipped("WINDOW_MAC_START_BTN_JOINSESSION")));
        ASSERT_TRUE(waitForShown("push button", shipped("VIEWERCLIENT_BTN_START")));
        // The number field has the focus.
        ASSERT_TRUE(desk.type(number));
        ASSERT_TRUE(desk.key("Return"));
    }

    TempDir home{"kalmodesk-windows-home"};
    TempDir bundle{"kalmodesk-windows-bundle"};
    AccessibleDesktop desk;
    LoopbackServerProcess server;
    ChildProcess client;
};

TEST_F(KalmoDeskWindows, TheStartPagesConferenceButtonAndReturnCreateASessionUnderTheUsersName)
{
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    launch({});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForShown("push button", shipped("WINDOW_MAC_START_BTN_JOINSESSION")));
    keepScreenshot("create-start-page");
    ASSERT_TRUE(clickOn("push button", shipped("WINDOW_MAC_START_BTN_CONFERENCE_START")));
    ASSERT_TRUE(waitForShown("push button", shipped("VIEWERCLIENT_BTN_START")));
    ASSERT_TRUE(desk.key("Return"));
    const std::string name = defaultUserName();
    ASSERT_FALSE(name.empty());
    std::string line;
    ASSERT_TRUE(server.waitForLine([](const std::string& l) { return l.rfind("joined ", 0) == 0; }, line))
        << server.lines() << logs();
    EXPECT_NE(line.find(" client=1 "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.find(" name=") + 6), name) << line;
    const size_t at = line.find(" session=") + 9;
    const std::string session = line.substr(at, line.find(' ', at) - at);
    EXPECT_NE(session, std::to_string(LoopbackServerProcess::Session)) << "a new session, not the held one";
    // Its creator moderates: the layout is the side bar titled by the session.
    int status = -1;
    const std::string found = desk.x().run(
        {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Session " + session + "$"}, &status, 60000);
    EXPECT_EQ(status, 0) << found << logs();
    keepScreenshot("create-session");
}

TEST_F(KalmoDeskWindows, APasswordIsAskedInTheFormAWrongOneRefusedAndTheRightOneJoins)
{
    startServer({"--password=Pass-4711"});
    ASSERT_FALSE(HasFatalFailure());
    launch({});
    ASSERT_FALSE(HasFatalFailure());
    joinFromTheStartPage(std::to_string(LoopbackServerProcess::Session));
    ASSERT_FALSE(HasFatalFailure());
    expectFormFailure("ERROR_PASSWORDREQUIRED", "ERROR_HINT_PASSWORDREQUIRED", "password-required");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForShown("password text", ""));
    // Typed at once: the password field has the focus.
    ASSERT_TRUE(desk.type("wrong"));
    ASSERT_TRUE(desk.key("Return"));
    expectFormFailure("ERROR_INVALIDPASSWORD", "ERROR_HINT_INVALIDPASSWORD", "password-invalid");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(server.lines().find("joined "), std::string::npos) << server.lines();
    ASSERT_TRUE(desk.key("ctrl+a"));
    ASSERT_TRUE(desk.type("Pass-4711"));
    ASSERT_TRUE(desk.key("Return"));
    EXPECT_TRUE(server.printed(" name=" + defaultUserName())) << server.lines() << logs();
    EXPECT_TRUE(client.running()) << logs();
    keepScreenshot("password-joined");
}

// Each refusal's row: its texts in the idle form, which stays, and no error
// window beside it repeating them.
TEST_F(KalmoDeskWindows, ARefusedJoinShowsItsRowsTextsInTheIdleFormAlone)
{
    struct Case {
        std::vector<std::string> options;
        std::string number;
        const char* errorKey;
        const char* hintKey;
        bool everyRun;
        const char* shot;
    };
    const std::string held = std::to_string(LoopbackServerProcess::Session);
    const std::vector<Case> cases = {
        // 7 has no row: the fallback.
        {{"--refuse-join=7"}, held, "ERROR_CONNECTING", "ERROR_HINT_CONNECTING", true, "refused-7"},
        {{"--refuse-join=1"}, held, "VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID", false,
         "refused-1"},
        {{"--refuse-join=5"}, held, "VIEWERCLIENT_ERROR_SESSIONFULL", "ERROR_HINT_SESSIONFULL", false, "refused-5"},
        // 9's text is the description's, which has none: the fallback too.
        {{"--refuse-join=9"}, held, "ERROR_CONNECTING", "ERROR_HINT_CONNECTING", false, "refused-9"},
        // A number the server does not hold.
        {{}, "555555", "VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID", false, "unknown-number"},
    };
    bool ran = false;
    for (const Case& c : cases) {
        if (!c.everyRun && !fullRun())
            continue;
        ran = true;
        SCOPED_TRACE(c.shot);
        startServer(c.options);
        ASSERT_FALSE(HasFatalFailure());
        launch({});
        ASSERT_FALSE(HasFatalFailure());
        joinFromTheStartPage(c.number);
        ASSERT_FALSE(HasFatalFailure());
        expectFormFailure(c.errorKey, c.hintKey, c.shot);
        ASSERT_FALSE(HasFatalFailure());
        // Idle: the join button is back; the form alone shows.
        EXPECT_TRUE(waitForShown("push button", shipped("VIEWERCLIENT_BTN_START")));
        const std::string open = windows();
        EXPECT_EQ(std::count(open.begin(), open.end(), '\n'), 1) << open;
        EXPECT_TRUE(client.running());
        EXPECT_EQ(logs().find("Language Value \"\" not found!"), std::string::npos) << logs();
        EXPECT_EQ(server.lines().find("joined "), std::string::npos) << server.lines();
        client.stop();
        server.process().stop();
        clearLogs();
    }
    if (!ran)
        GTEST_SKIP() << "KMO_CLIENT_E2E_FULL=1 runs the other rows";
}

// Nothing listens at the server's address: the form counts the seconds, and
// after the shipped 60 s the alert says the session was aborted.
TEST_F(KalmoDeskWindows, NothingListeningCountsTheSecondsThenShowsTheAlert)
{
    if (!fullRun())
        GTEST_SKIP() << "KMO_CLIENT_E2E_FULL=1 runs it (the shipped 60 s)";
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    server.process().stop();
    launch({});
    ASSERT_FALSE(HasFatalFailure());
    joinFromTheStartPage(std::to_string(LoopbackServerProcess::Session));
    ASSERT_FALSE(HasFatalFailure());
    // "Connecting... Connection time: <seconds> sec" from the 5th second on.
    const std::string counting =
        shipped("WINDOW_MAC_SESSION_STATE_CONNECTING") + " " + shipped("SESSION_LIST_CLIENT_CONNTIME") + " ";
    std::vector<AccessibleWidget> all;
    const auto status = desk.waitFor(
        [&](const auto& widgets) -> std::optional<AccessibleWidget> {
            for (const AccessibleWidget& w : widgets)
                if (w.role == "label" && w.onScreen() && w.name.rfind(counting, 0) == 0 &&
                    w.name.size() > counting.size() + 4 && w.name.compare(w.name.size() - 4, 4, " sec") == 0)
                    return w;
            return std::nullopt;
        },
        30000, &all);
    ASSERT_TRUE(status) << dump(all) << logs();
    const int seconds = std::atoi(status->name.c_str() + counting.size());
    EXPECT_GE(seconds, 5) << status->name;
    EXPECT_LT(seconds, 60) << status->name;
    keepScreenshot("nothing-listening-counting");
    // The form's own 60 s end it, with its one alert: a connection that never
    // was is not reported lost, and the count does not start again.
    const auto joined = std::chrono::steady_clock::now();
    int found = -1;
    const std::string alert =
        desk.x().run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Alert"}, &found, 90000);
    EXPECT_EQ(found, 0) << alert << logs();
    EXPECT_LT(std::chrono::steady_clock::now() - joined, std::chrono::seconds(70 - seconds));
    EXPECT_NE(logs().find("Document: the connection timed out"), std::string::npos) << logs();
    const std::vector<AccessibleWidget> now = desk.widgets();
    for (const char* lost : {"ERROR_CONNECTION_LOST", "ERROR_RECONNECTING"})
        EXPECT_FALSE(shown(now, "label", shipped(lost))) << lost << "\n" << dump(now);
    keepScreenshot("nothing-listening-alert");
}

// "-sid" with a number that is none joins nothing: the form says so, and
// the client, started to join, ends 1.5 s later. A number too large for a
// session number is none either: it opens no meeting of its own.
TEST_F(KalmoDeskWindows, AnInvalidSessionNumberGivenToJoinShowsItsTextsAndEndsTheClient)
{
    for (const std::string& argument :
         {std::string("-sid:abc"), std::string("-sid:"), std::string("-sid:99999999999999999999999")}) {
        SCOPED_TRACE(argument);
        startServer();
        ASSERT_FALSE(HasFatalFailure());
        launch({argument, "-sessionclientname:Ann Lee"});
        ASSERT_FALSE(HasFatalFailure());
        expectFormFailure("VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID",
                          argument == "-sid:" ? "sid-empty" : argument == "-sid:abc" ? "sid-abc" : "sid-too-long",
                          false);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(client.wait(60000), 0) << logs();
        EXPECT_NE(logs().find("Terminating app after failure to join remote session"), std::string::npos) << logs();
        EXPECT_EQ(logs().find("Document: joining session"), std::string::npos) << logs();
        // The client has ended: a link it had opened would have been reported
        // closed by now.
        EXPECT_FALSE(server.printed("link ", 2000)) << server.lines();
        server.process().stop();
        clearLogs();
    }
}

TEST_F(KalmoDeskWindows, AnUnknownArgumentIsNamedOnStandardErrorAndTheStartPageShows)
{
    startServer();
    ASSERT_FALSE(HasFatalFailure());
    launch({"--no-such-option"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(waitForShown("push button", shipped("WINDOW_MAC_START_BTN_JOINSESSION")));
    EXPECT_NE(readFile(home.file("stderr.txt")).find("KalmoDesk: unknown argument ignored: --no-such-option"),
              std::string::npos)
        << readFile(home.file("stderr.txt"));
    keepScreenshot("unknown-argument");
}

TEST_F(KalmoDeskWindows, HelpPrintsTheOptionsAndEndsWithoutAWindow)
{
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        launch({option}, true);
        ASSERT_FALSE(HasFatalFailure());
        std::string printed;
        for (std::string line; client.readLine(line, 30000);)
            printed += line + "\n";
        EXPECT_EQ(client.wait(60000), 0);
        EXPECT_EQ(printed.rfind("Usage: " + bundle.file("KalmoDesk") + " [option]...\n", 0), 0u) << printed;
        EXPECT_NE(printed.find("  -sid:NUMBER "), std::string::npos) << printed;
        EXPECT_NE(printed.find("  -h, --help "), std::string::npos) << printed;
        // No application began: no log, no window.
        EXPECT_EQ(logs(), "");
        EXPECT_EQ(windows(), "");
    }
}

// The update host, the keyring and the client's environment for an update.
class KalmoDeskUpdate : public KalmoDeskWindows {
protected:
    void SetUp() override
    {
        KalmoDeskWindows::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(updates.start());
        // The client trusts the update host's CA through its root's bundle.
        std::filesystem::create_directories(root.file("etc/ssl/certs"));
        ASSERT_TRUE(writeFile(root.file("etc/ssl/certs/ca-certificates.crt"), readFile(updates.caFile())));
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        ASSERT_EQ(::chmod(bundle.file("KalmoDesk").c_str(), 0750), 0);
        program = readFile(bundle.file("KalmoDesk"));
        ASSERT_FALSE(program.empty());
    }
    void TearDown() override
    {
        // The restarted client is the old one's child, not the test's.
        if (restarted > 0 && ::kill(restarted, SIGTERM) == 0)
            EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(restarted)); },
                                  30000, 20));
        keyring.stop();
        KalmoDeskWindows::TearDown();
    }

    std::string runtime() const { return home.file("runtime"); }
    std::vector<std::string> environment() const
    {
        return {"KMO_UPDATE_SIGNING_KEY=" + updates.key().publicKeyHex(), "KMO_ROOT_PREFIX=" + root.path(),
                "XDG_RUNTIME_DIR=" + runtime()};
    }

    // gnome-keyring's secret service on the desktop's bus.
    void startKeyring()
    {
        ASSERT_TRUE(keyring.start(desk.command({"gnome-keyring-daemon", "--foreground", "--components=secrets"},
                                               {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime()}),
                                  false, home.file("keyring.txt")));
        const auto owned = [&] {
            return desk.x()
                       .run(desk.command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                          "string:org.freedesktop.secrets"}))
                       .find("boolean true") != std::string::npos;
        };
        ASSERT_TRUE(waitUntil(owned, 30000, 100)) << readFile(home.file("keyring.txt"));
    }

    // The items of the restart schema the keyring holds.
    std::string restartItems()
    {
        return desk.x().run(desk.command({"secret-tool", "search", "--all", "xdg:schema",
                                          "com.kalmo.KalmoDesk.UpdateRestart"},
                                         {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime()}));
    }

    struct stat programStat()
    {
        struct stat status {};
        EXPECT_EQ(::stat(bundle.file("KalmoDesk").c_str(), &status), 0);
        return status;
    }

    UpdatePackageFixture updates;
    TempDir root{"kalmodesk-update-root"};
    ChildProcess keyring;
    std::string program;  // the copy's bytes before the update
    pid_t restarted = -1;
};

// The server asks for the update after the password let the client in: the
// program file is replaced (a new file, the old mode), and the restarted
// client joins with the name, the number and the password it was given,
// the record and the keyring item gone.
TEST_F(KalmoDeskUpdate, ASha256SignedUpdateReplacesTheProgramAndTheRestartedClientJoinsWithThePassword)
{
    startKeyring();
    ASSERT_FALSE(HasFatalFailure());
    const std::string package = program + "\nupdated by the loopback host\n";
    ASSERT_TRUE(updates.publish("KalmoDesk-next", package));
    startServer({"--password=Up-4711", "--update-url=" + updates.url("KalmoDesk-next")});
    ASSERT_FALSE(HasFatalFailure());
    const struct stat before = programStat();
    launch({"-sid:" + std::to_string(LoopbackServerProcess::Session), "-sessionclientname:Ann Lee"}, false,
           environment());
    ASSERT_FALSE(HasFatalFailure());
    const auto password = waitForShown("password text", "");
    ASSERT_TRUE(password);
    ASSERT_TRUE(desk.click(*password));
    ASSERT_TRUE(desk.type("Up-4711"));
    ASSERT_TRUE(desk.key("Return"));
    // The old client ends once its successor runs.
    EXPECT_EQ(client.wait(120000), 0) << logs();
    const std::string spawned = "Document: the updated client runs as process ";
    const std::string log = logs();
    const size_t at = log.find(spawned);
    ASSERT_NE(at, std::string::npos) << log;
    restarted = static_cast<pid_t>(std::stol(log.substr(at + spawned.size())));
    std::string line;
    ASSERT_TRUE(server.waitForLine([](const std::string& l) { return l.rfind("joined ", 0) == 0; }, line, 120000))
        << server.lines() << logs();
    EXPECT_EQ(line.substr(line.find(" name=") + 6), "Ann Lee") << line;
    EXPECT_NE(line.find("session=" + std::to_string(LoopbackServerProcess::Session)), std::string::npos) << line;
    EXPECT_NE(logs().find("Document: resuming after the update"), std::string::npos) << logs();
    const struct stat after = programStat();
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    EXPECT_EQ(readFile(bundle.file("KalmoDesk")), package);
    EXPECT_FALSE(std::filesystem::exists(runtime() + "/kalmo/info.xml"));
    EXPECT_EQ(restartItems(), "");
    keepScreenshot("update-rejoined");
}

// An update that must not be put in place: the form says why and the
// program file stays as it was.
TEST_F(KalmoDeskUpdate, AnUpdateThatFailsItsChecksLeavesTheProgramAsItWas)
{
    // The ELF header's machine field (e_machine, bytes 18 and 19).
    std::string foreign = program;
    foreign[18] = static_cast<char>(0xB7);  // AArch64
    foreign[19] = 0;
    const std::string signatureFailed = "Update signature check failed";
    const std::string notInstalled = "Cannot overwrite the App with the received updated file";
    struct Case {
        const char* name;
        std::function<bool(UpdatePackageFixture&)> publish;
        std::string failure;
        bool readOnly;
    };
    const std::vector<Case> cases = {
        {"sha1",
         [&](UpdatePackageFixture& u) {
             return u.put("KalmoDesk-next", program) &&
                    u.put("KalmoDesk-next.sig", u.key().sign(program, "-sha1"));
         },
         signatureFailed, false},
        {"unsigned", [&](UpdatePackageFixture& u) { return u.put("KalmoDesk-next", program); }, signatureFailed,
         false},
        {"not-elf", [](UpdatePackageFixture& u) { return u.publish("KalmoDesk-next", "#!/bin/sh\necho updated\n"); },
         notInstalled, false},
        {"foreign-machine", [&](UpdatePackageFixture& u) { return u.publish("KalmoDesk-next", foreign); },
         notInstalled, false},
        // Its folder mounted read-only (root writes anywhere else).
        {"read-only", [&](UpdatePackageFixture& u) { return u.publish("KalmoDesk-next", program + "\n"); },
         notInstalled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updates.remove("KalmoDesk-next");
        updates.remove("KalmoDesk-next.sig");
        ASSERT_TRUE(c.publish(updates));
        startServer({"--update-url=" + updates.url("KalmoDesk-next")});
        ASSERT_FALSE(HasFatalFailure());
        const struct stat before = programStat();
        std::vector<std::string> wrapper;
        if (c.readOnly)
            wrapper = {"unshare", "-m", "sh", "-c",
                       "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                       bundle.path()};
        launch({"-sid:" + std::to_string(LoopbackServerProcess::Session), "-sessionclientname:Ann Lee"}, false,
               environment(), wrapper);
        ASSERT_FALSE(HasFatalFailure());
        const std::string line = "failedAutoUpdate: " + c.failure;
        EXPECT_TRUE(waitUntil([&] { return logs().find(line) != std::string::npos; }, 120000, 50))
            << line << "\n" << logs();
        if (c.readOnly)
            EXPECT_NE(logs().find("Read-only file system"), std::string::npos) << logs();
        waitForShown("label", c.failure);
        keepScreenshot(std::string("update-") + c.name);
        EXPECT_TRUE(client.running()) << logs();
        const struct stat after = programStat();
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0750u);
        EXPECT_EQ(readFile(bundle.file("KalmoDesk")), program);
        EXPECT_EQ(server.lines().find("joined "), std::string::npos) << server.lines();
        client.stop();
        server.process().stop();
        clearLogs();
    }
}

}  // namespace
