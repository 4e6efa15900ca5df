// The message layer: a record's text framed and sent through the current
// packager, and the dispatch of every ready package by its root name, on
// the scripted packager.

#include <stdexcept>

#include "service_link_support.h"

namespace ServiceTest {
namespace {

// Works without a connection or service threads: packages are queued on the packager by hand and
// handled on the test's own thread inside receive(), so results can be checked as soon as it
// returns.
struct ServiceMessages : LinkFixture {
    void SetUp() override
    {
        settings("");
        service = makeLink();
        // The real reply handlers stay out, so a test sees only what the dispatch passes on.
        service->recordHandlers = true;
        // Not made the service's current packager here; tests that send set it themselves.
        packager = FRef<LinkPackager>(new LinkPackager(false));
    }
    // Queues each as a package and hands them over in one call.
    void receive(const std::vector<std::string>& contents)
    {
        // Ids count from 1, because a package with id 0 is skipped. The 99 passed below matches no
        // queued package, yet all of them are handled.
        int32_t id = 0;
        for (const std::string& content : contents) {
            packager->enqueue(content, ++id);
        }
        service->onPackageReceived(packager.get(), 99);
    }
    std::unique_ptr<LinkService> service;
    FRef<LinkPackager> packager;
};

TEST_F(ServiceMessages, SendingNeedsAPackager)
{
    // Without a packager the call fails before the "Sending" record is written, hence no XML
    // record below.
    EXPECT_FALSE(service->sendMessage("<UnregisterService/>"));
    EXPECT_EQ(service->loggedStarting("XML"), 0u);

    service->setPackager(FRef<IFComPackager>(packager));
    EXPECT_TRUE(service->sendMessage("<UnregisterService/>"));
    EXPECT_EQ(packager->headers(), std::vector<std::string>{"<UnregisterService/>"});
    // An id of 0 marks a message that answers no other.
    EXPECT_EQ(packager->sentFrames()[0].answerToId, 0);
    EXPECT_TRUE(service->logged({"XML", "Sending XML Message", "<UnregisterService/>"}));
    // With a packager present, the result follows what the packager says about the send.
    packager->refuseSends(true);
    EXPECT_FALSE(service->sendMessage("<UnregisterService/>"));
}

TEST_F(ServiceMessages, EveryReadyPackageIsHandledInOrder)
{
    receive({frameOf("<ServiceConnectNotification><strCommand>connect</strCommand><strParameters>42"
                     "</strParameters></ServiceConnectNotification>"),
             frameOf("<ServiceAutoUpdateNotification><strUpdateURL>http://u/p</strUpdateURL>"
                     "</ServiceAutoUpdateNotification>"),
             frameOf("<ServiceWOLNotification><strMACAddress>0A:1b:2c:3d:4e:5f</strMACAddress>"
                     "</ServiceWOLNotification>")});
    EXPECT_EQ(service->handlers(),
              (std::vector<std::string>{"ServiceConnectNotification connect 42",
                                        "ServiceAutoUpdateNotification http://u/p",
                                        "ServiceWOLNotification 0A:1b:2c:3d:4e:5f"}));
    EXPECT_TRUE(service->logged({"XML", "Processing XML Message:",
                                 "<ServiceWOLNotification><strMACAddress>0A:1b:2c:3d:4e:5f</strMACAddress>"
                                 "</ServiceWOLNotification>"}));
}

// Members may be missing: no base gives failed, code 0 and a null text, and no guidService gives
// the all-zero GUID. An empty element arrives as null, not as "". The second
// UpdateServiceStateReply holds base twice and the last record strCommand twice; neither reaches a
// handler, so nine frames give seven lines.
TEST_F(ServiceMessages, RepliesReachTheirHandlersWithTheirMembers)
{
    const std::string guid = "{01234567-89ab-cdef-0123-456789abcdef}";
    receive({frameOf("<RegisterServiceReply><base><bSuccess>1</bSuccess><strError>x</strError><iErrorCode>3"
                     "</iErrorCode></base><guidService>" + guid + "</guidService></RegisterServiceReply>"),
             frameOf("<RegisterServiceReply><guidService>" + guid + "</guidService></RegisterServiceReply>"),
             frameOf("<RegisterServiceReply><base><bSuccess>1</bSuccess></base></RegisterServiceReply>"),
             frameOf("<UpdateServiceStateReply><base><bSuccess>1</bSuccess></base><service><strName>pc</strName>"
                     "</service></UpdateServiceStateReply>"),
             frameOf("<UpdateServiceStateReply><service><strName>pc</strName></service><base><bSuccess>1"
                     "</bSuccess></base><base/></UpdateServiceStateReply>"),
             frameOf("<UnregisterServiceReply><base><iErrorCode>-3</iErrorCode></base></UnregisterServiceReply>"),
             frameOf("<UpdateServiceRegistrationReply><base><bSuccess>1</bSuccess></base>"
                     "</UpdateServiceRegistrationReply>"),
             frameOf("<ServiceWOLNotification><strMACAddress></strMACAddress></ServiceWOLNotification>"),
             frameOf("<ServiceConnectNotification><strCommand>a</strCommand><strCommand>b</strCommand>"
                     "</ServiceConnectNotification>")});
    EXPECT_EQ(service->handlers(),
              (std::vector<std::string>{"RegisterServiceReply ok 3 x " + guid,
                                        "RegisterServiceReply failed 0 (null) " + guid,
                                        "RegisterServiceReply ok 0 (null) {00000000-0000-0000-0000-000000000000}",
                                        "UpdateServiceStateReply ok 0 (null) pc",
                                        "UnregisterServiceReply failed -3 (null)",
                                        "UpdateServiceRegistrationReply ok 0 (null)",
                                        "ServiceWOLNotification (null)"}));
}

// The root name must match exactly: a longer name, another case or an unknown one reaches no
// handler. The valid package comes last to show that none of the dropped ones ends the run.
TEST_F(ServiceMessages, WhatIsNoRecordOfOursIsDropped)
{
    const std::string good = frameOf("<ServiceAutoUpdateNotification><strUpdateURL>u</strUpdateURL>"
                                     "</ServiceAutoUpdateNotification>");
    // Built with a length of 3, since the zero bytes would otherwise end the text after the first
    // byte.
    receive({std::string("\x07\x00\x00", 3), frameOf("this is not xml"), frameOf(""),
             frameOf("<RegisterServiceReplyX><base/></RegisterServiceReplyX>"),
             frameOf("<registerservicereply><base/></registerservicereply>"), frameOf("<NoSuchRecord/>"), good});
    EXPECT_EQ(service->handlers(), std::vector<std::string>{"ServiceAutoUpdateNotification u"});
    // The "1" is the package's id; receive() numbers from 1 and the bad frame is the first.
    EXPECT_TRUE(service->logged({"XML", "Failed to deserialize package:", "1"}));
    EXPECT_EQ(service->loggedStarting("XML"), 5u);  // the bad frame, then the four that are XML

    // Packages without id or content are let go untouched.
    packager->enqueue(good, 0);
    packager->enqueue("", 5);
    packager->enqueue(good, 6);
    service->onPackageReceived(packager.get(), 0);
    // One handler call from before plus the package with id 6; those with id 0 or empty content
    // add none.
    EXPECT_EQ(service->handlers().size(), 2u);
}

// The service keeps no port mapper: a packet for one goes nowhere, is not
// answered and does not stop the packages after it.
TEST_F(ServiceMessages, APortmapperPacketWithoutAMapperIsDropped)
{
    // Gives the service a way to answer, so the empty headers() at the end shows that it chose not
    // to.
    service->setPackager(FRef<IFComPackager>(packager));
    receive({frameOf("<PortmapperPacket><iConnectionId>7</iConnectionId><bShutdown>1</bShutdown></PortmapperPacket>"),
             frameOf("<ServiceWOLNotification><strMACAddress>m</strMACAddress></ServiceWOLNotification>")});
    EXPECT_EQ(service->handlers(), std::vector<std::string>{"ServiceWOLNotification m"});
    EXPECT_EQ(service->loggedStarting("Portmapper"), 0u);
    EXPECT_EQ(service->loggedStarting("XML"), 2u);  // the two packages' "Processing XML Message"
    EXPECT_TRUE(packager->headers().empty());
}

// Covers both kinds of exception, FException and std::runtime_error. Either one is logged with the
// record's root name and its text, and the loop over the packages goes on.
TEST_F(ServiceMessages, AThrowingHandlerIsLoggedAndTheNextPackageHandled)
{
    service->throwOn = [](const std::string& what) {
        // Comparing rfind from position 0 with 0 tests for a prefix, as the handler line goes on
        // with the arguments.
        if (what.rfind("ServiceConnectNotification", 0) == 0) {
            throw FException("boom", "test");
        }
        if (what.rfind("ServiceWOLNotification", 0) == 0) {
            throw std::runtime_error("bang");
        }
    };
    receive({frameOf("<ServiceConnectNotification><strCommand>c</strCommand></ServiceConnectNotification>"),
             frameOf("<ServiceWOLNotification><strMACAddress>m</strMACAddress></ServiceWOLNotification>"),
             frameOf("<ServiceAutoUpdateNotification><strUpdateURL>u</strUpdateURL></ServiceAutoUpdateNotification>")});
    // All three are counted because the line is stored before throwOn is called.
    EXPECT_EQ(service->handlers().size(), 3u);
    EXPECT_TRUE(service->logged({"XML", "Handler failed:", "ServiceConnectNotification", "boom"}));
    EXPECT_TRUE(service->logged({"XML", "Handler failed:", "ServiceWOLNotification", "bang"}));
}

TEST_F(ServiceMessages, ACompressedHeaderIsExpandedFirst)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header("<ServiceWOLNotification><strMACAddress>aa</strMACAddress></ServiceWOLNotification>");
    // The order matters: the header is set, then compressed in place, then serialized. frameOf()
    // cannot be used because it serializes without the encoder.
    FComMessageEncoder(true).encode(message);
    const FRef<TFBinary<unsigned char>> bytes = message.serialize();
    receive({std::string(reinterpret_cast<const char*>(bytes->Data()), static_cast<size_t>(bytes->Size()))});
    EXPECT_EQ(service->handlers(), std::vector<std::string>{"ServiceWOLNotification aa"});
}

}  // namespace
}  // namespace ServiceTest
