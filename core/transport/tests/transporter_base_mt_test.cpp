// The transporter base's sequences with a transporter whose connect hook
// waits for the test and whose send hook collects the bytes it is given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FComTransporterBase.h"
#include "TransportTestKit.h"

using namespace FSpace;
using FTest::FTransporterRecorder;

namespace {

using Codes = std::vector<uint32_t>;

// The hooks run on the base's threads while the test steers them from its own: open() ends the
// wait in thread_connect(), releaseTeardown() the one in thread_disconnect(). Both waits and
// waitForTeardowns() share m_mutex and m_changed, so a change wakes all waiters and each of them
// checks its own condition again.
class GatedTransporter : public FComTransporterBase {
public:
    ~GatedTransporter() override
    {
        // Frees a connect hook still waiting at the gate, then waits here, while the overrides and
        // the members they use still exist; the base's destructor would run after m_mutex and
        // m_changed are gone.
        open(false);
        waitForDisconnection();
    }

    FComTransporter* clone() const override { return new GatedTransporter; }
    FGStr<char> Name() const override { return FGStr<char>("Gated"); }

    // Lets the connect hook finish, connected or failed.
    void open(bool connects)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Stays set from then on: a later connect() on the same object passes the gate without
            // another open().
            m_opened = true;
            m_connects = connects;
        }
        m_changed.notify_all();
    }
    std::string sent()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sent;
    }
    // The watchdog reports a dead connection.
    void kill() { m_dead.store(true); m_watchdogStop.set(); }
    // Read by the connect hook once the gate is open, so a test sets it before connect().
    bool watchdog = false;

    int thread_connect(unsigned int& error) override
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The condition also covers an open() that came before the hook got here.
        m_changed.wait(guard, [&] { return m_opened; });
        if (!m_connects) {
            // A result other than 0 fails the connect; the 5 comes back as the error of
            // EVENT_CONNECT_FAILED.
            error = 5;
            return 1;
        }
        if (watchdog) {
            // The first start is expected to return false and the second, with a watchdog already
            // started, true: here true is the refusal.
            EXPECT_FALSE(startConnectionWatchDog());
            EXPECT_TRUE(startConnectionWatchDog());
        }
        return 0;
    }
    int thread_send(unsigned int&) override
    {
        long count = 0;
        // Hands over the queued bytes and their count; the buffer then belongs to this hook, which
        // frees it after copying.
        unsigned char* bytes = m_sendQueue.takeAll(count);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_sent.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
        }
        delete[] bytes;
        // An empty take reports nothing. The report follows the append, so a test woken by the
        // event finds the bytes in sent().
        if (count > 0) {
            onTransmissionSent(this, static_cast<unsigned int>(count));
        }
        return 0;
    }
    int thread_event(unsigned int&) override
    {
        while (isConnected()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    }
    int thread_prepare_disconnect() override
    {
        stopConnectionWatchDog();
        return 0;
    }
    // With holdTeardown set, the teardown waits in its hook until released.
    int thread_disconnect() override
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // Counted and announced before the wait, so that waitForTeardowns() can return while the
        // teardown is still held.
        ++m_teardowns;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return !holdTeardown; });
        return 0;
    }
    bool waitForTeardowns(int count)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_teardowns >= count; });
    }
    int teardowns()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_teardowns;
    }
    void releaseTeardown()
    {
        {
            // Changed under the lock, so that a hook between its check and its sleep cannot miss
            // the wake-up.
            std::lock_guard<std::mutex> guard(m_mutex);
            holdTeardown = false;
        }
        m_changed.notify_all();
    }
    // What a transporter that starts over on its own threads does to the state.
    void backToConnecting() { updateState(STATE_DISCONNECTING, STATE_DISCONNECTING, STATE_CONNECTING); }
    bool holdTeardown = false;
    int thread_watchdog(unsigned int& error) override
    {
        fCondTimedWait(m_watchdogStop, 60000);
        // kill() sets m_dead before it wakes the wait, so the flag is already there to tell a dead
        // connection (error 99, result 2) from a plain stop.
        if (m_dead.load()) {
            error = 99;
            return 2;
        }
        return 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_opened = false;
    bool m_connects = false;
    std::string m_sent;
    int m_teardowns = 0;
    // Atomic because kill() writes it without m_mutex while the watchdog thread reads it.
    std::atomic<bool> m_dead{false};
};

// Members are destroyed in reverse order: the transporter goes first, while the recorder attached
// to it and the timing still exist.
struct BaseFixture : ::testing::Test {
    void SetUp() override { recorder.attach(transporter); }
    FTest::FScopedTransportTiming timing{FTest::FFastTransportTiming()};
    FTransporterRecorder recorder;
    GatedTransporter transporter;
};

}  // namespace

TEST_F(BaseFixture, BytesQueuedWhileConnectingGoOutOnceConnected)
{
    const unsigned char stale[] = {'s'};
    // Queued before the connect and expected to be dropped by it: just the five later bytes are to
    // arrive.
    ASSERT_TRUE(transporter.send(stale, 1));
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    EXPECT_FALSE(transporter.connect(L"peer", 1));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTING));
    EXPECT_TRUE(transporter.isConnecting());
    const unsigned char early[] = {'e', 'a', 'r', 'l', 'y'};
    ASSERT_TRUE(transporter.send(early, 5));
    transporter.open(true);
    // The send hook may take the five bytes in several pieces, so the test waits for their total.
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, 5));
    EXPECT_EQ(transporter.sent(), "early");
    EXPECT_EQ(transporter.Port(), 1);
    ASSERT_TRUE(transporter.disconnect());
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 4, 5}));
    // The port is reset, the server emptied.
    EXPECT_EQ(transporter.Port(), 0);
    EXPECT_TRUE(transporter.Server().isEmpty());
}

TEST_F(BaseFixture, DisconnectDuringASuccessfulConnectHookRaisesNoConnected)
{
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTING));
    ASSERT_TRUE(transporter.disconnect());
    EXPECT_EQ(transporter.State(), 3);
    EXPECT_FALSE(transporter.disconnect());
    // The hook now reports success, but after the disconnect, so no EVENT_CONNECTED may appear
    // between the other events.
    transporter.open(true);
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_FALSE(transporter.isSending());
    EXPECT_FALSE(transporter.isReceiving());
}

// A disconnect while a teardown runs, even in a state that would otherwise
// start one, leaves that teardown the only one; the object outlives it.
TEST_F(BaseFixture, DisconnectDuringATeardownStartsNoSecondOne)
{
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    transporter.open(true);
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    transporter.holdTeardown = true;
    ASSERT_TRUE(transporter.disconnect());
    // The teardown must be inside its hook before the state is put back; after that it is the
    // running teardown, not the state, that has to refuse the disconnect.
    ASSERT_TRUE(transporter.waitForTeardowns(1));
    transporter.backToConnecting();
    EXPECT_FALSE(transporter.disconnect());
    transporter.releaseTeardown();
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    transporter.waitForDisconnectThread();
    EXPECT_EQ(transporter.teardowns(), 1);
    EXPECT_EQ(recorder.count(EVENT_CLOSING), 1u);
}

TEST_F(BaseFixture, FailedConnectHookLeavesNoClosingOrClosed)
{
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    transporter.open(false);
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECT_FAILED}));
    EXPECT_EQ(recorder.events()[1].error, 5u);
}

TEST_F(BaseFixture, DeadConnectionSeenByTheWatchdog)
{
    FTest::FCapturedSystemLog log;
    transporter.watchdog = true;
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    transporter.open(true);
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    transporter.kill();
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    // The test never called disconnect(): against the {1, 2, 4, 5} of a plain stop, the extra 6
    // carries the watchdog's 99, and the closing follows by itself.
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 6, 4, 5}));
    EXPECT_EQ(recorder.events()[2].error, 99u);
    EXPECT_TRUE(log.book().contains("Deleting connection watchdog"));
}

TEST_F(BaseFixture, StoppedWatchdogEndsQuietly)
{
    FTest::FCapturedSystemLog log;
    transporter.watchdog = true;
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    transporter.open(true);
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    ASSERT_TRUE(transporter.disconnect());
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    EXPECT_EQ(recorder.types(), (Codes{1, 2, 4, 5}));
    EXPECT_TRUE(log.book().contains("Deleting connection watchdog"));
}

TEST_F(BaseFixture, StopSendingRefusesBytesUntilTheNextConnect)
{
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    transporter.open(true);
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    transporter.stopSending();
    const unsigned char byte[] = {'x'};
    EXPECT_FALSE(transporter.send(byte, 1));
    // Receiving has not ended, so the connection stays.
    EXPECT_TRUE(transporter.isConnected());
    transporter.stopReceiving();
    ASSERT_TRUE(transporter.disconnect());
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED));
    // The closed event alone is not taken as proof of the state, which gets up to 2000 sleeps of 1
    // ms to follow.
    for (int i = 0; i < 2000 && !transporter.isDisconnected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(transporter.isDisconnected());
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    EXPECT_TRUE(transporter.send(byte, 1));
}

// A connection made while the previous teardown's thread is still on its
// way out (its state change done) is a new connection: its disconnect is
// not refused as a second teardown, and it really ends.
TEST_F(BaseFixture, DisconnectOfAConnectionMadeAsTheLastTeardownEndsIsCarriedOut)
{
    // The last line of a teardown, written after its state change, opens the
    // window between that change and the thread's end.
    FRef<FTest::FHoldingLogBook> book(new FTest::FHoldingLogBook("Leaving _thread_disconnect"));
    FTest::FDebugLinesInto lines{FRef<FLogBook>(book)};
    ASSERT_TRUE(transporter.connect(L"peer", 1));
    transporter.open(true);
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED));
    ASSERT_TRUE(transporter.disconnect());
    ASSERT_TRUE(book->waitHeld());
    ASSERT_TRUE(transporter.isDisconnected());

    ASSERT_TRUE(transporter.connect(L"peer", 1));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECTED, 2));
    // The disconnect waits for the old thread's end, which the test holds:
    // it is asked from a thread of its own.
    std::atomic<int> accepted{-1};
    std::thread second([&] { accepted.store(transporter.disconnect() ? 1 : 0); });
    // Settled once the call has returned or a second start is logged; the first start came from
    // the first teardown.
    auto decided = [&] {
        size_t starts = 0;
        for (const std::string& line : book->lines()) {
            starts += line.find("starting _thread_disconnect") != std::string::npos ? 1 : 0;
        }
        return accepted.load() != -1 || starts >= 2;
    };
    for (int i = 0; i < 20000 && !decided(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Released before the join: the second disconnect may be waiting for the held thread, and
    // joining first could then block for good.
    book->release();
    second.join();
    EXPECT_EQ(accepted.load(), 1);
    ASSERT_TRUE(recorder.waitForType(EVENT_CLOSED, 2));
    transporter.waitForDisconnectThread();
    EXPECT_TRUE(transporter.isDisconnected());
    EXPECT_EQ(transporter.teardowns(), 2);
}
