// The session object: construction, teardown, log book, states and the
// keep-alive thread, over the scripted packager.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FEncCryptRsa.h"
#include "FTransferLog.h"
#include "FUniqueFd.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// Pins the millisecond values used outside the tests. The other tests put their own timing in, so
// a change to the production profile would show only here.
TEST(SessionObject, ShippedTimingProfile)
{
    const FComSessionTiming timing = FComSessionComponents::production().timing;
    EXPECT_EQ(timing.keepAliveMs, 5000u);
    EXPECT_EQ(timing.readyToSendMs, 50u);
    EXPECT_EQ(timing.directTimeoutMs, 3000u);
    EXPECT_EQ(timing.directConnectExtraMs, 1000u);
    EXPECT_EQ(timing.fastTunnelTimeoutMs, 10000u);
}

TEST(SessionObject, InitialValues)
{
    FSessionSettings settings;
    // These two settings are checked again at the end: the first as NoMediaServer, the second as
    // the multi flag that the packager maker was given.
    settings.bMediaServerOff = true;
    settings.bMultipleTransporters = true;
    static const wchar_t joinValue[] = L"DE";
    settings.strJoinValue = joinValue;
    // With a period of 5000 no keep-alive is due while the checks run, which the count of zero
    // sent frames relies on.
    FComSessionTiming timing = shortTiming(5000);
    ScriptedSession s = makeScriptedSession(timing, TFBinary<unsigned char>(), settings);
    S& session = *s.session;

    EXPECT_EQ(session.State(), S::StateIdle);
    EXPECT_EQ(s.session->PrevState(), S::StateIdle);
    EXPECT_EQ(session.SessionId().iSessionId, 0);
    EXPECT_EQ(session.SessionId().iSessionKey, 0);
    EXPECT_EQ(session.ClientId(), 0);
    EXPECT_FALSE(session.getOldJoin());
    EXPECT_EQ(s.session->DirectPort(), 5005);
    EXPECT_EQ(s.session->DirectTimeout(), 3000u);
    EXPECT_TRUE(s.session->UseClient2ClientEncryption());
    EXPECT_TRUE(s.session->NoMediaServer());
    EXPECT_FALSE(session.PermissionManager());
    // The settings' text is the session's own copy.
    EXPECT_STREQ(s.session->SettingsText().c_str(), L"DE");
    // Compares addresses, not texts: the session must not keep the caller's pointer, since the
    // settings may be gone before the session is.
    EXPECT_NE(s.session->SettingsText().c_str(), joinValue);
    // A 1024-bit key pair's public key in DER.
    EXPECT_EQ(s.session->PublicKey().Size(), 160);
    EXPECT_TRUE(s.maker->multi);
    // The packager is made once, during construction, and not again on first use.
    EXPECT_EQ(s.maker->calls, 1);
    // Nothing has been sent, and the packager knows its listener.
    EXPECT_EQ(s.packager->sentCount(), 0u);
}

// A signer key that is empty or cannot be decoded does not stop the construction; the packager is
// then simply made without a verifier.
TEST(SessionObject, SignerKeyReachesThePackagerOnlyWhenItDecodes)
{
    FEncCryptRsa signer(1024);
    // The valid key comes from a key pair made for this run, so the test depends on no stored key.
    const TFBinary<unsigned char> good = signer.PublicKey().serialize();
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};

    struct Case {
        const char* name;
        TFBinary<unsigned char> key;
        bool verifier;
    };
    const Case cases[] = {
        {"empty", TFBinary<unsigned char>(), false},
        {"undecodable", TFBinary<unsigned char>(junk, sizeof junk), false},
        {"DER public key", good, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = makeScriptedSession(shortTiming(5000), c.key);
        EXPECT_EQ(s.maker->hadVerifier, c.verifier);
        // Holds for all three cases: the key decides about the verifier only, and no transporter
        // is passed along with it.
        EXPECT_EQ(s.maker->transporter, nullptr);
    }
}

TEST(SessionObject, AttachLogBookReachesPackagerTunnelAndTransferLog)
{
    ScriptedSession s = makeScriptedSession(shortTiming(5000));
    EXPECT_EQ(s.packager->attachedLogBook().get(), s.bookRef.get());
    EXPECT_EQ(s.session->getLogBook().get(), s.bookRef.get());
    EXPECT_EQ(s.session->Tunnel()->getLogBook().get(), s.bookRef.get());
    // The tunnel is told once, and nothing else is asked of it.
    EXPECT_EQ(s.tunnel->calls(), std::vector<std::string>{"attachLogBook"});

    // A transfer-log line lands in the same book.
    const size_t before = s.book->lines().size();
    FTransferLog::log("transfer line");
    EXPECT_GT(s.book->lines().size(), before);
    // The transfer log is reached through static calls and would otherwise keep pointing to this
    // test's book in the tests that follow.
    FTransferLog::useLogBook(FRef<FLogBook>());
}

// The test expects the memory type at the start and puts it back at the end. Any test in the same
// process that changes the type has to restore it as well, or the first check fails depending on
// the order of the tests.
TEST(SessionObject, LogBookTypeIsProcessWide)
{
    EXPECT_EQ(S::getLogBookType(), S::LogBookTypeMemory);
    S::setLogBookType(S::LogBookTypeFile);
    EXPECT_EQ(S::getLogBookType(), S::LogBookTypeFile);
    S::setLogBookType(S::LogBookTypeMemory);
    EXPECT_EQ(S::getLogBookType(), S::LogBookTypeMemory);
}

// Counts the threads of this process, the calling one included, from the entries Linux keeps per
// thread under /proc/self/task. If the directory cannot be opened the result is 0, so the number
// is useful only in comparison with an earlier one.
size_t threadCount()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            // Skips "." and "..", which are listed beside the thread ids.
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// Joined threads may stay listed for a moment after the join returns.
bool waitForThreadCount(size_t count, unsigned int timeoutMs)
{
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Counts before looking at the clock, so a count that is already low enough succeeds even with
    // a timeout of 0. Fewer threads than asked for are fine; only more keep it waiting.
    while (threadCount() > count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Memory is LeakSanitizer's; threads are counted here.
TEST(SessionObject, ManySessionsBuiltAndReleasedLeaveNoThread)
{
    {
        // Process-wide helpers a first session may start stay out of the count.
        ScriptedSession s = makeScriptedSession(shortTiming(1));
        // Waiting for a keep-alive makes sure the session's thread has really run, and with it
        // whatever it starts on first use.
        s.packager->waitForKeepAlives(1, 5000);
    }
    // A packager may end on another thread after its session is gone. Were the baseline taken
    // earlier, a thread still ending would raise it and could hide a leaked one later.
    ASSERT_TRUE(FComScriptedPackager::waitForNoneLive(5000));
    const size_t before = threadCount();
    for (int i = 0; i < 50; ++i) {
        ScriptedSession s = makeScriptedSession(shortTiming(1));
        s.packager->waitForKeepAlives(1, 5000);
        // Proves that the count does notice a session's thread; without this the final comparison
        // could pass while measuring nothing.
        EXPECT_GT(threadCount(), before);
    }
    ASSERT_TRUE(FComScriptedPackager::waitForNoneLive(5000));
    EXPECT_TRUE(waitForThreadCount(before, 5000)) << threadCount() << " threads, " << before << " before";
}

// --- States -----------------------------------------------------------------

TEST(SessionStates, CompareAndSet)
{
    // `from` is the state the caller expects and `start` the one the session is really in; the
    // change is made only if they agree.
    struct Case {
        S::StateType start, from, to;
        bool result;
        S::StateType after;
        std::vector<std::string> events;
    };
    // The first row is the edge case: Offline to Offline succeeds because the expected state
    // matches, yet it raises no event because nothing changes. The second and fourth rows fail on
    // a mismatch and leave the state as it was.
    const Case cases[] = {
        {S::StateOffline, S::StateOffline, S::StateOffline, true, S::StateOffline, {}},
        {S::StateJoining, S::StateOffline, S::StateOffline, false, S::StateJoining, {}},
        {S::StateJoining, S::StateJoining, S::StateLeaving, true, S::StateLeaving, {"Event:StateChange 41"}},
        {S::StateOnline, S::StateJoining, S::StateLeaving, false, S::StateOnline, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.start));
        ScriptedSession s = makeScriptedSession(shortTiming(5000));
        s.session->updateState(c.start);
        // Bringing the session into its start state raises events of its own, which must not count
        // for the case.
        s.session->clearRecords();
        const S::StateType prevBefore = s.session->PrevState();
        EXPECT_EQ(s.session->updateState(c.from, c.to), c.result);
        EXPECT_EQ(s.session->State(), c.after);
        EXPECT_EQ(s.session->recordsWithPrefix("Event:StateChange"), c.events);
        // The previous state moves only with a real change. Joining to Leaving makes it Joining; a
        // refused update or one to the same state keeps the earlier value.
        EXPECT_EQ(s.session->PrevState(), c.events.empty() ? prevBefore : c.from);
    }
}

// The one-argument update sets the state without a condition and, unlike the comparing one, does
// not touch the previous state.
TEST(SessionStates, PlainUpdateNotifiesOnlyChangesAndKeepsPreviousState)
{
    ScriptedSession s = makeScriptedSession(shortTiming(5000));
    // Sets the previous state to Idle. The later plain updates to Online and Disconnected leave it
    // there, which the last check confirms.
    ASSERT_TRUE(s.session->updateState(S::StateIdle, S::StateConnected));
    s.session->updateState(S::StateOnline);
    s.session->clearRecords();
    s.session->updateState(S::StateOnline);
    EXPECT_TRUE(s.session->recordsWithPrefix("Event:StateChange").empty());
    s.session->updateState(S::StateDisconnected);
    EXPECT_EQ(s.session->recordsWithPrefix("Event:StateChange"),
              std::vector<std::string>{"Event:StateChange 2"});
    EXPECT_EQ(s.session->PrevState(), S::StateIdle);
}

TEST(SessionStates, RaiseSyncEventRunsOnce)
{
    ScriptedSession s = makeScriptedSession(shortTiming(5000));
    struct Counter {
        int calls = 0;
        void run() { ++calls; }
    } counter;
    FExecutor0V<void> executor(new FDelegator0V<Counter>(&counter, &Counter::run));
    EXPECT_TRUE(s.session->raiseSyncEvent(executor));
    // Read right after the call without any waiting, so the executor must have run before
    // raiseSyncEvent returned.
    EXPECT_EQ(counter.calls, 1);
}

// --- Keep-alive ---------------------------------------------------------------

struct KeepAliveCase {
    S::StateType state;
    bool manager;
    std::vector<std::string> roots;  // records sent per period, in order
};

// Gives the name of the first element. The header has to begin with "<"; the name ends at the
// first ">", space or "/", so "<Noop/>" has its end at index 5 and yields the four characters
// "Noop".
std::string rootOf(const std::string& header)
{
    const size_t end = header.find_first_of("> /", 1);
    return header.substr(1, end - 1);
}

// Groups the records by the keep-alive that closes their period and compares each group with the
// list for the state. Periods that may have begun under the old state are left out.
TEST(SessionKeepAlive, RecordsPerStateAndOnePackagerKeepAlivePerPeriod)
{
    const KeepAliveCase cases[] = {
        {S::StateIdle, false, {}},
        {S::StateDisconnected, false, {}},
        {S::StateConnected, false, {"Noop"}},
        {S::StateOffline, false, {"Noop"}},
        {S::StateOnline, false, {"SessionNoop"}},
        {S::StateOnline, true, {"Noop", "SessionNoop"}},
        {S::StateJoining, false, {}},
    };
    for (const KeepAliveCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.manager ? " manager" : ""));
        ScriptedSession s = makeScriptedSession(shortTiming(10));
        s.session->IsREManager(c.manager);
        s.session->updateState(c.state);
        // A period whose keep-alive is later than the next one read the new
        // state: it began after that keep-alive.
        const int settled = s.packager->keepAliveCount() + 1;
        // If 4 keep-alives were counted, settled is 5 and the wait is for 8 in all; the periods
        // closed by the sixth, seventh and eighth are then compared.
        ASSERT_TRUE(s.packager->waitForKeepAlives(settled + 3, 10000));
        // Stopping first means that the activity list and the frames, fetched by two separate
        // calls, belong together and no longer grow.
        s.session->stopNoopThread();
        const std::vector<int> activity = s.packager->activity();
        const auto frames = s.packager->sentFrames();
        int marks = 0;
        std::vector<std::string> period;
        int checked = 0;
        // An item is either the keep-alive mark or the index of a sent frame, in the order in
        // which they happened.
        for (int item : activity) {
            if (item == FComScriptedPackager::KeepAliveMark) {
                ++marks;
                if (marks > settled) {
                    EXPECT_EQ(period, c.roots);
                    ++checked;
                }
                // Cleared for the skipped periods too, or their records would be counted in the
                // first period that is compared.
                period.clear();
                continue;
            }
            std::string header, content;
            ASSERT_TRUE(decodeFrame(frames[static_cast<size_t>(item)].bytes, header, content));
            period.push_back(rootOf(header));
        }
        // Without a minimum the states that send nothing could pass with no period looked at.
        EXPECT_GE(checked, 3);
        // Nothing follows the last keep-alive once the thread is stopped.
        EXPECT_TRUE(period.empty());
    }
}

TEST(SessionKeepAlive, StopTwiceOrBeforeFirstPeriodEndsTheThread)
{
    {
        // The period is far longer than the test, so the stop has to interrupt the wait; the zero
        // counts show that it does not send a last keep-alive on the way out.
        ScriptedSession s = makeScriptedSession(shortTiming(5000));
        s.session->updateState(S::StateOffline);
        s.session->stopNoopThread();
        s.session->stopNoopThread();
        EXPECT_EQ(s.packager->keepAliveCount(), 0);
        EXPECT_EQ(s.packager->sentCount(), 0u);
    }
    {
        ScriptedSession s = makeScriptedSession(shortTiming(5));
        // Here the thread has completed periods before it is stopped, and the second stop has to
        // return although the thread has already ended.
        ASSERT_TRUE(s.packager->waitForKeepAlives(2, 10000));
        s.session->stopNoopThread();
        const int count = s.packager->keepAliveCount();
        s.session->stopNoopThread();
        // The thread is joined: nothing more can come from it.
        EXPECT_EQ(s.packager->keepAliveCount(), count);
    }
}

// --- Remote-access flags and URL bases ----------------------------------------

TEST(SessionRemoteAccess, SettersAndGetters)
{
    ScriptedSession s = makeScriptedSession(shortTiming(5000));
    S& session = *s.session;
    // Sets each flag and then takes it back, so a setter that can only switch on would be noticed.
    for (bool value : {true, false}) {
        session.IsRESession(value);
        session.IsREManager(value);
        session.IsREAutoCon(value);
        session.isREContextRDP(value);
        EXPECT_EQ(session.IsRESession(), value);
        EXPECT_EQ(session.IsREManager(), value);
        EXPECT_EQ(session.IsREAutoCon(), value);
        EXPECT_EQ(session.isREContextRDP(), value);
    }
    session.REClientName(L"host-7");
    EXPECT_STREQ(session.REClientName().c_str(), L"host-7");
    // A null name clears the old one and leaves an empty text.
    session.REClientName(nullptr);
    EXPECT_EQ(session.REClientName().length(), 0);

    FGUID client, user;
    client.generate();
    user.generate();
    session.REClientGUID(client);
    session.REUserGUID(user);
    EXPECT_TRUE(session.REClientGUID() == client);
    EXPECT_TRUE(session.REUserGUID() == user);

    // The value is stored as it comes, without a check against the named constants. The largest
    // and smallest 32-bit numbers show that nothing is cut off or loses its sign.
    for (int32_t value : {0, 1, -1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)}) {
        session.REDefaultConnect(static_cast<S::REDefaultConnectType>(value));
        EXPECT_EQ(static_cast<int32_t>(session.REDefaultConnect()), value);
    }

    // The order is client, web client, session info. A null in the middle gives an empty text
    // there and does not disturb its neighbours.
    s.session->setUrlBases(L"https://c/", nullptr, L"https://s/");
    EXPECT_STREQ(session.getClientUrlBase().c_str(), L"https://c/");
    EXPECT_EQ(session.getWebclientUrlBase().length(), 0);
    EXPECT_STREQ(session.getSessioninfoUrlBase().c_str(), L"https://s/");
}

}  // namespace

namespace {

// A host on 127.0.0.1 that takes connections into its backlog and never
// answers them.
class SilentHost {
public:
    // The port stays 0 from the zeroed address, so the system picks a free one, and getsockname
    // reads it back. The test therefore needs no fixed port that might be taken.
    SilentHost()
    {
        m_fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd.get(), 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // The address holds the port in network byte order; it is converted for use in the host
        // text.
        m_port = ntohs(address.sin_port);
    }
    unsigned short port() const { return m_port; }

private:
    // Owns the listening socket, which stays open as long as the host object exists.
    FUniqueFd m_fd;
    unsigned short m_port = 0;
};

TEST(SessionObject, TeardownWhileTheServerSearchRuns)
{
    // Declared before the session so that it still listens while the search is cancelled; a closed
    // port could end the search early by refusing the connection.
    SilentHost host;
    const std::string hostTemplate = "127.0.0.1:" + std::to_string(host.port());
    // Widening character by character is enough because the text holds only digits, dots and a
    // colon.
    const std::wstring wideTemplate(hostTemplate.begin(), hostTemplate.end());
    // The template is set for the finder as a whole, not for one session, and has to be in place
    // before findServers; it is reset after the session is gone.
    FComSessionFinder::setUpdateHostTemplate(wideTemplate.c_str());
    {
        ScriptedSession s = makeScriptedSession(shortTiming(5000));
        ASSERT_TRUE(s.session->findServers());
        // A plain pointer adds no reference that would keep the session alive beyond the release;
        // it must not be used after that.
        FComSessionTestDriver* raw = s.session.get();
        // The search is in flight; releasing the session cancels and waits for it.
        EXPECT_TRUE(raw->recordsWithPrefix("Call:onServerList").empty());
        s.session = nullptr;
    }
    FComSessionFinder::setUpdateHostTemplate(nullptr);
}

}  // namespace

namespace {

// --- Notification hooks --------------------------------------------------------

struct HookWatcher {
    // Both start at -1, which no text can produce, so a handler that did not run is told apart
    // from one that got an empty text.
    long textLength = -1;
    long textCapacity = -1;
    int seenId = 0;
    void onResult(FComSession*, FComSession::OperationResultArg& arg)
    {
        textLength = arg.text.length();
        textCapacity = arg.text.capacity();
    }
    void onJoined(FComSession*, int& id)
    {
        seenId = id;
        id = 999;  // a handler changing its argument
    }
};

// Makes two hooks of the session callable from the test, so the events can be raised without any
// message from a server.
class HookDriver : public FComSessionTestDriver {
public:
    using FComSessionTestDriver::FComSessionTestDriver;
    using FComSession::onSessionClientJoined;
    using FComSession::onSessionOperationResult;
};

TEST(SessionHooks, ArgumentTextsAndCopiedIds)
{
    FComSessionComponents components = FComSessionComponents::production();
    // The period of 600000 ms is ten minutes, so no keep-alive comes between the hook calls.
    components.timing = shortTiming(600000);
    components.packager = [](FComTransporter*, FRef<FEncProvider>, bool) {
        return FRef<IFComPackager>(new FComScriptedPackager());
    };
    FSessionSettings settings;
    // Built directly from components because the test needs its own driver class with the hooks
    // opened.
    FReference<HookDriver> session(new HookDriver(nullptr, settings, nullptr, TFBinary<unsigned char>(), components));
    HookWatcher watcher;
    session->OperationResult.add(new FEventDelegate<HookWatcher, FComSession, FComSession::OperationResultArg>(
        &watcher, &HookWatcher::onResult));
    session->ClientJoined.add(
        new FEventDelegate<HookWatcher, FComSession, int>(&watcher, &HookWatcher::onJoined));

    struct Case {
        const wchar_t* text;
        long length;
        long capacity;
    };
    // A null text reaches the handler like an empty one, with length and capacity 0. "abcd" has
    // length 4 and a capacity of exactly one more.
    const Case cases[] = {{nullptr, 0, 0}, {L"", 0, 0}, {L"abcd", 4, 5}};
    for (const Case& c : cases) {
        session->onSessionOperationResult(FComSession::OperationJoin, -1, c.text);
        EXPECT_EQ(watcher.textLength, c.length);
        EXPECT_EQ(watcher.textCapacity, c.capacity);
    }

    const int clientId = 42;
    session->onSessionClientJoined(clientId);
    EXPECT_EQ(watcher.seenId, 42);
    EXPECT_EQ(clientId, 42);
    // The driver's own handler, subscribed first, saw the id before the change.
    EXPECT_EQ(session->recordsWithPrefix("Event:ClientJoined"), std::vector<std::string>{"Event:ClientJoined 42"});
    // The handler wrote 999 into its argument in the first round. Seeing 42 again shows that each
    // call passes a fresh copy of the id to its handlers.
    session->onSessionClientJoined(clientId);
    EXPECT_EQ(watcher.seenId, 42);
}

}  // namespace
