// The helper socket protocol against a real helper peer on a Unix socket:
// framing, the reader's bounds, reports to the delegate, connecting.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "HelperSocketServer.h"
#include "PeerProcess.h"
#include "TransportTestKit.h"
#include "helper_test_kit.h"

using namespace FSpace;
using FSpace::Testing::HelperSocketServer;
using FSpace::Testing::helperFrame;
using namespace kmo_helper_test;
using FTest::FCapturedSystemLog;

namespace {

const std::string BundleId = "com.kalmo.tools.Test";

// The handler starts with descriptor -1, meaning no connection, until connect() is called. Tests
// can therefore change the server's version or the trace setting first.
struct Connected {
    HelperRoot root;
    ShortHelperTiming timing;
    HelperSocketServer server{BundleId};
    PHClientProtocolHandler handler{-1, false};
    RecordingDelegate delegate;

    void connect()
    {
        ASSERT_TRUE(server.start());
        // Set before connecting, so the delegate also hears of trouble during the connection
        // itself.
        handler.setDelegate(&delegate);
        // The version request made here is the server's frame 0, so the frames a test sends start
        // at index 1.
        ASSERT_EQ(handler.connectPrivilegedAgent(BundleId), std::optional<std::string>("1.0"));
        ASSERT_TRUE(handler.isConnected());
    }
};

// The JSON around the filler takes 8 bytes, so 511 gives 503 letters. The length must be at least
// 8, or the unsigned subtraction wraps round.
std::string jsonBodyOfLength(size_t length)
{
    // {"p":"xxx..."} padded to the length wanted.
    return "{\"p\":\"" + std::string(length - 8, 'x') + "\"}";
}

}  // namespace

TEST(HelperFrames, WriterFramesCompactBodyWithUpperCaseLength)
{
    EXPECT_EQ(PHBuildFrame("{\"Ctrl\":\"bye\"}"), "K710000E{\"Ctrl\":\"bye\"}");
    // 511 is 0x1FF, padded to five digits. It is also the longest body the reader accepts.
    EXPECT_EQ(PHBuildFrame(std::string(511, 'a')).substr(0, 8), "K71001FF");

    Connected c;
    c.connect();
    ASSERT_TRUE(c.handler.sendMessage(PHMessage{{"Ctrl", "bye"}}));
    // Keys go out in byte order: helpers read by key, and the order is fixed.
    ASSERT_TRUE(c.handler.sendMessage(PHMessage{{"b", 1}, {"a", true}, {"Z", "z"}}));
    ASSERT_TRUE(c.server.waitForFrames(3));
    const auto frames = c.server.frames();
    EXPECT_EQ(frames[1].header + frames[1].body, "K710000E{\"Ctrl\":\"bye\"}");
    // Upper-case letters come before lower-case ones in byte order, so Z leads although it was
    // given last.
    EXPECT_EQ(frames[2].body, "{\"Z\":\"z\",\"a\":true,\"b\":1}");
}

// The first three characters are not checked, but each of the last five must be a hex digit in
// either case. A blank, a sign or an 0x, which common number parsers let through, gives -1.
// Lengths above 511 are still parsed here; the reader is what refuses them.
TEST(HelperFrames, HeaderLengthIsFiveHexDigitsAfterAnyMarker)
{
    const struct {
        const char* header;
        int32_t length;
    } cases[] = {
        {"K7100000", 0},       {"K71001FF", 511}, {"K71001ff", 511}, {"K7100200", 512},
        {"X71FFFFF", 0xFFFFF}, {"\x01\x02\x03" "0000E", 14}, {"K71 01FF", -1}, {"K71+01FF", -1},
        {"K71-0001", -1},      {"K71001FG", -1},  {"K710x1FF", -1},
    };
    for (const auto& c : cases) {
        // Eight bytes are printed by count, since one header starts with control characters.
        EXPECT_EQ(PHParseHeaderLength(c.header), c.length) << std::string(c.header, 8);
    }
}

// The bytes FF FE can never be UTF-8, so there is no text to send and the result is empty instead
// of an exception. Valid UTF-8 such as C3 A9 is written as it is, not as an escape.
TEST(HelperFrames, SerializeRefusesWhatIsNoJsonText)
{
    FCapturedSystemLog log;
    PHProtocolHandler handler(-1, false);
    EXPECT_FALSE(handler.serialize(PHMessage{{"t", std::string("\xff\xfe")}}).has_value());
    EXPECT_TRUE(log.book().contains("PHProtocolHandler: Failed to serialize msg, error:"));
    EXPECT_EQ(handler.serialize(PHMessage{{"t", "\xc3\xa9"}}), std::optional<std::string>("{\"t\":\"\xc3\xa9\"}"));
}

// Each case: the bytes the helper sends after the version answer, and what
// the client's next read gives and its delegate hears.
TEST(HelperReader, FramesFromTheHelper)
{
    const std::string valid511 = jsonBodyOfLength(511);
    // Failures fall into three groups. A bad length is reported as -101 alone, a body that is not
    // a JSON object brings an IO report after it, and a peer that closes is heard as closed, even
    // halfway through a frame.
    const struct {
        const char* name;
        std::string bytes;
        bool closeAfter;
        std::optional<std::string> message;  // the dump of the message read
        std::vector<std::string> heard;
    } cases[] = {
        {"plain", helperFrame("{\"Event\":\"x\"}"), false, "{\"Event\":\"x\"}", {}},
        {"largest body", helperFrame(valid511), false, valid511, {}},
        {"other marker", "X71" + helperFrame("{\"a\":1}").substr(3), false, "{\"a\":1}", {}},
        {"blanks in body", helperFrame("{ \"a\" :\n 1 }"), false, "{\"a\":1}", {}},
        {"length 0", "K7100000", false, std::nullopt, {"PH -101"}},
        {"length 512", helperFrame(jsonBodyOfLength(512)), false, std::nullopt, {"PH -101"}},
        {"length not hex", "K71 001F{}", false, std::nullopt, {"PH -101"}},
        {"no JSON", helperFrame("{nope"), false, std::nullopt, {"PH -101", "IO 9"}},
        {"JSON array", helperFrame("[1,2]"), false, std::nullopt, {"PH -101", "IO 9"}},
        {"JSON number", helperFrame("7"), false, std::nullopt, {"PH -101", "IO 9"}},
        {"closed", "", true, std::nullopt, {"closed"}},
        {"closed in header", "K7100", true, std::nullopt, {"closed"}},
        {"closed in body", helperFrame("{\"a\":1}").substr(0, 11), true, std::nullopt, {"closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed read ends the connection, so each case needs its own server and handler.
        Connected k;
        k.connect();
        if (c.closeAfter) {
            ASSERT_TRUE(k.server.sendRawAndClose(c.bytes));
        } else {
            ASSERT_TRUE(k.server.sendRaw(c.bytes));
        }
        const std::optional<PHMessage> message = k.handler.readMessage();
        // This has to stop the case on a difference, because the expected text is dereferenced
        // below.
        ASSERT_EQ(message.has_value(), c.message.has_value());
        if (message) {
            EXPECT_EQ(message->dump(), *c.message);
            EXPECT_TRUE(k.handler.isConnected());
        } else {
            // Once the framing is lost there is no way to find the next frame, so the connection
            // is dropped rather than read further.
            EXPECT_FALSE(k.handler.isConnected());
        }
        EXPECT_EQ(k.delegate.heard(), c.heard);
    }
}

// Both calls fail through their return value and a report to the delegate, without throwing. The
// reasons are kept in the order of the calls, which lets the two be told apart although the code
// is the same.
TEST(HelperReader, OperationsWithoutConnectionReportMinus102)
{
    PHProtocolHandler handler(-1, false);
    RecordingDelegate delegate;
    handler.setDelegate(&delegate);
    EXPECT_FALSE(handler.sendMessage(PHMessage{{"a", 1}}));
    EXPECT_FALSE(handler.readMessage().has_value());
    EXPECT_EQ(delegate.heard(), (std::vector<std::string>{"IO -102", "IO -102"}));
    EXPECT_EQ(delegate.reasons()[0], "Can't send message, not connected, error: -102");
    EXPECT_EQ(delegate.reasons()[1], "PHProtocolhandler connection closed, error: -102");
}

TEST(HelperReader, SendToClosedPeerIsClosureNotFailure)
{
    Connected c;
    c.connect();
    c.server.closeConnections();
    // The server must have finished closing first; otherwise the send could still be accepted and
    // the test would pass or fail by timing.
    ASSERT_TRUE(c.server.waitForNoOpenConnection());
    EXPECT_FALSE(c.handler.sendMessage(PHMessage{{"a", 1}}));
    // The failed write is heard as a closure, with no IO error beside it.
    EXPECT_EQ(c.delegate.heard(), std::vector<std::string>{"closed"});
    EXPECT_FALSE(c.handler.isConnected());
}

TEST(HelperReader, TraceLogsBodiesWithoutBlanks)
{
    FCapturedSystemLog log;
    Connected c;
    // Switched on before connecting so that the version request is logged too.
    c.handler.setTraceOn(true);
    c.connect();
    ASSERT_TRUE(c.server.sendRaw(helperFrame("{ \"a\" : [ 1, 2 ] }")));
    ASSERT_TRUE(c.handler.readMessage().has_value());
    EXPECT_TRUE(log.book().contains("Sending Message: {\"Ctrl\":\"getVersion\"}"));
    EXPECT_TRUE(log.book().contains("Received Message: {\"a\":[1,2]}"));
}

TEST(HelperConnect, RequestsAndAnswers)
{
    FCapturedSystemLog log;
    Connected c;
    c.connect();
    EXPECT_TRUE(log.book().contains("Connection to PrivilegedAgent established"));
    c.server.setVersion("2.5.1");
    EXPECT_EQ(c.handler.getAgentVersion(), std::optional<std::string>("2.5.1"));
    EXPECT_EQ(c.handler.uninstallAgent(), std::optional<PHMessage>(0));
    // Three frames are the version request from connect(), the one made just above and the
    // uninstall, which is therefore index 2.
    ASSERT_TRUE(c.server.waitForFrames(3));
    EXPECT_EQ(c.server.frames()[2].body, "{\"Cmd\":\"UninstallInstallerAgent\"}");
    // The version's time-out is gone once connected: a read waits for the helper.
    timeval timeout{};
    socklen_t size = sizeof(timeout);
    ASSERT_EQ(::getsockopt(c.handler.conFd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
    // A receive time-out of zero means that a read waits without limit. Neither field is negative,
    // so the sum is zero only if both are.
    EXPECT_EQ(timeout.tv_sec + timeout.tv_usec, 0);
}

// The folder is fresh and holds no socket, so each attempt fails with error 2, no such file. The
// retry line comes between attempts, which makes two of them for three attempts.
TEST(HelperConnect, NoHelperMeansThreeAttemptsAndNoVersion)
{
    FCapturedSystemLog log;
    HelperRoot root;
    ShortHelperTiming timing;
    PHClientProtocolHandler handler(-1, false);
    EXPECT_FALSE(handler.connectPrivilegedAgent(BundleId).has_value());
    EXPECT_FALSE(handler.isConnected());
    size_t attempts = 0;
    size_t retries = 0;
    for (const std::string& line : log.book().lines()) {
        attempts += line.find("IOException: Failed to connect Unix domain socket, error: 2") != std::string::npos;
        retries += line.find("Retrying to connect PrivilegedAgent...") != std::string::npos;
    }
    EXPECT_EQ(attempts, 3u);
    EXPECT_EQ(retries, 2u);
}

TEST(HelperConnect, HelperThatNeverAnswersTheVersion)
{
    Connected c;
    // The server accepts the connection but stays silent, which tests the time-out on the answer
    // and not the retries for a missing socket.
    c.server.setVersion(std::nullopt);
    ASSERT_TRUE(c.server.start());
    c.handler.setDelegate(&c.delegate);
    // The fixture has already set short times; this changes the one that matters here and has to
    // happen before the connection is tried.
    FSpace::PHTiming timing = FSpace::PHGetTiming();
    timing.versionReceiveTimeout = std::chrono::milliseconds(100);
    FSpace::PHSetTiming(timing);
    EXPECT_FALSE(c.handler.connectPrivilegedAgent(BundleId).has_value());
    // Error 11 is what a receive that timed out gives on Linux. It is heard once, so a silent
    // helper is not asked again.
    EXPECT_EQ(c.delegate.heard(), std::vector<std::string>{"IO 11"});
}

// One name fills the path to exactly 103 bytes and the other to 104. Linux itself takes a little
// more, so the second server can start and the refusal is the client's own.
TEST(HelperConnect, PathLimitIs103Bytes)
{
    FCapturedSystemLog log;
    HelperRoot root;
    ShortHelperTiming timing;
    const size_t fixed = (root.runFolder() + "/.socket").size();
    // With at least 100 fixed bytes the names would get too short and, beyond 104, the unsigned
    // subtraction would wrap round.
    ASSERT_LT(fixed, 100u) << "temporary folder too deep for this case";
    const std::string fits(103 - fixed, 'f');
    const std::string tooLong(104 - fixed, 'g');
    ASSERT_EQ(PHClientProtocolHandler::socketPath(fits).size(), 103u);

    HelperSocketServer server(fits);
    ASSERT_TRUE(server.start());
    PHClientProtocolHandler handler(-1, false);
    EXPECT_TRUE(handler.connectPrivilegedAgent(fits).has_value());

    HelperSocketServer longServer(tooLong);
    ASSERT_TRUE(longServer.start());
    PHClientProtocolHandler refused(-1, false);
    EXPECT_FALSE(refused.connectPrivilegedAgent(tooLong).has_value());
    EXPECT_TRUE(log.book().contains("IOException: Bundle name too long for Unix domain socket name"));
    // The longer path has a server listening, so zero connections show that the name was refused
    // before any connect.
    EXPECT_EQ(longServer.connections(), 0u);
}

// Keystrokes go to whoever listens on the path: a folder others can change
// or a helper run by another user is refused before a byte is sent.
TEST(HelperConnect, SocketsOthersControlAreRefused)
{
    // Giving the folder to another user and starting a process under another user id both need
    // root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    const uid_t other = 65534;
    {
        HelperRoot root;
        ShortHelperTiming timing;
        HelperSocketServer server(BundleId);
        ASSERT_TRUE(server.start());
        // Writing by the group is enough for a refusal, though the folder still has its right
        // owner.
        ASSERT_EQ(::chmod(root.runFolder().c_str(), 0775), 0);
        PHClientProtocolHandler handler(-1, false);
        EXPECT_FALSE(handler.connectPrivilegedAgent(BundleId).has_value());
        // The mode is put back first, so the second refusal can come only from the changed owner.
        ASSERT_EQ(::chmod(root.runFolder().c_str(), 0755), 0);
        ASSERT_EQ(::chown(root.runFolder().c_str(), other, other), 0);
        EXPECT_FALSE(handler.connectPrivilegedAgent(BundleId).has_value());
        EXPECT_EQ(server.connections(), 0u);
    }
    HelperRoot root;
    ShortHelperTiming timing;
    FSpace::Testing::TempDir shared("kmo-foreign");
    // Open to everyone so that the other user's process can create its socket here; the run folder
    // itself keeps its proper owner and mode.
    ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
    const std::string made = shared.file("s");
    const std::string said = shared.file("socat.txt");
    FSpace::Testing::ChildProcess peer;
    ASSERT_TRUE(peer.start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-d", "-d",
                            "UNIX-LISTEN:" + made + ",fork", "SYSTEM:echo K710000F{\"version\":\"1\"}"},
                           false, said));
    // Its socket file is there from the bind on; its notice comes once it listens.
    ASSERT_TRUE(FSpace::Testing::waitUntil(
        [&] { return FSpace::Testing::readFile(said).find("listening on") != std::string::npos || !peer.running(); },
        30000));
    // The wait also ends when the process has died, for example because a program is not
    // installed, and this tells that apart from listening.
    ASSERT_TRUE(peer.running()) << FSpace::Testing::readFile(said);
    const std::string path = PHClientProtocolHandler::socketPath(BundleId);
    // A bound Unix socket goes on listening after its file is renamed, so the client finds the
    // other user's process at the usual path, in a folder that passes the checks above.
    ASSERT_EQ(::rename(made.c_str(), path.c_str()), 0);
    FCapturedSystemLog log;
    PHClientProtocolHandler handler(-1, false);
    EXPECT_FALSE(handler.connectPrivilegedAgent(BundleId).has_value());
    // Error 1 is the code for an operation not permitted. A missing socket would have logged 2, so
    // this shows that the refusal was about who runs the peer.
    EXPECT_TRUE(log.book().contains("IOException: Failed to connect Unix domain socket, error: 1"));
}
