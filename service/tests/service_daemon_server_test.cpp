// The KmoHostService program under its supervisor against the
// kmo_loopback_server program with the service's side switched on: the
// search's challenge and the link on the server's one port, registration,
// the GUID's root-only file, state reports, a last report on termination,
// refused and unanswered requests, a dropped link and a server signed by
// another key, and a proxy that demands credentials.

#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FSysInfoSystem.h"
#include "HttpFixture.h"
#include "KmoServiceGuidFile.h"
#include "KmoServiceStructs.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "PeerProcess.h"
#include "PipePeer.h"
#include "daemon_server_support.h"
#include "service_support.h"

using namespace ServiceTest;

namespace {

// Runs the daemon against a separate server process and judges it by the requests that server
// recorded, the daemon's log books and the supervisor's list of runs. Replies that should fail or
// stay away are scripted before the daemon starts, because its first requests follow without
// further prompting. Links are numbered from 0, so a request on a later link shows that the daemon
// connected anew, and the number of runs tells whether it did so within one process or after a
// restart. Settings are written before each start, and most tests point them straight at the
// server, while the others make the daemon search for one.
struct DaemonServer : ::testing::Test {
    void SetUp() override
    {
        unsetProxyEnvironment();
        ASSERT_TRUE(server.start()) << server.seen();
        server.exportKeys();
    }
    void settings(const std::string& children, bool direct = true)
    {
        // Without the direct entry the daemon has to find a server by a list or the built-in
        // hosts, unless the caller's own children name one.
        const std::string where =
            direct ? "<DirectConnectionServer>" + server.address + ":5000</DirectConnectionServer>" : "";
        ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText(
            where + "<KalmoClient>/usr/bin/KalmoDesk</KalmoClient><EnableTransferLog>1</EnableTransferLog>" +
            children)));
    }
    bool logShows(const std::string& prefix, const std::vector<std::string>& items)
    {
        // The member hides the free function of the same name, so the call has to be qualified.
        return ServiceTest::logShows(root, prefix, items);
    }
    // Every line of the log books of that kind, in file order.
    std::vector<std::vector<std::string>> logOf(const std::string& prefix)
    {
        std::vector<std::vector<std::string>> out;
        for (const std::string& path : logFiles(root, prefix)) {
            for (auto& items : logLines(path)) {
                out.push_back(std::move(items));
            }
        }
        return out;
    }
    template <class Record>
    Record read(const Printed& printed)
    {
        Record record;
        // A function that returns a value cannot use ASSERT, so a header that does not parse is
        // reported here and the caller goes on with whatever the record holds.
        EXPECT_TRUE(FEncXmlTools<char>::deserializeStructure(record, printed.header.c_str())) << printed.header;
        return record;
    }
    // Keeps the order in which the server lists its requests; callers index the result to pick out
    // the first or a later one.
    std::vector<Printed> requestsOf(const std::string& name)
    {
        std::vector<Printed> out;
        for (const Printed& printed : server.requests()) {
            if (printed.root == name) {
                out.push_back(printed);
            }
        }
        return out;
    }

    ServerProgram server;
    ServiceRoot root;
};

// What python's plist reader finds under "RemoteGuid" in the file.
std::string plistGuid(const std::string& path)
{
    TempDir dir{"kmo-plist"};
    const std::string out = dir.file("out.txt");
    const std::string script = "import plistlib,sys\nprint(plistlib.load(open(sys.argv[1],'rb'))['RemoteGuid'])";
    ChildProcess python;
    // The failure text is returned in place of a GUID, so the caller's comparison fails and prints
    // the reason. The wait is skipped if python3 did not start.
    if (!python.start({"python3", "-c", script, path}, false, out) || python.wait(60000) != 0) {
        return "python failed: " + readFile(out);
    }
    std::string text = readFile(out);
    // Removes the line break that print adds, so the result compares equal to the bare GUID.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Every regular file under folder, except below the folders given.
std::vector<std::string> filesUnder(const std::string& folder, const std::vector<std::string>& except)
{
    std::vector<std::string> out;
    std::error_code error;
    // With the error code passed in, a folder that cannot be read ends the walk instead of
    // throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        bool skipped = false;
        for (const std::string& prefix : except) {
            // The match is on the start of the path's text, so an exception can be a single file,
            // like the GUID file, or a whole folder.
            skipped = skipped || path.rfind(prefix, 0) == 0;
        }
        if (!skipped && it->is_regular_file(error)) {
            out.push_back(path);
        }
    }
    return out;
}

TEST_F(DaemonServer, RegistersKeepsItsGuidAndReportsOfflineOnTermination)
{
    settings("");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    // This is the last of the three start-up requests, so once it is here the two before it can be
    // checked by position.
    ASSERT_TRUE(server.waitForRequest("UpdateServiceRegistration", 0)) << server.seen();

    // The challenge came first, on the link's own port.
    const auto& lines = server.lines();
    // The space after the slash limits the match to requests for the root path itself.
    const auto challenge = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& line) { return line.rfind("http GET / ", 0) == 0; });
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.rfind("service ", 0) == 0; });
    ASSERT_NE(challenge, lines.end()) << server.seen();
    EXPECT_LT(challenge - lines.begin(), first - lines.begin());

    const auto order = server.requests();
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0].root, "RegisterService");
    EXPECT_EQ(order[1].root, "UpdateServiceState");
    EXPECT_EQ(order[2].root, "UpdateServiceRegistration");
    const auto registration = read<ServiceStructs::RegisterService>(order[0]);
    FGStr<wchar_t> fqdn;
    FSysInfoSystem::getComputerFQDN(fqdn);
    EXPECT_EQ(narrowBytes(registration.strPCKey.Value()), narrowBytes(fqdn));
    // A type of 0 is written without digits: the writer leaves such members out.
    EXPECT_EQ(order[0].header.find("servicetype"), std::string::npos) << order[0].header;
    EXPECT_EQ(registration.servicetype.Value(), 0);
    const auto state = read<ServiceStructs::UpdateServiceState>(order[1]);
    EXPECT_EQ(narrowBytes(state.guidService.Value().toWString()), Guid);
    EXPECT_TRUE(state.bOnline.Value());
    EXPECT_EQ(narrowBytes(state.strClientVersion.Value()), "3.20.0062");
    EXPECT_EQ(narrowBytes(state.strProtocolVersion.Value()), "3.00.0017");

    // The GUID in its root-only file, nowhere else on the root but the logs.
    const std::string guidFile = KmoServiceGuidFile::path();
    EXPECT_EQ(plistGuid(guidFile), Guid);
    struct stat st {};
    ASSERT_EQ(::stat(guidFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const std::string& path : filesUnder(root.path(), {guidFile, root.logFolder()})) {
        // Guid + 1 starts at the second character, so a copy that differs only in its first
        // character is found too.
        EXPECT_EQ(readText(path).find(Guid + 1), std::string::npos) << path;
    }

    // A last report, offline, then status 0; the next run reports without registering.
    const size_t before = server.count("UpdateServiceState");
    ASSERT_TRUE(supervisor.signal(SIGTERM));
    ASSERT_TRUE(supervisor.waitForEnded(1)) << supervisor.threads();
    EXPECT_EQ(supervisor.runs()[0].status, 0);
    // The last report may reach the server's output after the process has ended, so it is waited
    // for and not read at once.
    ASSERT_TRUE(server.waitFor([&](const std::vector<std::string>&) {
        return server.count("UpdateServiceState") > before;
    })) << server.seen();
    // The count taken before the signal is the index of the first report after it: with two
    // reports so far, index 2 is the third.
    const auto last = read<ServiceStructs::UpdateServiceState>(requestsOf("UpdateServiceState")[before]);
    EXPECT_FALSE(last.bOnline.Value());
    ASSERT_TRUE(supervisor.waitForStarted(2));
    ASSERT_TRUE(server.waitFor([&](const std::vector<std::string>&) {
        for (const Printed& printed : server.requests()) {
            // Link 0 belonged to the first run, so a state report on a higher link comes from the
            // second.
            if (printed.link > 0 && printed.root == "UpdateServiceState") {
                return true;
            }
        }
        return false;
    })) << server.seen();
    // Still one registration over both runs: the second took its GUID from the file.
    EXPECT_EQ(server.count("RegisterService"), 1u);
    supervisor.stop();
}

TEST_F(DaemonServer, AServerSilentAfterTheStateReportLeavesItToTheWatchdog)
{
    // Scripted before the daemon starts, so that its very first state report already goes
    // unanswered.
    ASSERT_EQ(server.command("script UpdateServiceState silent"), "done script UpdateServiceState silent");
    settings("");
    // The limit of 3000 milliseconds is what the log record below shows as 3 seconds.
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "watchdog=3000");
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 0)) << server.seen();
    ASSERT_TRUE(supervisor.waitForEnded(1));
    EXPECT_EQ(supervisor.runs()[0].status, 0);
    ASSERT_TRUE(supervisor.waitForStarted(2));
    // The restarted one takes the stored GUID's path.
    ASSERT_TRUE(server.waitFor([&](const std::vector<std::string>&) {
        for (const Printed& printed : server.requests()) {
            if (printed.link > 0 && printed.root == "UpdateServiceState") {
                return true;
            }
        }
        return false;
    })) << server.seen();
    // The GUID was stored before the state report went unanswered, so the restart did not have to
    // register again.
    EXPECT_EQ(server.count("RegisterService"), 1u);
    EXPECT_TRUE(logShows("KmoRSTransferLog_",
                         {"ActivityWatchdog: No activity detected in last 3 seconds. Restarting service"}));
    supervisor.stop();
}

TEST_F(DaemonServer, ARefusedRegistrationWaitsThenRegistersAgain)
{
    // One refusal with error code 5 and the text x; the second attempt is then answered normally.
    // Code and text come back in the user log, the code as 00000005.
    ASSERT_EQ(server.command("script RegisterService failures 1 5 x"),
              "done script RegisterService failures 1 5 x");
    settings("<TimeoutUpdateServiceStateFailed>1</TimeoutUpdateServiceStateFailed>");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "registrationUnit=1000");
    ASSERT_TRUE(supervisor.start());
    // No link is named here, because after the refusal the report arrives on link 1 and not on 0.
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState")) << server.seen();
    const auto registrations = requestsOf("RegisterService");
    ASSERT_EQ(registrations.size(), 2u) << server.seen();
    EXPECT_EQ(registrations[0].link, 0);
    EXPECT_EQ(registrations[1].link, 1) << "a new link after the wait";
    EXPECT_TRUE(logShows("KmoRSUserLog_", {"RegisterService failed, Error Code:", "00000005", "x"}));
    EXPECT_TRUE(logShows("KmoRSTransferLog_", {"RemoteService", "Timeout reached:", "RegisterService"}));
    // The wait and the new attempt took place in the same process, without help from the
    // supervisor.
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

TEST_F(DaemonServer, AServerSilentAfterTheRegistrationGetsANewLink)
{
    ASSERT_EQ(server.command("script RegisterService silent"), "done script RegisterService silent");
    settings("<TimeoutUpdateServiceStateFailed>1</TimeoutUpdateServiceStateFailed>");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "registrationUnit=1000");
    ASSERT_TRUE(supervisor.start());
    // Only a second registration can arrive on link 1, since the first one on link 0 got no reply.
    ASSERT_TRUE(server.waitForRequest("RegisterService", 1)) << server.seen();
    EXPECT_TRUE(logShows("KmoRSTransferLog_", {"RemoteService", "Timeout reached:", "RegisterService"}));
    // Without a reply there is no GUID, and so nothing to report a state for.
    EXPECT_EQ(server.count("UpdateServiceState"), 0u);
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

TEST_F(DaemonServer, ADroppedLinkIsFoundAgainAndReportedOn)
{
    settings("");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    // The link is dropped only after the registration is complete; a drop before that could lead
    // to a second RegisterService and break the count below.
    ASSERT_TRUE(server.waitForRequest("UpdateServiceRegistration", 0)) << server.seen();
    ASSERT_EQ(server.command("drop 0"), "done drop 0");
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 1)) << server.seen();
    EXPECT_EQ(server.count("RegisterService"), 1u);
    // Searched again: a second challenge.
    EXPECT_TRUE(server.waitFor([](const std::vector<std::string>& lines) {
        // Exactly two challenges: one from the first search and one from the search after the
        // drop.
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("http GET / ", 0) == 0; }) == 2;
    })) << server.seen();
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

TEST_F(DaemonServer, BrokenPackagesAndNotificationsLeaveItServing)
{
    settings("");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitForRequest("UpdateServiceRegistration", 0)) << server.seen();
    for (const char* fault : {"no-frame", "not-xml", "unknown-root", "duplicate-children", "three-in-one"}) {
        EXPECT_EQ(server.command(std::string("fault 0 ") + fault), std::string("done fault 0 ") + fault);
    }
    // The three packages of one write are handled in order, one after the
    // other, after the broken ones (the service's own reports may follow).
    const std::vector<std::string> three{"ServiceConnectNotification", "ServiceWOLNotification",
                                         "ServiceAutoUpdateNotification"};
    std::vector<std::string> processed;
    const bool all = eventually(
        [&] {
            // Each poll reads the logs from the start, so the names from the poll before have to
            // go or they would be counted twice.
            processed.clear();
            for (const auto& items : logOf("KmoRSTransferLog_")) {
                if (items.size() == 3 && items[0] == "XML" && items[1] == "Processing XML Message:") {
                    // Cuts the element name out of the message: in "<ServiceWOLNotification/>" the
                    // slash is at index 23, so 22 characters are taken from index 1. The search
                    // starts at 1 to pass the opening bracket.
                    processed.push_back(items[2].substr(1, items[2].find_first_of("> /", 1) - 1));
                }
            }
            return std::find(processed.begin(), processed.end(), three.back()) != processed.end();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(all) << ::testing::PrintToString(processed);
    const auto last = std::find(processed.begin(), processed.end(), three.back());
    // The range below starts two entries before the last name, so those entries have to exist.
    ASSERT_GE(last - processed.begin(), 2) << ::testing::PrintToString(processed);
    // The end of the range is exclusive, hence last + 1. Entries before and after the three are
    // ignored, which leaves room for the faults' own packages and later traffic.
    EXPECT_EQ(std::vector<std::string>(last - 2, last + 1), three) << ::testing::PrintToString(processed);
    size_t unread = 0;
    for (const auto& items : logOf("KmoRSTransferLog_")) {
        unread += items.size() == 3 && items[0] == "XML" && items[1] == "Failed to deserialize package:" ? 1 : 0;
    }
    EXPECT_EQ(unread, 1u) << "the content that is no frame";
    // Still serving: a dropped link brings a new report.
    ASSERT_EQ(server.command("drop 0"), "done drop 0");
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 1)) << server.seen();
    EXPECT_EQ(supervisor.runs().size(), 1u);
    supervisor.stop();
}

TEST_F(DaemonServer, UnregisterModeWithdrawsTheStoredGuidOnce)
{
    KmoServiceGuidFile file;
    // Stored before the start, as if an earlier run had registered; 0 means that the write
    // succeeded.
    ASSERT_EQ(file.setData(L"RemoteGuid", widenBytes(Guid)), 0u);
    settings("");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path(), "", {"unregistermode"});
    supervisor.setOutputFolder(root.path());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitForRequest("UnregisterService", 0)) << server.seen();
    const auto request = read<ServiceStructs::UnregisterService>(requestsOf("UnregisterService")[0]);
    EXPECT_EQ(narrowBytes(request.guidService.Value().toWString()), Guid);
    // The withdrawal ends the run; the next one has no GUID and sends nothing.
    ASSERT_TRUE(supervisor.waitForEnded(2));
    // Both runs have ended by now. The first ends with 0 and is therefore started again in the
    // same mode, which gives the second run, the one that finds no GUID.
    const auto runs = supervisor.runs();
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_EQ(runs[1].status, 0);
    FGStr<wchar_t> left;
    file.getData(L"RemoteGuid", left);
    EXPECT_TRUE(left.isEmpty()) << narrowBytes(left);
    EXPECT_TRUE(logShows("KmoRSUserLog_", {"Unregistering service failed, no valid GUID found"}));
    supervisor.stop();
    // Counted after the stop, when no further run can add a request.
    EXPECT_EQ(server.requests().size(), 1u) << server.seen();
    // Neither run watched the configuration.
    std::string logs = readText(supervisor.outputOf(1)) + readText(supervisor.outputOf(2));
    // The prefix covers the user log and the transfer log alike.
    for (const std::string& path : logFiles(root, "KmoRS")) {
        logs += readText(path);
    }
    // Finding this text shows that the collected output really holds the daemon's records; without
    // it, the absence checked next would prove nothing.
    EXPECT_NE(logs.find("Running to unregister only"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("SystemConfigMonitor"), std::string::npos) << logs;
}

TEST_F(DaemonServer, AServerSignedByAnotherKeyGetsNoLink)
{
    FSpace::Server::LoopbackSessionServer other;
    // Replaces the signer key in the environment the daemon will inherit, so it expects a
    // signature that the running server cannot give. The second server object serves only as the
    // source of that key.
    ScopedEnv key("KMO_SIGNER_KEY", FSpace::Server::LoopbackSessionMeetings::hexOf(other.signerPublicKey()).c_str());
    settings("");
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    EXPECT_TRUE(logShows("KmoRSTransferLog_", {"Packager", "Protocol Error", "6"}));
    // Checked after the protocol error was logged, so the daemon has already met the server and
    // the empty list does not merely mean "too early".
    EXPECT_TRUE(server.requests().empty()) << server.seen();
    supervisor.stop();
}

// The built-in list hosts, made to point at a fixture that records what it is asked.
struct BuiltInHosts {
    bool start()
    {
        if (!fixture.start()) {
            return false;
        }
        const std::string hostTemplate = "127.0.0.1:" + std::to_string(fixture.port()) + "/builtin%num%";
        // Created here and not as a plain member, because the port is known only once the fixture
        // runs.
        variable = std::make_unique<ScopedEnv>("KMO_UPDATE_HOST_TEMPLATE", hostTemplate.c_str());
        return true;
    }
    size_t asked() const
    {
        size_t count = 0;
        for (const auto& request : fixture.requests()) {
            count += request.target.rfind("/builtin", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    HttpFixture fixture;
    // Declared after the fixture and so destroyed before it: the variable is gone before the port
    // it names closes.
    std::unique_ptr<ScopedEnv> variable;
};

TEST_F(DaemonServer, WithoutServersOrListsTheBuiltInHostsAreAsked)
{
    BuiltInHosts builtIn;
    ASSERT_TRUE(builtIn.start());
    // Neither a direct server nor a list is given, which leaves only the built-in hosts.
    settings("", false);
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    EXPECT_TRUE(builtIn.fixture.waitFor(
        [](const std::vector<HttpFixture::Request>& requests) {
            return std::any_of(requests.begin(), requests.end(), [](const HttpFixture::Request& request) {
                // Only the start of the target is compared, so a query after the file name does
                // not matter.
                return request.target.rfind("/builtin1/serversv3.txt", 0) == 0;
            });
        },
        60000));
    supervisor.stop();
}

TEST_F(DaemonServer, FindsTheServerThroughAServerList)
{
    BuiltInHosts builtIn;
    ASSERT_TRUE(builtIn.start());
    HttpFixture lists;
    ASSERT_TRUE(lists.start());
    // A dead host first, then the live one.
    const std::string body = "0-99%3A127.0.0.1%3A1%3B" + server.address + "%3A5000%0D%0A";
    settings("<DirectConnectionServerList>" + lists.url("/list?body=" + body) + "</DirectConnectionServerList>",
             false);
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(server.waitForRequest("UpdateServiceState", 0)) << server.seen();
    size_t asked = 0;
    for (const auto& request : lists.requests()) {
        asked += request.target.rfind("/list", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(asked, 1u);
    supervisor.stop();
    // Asked after the stop, so the count is final: a list that leads to a server keeps the
    // built-in hosts out of it.
    EXPECT_EQ(builtIn.asked(), 0u) << builtIn.fixture.recordText();
}

TEST_F(DaemonServer, AProxyDemandingCredentialsIsTheErrorItsStatusShows)
{
    // The proxy comes from the daemon's environment, as its environment
    // file gives it under systemd.
    FSpace::Testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.start("dave", "Mk-9wX-proxy-pw"));
    // The URL carries no user or password, so the proxy turns the daemon away. The variable has to
    // be set before the supervisor starts the daemon.
    ScopedEnv http("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    // A name that resolves, for the start-up's network wait; the proxy refuses before
    // anything is asked of it.
    settings("<DirectConnectionServer>localhost:9</DirectConnectionServer>", false);
    DaemonSupervisor supervisor(KMO_HOST_SERVICE, root.path());
    ASSERT_TRUE(supervisor.start());
    std::string reply;
    const bool shown = eventually(
        [&] {
            FSpace::Testing::PipePeer peer;
            // The daemon may not be listening yet, so a failed connection only means another try,
            // each time with a new peer.
            if (!peer.connect() || !peer.write("<GetStatus RequestData=\"9\"/>")) {
                return false;
            }
            // Kept outside the lambda, so that after the wait it still holds the last reply for
            // the checks and the failure message.
            reply = peer.readReplies(1);
            return reply.find("Proxy authentication required") != std::string::npos;
        },
        std::chrono::seconds(60));
    std::string log;
    // The user log is gathered only to explain a failed wait; nothing is checked in it.
    for (const auto& items : logOf("KmoRSUserLog_")) {
        for (const std::string& item : items) {
            log += item + "|";
        }
        log += "\n";
    }
    EXPECT_TRUE(shown) << reply << log;
    // The same reply has to carry both the search's own error and the proxy's reason, since it is
    // the one that ended the wait.
    EXPECT_NE(reply.find("LastError=\"Failed to find a kalmo server"), std::string::npos) << reply;
    supervisor.stop();
    // The server itself was running all along, so an empty list shows that the daemon did not go
    // round the proxy to it.
    EXPECT_TRUE(server.requests().empty()) << server.seen();
}

}  // namespace
