// The permission window on an offscreen application with scripted agent
// probes, stand-ins for the pre-login program and its check script in a
// temporary root, the pre-login agent's reports sent by gdbus on a private
// bus, and the main loop's delayed jobs held until a case fires them.

#include <gtest/gtest.h>

#include "ui_test_kit.h"
#include <QDBusConnection>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "AgentController.h"
#include "AgentPermissionDialog.h"
#include "LogCapture.h"
#include "LogindStandIn.h"
#include "PeerProcess.h"
#include "PlatMainLoopQt.h"

namespace FSpace::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = AgentPermissionDialog::Clock;

constexpr int G = PermissionGranted;
constexpr int A = PermissionAskNext;
constexpr int U = PermissionUnknown;

// The Qt loop whose delayed jobs wait until fired.
class HeldQtLoop : public Platform::PlatMainLoopQt {
public:
    // The job is kept instead of timed, so no case waits out a real delay. True tells the caller
    // that the job was accepted. Only the newest delay is remembered, which is enough because the
    // cases read it right after a single job was armed.
    bool postAfter(Clock::duration delay, Job job) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held.push_back(std::move(job));
        m_lastDelay = delay;
        return true;
    }
    Clock::duration lastDelay() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastDelay;
    }
    size_t heldCount() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_held.size();
    }
    // Returns how many jobs were taken, not how many are held afterwards: when the one held job
    // arms another, the result is 1 and heldCount() is 1 again. That next job waits for the next
    // call, so one call stands for one round of timers.
    size_t fireHeld()
    {
        std::vector<Job> jobs;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The list is emptied under the lock and the lock dropped before anything runs. A job
            // that arms a new delay comes back into postAfter, and std::mutex must not be locked
            // twice by the same thread.
            jobs.swap(m_held);
        }
        for (Job& job : jobs) {
            // The jobs go through the real Qt loop rather than being called here, so they run as
            // ordinary loop jobs when the events are processed below. The moved-from entries stay
            // in the vector, which keeps its size right for the return value.
            post(std::move(job));
        }
        QCoreApplication::processEvents();
        return jobs.size();
    }

private:
    mutable std::mutex m_lock;
    std::vector<Job> m_held;
    // Zero until the first postAfter, so an expected 10 s or 250 ms can't pass by default.
    Clock::duration m_lastDelay{};
};

// The flags can be changed between two checks, after the dialog already uses the object. A request
// returns requestGrants and leaves accessibility and capture alone, so a state that turns granted
// after a request came from the request's answer and not from a later look at the permission.
class ScriptedProbes : public AgentPermissionProbes {
public:
    std::atomic<bool> accessibility{false};
    std::atomic<bool> capture{false};
    std::atomic<bool> requestGrants{false};
    bool haveCaptureScreenPermission() override { return capture; }
    bool requestCaptureScreenPermission() override { return requestGrants; }
    bool haveAccessibilityPermission() override { return accessibility; }
    bool requestAccessibilityPermission() override { return requestGrants; }
};

// The two status texts keep the #State# mark that the dialog replaces with a state's text. Any
// other key comes back as itself, so the expected texts in the cases are key names, such as
// PermissionsPanelTitle for the title.
std::string bundle(const std::string& key)
{
    if (key == "AccessibilityStatus") {
        return "Accessibility: #State#";
    }
    if (key == "ScreenRecordingStatus") {
        return "Screen recording: #State#";
    }
    return key;
}

bool writeProgram(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return writeFile(path, text) && ::chmod(path.c_str(), 0755) == 0;
}

// Counts newline characters, so a last line without one is not counted. The programs write with
// echo, which ends each line. A file not written yet has to count as 0, as the case without a
// pre-login program expects.
size_t lineCount(const std::string& path)
{
    const std::string text = readFile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The file's lines, sorted: programs started one after the other still run
// side by side, so their lines come in either order.
std::vector<std::string> sortedLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Children of this process that ended and were not reaped.
size_t unreapedChildren()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Entries of /proc that are not processes give no text with a closing bracket and are
        // skipped below, as is a process that ended during the walk.
        const std::string stat = readFile(entry.path().string() + "/stat");
        // The command name stands in brackets and may itself hold spaces or brackets, so the
        // fields are counted from the last one. In "12 (a) b) Z 7" the text after it is " Z 7",
        // read as state Z and parent 7.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        char state = 0;
        int parent = 0;
        // State Z is a process that has ended but whose parent has not waited for it. The parent
        // test keeps out zombies that belong to other programs on the machine.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
            state == 'Z') {
            ++count;
        }
    }
    return count;
}

// The pre-login agent's report signal and its object, as gdbus takes them.
constexpr const char* Report = "com.kalmo.remote.Permissions";
// The inner quotes belong to the argument: gdbus reads each one as GVariant text, where quotes
// mark a string. In the same notation a bare 1 is an int32 and "uint32 1" is another type.
constexpr const char* Info = "'com.kalmo.remote.PermissionInfo'";

// A case calls make() itself, after it has laid out the files, probes and timing it needs, so
// SetUp prepares everything but the dialog.
class PermissionDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first widget is made.
        offscreenApp();
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(bus.ok());
        // Installed before make(), so that the re-checks the dialog arms end up in the held list
        // where the cases count them.
        ASSERT_TRUE(Platform::PlatMainLoop::install(loop));
        AgentController::setPermissionProbes(probes);
        // The check script counts its runs, writes what "fail" holds to its
        // error output and sends the report that "report" holds.
        ASSERT_TRUE(writeProgram(scripts + "/verifyPermissions.sh",
                                 "#!/bin/sh\n"
                                 "echo run >> '" + scripts + "/runs'\n"
                                 "[ -f '" + scripts + "/fail' ] && cat '" + scripts + "/fail' >&2\n"
                                 "if [ -f '" + scripts + "/report' ]; then\n"
                                 "  gdbus emit --session --object-path /com/kalmo/remote --signal "
                                 "com.kalmo.remote.Permissions \"'com.kalmo.remote.PermissionInfo'\" "
                                 "$(cat '" + scripts + "/report') >/dev/null\n"
                                 "fi\n"
                                 "exit 0\n"));
    }
    void TearDown() override
    {
        // The dialog goes first, while the probes, the loop and the bus connection it was using
        // are still there.
        dialog.reset();
        AgentController::setPermissionProbes(nullptr);
        Platform::PlatMainLoop::uninstall(loop);
        loop->stop();
        // Qt keeps connections by name and hands back an existing one for the same name. Left in
        // place, the next case would get a connection to this case's bus instead of its own.
        QDBusConnection::disconnectFromBus("permissions");
    }

    // Each launch appends its arguments as one line to launches, which shows both how often and
    // with what it was started. Leaving this call out is a scenario of its own: the pre-login rows
    // then count as granted and the script is not run.
    void installPreLoginAgent()
    {
        ASSERT_TRUE(writeProgram(root.path() + "/usr/libexec/kalmo/KmoPreLoginAgent",
                                 "#!/bin/sh\necho \"$@\" >> '" + root.path() + "/launches'\n"));
    }
    // The callbacks capture the fixture, so a later change of now reaches the dialog at once and
    // terminated counts its requests to end the agent.
    AgentPermissionDialog& make(bool wayland = false, const KmoAgentTiming& timing = KmoAgentTiming())
    {
        AgentPermissionDialog::Setup setup;
        setup.bundleText = bundle;
        setup.scriptFolder = scripts;
        setup.terminate = [this] { ++terminated; };
        setup.wayland = wayland;
        setup.timing = timing;
        setup.now = [this] { return now; };
        dialog = std::make_unique<AgentPermissionDialog>(std::move(setup));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so can't be
        // used in a function that returns one.
        EXPECT_TRUE(dialog->begin(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "permissions")));
        return *dialog;
    }
    // The request buttons' visibility in the shown order.
    std::vector<bool> buttons() const
    {
        std::vector<bool> shown;
        for (size_t at = 0; at < AgentPermissionCount; ++at) {
            // isHidden() tells what the dialog chose for the button itself. isVisible() would be
            // false for all of them while the window is closed, and some cases read the buttons in
            // that state.
            shown.push_back(!dialog->requestButton(static_cast<AgentPermission>(at))->isHidden());
        }
        return shown;
    }
    std::string row(AgentPermission permission) const
    {
        return dialog->infoLabel(permission)->text().toStdString();
    }
    // The cases read this straight after a check without waiting, so they also rely on the check
    // returning only once the script has run.
    size_t scriptRuns() const { return lineCount(scripts + "/runs"); }

    // Members are built in this order, and the order matters: rootPrefix and scripts read root,
    // and sessionBus reads the address of bus.
    TempDir root{"kmo-permissions"};
    ScopedEnv rootPrefix{"KMO_ROOT_PREFIX", root.path().c_str()};
    const std::string scripts = root.path() + "/usr/share/kalmo/KmoStatusAgent";
    PrivateSystemBus bus;
    // The script's "gdbus emit --session" inherits this, which sends its report to the private bus
    // the dialog listens on.
    ScopedEnv sessionBus{"DBUS_SESSION_BUS_ADDRESS", bus.address().c_str()};
    std::shared_ptr<HeldQtLoop> loop = std::make_shared<HeldQtLoop>();
    std::shared_ptr<ScriptedProbes> probes = std::make_shared<ScriptedProbes>();
    // Stands still unless a case adds to it, so the time between two checks is exactly what the
    // case says.
    Clock::time_point now = Clock::now();
    int terminated = 0;
    LogCapture log;
    std::unique_ptr<AgentPermissionDialog> dialog;
};

TEST_F(PermissionDialog, AtLaunchNothingShowsThenTheRecheckPopsItUpTwiceAndTheMenuRestoresTheBudget)
{
    installPreLoginAgent();
    AgentPermissionDialog& window = make();
    window.checkPermissions();
    EXPECT_FALSE(window.isVisible()) << "the first check never shows the window";
    EXPECT_EQ(loop->heldCount(), 1u);
    EXPECT_EQ(loop->lastDelay(), 10s);
    EXPECT_EQ(scriptRuns(), 1u);
    EXPECT_TRUE(log.contains("verifyPreLoginPermissions task successfully completed."));

    // Firing the jobs does not move the clock, so both steps are needed to stand for ten seconds
    // passing.
    now += 10s;
    ASSERT_EQ(loop->fireHeld(), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return window.isVisible(); }));
    // Only the first missing permission is asked for. The agent's own two are missing as well, but
    // they stay unknown until their turn, and just the first button shows.
    EXPECT_EQ(window.rules().states(), (AgentPermissionStates{A, U, U, U}));
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false}));
    // The row being asked for carries the same text as an unknown one; the button is what sets it
    // apart.
    EXPECT_EQ(row(PreLoginAccessibility), "Accessibility: PermissionUnknown");
    EXPECT_EQ(row(PreLoginRecording), "Screen recording: PermissionUnknown");
    // The budget starts at 2 and each popup takes one: 2 to 1 here, 1 to 0 after the window is
    // closed. A re-check of a window that is already open takes nothing.
    EXPECT_EQ(window.rules().popupBudget(), 1);
    EXPECT_TRUE(log.contains("Show permission dialog: reset count=0, remaining=1"));
    EXPECT_EQ(loop->heldCount(), 1u) << "the visible window re-checks";
    EXPECT_FALSE(window.accessibilitySettingsButton()->isVisibleTo(&window));
    EXPECT_FALSE(window.recordingSettingsButton()->isVisibleTo(&window));

    // A re-check of the open window keeps it open and re-arms.
    now += 10s;
    ASSERT_EQ(loop->fireHeld(), 1u);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.rules().popupBudget(), 1);
    EXPECT_EQ(loop->heldCount(), 1u);

    // Closed without a settings page: once more, then never by itself.
    window.close();
    EXPECT_FALSE(window.isVisible());
    now += 10s;
    ASSERT_EQ(loop->fireHeld(), 1u);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.rules().popupBudget(), 0);
    EXPECT_EQ(loop->heldCount(), 0u) << "the used-up budget arms nothing";
    window.close();
    // Work that closing leaves to the event loop gets its chance to run before the checks for no
    // window and no termination.
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(terminated, 0);

    // The menu entry shows it and restores the budget.
    window.showPermissions();
    EXPECT_TRUE(window.isVisible());
    // The menu's own showing is not charged, so the full 2 remain, where the popup above left 1.
    EXPECT_EQ(window.rules().popupBudget(), 2);
    EXPECT_TRUE(log.contains("Show permission dialog: reset count=1, remaining=2"));
    EXPECT_EQ(loop->heldCount(), 1u);
}

TEST_F(PermissionDialog, TheRecheckWaitsTheProfilesTime)
{
    KmoAgentTiming shorter;
    // In milliseconds. The untouched timing gives the 10 s seen in the launch case.
    shorter.permissionRecheck = 250;
    AgentPermissionDialog& window = make(false, shorter);
    window.checkPermissions();
    ASSERT_EQ(loop->heldCount(), 1u);
    EXPECT_EQ(loop->lastDelay(), 250ms);
}

TEST_F(PermissionDialog, TheWindowSitsAHundredFromTheScreensRightAndTop)
{
    AgentPermissionDialog& window = make();
    window.showPermissions();
    const QRect screen = window.screen()->geometry();
    // On a screen 1000 wide at x 0, a window 300 wide starts at 1000 - 300 - 100 = 600. Adding the
    // screen's own x and y keeps this right for a screen that does not start at 0.
    EXPECT_EQ(window.pos(), QPoint(screen.x() + screen.width() - window.width() - 100, screen.y() + 100));
    EXPECT_EQ(window.windowTitle(), "PermissionsPanelTitle");
    EXPECT_EQ(window.mainLabel()->text(), "PermissionsMainInfo");
}

TEST_F(PermissionDialog, WithoutThePreLoginProgramAllGrantedAndNoPopup)
{
    probes->accessibility = true;
    probes->capture = true;
    AgentPermissionDialog& window = make();
    window.checkPermissions();
    EXPECT_TRUE(window.rules().haveAll());
    EXPECT_EQ(window.rules().states(), (AgentPermissionStates{G, G, G, G}));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(row(AgentRecording), "Screen recording: PermissionGranted");
    EXPECT_EQ(loop->heldCount(), 0u);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(scriptRuns(), 0u) << "no script runs for a program that is not there";

    // The agent's own missing recording is asked for; a yes grants it.
    probes->capture = false;
    window.showPermissions();
    EXPECT_EQ(window.rules().states(), (AgentPermissionStates{G, G, G, A}));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, true}));
    probes->requestGrants = true;
    // The capture flag is still false here, so the grant can only come from the request's yes.
    window.requestButton(AgentRecording)->click();
    EXPECT_EQ(window.rules().state(AgentRecording), G);
    EXPECT_EQ(scriptRuns(), 0u);
}

TEST_F(PermissionDialog, TheScriptsReportGrantsOnlyWhatItReportsAndTheNextRowIsAsked)
{
    installPreLoginAgent();
    // The script leaves the file's text unquoted, so "1 4" becomes two arguments, accessibility 1
    // and recording 4. Of these only the 1 grants.
    ASSERT_TRUE(writeFile(scripts + "/report", "1 4"));
    probes->accessibility = true;
    probes->capture = true;
    AgentPermissionDialog& window = make();
    window.checkPermissions();
    // The report checks again, which pops the window up after the launch
    // check; showing asks afresh, so the report comes twice.
    const std::string received = "Received permission: com.kalmo.remote.Permissions, accessibility=1, recording=4";
    ASSERT_TRUE(processEventsUntil([&] { return log.count(received) == 2; }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.rules().popupBudget(), 1);
    EXPECT_EQ(scriptRuns(), 2u);
    EXPECT_EQ(window.rules().states(), (AgentPermissionStates{G, A, G, G}));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(row(PreLoginAccessibility), "Accessibility: PermissionGranted");

    // Both granted by a later report: everything is there, nothing re-arms.
    ASSERT_EQ(emitSignal(bus.address(), {Report, Info, "4", "1"}), 0);
    ASSERT_TRUE(processEventsUntil([&] { return window.rules().haveAll(); }));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, false}));
    const size_t held = loop->heldCount();
    now += 10s;
    loop->fireHeld();
    EXPECT_EQ(loop->heldCount(), 0u) << held << " re-checks found everything granted";
    // The clock moved 10 s, so it is not the spacing that holds the script back: with nothing
    // missing it is not run.
    EXPECT_EQ(scriptRuns(), 2u);
}

TEST_F(PermissionDialog, ReportsOfAnotherObjectOrOtherTypesAreIgnored)
{
    installPreLoginAgent();
    AgentPermissionDialog& window = make();
    const std::vector<std::vector<std::string>> ignored{
        {Report, "'com.kalmo.remote.Other'", "1", "1"},
        {Report, Info, "uint32 1", "1"},
        {Report, Info, "1"},
        {Report, Info, "1", "1", "1"},
        {"com.kalmo.remote.Other", Info, "1", "1"},
        // Another object of another name is not ours to tell.
        {"com.kalmo.remote.ShowGUIAgentSettings", "'com.kalmo.remote.GUIAgentSettings'"},
    };
    for (const std::vector<std::string>& arguments : ignored) {
        ASSERT_EQ(emitSignal(bus.address(), arguments), 0);
    }
    // The valid report is sent last and serves as the end mark. Once it has arrived the ones
    // before it have been handled, and the counts below are final.
    ASSERT_EQ(emitSignal(bus.address(), {Report, Info, "1", "0"}), 0);
    ASSERT_TRUE(processEventsUntil([&] { return log.contains("Received permission"); }));
    EXPECT_EQ(log.count("Received permission"), 1u);
    // The wrong object and the three wrong argument lists make four. The other signal name is
    // logged in its own way, and the settings signal is passed over silently: six in all.
    EXPECT_EQ(log.count("Ignored Permissions of signature"), 4u);
    EXPECT_EQ(log.count("Ignoring notification: com.kalmo.remote.Other with info: "
                        "(com.kalmo.remote.PermissionInfo, 1, 1)"),
              1u);
    EXPECT_FALSE(log.contains("ShowGUIAgentSettings"));
    // The 0 for recording does not grant, so that row is the next one asked for.
    EXPECT_EQ(window.rules().states(), (AgentPermissionStates{G, A, U, U}));
}

TEST_F(PermissionDialog, TheScriptIsSpacedItsErrorsLoggedAndAMissingAnswerTold)
{
    installPreLoginAgent();
    probes->accessibility = true;
    probes->capture = true;
    AgentPermissionDialog& window = make();
    // Open, so that no check pops it up (which would ask afresh).
    window.showPermissions();
    ASSERT_EQ(scriptRuns(), 1u);
    now += 2s;
    window.checkPermissions();
    EXPECT_EQ(scriptRuns(), 1u) << "two checks 2 s apart run it once";

    ASSERT_TRUE(writeFile(scripts + "/fail", "no pre-login agent answers\n"));
    // Seven seconds since the last run. The later steps of 4 s also run it, so the spacing this
    // case accepts lies above 2 s and at most at 4 s.
    now += 5s;
    window.checkPermissions();
    EXPECT_EQ(scriptRuns(), 2u);
    // No report file was written, so the first run was never answered, and the second run notices
    // it.
    EXPECT_TRUE(log.contains("verifyPreLoginPermissions: received no answer for previous request"));
    // The script exits with 0 all the same: text on its error output is what counts as failure.
    EXPECT_TRUE(log.contains("verifyPreLoginPermissions failed with error: no pre-login agent answers"));
    EXPECT_EQ(window.rules().state(PreLoginAccessibility), A) << "a failed script changes no state";

    // Error output past what is kept is read and dropped: the script is
    // never held up writing it.
    ASSERT_TRUE(writeFile(scripts + "/fail", std::string(200000, 'e')));
    now += 4s;
    window.checkPermissions();
    EXPECT_EQ(scriptRuns(), 3u);
    EXPECT_TRUE(log.contains("failed with error: eeee"));

    // A missing script is logged and the check goes on.
    std::filesystem::remove(scripts + "/verifyPermissions.sh");
    now += 4s;
    window.checkPermissions();
    EXPECT_TRUE(log.contains("verifyPreLoginPermissions: cannot run " + scripts + "/verifyPermissions.sh"));
    EXPECT_EQ(window.rules().state(PreLoginAccessibility), A);
}

TEST_F(PermissionDialog, RequestButtonsLaunchThePreLoginProgramAndOneRecheckRuns)
{
    installPreLoginAgent();
    AgentPermissionDialog& window = make();
    window.showPermissions();
    ASSERT_EQ(buttons(), (std::vector<bool>{true, false, false, false}));
    const size_t before = loop->heldCount();
    window.requestButton(PreLoginAccessibility)->click();
    // Called directly, because the button for this row is hidden while accessibility is still the
    // one asked for.
    window.requestPreLoginRecordingPermission();
    ASSERT_TRUE(processEventsUntil([&] { return lineCount(root.path() + "/launches") == 2; }));
    EXPECT_EQ(sortedLines(root.path() + "/launches"),
              (std::vector<std::string>{"-requestAccessibilityPermission", "-requestRecordingPermission"}));
    EXPECT_TRUE(processEventsUntil([] { return unreapedChildren() == 0; })) << "the ended program is reaped";
    // The two requests leave four more jobs in the list. The count below shows that firing them
    // all still updates the status only once.
    EXPECT_EQ(loop->heldCount(), before + 4);

    // Every timer started since was replaced by the last: one re-check.
    const size_t updates = log.count("Updating status");
    now += 10s;
    loop->fireHeld();
    EXPECT_EQ(log.count("Updating status"), updates + 1);

    // A program that cannot be launched is logged; the re-check still runs.
    std::filesystem::remove(root.path() + "/usr/libexec/kalmo/KmoPreLoginAgent");
    window.requestPreLoginAccessibilityPermission();
    EXPECT_TRUE(log.contains("Failed to launch PreLoginAgent, error: No such file or directory"));
    EXPECT_TRUE(window.recheckPending());

    // The agent's own requests: a no keeps the state, a yes grants it.
    window.requestGUIAccessibilityPermission();
    // Only "not granted" is checked, since the request's no says nothing about which of the other
    // states the row is in.
    EXPECT_NE(window.rules().state(AgentAccessibility), G);
    probes->requestGrants = true;
    window.requestGUIAccessibilityPermission();
    window.requestGUIRecordingPermission();
    EXPECT_EQ(window.rules().state(AgentAccessibility), G);
    EXPECT_EQ(window.rules().state(AgentRecording), G);
}

TEST_F(PermissionDialog, ClosingAfterASettingsPageEndsTheAgent)
{
    AgentPermissionDialog& window = make();
    window.showPermissions();
    window.close();
    QCoreApplication::processEvents();
    EXPECT_EQ(terminated, 0);

    for (void (AgentPermissionDialog::*open)() :
         {&AgentPermissionDialog::openAccessibilitySettings, &AgentPermissionDialog::openScreenRecordingSettings}) {
        // Reset in each pass, so that reaching 1 proves this page led to the termination and not
        // the one before.
        terminated = 0;
        window.showPermissions();
        (window.*open)();
        EXPECT_TRUE(window.recheckPending());
        window.close();
        // The termination is not made inside close() but arrives through the event loop, hence the
        // wait.
        ASSERT_TRUE(processEventsUntil([&] { return terminated == 1; }));
        EXPECT_TRUE(log.contains("Terminating Agent after permissions might have changed in System Preferences "
                                 "dialog."));
    }

    // Showing again forgets the opened page.
    terminated = 0;
    window.openAccessibilitySettings();
    window.showPermissions();
    window.close();
    QCoreApplication::processEvents();
    EXPECT_EQ(terminated, 0);
}

TEST_F(PermissionDialog, AWaylandSessionSaysSoAndOffersNoRequest)
{
    installPreLoginAgent();
    AgentPermissionDialog& window = make(true);
    window.showPermissions();
    EXPECT_EQ(window.mainLabel()->text(), "WaylandNotSupported");
    EXPECT_FALSE(window.rules().haveAll());
    // Permissions are still missing, as haveAll() shows, so the buttons are hidden because of the
    // session and not because everything is granted.
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, false}));
}

}  // namespace
}  // namespace FSpace::Testing
