// The KalmoDesk program itself, on Qt's offscreen platform: its log file,
// the launch and termination paths, and SIGTERM ending it as a quit does.
// Then under Xvfb with openbox, joined to kmo_loopback_server running as a
// process of its own, as scripts/run starts them.

#include "FComTransporterTcp.h"
#include "FPortLock.h"
#include "FUniqueFd.h"
#include "LoopbackServerProcess.h"
#include "NeverReadingRelay.h"
#include "PeerProcess.h"
#include "ScriptedParticipant.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace::Testing;

namespace {

// The program's log files ("KalmoDesk*.txt") in folder.
std::vector<std::string> clientLogs(const std::string& folder)
{
    std::vector<std::string> logs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("KalmoDesk", 0) == 0 && entry.path().extension() == ".txt")
            logs.push_back(entry.path().string());
    }
    return logs;
}

// The text of the first of them; "" when there is none.
std::string clientLog(const std::string& folder)
{
    const auto logs = clientLogs(folder);
    return logs.empty() ? "" : readFile(logs.front());
}

// The program's logs and the session's log books in folder, one after the
// other.
std::string allLogs(const std::string& folder)
{
    std::string all;
    for (const auto& file : clientLogs(folder))
        all += readFile(file);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind("logbook.", 0) == 0)
            all += readFile(entry.path().string());
    return all;
}

class KalmoDeskProgram : public ::testing::Test {
protected:
    TempDir home{"kalmodesk-home"};
    ScopedEnv homeVariable{"HOME", home.path().c_str()};
    ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
    ChildProcess program;

    // Starts the program and waits until the delegate has seen its document.
    void launch(const std::vector<std::string>& arguments, const std::string& logFolder)
    {
        std::vector<std::string> argv{KALMODESK_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(program.start(argv, false, home.file("stderr.txt")));
        ASSERT_TRUE(waitUntil([&] { return clientLog(logFolder).find("MyDocument count: 1") != std::string::npos; },
                              60000, 20))
            << readFile(home.file("stderr.txt"));
    }

    void terminateAndCheck(const std::string& logFolder)
    {
        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        EXPECT_EQ(program.wait(60000), 0);
        EXPECT_EQ(clientLogs(logFolder).size(), 1u);
        const std::string log = clientLog(logFolder);
        const size_t received = log.find("Received applicationWillTerminate notification");
        const size_t told = log.find("Document: Application will terminate");
        ASSERT_NE(received, std::string::npos) << log;
        ASSERT_NE(told, std::string::npos) << log;
        EXPECT_LT(received, told);
    }
};

TEST_F(KalmoDeskProgram, SigtermEndsItThroughTheTerminationPath)
{
    launch({}, home.file("KmLogs"));
    terminateAndCheck(home.file("KmLogs"));
}

TEST_F(KalmoDeskProgram, TransferLogMovesTheLogAndUnknownArgumentsChangeNothing)
{
    TempDir logs{"kalmodesk logs"};
    launch({"-transferlog:\"" + logs.path() + "\"", "-proxyconfig:x", "--no-such-option", "-useconfigxml:1"},
           logs.path());
    EXPECT_EQ(clientLog(home.file("KmLogs")), "");
    terminateAndCheck(logs.path());
}

// The soft and hard core-dump limits of a running process, as its
// /proc/<pid>/limits shows them ("unlimited" or a number).
std::pair<std::string, std::string> coreLimits(pid_t pid)
{
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Max core file size", 0) != 0)
            continue;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// At entry the program lifts its core-dump limit as far as it may and sets
// up the HTTP library; its log names the options it found, the document's
// life and its close, as debug lines do.
TEST_F(KalmoDeskProgram, TheLogNamesItsOptionsAndDocumentAndTheCoreLimitIsLifted)
{
    rlimit inherited{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &inherited), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_CORE, &limit); }
    } restore{inherited};
    rlimit none = inherited;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
    TempDir logs{"kalmodesk option logs"};
    const std::string folder = "\"" + logs.path() + "\"";
    launch({"-sessionclientname:Ann Lee", "-connection:office", "-transferlog:" + folder}, logs.path());
    const auto [soft, hard] = coreLimits(program.pid());
    EXPECT_FALSE(hard.empty());
    EXPECT_EQ(soft, hard);
    terminateAndCheck(logs.path());

    const std::string log = clientLog(logs.path());
    const std::vector<std::string> lines = {
        "curl_global_init succeeded, version: libcurl/",
        "Found Session-Name: Ann Lee",
        "Found Connection-Name: office",
        "Found TransferLog: " + folder,
        "Cmd-Line Parameters: -sessionclientname:Ann Lee -connection:office -transferlog:" + folder,
        "MyDocument init: 0x",
        "MyDocument awakeFromNib: 0x",
        "NSDocument close\n",
        "NSDocument close done",
        "MyDocument dealloc: 0x",
    };
    size_t after = 0;
    for (const std::string& line : lines) {
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        if (at == std::string::npos)
            continue;
        // The document's lines in the order of its life.
        if (line.rfind("MyDocument", 0) == 0 || line.rfind("NSDocument", 0) == 0) {
            EXPECT_GE(at, after) << line << "\n" << log;
            after = at;
        }
    }
    EXPECT_EQ(log.find("NOT on MAIN THREAD"), std::string::npos) << log;
}

// A copy of the program in a folder of its own, so that the
// "moduleconfig.xml" beside it names this case's server only.
class KalmoDeskJoinedUnderXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.start()) << x.logs();
        const std::error_code error = copyKalmoDesk(bundle);
        ASSERT_FALSE(error) << error.message();
    }

    // The server with these options; the program's configuration names it.
    void startServer(const std::vector<std::string>& options = {})
    {
        ASSERT_TRUE(server.start(home.file("server.txt"), options))
            << server.lines() << readFile(home.file("server.txt"));
        ASSERT_TRUE(writeFile(bundle.file("moduleconfig.xml"), server.moduleConfig()));
        iv = std::make_unique<ScopedEnv>("KMO_PACKAGER_IV", server.iv().c_str());
    }

    void launch(const std::vector<std::string>& arguments)
    {
        if (!iv)
            startServer();
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::string> argv{bundle.file("KalmoDesk")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(program.start(x.withDisplay(argv), false, home.file("stderr.txt")));
    }

    // The join the server recorded: its link number; -1 when none came.
    int joinedAs(const std::string& name)
    {
        std::string line;
        const std::string wanted = "session=" + std::to_string(LoopbackServerProcess::Session);
        if (!server.waitForLine([&](const std::string& l) { return l.rfind("joined ", 0) == 0; }, line))
            return -1;
        EXPECT_NE(line.find(wanted), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.find(" name=") + 6), name) << line;
        const size_t link = line.find("link=");
        return std::stoi(line.substr(link + 5));
    }

    // SIGTERM ends the program with 0; the server records its leave, then
    // the end of its link.
    void terminateAndCheckTheLeave(int link)
    {
        ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        EXPECT_EQ(program.wait(60000), 0) << readFile(home.file("stderr.txt"));
        const std::string prefix = "link " + std::to_string(link) + " end=";
        std::string line;
        ASSERT_TRUE(server.waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, line))
            << server.lines();
        EXPECT_EQ(line, prefix + "leave");
        ASSERT_TRUE(server.waitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, line))
            << server.lines();
        EXPECT_EQ(line, prefix + "closed");
    }

    // The program's one modal window; "" while it has none.
    std::string modalWindow()
    {
        std::istringstream ids(x.run({"xdotool", "search", "--onlyvisible", "--class", "KalmoDesk"}));
        for (std::string id; ids >> id;)
            if (x.run({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_MODAL") != std::string::npos)
                return id;
        return std::string();
    }

    TempDir home{"kalmodesk-home"};
    ScopedEnv homeVariable{"HOME", home.path().c_str()};
    ScopedEnv platform{"QT_QPA_PLATFORM", "xcb"};
    TempDir bundle{"kalmodesk-bundle"};
    XvfbSession x;
    LoopbackServerProcess server;
    std::unique_ptr<ScopedEnv> iv;
    ChildProcess program;
};

TEST_F(KalmoDeskJoinedUnderXvfb, JoinsUnderTheNameGivenShowsItsWindowAndLeavesOnSigterm)
{
    launch({"-useconfigxml", "-sid:123456789", "-sessionclientname:Ann Lee"});
    const int link = joinedAs("Ann Lee");
    ASSERT_GE(link, 0) << server.lines() << readFile(home.file("stderr.txt"));
    int status = -1;
    // The first joiner moderates, and a moderator's window is titled by the session.
    const std::string found =
        x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Session 123456789$"}, &status, 60000);
    EXPECT_EQ(status, 0) << found;
    EXPECT_FALSE(found.empty());
    terminateAndCheckTheLeave(link);
}

// The session's log book follows the transfer folder as the program's log
// does: the line scripts/run waits for lands there, nothing in the default
// folder, and arguments the program does not know leave the join as it is.
TEST_F(KalmoDeskJoinedUnderXvfb, TransferLogTakesTheSessionLinesAndUnknownArgumentsLeaveTheJoin)
{
    TempDir logs{"kalmodesk joined logs"};
    launch({"-transferlog:\"" + logs.path() + "\"", "--no-such-option", "-useconfigxml", "-proxyconfig:x",
            "-sid:123456789", "-sessionclientname:Ann Lee", "stray"});
    const int link = joinedAs("Ann Lee");
    ASSERT_GE(link, 0) << server.lines() << readFile(home.file("stderr.txt"));
    const std::string shown = "Session window shown: 123456789";
    const auto logText = [&] {
        std::string all;
        for (const auto& file : clientLogs(logs.path()))
            all += readFile(file);
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(logs.path(), error))
            if (entry.path().filename().string().rfind("logbook.", 0) == 0)
                all += readFile(entry.path().string());
        return all;
    };
    EXPECT_TRUE(waitUntil([&] { return logText().find(shown) != std::string::npos; }, 60000, 20)) << logText();
    terminateAndCheckTheLeave(link);
    EXPECT_EQ(clientLog(home.file("KmLogs")), "");
    EXPECT_EQ(clientLogs(logs.path()).size(), 1u);
}

// A join the server refuses: the form shows the reason's texts, and no error
// window repeats them. Reason 1 then ends the program through its quit path
// 1.5 s later; reason 2 asks for the password and leaves it running.
TEST_F(KalmoDeskJoinedUnderXvfb, ARefusedJoinShowsItsTextsInTheFormAndReason1EndsTheProgram)
{
    struct Case {
        int reason;
        bool quits;
        const char* error;
    };
    for (const Case c : {Case{1, true, "The session number is not valid."},
                         Case{2, false, "This meeting requires a password."}}) {
        SCOPED_TRACE("reason " + std::to_string(c.reason));
        startServer({"--refuse-join=" + std::to_string(c.reason)});
        ASSERT_FALSE(HasFatalFailure());
        TempDir logFolder{"kalmodesk refused logs"};
        const std::string logs = logFolder.path();
        launch({"-transferlog:\"" + logs + "\"", "-useconfigxml", "-sid:123456789", "-sessionclientname:Ann Lee"});
        ASSERT_FALSE(HasFatalFailure());
        const std::string shown = std::string("Join failed. Error: ") + c.error;
        ASSERT_TRUE(waitUntil([&] { return allLogs(logs).find(shown) != std::string::npos; }, 60000, 20))
            << allLogs(logs) << server.lines();
        if (!c.quits) {
            int status = -1;
            const std::string main =
                x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^KalmoDesk$"}, &status, 60000);
            ASSERT_EQ(status, 0) << main;
            // The form alone: no error window beside it.
            const std::string windows = x.run({"xdotool", "search", "--onlyvisible", "--class", "KalmoDesk"});
            EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
            ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(program.wait(60000), 0) << readFile(home.file("stderr.txt"));
        const std::string log = allLogs(logs);
        const size_t signalled = log.find("Received signal 15: quitting");
        const size_t terminating = log.find("Received applicationWillTerminate notification");
        ASSERT_NE(terminating, std::string::npos) << log;
        if (c.quits) {
            EXPECT_EQ(signalled, std::string::npos) << log;
            EXPECT_NE(log.find("Terminating app after failure to join remote session. Error: " + std::string(c.error)),
                      std::string::npos)
                << log;
        } else {
            EXPECT_LT(signalled, terminating) << log;
        }
        // Refused, the client never joined; the server saw its link close.
        std::string line;
        ASSERT_TRUE(server.waitForLine([](const std::string& l) { return l.rfind("link 0 end=", 0) == 0; }, line))
            << server.lines();
        EXPECT_EQ(line, "link 0 end=closed");
        EXPECT_EQ(server.lines().find("joined "), std::string::npos) << server.lines();
        server.process().stop();
        iv.reset();
    }
}

// The server restarts under a running session. The program's reconnect
// reaches a server that no longer knows its link and answers "invalid
// request guid": the session is lost as for any other loss, and the modal
// lost-connection dialog is shown over the session's window; its OK ends
// the program as a lost connection's does.
TEST_F(KalmoDeskJoinedUnderXvfb, AServerRestartedUnderTheSessionShowsTheLostConnection)
{
    TempDir logFolder{"kalmodesk restart logs"};
    const std::string logs = logFolder.path();
    // The address is this case's across the restart: a server stopped lets
    // its own lock go, and another suite could take the address meanwhile.
    const FTest::FPortLock kept(FSpace::FComTransporterSocket::DefaultPort, "");
    const std::string address = kept.address();
    startServer({"--address=" + address});
    ASSERT_FALSE(HasFatalFailure());
    launch({"-transferlog:\"" + logs + "\"", "-useconfigxml", "-sid:123456789", "-sessionclientname:Ann Lee"});
    ASSERT_GE(joinedAs("Ann Lee"), 0) << server.lines() << readFile(home.file("stderr.txt"));
    int status = -1;
    const std::string window =
        x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Session 123456789$"}, &status, 60000);
    ASSERT_EQ(status, 0) << window;
    ASSERT_EQ(server.address(), address);
    server.process().stop();
    ASSERT_TRUE(server.start(home.file("server-again.txt"), {"--address=" + address}))
        << server.lines() << readFile(home.file("server-again.txt"));

    std::string dialog;
    ASSERT_TRUE(waitUntil([&] { return !(dialog = modalWindow()).empty(); }, 60000, 100)) << allLogs(logs);
    const std::string log = allLogs(logs);
    const size_t answered = log.find("server notified an invalid request guid");
    const size_t lost = log.find("displaySessionError: 0 reason: 0, action: 3");
    ASSERT_NE(answered, std::string::npos) << log;
    ASSERT_NE(lost, std::string::npos) << log;
    EXPECT_LT(answered, lost);
    EXPECT_NE(x.run({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"}).find("window id #"), std::string::npos);

    // The key goes where the focus is: to the dialog only once it is active.
    ASSERT_TRUE(x.activateWindow(std::stoul(dialog))) << "active: " << x.activeWindow();
    x.run({"xdotool", "key", "--clearmodifiers", "Return"}, &status, 60000);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(program.wait(60000), 0) << readFile(home.file("stderr.txt"));
    const std::string ended = allLogs(logs);
    EXPECT_NE(ended.find("Received applicationWillTerminate notification"), std::string::npos) << ended;
    EXPECT_EQ(ended.find("Received signal 15"), std::string::npos) << ended;
}

// The program stopped (SIGSTOP) while a steady member sends to everyone:
// the steady member's echo goes on, the server drops the stopped one once
// nothing could be written to it for the stall time and, past the linger
// time, removes it from the meeting; running again, its window says the
// connection is lost instead of going on showing the session as if it were
// still in it.
TEST_F(KalmoDeskJoinedUnderXvfb, StoppedPastTheLingerTimeAndRunAgainItShowsTheLostConnection)
{
    TempDir logFolder{"kalmodesk stopped logs"};
    const std::string logs = logFolder.path();
    startServer({"--linger-ms=300", "--stall-ms=1000", "--max-queue-bytes=1048576"});
    ASSERT_FALSE(HasFatalFailure());
    launch({"-transferlog:\"" + logs + "\"", "-useconfigxml", "-sid:123456789", "-sessionclientname:Ann Lee"});
    const int link = joinedAs("Ann Lee");
    ASSERT_GE(link, 0) << server.lines() << readFile(home.file("stderr.txt"));
    int status = -1;
    const std::string window =
        x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Session 123456789$"}, &status, 60000);
    ASSERT_EQ(status, 0) << window;
    ScriptedParticipant bob;
    ASSERT_TRUE(bob.connect(server.address(), server.port(), server.signer(),
                            std::vector<uint8_t>(server.iv().begin(), server.iv().end())));
    ASSERT_GT(bob.join(LoopbackServerProcess::Session, "", "Bob"), 0) << server.lines();

    ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{program.pid()};
    // Channel bytes to everyone, paced by the server's credit, until
    // the stopped one is gone; a steady member's echo is answered meanwhile.
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        const std::string chunk(65536, 'x');
        while (sending.load() && bob.sendDataAnswered(0, 3, chunk))
            ++sent;
    });
    ScriptedParticipant carol;
    ASSERT_TRUE(carol.connect(server.address(), server.port(), server.signer(),
                              std::vector<uint8_t>(server.iv().begin(), server.iv().end())));
    ASSERT_GT(carol.join(LoopbackServerProcess::Session, "", "Carol"), 0) << server.lines();
    const std::string left = "left link=" + std::to_string(link) + " ";
    std::string line;
    int echoes = 0, unanswered = 0;
    size_t delivered = 0;  // the sender's data at the steady member
    std::chrono::milliseconds longest{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < end) {
        const auto asked = std::chrono::steady_clock::now();
        const bool answered = carol.echoAnswered(++echoes);
        unanswered += answered ? 0 : 1;
        delivered += carol.recordsOf("SessionData").size();
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        carol.clear();
        gone = server.waitForLine([&](const std::string& l) { return l.rfind(left, 0) == 0; }, line, 100);
    }
    sending.store(false);
    sender.join();
    std::printf("steady member's echo while the program was stopped: longest %lld ms of %d, %d chunks sent, "
                "%zu seen\n",
                static_cast<long long>(longest.count()), echoes, sent.load(), delivered);
    ASSERT_TRUE(gone) << server.lines();
    EXPECT_EQ(unanswered, 0);
    EXPECT_LT(longest, std::chrono::milliseconds(1000));
    EXPECT_GT(sent.load(), 16) << "the sender was held up";
    EXPECT_GT(delivered, 16u) << "the steady member heard nothing";

    ASSERT_EQ(kill(program.pid(), SIGCONT), 0);
    std::string dialog;
    ASSERT_TRUE(waitUntil([&] { return !(dialog = modalWindow()).empty(); }, 60000, 100))
        << allLogs(logs) << server.lines();
    // Told by the server's refusal of its link, not by a time-out of its own.
    const std::string log = allLogs(logs);
    const size_t refused = log.find("server notified an invalid request guid");
    const size_t lost = log.find("displaySessionError: 0 reason: 0, action: 3");
    ASSERT_NE(refused, std::string::npos) << log;
    ASSERT_NE(lost, std::string::npos) << log;
    EXPECT_LT(refused, lost);
    std::printf("the program's dialog: \"%s\"\n", x.run({"xdotool", "getwindowname", dialog}).c_str());
    // The key goes where the focus is: to the dialog only once it is active.
    ASSERT_TRUE(x.activateWindow(std::stoul(dialog))) << "active: " << x.activeWindow();
    x.run({"xdotool", "key", "--clearmodifiers", "Return"}, &status, 60000);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(program.wait(60000), 0) << readFile(home.file("stderr.txt"));
}

// What the others saw over one stretch of the meeting: the sharer's pictures
// that reached the healthy viewer, and the steady member's echo times.
struct Stretch {
    int pictures = 0;  // reached the viewer
    int sent = 0;
    std::vector<std::chrono::milliseconds> echoes;
    std::chrono::milliseconds longest() const
    {
        return echoes.empty() ? std::chrono::hours(1) : *std::max_element(echoes.begin(), echoes.end());
    }
    size_t over(std::chrono::milliseconds bound) const
    {
        return static_cast<size_t>(std::count_if(echoes.begin(), echoes.end(), [&](auto e) { return e >= bound; }));
    }
};

// A sharer that sends a picture every PicturePeriod, each once the server
// answered the one before (its send credit), and skips the pictures whose
// time passed meanwhile, as a screen sharer sends only its newest; a viewer
// beside the disturbed one; a member that asks for an echo every 10 ms.
// Each stretch runs for StretchTime and is told apart by its tag; the
// pictures are 128 KiB, 1.3 MB/s, enough to fill a stopped member's socket
// and queue within a stretch.
constexpr auto PicturePeriod = std::chrono::milliseconds(100);
constexpr auto StretchTime = std::chrono::seconds(12);

Stretch measure(ScriptedParticipant& sharer, ScriptedParticipant& viewer, ScriptedParticipant& steady, int tag,
                int& echoId, std::chrono::milliseconds time = StretchTime)
{
    Stretch s;
    const std::string mark = "picture " + std::to_string(tag) + " ";
    viewer.clear();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + time;
    std::thread sharing([&] {
        const std::string picture = mark + std::string(131072, 'p');
        for (auto slot = start; slot < end;) {
            std::this_thread::sleep_until(slot);
            if (!sharer.sendDataAnswered(0, 3, picture))
                return;
            ++s.sent;
            const auto now = std::chrono::steady_clock::now();
            do
                slot += PicturePeriod;
            while (slot < now);
        }
    });
    while (std::chrono::steady_clock::now() < end) {
        const auto asked = std::chrono::steady_clock::now();
        if (!steady.echoAnswered(++echoId)) {
            s.echoes.push_back(std::chrono::hours(1));
            break;
        }
        s.echoes.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
        steady.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sharing.join();
    // What was sent reaches the viewer; a picture held up counts as late
    // only in the sharer's skips, so the count is taken once all came.
    const auto seen = [&] {
        int count = 0;
        for (const auto& data : viewer.recordsOf("SessionData"))
            count += data.content.rfind(mark, 0) == 0 ? 1 : 0;
        return count;
    };
    viewer.waitFor([&] { return seen() >= s.sent; }, 10000);
    s.pictures = seen();
    return s;
}

// The meeting holds together while one participant is hostile or stopped:
// a link that never reads (it asks for an echo every 10 ms), a KalmoDesk
// stopped with SIGSTOP and a flood of connections that never send a byte
// each leave the steady member's echo under 200 ms and the pictures that
// reach the healthy viewer within 10 % of a stretch without them. The never
// stopped program is dropped once its bound is passed and, running again,
// shows the lost connection. The
// server runs under the default descriptor limit of 1,024 and its default
// bounds; the flood passes that limit, and a newcomer still joins.
TEST_F(KalmoDeskJoinedUnderXvfb, AHostileOrStoppedParticipantHoldsUpNeitherTheEchoNorThePictures)
{
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlimit wide = files;
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    startServer({"--linger-ms=300"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    ASSERT_FALSE(HasFatalFailure());
    TempDir logFolder{"kalmodesk hostile logs"};
    const std::string logs = logFolder.path();
    launch({"-transferlog:\"" + logs + "\"", "-useconfigxml", "-sid:123456789", "-sessionclientname:Ann Lee"});
    const int programLink = joinedAs("Ann Lee");
    ASSERT_GE(programLink, 0) << server.lines() << readFile(home.file("stderr.txt"));
    int status = -1;
    const std::string window =
        x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Session 123456789$"}, &status, 60000);
    ASSERT_EQ(status, 0) << window;
    const std::vector<uint8_t> iv(server.iv().begin(), server.iv().end());
    ScriptedParticipant sharer, viewer, steady;
    for (auto [person, name] : {std::pair{&sharer, "Sharer"}, std::pair{&viewer, "Viewer"}, std::pair{&steady, "Steady"}}) {
        ASSERT_TRUE(person->connect(server.address(), server.port(), server.signer(), iv)) << name;
        ASSERT_GT(person->join(LoopbackServerProcess::Session, "", name), 0) << name << server.lines();
    }
    int echoId = 0;
    int tag = 0;
    const auto report = [](const char* what, const Stretch& s) {
        std::printf("%s: %d of %d pictures at the viewer, echo longest %lld ms, %zu of %zu at 200 ms or more\n", what,
                    s.pictures, s.sent, static_cast<long long>(s.longest().count()),
                    s.over(std::chrono::milliseconds(200)), s.echoes.size());
    };
    // A first stretch unmeasured: the program draws its window and the
    // links' buffers grow meanwhile.
    measure(sharer, viewer, steady, ++tag, echoId, std::chrono::seconds(3));
    const Stretch calm = measure(sharer, viewer, steady, ++tag, echoId);
    report("undisturbed", calm);
    ASSERT_GT(calm.pictures, 0);
    // Each disturbance against the calm stretch: every echo under 200 ms
    // and the pictures within 10 %.
    const auto holds = [&](const char* what, const Stretch& s) {
        report(what, s);
        EXPECT_LT(s.longest(), std::chrono::milliseconds(200)) << what;
        EXPECT_GE(s.pictures * 10, calm.pictures * 9) << what;
        EXPECT_LE(s.pictures * 10, calm.pictures * 11) << what;
    };

    {
        SCOPED_TRACE("a link that never reads");
        NeverReadingRelay relay;
        ASSERT_TRUE(relay.start(server.address(), server.port()));
        ScriptedParticipant hostile;
        hostile.keep(false);
        ASSERT_TRUE(hostile.connect(server.address(), relay.port(), server.signer(), iv));
        ASSERT_GT(hostile.join(LoopbackServerProcess::Session, "", "Hostile"), 0) << server.lines();
        std::string line;
        ASSERT_TRUE(server.waitForLine(
            [](const std::string& l) { return l.rfind("joined ", 0) == 0 && l.find(" name=Hostile") != std::string::npos; },
            line))
            << server.lines();
        relay.stopReading();
        std::atomic<bool> asking{true};
        std::thread echoes([&] {
            for (int id = 1; asking.load() && hostile.send("<Echo><iEchoId>" + std::to_string(id) + "</iEchoId></Echo>");
                 ++id)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        holds("a link that never reads", measure(sharer, viewer, steady, ++tag, echoId));
        // The stretch sends it about 15 MB at 1.3 MB/s: the kernel's
        // buffers are full within about 2 s, and nothing goes out to it for
        // the server's stall time (5 s) well before its queue reaches its
        // bound (8 MiB). Its link is closed then and its member leaves,
        // talking as it is.
        EXPECT_TRUE(relay.serverClosed());
        const size_t at = line.find("link=");
        const std::string left = "left " + line.substr(at, line.find(' ', at) - at + 1);
        EXPECT_TRUE(server.waitForLine([&](const std::string& l) { return l.rfind(left, 0) == 0; }, line))
            << left << server.lines();
        asking.store(false);
        relay.stop();
        echoes.join();
    }
    {
        SCOPED_TRACE("a stopped KalmoDesk");
        ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
        struct Resume {
            pid_t pid;
            ~Resume() { kill(pid, SIGCONT); }
        } resume{program.pid()};
        holds("a stopped KalmoDesk", measure(sharer, viewer, steady, ++tag, echoId));
        // Dropped once its bound passed, it left the meeting; running again
        // it is told so. Checked without ending the case, so that the flood
        // is tried whatever happened here.
        std::string line;
        const std::string left = "left link=" + std::to_string(programLink) + " ";
        EXPECT_TRUE(server.waitForLine([&](const std::string& l) { return l.rfind(left, 0) == 0; }, line))
            << server.lines();
        EXPECT_EQ(kill(program.pid(), SIGCONT), 0);
        std::string dialog;
        if (waitUntil([&] { return !(dialog = modalWindow()).empty(); }, 60000, 100)) {
            const std::string log = allLogs(logs);
            EXPECT_NE(log.find("server notified an invalid request guid"), std::string::npos) << log;
            EXPECT_NE(log.find("displaySessionError: 0 reason: 0, action: 3"), std::string::npos) << log;
            x.run({"xdotool", "windowactivate", "--sync", dialog, "key", "--clearmodifiers", "Return"}, &status, 60000);
            EXPECT_EQ(program.wait(60000), 0) << readFile(home.file("stderr.txt"));
        } else {
            ADD_FAILURE() << "no lost-connection dialog\n" << allLogs(logs) << server.lines();
        }
    }
    {
        SCOPED_TRACE("a flood of silent connections");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        ASSERT_EQ(inet_pton(AF_INET, server.address().c_str(), &to.sin_addr), 1);
        std::vector<FSpace::FUniqueFd> silent;
        // Past the server's descriptors; connected without waiting, as the
        // listen queue takes them.
        for (int i = 0; i < 1500; ++i) {
            FSpace::FUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ASSERT_GE(fd.get(), 0);
            connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
            silent.push_back(std::move(fd));
        }
        ScriptedParticipant newcomer;
        std::atomic<int> joined{-1};
        std::thread joining([&] {
            joined = newcomer.connect(server.address(), server.port(), server.signer(), iv, 30000)
                         ? newcomer.join(LoopbackServerProcess::Session, "", "Newcomer", 30000)
                         : 0;
        });
        holds("a flood of silent connections", measure(sharer, viewer, steady, ++tag, echoId));
        joining.join();
        EXPECT_GT(joined.load(), 0) << server.lines();
    }
}

}  // namespace
