// The installer's rules without a toolkit: command line, user, places,
// message bodies, events and timing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "DHAgentClient.h"
#include "FSysRoot.h"
#include "InstallerEvents.h"
#include "InstallerRules.h"
#include "LogCapture.h"

using namespace FSpace;

namespace {

// One command line and what it must yield. An empty bundle stands for the program outside any
// bundle; it matters for the mode only, while gui and folder come from the arguments alone.
struct SwitchCase {
    std::vector<std::string> arguments;
    std::optional<std::string> bundle;
    InstallerMode mode;
    bool gui;
    std::optional<std::string> folder;
};

// The first word is the program's name. A -gui without a value keeps the window, and of two -gui
// switches the last one counts. In "-basedirectory -install -gui NO" the word -install is taken as
// the value of -basedirectory, so the mode stays Update.
TEST(InstallerSwitches, ModeGuiAndFolderFromTheCommandLine)
{
    const std::string app = "/d/KmoSetupApp.app";
    const std::vector<SwitchCase> cases = {
        {{"p", "-uninstall", "YES"}, app, InstallerMode::Uninstall, true, std::nullopt},
        {{"p", "-install", "x"}, app, InstallerMode::Install, true, std::nullopt},
        {{"p"}, app, InstallerMode::Update, true, std::nullopt},
        {{"p", "-gui", "NO"}, app, InstallerMode::Update, false, std::nullopt},
        {{"p", "-gui", "no"}, app, InstallerMode::Update, false, std::nullopt},
        {{"p", "-gui", "0"}, app, InstallerMode::Update, false, std::nullopt},
        {{"p", "-gui", ""}, app, InstallerMode::Update, false, std::nullopt},
        {{"p", "-gui", "YES"}, app, InstallerMode::Update, true, std::nullopt},
        {{"p", "-gui", "true"}, app, InstallerMode::Update, true, std::nullopt},
        {{"p", "-gui", "7"}, app, InstallerMode::Update, true, std::nullopt},
        {{"p", "-install", "YES", "-gui"}, app, InstallerMode::Install, true, std::nullopt},
        {{"p", "-gui", "NO", "-gui", "YES"}, app, InstallerMode::Update, true, std::nullopt},
        {{"p", "-install", "YES", "-folder", "/a b"}, app, InstallerMode::Install, true, "/a b"},
        // What the service starts for an update.
        {{"p", "-servicename", "KalmoRemoteservice", "-basedirectory", "/usr/libexec/kalmo/", "-gui", "NO"},
         app, InstallerMode::Update, false, std::nullopt},
        // Unknown switches take their value along, never a known switch's.
        {{"p", "-basedirectory", "-install", "-gui", "NO"}, app, InstallerMode::Update, false, std::nullopt},
        {{"p", "stray", "-install", "1"}, app, InstallerMode::Install, true, std::nullopt},
        {{"p"}, std::string("/d/KmoUninstaller.app"), InstallerMode::Uninstall, true, std::nullopt},
        {{"p"}, std::nullopt, InstallerMode::Update, true, std::nullopt},
    };
    for (const SwitchCase& c : cases) {
        // The brackets keep an empty argument visible: -gui with an empty value is traced as
        // [p][-gui][].
        std::string shown;
        for (const std::string& a : c.arguments) {
            shown += "[" + a + "]";
        }
        SCOPED_TRACE(shown + " in " + c.bundle.value_or("(none)"));
        const InstallerSwitches switches = InstallerSwitches::parse(c.arguments);
        // The bundle enters only here, after parsing: without a mode switch, KmoUninstaller.app
        // means Uninstall and KmoSetupApp.app means Update.
        EXPECT_EQ(switches.mode(c.bundle), c.mode);
        EXPECT_EQ(switches.runWithGUI(), c.gui);
        EXPECT_EQ(switches.folder, c.folder);
    }
}

// Only the first unknown switch is kept, so "-x -y" reports -x. The service's -servicename and
// -basedirectory pass as known although they set nothing checked here. The number of hyphens
// matters: --install is unknown.
TEST(InstallerSwitches, HelpAndTheFirstUnknownSwitch)
{
    const struct {
        std::vector<std::string> arguments;
        bool help;
        std::optional<std::string> unknown;
    } cases[] = {
        {{"p", "--help"}, true, std::nullopt},
        {{"p", "-install", "YES", "-h"}, true, std::nullopt},
        {{"p", "-servicename", "KalmoRemoteservice", "-basedirectory", "/x", "-gui", "NO"}, false, std::nullopt},
        {{"p", "-instal", "YES", "-gui", "NO"}, false, std::string("-instal")},
        {{"p", "-gui", "NO", "-x", "-y"}, false, std::string("-x")},
        {{"p", "--install", "YES"}, false, std::string("--install")},
        // A switch's value may begin with a hyphen; a stray word is no switch.
        {{"p", "-folder", "-a", "stray"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Every case needs at least one argument after the program's name, or this index would
        // read past the end.
        SCOPED_TRACE(c.arguments[1]);
        const InstallerSwitches switches = InstallerSwitches::parse(c.arguments);
        EXPECT_EQ(switches.help, c.help);
        EXPECT_EQ(switches.unknown, c.unknown);
    }
    const std::string usage = InstallerSwitches::usage("KmoSetupApp");
    for (const char* piece : {"Usage: KmoSetupApp ", "-install YES", "-uninstall YES", "-gui NO", "-folder PATH"}) {
        EXPECT_NE(usage.find(piece), std::string::npos) << piece;
    }
}

// The path must end in exactly /Contents/MacOS/KmoSetupApp with something left before it. The
// fourth path leaves nothing to name a bundle, and the fifth ends in a longer program name, so
// neither yields one.
TEST(InstallerSwitches, BundleOfTheRunningProgram)
{
    EXPECT_EQ(installerBundleOf("/d/KmoSetupApp.app/Contents/MacOS/KmoSetupApp"), "/d/KmoSetupApp.app");
    EXPECT_EQ(installerBundleOf("/tmp/x/KmoUninstaller.app/Contents/MacOS/KmoSetupApp"), "/tmp/x/KmoUninstaller.app");
    EXPECT_EQ(installerBundleOf("/usr/libexec/kalmo/KmoSetupApp"), std::nullopt);
    EXPECT_EQ(installerBundleOf("/Contents/MacOS/KmoSetupApp"), std::nullopt);
    EXPECT_EQ(installerBundleOf("/d/B.app/Contents/MacOS/KmoSetupApp2"), std::nullopt);
}

TEST(InstallerLoginUser, SudoUidCountsOnlyForRootAndOnlyAsAUid)
{
    struct Case {
        bool root;
        const char* sudoUid;
        int32_t expected;
    };
    // The fallback is 1000 in each case. The whole text must be a number that fits int32_t:
    // 2147483647 is the largest and is taken, 2147483648 falls back, and so does "50 1" despite
    // its leading digits. "0" is a valid uid and must not be mistaken for a failed conversion.
    const Case cases[] = {
        {true, "501", 501},     {false, "501", 1000},  {true, nullptr, 1000},       {true, "", 1000},
        {true, "abc", 1000},    {true, "-1", 1000},    {true, "99999999999", 1000}, {true, "2147483647", 2147483647},
        {true, "2147483648", 1000}, {true, "50 1", 1000}, {true, "0", 0},
    };
    for (const Case& c : cases) {
        // A null sudoUid means that the variable is unset; it is replaced by a word here because a
        // null pointer must not be appended to a string.
        SCOPED_TRACE(std::string(c.root ? "root " : "user ") + (c.sudoUid ? c.sudoUid : "(unset)"));
        EXPECT_EQ(installerLoginUserId(c.root, c.sudoUid, 1000), c.expected);
    }
}

// Puts the system paths under /r for these tests. The variable belongs to the whole process, so
// TearDown removes it; otherwise the paths of later tests would begin with /r too.
class InstallerPlaces : public ::testing::Test {
protected:
    void SetUp() override { ::setenv(FSysRoot::EnvironmentVariable, "/r", 1); }
    void TearDown() override { ::unsetenv(FSysRoot::EnvironmentVariable); }
};

TEST_F(InstallerPlaces, BundleAndInstalledProgramAsUserAndAsRoot)
{
    using Words = std::vector<std::string>;
    // Paths inside the bundle come without /r, as the bundle is given by its full path; only
    // system paths such as pkexec's are put under the root.
    const std::string contents = "/d/KmoSetupApp.app/Contents";
    const DHHelperPlace user = DHHelperPlace::forBundle(std::string("/d/KmoSetupApp.app"), false);
    EXPECT_EQ(user.carriedFolder, contents + "/Library/LaunchServices");
    EXPECT_EQ(user.agentPath, "com.kalmo.remote.DeployHelper");
    EXPECT_EQ(user.installWords, (Words{"/r/usr/bin/pkexec", contents + "/MacOS/kmo-helper-install", "--bundle", contents}));
    EXPECT_EQ(user.packageFolder, contents + "/InstallerPackage");
    // The second argument says whether the program runs as root. Root calls the install tool
    // directly, so the words are the same but for the leading pkexec.
    const DHHelperPlace root = DHHelperPlace::forBundle(std::string("/d/KmoSetupApp.app"), true);
    EXPECT_EQ(root.installWords, (Words{contents + "/MacOS/kmo-helper-install", "--bundle", contents}));

    // Outside a bundle an ordinary user gets no words at all, which means there is nothing to run
    // for installing the helper. Root gets the installed tool, without --bundle since there is no
    // bundle to name.
    const DHHelperPlace installed = DHHelperPlace::forBundle(std::nullopt, false);
    EXPECT_EQ(installed.carriedFolder, "/r/usr/libexec/kalmo");
    EXPECT_EQ(installed.agentPath, "DeployHelper");
    EXPECT_TRUE(installed.installWords.empty());
    EXPECT_EQ(installed.packageFolder, "");
    EXPECT_FALSE(installed.hasPackage());
    EXPECT_EQ(DHHelperPlace::forBundle(std::nullopt, true).installWords, (Words{"/r/usr/libexec/kalmo/kmo-helper-install"}));
}

// The bodies are compared as text, so the order of keys counts as well as their values. It is
// alphabetical: Cmd, InstallerPackage, LoggedInUser, ProxyEnvironment, RegisterParentFolder.
TEST(DHAgentClientMessages, BodiesInKeyOrder)
{
    const std::string package = "/d/KmoSetupApp.app/Contents/InstallerPackage";
    // The two empty inputs are treated differently: a missing folder is still sent, as an empty
    // RegisterParentFolder, while an empty proxy object leaves out the ProxyEnvironment key.
    EXPECT_EQ(DHAgentClient::installMessage(package, 501, std::nullopt, PHMessage::object()).dump(),
              R"({"Cmd":"Install","InstallerPackage":"/d/KmoSetupApp.app/Contents/InstallerPackage","LoggedInUser":501,"RegisterParentFolder":""})");
    EXPECT_EQ(DHAgentClient::installMessage(package, 0, std::string("/opt/x"), PHMessage{{"https_proxy", "h"}}).dump(),
              R"({"Cmd":"Install","InstallerPackage":"/d/KmoSetupApp.app/Contents/InstallerPackage","LoggedInUser":0,"ProxyEnvironment":{"https_proxy":"h"},"RegisterParentFolder":"/opt/x"})");
    EXPECT_EQ(DHAgentClient::uninstallMessage(501, false).dump(), R"({"Cmd":"Uninstall","LoggedInUser":501,"RemoveBackups":false})");
    // A negative user id is passed on unchanged, neither refused nor replaced.
    EXPECT_EQ(DHAgentClient::uninstallMessage(-2, true).dump(), R"({"Cmd":"Uninstall","LoggedInUser":-2,"RemoveBackups":true})");
    EXPECT_EQ(DHAgentClient::updateMessage(package).dump(),
              R"({"Cmd":"Update","InstallerPackage":"/d/KmoSetupApp.app/Contents/InstallerPackage"})");
}

TEST(DHAgentClientMessages, ProxyEnvironmentCarriesOnlyTheSetProxies)
{
    ::setenv("http_proxy", "http://u:secret@p:3128", 1);
    ::setenv("https_proxy", "", 1);
    ::unsetenv("no_proxy");
    ::setenv("ftp_proxy", "f", 1);
    // https_proxy is set but empty and counts as unset, and ftp_proxy is not among the names
    // carried. The value goes out whole, password included, because the helper needs it; only the
    // trace hides it.
    EXPECT_EQ(DHAgentClient::proxyEnvironment().dump(), R"({"http_proxy":"http://u:secret@p:3128"})");
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("ftp_proxy");
    // With no proxy left the result is an empty object, the very input for which installMessage
    // writes no ProxyEnvironment.
    EXPECT_TRUE(DHAgentClient::proxyEnvironment().empty());
}

TEST(DHAgentClientMessages, BodiesBoundToOneFrame)
{
    Testing::LogCapture log;
    const std::string package = "/d/KmoSetupApp.app/Contents/InstallerPackage";
    const PHMessage plain = DHAgentClient::installMessage(package, 501, std::nullopt, PHMessage::object());
    // 600 characters push the body over PHMaxBodyLength, while the same message without proxies
    // fits. Proxies are the one part that may be dropped, so the result must equal the plain
    // message exactly.
    const PHMessage proxied =
        DHAgentClient::installMessage(package, 501, std::nullopt, PHMessage{{"no_proxy", std::string(600, 'n')}});
    EXPECT_EQ(DHAgentClient::boundedBody(proxied), plain.dump());
    EXPECT_TRUE(log.contains("Proxy environment left out"));

    const PHMessage small = DHAgentClient::installMessage(package, 501, std::nullopt, PHMessage{{"no_proxy", "localhost"}});
    EXPECT_EQ(DHAgentClient::boundedBody(small), small.dump());

    // The largest path that fits, and one byte more.
    const std::string fixed = DHAgentClient::updateMessage("").dump();
    // fixed is the body with an empty path. The letter p needs no escaping in JSON, so each one
    // adds a single byte and the body comes to exactly PHMaxBodyLength.
    const std::string longest(PHMaxBodyLength - fixed.size(), 'p');
    EXPECT_EQ(DHAgentClient::boundedBody(DHAgentClient::updateMessage(longest))->size(), PHMaxBodyLength);
    EXPECT_EQ(DHAgentClient::boundedBody(DHAgentClient::updateMessage(longest + "p")), std::nullopt);
    // There are no proxies to leave out here, so an oversized path yields no body; a shortened
    // path would name another folder.
    EXPECT_EQ(DHAgentClient::boundedBody(DHAgentClient::installMessage(std::string(600, 'p'), 501, std::nullopt,
                                                                       PHMessage::object())),
              std::nullopt);
    EXPECT_TRUE(log.contains("do not fit one frame"));
    // A path that is no UTF-8 is refused, never altered.
    EXPECT_EQ(DHAgentClient::boundedBody(DHAgentClient::updateMessage("/d/\xff.app")), std::nullopt);
}

TEST(DHAgentClientMessages, TraceMasksProxyValues)
{
    const PHMessage message = DHAgentClient::installMessage(
        "/p", 501, std::nullopt, PHMessage{{"http_proxy", "http://u:secret@p:3128"}, {"no_proxy", "localhost"}});
    // Every proxy value is masked, even the harmless localhost, so nothing has to judge which
    // values hold a password. The names stay readable, and a message without proxies is traced
    // unchanged.
    const std::string trace = DHAgentClient::traceText(message);
    EXPECT_EQ(trace.find("secret"), std::string::npos);
    EXPECT_EQ(trace.find("localhost"), std::string::npos);
    EXPECT_NE(trace.find(R"("ProxyEnvironment":{"http_proxy":"***","no_proxy":"***"})"), std::string::npos);
    EXPECT_EQ(DHAgentClient::traceText(PHMessage{{"Cmd", "Reboot"}}), R"({"Cmd":"Reboot"})");
}

TEST(InstallerEventRules, ProgressAndCompletions)
{
    using Kind = InstallerEventOutcome::Kind;
    // One event, the state it arrives in and the expected outcome. For Ignored rows status and
    // reboot are only filler, and the loop does not compare them.
    struct Case {
        const char* event;
        int32_t state;
        Kind kind;
        int32_t status;
        bool reboot;
    };
    // Status 0 and -201 are successes, the latter with the reboot offer. A status that is missing,
    // no number or not whole becomes -1, while 2.0 is whole and stays 2. 4294967296 is 2 to the
    // power of 32: cut to 32 bits it would become 0 and pass for a success, so values out of range
    // become -1 too.
    const Case cases[] = {
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":0})", InstallerRunning, Kind::Succeeded, 0, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":-201})", InstallerRunning, Kind::Succeeded, -201, true},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":-1})", InstallerRunning, Kind::Failed, -1, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":"0"})", InstallerRunning, Kind::Failed, -1, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install"})", InstallerRunning, Kind::Failed, -1, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":0.5})", InstallerRunning, Kind::Failed, -1, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":2.0})", InstallerRunning, Kind::Failed, 2, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":4294967296})", InstallerRunning, Kind::Failed, -1, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":-4294967296})", InstallerRunning, Kind::Failed, -1, false},
        // The helper's own removal and anything outside a running command.
        {R"({"Event":"CommandCompleted","Cmd":"UninstallInstallerAgent","status":0})", InstallerRunning, Kind::Ignored, 0, false},
        {R"({"Event":"CommandCompleted","status":0})", InstallerRunning, Kind::Ignored, 0, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":0})", InstallerSucceeded, Kind::Ignored, 0, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":-1})", InstallerFailed, Kind::Ignored, 0, false},
        {R"({"Event":"CommandCompleted","Cmd":"Install","status":0})", InstallerIdle, Kind::Ignored, 0, false},
        {R"({"Event":"Other","Cmd":"Install","status":0})", InstallerRunning, Kind::Ignored, 0, false},
        {R"({"Cmd":"Install","status":0})", InstallerRunning, Kind::Ignored, 0, false},
        {R"({"Event":"Progress","percentCompleted":30,"info":"Installing service"})", InstallerFailed, Kind::Ignored, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " in state " + std::to_string(c.state));
        // "Install" is the command the run has sent. A completion must name it, which keeps the
        // later removal of the helper from ending the run a second time.
        const InstallerEventOutcome outcome = installerEventOutcome(PHMessage::parse(c.event), c.state, "Install");
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.kind != Kind::Ignored) {
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(outcome.offerReboot, c.reboot);
        }
    }
}

TEST(InstallerEventRules, ProgressValuesAndFailureRecord)
{
    // Fixes the state to running and the sent command to Uninstall, so the completions below must
    // carry that name. Progress events need no Cmd.
    const auto progress = [](const char* text) {
        return installerEventOutcome(PHMessage::parse(text), InstallerRunning, "Uninstall");
    };
    InstallerEventOutcome outcome = progress(R"({"Event":"Progress","percentCompleted":30,"info":"Installing service"})");
    EXPECT_EQ(outcome.kind, InstallerEventOutcome::Kind::Progress);
    EXPECT_EQ(outcome.percent, 30.0);
    EXPECT_EQ(outcome.info, "Installing service");
    outcome = progress(R"({"Event":"Progress","percentCompleted":"30"})");
    // A percentage sent as text gives no value rather than 0, so a malformed event cannot be taken
    // for a return to the start.
    EXPECT_EQ(outcome.percent, std::nullopt);
    EXPECT_EQ(outcome.info, "");
    // Numbers outside 0 to 100 are moved to the nearer end: 250.5 becomes 100 and -3 becomes 0. An
    // info that is no string does not spoil the percentage beside it.
    EXPECT_EQ(progress(R"({"Event":"Progress","percentCompleted":250.5,"info":7})").percent, 100.0);
    EXPECT_EQ(progress(R"({"Event":"Progress","percentCompleted":-3})").percent, 0.0);

    // The helper's failure record stands beside the status, as the helper sends it.
    const struct {
        // FailedAction and Details count only as strings at the top level of the event. Other
        // types, and the same names nested in ErrorDetails, leave both texts empty, yet the event
        // remains a failure.
        const char* completion;
        const char* failedAction;
        const char* details;
    } records[] = {
        {R"({"Event":"CommandCompleted","Cmd":"Uninstall","status":-1,"FailedAction":"Remove folder","Details":"busy",
             "ErrorCode":16,"ErrorDomain":"POSIX"})",
         "Remove folder", "busy"},
        {R"({"Event":"CommandCompleted","Cmd":"Uninstall","status":-1,"FailedAction":"Backup"})", "Backup", ""},
        {R"({"Event":"CommandCompleted","Cmd":"Uninstall","status":-1,"FailedAction":7,"Details":["a"]})", "", ""},
        {R"({"Event":"CommandCompleted","Cmd":"Uninstall","status":-1,
             "ErrorDetails":{"FailedAction":"Remove folder","Details":"busy"}})",
         "", ""},
        {R"({"Event":"CommandCompleted","Cmd":"Uninstall","status":-1,"ErrorDetails":"text"})", "", ""},
    };
    for (const auto& each : records) {
        SCOPED_TRACE(each.completion);
        outcome = progress(each.completion);
        EXPECT_EQ(outcome.kind, InstallerEventOutcome::Kind::Failed);
        EXPECT_EQ(outcome.failedAction, each.failedAction);
        EXPECT_EQ(outcome.details, each.details);
    }
}

TEST(InstallerEventRules, UpdateErrorText)
{
    // With neither action nor details the text ends after the message, without a dangling comma or
    // colon.
    EXPECT_EQ(installerUpdateError("The helper tool could not be installed.", "", ""),
              "Update failed: The helper tool could not be installed.");
    EXPECT_EQ(installerUpdateError("Failed.", "Unpack package", "tar exit 2"), "Update failed: Failed., Unpack package: tar exit 2");
    // 2000 characters exceed the bound for certain; plain ASCII can be cut at any byte, so the
    // result fills InstallerUpdateErrorMax exactly.
    const std::string cut = installerUpdateError("F", "", std::string(2000, 'd'));
    EXPECT_EQ(cut.size(), InstallerUpdateErrorMax);
    // Cut before a UTF-8 sequence that would not fit whole.
    const std::string prefix = "Update failed: F: ";
    // The prefix and the letters fill all but one byte of the bound, and the accented letter needs
    // two. Half of it would be invalid UTF-8, so it is dropped whole and the text ends one byte
    // short.
    const std::string accented = installerUpdateError("F", "", std::string(InstallerUpdateErrorMax - prefix.size() - 1, 'd') + "\xc3\xa9");
    EXPECT_EQ(accented.size(), InstallerUpdateErrorMax - 1);
}

TEST(InstallerTexts, Placeholders)
{
    // Both occurrences are replaced, not just the first. The two spaces before the bracket are
    // part of the expected text.
    EXPECT_EQ(installerPackageInfo("Version $(1.0.0) and $(1.0.0)."), "Version 3.20.62  (2913) and 3.20.62  (2913).");
    EXPECT_EQ(installerWithLogFolder("See {LOG_DIR}."), "See /var/log/com.kalmo.remote.");
    // Only the program's name inside the title is exchanged; a title without it, such as Edit,
    // comes back as it was.
    EXPECT_EQ(installerMenuTitle("Quit KmoSetupApp", "KalmoDesk Installer"), "Quit KalmoDesk Installer");
    EXPECT_EQ(installerMenuTitle("Edit", "X"), "Edit");
}

TEST(InstallerTiming, NamedEntriesWithinTheBound)
{
    const InstallerTiming shipped;
    EXPECT_EQ(shipped.retry, 10000u);
    EXPECT_EQ(shipped.completion, 10000u);
    // Entries are read independently: an unknown name is passed over, and downgrade=x, being no
    // number, keeps its default without harming the others.
    const InstallerTiming set = InstallerTiming::parse("retry=50,completion=300,connectRetry=20,unknown=5,downgrade=x");
    EXPECT_EQ(set.retry, 50u);
    EXPECT_EQ(set.completion, 300u);
    EXPECT_EQ(set.connectRetry, 20u);
    EXPECT_EQ(set.downgrade, shipped.downgrade);
    // A value past the bound is dropped, not lowered to the bound, so retry stays 10000.
    EXPECT_EQ(InstallerTiming::parse("retry=86400001").retry, shipped.retry);
    // Here retry=5 would be valid alone, but the text as a whole is longer than MaxText and none
    // of it is used.
    EXPECT_EQ(InstallerTiming::parse("retry=5," + std::string(InstallerTiming::MaxText, ' ')).retry, shipped.retry);
}

TEST(InstallerWindowPlace, InsideTheAvailableArea)
{
    struct Case {
        InstallerRect screen;
        InstallerRect available;
        int x;
        int y;
    };
    // In the first case x is 1280 - 720 = 560, and y is 720 - 30 - 240 = 450, measured from the
    // top. On 1280 by 800 x would be 640 - 720 = -80 and is moved to 0, while y is 400 - 30 - 240
    // = 130. In the last case the window is taller than the available 200, so its top is kept at
    // 100 and the bottom runs over.
    const Case cases[] = {
        // Wide enough for the point itself: 720 left of the centre, bottom 30 above it.
        {{0, 0, 2560, 1440}, {0, 0, 2560, 1440}, 560, 450},
        // Below 1440 pixels the point is off-screen: moved in.
        {{0, 0, 1280, 800}, {0, 0, 1280, 800}, 0, 130},
        {{0, 0, 1280, 800}, {0, 28, 1280, 772}, 0, 130},
        {{1920, 0, 1280, 300}, {1920, 100, 1280, 200}, 1920, 100},
    };
    for (const Case& c : cases) {
        const InstallerRect frame = installerWindowFrame(c.screen, c.available, 560, 240);
        EXPECT_EQ(frame.x, c.x);
        EXPECT_EQ(frame.y, c.y);
        // The size is never reduced to fit, even where the available area is too low for it; only
        // the position changes.
        EXPECT_EQ(frame.width, 560);
        EXPECT_EQ(frame.height, 240);
    }
}

}  // namespace
