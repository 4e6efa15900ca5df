// The connection stage: server texts to host and port, the failure texts of
// the packager's events, the connect time-out and the keep-alive cadence of
// a standing connection, on the test clock and a scripted packager.

#include "service_link_support.h"

namespace ServiceTest {
namespace {

TEST(ServiceConnectionSplit, HostAndPortOfServerTexts)
{
    const struct {
        const char* server;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"h", "h", 5000},        {"h:5011", "h", 5011}, {"h:5011ab", "h", 5011}, {"h:70000", "h", 4464},
        {":5011", "", 5011},     {"h:", "h", 0},        {"h:x", "h", 0},         {"", "", 5000},
    };
    for (const auto& c : cases) {
        FGStr<wchar_t> host(L"old");
        unsigned short port = 1;
        KmoHostService::splitServer(widenBytes(c.server), host, port);
        EXPECT_EQ(narrowBytes(host), c.host) << c.server;
        EXPECT_EQ(port, c.port) << c.server;
    }
}

struct ServiceConnection : LinkFixture {};

TEST_F(ServiceConnection, PackagerEventsLeaveTheirFailureTexts)
{
    settings("");
    auto service = makeLink();
    FRef<FComScriptedPackager> packager(new FComScriptedPackager());
    packager->setServer(L"h");
    const struct {
        bool connectFailed;
        unsigned int code;
        const char* text;
    } cases[] = {
        {true, 0, "Connecting to server 'h' failed"},
        {true, 12, "Connecting to server 'h' failed, Error #0000000c"},
        {false, 666, "Connection lost, socket closed: h"},
        {false, 5, "Connection failure, Error #00000005: h"},
        {false, 0, "Connection failure: h"},
    };
    for (const auto& c : cases) {
        if (c.connectFailed) {
            service->onPackagerConnectFailed(packager.get(), c.code);
        } else {
            service->onPackagerConnectionFailure(packager.get(), c.code);
        }
        EXPECT_EQ(narrowBytes(service->lastError()), c.text);
    }
    service->onPackagerConnected(packager.get());
    EXPECT_TRUE(service->lastError().isEmpty());
    service->onPackagerProtocolError(packager.get(), 6);
    EXPECT_TRUE(service->logged({"Packager", "Protocol Error", "6"}));
}

TEST_F(ServiceConnection, AServerWithoutPortNumberFailsAtOnce)
{
    settings("");
    for (const char* server : {"h:", "h:x"}) {
        auto service = makeLink();
        service->server = server;
        platform.testClock().blockAfterTimeouts(0);
        service->onServiceStart();
        ASSERT_TRUE(service->waitForNote("connect failed h -1 Connecting to server 'h' failed")) << server;
        EXPECT_EQ(narrowBytes(service->lastError()), "Connecting to server 'h' failed");
        ASSERT_FALSE(service->packagers().empty());
        // Nothing was asked to connect to the transporter's default port.
        for (const std::string& call : service->packagers()[0]->connectionCalls()) {
            EXPECT_EQ(call.rfind("connect", 0), std::string::npos) << call;
        }
        service.reset();
        platform.testClock().allowTimeouts(1000);
    }
}

TEST_F(ServiceConnection, AnUnansweredConnectTimesOut)
{
    // The setting's seconds; a negative one is waited as an unsigned number.
    const struct {
        const char* seconds;
        unsigned int wait;
    } cases[] = {{"7", 7000u}, {"-1", 4294966296u}};
    for (const auto& c : cases) {
        settings(std::string("<PackagerConnectTimeout>") + c.seconds + "</PackagerConnectTimeout>");
        auto service = makeLink();
        service->answerConnect = false;
        service->server = "h";
        ServiceTestClock& clock = platform.testClock();
        const size_t before = clock.waits().size();
        clock.blockAfterTimeouts(1);
        service->onServiceStart();
        ASSERT_TRUE(service->waitForNote("connect failed h -2147483648 Connect-timeout reached")) << c.seconds;
        EXPECT_EQ(narrowBytes(service->lastError()), "Connection timeout reached: h");
        EXPECT_TRUE(service->logged({"RemoteService", "Packager connection timeout reached"}));
        EXPECT_EQ(service->ports(), std::vector<unsigned short>{5000});
        const auto waits = clock.waits();
        ASSERT_GT(waits.size(), before);
        EXPECT_EQ(waits[before], c.wait) << c.seconds;
        service.reset();
        clock.allowTimeouts(1000);
    }
}

TEST_F(ServiceConnection, KeepAlivesFollowTheIdleInterval)
{
    const struct {
        const char* interval;  // seconds; empty: the default
        size_t idleWaits;
        size_t keepAlives;
    } cases[] = {{"", 6, 6}, {"1", 3, 3}, {"10", 6, 3}, {"30", 8, 2}};
    for (const auto& c : cases) {
        settings(std::string(*c.interval ? "<PackagerIdleInterval>" : "") + c.interval +
                 (*c.interval ? "</PackagerIdleInterval>" : ""));
        auto service = makeLink();
        service->realOnline = false;
        ServiceTestClock& clock = platform.testClock();
        clock.blockAfterTimeouts(0);
        const size_t before = clock.steps().size();
        service->onServiceStart();
        ASSERT_TRUE(service->waitForNote("online")) << c.interval;
        // The connect wait, then the idle waits one by one.
        clock.allowTimeouts(c.idleWaits);
        ASSERT_TRUE(clock.waitForSteps(before + 1 + c.idleWaits)) << c.interval;
        ASSERT_TRUE(eventually([&] { return service->packagers()[0]->keepAlives() >= c.keepAlives; }));
        const FRef<LinkPackager> packager = service->packagers()[0];
        packager->raiseOnThread(
            [&](IFComPackagerEventInterface* listener) { listener->onPackagerDisconnected(packager.get(), false); });
        ASSERT_TRUE(service->waitForNote("disconnected h 0"));
        EXPECT_EQ(packager->keepAlives(), c.keepAlives) << c.interval;
        for (size_t i = before + 1; i < before + 1 + c.idleWaits; ++i) {
            EXPECT_EQ(clock.steps()[i].milliseconds, 10000u);
        }
        // The loop then searches again at once.
        auto notes = service->notes();
        notes.resize(3);
        EXPECT_EQ(notes, (std::vector<std::string>{"connected h", "online", "disconnected h 0"}));
        service.reset();
        clock.allowTimeouts(1000);
    }
}

// A good reply that the server sends while the connection ends, as its
// answer to the last report does on termination.
class LateReplyService : public LinkService {
public:
    using LinkService::LinkService;
    void onServerDisconnected(const wchar_t* server, int code, const wchar_t* text) override
    {
        LinkService::onServerDisconnected(server, code, text);
        const FRef<LinkPackager> packager = packagers().back();
        packager->deliver(frameOf(GoodStateReply), 99);
        packager->waitIdle();
    }
    static constexpr const char* GoodStateReply =
        "<UpdateServiceStateReply><base><bSuccess>true</bSuccess></base></UpdateServiceStateReply>";
};

TEST_F(ServiceConnection, AReplyWhileTheConnectionEndsReachesNoHandler)
{
    settings("");
    platform.guidStore().setData(L"RemoteGuid", L"{01234567-89ab-cdef-0123-456789abcdef}");
    auto service = std::make_unique<LateReplyService>(host, platform);
    platform.testClock().blockAfterTimeouts(0);
    service->onServiceStart();
    ASSERT_TRUE(service->waitForNote("online"));
    const FRef<LinkPackager> first = service->packagers()[0];
    first->deliver(frameOf(LateReplyService::GoodStateReply), 1);
    first->waitIdle();
    ASSERT_TRUE(service->stateReaderRunning());
    first->raiseOnThread(
        [&](IFComPackagerEventInterface* listener) { listener->onPackagerDisconnected(first.get(), false); });
    // The ended connection's late reply reached no handler: handled while
    // the connection ends, it could start a wait that outlives it.
    ASSERT_TRUE(eventually([&] { return service->packagers().size() >= 2; }));
    EXPECT_EQ(service->handlers(), std::vector<std::string>{"UpdateServiceStateReply ok 0 (null) (null)"});
    service.reset();
    platform.testClock().allowTimeouts(1000);
}

// The state reader, once a good reply started it, runs through lost
// connections: a failed reply on a later connection only empties its
// memory, without counting towards the limit or a retry. The waits for a
// connection's replies end with that connection.
TEST_F(ServiceConnection, TheStateReaderOutlivesAConnectionAndItsWaitsDoNot)
{
    settings("<UpdateServiceStateFailureRetries>0</UpdateServiceStateFailureRetries>");
    platform.guidStore().setData(L"RemoteGuid", L"{01234567-89ab-cdef-0123-456789abcdef}");
    auto service = makeLink();
    ServiceTestClock& clock = platform.testClock();
    clock.blockAfterTimeouts(0);
    const int terminations = host.terminations();
    service->onServiceStart();
    ASSERT_TRUE(eventually([&] { return service->packagers().size() == 1; }));
    const FRef<LinkPackager> first = service->packagers()[0];
    ASSERT_TRUE(eventually([&] { return first->headers().size() == 2; }));
    // Each connection's wait for its reply is under way before the reply
    // comes, and has ended before the next connection's begins.
    const unsigned int replyWait = 30u * 10000u;
    const auto endedWaits = [&] {
        size_t ended = 0;
        for (const ServiceTestClock::Step& step : clock.steps()) {
            ended += !step.sleep && step.milliseconds == replyWait && step.result == 1 ? 1 : 0;
        }
        return ended;
    };
    ASSERT_TRUE(clock.waitForBlockedWait(replyWait));
    first->deliver(frameOf("<UpdateServiceStateReply><base><bSuccess>true</bSuccess></base>"
                           "</UpdateServiceStateReply>"),
                   1);
    first->waitIdle();
    ASSERT_TRUE(service->stateReaderRunning());
    ASSERT_TRUE(eventually([&] { return endedWaits() == 1; }));

    first->raiseOnThread(
        [&](IFComPackagerEventInterface* listener) { listener->onPackagerDisconnected(first.get(), false); });
    ASSERT_TRUE(eventually([&] { return service->packagers().size() == 2; }));
    const FRef<LinkPackager> second = service->packagers()[1];
    // The second online step's report.
    ASSERT_TRUE(eventually([&] { return second->headers().size() == 2; }));
    EXPECT_EQ(rootOf(second->headers()[1]), "UpdateServiceState");
    EXPECT_TRUE(service->stateReaderRunning());
    ASSERT_TRUE(clock.waitForBlockedWait(replyWait));
    service->setReportedState(L"k", L"v");
    second->deliver(frameOf("<UpdateServiceStateReply><base><bSuccess>false</bSuccess><strError>x</strError>"
                            "<iErrorCode>7</iErrorCode></base></UpdateServiceStateReply>"),
                    1);
    second->waitIdle();
    // With no retries allowed, a counted failure would have shut down.
    EXPECT_EQ(service->failureCount(), 0);
    EXPECT_EQ(service->reportedStateCount(), 0u);
    EXPECT_TRUE(service->stateReaderRunning());
    EXPECT_EQ(narrowBytes(service->lastError()), "[UpdateServiceState] failed, Error #7: x");
    ASSERT_TRUE(eventually([&] { return endedWaits() == 2; }));

    second->raiseOnThread(
        [&](IFComPackagerEventInterface* listener) { listener->onPackagerDisconnected(second.get(), false); });
    ASSERT_TRUE(eventually([&] { return service->packagers().size() == 3; }));
    const FRef<LinkPackager> third = service->packagers()[2];
    ASSERT_TRUE(eventually([&] { return third->headers().size() == 2; }));
    ASSERT_TRUE(clock.waitForBlockedWait(replyWait));
    third->raiseOnThread(
        [&](IFComPackagerEventInterface* listener) { listener->onPackagerDisconnected(third.get(), false); });
    // The third connection's wait, unanswered, ended with it: no time-out.
    ASSERT_TRUE(eventually([&] { return service->packagers().size() == 4; }));
    ASSERT_TRUE(eventually([&] { return endedWaits() == 3; }));
    EXPECT_FALSE(service->logged({"RemoteService", "Timeout reached:", "UpdateService"}));
    EXPECT_EQ(host.terminations(), terminations);
    service.reset();
    clock.allowTimeouts(1000);
}

}  // namespace
}  // namespace ServiceTest
