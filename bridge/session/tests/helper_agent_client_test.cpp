// The agent client against a real helper peer on its socket, the install
// command's stand-in in pkexec's place, and the tests' main loop.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "HelperSocketServer.h"
#include "PeerProcess.h"
#include "TaskRelayClient.h"
#include "TestMainLoop.h"
#include "TransportTestKit.h"
#include "helper_test_kit.h"

using namespace FSpace;
using FSpace::Testing::HelperSocketServer;
using FSpace::Testing::helperFrame;
using FTest::FCapturedSystemLog;
using namespace kmo_helper_test;

namespace {

// The client is given this path while the server listens under BundleId, so the two must keep
// naming the same helper or no test here connects.
const std::string AgentPath = "Library/LaunchServices/com.kalmo.tools.Test";
const std::string BundleId = "com.kalmo.tools.Test";
const std::string Label = "com.kalmo.tools.Test";

using Testing::ScopedEnv;

// Members are destroyed in reverse order, so the server and the loop go before the helper root
// they were built upon. record needs root, and recordEnv needs record, so these declarations
// cannot be swapped.
struct AgentFixture {
    FCapturedSystemLog log;
    HelperRoot root;
    ShortHelperTiming timing;
    Testing::ScopedTestMainLoop loop;
    // Built but not started: a test that wants no helper to answer simply leaves it so, and a
    // version set before start() is the one the first connection hears.
    HelperSocketServer server{BundleId};
    // The client owns its event handler, but the log is shared, so a test can still read what was
    // recorded whatever becomes of the client.
    std::shared_ptr<RecordingEventHandler::Log> events = std::make_shared<RecordingEventHandler::Log>();
    std::string record = root.file("install-record");
    ScopedEnv command{"KMO_HELPER_INSTALL_COMMAND", KMO_SOURCE_DIR "/testing/pkexec_stand_in.sh --disable-internal-agent"};
    ScopedEnv recordEnv{"KMO_TEST_INSTALL_RECORD", record.c_str()};

    // The carried version is what the client compares the running and the installed helper with.
    // It is put in place before a test can call client().
    explicit AgentFixture(const std::string& carried = "2.0") { root.carry(AgentPath, BundleId, carried); }

    // Each call makes a new client with its own failure count and connection, so a test that
    // checks either must hold on to one client.
    std::shared_ptr<PHAgentClient> client()
    {
        return std::make_shared<PHAgentClient>(std::make_unique<RecordingEventHandler>(events), AgentPath, false);
    }
    // The install command's exit code and the version its key file records.
    void installAnswers(int exitCode, const std::string& version = "2.0")
    {
        ::setenv("KMO_TEST_INSTALL_EXIT", std::to_string(exitCode).c_str(), 1);
        ::setenv("KMO_TEST_INSTALL_VERSION", version.c_str(), 1);
    }
    // The record also holds lines such as "arg com.kalmo.tools.Test", so only a line that is
    // exactly "call" counts as one run of the command.
    size_t installCalls() const
    {
        size_t calls = 0;
        std::istringstream lines(Testing::readFile(record));
        for (std::string line; std::getline(lines, line);) {
            calls += line == "call";
        }
        return calls;
    }
    // installAnswers sets these two directly and not through a ScopedEnv. Left in place, the exit
    // code of one case would still be there for the next fixture.
    ~AgentFixture()
    {
        ::unsetenv("KMO_TEST_INSTALL_EXIT");
        ::unsetenv("KMO_TEST_INSTALL_VERSION");
    }
};

}  // namespace

// Parts are compared as numbers, so "10" is above "9", and a missing part counts as 0, which makes
// "2.0" equal to "2.0.0". A part is read up to its first non-digit: "3a" is 3 and "2.x" is 2.0. A
// number too large for 64 bits stops at the maximum, so the last pair comes out equal.
TEST(HelperVersions, ComparedPartByPart)
{
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"2.1", "2.0.9", 1},  {"2.0", "2.0.1", -1}, {"2.0", "2.0.0", 0},  {"10", "9", 1},
        {"2.x", "2.0", 0},    {"", "0.0", 0},       {"1.2.3", "1.2", 1},  {"3a", "3", 0},
        {"99999999999999999999999", "18446744073709551615", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PHAgentClient::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a comparison that treats a
        // shorter version differently on one side.
        EXPECT_EQ(PHAgentClient::compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

// A downgrade is due when the installed version compares higher than the carried one: 2.0.1 over
// 2.0 is, 2.0.0 over 2.0 is equal and is not.
TEST(HelperVersions, DowngradeOnlyWhenTheInstalledHelperIsNewer)
{
    const struct {
        const char* carried;
        const char* installed;  // null: not installed
        bool downgrade;
    } cases[] = {
        {"2.1", "2.0.9", false}, {"2.0", "2.0.1", true}, {"2.0", "2.0.0", false}, {"2.0", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.carried);
        AgentFixture f(c.carried);
        // With a null version nothing is recorded as installed, and a missing helper must not
        // count as a newer one.
        if (c.installed) {
            f.root.installed(Label, c.installed);
        }
        EXPECT_EQ(f.client()->downgradeRequiredForAgent(Label), c.downgrade);
    }
}

// Success is decided by the version the running helper reports after the command, not by the exit
// code alone: exit code 0 with 1.9 running is still a failure. 126 is pkexec's code for a
// dismissed prompt and is kept apart from 127, which counts as a failure.
TEST(HelperInstall, Outcomes)
{
    const struct {
        const char* name;
        int exitCode;
        std::optional<std::string> running;  // the running helper's version; none: no helper
        int32_t result;
        int32_t failures;
        const char* logLine;
    } cases[] = {
        {"up to date", 0, "2.0", PHInstallSucceeded, 0, "Privileged helper com.kalmo.tools.Test is up-to-date, version: 2.0"},
        {"other version runs", 0, "1.9", PHInstallFailed, 1, "Failed to update privileged helper tool: com.kalmo.tools.Test"},
        {"no helper answers", 0, std::nullopt, PHInstallFailed, 1, "Failed to get version of privileged helper tool"},
        {"prompt cancelled", 126, "2.0", PHInstallNotAuthorized, 0, "AuthorizationCopyRights request canceled by user"},
        {"command failed", 127, "2.0", PHInstallFailed, 1, "Failed to install privileged helper tool: com.kalmo.tools.Test: error:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentFixture f;
        // Where no version is given the server stays unstarted, so the command succeeds but the
        // version question finds nobody.
        if (c.running) {
            f.server.setVersion(*c.running);
            ASSERT_TRUE(f.server.start());
        }
        f.installAnswers(c.exitCode);
        auto client = f.client();
        EXPECT_EQ(client->installPrivilegedAgent(Label, nullptr, nullptr, nullptr), c.result);
        EXPECT_EQ(client->installErrorCount(), c.failures);
        // A cancelled prompt leaves the count at 0 and the client still willing to connect, while
        // one failed install is enough to make tryToConnect say no.
        EXPECT_EQ(client->tryToConnect(), c.failures == 0);
        EXPECT_TRUE(f.log.book().contains(c.logLine));
        // The command runs once even in the up-to-date case, since the running version does not
        // spare the install.
        EXPECT_EQ(f.installCalls(), 1u);
        EXPECT_NE(Testing::readFile(f.record).find("arg " + Label), std::string::npos);
    }
}

// The count belongs to the client, so the same one is used throughout. Calls one to five run the
// command and fail; the sixth returns PHInstallSkipped without running it, which is why the record
// still shows five.
TEST(HelperInstall, FiveFailuresSkipTheRestOfTheProcess)
{
    AgentFixture f;
    f.installAnswers(1);
    auto client = f.client();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client->installPrivilegedAgent(Label, nullptr, nullptr, nullptr), PHInstallFailed);
    }
    EXPECT_EQ(client->installPrivilegedAgent(Label, nullptr, nullptr, nullptr), PHInstallSkipped);
    EXPECT_EQ(f.installCalls(), 5u);
    EXPECT_TRUE(f.log.book().contains(
        "Too many install errors of privileged agent: com.kalmo.tools.Test, skipping installation in this session"));
}

TEST(HelperInstall, CancelledPromptsAreNotFailures)
{
    AgentFixture f;
    f.installAnswers(126);
    auto client = f.client();
    // Six rounds go one past the limit of five failures, so if cancelled prompts were counted the
    // last one would come back as skipped.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(client->installPrivilegedAgent(Label, nullptr, nullptr, nullptr), PHInstallNotAuthorized);
    }
    EXPECT_EQ(client->installErrorCount(), 0);
    EXPECT_EQ(f.installCalls(), 6u);
}

// The marker is part of both the user name and the password, so one search finds a leak of either.
// It is looked for in the install command's record, the system log and the frames sent to the
// helper.
TEST(HelperInstall, GivenCredentialsReachNothing)
{
    AgentFixture f;
    f.server.setVersion("2.0");
    ASSERT_TRUE(f.server.start());
    f.installAnswers(0);
    const std::string marker = "pw-MARKER-5c1e";
    std::string user = "admin-" + marker;
    std::string password = marker;
    const std::string prompt = "Install the helper";
    auto client = f.client();
    EXPECT_EQ(client->installPrivilegedAgent(Label, &user, &password, &prompt), PHInstallSucceeded);
    // The call empties the caller's own strings through the pointers, so no copy of the
    // credentials stays behind in them. A caller that needs them afterwards must keep its own.
    EXPECT_TRUE(user.empty());
    EXPECT_TRUE(password.empty());
    EXPECT_EQ(Testing::readFile(f.record).find(marker), std::string::npos);
    for (const std::string& line : f.log.book().lines()) {
        EXPECT_EQ(line.find(marker), std::string::npos) << line;
    }
    for (const auto& frame : f.server.frames()) {
        EXPECT_EQ(frame.body.find(marker), std::string::npos) << frame.body;
    }
}

// The newer helper is told to go only once the install command ran, so a
// cancelled prompt leaves it in place.
TEST(HelperInstall, NewerInstalledHelperIsUninstalledAfterAuthorisation)
{
    // The same newer helper is met with a cancelled and a granted prompt, so the exit code is the
    // one thing that differs between the rounds.
    for (const int exitCode : {126, 0}) {
        SCOPED_TRACE(exitCode);
        AgentFixture f;
        f.root.installed(Label, "3.0");
        f.server.setVersion("3.0");
        ASSERT_TRUE(f.server.start());
        f.installAnswers(exitCode);
        auto client = f.client();
        const int32_t result = client->installPrivilegedAgent(Label, nullptr, nullptr, nullptr);
        if (exitCode == 126) {
            EXPECT_EQ(result, PHInstallNotAuthorized);
            // Not even the version was asked: the helper is first contacted after the command has
            // returned successfully.
            EXPECT_EQ(f.server.connections(), 0u);
            continue;
        }
        // This peer keeps answering 3.0, as if the old helper had stayed.
        EXPECT_EQ(result, PHInstallFailed);
        EXPECT_TRUE(f.log.book().contains("Must downgrade com.kalmo.tools.Test from version: 3.0 to version:2.0"));
        EXPECT_TRUE(f.log.book().contains("Privileged helper tool version: 3.0, uninstalled: 0"));
        std::vector<std::string> bodies;
        for (const auto& frame : f.server.frames()) {
            bodies.push_back(frame.body);
        }
        // The first request finds 3.0, the second removes that helper, and the third asks what
        // runs now. The answer is 3.0 again instead of 2.0, which is what turns the install into a
        // failure.
        EXPECT_EQ(bodies, (std::vector<std::string>{"{\"Ctrl\":\"getVersion\"}", "{\"Cmd\":\"UninstallInstallerAgent\"}",
                                                    "{\"Ctrl\":\"getVersion\"}"}));
    }
}

// The first check connects and asks for the version; a second check on an open connection reuses
// it, so the server still counts one connection.
TEST(HelperConnection, VerifiedOnlyWithTheCarriedVersion)
{
    AgentFixture f;
    f.server.setVersion("2.0");
    ASSERT_TRUE(f.server.start());
    auto client = f.client();
    EXPECT_TRUE(client->verifyAgentConnection());
    EXPECT_EQ(client->getAgentVersion(), "2.0");
    EXPECT_TRUE(client->verifyAgentConnection());
    EXPECT_EQ(f.server.connections(), 1u);

    // An outdated helper stops further tries for this client.
    f.server.setVersion("1.0");
    // An open connection would be reused, as just shown. Closing it makes the next check connect
    // again and meet the new answer.
    client->protocolHandler().closeConnection();
    EXPECT_FALSE(client->verifyAgentConnection());
    EXPECT_TRUE(f.log.book().contains(
        "Privileged helper:Library/LaunchServices/com.kalmo.tools.Test must be updated, installed version: 1.0, current: 2.0"));
    EXPECT_FALSE(client->tryToConnect());
    client->protocolHandler().closeConnection();
    // Taken after the close, so a further attempt that reached the server would raise the number.
    const size_t made = f.server.connections();
    EXPECT_FALSE(client->verifyAgentConnection());
    EXPECT_EQ(f.server.connections(), made);
}

// Three events are followed by different endings. A close, even in the middle of a header, is
// reported as a plain end, while a frame that breaks the protocol ends with error -101. In both
// cases the events sent earlier must still arrive first.
TEST(HelperEvents, ArriveInOrderOnTheMainLoopThenTheEnd)
{
    const std::string closed = "PrivilegedAgent event connection closed by peer";
    const struct {
        const char* name;
        std::string last;  // bytes after the events, then the helper closes
        const char* end;
        std::string line;  // logged by the event thread
    } cases[] = {
        {"orderly close", "", "end", closed},
        {"cut header", "K71000", "end", closed},
        {"broken frame", "K7100000", "end PH -101", "PH connection failed, reason: Invalid message size: 0"},
        {"520-byte frame", helperFrame("{\"p\":\"" + std::string(504, 'x') + "\"}"), "end PH -101",
         "PH connection failed, reason: Invalid message size: 512"},
        {"no JSON", helperFrame("nope"), "end PH -101", "PH connection failed, reason: Failed to deserialize message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The carried version is 1.0 because that is what the server answers unless told
        // otherwise, and verification fails on a difference.
        AgentFixture f("1.0");
        ASSERT_TRUE(f.server.start());
        auto client = f.client();
        ASSERT_TRUE(client->verifyAgentConnection());
        client->startEventThread();
        // While the event thread reads the socket, a second reader could take part of a frame, so
        // a direct read is refused by an exception. The call is made twice: here for the type,
        // then for the name and reason.
        EXPECT_THROW(client->readMessage(), PHException);
        try {
            client->readMessage();
        } catch (const PHException& e) {
            EXPECT_EQ(e.name, "PHAgentClientInvalidState");
            EXPECT_EQ(e.reason, "Cannot invoke readMessage while eventThread is running");
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(f.server.sendFrame("{\"Event\":\"E\",\"n\":" + std::to_string(i) + "}"));
        }
        ASSERT_TRUE(f.server.sendRawAndClose(c.last));
        // Four entries are the three events and the end.
        ASSERT_TRUE(f.events->waitFor(4));
        // Tasks already on the main loop are run to their end before the thread and the connection
        // are looked at.
        ASSERT_TRUE(f.loop->drain());
        EXPECT_EQ(f.events->copy(), (std::vector<std::string>{"{\"Event\":\"E\",\"n\":0}", "{\"Event\":\"E\",\"n\":1}",
                                                             "{\"Event\":\"E\",\"n\":2}", c.end}));
        EXPECT_TRUE(f.log.book().contains(c.line));
        EXPECT_FALSE(client->eventThreadRunning());
        EXPECT_FALSE(client->protocolHandler().isConnected());
    }
}

// A stop asked for by the client is not an ending to report: the handler hears no end and the log
// shows neither a closure nor a failure.
TEST(HelperEvents, StopDuringABlockedReadReportsNothing)
{
    AgentFixture f("1.0");
    ASSERT_TRUE(f.server.start());
    auto client = f.client();
    ASSERT_TRUE(client->verifyAgentConnection());
    client->startEventThread();
    ASSERT_TRUE(f.server.sendFrame("{\"Event\":\"E\"}"));
    // Once this event is recorded the reader has finished with the first frame, so the stop below
    // meets it in the following read.
    ASSERT_TRUE(f.events->waitFor(1));
    // The reader now waits for the next frame, which never comes.
    client->stopEventThread();
    EXPECT_FALSE(client->eventThreadRunning());
    // An end wrongly posted by the stop would still be waiting in the loop; draining brings it
    // into the log before the comparison.
    ASSERT_TRUE(f.loop->drain());
    EXPECT_EQ(f.events->copy(), std::vector<std::string>{"{\"Event\":\"E\"}"});
    EXPECT_FALSE(f.log.book().contains("PrivilegedAgent event connection closed by peer"));
    EXPECT_FALSE(f.log.book().contains("PH connection failed"));
}

TEST(HelperEvents, FloodArrivesWholeWhileTheMainLoopIsBusy)
{
    AgentFixture f("1.0");
    ASSERT_TRUE(f.server.start());
    auto client = f.client();
    ASSERT_TRUE(client->verifyAgentConnection());
    client->startEventThread();
    // The main loop is stuck until the helper has sent everything: the
    // reader must wait for room rather than queue without end.
    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool open = false;
    // This task blocks the loop, so events behind it pile up. It refers to locals of this test,
    // which is sound because the events awaited below can be dispatched only after it has
    // returned.
    f.loop->post([&] {
        std::unique_lock<std::mutex> lock(gateLock);
        // The condition covers a gate opened before the wait starts as well as a spurious wake-up.
        gateOpened.wait(lock, [&] { return open; });
    });
    const int count = 3000;
    std::thread flood([&] {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            bytes += helperFrame("{\"Event\":\"F\",\"n\":" + std::to_string(i) + "}");
        }
        // The 3000 frames go out as one run of bytes, so the reader has to find the frame borders
        // itself.
        f.server.sendRaw(bytes);
        std::lock_guard<std::mutex> guard(gateLock);
        open = true;
        gateOpened.notify_all();
    });
    flood.join();
    ASSERT_TRUE(f.events->waitFor(count));
    const std::vector<std::string> seen = f.events->copy();
    for (int i = 0; i < count; ++i) {
        // Comparing by index catches a lost, repeated or swapped event at the first place where it
        // shows.
        ASSERT_EQ(seen[i], "{\"Event\":\"F\",\"n\":" + std::to_string(i) + "}");
    }
}

// The long wait of five minutes belongs to the cases that should complete, so a slow machine
// cannot fail them. The case without completion waits only 300 ms, since it has to run out.
TEST(HelperTermination, UninstallWaitsForCompletion)
{
    const struct {
        const char* name;
        HelperSocketServer::Uninstall mode;
        std::optional<std::chrono::milliseconds> lateBy;
        std::chrono::milliseconds wait;
        bool completed;
    } cases[] = {
        {"at once", HelperSocketServer::Uninstall::Completed, std::nullopt, std::chrono::minutes(5), true},
        {"late", HelperSocketServer::Uninstall::Never, std::chrono::milliseconds(50), std::chrono::minutes(5), true},
        {"never", HelperSocketServer::Uninstall::Never, std::nullopt, std::chrono::milliseconds(300), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentFixture f("1.0");
        // Read after the fixture has set its short times, so that changing one field keeps the
        // others as they are.
        PHTiming timing = PHGetTiming();
        timing.commandCompletionWait = c.wait;
        PHSetTiming(timing);
        f.server.setUninstall(c.mode);
        if (c.lateBy) {
            f.server.setUninstallLateBy(*c.lateBy);
        }
        ASSERT_TRUE(f.server.start());
        auto client = f.client();
        ASSERT_TRUE(client->verifyAgentConnection());
        // The completion is an event from the helper, so the event thread has to be reading before
        // the uninstall is requested, or the wait could only time out.
        client->startEventThread();
        EXPECT_EQ(client->terminatePrivilegedAgentAndUninstall(true), c.completed);
        // The thread and the connection are gone whether or not the completion came; only the
        // return value tells the two apart.
        EXPECT_FALSE(client->eventThreadRunning());
        EXPECT_FALSE(client->protocolHandler().isConnected());
        ASSERT_TRUE(f.server.waitForFrames(2));
        // Frame 0 is the version request made by verifyAgentConnection.
        EXPECT_EQ(f.server.frames()[1].body, "{\"Cmd\":\"UninstallInstallerAgent\"}");
    }
}

// The goodbye is sent at once, but the close is a delayed task on the main loop. Holding delayed
// tasks back lets the test look at the state in between, so the hold has to be set before the
// termination.
TEST(HelperTermination, GoodbyeClosesOnTheMainLoopAfterTheDelay)
{
    AgentFixture f("1.0");
    ASSERT_TRUE(f.server.start());
    auto client = f.client();
    ASSERT_TRUE(client->verifyAgentConnection());
    client->startEventThread();
    f.loop->holdDelayed(true);
    client->terminatePrivilegedAgent();
    ASSERT_TRUE(f.server.waitForFrames(2));
    // The length 0000E is 14, the number of bytes in the goodbye's body.
    EXPECT_EQ(f.server.frames()[1].header + f.server.frames()[1].body, "K710000E{\"Ctrl\":\"bye\"}");
    EXPECT_TRUE(client->protocolHandler().isConnected());
    // Exactly one delayed task may be held; a second would mean the close had been scheduled
    // twice.
    EXPECT_EQ(f.loop->fireHeld(), 1u);
    ASSERT_TRUE(f.loop->drain());
    EXPECT_FALSE(client->protocolHandler().isConnected());
    EXPECT_FALSE(client->eventThreadRunning());
    EXPECT_TRUE(f.server.waitForNoOpenConnection());
}

// A connection made between the goodbye and its delayed close is a new one
// and stays open.
TEST(HelperTermination, DelayedCloseSparesANewerConnection)
{
    AgentFixture f("1.0");
    ASSERT_TRUE(f.server.start());
    auto client = f.client();
    ASSERT_TRUE(client->verifyAgentConnection());
    f.loop->holdDelayed(true);
    client->terminatePrivilegedAgent();
    // The old connection is closed by hand and a new one made while the delayed close is still
    // held, so the held task fires with a connection open that it was not meant for.
    client->protocolHandler().closeConnection();
    ASSERT_TRUE(client->verifyAgentConnection());
    EXPECT_EQ(f.loop->fireHeld(), 1u);
    ASSERT_TRUE(f.loop->drain());
    EXPECT_TRUE(client->protocolHandler().isConnected());
    // Asking the version again shows that the new connection still carries requests, beyond being
    // marked as connected.
    EXPECT_EQ(client->protocolHandler().getAgentVersion(), std::optional<std::string>("1.0"));
}

// The switch decides what both lookups return: null while off, the same client while on. Switching
// on twice must not replace the client, because others may already hold it.
TEST(TaskRelay, SwitchedOffByDefaultAndRegistersWhileOn)
{
    EXPECT_EQ(TaskRelayClient::sharedInstance(), nullptr);
    EXPECT_EQ(FKeyEventHelper::current(), nullptr);
    TaskRelayClient::useDispatcherTool(true);
    const auto client = TaskRelayClient::sharedInstance();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(FKeyEventHelper::current(), client);
    TaskRelayClient::useDispatcherTool(true);
    EXPECT_EQ(TaskRelayClient::sharedInstance(), client);
    std::string user = "admin";
    std::string password = "secret-5c1e";
    // The install is refused here, yet both strings are emptied, so the clearing does not depend
    // on success.
    EXPECT_FALSE(client->installDispatcherToolAsUser(&user, &password));
    EXPECT_TRUE(user.empty());
    EXPECT_TRUE(password.empty());
    TaskRelayClient::useDispatcherTool(false);
    // The lookups give null although this test still holds the client, so a caller has to check
    // the result each time.
    EXPECT_EQ(TaskRelayClient::sharedInstance(), nullptr);
    EXPECT_EQ(FKeyEventHelper::current(), nullptr);
}

TEST(TaskRelay, KeysReachTheHelperAsFramesInOrder)
{
    FCapturedSystemLog log;
    HelperRoot root;
    ShortHelperTiming timing;
    Testing::ScopedTestMainLoop loop;
    root.carry(TaskRelayClient::HelperPath, "com.kalmo.tools.TaskRelay", "1.0");
    HelperSocketServer server("com.kalmo.tools.TaskRelay");
    ASSERT_TRUE(server.start());
    TaskRelayClient::useDispatcherTool(true);
    const std::shared_ptr<FKeyEventHelper> helper = FKeyEventHelper::current();
    ASSERT_NE(helper, nullptr);
    // Connects and sends the version request, which is why five frames are awaited for four key
    // calls.
    ASSERT_TRUE(helper->verifyAgentConnection());
    EXPECT_TRUE(helper->sendKeyCodeEvent(0x24, true));
    EXPECT_TRUE(helper->sendCharCodeEvent(0x20AC, true));
    EXPECT_TRUE(helper->sendCharCodeEvent(0x20AC, false));
    EXPECT_TRUE(helper->sendKeyCodeEvent(0x24, false));
    ASSERT_TRUE(server.waitForFrames(5));
    std::vector<std::string> frames;
    for (const auto& frame : server.frames()) {
        frames.push_back(frame.header + frame.body);
    }
    // Codes pass through unchanged here, 0x24 as 36 and 0x20AC as 8364. The length in the header
    // is hexadecimal: the press is 0x22, or 34 bytes, and the release is 35 because "false" has
    // one letter more.
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "K7100015{\"Ctrl\":\"getVersion\"}",
                          "K7100022{\"Event\":\"KI\",\"down\":true,\"vk\":36}",
                          "K7100025{\"Event\":\"KIU\",\"down\":true,\"uc\":8364}",
                          "K7100026{\"Event\":\"KIU\",\"down\":false,\"uc\":8364}",
                          "K7100023{\"Event\":\"KI\",\"down\":false,\"vk\":36}",
                      }));
    TaskRelayClient::useDispatcherTool(false);
}

// The completion comes through the main loop, so waiting for it there
// would wait for itself: a debug build stops at once.
TEST(HelperTerminationDeathTest, UninstallWaitOnTheMainLoopIsRefused)
{
    // The threadsafe style starts the test program afresh for the child instead of relying on a
    // bare fork, which matters with threads about.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Testing::ScopedTestMainLoop loop;
            auto client = std::make_shared<PHAgentClient>(-1, AgentPath, false);
            loop->post([&] { client->uninstallPrivilegedAgent(); });
            loop->drain();
        },
        "isMainThread");
}
