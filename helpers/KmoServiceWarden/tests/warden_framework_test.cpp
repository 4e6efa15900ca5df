// The helper framework as the warden program runs it, under both
// launchers: idle end, control messages, bad frames, many connections, the
// worker limit and a command that throws.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "warden_test_kit.h"
#include "FUniqueFd.h"

namespace FSpace::Testing {
namespace {

using Mode = HelperLauncher::Mode;

class WardenFramework : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(warden.installed);
    }
    WardenFixture warden;
};

TEST_P(WardenFramework, EndsAfterTheIdleTimeWithStatusZeroAndStaysWhileAClientHoldsOn)
{
    ASSERT_TRUE(warden.launch(GetParam(), "idle=2000"));
    if (GetParam() == Mode::SocketActivated) {
        // Started by the first connection, as systemd starts it.
        EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}),
                  (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}"}));
    }
    EXPECT_EQ(warden.launcher->waitForExit(60000), 0);
    EXPECT_EQ(countOf(warden.log(), "Idle timeout expired"), 1u);
    EXPECT_NE(warden.log().find("PHAgent terminated"), std::string::npos);

    // A held connection keeps it: each time-out finds one worker. A helper
    // started by hand waits for the client's process to start before its
    // first time-out.
    ASSERT_TRUE(warden.launch(GetParam(), GetParam() == Mode::SocketActivated ? "idle=300" : "idle=1500"));
    const std::string go = warden.root.at("/go");
    auto held = warden.client({"frame:{\"Ctrl\":\"ping\"}", "read", "wait:" + go});
    EXPECT_EQ(held->line(), "connected");
    EXPECT_EQ(held->line(), "reply {\"Ctrl\":\"alive\"}");
    EXPECT_TRUE(warden.waitForLog("Worker threads running: 1", 3, 60000));
    EXPECT_TRUE(warden.launcher->running());
    writeFile(go, "");
    EXPECT_TRUE(held->rest().empty());
    EXPECT_EQ(warden.launcher->waitForExit(60000), 0);
    EXPECT_EQ(countOf(warden.log(), "Idle timeout expired"), 2u);
}

TEST_P(WardenFramework, AnswersControlMessagesAndTakesAnEventWithACommandAsAnEvent)
{
    ASSERT_TRUE(warden.launch(GetParam()));
    const std::string bye = "{ \"Ctrl\" :  \"bye\" }";
    EXPECT_EQ(warden.talk({"frame:{\"Event\":\"Note\",\"Cmd\":\"StartService\"}", "frame:{\"Ctrl\":\"nope\"}",
                           "frame:{\"Ctrl\":\"ping\"}", "read", "frame:{\"Ctrl\":\"getVersion\"}", "read",
                           "frame:" + bye, "read", "read"}),
              (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}",
                                        "reply {\"Ctrl\":\"vInfo\",\"version\":\"3.20.62\"}", "reply " + bye,
                                        "closed"}));
    EXPECT_TRUE(warden.waitForLog("Ignoring unknown control action: nope"));
    EXPECT_NE(warden.log().find("Event ignored"), std::string::npos);
    // The event's command never ran.
    for (const std::string& call : warden.root.systemctlCalls()) {
        EXPECT_EQ(call.find("KmoHostService"), std::string::npos) << call;
    }
}

TEST_P(WardenFramework, LogsEachMessageAndReplyWhileItsDebugLinesStayOff)
{
    ASSERT_TRUE(warden.launch(GetParam()));
    EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read", "frame:{\"Cmd\":\"Unknown\"}", "read",
                           "frame:{\"Ctrl\":7}", "shut", "read"}),
              (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}",
                                        "reply {\"Cmd\":\"Unknown\",\"ErrorDetails\":\"\",\"Event\":\"CommandCompleted\","
                                        "\"status\":0}"  ,
                                        "closed"}));
    ASSERT_TRUE(warden.waitForLog("Worker thread terminated"));
    const std::string log = warden.log();
    for (const char* line : {"Waiting for event ...", "handleMessage: {\"Ctrl\":\"ping\"}",
                             "handleMessage: {\"Cmd\":\"Unknown\"}",
                             "Msg to client: {\"Cmd\":\"Unknown\",\"ErrorDetails\":\"\",\"Event\":\"CommandCompleted\","
                             "\"status\":0}",
                             "Ignoring unknown control action: 7", "handleMessage: (null)",
                             "PrivilegedAgent connection closed by peer"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The warden logs with debug lines off: these two are debug lines.
    for (const char* line : {"Control message:", "Processing command:"}) {
        EXPECT_EQ(log.find(line), std::string::npos) << line;
    }
}

TEST_P(WardenFramework, BadFramesAndAPeerLeavingMidFrameEndOnlyTheirConnection)
{
    ASSERT_TRUE(warden.launch(GetParam()));
    const struct {
        const char* bytes;
        const char* logged;
    } cases[] = {
        {"K7100000", "Invalid message size: 0"},
        {"K7100200", "Invalid message size: 512"},
        {"K7100005hello", "Failed to parse message: hello"},
        {"K710000A{\"Ctrl\"", "PrivilegedAgent connection closed by peer"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.bytes);
        EXPECT_EQ(warden.talk({std::string("raw:") + each.bytes, "shut", "read"}),
                  (std::vector<std::string>{"connected", "closed"}));
        EXPECT_TRUE(warden.waitForLog(each.logged));
    }
    EXPECT_TRUE(warden.waitForLog("Worker thread terminated, threads remaining: 0", 4));
    // The longest body a reader takes, 511 bytes, is served.
    const std::string longest = "{\"Ctrl\":\"ping\"}" + std::string(511 - 15, ' ');
    EXPECT_EQ(warden.talk({"frame:" + longest, "read"}),
              (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}"}));
}

TEST_P(WardenFramework, ServesTwentyConnectionsAtOnceInOrderAndClosesTheThirtyThird)
{
    ASSERT_TRUE(warden.launch(GetParam()));
    const std::string go = warden.root.at("/go");
    std::vector<std::unique_ptr<HelperClientRun>> clients;
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> steps{"wait:" + go};
        for (int n = 0; n < 3; ++n) {
            steps.push_back("frame:{\"Cmd\":\"Task" + std::to_string(i) + "-" + std::to_string(n) + "\"}");
        }
        steps.insert(steps.end(), {"read", "read", "read"});
        clients.push_back(warden.client(steps));
    }
    // All of them connected before any sends: twenty workers run at once.
    for (auto& client : clients) {
        EXPECT_EQ(client->line(), "connected");
    }
    writeFile(go, "");
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> expected;
        for (int n = 0; n < 3; ++n) {
            expected.push_back("reply {\"Cmd\":\"Task" + std::to_string(i) + "-" + std::to_string(n) +
                               "\",\"ErrorDetails\":\"\",\"Event\":\"CommandCompleted\",\"status\":0}");
        }
        EXPECT_EQ(clients[i]->rest(), expected) << "client " << i;
    }
    clients.clear();

    // Thirty-two held workers; the next connection is closed at once.
    const std::string release = warden.root.at("/release");
    for (int i = 0; i < 32; ++i) {
        clients.push_back(warden.client({"frame:{\"Ctrl\":\"ping\"}", "read", "wait:" + release}));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->line(), "connected");
        EXPECT_EQ(client->line(), "reply {\"Ctrl\":\"alive\"}");
    }
    EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}), (std::vector<std::string>{"connected", "closed"}));
    EXPECT_TRUE(warden.waitForLog("Too many connections"));
    writeFile(release, "");
    clients.clear();
    EXPECT_TRUE(warden.waitForLog("Worker thread terminated, threads remaining: 0"));
    EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}),
              (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}"}));
}

TEST_P(WardenFramework, ACommandThatThrowsClosesWithoutCompletionAndTheHelperServesOn)
{
    // A regular file of the tools folder that cannot be started.
    const std::string task = warden.root.at("/var/lib/com.kalmo.remote/tools/not-a-program");
    ASSERT_TRUE(writeFile(task, "plain text\n"));
    ASSERT_EQ(::chmod(task.c_str(), 0644), 0);
    ASSERT_TRUE(warden.launch(GetParam()));
    EXPECT_EQ(warden.talk({"frame:{\"Cmd\":\"ExecuteTask\",\"task\":\"" + task + "\",\"args\":[]}", "read"}),
              (std::vector<std::string>{"connected", "closed"}));
    EXPECT_TRUE(warden.waitForLog("Privileged helper exception: Failed to launch task"));
    EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}),
              (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}"}));
}

INSTANTIATE_TEST_SUITE_P(Launchers, WardenFramework, testing::Values(Mode::ByHand, Mode::SocketActivated), modeName);

}  // namespace
}  // namespace FSpace::Testing

namespace FSpace::Testing {
namespace {

TEST(WardenSocket, BoundByHandItReplacesItsOwnStaleSocketOnly)
{
    SKIP_UNLESS_ROOT();
    WardenFixture warden;
    ASSERT_TRUE(warden.installed);
    ScopedEnv timing("KMO_HELPER_TIMING", "idle=60000");
    // Not a socket: the helper leaves it and ends with status 1.
    ASSERT_TRUE(writeFile(warden.socketPath(), "not a socket"));
    ChildProcess helper;
    ASSERT_TRUE(helper.start({warden.root.installedHelper(WardenLabel)}, false));
    EXPECT_EQ(helper.wait(60000), 1);
    EXPECT_NE(warden.log().find("Could not remove stale socket"), std::string::npos);
    EXPECT_EQ(readFile(warden.socketPath()), "not a socket");

    // A socket left by an earlier run of root's is replaced.
    ASSERT_EQ(::unlink(warden.socketPath().c_str()), 0);
    FUniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", warden.socketPath().c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    stale.reset();
    struct stat status{};
    ASSERT_EQ(::stat(warden.socketPath().c_str(), &status), 0);
    const ino_t staleFile = status.st_ino;
    ASSERT_TRUE(helper.start({warden.root.installedHelper(WardenLabel)}, false));
    // Its socket, renamed into place once it listens, takes the stale one's name.
    EXPECT_TRUE(waitUntil(
        [&] { return ::stat(warden.socketPath().c_str(), &status) == 0 && status.st_ino != staleFile; }, 30000, 2));
    EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}).size(), 2u);
    ASSERT_EQ(::stat(warden.socketPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);
    helper.stop();
}

// An activator that has bound its socket but not yet listens refuses a
// client: the launcher is ready only once it listens.
TEST(WardenSocket, UnderTheActivatorTheFirstClientComesOnlyOnceItListens)
{
    SKIP_UNLESS_ROOT();
    WardenFixture warden;
    ASSERT_TRUE(warden.installed);
    TempDir tools("kmo-activator");
    const std::string activator = tools.file("systemd-socket-activate");
    std::error_code error;
    std::filesystem::copy_file(std::string(KMO_TESTING_DIR) + "/helper/socket_activate_stand_in.py", activator, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(::chmod(activator.c_str(), 0755), 0);
    ScopedEnv path("PATH", (tools.path() + ":" + std::getenv("PATH")).c_str());
    ScopedEnv hold("KMO_ACTIVATOR_HOLD_MS", "1000");

    ASSERT_TRUE(warden.launch(Mode::SocketActivated));
    FUniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", warden.socketPath().c_str());
    EXPECT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    probe.reset();
    EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}),
              (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}"}))
        << readFile(warden.socketPath() + ".launcher.txt") << warden.log();
}

// A socket the test binds and listens on, as systemd's socket unit does.
class Listener {
public:
    explicit Listener(const std::string& path) : m_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        struct stat status{};
        m_ok = ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               ::listen(m_socket.get(), 8) == 0 && ::stat(path.c_str(), &status) == 0;
        m_inode = status.st_ino;
    }
    bool ok() const { return m_ok; }
    ino_t inode() const { return m_inode; }

private:
    FUniqueFd m_socket;
    bool m_ok = false;
    ino_t m_inode = 0;
};

ino_t inodeOf(const std::string& path)
{
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Started by hand beside a live listener (the socket unit's), the helper
// leaves that socket alone: taken over, the listener would serve a file
// nobody finds, and the file would stay behind after the helper.
TEST(WardenSocket, BoundByHandItLeavesASocketALiveListenerHolds)
{
    SKIP_UNLESS_ROOT();
    WardenFixture warden;
    ASSERT_TRUE(warden.installed);
    ScopedEnv timing("KMO_HELPER_TIMING", "idle=60000");
    const Listener unit(warden.socketPath());
    ASSERT_TRUE(unit.ok());
    ChildProcess helper;
    ASSERT_TRUE(helper.start({warden.root.installedHelper(WardenLabel)}, false));
    EXPECT_EQ(helper.wait(60000), 1);
    EXPECT_TRUE(warden.waitForLog("is served by a running listener"));
    EXPECT_EQ(inodeOf(warden.socketPath()), unit.inode());
    // Still the listener's: a client reaches it there.
    FUniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", warden.socketPath().c_str());
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
}

// The socket it bound by hand goes when it ends, however it ends; one
// bound there since by someone else stays, and so does the socket systemd
// (here its stand-in) bound.
TEST(WardenSocket, ItRemovesTheSocketItBoundWhenItEnds)
{
    SKIP_UNLESS_ROOT();
    WardenFixture warden;
    ASSERT_TRUE(warden.installed);
    struct Case {
        const char* name;
        Mode mode;
        int signal;        // 0: the idle end
        bool replaced;     // another socket put in its place first
        int status;
        bool socketLeft;
    };
    const Case cases[] = {
        {"SIGTERM", Mode::ByHand, SIGTERM, false, 128 + SIGTERM, false},
        {"SIGINT", Mode::ByHand, SIGINT, false, 128 + SIGINT, false},
        {"idle end", Mode::ByHand, 0, false, 0, false},
        {"replaced, then SIGTERM", Mode::ByHand, SIGTERM, true, 128 + SIGTERM, true},
        {"socket activated, SIGTERM", Mode::SocketActivated, SIGTERM, false, 128 + SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(warden.launch(c.mode, c.signal == 0 ? "idle=2000" : "idle=60000"));
        std::unique_ptr<Listener> other;
        if (c.replaced) {
            const std::string aside = warden.root.at("/run/aside.socket");
            other = std::make_unique<Listener>(aside);
            ASSERT_TRUE(other->ok());
            ASSERT_EQ(::rename(aside.c_str(), warden.socketPath().c_str()), 0);
        }
        if (c.mode == Mode::SocketActivated) {
            // Started by the first connection; served, it is in its loop.
            EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}).size(), 2u);
        }
        // By hand its socket is there once the loop takes the signals.
        if (c.signal != 0) {
            ASSERT_EQ(::kill(warden.launcher->pid(), c.signal), 0);
        }
        EXPECT_EQ(warden.launcher->waitForExit(60000), c.status);
        EXPECT_EQ(std::filesystem::exists(warden.socketPath()), c.socketLeft);
        if (other) {
            EXPECT_EQ(inodeOf(warden.socketPath()), other->inode());
        }
        ::unlink(warden.socketPath().c_str());
    }
}

TEST(WardenSocket, CheckedInTheFirstSocketMustBeItsOwnAndMoreAreIgnored)
{
    SKIP_UNLESS_ROOT();
    WardenFixture warden;
    ASSERT_TRUE(warden.installed);
    const std::string other = warden.root.at("/run/other.socket");
    const std::string helper = warden.root.installedHelper(WardenLabel);
    const std::string output = warden.root.at("/activator.txt");
    ScopedEnv timing("KMO_HELPER_TIMING", "idle=300");

    // Another socket first: the helper ends with status 1.
    ChildProcess wrong;
    ASSERT_TRUE(startSocketActivator(wrong, {other, warden.socketPath()}, helper, output)) << readFile(output);
    HelperClientRun(KMO_HELPER_TEST_CLIENT, other, {"read"}).rest();
    EXPECT_EQ(wrong.wait(60000), 1);
    EXPECT_TRUE(warden.waitForLog("Could not get file descriptor array entry: Type mismatch"));

    // Its own first: served, the second ignored.
    ::unlink(other.c_str());
    ::unlink(warden.socketPath().c_str());
    ChildProcess right;
    ASSERT_TRUE(startSocketActivator(right, {warden.socketPath(), other}, helper, output)) << readFile(output);
    EXPECT_EQ(warden.talk({"frame:{\"Ctrl\":\"ping\"}", "read"}),
              (std::vector<std::string>{"connected", "reply {\"Ctrl\":\"alive\"}"}));
    EXPECT_EQ(right.wait(60000), 0);
    EXPECT_TRUE(warden.waitForLog("Some sockets in array will be ignored"));
}

}  // namespace
}  // namespace FSpace::Testing
