// The server's text commands over a recording container, with the client
// launch and the execution thread recorded instead of run.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "LogindMock.h"
#include "service_link_support.h"

namespace ServiceTest {
namespace {

// Drives the server's text commands through onServiceConnect and checks what they leave behind.
// The client launch and the execution body are overridden to append one text per call, its fields
// joined by "|", so a case is compared as a plain string. Commands to the container are read from
// its own list of operations, and schedule changes from copies of the two maps. Execution bodies
// run on the service's thread, so the records share one mutex, and a gate can hold a body to show
// whether a second one overlaps it.
class CommandService : public LinkService {
public:
    using LinkService::LinkService;
    ~CommandService() override
    {
        // A body held at the gate would never end, so the gate opens before the threads are
        // stopped. Both happen here because the mutex and condition variable that a body uses are
        // destroyed before the base class destructor runs.
        openGate();
        stopServiceThreads();
    }

    int launchKalmoClient(const wchar_t* parameters, unsigned int session, const wchar_t* user) override
    {
        std::lock_guard<std::mutex> guard(m_calls);
        // A null user is recorded as "(none)", which keeps it distinct from an empty name; null
        // parameters are recorded as empty text.
        launches.push_back(narrowBytes(parameters ? parameters : L"") + "|" + std::to_string(session) + "|" +
                           (user ? narrowBytes(user) : std::string("(none)")));
        return 0;
    }
    void threaded_performExecute(unsigned int session, bool impersonate, FGStr<wchar_t> program,
                                 FGStr<wchar_t> arguments, FGStr<wchar_t> url) override
    {
        std::unique_lock<std::mutex> guard(m_calls);
        executions.push_back(std::to_string(session) + "|" + (impersonate ? "1" : "0") + "|" + narrowBytes(program) +
                             "|" + narrowBytes(arguments) + "|" + narrowBytes(url));
        ++running;
        // A high-water mark that is never lowered: two overlapping bodies would leave it at 2 even
        // after both have ended.
        mostRunning = std::max(mostRunning, running);
        m_changed.notify_all();
        // Waiting releases m_calls, so a test can read the records while the body is held. With
        // the gate open the wait returns without unlocking, and the whole body is one critical
        // section; overlap can therefore only show while the gate is closed.
        m_changed.wait(guard, [&] { return gateOpen; });
        --running;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> guard(m_calls);
        gateOpen = true;
        m_changed.notify_all();
    }
    // n is the total since construction, not the number still to come. A true result means the nth
    // body has recorded itself, not that it has ended; after 30 seconds without it the result is
    // false.
    bool waitForExecutions(size_t n)
    {
        std::unique_lock<std::mutex> guard(m_calls);
        return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return executions.size() >= n; });
    }
    std::vector<std::string> launchList()
    {
        std::lock_guard<std::mutex> guard(m_calls);
        return launches;
    }
    std::vector<std::string> executionList()
    {
        std::lock_guard<std::mutex> guard(m_calls);
        return executions;
    }
    // The next exec command joins the thread before it, so this one flushes earlier executions. It
    // adds a record of its own, which callers must count.
    void joinExecution() { KmoHostService::onServiceConnect(L"exec:", L"0,0,join,x"); }

    // Guards all the fields below, including the gate flag that the waiting body reads.
    std::mutex m_calls;
    std::condition_variable m_changed;
    std::vector<std::string> launches;
    std::vector<std::string> executions;
    bool gateOpen = true;
    int running = 0;
    int mostRunning = 0;
};

struct ServiceCommands : LinkFixture {
    void SetUp() override
    {
        settings("");
        service = std::make_unique<CommandService>(host, platform);
    }
    void command(const wchar_t* text, const wchar_t* parameters = L"p")
    {
        // The qualified call runs KmoHostService's own handler, whatever a derived class
        // overrides.
        service->KmoHostService::onServiceConnect(text, parameters);
    }
    std::unique_ptr<CommandService> service;
};

TEST_F(ServiceCommands, ConnectWithNamedSessionsAndTheContainersCommands)
{
    // Session numbers wrap to 32 bits: 4294967297 becomes 1, -7 becomes 4294967289, and a missing
    // one is -1, shown as 4294967295, while "abc" gives 0. For logout a negative number becomes 0,
    // and 4294967308 wraps to 12. A "#" in the user stands for a comma.
    struct Case {
        const wchar_t* command;
        std::vector<std::string> launches;
        std::vector<std::string> operations;
    } cases[] = {
        {L"connect:Host,42,Smith#Jones", {"p|42|Smith,Jones"}, {}},
        {L"CONNECT:Host,42,Sm#Jo", {"p|42|Sm,Jo"}, {}},
        {L"connect:Host", {"p|4294967295|(none)"}, {}},
        {L"connect:", {"p|4294967295|(none)"}, {}},
        {L"connect:Host,abc", {"p|0|(none)"}, {}},
        {L"connect:a,-7", {"p|4294967289|(none)"}, {}},
        {L"connect:a,4294967297,u,x", {"p|1|u"}, {}},
        {L"connect ", {}, {}},
        {L"shutdown", {}, {"shutdown"}},
        {L"Shutdown", {}, {"shutdown"}},
        {L"shutdown ", {}, {}},
        {L"reboot", {}, {"reboot"}},
        {L"REBOOT", {}, {"reboot"}},
        {L"logout", {}, {"logout 0"}},
        {L"logout:12", {}, {"logout 12"}},
        {L"logout:12x", {}, {"logout 12"}},
        {L"logout:-5", {}, {"logout 0"}},
        {L"logout:4294967308", {}, {"logout 12"}},
        {L"logout ", {}, {}},
        {L"unknown", {}, {}},
        {L"", {}, {}},
    };
    // Both lists only grow, so each case compares just the tail added since the one before; a
    // stray launch fails in the case that caused it.
    size_t launches = 0;
    size_t operations = 0;
    for (const Case& c : cases) {
        command(c.command);
        const auto launched = service->launchList();
        const auto done = host.operations();
        EXPECT_EQ(std::vector<std::string>(launched.begin() + static_cast<long>(launches), launched.end()), c.launches)
            << narrowBytes(c.command);
        EXPECT_EQ(std::vector<std::string>(done.begin() + static_cast<long>(operations), done.end()), c.operations)
            << narrowBytes(c.command);
        launches = launched.size();
        operations = done.size();
    }
}

TEST_F(ServiceCommands, EveryCommandIsLoggedFirstWithSecretsMasked)
{
    platform.testClock().setUtcSeconds(5000);
    command(L"connect:h,1", L"/sessionid:1 token=secret");
    // An empty command with null parameters is still logged, with both texts empty.
    command(L"", nullptr);
    EXPECT_TRUE(service->logged({"RemoteService", "Received <ServiceConnect> request, Cmd=", "connect:h,1", "Params=",
                                 "/sessionid:1 token=***"}));
    EXPECT_TRUE(service->logged({"RemoteService", "Received <ServiceConnect> request, Cmd=", "", "Params=", ""}));
    EXPECT_EQ(service->inactivityReference(), 5000);
}

TEST_F(ServiceCommands, ExecReadsItsParametersAndRunsOneThreadAtATime)
{
    // Quotes keep a comma inside a field, and "#" becomes one in the arguments. A session of -1 or
    // "x" is recorded as 0, and an impersonate value of 2 as off. The url is taken from exactly
    // five fields: a sixth leaves it empty.
    struct Case {
        const wchar_t* parameters;
        const char* execution;
    } cases[] = {
        {L"1,0,prog,args", "1|0|prog|args|"},
        {L"2,1,prog,,https://h/x", "2|1|prog||https://h/x"},
        {L"3,1,prog,a,https://h/x,extra", "3|1|prog|a|"},
        {L"-1,2,\"p,q\",a#b", "0|0|p,q|a,b|"},
        {L"x,1,prog,a", "0|1|prog|a|"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        command(L"EXEC:ignored", c.parameters);
        // The body records itself on another thread, so its entry must be awaited before back() is
        // read.
        ASSERT_TRUE(service->waitForExecutions(++n));
        EXPECT_EQ(service->executionList().back(), c.execution) << narrowBytes(c.parameters);
    }
    for (const wchar_t* few : {L"1,0,prog", L"", L"a,b"}) {
        command(L"exec:", few);
    }
    // Had a short command started a thread, this command would join it first and its record would
    // already be counted, so the exact size check below does not depend on timing.
    service->joinExecution();
    ASSERT_TRUE(service->waitForExecutions(n + 1));
    EXPECT_EQ(service->executionList().size(), n + 1) << "three parameters start nothing";
    size_t refused = 0;
    for (const auto& line : service->log()) {
        refused += line == std::vector<std::string>{"RemoteService", "exec: not enough parameter"} ? 1 : 0;
    }
    EXPECT_EQ(refused, 3u);

    // A second command waits until the first thread has ended.
    {
        // The flag changes under the mutex the bodies hold when they test it.
        std::lock_guard<std::mutex> guard(service->m_calls);
        service->gateOpen = false;
    }
    command(L"exec:", L"7,0,first,a");
    ASSERT_TRUE(service->waitForExecutions(n + 2));
    // This command blocks until the first body ends, so it needs its own thread to leave the test
    // free to open the gate.
    std::thread second([&] { command(L"exec:", L"8,0,second,b"); });
    {
        std::unique_lock<std::mutex> guard(service->m_calls);
        // The second start is held in the join: no second body runs meanwhile.
        EXPECT_FALSE(service->m_changed.wait_for(guard, std::chrono::milliseconds(200),
                                                 [&] { return service->executions.size() > n + 2; }));
        EXPECT_EQ(service->running, 1);
    }
    // Must come before the join, which would otherwise wait for a command that is itself waiting
    // for the held body.
    service->openGate();
    second.join();
    ASSERT_TRUE(service->waitForExecutions(n + 3));
    EXPECT_EQ(service->executionList().back(), "8|0|second|b|");
    EXPECT_EQ(service->mostRunning, 1);
}

TEST_F(ServiceCommands, StateReportSchedule)
{
    // The steps build on each other: "disk" is set to 60 and then disabled to 0, and "CPU-usage"
    // is suppressed by 0 and released by 1. Report keys keep their case, giving two entries,
    // whereas the enable key "MEM" is stored as "mem". Without brackets the interval is 10; an
    // empty bracket gives 0.
    struct Case {
        const wchar_t* command;
        const wchar_t* parameters;
    } steps[] = {
        {L"statereport", L"cpu-usage,0"},
        {L"StateReportX", L"CPU-usage,0"},
        {L"statereport", L"CPU-usage,1"},
        {L"statereport", L"only"},
        {L"enable:cpu-usage", L""},
        {L"enable(60):disk", L""},
        {L"ENABLE(30):MEM", L""},
        {L"enable(:x", L""},
        {L"enable(-5)y:neg", L""},
        {L"enable(7", L""},
        {L"enable", L""},
        {L"enablex:z", L""},
        {L"disable:disk", L""},
        {L"disable:", L""},
    };
    for (const Case& s : steps) {
        command(s.command, s.parameters);
    }
    const FMap<FGStr<wchar_t>, bool> suppressed = service->stateSuppressed();
    long at = -1;
    ASSERT_TRUE(suppressed.contains(FGStr<wchar_t>(L"cpu-usage"), at));
    EXPECT_TRUE(suppressed[at].value);
    ASSERT_TRUE(suppressed.contains(FGStr<wchar_t>(L"CPU-usage"), at));
    EXPECT_FALSE(suppressed[at].value);
    EXPECT_EQ(suppressed.getCount(), 2);
    EXPECT_TRUE(service->logged({"RemoteService", "statereport: not enough parameter"}));

    const FMap<FGStr<wchar_t>, int> intervals = service->stateIntervals();
    const std::pair<const wchar_t*, int> expected[] = {
        {L"cpu-usage", 10}, {L"disk", 0}, {L"mem", 30}, {L"x", 0}, {L"neg", -5}, {L"", 0}};
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(intervals.contains(FGStr<wchar_t>(key), at)) << narrowBytes(key);
        EXPECT_EQ(intervals[at].value, value) << narrowBytes(key);
    }
    // The count shows that no further key slipped in, such as "z" from "enablex:z".
    EXPECT_EQ(intervals.getCount(), static_cast<long>(std::size(expected)));
    EXPECT_TRUE(service->logged({"State report enabled", "disk", "60"}));
    EXPECT_TRUE(service->logged({"State report disabled", "disk"}));
}

TEST(ServiceCommandsOnLogind, ConsoleUserFromLogind)
{
    Testing::LogCapture capture;
    ServiceRoot root;
    ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n")));
    ServiceTestPlatform platform;
    ServiceTestContainer host{root};
    {
        // Points the system bus at a socket that does not exist, so the lookup of the console user
        // fails. The inner scope restores the address before the mock is used.
        Testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.path() + "/no-bus").c_str());
        CommandService service(host, platform);
        capture.routeHere();
        service.KmoHostService::onServiceConnect(L"connect", L"/x");
        EXPECT_TRUE(service.launchList().empty());
        EXPECT_TRUE(capture.contains("onServiceConnect: SCDynamicStoreCreate failed"));
    }
    Testing::LogindMock logind;
    if (!logind.ok()) {
        // The failing lookup has already been checked by now, so only the part that needs the mock
        // is skipped.
        GTEST_SKIP() << "no dbusmock";
    }
    CommandService service(host, platform);
    capture.routeHere();
    // A greeter session is active but does not count as a console user.
    ASSERT_TRUE(logind.addSession({"c1", 0, "gdm", "greeter", "x11", ":0", 4242, true}));
    service.KmoHostService::onServiceConnect(L"Connect", L"/x");
    EXPECT_TRUE(capture.contains("onServiceConnect: Can't get current console user"));
    ASSERT_TRUE(logind.addSession({"c2", 1000, "alice", "user", "x11", ":1", 4343, true}));
    service.KmoHostService::onServiceConnect(L"CONNECT", L"/sessionid:1");
    // A single entry also proves that the greeter attempt launched nothing. The user name comes
    // from logind, and the session stays -1 although the parameters mention 1.
    EXPECT_EQ(service.launchList(), std::vector<std::string>{"/sessionid:1|4294967295|alice"});
}

}  // namespace
}  // namespace ServiceTest
