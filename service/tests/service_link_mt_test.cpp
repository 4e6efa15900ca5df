// The link's threads against each other: replies arriving on the delivery
// thread while the main thread sends the handshake and the report and a
// retry goes out, onOffline joining the state reader while a reply starts
// one, and replies arriving while the signal thread stops the service.

#include "service_link_support.h"

namespace ServiceTest {
namespace {

const char* const Guid = "{01234567-89ab-cdef-0123-456789abcdef}";

struct LinkThreads : LinkFixture {
    void start(const std::string& children = "")
    {
        settings(children);
        service = makeLink();
        packager = FRef<LinkPackager>(new LinkPackager(false));
        service->setPackager(FRef<IFComPackager>(packager));
        packager->registerEventHandler(service.get());
    }
    void TearDown() override
    {
        if (service) {
            packager->unregisterEventHandler(service.get());
            service.reset();
        }
    }
    std::unique_ptr<LinkService> service;
    FRef<LinkPackager> packager;
};

TEST_F(LinkThreads, RepliesArriveWhileTheHandshakeAndARetrySend)
{
    start("<UpdateServiceStateFailureRetries>100</UpdateServiceStateFailureRetries>");
    platform.scriptAdapters({{"10.0.0.1", "eth0", "0a:1b:2c:3d:4e:5f"}});
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    constexpr int Rounds = 20;
    // Failures start retries on their own threads; a success now and then
    // starts the reader and the registration check.
    for (int i = 0; i < Rounds; ++i) {
        const bool good = i % 5 == 4;
        packager->deliver(frameOf(good ? "<UpdateServiceStateReply><base><bSuccess>true</bSuccess></base>"
                                         "</UpdateServiceStateReply>"
                                       : "<UpdateServiceStateReply><base><iErrorCode>1</iErrorCode></base>"
                                         "</UpdateServiceStateReply>"),
                          i + 1);
    }
    for (int i = 0; i < Rounds / 4; ++i) {
        service->onOnline();
    }
    packager->waitIdle();
    ASSERT_TRUE(eventually([&] { return service->detachedThreads() <= 1; }));
    const auto headers = packager->headers();
    EXPECT_EQ(std::count_if(headers.begin(), headers.end(),
                            [](const std::string& header) { return rootOf(header) == "CapabilityHandshake"; }),
              Rounds / 4);
    EXPECT_GE(std::count_if(headers.begin(), headers.end(),
                            [](const std::string& header) { return rootOf(header) == "UpdateServiceState"; }),
              Rounds / 4);
    EXPECT_EQ(service->handlers().size(), static_cast<size_t>(Rounds));
}

TEST_F(LinkThreads, OnOfflineJoinsTheReaderWhileAReplyStartsOne)
{
    start();
    platform.scriptAdapters({{"10.0.0.1", "eth0", "0a:1b:2c:3d:4e:5f"}});
    platform.testClock().blockAfterTimeouts(0);
    constexpr int Rounds = 30;
    std::thread ending([&] {
        for (int i = 0; i < Rounds; ++i) {
            service->onOffline();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        packager->deliver(frameOf("<UpdateServiceStateReply><base><bSuccess>true</bSuccess></base>"
                                  "</UpdateServiceStateReply>"),
                          i + 1);
    }
    packager->waitIdle();
    ending.join();
    // Whatever the order was, one more end leaves no reader behind, and on
    // the next connection the first good reply starts one with an empty cache.
    service->onOffline();
    EXPECT_FALSE(service->stateReaderRunning());
    service->setReportedState(L"k", L"v");
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    service->onOnline();
    packager->deliver(frameOf("<UpdateServiceStateReply><base><bSuccess>true</bSuccess></base>"
                              "</UpdateServiceStateReply>"),
                      Rounds + 1);
    packager->waitIdle();
    EXPECT_TRUE(service->stateReaderRunning());
    EXPECT_EQ(service->reportedStateCount(), 0u);
}

TEST_F(LinkThreads, RepliesArriveWhileTheSignalThreadStopsTheService)
{
    settings("");
    platform.scriptAdapters({{"10.0.0.1", "eth0", "0a:1b:2c:3d:4e:5f"}});
    platform.guidStore().setData(L"RemoteGuid", widenBytes(Guid));
    platform.testClock().blockAfterTimeouts(0);
    auto running = makeLink();
    running->onServiceStart();
    ASSERT_TRUE(running->waitForNote("online"));
    const FRef<LinkPackager> link = running->packagers()[0];
    const std::string good =
        frameOf("<UpdateServiceStateReply><base><bSuccess>true</bSuccess></base></UpdateServiceStateReply>");
    const std::string failed =
        frameOf("<UpdateServiceStateReply><base><iErrorCode>1</iErrorCode></base></UpdateServiceStateReply>");
    link->deliver(good, 1);
    link->waitIdle();
    ASSERT_TRUE(running->stateReaderRunning());

    // Good and failed replies, the server's answers to the last report
    // among them, on the delivery thread until the stop is over.
    std::atomic<bool> stopped{false};
    std::thread replies([&] {
        for (int i = 0; i < 400 && !stopped.load(); ++i) {
            link->deliver(i % 4 == 3 ? failed : good, i + 2);
            if (i % 8 == 7) {
                link->waitIdle();
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return running->handlers().size() >= 10; }));
    std::thread signalThread([&] {
        running->onServiceStop();
        stopped = true;
    });
    signalThread.join();
    replies.join();
    link->waitIdle();

    EXPECT_EQ(host.terminations(), 1);
    // The reader ends with the service object, not with the stop.
    EXPECT_TRUE(running->stateReaderRunning());
    bool offline = false;
    for (const std::string& header : link->headers()) {
        offline = offline || (rootOf(header) == "UpdateServiceState" &&
                              header.find("<bOnline>false</bOnline>") != std::string::npos);
    }
    EXPECT_TRUE(offline) << "the last report";
    EXPECT_TRUE(running->logged({"RemoteService", "Leaving RemoteService Procedure"}));
}

}  // namespace
}  // namespace ServiceTest
