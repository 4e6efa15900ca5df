// Going online, registering and reporting the state: what each path sends,
// its waits on the test clock, the retry count, the registration GUID in
// its root-only file and every failure row with a store that fails.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "FEncStruct.h"
#include "FSysInfoNetAdapters.h"
#include "FSysInfoSystem.h"
#include "KmoServiceGuidFile.h"
#include "KmoServiceStructs.h"
#include "service_link_support.h"

namespace ServiceTest {
namespace {

// Lower case with braces is the form in which the GUID is written out again, so stored and sent
// texts can be compared with this one directly.
const char* const Guid = "{01234567-89ab-cdef-0123-456789abcdef}";

// No separator is put between the lines, so any space in an expected text comes from the lines
// themselves.
std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        out += line;
    }
    return out;
}

// The helpers show what the service did from outside: what it sent, by root element, and what it
// left in the GUID store. A test may call start() more than once.
struct ServiceRegistration : LinkFixture {
    void start(const std::string& children = "")
    {
        // The settings are in place before the service is made. A second call replaces both the
        // service and the packager, so counts of sent headers begin at zero again, while the
        // stores of the platform keep their content.
        settings(children);
        service = makeLink();
        packager = FRef<LinkPackager>(new LinkPackager(false));
        service->setPackager(FRef<IFComPackager>(packager));
    }
    std::vector<std::string> roots() const
    {
        std::vector<std::string> out;
        for (const std::string& header : packager->headers()) {
            out.push_back(rootOf(header));
        }
        return out;
    }
    std::string remoteGuid()
    {
        FGStr<wchar_t> value;
        // The result is ignored because a missing value leaves the string empty. Tests therefore
        // compare with "" to see that the GUID is gone.
        platform.guidStore().getData(L"RemoteGuid", value);
        return narrowBytes(value);
    }
    std::unique_ptr<LinkService> service;
    FRef<LinkPackager> packager;
};

TEST_F(ServiceRegistration, AnUnregisteredServiceRegistersWithItsPreferences)
{
    start("<TimeoutUpdateServiceStateFailed>30</TimeoutUpdateServiceStateFailed>");
    // The first two entries share one adapter and its MAC, and the third has none. All three leave
    // a trace in the MAC text checked below.
    platform.scriptAdapters({{"10.0.0.1", "eth0", "0a:1b:2c:3d:4e:5f"}, {"10.0.0.2", "eth0", "0a:1b:2c:3d:4e:5f"},
                             {"192.168.1.2", "wlan0", ""}});
    FAppSuiteConfig& store = platform.preferences();
    store.setData(L"RegisterParentFolder", L"folder");
    store.setData(L"ReplaceExisting", L"True");
    // A text that does not parse must not stop the registration. It is sent with a cleared old
    // GUID, as checked below.
    store.setData(L"oldServiceGUID", L"not a guid");
    // Settings 1 and 10 are given and those between are not, which shows that a gap does not move
    // later texts forward.
    store.setData(L"RegisterInfo1", L"one");
    store.setData(L"RegisterInfo10", L"ten");
    ServiceTestClock& clock = platform.testClock();
    // With no timeouts allowed, the registration wait stays pending while the request is examined.
    // Set after onOnline, it could come too late to hold that wait.
    clock.blockAfterTimeouts(0);
    service->onOnline();
    // The handshake goes out first, and the missing GUID is what leads to a registration instead
    // of a state report.
    ASSERT_EQ(roots(), (std::vector<std::string>{"CapabilityHandshake", "RegisterService"}));
    const std::string handshake = packager->headers()[0];
    EXPECT_NE(handshake.find("<strPlatform>Linux</strPlatform>"), std::string::npos) << handshake;
    EXPECT_NE(handshake.find("<strOSDescription>Linux</strOSDescription>"), std::string::npos) << handshake;

    ServiceStructs::RegisterService request;
    ASSERT_TRUE(FEncXmlTools<char>::deserializeStructure(request, packager->headers()[1].c_str()));
    // The expected name and key are worked out from this machine's own name, so the test does not
    // depend on where it runs. The key is the full name and the display name is derived from it.
    FGStr<wchar_t> fqdn;
    FSysInfoSystem::getComputerFQDN(fqdn);
    EXPECT_EQ(request.servicetype.Value(), 0);
    EXPECT_TRUE(request.strName.Value() == FSysInfoSystem::computerNameOf(fqdn));
    EXPECT_TRUE(request.strPCKey.Value() == fqdn);
    EXPECT_EQ(narrowBytes(request.strParentFolder.Value()), "folder");
    EXPECT_TRUE(request.bReplaceExistingPCKey.Value());
    EXPECT_TRUE(request.guidOldService.Value().isCleared());
    // Each adapter entry adds its MAC and a semicolon, without removing duplicates. The entry with
    // no MAC adds the semicolon alone, hence the two at the end.
    EXPECT_EQ(narrowBytes(request.strMACAddress.Value()), "0a:1b:2c:3d:4e:5f;0a:1b:2c:3d:4e:5f;;");
    ServiceStructs::ServiceAdminServiceInfo info;
    ASSERT_TRUE(FEncXmlTools<wchar_t>::deserializeStructure(info, request.strServerInfo.Value().c_str()));
    EXPECT_EQ(narrowBytes(info.strInfo1.Value()), "one");
    EXPECT_TRUE(info.strInfo2.Value().isEmpty());
    EXPECT_EQ(narrowBytes(info.strInfo10.Value()), "ten");

    // The registration wait: 30 units of 10 s; at its end the link goes.
    clock.allowTimeouts(1);
    // The disconnect follows the end of the wait and not this call, so the test waits for it, with
    // a limit, before reading the clock and the log.
    ASSERT_TRUE(packager->waitForConnectionCalls(1, 30000));
    const auto waits = clock.waits();
    EXPECT_NE(std::find(waits.begin(), waits.end(), 300000u), waits.end());
    EXPECT_EQ(packager->connectionCalls(), std::vector<std::string>{"disconnect"});
    EXPECT_TRUE(service->logged({"RemoteService", "Timeout reached:", "RegisterService"}));
    // An unanswered registration drops the connection but does not ask the host to end.
    EXPECT_EQ(host.terminations(), 0);
}

// Tens of seconds as read; a negative setting is a wait of weeks, not none.
TEST_F(ServiceRegistration, TheWaitLengthOfEachSetting)
{
    // The setting is multiplied by 10000 and held to the largest 32-bit value. 429497 would give
    // 4294970000, just above the limit of 4294967295, so it is capped. A negative setting goes to
    // the same maximum and is not wrapped: -3 would otherwise come out as 0xFFFF8AD0.
    const struct {
        const char* setting;
        unsigned int milliseconds;
    } cases[] = {{"1", 10000u}, {"30", 300000u}, {"-1", 0xFFFFFFFFu}, {"-3", 0xFFFFFFFFu}, {"429497", 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        start(std::string("<TimeoutUpdateServiceStateFailed>") + c.setting + "</TimeoutUpdateServiceStateFailed>");
        // The clock has to be blocked before going online. Otherwise the wait would run out at
        // once, and the checks for a missing timeout message would fail.
        platform.testClock().blockAfterTimeouts(0);
        service->onOnline();
        // This looks for a wait of exactly the expected length that is still blocked, so the
        // checks after it run while the service is really waiting.
        EXPECT_TRUE(platform.testClock().waitForBlockedWait(c.milliseconds, std::chrono::seconds(5))) << c.setting;
        EXPECT_FALSE(service->logged({"RemoteService", "Timeout reached:", "RegisterService"})) << c.setting;
        EXPECT_TRUE(packager->connectionCalls().empty()) << c.setting;
    }
}

TEST_F(ServiceRegistration, ReplaceFlagTexts)
{
    start();
    // "True" and "TRUE" both count, so letter case does not matter there, and "1" counts as well.
    // Other words do not, nor does " 1", because the space is not trimmed. A missing setting means
    // no replacement.
    const struct {
        const wchar_t* text;  // null: missing
        bool replace;
    } cases[] = {{L"TRUE", true}, {L"True", true}, {L"1", true}, {L"yes", false}, {L" 1", false}, {nullptr, false}};
    for (const auto& c : cases) {
        if (c.text != nullptr) {
            platform.preferences().setData(L"ReplaceExisting", c.text);
        } else {
            // The value of the row before is still in the store, so the missing case has to remove
            // it.
            platform.preferences().clearData(L"ReplaceExisting");
        }
        // The same service goes online once per row. Emptying the list keeps the handshake at
        // index 0 and the registration at index 1.
        packager->clearSent();
        service->onOnline();
        ASSERT_EQ(packager->headers().size(), 2u);
        ServiceStructs::RegisterService request;
        ASSERT_TRUE(FEncXmlTools<char>::deserializeStructure(request, packager->headers()[1].c_str()));
        EXPECT_EQ(request.bReplaceExistingPCKey.Value(), c.replace) << (c.text ? narrowBytes(c.text) : "missing");
    }
}

TEST_F(ServiceRegistration, AGuidReplyIsStoredRootOnlyBeforeTheStateReport)
{
    start("<TimeoutUpdateServiceStateFailed>1</TimeoutUpdateServiceStateFailed>");
    platform.testClock().blockAfterTimeouts(0);
    // The reply is handed in directly, without going online first, so no handshake appears among
    // the sent headers below.
    service->onRegisterService(true, 0, nullptr, FGUID(FStrToken<wchar_t>(widenBytes(Guid))));
    EXPECT_EQ(remoteGuid(), Guid);
    struct stat status {};
    ASSERT_EQ(::stat(KmoServiceGuidFile::path().c_str(), &status), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the owner
    // and nothing for anyone else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    FGStr<wchar_t> shared;
    // A nonzero result means that the value was not found. The GUID must be in its own file and
    // must not show up in the general preferences.
    EXPECT_NE(platform.preferences().getData(L"RemoteGuid", shared), 0u);
    ASSERT_EQ(roots(), std::vector<std::string>{"UpdateServiceState"});
    const std::string report = packager->headers()[0];
    EXPECT_NE(report.find("<strClientVersion>3.20.0062</strClientVersion>"), std::string::npos) << report;
    EXPECT_NE(report.find("<strProtocolVersion>3.00.0017</strProtocolVersion>"), std::string::npos) << report;
    EXPECT_NE(report.find("<bOnline>true</bOnline>"), std::string::npos) << report;
    EXPECT_NE(report.find(Guid), std::string::npos) << report;
    // The service also holds the new GUID in memory, so its reports do not depend on reading the
    // file again.
    EXPECT_EQ(narrowBytes(service->serviceGuid().toWString()), Guid);

    // The "UpdateService" wait lasts one unit; a reply ends it without a
    // shutdown. The reply comes once the wait has begun: one before it
    // ends the wait without any.
    ASSERT_TRUE(platform.testClock().waitForBlockedWait(10000));
    service->onUpdateServiceState(true, 0, nullptr, L"pc");
    // The name sent along with a good state reply is kept as the registration name.
    EXPECT_EQ(narrowBytes(service->registrationName()), "pc");
    // The waiting thread has to be finished before the steps are read, or the end of its wait
    // might not be recorded yet.
    EXPECT_TRUE(eventually([&] { return service->detachedThreads() == 0; }));
    const auto steps = platform.testClock().steps();
    // The wait of 10000 ms has to end with result 1. No timeout was allowed, so the reply is what
    // ended it, and the log check below confirms that no timeout was reported.
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(),
                            [](const ServiceTestClock::Step& step) { return step.milliseconds == 10000 && step.result == 1; }));
    EXPECT_FALSE(service->logged({"RemoteService", "Timeout reached:", "UpdateService"}));
}

TEST_F(ServiceRegistration, AStoredGuidReportsTheState)
{
    start();
    // A GUID that is stored before going online makes the difference: the handshake is followed by
    // a state report and not by a registration.
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    service->onOnline();
    EXPECT_EQ(roots(), (std::vector<std::string>{"CapabilityHandshake", "UpdateServiceState"}));
    // The unanswered report ends the service at once, as the loop's end.
    ASSERT_TRUE(eventually([&] { return service->logged({"RemoteService", "Timeout reached:", "UpdateService"}); }));
    EXPECT_EQ(host.terminations(), 0);
}

TEST_F(ServiceRegistration, UnregisterModeWithdrawsOrRefuses)
{
    for (bool withGuid : {true, false}) {
        // The mode comes from the program arguments, so this test needs a container of its own.
        // Terminations are therefore counted there and not on the fixture's host.
        ServiceTestContainer unregistering(root, {"KmoHostService", "unregistermode"});
        settings("");
        LinkService service(unregistering, platform);
        FRef<LinkPackager> link(new LinkPackager(false));
        service.setPackager(FRef<IFComPackager>(link));
        platform.testClock().blockAfterTimeouts(0);
        if (withGuid) {
            // Each pass sets or clears the GUID itself, because the store outlives the service
            // that is made in the loop.
            platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
        } else {
            platform.guidStore().clearData(L"RemoteGuid");
        }
        service.server = "";
        service.onServiceStart();
        ASSERT_TRUE(service.isUnregisterMode());
        service.onOnline();
        // Without a GUID there is nothing to withdraw: the service sends nothing, not even a
        // handshake, sets its error text and asks to end.
        if (!withGuid) {
            EXPECT_TRUE(link->headers().empty());
            EXPECT_EQ(narrowBytes(service.lastError()),
                      "Unregistering of this service cannot start due to an invalid guid");
            EXPECT_TRUE(unregistering.waitForTermination());
            continue;
        }
        // In this mode the withdrawal is the first and only message, where the normal way online
        // begins with a handshake.
        ASSERT_EQ(link->headers().size(), 1u);
        EXPECT_EQ(rootOf(link->headers()[0]), "UnregisterService");
        service.onUnregisterService(true, 0, nullptr);
        // The stored GUID goes once the server has confirmed the withdrawal, and the service then
        // asks to end.
        EXPECT_EQ(remoteGuid(), "");
        EXPECT_TRUE(unregistering.waitForTermination());
        const auto sleeps = platform.testClock().sleeps();
        // The sleeps are read after the termination was seen, so the pause of 2 s is already in
        // the list.
        EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 2000u), sleeps.end());
        // The pass with a GUID ends here and lets waits that are still blocked run out. The other
        // pass has left the loop body earlier.
        platform.testClock().allowTimeouts(1000);
    }
}

TEST_F(ServiceRegistration, ReplyFailureRows)
{
    start();
    const FGUID guid(FStrToken<wchar_t>(widenBytes(Guid)));

    service->onRegisterService(false, 5, L"x", FGUID());
    EXPECT_EQ(narrowBytes(service->lastError()), "RegisterService failed, Error #5: x");
    auto entries = platform.recordingSysLog().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().type, FSysLogBase::Error);
    // The same code appears in two forms: decimal in the last error and eight hexadecimal digits
    // in the system log. Further down, 12 becomes 0000000c in the same way.
    EXPECT_EQ(joined(entries.back().lines), "RegisterService failed, Error Code: 00000005 x");
    EXPECT_TRUE(packager->headers().empty());

    // The server accepts, but the GUID cannot be stored. The service then asks to end and sends no
    // state report, since a later run could not find its registration again.
    platform.failingGuidStore().failWrites("RemoteGuid", 9);
    service->onRegisterService(true, 0, nullptr, guid);
    EXPECT_EQ(narrowBytes(service->lastError()), std::string("Failed to store GUID in registry, Guid=") + Guid);
    EXPECT_TRUE(host.waitForTermination());
    EXPECT_TRUE(packager->headers().empty());

    // Error 0 lifts the failure so that a GUID can be put in place. Failing with 4 is switched on
    // afterwards, because a deletion counts as a write as well.
    platform.failingGuidStore().failWrites("RemoteGuid", 0);
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    platform.failingGuidStore().failWrites("RemoteGuid", 4);
    // The reply carries code 7 and a text although it reports success. Neither may appear: the
    // error number in the message is the store's 4.
    service->onUnregisterService(true, 7, L"t");
    EXPECT_EQ(narrowBytes(service->lastError()), "[UnregisterService] succeeded, but guid deletion failed, Error #4");
    // The failed deletion leaves the GUID as it was, and so does the refused withdrawal that
    // follows.
    EXPECT_EQ(remoteGuid(), Guid);

    service->onUnregisterService(false, 12, L"no");
    EXPECT_EQ(narrowBytes(service->lastError()), "[UnregisterService] failed, Error #12: no");
    entries = platform.recordingSysLog().entries();
    EXPECT_EQ(joined(entries.back().lines), "Failed to unregister service ErrorCode: 0000000c no");

    // A refused update changes nothing; a store that fails is logged.
    service->onUpdateServiceRegistration(false, 3);
    EXPECT_TRUE(service->logged({"RemoteService", "Service registration update failed", "3"}));
    platform.failingPreferences().failWrites("ServiceUpdated1", 8);
    service->onUpdateServiceRegistration(true, 0);
    EXPECT_TRUE(service->logged({"RemoteService", "Service registration update - registry access failed", "8"}));
    bool updated = false;
    // The value was not written, so reading it has to fail. The flag is a mere target for the call
    // and is not examined.
    EXPECT_NE(platform.preferences().getData(L"ServiceUpdated1", updated), 0u);
}

TEST_F(ServiceRegistration, StateFailureTexts)
{
    start();
    platform.testClock().blockAfterTimeouts(0);
    // The prefix and the code are written in every case, with the code as a signed decimal. Code 0
    // is still a failure here, and a null text reads the same as an empty one, leaving the colon
    // and space at the end.
    const struct {
        int code;
        const wchar_t* text;
        const char* error;
    } cases[] = {{7, L"x", "[UpdateServiceState] failed, Error #7: x"},
                 {0, L"", "[UpdateServiceState] failed, Error #0: "},
                 {-3, L"x", "[UpdateServiceState] failed, Error #-3: x"},
                 {1, nullptr, "[UpdateServiceState] failed, Error #1: "}};
    for (const auto& c : cases) {
        service->onUpdateServiceState(false, c.code, c.text, nullptr);
        EXPECT_EQ(narrowBytes(service->lastError()), c.error);
    }
}

TEST_F(ServiceRegistration, FailedOnlineReportsRetryUpToTheLimit)
{
    // A limit of n allows n retries, and failure n + 1 ends the service. With 10 there are ten
    // reports and the eleventh failure terminates; with 0 the very first one does.
    for (int limit : {10, 2, 0}) {
        start("<UpdateServiceStateFailureRetries>" + std::to_string(limit) + "</UpdateServiceStateFailureRetries>");
        // The host and the clock serve all passes of the loop, so their counts so far are noted
        // and only the increase is judged.
        const int terminations = host.terminations();
        const auto waitsBefore = platform.testClock().waits();
        for (int failure = 1; failure <= limit; ++failure) {
            service->onUpdateServiceState(false, 1, L"x", nullptr);
            // The retry goes out after its 6 s wait.
            ASSERT_TRUE(eventually([&] { return packager->headers().size() == static_cast<size_t>(failure); }));
            EXPECT_EQ(rootOf(packager->headers().back()), "UpdateServiceState");
        }
        if (limit == 2) {
            // A success in between restarts the count.
            service->onUpdateServiceState(true, 0, nullptr, nullptr);
            EXPECT_EQ(service->failureCount(), 0);
            service.reset();
            continue;
        }
        // All retries are used up, so this failure sends nothing more and asks the host to end
        // exactly once.
        service->onUpdateServiceState(false, 1, L"x", nullptr);
        EXPECT_TRUE(eventually([&] { return host.terminations() == terminations + 1; }));
        const auto waits = platform.testClock().waits();
        // Only waits of 6000 ms are counted, since a state report that goes out starts a wait of
        // another length.
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 6000u) - std::count(waitsBefore.begin(), waitsBefore.end(), 6000u),
                  limit);
        EXPECT_EQ(packager->headers().size(), static_cast<size_t>(limit));
        service.reset();
    }
}

TEST_F(ServiceRegistration, ARetryPendingAtDestructionIsNotSent)
{
    start();
    platform.testClock().blockAfterTimeouts(0);
    // The clock is blocked, so the retry stays inside its wait of 6 s when the service is
    // destroyed in the next step.
    service->onUpdateServiceState(false, 1, L"x", nullptr);
    service.reset();
    EXPECT_TRUE(packager->headers().empty());
    const auto steps = platform.testClock().steps();
    // The last step has to be the retry's wait, ended with result 1 and not by running out.
    // Destruction therefore cuts the wait short and the report is dropped.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().milliseconds, 6000u);
    EXPECT_EQ(steps.back().result, 1);
}

TEST_F(ServiceRegistration, TheFirstGoodReplyChecksTheRegistrationOnce)
{
    start();
    platform.scriptAdapters({{"10.0.0.1", "eth0", "0a:1b:2c:3d:4e:5f"}});
    // The first good state reply does two things: it starts the state reader and, as no MAC text
    // is saved yet, sends a registration update.
    service->onUpdateServiceState(true, 0, nullptr, nullptr);
    EXPECT_TRUE(service->stateReaderRunning());
    ASSERT_EQ(roots(), std::vector<std::string>{"UpdateServiceRegistration"});
    // The MAC text is saved when the server confirms the update, in the form used for registering:
    // one address and its semicolon.
    service->onUpdateServiceRegistration(true, 0);
    FGStr<wchar_t> saved;
    platform.preferences().getData(L"MACAddressSaved", saved);
    EXPECT_EQ(narrowBytes(saved), "0a:1b:2c:3d:4e:5f;");
    // A second good reply from the same service must not send the update again, so the count stays
    // at one.
    service->onUpdateServiceState(true, 0, nullptr, nullptr);
    EXPECT_EQ(packager->headers().size(), 1u);

    // The next run with the same MAC sends none; a changed MAC sends one.
    for (const char* mac : {"0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:60"}) {
        start();
        platform.scriptAdapters({{"10.0.0.1", "eth0", mac}});
        service->onUpdateServiceState(true, 0, nullptr, nullptr);
        EXPECT_EQ(roots().size(), std::string(mac).back() == '0' ? 1u : 0u) << mac;
    }
    // A failed reply once the reader runs only empties its cache.
    service->setReportedState(L"k", L"v");
    service->onUpdateServiceState(false, 1, L"x", nullptr);
    EXPECT_EQ(service->reportedStateCount(), 0u);
    EXPECT_EQ(service->failureCount(), 0);
}

TEST(ServiceMacText, AdapterEntriesInOrder)
{
    // The record walk itself, over a chain built here.
    ifaddrs loopback{};
    sockaddr_in loopbackAddress{};
    loopbackAddress.sin_family = AF_INET;
    loopbackAddress.sin_addr.s_addr = htonl(0x7F000001);
    loopback.ifa_name = const_cast<char*>("lo");
    loopback.ifa_addr = reinterpret_cast<sockaddr*>(&loopbackAddress);
    FSysInfoNetAdapters::EntryList list;
    // The loopback record stands alone at first, so an empty list shows that it is skipped itself
    // and not merely outnumbered.
    FSysInfoNetAdapters::appendAdapters(&loopback, list);
    EXPECT_TRUE(list.isEmpty());

    ifaddrs first{}, second{}, link{};
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0A000001);
    b.sin_addr.s_addr = htonl(0x0A000002);
    // On Linux the hardware address comes in a packet record of its own, separate from the IPv4
    // records of the same interface.
    sockaddr_ll hardware{};
    hardware.sll_family = AF_PACKET;
    hardware.sll_halen = 6;
    // The last byte is below 0x10, so the expected text "05" also checks that the leading zero is
    // kept.
    const unsigned char mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x05};
    std::memcpy(hardware.sll_addr, mac, 6);
    // The shared interface name is what ties the three records together. With different names, the
    // MAC could not be matched to the addresses.
    first.ifa_name = second.ifa_name = link.ifa_name = const_cast<char*>("eth0");
    first.ifa_addr = reinterpret_cast<sockaddr*>(&a);
    second.ifa_addr = reinterpret_cast<sockaddr*>(&b);
    // Every IPv4 record the system gives has its mask; one without is passed over.
    sockaddr_in mask{};
    mask.sin_family = AF_INET;
    mask.sin_addr.s_addr = htonl(0xFF000000);
    first.ifa_netmask = second.ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
    link.ifa_addr = reinterpret_cast<sockaddr*>(&hardware);
    // The link record is put last, so both addresses come before the MAC that belongs to them. A
    // walk that took the MAC only from records already passed would leave both entries without
    // one.
    loopback.ifa_next = &first;
    first.ifa_next = &second;
    second.ifa_next = &link;
    FSysInfoNetAdapters::appendAdapters(&loopback, list);
    // The list was empty before this call, so two entries mean one for each IPv4 address of eth0,
    // in chain order, and none for the loopback or the link record.
    ASSERT_EQ(list.getCount(), 2);
    EXPECT_EQ(narrowBytes(list[0]->IP()), "10.0.0.1");
    EXPECT_EQ(narrowBytes(list[0]->MAC()), "0a:1b:2c:3d:4e:05");
    // The second address has the same MAC as the first. This is how one adapter comes to appear
    // twice in the registration's MAC text.
    EXPECT_EQ(narrowBytes(list[1]->MAC()), "0a:1b:2c:3d:4e:05");
}

}  // namespace
}  // namespace ServiceTest
