// The configuration monitor over a scripted source (registration rules, the
// order of calls, the due-time queue), the network restart at a child, and
// rtnetlink in a network namespace of the test's own.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FUniqueFd.h"
#include "LineLog.h"
#include "LogCapture.h"
#include "NetNamespace.h"
#include "PeerProcess.h"
#include "PlatMainLoop.h"
#include "SystemConfigMonitor.h"

using namespace FSpace;

// POSIX leaves it to the program to declare this. The spawn of the child further down passes it
// on, so the child runs with the test's own environment.
extern char** environ;

namespace {

// Keys pushed by the test, read on the event thread.
class ScriptedSource : public SystemConfigSource {
public:
    // Non-blocking, so a read with nothing pushed returns at once instead of hanging the event
    // thread; close-on-exec keeps the descriptor out of the child a test spawns.
    explicit ScriptedSource(Opened result = Opened::Ok) : m_result(result), m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    // Notes what the monitor asked for, keys first and patterns after them in one list, and
    // answers with the scripted result. A failing result is recorded and counted just the same.
    Opened open(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_openedWith = keys;
        m_openedWith.insert(m_openedWith.end(), patterns.begin(), patterns.end());
        ++m_opened;
        return m_result;
    }
    int descriptor() const override { return m_fd.get(); }
    void read(std::vector<std::string>& changed) override
    {
        // Reading sets the eventfd counter back to zero. Without it the descriptor would stay
        // readable after the keys were taken. Two pushes before one read add up to a count of 2
        // and are handled together, so the count itself is of no use.
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_fd.get(), &count, sizeof count);
        std::lock_guard<std::mutex> guard(m_lock);
        // Appends to what the caller already has and empties the queue under the same lock, so a
        // key is handed over once.
        changed.insert(changed.end(), m_pending.begin(), m_pending.end());
        m_pending.clear();
    }
    // Queues the keys before waking the reader, so a wake-up finds them there. The inner scope
    // gives the lock back before the write. Should an earlier wake-up take the new keys first, the
    // later one merely reads an empty list.
    void push(const std::vector<std::string>& keys)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_pending.insert(m_pending.end(), keys.begin(), keys.end());
        }
        const uint64_t one = 1;
        // An eventfd takes exactly eight bytes, added to its counter; hence the 64-bit one.
        [[maybe_unused]] const ssize_t written = ::write(m_fd.get(), &one, sizeof one);
    }
    int opened()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_opened;
    }
    std::vector<std::string> openedWith()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_openedWith;
    }

private:
    Opened m_result;
    FUniqueFd m_fd;
    // Guards m_pending, m_openedWith and m_opened, which the test's thread and the event thread
    // both touch. m_result is set at construction and not changed again.
    std::mutex m_lock;
    std::vector<std::string> m_pending;
    std::vector<std::string> m_openedWith;
    int m_opened = 0;
};

// Records its calls as "<name> started <key>" and "<name> changed <key>".
class Recorder : public SystemConfigChangedHandler {
public:
    Recorder(std::string name, std::vector<std::string> keys, std::vector<std::string> patterns,
             Testing::LineLog& log)
        : m_name(std::move(name)), m_keys(std::move(keys)), m_patterns(std::move(patterns)), m_log(log)
    {
    }
    std::vector<std::string> handledNotificationKeys() const override { return m_keys; }
    std::vector<std::string> handledNotificationKeyPatterns() const override { return m_patterns; }
    void startedMonitoring(SystemConfigMonitor&, const std::string& key) override { m_log.add(m_name + " started " + key); }
    void detectedConfigChange(SystemConfigMonitor&, const std::string& key) override
    {
        m_log.add(m_name + " changed " + key);
    }
    std::string description() const override { return m_name; }

private:
    std::string m_name;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_patterns;
    // Not owned: the log has to outlive the handlers, which the monitor may hold until its own
    // destruction.
    Testing::LineLog& m_log;
};

// Fixture whose monitor gets its sources from a factory making one ScriptedSource per call. The
// keys and patterns given to the factory are ignored; what counts is what open() receives.
struct Scripted : ::testing::Test {
    Scripted()
        : monitor([this](const std::vector<std::string>&, const std::vector<std::string>&) {
              std::vector<std::unique_ptr<SystemConfigSource>> sources;
              // Takes the fixture's result at the moment of the call, so a test can set another
              // one before it starts the monitor again.
              auto made = std::make_unique<ScriptedSource>(result);
              // The raw pointer is kept before ownership moves to the monitor. It may be used as
              // long as the monitor holds that source, and the next factory call replaces it.
              source = made.get();
              sources.push_back(std::move(made));
              return sources;
          })
    {
    }
    std::shared_ptr<Recorder> recorder(const std::string& name, std::vector<std::string> keys,
                                       std::vector<std::string> patterns)
    {
        return std::make_shared<Recorder>(name, std::move(keys), std::move(patterns), calls);
    }

    Testing::LogCapture log;
    Testing::LineLog calls;
    SystemConfigSource::Opened result = SystemConfigSource::Opened::Ok;
    // Null until the factory has run. Atomic, so a test can poll it from its own thread while the
    // monitor sets it up.
    std::atomic<ScriptedSource*> source{nullptr};
    // Declared last and so destroyed first: the factory and the recorders refer to the members
    // above, which must still exist while the monitor shuts down.
    SystemConfigMonitor monitor;
};

const std::string Console = SystemConfigMonitor::ConsoleUserKey;
// The key made for an address or route of the interface lo; the service pattern used in the tests
// below matches it.
const std::string Lo = "State:/Network/Service/lo/IPv4";

TEST_F(Scripted, RegistrationRulesAndDispatch)
{
    monitor.addConfigChangeHandler(recorder("first", {Console}, {}));
    // Refusal goes key by key and pattern by pattern, not by handler: 'second' loses the console
    // key and the broken "(" but keeps State:/Other and the service pattern.
    monitor.addConfigChangeHandler(recorder("second", {Console, "State:/Other"}, {"(", "State:/Network/Service/[^/]+/IPv4"}));
    // The first pattern is taken by 'second', so 'third' is left with "^State:/" alone. Accepted
    // in all: two keys and two patterns, hence the four started lines below.
    monitor.addConfigChangeHandler(recorder("third", {}, {"State:/Network/Service/[^/]+/IPv4", "^State:/"}));
    EXPECT_TRUE(log.contains("SystemConfigMonitor: A handler for key '" + Console +
                             "' is already registered, ignoring registration of 'second'"));
    EXPECT_TRUE(log.contains("SystemConfigMonitor: Can't create regular expression for pattern: ( from handler: second"));
    EXPECT_TRUE(log.contains("SystemConfigMonitor: A handler for pattern 'State:/Network/Service/[^/]+/IPv4' is already "
                             "registered, ignoring registration of 'third'"));
    monitor.start();
    monitor.start();
    EXPECT_TRUE(log.contains("SystemConfigMonitor: already started"));
    monitor.addConfigChangeHandler(recorder("late", {"State:/Late"}, {}));
    EXPECT_TRUE(log.contains("SystemConfigMonitor already started, can't add new handler: late"));

    // Started once per key (in no set order), then per pattern in
    // registration order.
    std::vector<std::string> started = calls.take(4);
    ASSERT_EQ(started.size(), 4u);
    // Sorts just the two key lines, whose order is open; the two pattern lines stay as they came,
    // so their order is still tested.
    std::sort(started.begin(), started.begin() + 2);
    EXPECT_EQ(started, (std::vector<std::string>{"first started " + Console, "second started State:/Other",
                                                 "second started State:/Network/Service/[^/]+/IPv4",
                                                 "third started ^State:/"}));
    ASSERT_NE(source.load(), nullptr);
    // Still one after two calls of start(): the refused second call opened nothing.
    EXPECT_EQ(source.load()->opened(), 1);

    // An exact key goes to its handler alone; others to every pattern that
    // finds a match.
    source.load()->push({Console, Lo, "State:/Late"});
    std::vector<std::string> changed = calls.take(4);
    // Sorts the second and third lines, the two calls for Lo, whose order is not part of the test.
    // The first and last stay in place, so the keys must be handled in the order pushed.
    std::sort(changed.begin() + 1, changed.begin() + std::min<size_t>(3, changed.size()));
    EXPECT_EQ(changed, (std::vector<std::string>{"first changed " + Console, "second changed " + Lo,
                                                 "third changed " + Lo, "third changed State:/Late"}));
    EXPECT_TRUE(log.contains("SystemConfigMonitor: received change notification: " + Lo));
    monitor.stop();
    // Checked without waiting: the thread has to have written its last line by the time stop()
    // returns.
    EXPECT_TRUE(log.contains("SystemConfigMonitor: EventThread terminiating."));
    EXPECT_FALSE(monitor.running());
}

TEST_F(Scripted, WithoutHandlersTheSourceStillOpensAndAStopEndsIt)
{
    monitor.start();
    // The due-time queue runs its jobs on the event thread in due order.
    std::vector<std::string> order;
    std::mutex lock;
    const auto add = [&](const char* name) {
        // The name is captured by value because the parameter is gone when the job runs; the list,
        // lock and log are references, and the test's frame outlives the jobs it waits for.
        return [&, name] {
            std::lock_guard<std::mutex> guard(lock);
            order.push_back(name);
            // Comes after the push_back, so whoever sees the line in the log can count on the
            // entry being in the list.
            calls.add(name);
        };
    };
    // Scheduled first but due last, so a queue that kept plain insertion order would fail. The two
    // jobs with no delay must keep the order in which they were added.
    ASSERT_TRUE(monitor.scheduleAfter(std::chrono::milliseconds(60), add("late")));
    ASSERT_TRUE(monitor.scheduleAfter(std::chrono::milliseconds(0), add("now")));
    ASSERT_TRUE(monitor.scheduleAfter(std::chrono::milliseconds(0), add("now too")));
    calls.take(3);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "now too", "late"}));
    ASSERT_NE(source.load(), nullptr);
    EXPECT_EQ(source.load()->opened(), 1);
    // The source was opened, but with neither keys nor patterns, as no handler is registered.
    EXPECT_TRUE(source.load()->openedWith().empty());
    monitor.stop();
    // A stopped monitor refuses the job and says so in its return value, rather than keeping it
    // for the next start.
    EXPECT_FALSE(monitor.scheduleAfter(std::chrono::milliseconds(0), add("after")));
    // Started again: registration again.
    monitor.start();
    // The log is kept across both runs: one line from the first start and one from this one make
    // 2.
    EXPECT_TRUE(Testing::waitUntil([&] { return log.count("SystemConfigMonitor: EventThread running") == 2; }, 30000, 5));
    monitor.stop();
}

TEST_F(Scripted, AFailedRegistrationEndsTheThread)
{
    const struct {
        SystemConfigSource::Opened result;
        const char* line;
    } cases[] = {{SystemConfigSource::Opened::CreateFailed, "SystemConfigMonitor: SCDynamicStoreCreate failed"},
                 {SystemConfigSource::Opened::KeysFailed, "SystemConfigMonitor: SCDynamicStoreSetNotificationKeys failed"}};
    monitor.addConfigChangeHandler(recorder("first", {Console}, {}));
    size_t runs = 0;
    for (const auto& each : cases) {
        // Has to be set before start(), because the factory copies it into the new source.
        result = each.result;
        monitor.start();
        ++runs;
        // The thread ends by itself here, without stop(). The log keeps growing over the rounds,
        // so the count must equal the rounds so far: 1, then 2.
        EXPECT_TRUE(Testing::waitUntil([&] { return log.count("EventThread terminiating.") == runs; }, 30000, 5));
        EXPECT_EQ(log.count("SystemConfigMonitor: registerCallback failed."), runs);
        EXPECT_TRUE(log.contains(each.line));
        // Puts the monitor back to stopped, so the next round can start it with the other result.
        monitor.stop();
        EXPECT_TRUE(calls.lines().empty()) << "no handler hears of monitoring";
    }
}

// The process's main loop on a thread of the test.
struct MainLoopThread {
    MainLoopThread() : loop(std::make_shared<Platform::PlatEventLoop>())
    {
        // Installed before the thread starts, so the loop is already the process's main loop when
        // it begins to run.
        Platform::PlatMainLoop::install(loop);
        thread = std::thread([this] { loop->run(); });
    }
    ~MainLoopThread()
    {
        // Quits from inside the loop, on its own thread. The job holds its own reference to the
        // loop. The join comes before the uninstall, so the loop has finished running when it is
        // taken out.
        loop->post([l = loop] { l->quit(); });
        thread.join();
        Platform::PlatMainLoop::uninstall(loop);
    }
    std::shared_ptr<Platform::PlatEventLoop> loop;
    std::thread thread;
};

TEST_F(Scripted, NetworkChangesRestartOnceAfterTheDelay)
{
    MainLoopThread main;
    // A child stands for the daemon: the signal must reach it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    // A blocked or ignored signal stays so across exec. With an empty mask and the default action
    // for SIGQUIT, the child dies of the signal whatever the test's process has set for itself.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &quit);
    // The mask and the defaults set above have no effect unless their flags are given here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"sleep", "1000", nullptr};
    pid_t target = -1;
    // Returns an error number, 0 on success, and does not report through errno. The cast is needed
    // because the argument type is not const, though the strings are not written to.
    ASSERT_EQ(::posix_spawnp(&target, "sleep", nullptr, &attributes, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attributes);
    // Uses a delay of 1000 ms, which the log gives as "1 seconds", and aims the signal at the
    // child instead of the test's own process.
    auto network = std::make_shared<NetworkChangeMonitor>(std::chrono::milliseconds(1000), target);
    EXPECT_EQ(network->handledNotificationKeyPatterns(), std::vector<std::string>{"State:/Network/Service/[^/]+/IPv4"});
    EXPECT_TRUE(network->handledNotificationKeys().empty());
    monitor.addConfigChangeHandler(network);
    monitor.start();
    ASSERT_TRUE(Testing::waitUntil([&] { return source.load() != nullptr; }, 30000, 5));
    // Three keys, three outcomes: the first schedules the restart, the second finds it pending,
    // and the third ends in IPv6, which the pattern does not match.
    source.load()->push({Lo, "State:/Network/Service/eth0/IPv4", "State:/Network/Service/eth0/IPv6"});
    // The keys are handled in order, so once the last one shows in the log, the lines for the
    // first two are there to be counted.
    ASSERT_TRUE(Testing::waitUntil([&] { return log.contains("eth0/IPv6"); }, 30000, 5));
    EXPECT_EQ(log.count("Network configuration changed: " + Lo + ", restarting in 1 seconds"), 1u);
    EXPECT_EQ(log.count("Network configuration changed: State:/Network/Service/eth0/IPv4, restart already requested"), 1u);
    EXPECT_FALSE(log.contains("Network configuration changed: State:/Network/Service/eth0/IPv6"));
    // SIGQUIT reaches the target.
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, which also
    // reaps it.
    const bool ended = Testing::waitUntil([&] { return ::waitpid(target, &status, WNOHANG) == target; }, 30000, 5);
    // Kills and reaps a child that was not signalled, before the assertion below leaves the test;
    // otherwise the sleep would go on for its 1000 seconds.
    if (!ended) {
        ::kill(target, SIGKILL);
        ::waitpid(target, &status, 0);
    }
    ASSERT_TRUE(ended);
    // Death by the signal itself, not an exit with some status, shows that SIGQUIT arrived.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT);
    // Sent: a later change schedules again.
    source.load()->push({Lo});
    EXPECT_TRUE(Testing::waitUntil([&] { return log.count("restarting in 1 seconds") == 2; }, 30000, 5));
    monitor.stop();
    EXPECT_EQ(NetworkChangeMonitor().handledNotificationKeyPatterns().size(), 1u);
}

// The walk over hand-made messages: IPv4 only, main-table default routes
// only, and a malformed length ends it.
TEST(NetlinkWalk, MessagesThatCount)
{
    std::vector<uint8_t> buffer;
    // Appends one netlink message to the buffer: room for the header, the fixed part, then the
    // attributes. The header is filled in last, because the length is not known before.
    const auto message = [&](uint16_t type, const void* fixed, size_t fixedSize,
                             const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attributes) {
        const size_t start = buffer.size();
        buffer.resize(start + NLMSG_HDRLEN);
        buffer.insert(buffer.end(), static_cast<const uint8_t*>(fixed), static_cast<const uint8_t*>(fixed) + fixedSize);
        // Pads the fixed part with zeros to the 4-byte boundary where the attributes must begin.
        buffer.resize(start + NLMSG_HDRLEN + NLMSG_ALIGN(fixedSize));
        for (const auto& attribute : attributes) {
            // The length in the header leaves out the padding, while the space taken includes it.
            // The label of 3 bytes has a length of 4 + 3 = 7 but takes up 8.
            rtattr header{static_cast<unsigned short>(RTA_LENGTH(attribute.second.size())), attribute.first};
            const size_t at = buffer.size();
            buffer.resize(at + RTA_SPACE(attribute.second.size()));
            std::memcpy(buffer.data() + at, &header, sizeof header);
            std::memcpy(buffer.data() + at + RTA_LENGTH(0), attribute.second.data(), attribute.second.size());
        }
        nlmsghdr header{};
        // Counts from this message's start, not the buffer's. The first address message comes to
        // 16 (header) + 8 (fixed part) + 8 (address) + 8 (label) = 40.
        header.nlmsg_len = static_cast<uint32_t>(buffer.size() - start);
        header.nlmsg_type = type;
        std::memcpy(buffer.data() + start, &header, sizeof header);
    };
    const std::vector<uint8_t> address{10, 11, 12, 13};
    const std::vector<uint8_t> label{'l', 'o', 0};
    // Family, prefix length, flags, scope and interface index: a /24 on interface 1.
    ifaddrmsg v4{AF_INET, 24, 0, 0, 1};
    ifaddrmsg v6{AF_INET6, 64, 0, 0, 1};
    message(RTM_NEWADDR, &v4, sizeof v4, {{IFA_LOCAL, address}, {IFA_LABEL, label}});
    message(RTM_NEWADDR, &v6, sizeof v6, {{IFA_ADDRESS, std::vector<uint8_t>(16, 1)}});
    // Zeroed, so the destination length is 0, which makes this a default route. The two variants
    // below each change one field to fall outside the rule.
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_table = RT_TABLE_MAIN;
    route.rtm_type = RTN_UNICAST;
    // The interface index 1 as a 32-bit integer in the byte order of a little-endian host.
    const std::vector<uint8_t> oif{1, 0, 0, 0};
    message(RTM_NEWROUTE, &route, sizeof route, {{RTA_GATEWAY, std::vector<uint8_t>{10, 11, 12, 1}}, {RTA_OIF, oif}});
    rtmsg prefix = route;
    // A destination length of 24 makes it a route to a prefix, so the walk must pass over it.
    prefix.rtm_dst_len = 24;
    message(RTM_NEWROUTE, &prefix, sizeof prefix, {{RTA_OIF, oif}});
    rtmsg local = route;
    local.rtm_table = RT_TABLE_LOCAL;
    message(RTM_DELROUTE, &local, sizeof local, {{RTA_OIF, oif}});
    message(RTM_DELADDR, &v4, sizeof v4, {{IFA_LOCAL, address}, {IFA_LABEL, label}});
    std::vector<std::string> seen;
    const auto record = [&](const NetlinkConfigSource::Change& change) {
        // Puts a change on one line, index and name without a space: "1lo" for the address, a bare
        // "1" for the route, which carries no name.
        seen.push_back(std::string(change.added ? "+" : "-") + (change.route ? "route " : "address ") + change.value +
                       " " + std::to_string(change.interfaceIndex) + change.interfaceName);
    };
    NetlinkConfigSource::walk(buffer.data(), buffer.size(), record);
    // Three of the six messages count; the IPv6 address, the prefix route and the local-table
    // route are dropped without ending the walk.
    EXPECT_EQ(seen, (std::vector<std::string>{"+address 10.11.12.13/24 1lo", "+route 10.11.12.1 1",
                                              "-address 10.11.12.13/24 1lo"}));
    // A length past the end stops the walk at that message.
    seen.clear();
    // Takes 4 bytes off the last message, which still claims 40 with 36 left. The two changes
    // before it are reported and the removal is not.
    std::vector<uint8_t> cut(buffer.begin(), buffer.end() - 4);
    NetlinkConfigSource::walk(cut.data(), cut.size(), record);
    EXPECT_EQ(seen.size(), 2u);

    // Known already or not known: no key.
    NetlinkConfigSource source;
    NetlinkConfigSource::Change change;
    change.added = true;
    change.interfaceIndex = 1;
    change.interfaceName = "lo";
    change.value = "10.11.12.13/24";
    std::string key;
    EXPECT_TRUE(source.apply(change, key));
    EXPECT_EQ(key, Lo);
    // The same address added again changes nothing and yields no key. Likewise below, the first
    // removal counts and the second finds nothing to remove.
    EXPECT_FALSE(source.apply(change, key)) << "a renewal";
    change.added = false;
    EXPECT_TRUE(source.apply(change, key));
    EXPECT_FALSE(source.apply(change, key));
}

TEST(NetlinkNamespace, AddressesAndDefaultRoutesOfLoopback)
{
    if (!Testing::NetNamespace::available()) {
        GTEST_SKIP() << "no network namespace here; the walk's scripted messages stand in";
    }
    Testing::NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    // Loopback is down in a new namespace, and the default route added later needs the device up.
    ASSERT_EQ(ns.ip("link set lo up"), 0);
    Testing::LogCapture log;
    Testing::LineLog calls;
    SystemConfigMonitor monitor;
    monitor.addConfigChangeHandler(
        std::make_shared<Recorder>("net", std::vector<std::string>{}, std::vector<std::string>{NetworkChangeMonitor::Pattern}, calls));
    // The event thread is made in the namespace: a thread joins it, starts
    // the monitor and leaves.
    std::thread([&] {
        // In a lambda a failed assertion leaves the lambda, not the test. The monitor is then not
        // started, and the wait for its first line fails instead.
        ASSERT_TRUE(ns.enter());
        monitor.start();
    }).join();
    // Waits for the started line before touching an address, so the change cannot come before the
    // monitor is listening.
    ASSERT_EQ(calls.take(1), std::vector<std::string>{"net started " + std::string(NetworkChangeMonitor::Pattern)});
    ASSERT_EQ(ns.ip("addr add 10.11.12.13/24 dev lo"), 0);
    EXPECT_EQ(calls.take(1), std::vector<std::string>{"net changed " + Lo});
    // A new lifetime for the same address is no change; its removal is.
    ASSERT_EQ(ns.ip("addr change 10.11.12.13/24 dev lo valid_lft 300 preferred_lft 300"), 0);
    ASSERT_EQ(ns.ip("addr del 10.11.12.13/24 dev lo"), 0);
    EXPECT_EQ(calls.take(1), std::vector<std::string>{"net changed " + Lo});
    // A default route counts, a prefix route does not.
    ASSERT_EQ(ns.ip("route add 10.20.0.0/16 dev lo"), 0);
    ASSERT_EQ(ns.ip("route add default dev lo"), 0);
    EXPECT_EQ(calls.take(1), std::vector<std::string>{"net changed " + Lo});
    ASSERT_EQ(ns.ip("route del default dev lo"), 0);
    EXPECT_EQ(calls.take(1), std::vector<std::string>{"net changed " + Lo});
    monitor.stop();
    // Catches notifications beyond the expected ones. The message is evaluated only when the check
    // fails, so front() is not called on an empty list.
    EXPECT_TRUE(calls.lines().empty()) << calls.lines().front();
}

}  // namespace
