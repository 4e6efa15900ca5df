// The service's connection against the loopback server's link layer: a real
// packager on TCP that checks the server's key, the handshake and the
// registration records as the server reads them, and the server's replies
// through the real dispatch. The search is left out: the server is given.

#include "FEncSettings.h"
#include "FComStructsSession.h"
#include "FSysInfoSystem.h"
#include "KmoServiceGuidFile.h"
#include "KmoServiceStructs.h"
#include "LoopbackSessionHost.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackServiceAdmin.h"
#include "service_support.h"

namespace ServiceTest {
using FSpace::Server::LoopbackServiceAdmin;
using FSpace::Server::LoopbackSessionHost;
using FSpace::Server::LoopbackSessionLayer;
using FSpace::Server::LoopbackSessionMeetings;
using FSpace::Server::LoopbackSessionServer;
namespace {

// The tests compare this text directly with what the service stores and sends, so the braces and
// lower-case digits are part of what is checked.
const char* const Guid = "{01234567-89ab-cdef-0123-456789abcdef}";

// Replaces only the search. Connecting and reporting are sent on to KmoHostService by name, past
// the scripted versions in between, so they run for real against the loopback server.
class GivenServerService : public ScriptedService {
public:
    using ScriptedService::ScriptedService;
    // The threads have to stop here and not in a base destructor: once this body is left, server
    // is destroyed and calls to findKmoServer() no longer reach this class.
    ~GivenServerService() override { stopServiceThreads(); }
    // Read by findKmoServer() without a lock, so it has to be set before onServiceStart().
    std::string server;
    FGStr<wchar_t> findKmoServer() override { return widenBytes(server); }
    // The real stages again, over the scripted ones.
    bool runConnection(const FList<FGStr<wchar_t>>& servers, bool all) override
    {
        return KmoHostService::runConnection(servers, all);
    }
    bool updateServiceState(FGUID guid, bool online, const wchar_t* state, const wchar_t* error) override
    {
        return KmoHostService::updateServiceState(guid, online, state, error);
    }
};

// Ties one service to one loopback server. SetUp() hands the server's keys to the process-wide
// settings and connects the link layer with the admin that answers service requests; run() then
// starts the service. Tests follow what happens from the server's side, through the layer's
// messages and the admin's requests, and from the service's side, through its stores and state.
struct ServiceServerLoopback : ServiceFixture {
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        const auto iv = server.iv();
        FEncSettings::set(FEncSettings::PackagerIv, std::string(iv.begin(), iv.end()).c_str());
        FEncSettings::set(FEncSettings::SignerKey, LoopbackSessionMeetings::hexOf(server.signerPublicKey()).c_str());
        layer = std::make_unique<LoopbackSessionLayer>(server, 0);
        admin = std::make_unique<LoopbackServiceAdmin>(server);
        // This is the guid the admin grants on registration, so tests can expect it in the
        // service's store and in its later reports.
        admin->setServiceGuid(FGUID(FStrToken<char>(Guid)));
        layer->useServiceAdmin(admin.get());
    }
    void TearDown() override
    {
        // The service goes first, so that its threads are finished before the violations are read
        // and the server side is taken down. The layer goes before the admin because it holds a
        // plain pointer to it.
        service.reset();
        EXPECT_TRUE(layer->violations().empty()) << ::testing::PrintToString(layer->violations());
        layer.reset();
        admin.reset();
        server.stop();
        // These settings are global to the process; left in place, they would carry this server's
        // keys into the next test.
        FEncSettings::set(FEncSettings::PackagerIv, nullptr);
        FEncSettings::set(FEncSettings::SignerKey, nullptr);
    }
    void run(const KmoServiceTiming& timing = {}) { run(host, timing); }
    // The container decides the mode: the ordinary host runs the service, while the unregistering
    // one makes it withdraw its registration and end.
    void run(FServiceContainer& container, const KmoServiceTiming& timing = {})
    {
        service = std::make_unique<GivenServerService>(container, platform, timing);
        service->server = "127.0.0.1:" + std::to_string(server.port());
        service->onServiceStart();
    }
    std::vector<std::string> roots() const
    {
        std::vector<std::string> out;
        for (const auto& message : layer->messages()) {
            out.push_back(message.root);
        }
        return out;
    }
    LoopbackSessionServer server;
    std::unique_ptr<LoopbackSessionLayer> layer;
    std::unique_ptr<LoopbackServiceAdmin> admin;
    // A host whose program was started to unregister only.
    ServiceTestContainer unregistering{root, {"unregistermode"}};
    std::unique_ptr<GivenServerService> service;
};

TEST_F(ServiceServerLoopback, RegistersAndReportsItsState)
{
    settings("<TimeoutUpdateServiceStateFailed>30</TimeoutUpdateServiceStateFailed>");
    platform.scriptAdapters({{"10.0.0.1", "eth0", "0a:1b:2c:3d:4e:5f"}});
    platform.preferences().setData(L"RegisterInfo1", L"first");
    platform.preferences().setData(L"RegisterName", L"pc");
    // With 0 time-outs allowed, waits on the test clock end because something happened and not
    // because time ran out, so a slow machine cannot change the order of messages.
    platform.testClock().blockAfterTimeouts(0);
    run();
    ASSERT_TRUE(layer->waitForMessages(4, 30000)) << ::testing::PrintToString(roots());
    EXPECT_EQ(roots(), (std::vector<std::string>{"CapabilityHandshake", "RegisterService", "UpdateServiceState",
                                                 "UpdateServiceRegistration"}));
    ASSERT_EQ(layer->handshakes().size(), 1u);
    EXPECT_EQ(layer->handshakes()[0].platform, "Linux");

    const auto messages = layer->messages();
    ServiceStructs::RegisterService request;
    ASSERT_TRUE(FEncXmlTools<char>::deserializeStructure(request, messages[1].header.c_str()));
    FGStr<wchar_t> fqdn;
    FSysInfoSystem::getComputerFQDN(fqdn);
    // The name depends on the machine running the test, so it is asked for in the same way and not
    // written out.
    EXPECT_TRUE(request.strPCKey.Value() == fqdn);
    EXPECT_EQ(narrowBytes(request.strMACAddress.Value()), "0a:1b:2c:3d:4e:5f;");
    EXPECT_NE(narrowBytes(request.strServerInfo.Value()).find("<strInfo1>first</strInfo1>"), std::string::npos);
    EXPECT_NE(messages[2].header.find("<strClientVersion>3.20.0062</strClientVersion>"), std::string::npos);
    // The report already carries the guid that the reply to the registration just before it
    // granted.
    EXPECT_NE(messages[2].header.find(Guid), std::string::npos);

    FGStr<wchar_t> stored;
    ASSERT_EQ(platform.guidStore().getData(L"RemoteGuid", stored), 0u);
    EXPECT_EQ(narrowBytes(stored), Guid);
    // waitForMessages() only shows that the update reached the server. The service handles the
    // reply later on its own thread, so the flag has to be polled for.
    ASSERT_TRUE(eventually([&] {
        bool updated = false;
        return platform.preferences().getData(L"ServiceUpdated1", updated) == 0 && updated;
    }));
    FGStr<wchar_t> saved;
    platform.preferences().getData(L"MACAddressSaved", saved);
    // Each adapter address is closed by a semicolon, so a single adapter still gives one at the
    // end.
    EXPECT_EQ(narrowBytes(saved), "0a:1b:2c:3d:4e:5f;");
    EXPECT_TRUE(eventually([&] { return service->stateReaderRunning(); }));
    EXPECT_EQ(narrowBytes(service->registrationName()), "pc");
    // The server was given with its port, but the current server is reported without it.
    EXPECT_EQ(narrowBytes(service->currentServer()), "127.0.0.1");
    EXPECT_TRUE(service->lastError().isEmpty());

    const auto requests = admin->requests();
    // One fewer than the messages, since the handshake is not a request to the admin. The indexes
    // here are therefore one lower than in messages: the state report is 2 there and 1 here.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].root, "RegisterService");
    EXPECT_EQ(requests[0].member("strName"), L"pc");
    EXPECT_EQ(requests[2].member("strMACAddress"), L"0a:1b:2c:3d:4e:5f;");
    const std::string guid = Guid;
    EXPECT_EQ(admin->registrations(),
              (std::map<std::wstring, std::wstring>{{std::wstring(guid.begin(), guid.end()), L"pc"}}));
}

TEST_F(ServiceServerLoopback, AStoredGuidReportsWithoutRegistering)
{
    settings("");
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    platform.testClock().blockAfterTimeouts(0);
    run();
    ASSERT_TRUE(layer->waitForMessages(2, 30000));
    EXPECT_TRUE(eventually([&] { return service->stateReaderRunning(); }));
    const auto seen = roots();
    // Only the first two are compared, as further messages may have come in by now. Both iterators
    // must come from the one list taken above, because each call of roots() builds a new one.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
              (std::vector<std::string>{"CapabilityHandshake", "UpdateServiceState"}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "RegisterService"), 0);
}

TEST_F(ServiceServerLoopback, AServerSignedByAnotherKeyGetsNoLink)
{
    settings("");
    LoopbackSessionServer other;
    ASSERT_TRUE(other.start());
    // SetUp() has already stored this server's own public key as the expected one. Taking over the
    // other server's signer now makes what it signs fail against that key.
    server.useSignerOf(other);
    platform.testClock().blockAfterTimeouts(2);
    run();
    // The error marks the end of the attempt. Without waiting for it, the empty message list below
    // would also pass before anything had been tried.
    ASSERT_TRUE(eventually([&] { return !service->lastError().isEmpty(); }));
    EXPECT_TRUE(layer->messages().empty());
    EXPECT_EQ(server.stats(0).accepted, 0u);
}

TEST_F(ServiceServerLoopback, ASilentStateReportEndsTheLoopWithoutTerminating)
{
    // The time-out of 1 is counted in registration units, so with the unit set below the report's
    // wait lasts 4321 ms, which is the length waitTimedOut looks for.
    settings("<TimeoutUpdateServiceStateFailed>1</TimeoutUpdateServiceStateFailed><EnableTransferLog>1</EnableTransferLog>");
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    LoopbackServiceAdmin::Script silent;
    silent.kind = LoopbackServiceAdmin::Script::Kind::Silent;
    admin->script(LoopbackServiceAdmin::Request::UpdateServiceState, silent);
    KmoServiceTiming timing;
    timing.registrationUnit = 4321;  // a length no other wait has
    ServiceTestClock& clock = platform.testClock();
    clock.blockAfterTimeouts(0);
    run(timing);
    // No time-out is allowed before this point, so the report is known to have arrived before its
    // wait can run out.
    ASSERT_TRUE(admin->waitForRequests(1));
    // One time-out at a time until the report's wait has had its own; the
    // idle waits of the connection may take some first.
    const auto waitTimedOut = [&] {
        // A match has to be a wait and not a sleep, of the report's own length, and with result 0,
        // which stands for a time-out here.
        for (const auto& step : clock.steps()) {
            if (!step.sleep && step.milliseconds == 4321 && step.result == 0) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 100 && !waitTimedOut(); ++i) {
        // The count is taken before the permit is given. Taken afterwards, it could already
        // include the new step, and the loop would wait for one more that may not come.
        const size_t before = clock.steps().size();
        clock.allowTimeouts(1);
        clock.waitForSteps(before + 1);
    }
    ASSERT_TRUE(waitTimedOut());
    ASSERT_TRUE(eventually(
        [&] { return countLines(transferLog(), {"RemoteService", "Leaving RemoteService Procedure"}) == 1; }));
    EXPECT_EQ(countLines(transferLog(), {"RemoteService", "Timeout reached:", "UpdateService"}), 1u);
    // The loop ended, the service did not: nothing told the host.
    EXPECT_EQ(host.terminations(), 0);
    // The report is not repeated after its time-out.
    EXPECT_EQ(admin->requests().size(), 1u);
}

TEST_F(ServiceServerLoopback, UnregisteringWithAGuidWithdrawsItThenTerminatesAfterTheDelay)
{
    settings("");
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    ServiceTestClock& clock = platform.testClock();
    clock.blockAfterTimeouts(0);
    const KmoServiceTiming timing;
    // Must be set before the service starts. It catches the sleep of exactly this length, so the
    // state during the delay can be looked at without a race.
    clock.holdSleeps(timing.delayedShutdown);
    run(unregistering, timing);
    ASSERT_TRUE(admin->waitForRequests(1));
    // The withdrawal's reply came: the end waits for the delay.
    ASSERT_TRUE(clock.waitForHeldSleep());
    FGStr<wchar_t> left;
    platform.guidStore().getData(L"RemoteGuid", left);
    // The guid is already gone while the delay is still held. The result of getData() is not
    // checked, because a value that no longer exists is as good as an empty one.
    EXPECT_TRUE(left.isEmpty()) << narrowBytes(left);
    EXPECT_EQ(unregistering.terminations(), 0);
    clock.releaseSleeps();
    ASSERT_TRUE(unregistering.waitForTermination());
    // None during the held sleep and one after its release: together these show that the delay
    // comes before the end.
    EXPECT_EQ(unregistering.terminations(), 1);
    EXPECT_EQ(roots(), std::vector<std::string>{"UnregisterService"}) << "no handshake";
    const auto requests = admin->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].member("guidService"), std::wstring(Guid, Guid + std::strlen(Guid)));
}

TEST_F(ServiceServerLoopback, UnregisteringWithoutAGuidSendsNothingAndTerminates)
{
    settings("");
    platform.testClock().blockAfterTimeouts(0);
    run(unregistering);
    // Waiting for the end first makes the checks for missing messages final, as nothing can be
    // sent after it.
    ASSERT_TRUE(unregistering.waitForTermination());
    EXPECT_EQ(narrowBytes(service->lastError()), "Unregistering of this service cannot start due to an invalid guid");
    EXPECT_TRUE(layer->messages().empty()) << ::testing::PrintToString(roots());
    EXPECT_TRUE(admin->requests().empty());
}

// Every link gets the service's side, so a service that connects again is
// answered too.
struct ServiceServerLinks : ServiceFixture {
    // Static, because it is called to initialize the links member while the fixture is still being
    // constructed.
    static LoopbackSessionHost::Options options()
    {
        LoopbackSessionHost::Options options;
        options.serviceAdmin = true;
        options.keepMessages = true;
        return options;
    }
    void SetUp() override
    {
        ASSERT_TRUE(links.start());
        const auto iv = links.server().iv();
        FEncSettings::set(FEncSettings::PackagerIv, std::string(iv.begin(), iv.end()).c_str());
        FEncSettings::set(FEncSettings::SignerKey,
                          LoopbackSessionMeetings::hexOf(links.server().signerPublicKey()).c_str());
        links.serviceAdmin().setServiceGuid(FGUID(FStrToken<char>(Guid)));
    }
    void TearDown() override
    {
        // As in the other fixture, the service stops before its server, or it would see the link
        // fail and try to connect again.
        service.reset();
        links.stop();
        FEncSettings::set(FEncSettings::PackagerIv, nullptr);
        FEncSettings::set(FEncSettings::SignerKey, nullptr);
    }
    LoopbackSessionHost links{options()};
    std::unique_ptr<GivenServerService> service;
};

// The reader runs on through the dropped link; the next link's online step
// empties its memory, so that it reports every value again.
TEST_F(ServiceServerLinks, ADroppedLinkKeepsTheReaderAndTheNextLinkEmptiesItsMemory)
{
    settings("");
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    platform.testClock().blockAfterTimeouts(0);
    service = std::make_unique<GivenServerService>(host, platform, KmoServiceTiming{});
    service->server = "127.0.0.1:" + std::to_string(links.server().port());
    service->onServiceStart();
    // The entry below may only be planted once the first link is fully up. Put in earlier, it
    // could be wiped by that link's own online step and prove nothing about the second.
    ASSERT_TRUE(eventually([&] { return service->stateReaderRunning(); }));
    service->setReportedState(L"k", L"v");
    ASSERT_EQ(service->reportedStateCount(), 1u);

    links.server().drop(false, 0);
    // The second connection's report.
    LoopbackServiceAdmin& admin = links.serviceAdmin();
    ASSERT_TRUE(admin.waitFor([](const std::vector<LoopbackServiceAdmin::Received>& requests) {
        return std::any_of(requests.begin(), requests.end(), [](const LoopbackServiceAdmin::Received& request) {
            // Links are numbered from 0, so a report on a higher one can only come from a
            // connection made after the drop.
            return request.link > 0 && request.root == "UpdateServiceState";
        });
    }));
    EXPECT_TRUE(service->stateReaderRunning());
    // Read without polling: the memory has to be emptied before the second link's report goes out,
    // not some time after it.
    EXPECT_EQ(service->reportedStateCount(), 0u);
    size_t registrations = 0;
    for (const auto& request : admin.requests()) {
        registrations += request.root == "RegisterService" ? 1 : 0;
    }
    // The stored guid stays valid across the drop, so neither connection registers.
    EXPECT_EQ(registrations, 0u);
}

}  // namespace
}  // namespace ServiceTest
