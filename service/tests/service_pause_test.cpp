// Pause and continue with a real packager on the loopback session server.

#include "FEncCryptRsa.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "QuietPackagerListener.h"
#include "service_support.h"

using namespace ServiceTest;
using FSpace::Server::LoopbackSessionServer;

namespace {

// Waits for the packager's connected and disconnected events.
class LinkWatcher : public FTest::QuietPackagerListener {
public:
    void onPackagerConnected(IFComPackager*) override { mark(m_connected); }
    void onPackagerDisconnected(IFComPackager*, bool) override { mark(m_disconnected); }
    // A failed connection counts as an end of the link, so it sets the same flag as a disconnect.
    void onPackagerConnectionFailure(IFComPackager*, unsigned int) override { mark(m_disconnected); }
    bool waitConnected() { return wait(m_connected); }
    bool waitDisconnected() { return wait(m_disconnected); }
    // The service has let the connection go.
    void release() { mark(m_disconnected); }

private:
    // A flag stays set once marked, so an event that comes before the matching wait is not lost.
    void mark(bool& flag)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        flag = true;
        // Both waits share one condition variable, so all are woken and each checks its own flag.
        // Notifying under the lock keeps a woken waiter from leaving, and the watcher from being
        // destroyed, during the call.
        m_changed.notify_all();
    }
    // The flag is taken by reference so the check sees later changes; the result is false if it is
    // still unset after 60 seconds.
    bool wait(bool& flag)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return flag; });
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_connected = false;
    bool m_disconnected = false;
};

// The connection stage of the loop on the loopback server: a packager that
// connects, is the loop's while it stands, and ends when it is disconnected.
struct ServerLink {
    // The result is only stored here; the fixture's SetUp checks it before any service is made.
    ServerLink() { started = server.start(); }

    // Runs on the loop's thread and blocks for as long as the connection stands. Its result
    // becomes the loop's connect result: true for a link that stood and ended, false for one that
    // never came up or did not end in time.
    bool run(ScriptedService& service)
    {
        // The packager needs the server's signer key and init vector before it connects, so that
        // both ends agree on the session.
        FEncCryptRsa::PublicKeyType key;
        const auto signer = server.signerPublicKey();
        key.deserialize(signer.data(), static_cast<long>(signer.size()));
        FRef<FComPackager> packager(new FComPackager(Testing::sessionTransporter(server.port()),
                                                     FRef<FEncProvider>(new FEncCryptRsaSigner(key))));
        const auto iv = server.iv();
        packager->setInitVector(iv.data(), static_cast<long>(iv.size()));
        packager->setKeyGenerator([] {
            // Generated once and shared, because making an RSA pair is slow; each call hands out a
            // new copy.
            static const FEncCryptRsa pair(1024);
            return new FEncCryptRsa(pair);
        });
        LinkWatcher watcher;
        {
            // Held only for the assignment. Keeping it through the wait below would block
            // release(), which is what ends that wait.
            std::lock_guard<std::mutex> guard(lock);
            current = &watcher;
        }
        packager->registerEventHandler(&watcher);
        if (packager->connect(L"127.0.0.1") != 1 || !watcher.waitConnected()) {
            return false;
        }
        service.setPackager(packager);
        // Counted after the packager is set, so a test that sees the new count knows the service
        // already has its packager.
        ++standing;
        const bool ended = watcher.waitDisconnected();
        // Taken back before the connection stage returns, so the service no longer uses an ended
        // link.
        service.setPackager(FRef<FComPackager>());
        packager->unregisterEventHandler(&watcher);
        std::lock_guard<std::mutex> guard(lock);
        // The watcher lives on this stack frame. Clearing the pointer under the lock makes sure
        // that no release() is still using it when the frame ends.
        current = nullptr;
        return ended;
    }
    // What the real connection's waits do when the service ends them.
    void release()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (current != nullptr) {
            current->release();
        }
    }

    LoopbackSessionServer server;
    bool started = false;
    std::mutex lock;
    LinkWatcher* current = nullptr;
    // Connections that became the loop's.
    std::atomic<int> standing{0};
};

// Its disconnect lets the scripted connection end, as the real one's
// disconnected event does.
class LinkedService : public ScriptedService {
public:
    LinkedService(FServiceContainer& host, ServiceTestPlatform& platform, ServerLink& link)
        : ScriptedService(host, platform), m_link(link)
    {
    }
    ~LinkedService() override
    {
        // Comes first: the loop's thread may be sitting in waitDisconnected(), and stopping the
        // threads would have to wait for it. The threads are stopped here, not in the base, while
        // m_link and the overrides still exist.
        m_link.release();
        stopServiceThreads();
    }
    void disconnectPackager() override
    {
        // The real packager is disconnected first; the release then ends the wait in
        // ServerLink::run() even if no disconnected event reaches the watcher.
        ScriptedService::disconnectPackager();
        m_link.release();
    }

private:
    ServerLink& m_link;
};

struct Pause : ServiceFixture {
    void SetUp() override
    {
        ASSERT_TRUE(link.started);
        settings("<EnableTransferLog>1</EnableTransferLog>");
        service = std::make_unique<LinkedService>(host, platform, link);
        // The pause thread's ticks wait for the event, as they do in use.
        platform.testClock().blockAfterTimeouts(0);
        service->find = [] { return std::string("127.0.0.1"); };
        service->connect = [this](const std::string&) { return link.run(*service); };
    }
    // The service goes first, while the fixture is whole, because its threads call back into link
    // and the lambdas set above.
    void TearDown() override { service.reset(); }

    // Starts the service and waits until its connection stands.
    void startConnected()
    {
        ASSERT_EQ(service->onServiceStart(), 0);
        ASSERT_TRUE(eventually([&] { return link.standing.load() == 1; }));
    }
    size_t leavings() { return countLines(transferLog(), {"RemoteService", "Leaving RemoteService Procedure"}); }

    // Declared before the service, which keeps a reference to it, so that it is destroyed after
    // it.
    ServerLink link;
    std::unique_ptr<LinkedService> service;
};

TEST_F(Pause, ClosesTheConnectionAndEndsTheLoopWithoutTerminating)
{
    startConnected();
    service->pauseService();
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().closes == 1; }));
    ASSERT_TRUE(eventually([&] { return leavings() == 1; }));
    // The pause thread sleeps in ticks of 1000 ms; after three of them it waits for an event, as
    // set in SetUp, so the count stays at three.
    ASSERT_TRUE(platform.testClock().waitForSteps(3));
    EXPECT_EQ(platform.testClock().sleeps(), (std::vector<unsigned int>{1000, 1000, 1000}));
    EXPECT_GE(service->activity.load(), 3);
    EXPECT_TRUE(service->isPaused());
    EXPECT_EQ(host.terminations(), 0);

    // Taken before the second pause, which must change nothing: no further sleeps, no more
    // activity and no second close.
    const int activity = service->activity.load();
    service->pauseService();
    EXPECT_EQ(platform.testClock().sleeps().size(), 3u) << "no second pause thread";
    EXPECT_EQ(service->activity.load(), activity);
    EXPECT_EQ(link.server.stats().closes, 1u);
}

TEST_F(Pause, ContinueStartsANewLoopWithANewTransferLog)
{
    startConnected();
    service->pauseService();
    ASSERT_TRUE(eventually([&] { return leavings() == 1; }));
    // Kept to tell the two logs apart once the new loop has opened its own.
    const std::string first = transferLog();

    service->continueService(true);
    EXPECT_FALSE(service->isPaused());
    ASSERT_TRUE(eventually([&] { return link.standing.load() == 2; }));
    ASSERT_EQ(logFiles(root, "KmoRSTransferLog_").size(), 2u);
    // With two files present, transferLog() may still name the first; in that case the front of
    // the list is taken, and the check below makes sure it is the other one.
    const std::string second = transferLog() == first ? logFiles(root, "KmoRSTransferLog_").front() : transferLog();
    ASSERT_NE(second, first);
    const auto lines = logLines(second);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"RemoteService Version", "3.20.62.2913"}));
    EXPECT_EQ(lines[1][0], "Operating system");
    EXPECT_EQ(lines[2], (std::vector<std::string>{"Entering RemoteService Procedure"}));

    // Continue while running changes nothing.
    service->continueService(true);
    EXPECT_EQ(logFiles(root, "KmoRSTransferLog_").size(), 2u);
    EXPECT_EQ(link.server.linkCount(), 2u);
    EXPECT_EQ(host.terminations(), 0);
}

// The pause thread is held in its first one-second sleep while another thread continues the
// service. The paused state must be gone before that sleep ends, and a second connection must
// follow once it does.
TEST_F(Pause, ContinueRacingTheHeldPauseThreadResumes)
{
    startConnected();
    platform.testClock().holdSleeps(1000);
    service->pauseService();
    ASSERT_TRUE(platform.testClock().waitForHeldSleep());
    // On its own thread because the call may have to wait for the held pause thread, which this
    // thread releases only further down.
    std::thread continuing([&] { service->continueService(true); });
    ASSERT_TRUE(eventually([&] { return !service->isPaused(); }));
    platform.testClock().releaseSleeps();
    continuing.join();
    ASSERT_TRUE(eventually([&] { return link.standing.load() == 2; }));
    EXPECT_FALSE(service->isPaused());
    EXPECT_EQ(leavings(), 0u) << "the new loop's book holds no end";
    EXPECT_EQ(host.terminations(), 0);
}

}  // namespace
