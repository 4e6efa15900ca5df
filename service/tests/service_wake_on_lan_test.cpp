// Wake-on-LAN from the server's address list: packets to a loopback sink at
// the configured destination, never to the broadcast address in a test.

#include <arpa/inet.h>

#include "LogCapture.h"
#include "UdpSink.h"
#include "WakeOnLan.h"
#include "service_link_support.h"

namespace ServiceTest {
namespace {

// Builds the expected packet by itself, apart from the code under test: 6 bytes of FF and 16 times
// the 6-byte address, 102 in all. Needs 12 hex digits; stoi() throws on a pair that doesn't start
// with one.
std::string packetOf(const std::string& hex)
{
    std::string bytes(6, '\xFF');
    std::string address;
    for (size_t i = 0; i < 12; i += 2) {
        address.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    for (int i = 0; i < 16; ++i) {
        bytes += address;
    }
    return bytes;
}

class RecordingSender : public WakeOnLanSender {
public:
    void send(const unsigned char* packet, size_t length, const sockaddr_in& to, bool broadcast) override
    {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
        sends.push_back(std::string(text) + ":" + std::to_string(ntohs(to.sin_port)) + (broadcast ? " broadcast" : "") +
                        " " + std::to_string(length));
        // Copies the bytes, so they can be compared after the caller's buffer is gone; only the
        // latest packet is kept.
        last.assign(reinterpret_cast<const char*>(packet), length);
    }
    std::vector<std::string> sends;
    std::string last;
};

class RecordingPlatform : public ServiceTestPlatform {
public:
    // Without a recorder the test platform's own sender is used, which is how packets reach the
    // sink. The pointer isn't owned, so nothing may be sent once the test's recorder has gone out
    // of scope.
    WakeOnLanSender& wakeOnLanSender() override { return recorder ? *recorder : ServiceTestPlatform::wakeOnLanSender(); }
    RecordingSender* recorder = nullptr;
};

struct ServiceWakeOnLan : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(root.writeSettings(ServiceRoot::settingsText("<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n")));
        ASSERT_TRUE(sink.ok());
        // Built after the settings are written, and declared last in the fixture so that it is
        // destroyed before the host and platform it was given.
        service = std::make_unique<LinkService>(host, platform);
    }
    std::vector<std::vector<std::string>> records()
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& line : service->log()) {
            if (!line.empty() && line[0] == "RemoteService") {
                out.push_back(line);
            }
        }
        return out;
    }

    Testing::UdpSink sink;
    Testing::ScopedEnv destination{"KMO_WOL_DESTINATION", nullptr};
    ServiceRoot root;
    RecordingPlatform platform;
    ServiceTestContainer host{root};
    std::unique_ptr<LinkService> service;
};

TEST_F(ServiceWakeOnLan, TwoAddressesGiveTwoPacketsInTextOrder)
{
    ::setenv("KMO_WOL_DESTINATION", sink.destination().c_str(), 1);
    // The qualified name bypasses virtual dispatch, so the base class's own handling runs even
    // where LinkService overrides it.
    service->KmoHostService::onServiceWOLNotification(L"001122334455;AABBCCDDEEFF");
    const auto& got = sink.receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, packetOf("001122334455"));
    EXPECT_EQ(got[1].bytes, packetOf("AABBCCDDEEFF"));
    EXPECT_EQ(got[0].bytes.size(), 102u);
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{
                             {"RemoteService", " MAC Address", "001122334455"},
                             {"RemoteService", " Sent magic packet", "001122334455"},
                             {"RemoteService", " MAC Address", "AABBCCDDEEFF"},
                             {"RemoteService", " Sent magic packet", "AABBCCDDEEFF"}}));
    // One pause of 500 for each packet sent, the last included, as recorded by the test clock.
    EXPECT_EQ(platform.testClock().sleeps(), (std::vector<unsigned int>{500, 500}));
}

TEST_F(ServiceWakeOnLan, MalformedPiecesAreLoggedAndSkipped)
{
    ::setenv("KMO_WOL_DESTINATION", sink.destination().c_str(), 1);
    // An address with colons has the wrong length and is logged without a packet. An empty and a
    // null list each log one empty piece, as does the end of a list after a trailing semicolon.
    service->KmoHostService::onServiceWOLNotification(L"00:11:22:33:44:55");
    service->KmoHostService::onServiceWOLNotification(L"");
    service->KmoHostService::onServiceWOLNotification(nullptr);
    service->KmoHostService::onServiceWOLNotification(L"aabbccddeeff;");
    service->KmoHostService::onServiceWOLNotification(L"0011223344zz");
    const auto& got = sink.receive(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, packetOf("AABBCCDDEEFF")) << "either case, the same bytes";
    // Twelve characters are enough for a packet to go out: the unreadable pair "zz" becomes 00.
    EXPECT_EQ(got[1].bytes, packetOf("001122334400"));
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{
                             {"RemoteService", " MAC Address", "00:11:22:33:44:55"},
                             {"RemoteService", " MAC Address", ""},
                             {"RemoteService", " MAC Address", ""},
                             {"RemoteService", " MAC Address", "aabbccddeeff"},
                             {"RemoteService", " Sent magic packet", "aabbccddeeff"},
                             {"RemoteService", " MAC Address", ""},
                             {"RemoteService", " MAC Address", "0011223344zz"},
                             {"RemoteService", " Sent magic packet", "0011223344zz"}}));
}

TEST_F(ServiceWakeOnLan, DestinationSettingNeverFallsBackToBroadcast)
{
    RecordingSender recorder;
    // Keeps both halves of the test off the network; the second would otherwise send a real
    // broadcast.
    platform.recorder = &recorder;
    Testing::LogCapture capture;
    capture.routeHere();
    ::setenv("KMO_WOL_DESTINATION", "x", 1);
    service->KmoHostService::onServiceWOLNotification(L"001122334455;001122334455");
    EXPECT_TRUE(recorder.sends.empty());
    // Two addresses, yet the unusable setting is reported once for the whole notification.
    EXPECT_EQ(capture.count("KMO_WOL_DESTINATION is not a.b.c.d:port"), 1u);
    EXPECT_TRUE(platform.testClock().sleeps().empty());
    EXPECT_EQ(records(), (std::vector<std::vector<std::string>>{{"RemoteService", " MAC Address", "001122334455"},
                                                                {"RemoteService", " MAC Address", "001122334455"}}))
        << "nothing went out, so nothing is logged as sent";

    ::unsetenv("KMO_WOL_DESTINATION");
    service->KmoHostService::onServiceWOLNotification(L"001122334455");
    // Broadcast is used only when the variable is unset, not when its value can't be read.
    EXPECT_EQ(recorder.sends, std::vector<std::string>{"255.255.255.255:9 broadcast 102"});
    EXPECT_EQ(recorder.last, packetOf("001122334455"));
}

TEST(WakeOnLanDestination, OnlyDottedQuadAndPort)
{
    // The rows sit at the limits: ports run from 1 to 65535 and parts up to 255. "0001" and
    // "000009" fail on their number of digits although their values would fit, and a blank, a sign
    // or trailing text isn't skipped.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"127.0.0.1:9", true},     {"255.255.255.255:65535", true}, {"1.2.3.4:0", false},
        {"1.2.3.4:65536", false}, {"256.1.1.1:9", false},          {"1.2.3:9", false},
        {"1.2.3.4", false},       {"1.2.3.4:", false},             {"1.2.3.4:9x", false},
        {" 1.2.3.4:9", false},    {"0001.2.3.4:9", false},         {"1.2.3.4:000009", false},
        {"", false},              {"x", false},                    {"-1.2.3.4:9", false},
    };
    for (const Case& c : cases) {
        sockaddr_in to {};
        EXPECT_EQ(WakeOnLan::parseDestination(c.text, to), c.valid) << c.text;
    }
}

}  // namespace
}  // namespace ServiceTest
