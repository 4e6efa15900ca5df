// The agent registry, the client start kept over a reboot, and the client
// launch, through the real pipe.

#include <sys/stat.h>
#include <sys/wait.h>

#include "FAppSuiteConfig.h"
#include "LogCapture.h"
#include "pipe_support.h"

using namespace ServiceTest;

namespace {

// Gives the id of a process that has certainly ended. The child leaves by _exit so that it runs
// none of the test program's exit handlers, and waitpid reaps it; left as a zombie, its id would
// still exist.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The descriptor the service names a connection by: the newest one it
// accepted, from the registry after a registration.
std::string addressOf(KmoHostService& service, unsigned int session)
{
    const auto agents = service.agents();
    long index = -1;
    // A session without an entry gives an empty string, so a test that compares two addresses
    // should know that both registrations took place.
    return agents.contains(session, index) ? narrowBytes(agents[index].value->m_address) : std::string();
}

// Peers register under the account and process id of the test program itself. Tests that register
// a numbered session script it for rootName beforehand.
struct AgentRegistry : PipeFixture {
    // Registers a peer of this process for the session.
    std::unique_ptr<PipePeer> registered(const std::string& session, const std::string& request = "1")
    {
        auto agent = peer();
        agent->write(registerAgent(session, rootName, ownPid(), request));
        // Waiting for the reply means the service has dealt with the registration when this
        // returns. It fits only when the result is the first thing sent: if a held start is
        // waiting for this session, its command comes before the result, and such tests write the
        // registration themselves.
        EXPECT_NE(agent->readReplies(1).find("StatusCode=\"0\""), std::string::npos);
        return agent;
    }
};

// Tells a repeated registration from a replacing one. The same connection again leaves the entry
// alone, while a second connection for session 501 updates it and the registry still holds one
// entry.
TEST_F(AgentRegistry, ARegistrationAgainOnTheSameConnectionChangesNothing)
{
    platform.sessions(rootName, {"501"});
    auto agent = registered("501");
    agent->write(registerAgent("501", rootName, ownPid(), "2"));
    agent->readReplies(2);
    EXPECT_EQ(linesStarting({"KmoHostService", "Agent registered"}), 1u);
    EXPECT_EQ(linesStarting({"KmoHostService", "Updating agent registration "}), 0u);
    EXPECT_EQ(lines({"KalmoDesk reboot not requested"}), 2u) << "the pending start is looked for each time";
    const std::string first = addressOf(*service, 501);

    auto again = registered("501", "3");
    EXPECT_EQ(linesStarting({"KmoHostService", "Updating agent registration "}), 1u);
    // The first peer is still open here, so its descriptor number can't be given out again and the
    // two addresses have to differ.
    EXPECT_NE(addressOf(*service, 501), first);
    EXPECT_EQ(service->agents().getCount(), 1);
}

// The entry is put in directly with process id 999999, so the request from this process names the
// right session and user but the wrong process. Session 502 has no entry at all and takes the
// other path, with its own log line.
TEST_F(AgentRegistry, AnUnregistrationForAnotherProcessKeepsTheEntry)
{
    service->agentRegistered(L"90", 501, widenBytes(rootName).c_str(), 999999);
    platform.sessions(rootName, {"501", "502"});
    auto agent = peer();
    statusAfter(*agent, "<UnregisterAgent SessionID=\"501\" UserID=\"" + rootName + "\" ProcessID=\"" + ownPid() + "\"/>");
    EXPECT_EQ(service->agents().getCount(), 1);
    EXPECT_EQ(linesStarting({"KmoHostService", "Agent not unregistered, process id doesn't match"}), 1u);
    // Takes the first line with that message, or an empty vector when there is none; the size
    // check below then stops the test before an index reaches past the end.
    const auto items = [&] {
        for (const auto& line : logLines(log())) {
            if (line.size() > 1 && line[1] == "Agent not unregistered, process id doesn't match") {
                return line;
            }
        }
        return std::vector<std::string>();
    }();
    ASSERT_EQ(items.size(), 7u);
    // The line carries both ids: the fifth field is the one in the request, the seventh the one
    // registered.
    EXPECT_EQ(items[4], ownPid());
    EXPECT_EQ(items[6], "999999");

    statusAfter(*agent, "<UnregisterAgent SessionID=\"502\" UserID=\"" + rootName + "\" ProcessID=\"" + ownPid() + "\"/>",
                "unknown");
    EXPECT_EQ(linesStarting({"KmoHostService", "Agent to unregister not found"}), 1u);
}

// An empty address can mean two things, an agent whose process has ended or a session never
// registered, and only the log tells them apart. The lookup must not remove the dead agent's
// entry.
TEST_F(AgentRegistry, AnEndedAgentGivesNoAddressAndStays)
{
    // Made before the calls, because the lines looked for below are written during them.
    Testing::LogCapture capture;
    service->agentRegistered(L"31", 501, L"alice", static_cast<unsigned long long>(endedProcess()));
    EXPECT_TRUE(service->agentMessageAddress(501).isEmpty());
    EXPECT_TRUE(capture.contains("No agent running with process id: "));
    EXPECT_TRUE(capture.contains("Agent: 0 key: 501, addr:31"));
    EXPECT_EQ(service->agents().getCount(), 1);
    EXPECT_TRUE(service->agentMessageAddress(777).isEmpty());
    EXPECT_TRUE(capture.contains("No agent registered for session: 777"));
}

TEST_F(AgentRegistry, TheSessionlessAgentServesOnlyItsOwnUser)
{
    auto agent = registered("-1");
    // The session "-1" of the registration is the unsigned 0xFFFFFFFF in the registry.
    const std::string address = addressOf(*service, 0xFFFFFFFFu);
    // With its own user at the console, the agent without a session is found both for 0xFFFFFFFF
    // without a user and for session 4242 with that user's name.
    platform.console(rootName, "4242");
    EXPECT_EQ(narrowBytes(service->findAgentMessageAddress(0xFFFFFFFFu, nullptr)), address);
    EXPECT_EQ(narrowBytes(service->findAgentMessageAddress(4242, widenBytes(rootName).c_str())), address);

    // Once the console belongs to another user the same agent no longer counts, though it is still
    // registered and connected: both lookups are empty and the start is held instead of being sent
    // to it.
    platform.console("someone-else", "4243");
    EXPECT_TRUE(service->findAgentMessageAddress(0xFFFFFFFFu, nullptr).isEmpty());
    EXPECT_TRUE(service->findAgentMessageAddress(12, L"someone-else").isEmpty());
    EXPECT_EQ(service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr), KmoHostService::LaunchHeld);
    // The status request makes the absence testable without a pause: anything sent to this
    // connection earlier would stand before the status reply in the text read.
    EXPECT_EQ(statusAfter(*agent, std::string()).find("<ServiceCommand"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The launch

struct ClientLaunch : AgentRegistry {
    std::string userLogText() const
    {
        const auto files = logFiles(root, "KmoRSUserLog_");
        return files.empty() ? std::string() : readText(files.back());
    }
    // Counts the lines of the last user log file whose first fields equal head; further fields
    // don't matter. A head of three fields therefore counts lines with different commands
    // together, and a fourth field picks out one of them.
    size_t userLines(const std::vector<std::string>& head) const
    {
        const auto files = logFiles(root, "KmoRSUserLog_");
        size_t count = 0;
        for (const auto& line : logLines(files.empty() ? std::string() : files.back())) {
            count += line.size() >= head.size() && std::equal(head.begin(), head.end(), line.begin()) ? 1 : 0;
        }
        return count;
    }
    // The path is quoted inside an XML attribute, so its quotes appear as character references,
    // and it lies below the test's root: for a root of /tmp/r this is
    // &#34;/tmp/r/usr/bin/KalmoDesk&#34;.
    std::string executable() const { return "&#34;" + root.path() + "/usr/bin/KalmoDesk&#34;"; }
    // What follows the agent's RequestResult.
    static std::string afterResult(const std::string& bytes)
    {
        const std::string result = "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>";
        // Text that doesn't begin with the result comes back whole, so that a failed comparison
        // shows what really arrived.
        return bytes.rfind(result, 0) == 0 ? bytes.substr(result.size()) : bytes;
    }
};

// Two agents of the same user are connected, one in the console session 4242 and one without a
// session. A start for 0xFFFFFFFF goes to the console's agent, and the other must not get a copy.
TEST_F(ClientLaunch, TheConsoleAgentAloneGetsTheCommand)
{
    platform.sessions(rootName, {"4242"});
    platform.console(rootName, "4242");
    auto console = registered("4242");
    auto other = registered("-1");
    EXPECT_EQ(service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr), 0);
    const std::string expected =
        "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() +
        "\" Parameters=\"/sessionid:1\"></ServiceCommand>";
    // The peer's text accumulates, so the registration's result read earlier is still in front of
    // the command.
    EXPECT_EQ(console->readReplies(2), "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>" + expected);
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request ", addressOf(*service, 4242), "succeded", expected}),
              1u);
    // The other connection got nothing: its next reply is the status.
    EXPECT_EQ(statusAfter(*other, std::string()).find("<ServiceCommand"), std::string::npos);
}

// Just after a restart no agent has registered yet: the start waits for
// the console's agent, not for any other, and reaches no bystander.
TEST_F(ClientLaunch, WithoutAnAgentTheStartWaitsForTheRegistrationOfItsSession)
{
    platform.console(rootName, "4242");
    platform.sessions(rootName, {"501", "4242"});
    auto bystander = peer();
    EXPECT_EQ(service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr), KmoHostService::LaunchHeld);
    EXPECT_EQ(service->heldLaunches(), std::vector<unsigned int>{0xFFFFFFFFu});
    // The session is logged as a signed number, which makes 0xFFFFFFFF "-1"; 30000 is the time in
    // milliseconds the start may wait.
    EXPECT_EQ(userLines({"KmoHostService", "Holding launchKalmoClient request until an agent registers", "session",
                         "-1", "ms", "30000"}),
              1u);
    // Holding is not an outcome yet: the forwarding line is written when the start is delivered or
    // given up.
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request "}), 0u);
    EXPECT_EQ(statusAfter(*bystander, std::string()).find("<ServiceCommand"), std::string::npos);

    // An agent of the same user but of session 501 leaves the start where it is, since that start
    // is meant for the console's session.
    auto other = registered("501");
    EXPECT_EQ(service->heldLaunches(), std::vector<unsigned int>{0xFFFFFFFFu});
    auto console = peer();
    console->write(registerAgent("4242", rootName, ownPid()));
    const std::string expected = "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() +
                                 "\" Parameters=\"/sessionid:1\"></ServiceCommand>";
    // The held command is sent while the registration is being handled, so it comes before the
    // result. For an agent that was registered beforehand the order is the other way round.
    EXPECT_EQ(console->readReplies(2), expected + "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>");
    EXPECT_TRUE(service->heldLaunches().empty());
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request ", addressOf(*service, 4242), "succeded", expected}),
              1u);
    EXPECT_EQ(statusAfter(*other, std::string()).find("<ServiceCommand"), std::string::npos);
    EXPECT_EQ(statusAfter(*bystander, std::string()).find("<ServiceCommand"), std::string::npos);

    // Sent once: the next registration finds nothing held.
    console->forget();
    // The received text was dropped just before; otherwise this search would find the command that
    // was already delivered.
    EXPECT_EQ(statusAfter(*console, registerAgent("4242", rootName, ownPid(), "2")).find("<ServiceCommand"),
              std::string::npos);
}

// Follows a held start to its timeout without spending the time: the fixture's clock blocks every
// wait until the test lets one run out.
TEST_F(ClientLaunch, AHeldStartFailsOnlyWhenNoAgentCameInTime)
{
    platform.console(rootName, "4242");
    platform.sessions(rootName, {"4242"});
    ASSERT_EQ(service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr), KmoHostService::LaunchHeld);
    // The waiter waits the whole bound, and nothing fails before it ends.
    ASSERT_TRUE(platform.testClock().waitForBlockedWait(30000));
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request "}), 0u);
    // Lets exactly one wait time out, which stands for the 30 seconds passing without an agent.
    platform.testClock().allowTimeouts(1);
    const std::string expected = "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() +
                                 "\" Parameters=\"/sessionid:1\"></ServiceCommand>";
    // The waiter runs on its own, so its line may come a little later. The address field is empty
    // because no connection was chosen.
    EXPECT_TRUE(eventually([&] { return userLines({"forwarding launchKalmoClient request ", "", "failed", expected}) == 1; }));
    // Checked right after the line was seen: the start has to leave the list before its failure is
    // logged.
    EXPECT_TRUE(service->heldLaunches().empty());
    // Too late: the agent that comes now starts nothing.
    auto console = registered("4242");
    EXPECT_EQ(statusAfter(*console, std::string()).find("<ServiceCommand"), std::string::npos);
}

// Covers the two ways a held start is pushed out. A newer one for the same session takes its place
// and is logged as a replacement; one session too many drops the oldest, and that is logged as a
// failure.
TEST_F(ClientLaunch, ANewerStartReplacesTheHeldOneOfItsSessionAndTheOldestSessionGoesPastTheBound)
{
    platform.console(rootName, "4242");
    std::vector<std::string> sessions{"4242"};
    for (unsigned int i = 1; i <= KmoHostService::MaxHeldLaunches; ++i) {
        sessions.push_back(std::to_string(600 + i));
    }
    platform.sessions(rootName, sessions);
    const auto element = [&](const std::string& parameters) {
        return "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() + "\" Parameters=\"" +
               parameters + "\"></ServiceCommand>";
    };
    ASSERT_EQ(service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr), KmoHostService::LaunchHeld);
    ASSERT_EQ(service->launchKalmoClient(L"/sessionid:2", 0xFFFFFFFFu, nullptr), KmoHostService::LaunchHeld);
    EXPECT_EQ(service->heldLaunches(), std::vector<unsigned int>{0xFFFFFFFFu});
    // The line shows the parameters of the start that was dropped, not those of the new one.
    EXPECT_EQ(userLines({"KmoHostService", "Held launchKalmoClient request replaced by a newer one", "session", "-1",
                         element("/sessionid:1")}),
              1u);

    // One more session than the bound: the console's, the oldest, goes
    // and fails; the others keep their order.
    std::vector<unsigned int> expected;
    // The console's start is already held, so these make one more than MaxHeldLaunches. Session
    // 600 + i gets the parameters /sessionid:(100 + i), which ties each command to its session:
    // 603 belongs to 103.
    for (unsigned int i = 1; i <= KmoHostService::MaxHeldLaunches; ++i) {
        const std::wstring parameters = L"/sessionid:" + std::to_wstring(100 + i);
        ASSERT_EQ(service->launchKalmoClient(parameters.c_str(), 600 + i, nullptr), KmoHostService::LaunchHeld);
        expected.push_back(600 + i);
    }
    EXPECT_EQ(service->heldLaunches(), expected);
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request ", "", "failed", element("/sessionid:2")}), 1u);
    // Without the command in the head this counts the failures together, so the replaced
    // /sessionid:1 must not have been logged as one.
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request ", "", "failed"}), 1u);

    auto console = registered("4242");
    EXPECT_EQ(statusAfter(*console, std::string()).find("<ServiceCommand"), std::string::npos);
    auto third = peer();
    third->write(registerAgent("603", rootName, ownPid()));
    EXPECT_EQ(third->readReplies(2).find(element("/sessionid:103")), 0u) << third->received();
    // Index 2 is session 603, as the list starts at 601. Taking a start from the middle must leave
    // the order of the others unchanged.
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(service->heldLaunches(), expected);
}

// The agent lives on but its connection closed: its next registration,
// on a new connection, takes the start.
TEST_F(ClientLaunch, AStartForAnAgentWhoseConnectionClosedWaitsForItsNextRegistration)
{
    platform.sessions(rootName, {"4242"});
    {
        // The peer goes at the end of this block and closes its connection, while the registered
        // process, the test program, keeps running. A check of the process id alone would
        // therefore still find the agent usable.
        auto gone = registered("4242");
    }
    EXPECT_EQ(service->launchKalmoClient(L"/sessionid:1", 4242, nullptr), KmoHostService::LaunchHeld);
    auto again = peer();
    again->write(registerAgent("4242", rootName, ownPid()));
    // Position 0 means the command is the very first thing the new connection receives.
    EXPECT_EQ(again->readReplies(2).find("<ServiceCommand Command=\"ExecuteProcess\""), 0u) << again->received();
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request ", addressOf(*service, 4242), "succeded"}), 1u);
}

// The pipe's end fails what is held at once, though the waiter is in its
// wait; a start then fails at once until the pipe listens again.
TEST_F(ClientLaunch, StoppingThePipeFailsTheHeldStartsWithoutWaiting)
{
    platform.console(rootName, "4242");
    ASSERT_EQ(service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr), KmoHostService::LaunchHeld);
    ASSERT_EQ(service->launchKalmoClient(L"/sessionid:2", 77, nullptr), KmoHostService::LaunchHeld);
    // Makes sure the waiter is really inside its wait before the pipe stops. No timeout is allowed
    // in this test, so only the stop itself can end that wait.
    ASSERT_TRUE(platform.testClock().waitForBlockedWait(30000));
    service->stopMessenger();
    EXPECT_TRUE(service->heldLaunches().empty());
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request ", "", "failed"}), 2u);
    // While the pipe is down a start isn't held: the caller gets the error at once and the log
    // gets a third failure.
    EXPECT_EQ(service->launchKalmoClient(L"/sessionid:3", 0xFFFFFFFFu, nullptr),
              static_cast<int>(FComMessenger::ErrorNoConnection));
    EXPECT_EQ(userLines({"forwarding launchKalmoClient request ", "", "failed"}), 3u);

    ASSERT_TRUE(service->startMessenger());
    EXPECT_EQ(service->launchKalmoClient(L"/sessionid:4", 0xFFFFFFFFu, nullptr), KmoHostService::LaunchHeld);
}

struct ClientLaunchWithLog : ClientLaunch {
    // The fixture writes the settings file before it creates the service, so the switch has to
    // come from this override and can't be set in the test body.
    std::string extraSettings() const override { return "<EnableClientTransferLog>1</EnableClientTransferLog>\n"; }
};

TEST_F(ClientLaunchWithLog, TheTransferLogFolderEndsTheParameters)
{
    platform.sessions(rootName, {"4242"});
    platform.console(rootName, "4242");
    auto console = registered("4242");
    ASSERT_EQ(service->launchKalmoClient(L"/sessionid:1", 0xFFFFFFFFu, nullptr), 0);
    const std::string folder = narrowBytes(service->logFolder());
    // The folder follows the caller's parameters after one space, in quotes of its own that are
    // escaped for the attribute.
    EXPECT_EQ(afterResult(console->readReplies(2)),
              "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() +
                  "\" Parameters=\"/sessionid:1 /transferlog:&#34;" + folder + "&#34;\"></ServiceCommand>");
}

TEST_F(ClientLaunch, EmptyParametersWithoutTheLogLeaveParametersOut)
{
    platform.sessions(rootName, {"4242"});
    platform.console(rootName, "4242");
    auto console = registered("4242");
    // Null parameters drop the whole attribute; an empty Parameters="" would fail the comparison.
    ASSERT_EQ(service->launchKalmoClient(nullptr, 0xFFFFFFFFu, nullptr), 0);
    EXPECT_EQ(afterResult(console->readReplies(2)),
              "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() + "\"></ServiceCommand>");
}

// ---------------------------------------------------------------------------
// The client start kept over a reboot

struct Relaunch : ClientLaunch {
    // The console user's reboot request, from a connection that then closes.
    void requestReboot(const std::string& element)
    {
        platform.sessions(rootName, {"4242"});
        platform.console(rootName, "4242");
        auto client = peer();
        // Returns once the status reply is there, so the reboot request sent before it has been
        // handled when the operations are compared.
        statusAfter(*client, element);
        EXPECT_EQ(host.operations(), std::vector<std::string>{"reboot"});
    }
    // The daemon after the reboot, and the console's agent registering.
    std::unique_ptr<PipePeer> restartedConsoleAgent()
    {
        // The old service must be gone first. Assigning alone would construct the second one while
        // the first was still listening on the pipe.
        service.reset();
        service = std::make_unique<PipeService>(host, platform);
        service->createTransferLogBook();
        EXPECT_TRUE(service->startMessenger());
        // The caller reads the replies itself, because a start kept over the reboot arrives ahead
        // of the registration's result.
        auto console = peer();
        console->write(registerAgent("4242", rootName, ownPid()));
        return console;
    }
};

TEST_F(Relaunch, TheConsoleUsersRebootKeepsItsCommandLineForTheNextRegistration)
{
    requestReboot("<RebootSystem CommandLine=\"/sessionid:123 /remoteuser:&#34;Ann Lee&#34;\"/>");
    // lstat looks at the path itself, so a symbolic link there would not pass for the file it
    // points to.
    struct stat status;
    ASSERT_EQ(::lstat(KmoHostService::relaunchRecordPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    // The record is the user id on one line and the command line on the next. The attribute is
    // stored decoded, with plain quotes, and is escaped again when the command is built.
    EXPECT_EQ(readText(KmoHostService::relaunchRecordPath()),
              std::to_string(::geteuid()) + "\n/sessionid:123 /remoteuser:\"Ann Lee\"\n");

    auto console = restartedConsoleAgent();
    const std::string bytes = console->readReplies(2);
    EXPECT_EQ(bytes, "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() +
                         "\" Parameters=\"/sessionid:123 /remoteuser:&#34;Ann Lee&#34;\"></ServiceCommand>"
                         "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>");
    EXPECT_EQ(lines({"Relaunching KalmoDesk after reboot with params", "/sessionid:123 /remoteuser:\"Ann Lee\""}), 1u);
    EXPECT_NE(::access(KmoHostService::relaunchRecordPath().c_str(), F_OK), 0) << "the record is gone";

    console->write(registerAgent("4242", rootName, ownPid(), "2"));
    EXPECT_EQ(PipePeer::replyCount(console->readReplies(3)), 3u);
    // The text begins with the one expected command; searching from position 10 skips its opening
    // tag, so a hit would be a second start.
    EXPECT_EQ(console->received().find("<ServiceCommand", 10), std::string::npos) << "started once";
}

TEST_F(Relaunch, AStrangersOrAStaleRecordStartsNothing)
{
    platform.sessions(rootName, {"4242"});
    platform.console(rootName, "4242");
    // Written for another account than the console user's.
    ::mkdir((root.path() + "/var/lib/com.kalmo.remote").c_str(), 0755);
    // The file gets the mode of a valid record, which leaves the user id 65534 as the reason to
    // refuse it.
    ASSERT_TRUE(Testing::writeFile(KmoHostService::relaunchRecordPath(), "65534\n/sessionid:9\n"));
    ::chmod(KmoHostService::relaunchRecordPath().c_str(), 0600);
    // The store's entries, which every account reads and group kalmo writes.
    platform.preferences().setData(L"Reboot", true);
    platform.preferences().setData(L"CommandLine", L"/sessionid:66");
    auto console = registered("4242");
    EXPECT_EQ(statusAfter(*console, std::string()).find("<ServiceCommand"), std::string::npos);
    // A refused record is removed as well, so it can't be taken up by a later registration.
    EXPECT_NE(::access(KmoHostService::relaunchRecordPath().c_str(), F_OK), 0);
    bool reboot = false;
    FGStr<wchar_t> commandLine;
    // A result other than 0 means the entry could not be read, which is how the test sees that it
    // was cleared.
    EXPECT_NE(platform.preferences().getData(L"Reboot", reboot), 0u);
    EXPECT_NE(platform.preferences().getData(L"CommandLine", commandLine), 0u);

    // A record others may read is no record.
    ASSERT_TRUE(Testing::writeFile(KmoHostService::relaunchRecordPath(), std::to_string(::geteuid()) + "\n/x\n"));
    ::chmod(KmoHostService::relaunchRecordPath().c_str(), 0644);
    // This time the user id is right and only the mode 0644 is wrong. The new connection registers
    // the session again, which makes the service look for a record once more.
    auto second = registered("4242", "2");
    EXPECT_EQ(statusAfter(*second, std::string()).find("<ServiceCommand"), std::string::npos);
}

// A client that had no command line comes back without parameters.
TEST_F(Relaunch, ARebootWithoutACommandLineStartsTheClientWithoutParameters)
{
    requestReboot("<RebootSystem/>");
    // An absent command line is kept as an empty second line, "0" and two line ends for root, so
    // the record still says that a client is to be started.
    EXPECT_EQ(readText(KmoHostService::relaunchRecordPath()), std::to_string(::geteuid()) + "\n\n");
    auto console = restartedConsoleAgent();
    EXPECT_EQ(console->readReplies(2), "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() +
                                           "\"></ServiceCommand>"
                                           "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>");
    // Only the start of the line is compared, since the parameters that follow the message are
    // empty here.
    EXPECT_EQ(linesStarting({"Relaunching KalmoDesk after reboot with params"}), 1u);
    EXPECT_NE(::access(KmoHostService::relaunchRecordPath().c_str(), F_OK), 0);
}

// Without a record of root's the store's entries start nothing, go, and
// are told apart in the log.
TEST_F(Relaunch, TheStoresEntriesAloneAreLoggedAndRemoved)
{
    platform.sessions(rootName, {"4242"});
    platform.console(rootName, "4242");
    const struct {
        bool reboot;
        const wchar_t* commandLine;  // null: none stored
        const char* line;
    } cases[] = {
        {true, nullptr, "KalmoDesk reboot requested but no commandline parameters found"},
        {true, L"/sessionid:5", "KalmoDesk reboot not requested"},
        {false, L"/sessionid:5", "KalmoDesk reboot not requested"},
    };
    // Each registration uses up the entries, so every round stores its own. The log keeps growing,
    // and two cases share a message; that is why each round compares with the count taken just
    // before it.
    for (const auto& c : cases) {
        FAppSuiteConfig& store = platform.preferences();
        store.setData(L"Reboot", c.reboot);
        if (c.commandLine != nullptr) {
            store.setData(L"CommandLine", c.commandLine);
        } else {
            // Removes the entry explicitly, so that this case doesn't depend on what was stored
            // earlier.
            store.clearData(L"CommandLine");
        }
        const size_t before = lines({c.line});
        auto agent = registered("4242");
        EXPECT_EQ(statusAfter(*agent, std::string()).find("<ServiceCommand"), std::string::npos) << c.line;
        EXPECT_EQ(lines({c.line}), before + 1) << c.line;
        bool reboot = false;
        FGStr<wchar_t> commandLine;
        EXPECT_NE(store.getData(L"Reboot", reboot), 0u);
        EXPECT_NE(store.getData(L"CommandLine", commandLine), 0u);
    }
    // Only the first case, a reboot flag without a command line, may have written this message;
    // the other two must not add to it.
    EXPECT_EQ(lines({"KalmoDesk reboot requested but no commandline parameters found"}), 1u);
}

// The first agent after the restart is not the console's: the start that
// registration takes up waits for the console's agent.
TEST_F(Relaunch, TheStartAfterARestartWaitsForTheConsolesAgentWhenAnotherRegistersFirst)
{
    platform.sessions(rootName, {"501", "4242"});
    platform.console(rootName, "4242");
    ::mkdir((root.path() + "/var/lib/com.kalmo.remote").c_str(), 0755);
    // The record is valid and names the console user's account, so nothing but the missing console
    // agent delays the start.
    ASSERT_TRUE(Testing::writeFile(KmoHostService::relaunchRecordPath(), std::to_string(::geteuid()) + "\n/sessionid:9\n"));
    ::chmod(KmoHostService::relaunchRecordPath().c_str(), 0600);
    auto first = registered("501");
    EXPECT_EQ(lines({"Relaunching KalmoDesk after reboot with params", "/sessionid:9"}), 1u);
    // The registration of 501 has taken up the record, but the start is held for the console,
    // shown as 0xFFFFFFFF, and not for the session that triggered it.
    EXPECT_EQ(service->heldLaunches(), std::vector<unsigned int>{0xFFFFFFFFu});
    EXPECT_EQ(statusAfter(*first, std::string()).find("<ServiceCommand"), std::string::npos);

    auto console = peer();
    console->write(registerAgent("4242", rootName, ownPid()));
    EXPECT_EQ(console->readReplies(2), "<ServiceCommand Command=\"ExecuteProcess\" Executable=\"" + executable() +
                                           "\" Parameters=\"/sessionid:9\"></ServiceCommand>"
                                           "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>");
    EXPECT_TRUE(service->heldLaunches().empty());
}

TEST(RelaunchRecord, OnlyAUidLineAndOneCommandLineRead)
{
    // The line end after the user id is required, the one after the command line is not: "501"
    // alone fails, while "501" with a line end gives an empty command line. 4294967295 is the
    // value of (uid_t)-1, which names no user, and 12345678901 doesn't fit in 32 bits.
    const struct {
        const char* text;
        bool valid;
        unsigned int uid;
        const char* commandLine;
    } cases[] = {
        {"501\n/sessionid:1\n", true, 501, "/sessionid:1"},
        {"0\n/a b\n", true, 0, "/a b"},
        {"501\n/sessionid:1", true, 501, "/sessionid:1"},
        {"501\n\n", true, 501, ""},
        {"501\n", true, 501, ""},
        {"\n/x\n", false, 0, ""},
        {"5a1\n/x\n", false, 0, ""},
        {"-1\n/x\n", false, 0, ""},
        {"4294967295\n/x\n", false, 0, ""},
        {"12345678901\n/x\n", false, 0, ""},
        {"501\n/x\n/y\n", false, 0, ""},
        {"501", false, 0, ""},
    };
    for (const auto& c : cases) {
        const auto record = KmoHostService::parseRelaunchRecord(c.text);
        ASSERT_EQ(record.has_value(), c.valid) << c.text;
        // An invalid text passes the check above with no record, and then there is nothing to
        // dereference.
        if (record) {
            EXPECT_EQ(record->uid, c.uid);
            EXPECT_EQ(record->commandLine, c.commandLine);
        }
    }
    // With its first two characters this text is two longer than MaxRelaunchRecord, so the length
    // alone must refuse it.
    EXPECT_FALSE(KmoHostService::parseRelaunchRecord("1\n" + std::string(KmoHostService::MaxRelaunchRecord, 'x')));
    // The explicit length of 6 keeps the null character and the b behind it. Without it the string
    // would end after "/a" and be a valid record.
    EXPECT_FALSE(KmoHostService::parseRelaunchRecord(std::string("1\n/a\0b", 6)));
}

}  // namespace
