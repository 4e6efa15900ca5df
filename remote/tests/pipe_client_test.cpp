// The pipe client against an in-test service on loopback Unix sockets: the
// bytes each request writes, the answers it raises, its two connection
// modes, the service's faults, and the check of whom it talks to.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KRSCtrl.h"
#include "KmoHostServiceCtrl.h"
#include "ServiceSocket.h"
#include "remote_support.h"

using namespace FSpace;
using FSpace::Testing::ServiceSocket;
using remotetest::CtrlEvents;

namespace {

using Reply = ServiceSocket::Reply;

// Builds a service answer as text. The id is a string rather than a number so that a script can
// also send ids no client asked for, such as "-5", and children is passed on as ready-made markup.
std::string status(const std::string& requestData, const std::string& value, const std::string& children = "")
{
    return ServiceSocket::element("Status", {{"RequestData", requestData}, {"Value", value}}, children);
}

// Answers every status request with its own RequestData, and a
// registration with status code 0.
std::vector<Reply> echoScript(const ServiceSocket::Request& request)
{
    if (request.tag == "GetStatus") {
        return {{status(request.attribute("RequestData"), "online"), Reply::Whole, 0}};
    }
    if (request.tag == "RegisterAgent") {
        return {{ServiceSocket::element("RequestResult",
                                        {{"RequestData", request.attribute("RequestData")}, {"StatusCode", "0"}}),
                 Reply::Whole, 0}};
    }
    // Other tags, such as Pause or RebootSystem, get no answer, so the tests wait for those on the
    // service's side with waitForRequests instead of waiting for an event.
    return {};
}

// Members are built in the order they are declared and destroyed in reverse: the root folder
// exists before the service and the client and goes after both, and the event collector goes
// before the client it was attached to. Keep that order when adding members.
class PipeClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        const uid_t uid = ::geteuid();
        const passwd* entry = ::getpwuid(uid);
        // The entry belongs to the C library and is null for a uid without an account, so the name
        // is copied into m_user at once, or left empty.
        m_user = entry != nullptr ? entry->pw_name : "";
        // The user's graphical login, and a terminal login that never counts.
        ASSERT_TRUE(remotetest::writeLoginRecords(
            root.file("/var/run/utmp"),
            remotetest::loginRecord(7, 2345, "pts/4", m_user, "10.1.1.1", "2026-12-17T05:00:00,000000+00:00") +
                remotetest::loginRecord(7, 1234, ":0", m_user, ":0", "2026-12-17T05:01:00,000000+00:00")));
    }

    bool startEchoService()
    {
        // The script is set before the service listens, so that the first connection already finds
        // it.
        service.setScript(echoScript);
        return service.start();
    }

    remotetest::RemoteRoot root;
    ServiceSocket service;
    std::string m_user;
    // Shared mode, as the connector uses it.
    KmoHostServiceCtrl ctrl{false};
    CtrlEvents events{ctrl};
};

TEST_F(PipeClient, StatusRequestBytesAndAnswer)
{
    // The fixture built the client before anything was listening. That the requests below succeed
    // shows that no service is needed until a request is made.
    ASSERT_TRUE(startEchoService());

    EXPECT_EQ(ctrl.requestServiceStatus(7), 0u);
    ASSERT_TRUE(events.waitStatuses(1));
    EXPECT_EQ(events.read(events.statuses)[0].requestID, 7u);
    // The status texts arrive as numbers: "online" is 0 here, and the split-answer test below gets
    // 1 for "offline" and 2 for "paused".
    EXPECT_EQ(events.read(events.statuses)[0].status, 0);

    // Id 0 carries no RequestData and still starts receiving.
    EXPECT_EQ(ctrl.requestServiceStatus(0), 0u);
    // The count is the total since the collector was attached, not the number of new answers, so
    // the second wait asks for 2.
    ASSERT_TRUE(events.waitStatuses(2));
    EXPECT_EQ(events.read(events.statuses)[1].requestID, 0u);

    const auto connections = service.connections();
    ASSERT_EQ(connections.size(), 1u);  // shared mode: one connection
    // Both requests stand back to back in one string, with nothing between them: the elements
    // themselves are the only framing on the connection.
    EXPECT_EQ(connections[0].received, "<GetStatus RequestData=\"7\" /><GetStatus />");
    // Client and service run in the same process here, so the peer's pid is the test's own.
    EXPECT_EQ(connections[0].pid, ::getpid());
}

// The client's command line rides along whole, blanks and quotes kept.
TEST_F(PipeClient, ARebootRequestCarriesTheCommandLine)
{
    ASSERT_TRUE(startEchoService());
    const std::string line = "/sessionid:\"123\" /remoteuser:\"Ann Lee\" /transferlog:\"/tmp/a b\"";
    EXPECT_EQ(ctrl.sendSystemRebootRequest(7, FGStr<char>(line.c_str())), 0u);
    ASSERT_TRUE(service.waitForRequests("RebootSystem", 1));
    // The comparison is on the decoded attribute, so it holds however the quotes were escaped on
    // the way. The next test checks the escaped bytes themselves.
    EXPECT_EQ(service.requests().back().attribute("CommandLine"), line);
}

TEST_F(PipeClient, PauseContinueRebootAndLaunchReport)
{
    ASSERT_TRUE(startEchoService());

    // A pause or continue request writes two elements: the command, which has no id, and a status
    // request that carries it. The script answers only the latter, so two calls give two statuses.
    EXPECT_EQ(ctrl.sendServicePauseRequest(3), 0u);
    EXPECT_EQ(ctrl.sendServiceContinueRequest(4), 0u);
    ASSERT_TRUE(events.waitStatuses(2));
    // Without a command line the element is written bare, and the id 99 appears nowhere in the
    // expected bytes.
    EXPECT_EQ(ctrl.sendSystemRebootRequest(99), 0u);
    FGStr<char> session("1234");
    FGStr<char> user("Jane \"J\" Doe");
    // A process id of 4000000000 is above the largest signed 32-bit number, 2147483647, so it
    // would come out negative if it were narrowed on the way to the text.
    EXPECT_EQ(ctrl.clientLaunchedNotification(4000000000ull, session, user), 0u);
    // This is the last request on the one shared connection, so once it has been seen the earlier
    // bytes have arrived too and the whole string can be compared.
    ASSERT_TRUE(service.waitForRequests("ClientLauched", 1));
    EXPECT_EQ(service.connections().at(0).received,
              "<Pause /><GetStatus RequestData=\"3\" /><Continue /><GetStatus RequestData=\"4\" /><RebootSystem />"
              "<ClientLauched ProcessID=\"4000000000\" SessionID=\"1234\" UserID=\"Jane &#34;J&#34; Doe\" "
              "RequestData=\"0\"></ClientLauched>");
    EXPECT_EQ(service.requests().back().attribute("UserID"), "Jane \"J\" Doe");
}

TEST_F(PipeClient, RegistrationCarriesTheOwnLoginSession)
{
    ASSERT_TRUE(startEchoService());

    EXPECT_EQ(ctrl.registerServiceAgentRequest(5), 0u);
    // A registration is answered with a RequestResult, which is raised among the results and not
    // among the statuses.
    ASSERT_TRUE(events.wait([&] { return events.results.size() == 1; }));
    EXPECT_EQ(events.read(events.results)[0].requestID, 5u);
    // Here id 0 is written out as RequestData="0", unlike a status request, which leaves the
    // attribute out.
    EXPECT_EQ(ctrl.unregisterServiceAgentRequest(0), 0u);
    ASSERT_TRUE(service.waitForRequests("UnregisterAgent", 1));
    const std::string pid = std::to_string(::getpid());
    // Session 1234 is the ":0" record from SetUp. The "pts/4" record with 2345 stands first in the
    // file and belongs to the same user, so a lookup that took the first match would fail here.
    EXPECT_EQ(service.connections().at(0).received,
              "<RegisterAgent SessionID=\"1234\" UserID=\"" + m_user + "\" ProcessID=\"" + pid +
                  "\" RequestData=\"5\"></RegisterAgent><UnregisterAgent SessionID=\"1234\" UserID=\"" + m_user +
                  "\" ProcessID=\"" + pid + "\" RequestData=\"0\"></UnregisterAgent>");
}

TEST_F(PipeClient, UnaskedCommandArrivesOnTheRegisteredConnection)
{
    ASSERT_TRUE(startEchoService());
    ASSERT_EQ(ctrl.registerServiceAgentRequest(1), 0u);
    // Waiting for the result makes sure the service has handled the registration, and so knows
    // which connection to use, before the command is sent.
    ASSERT_TRUE(events.wait([&] { return events.results.size() == 1; }));
    ASSERT_TRUE(service.sendToRegistered(ServiceSocket::element(
        "ServiceCommand", {{"Command", "ExecuteProcess"}, {"Executable", "/x"}, {"Parameters", "/sessionid:1"}})));
    ASSERT_TRUE(events.wait([&] { return events.commands.size() == 1; }));
    EXPECT_EQ(events.read(events.commands)[0][0], L"ExecuteProcess");
}

TEST_F(PipeClient, SplitAndJoinedAnswersAreBothHandled)
{
    // Counts status requests only, since any other tag returns before the switch.
    int step = 0;
    service.setScript([&](const ServiceSocket::Request& request) -> std::vector<Reply> {
        if (request.tag != "GetStatus") {
            return {};
        }
        const std::string id = request.attribute("RequestData");
        switch (step++) {
        case 0:  // over two writes
            return {{status(id, "paused", "<Proxy Name=\"a\" Value=\"active\" />"), Reply::Split, 9}};
        default:  // two answers in one write
            return {{status(id, "online"), Reply::WithNext, 0}, {status("-5", "offline"), Reply::Whole, 0}};
        }
    });
    ASSERT_TRUE(service.start());
    ASSERT_EQ(ctrl.requestServiceStatus(1), 0u);
    // The first answer has to be in before the second request goes out, so that the order of the
    // three statuses checked below is fixed.
    ASSERT_TRUE(events.waitStatuses(1));
    ASSERT_EQ(ctrl.requestServiceStatus(2), 0u);
    // The second request alone brings two statuses, its own and the joined one, which makes three
    // in total.
    ASSERT_TRUE(events.waitStatuses(3));
    const auto statuses = events.read(events.statuses);
    EXPECT_EQ(statuses[0].requestID, 1u);
    EXPECT_EQ(statuses[0].status, 2);
    EXPECT_EQ(statuses[0].proxyNames, std::vector<std::wstring>{L"a"});
    EXPECT_EQ(statuses[1].requestID, 2u);
    // The id "-5" wraps to unsigned 32 bits: 4294967296 - 5 = 4294967291.
    EXPECT_EQ(statuses[2].requestID, 4294967291u);
    EXPECT_EQ(statuses[2].status, 1);
}

TEST_F(PipeClient, ServiceCloseRaisesReadErrorAndTheNextRequestReconnects)
{
    ASSERT_TRUE(startEchoService());
    ASSERT_EQ(ctrl.requestServiceStatus(1), 0u);
    ASSERT_EQ(ctrl.requestServiceStatus(2), 0u);
    ASSERT_TRUE(events.waitStatuses(2));
    EXPECT_EQ(service.connections().size(), 1u);

    service.closeAll();
    // No request is under way at this point: the client notices the close by itself through its
    // pending read.
    ASSERT_TRUE(events.waitErrors(1));
    EXPECT_EQ(events.read(events.errors)[0], 54);
    // The messenger is already gone when the error has been seen, so the next request finds
    // nothing to reuse and connects anew.
    EXPECT_EQ(ctrl.messengerCount(), 0);

    ASSERT_EQ(ctrl.requestServiceStatus(3), 0u);
    ASSERT_TRUE(events.waitStatuses(3));
    const auto connections = service.connections();
    ASSERT_EQ(connections.size(), 2u);
    // Closed connections stay in the list, so the new one is at index 1. It holds the third
    // request alone: the earlier ones are not sent again.
    EXPECT_EQ(connections[1].received, "<GetStatus RequestData=\"3\" />");
}

TEST_F(PipeClient, NoServiceEveryRequestFails)
{
    FGStr<char> session("1");
    FGStr<char> user("u");
    EXPECT_EQ(ctrl.requestServiceStatus(1), 0x80000000u);
    EXPECT_EQ(ctrl.sendServicePauseRequest(1), 0x80000000u);
    EXPECT_EQ(ctrl.sendServiceContinueRequest(1), 0x80000000u);
    EXPECT_EQ(ctrl.sendSystemRebootRequest(1), 0x80000000u);
    EXPECT_EQ(ctrl.registerServiceAgentRequest(1), 0x80000000u);
    EXPECT_EQ(ctrl.unregisterServiceAgentRequest(0), 0x80000000u);
    EXPECT_EQ(ctrl.clientLaunchedNotification(1, session, user), 0x80000000u);
    // Nobody listens on the server-status pipe in this system.
    ASSERT_TRUE(service.start());
    // The service now listens, so this failure cannot come from its absence: the proxy status goes
    // to another pipe than the one it serves.
    EXPECT_EQ(ctrl.requestProxyStatus(1), 0x80000000u);
    EXPECT_EQ(ctrl.messengerCount(), 0);
    // A failed connect is told by the return value alone. It raises no event and, as the count
    // above shows, leaves no messenger behind.
    EXPECT_TRUE(events.read(events.errors).empty());
    EXPECT_TRUE(events.read(events.statuses).empty());
}

TEST_F(PipeClient, PerRequestModeClosesAfterTheFirstElement)
{
    service.setScript([](const ServiceSocket::Request& request) -> std::vector<Reply> {
        if (request.tag != "GetStatus") {
            return {};
        }
        // A second element on the same connection is never handled.
        return {{status(request.attribute("RequestData"), "online") + status("77", "online"), Reply::Split, 5}};
    });
    ASSERT_TRUE(service.start());
    // The fixture's client is in shared mode, so this test makes its own client and collector and
    // leaves the others idle.
    KmoHostServiceCtrl perRequest(true);
    CtrlEvents perRequestEvents(perRequest);
    ASSERT_EQ(perRequest.requestServiceStatus(1), 0u);
    ASSERT_EQ(perRequest.requestServiceStatus(2), 0u);
    ASSERT_TRUE(service.waitFor([](const std::vector<ServiceSocket::Connection>& connections, const auto&) {
        return connections.size() == 2 && !connections[0].open && !connections[1].open;
    }));
    ASSERT_TRUE(perRequestEvents.waitStatuses(2));
    std::vector<uint32_t> ids;
    for (const auto& s : perRequestEvents.read(perRequestEvents.statuses)) {
        ids.push_back(s.requestID);
    }
    // Each answer comes over its own connection, so the two may be raised in either order. Exactly
    // {1, 2} also shows that the extra element with id 77 was dropped.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
    // The close that ends each request in this mode is not reported as a read error.
    EXPECT_TRUE(perRequestEvents.read(perRequestEvents.errors).empty());
}

TEST_F(PipeClient, ServiceFaultsAreBoundedAndTheLinkGoesOn)
{
    // The stray end tag and the comment look enough like markup to test that the client skips
    // forward to the next real element.
    const std::string garbage = "\x01\x02 not xml >>> &&& </Status> <!-- -->";
    int step = 0;
    service.setScript([&](const ServiceSocket::Request& request) -> std::vector<Reply> {
        if (request.tag != "GetStatus") {
            return {};
        }
        const std::string id = request.attribute("RequestData");
        switch (step++) {
        case 0:
            return {{garbage + status(id, "online"), Reply::Whole, 0}};
        case 1:  // 5 MB that never completes an element, then a good answer
            // The second reply first ends the overlong attribute with a quote and a bracket, then
            // gives the good answer. Only that answer may be raised, with id 2 and status 2.
            return {{"<Status Value=\"" + std::string(5 * 1024 * 1024, 'x'), Reply::Whole, 0},
                    {"\">" + status(id, "paused"), Reply::Whole, 0}};
        default:  // half an element, then the service goes silent
            return {{"<Status RequestData=\"" + id, Reply::Whole, 0}};
        }
    });
    ASSERT_TRUE(service.start());
    ASSERT_EQ(ctrl.requestServiceStatus(1), 0u);
    ASSERT_TRUE(events.waitStatuses(1));
    ASSERT_EQ(ctrl.requestServiceStatus(2), 0u);
    ASSERT_TRUE(events.waitStatuses(2));
    EXPECT_EQ(events.read(events.statuses)[1].requestID, 2u);
    EXPECT_EQ(events.read(events.statuses)[1].status, 2);
    ASSERT_EQ(ctrl.requestServiceStatus(3), 0u);
    // The service must have seen the third request before it closes; otherwise the close could
    // come before the half element was ever sent.
    ASSERT_TRUE(service.waitForRequests("GetStatus", 3));
    // The half element is answered by nothing until the service closes.
    service.closeAll();
    ASSERT_TRUE(events.waitErrors(1));
    EXPECT_EQ(events.read(events.statuses).size(), 2u);
}

TEST_F(PipeClient, ForeignListenerGetsNoRequest)
{
    // Only root can take on another uid, so the test is skipped for other users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen under another uid";
    }
    ASSERT_TRUE(service.start(65534));
    EXPECT_EQ(ctrl.requestServiceStatus(1), 0x80000000u);
    EXPECT_EQ(ctrl.registerServiceAgentRequest(2), 0x80000000u);
    EXPECT_TRUE(service.requests().empty());
    // The client may connect in order to find out who is listening, so connections are allowed
    // here, but not one byte on them.
    for (const auto& connection : service.connections()) {
        EXPECT_TRUE(connection.received.empty());
    }
}

TEST_F(PipeClient, UnsafeFolderIsRefused)
{
    ASSERT_TRUE(startEchoService());
    const std::string folder = root.file("/run/kalmo/pipes");
    // Writable by others: anyone could have put the socket there.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(ctrl.requestServiceStatus(1), 0x80000000u);
    // The mode is put back first, so that the owner is the only reason left for the next refusal.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    if (::geteuid() == 0) {
        // Owned by a user who is not the owner of the root.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(ctrl.requestServiceStatus(2), 0x80000000u);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    // The same client succeeds once the folder is in order again: a refusal is not remembered, and
    // the folder is looked at anew when connecting.
    EXPECT_EQ(ctrl.requestServiceStatus(3), 0u);
    ASSERT_TRUE(service.waitForRequests("GetStatus", 1));
    // One request in all means that the refused ids 1 and 2 never reached the service.
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].attribute("RequestData"), "3");
}

}  // namespace
