// The service's pipe through raw peers: framing, the element table, the
// RequestResult reply, and the check of the peer behind each request.

#include <sys/stat.h>

#include "LogindMock.h"
#include "pipe_support.h"

using namespace ServiceTest;

namespace {

using PipeDispatch = PipeFixture;

// The reply is compared byte for byte. Without request data the attribute is left out altogether
// instead of being sent empty. The second registration repeats the session and process of the
// first, whose connection is still open, and is accepted as well.
TEST_F(PipeDispatch, RequestResultBytesWithAndWithoutRequestData)
{
    auto agent = peer();
    agent->write(registerAgent("-1", rootName, ownPid(), "7"));
    EXPECT_EQ(agent->readReplies(1), "<RequestResult RequestData=\"7\" StatusCode=\"0\"></RequestResult>");

    auto second = peer();
    second->write(registerAgent("-1", rootName, ownPid(), ""));
    EXPECT_EQ(second->readReplies(1), "<RequestResult StatusCode=\"0\"></RequestResult>");
}

// A name given twice counts with its last value, in the place of its first.
TEST_F(PipeDispatch, ARepeatedAttributeCountsWithItsLastValue)
{
    auto client = peer();
    client->write("<GetStatus RequestData=\"1\" RequestData=\"2\"/>");
    EXPECT_EQ(client->readReplies(1), "<Status RequestData=\"2\" Value=\"offline\" Version=\"3.20.0062\"></Status>");

    platform.sessions(rootName, {"12"});
    auto agent = peer();
    // Only session 12 is known to the platform, and the reply carries b, so both repeated
    // attributes are seen to take their last value.
    agent->write("<RegisterAgent RequestData=\"a\" SessionID=\"99\" UserID=\"" + rootName + "\" ProcessID=\"" +
                 ownPid() + "\" SessionID=\"12\" RequestData=\"b\"/>");
    EXPECT_EQ(agent->readReplies(1), "<RequestResult RequestData=\"b\" StatusCode=\"0\"></RequestResult>");
    long index = -1;
    // Agents are kept under their session number; a lookup of 99 would succeed if the first value
    // had been used.
    EXPECT_TRUE(service->agents().contains(12u, index));
    EXPECT_FALSE(service->agents().contains(99u, index));
}

TEST_F(PipeDispatch, NonXmlIsSilentAndUnknownNamesAreLoggedOnce)
{
    auto client = peer();
    // statusAfter sends the text and then a GetStatus marked "end", and reads up to the answer to
    // it. Silence is thus proved by a count of one reply, with no need to wait for a timeout.
    const std::string reply = statusAfter(*client, "plain text, no element > at all");
    EXPECT_EQ(PipePeer::replyCount(reply), 1u);
    EXPECT_NE(reply.find("RequestData=\"end\""), std::string::npos);
    EXPECT_EQ(linesStarting({"Unknown XML Message received"}), 0u);

    // The text returned still holds the earlier answer to "end", so two replies are "end" and
    // "next"; an answer to getstatus would make it three. For the same reason each later call on a
    // connection takes a mark of its own.
    const std::string after = statusAfter(*client, "<getstatus RequestData=\"9\"/>", "next");
    EXPECT_EQ(PipePeer::replyCount(after), 2u) << "the lower-case name has no reply";
    EXPECT_EQ(lines({"Unknown XML Message received", "getstatus"}), 1u);

    // Names are logged to 64 characters.
    const std::string longName(100, 'x');
    statusAfter(*client, "<" + longName + "/>", "third");
    EXPECT_EQ(lines({"Unknown XML Message received", std::string(64, 'x')}), 1u);
}

TEST_F(PipeDispatch, ElementsAreCutFromTheBytesWhateverTheWrites)
{
    auto client = peer();
    // One write holds both forms of an element, self-closed and with an end tag, and the answers
    // must come in the order of the requests.
    client->write("<GetStatus RequestData=\"1\"/><GetStatus RequestData=\"2\"></GetStatus>");
    const std::string both = client->readReplies(2);
    ASSERT_EQ(PipePeer::replyCount(both), 2u);
    EXPECT_LT(both.find("RequestData=\"1\""), both.find("RequestData=\"2\""));

    // One element over three writes, each a read of its own.
    auto agent = peer();
    const std::string request = registerAgent("-1", rootName, ownPid(), "3");
    // The pieces are bytes 0 to 4, 5 to 24 and the rest, so the first cut falls inside the
    // element's name.
    ASSERT_TRUE(agent->writePieces({request.substr(0, 5), request.substr(5, 20), request.substr(25)}));
    EXPECT_EQ(agent->readReplies(1), "<RequestResult RequestData=\"3\" StatusCode=\"0\"></RequestResult>");

    // 5,000 bytes, more than one read.
    const std::string data(4950, 'd');
    auto large = peer();
    // All 4,950 characters must come back, so nothing may be lost where one read ends and the next
    // begins.
    large->write("<GetStatus RequestData=\"" + data + "\"/>");
    EXPECT_NE(large->readReplies(1).find("RequestData=\"" + data + "\""), std::string::npos);
}

TEST_F(PipeDispatch, SixtyFourKibibytesWithoutAnElementAreDroppedAndLoggedOnce)
{
    auto client = peer();
    // The opening bracket makes this look like an element that never ends, and with it the text is
    // 65,537 bytes, one more than 64 KiB. It is sent twice, yet only one log line is expected.
    const std::string garbage = "<" + std::string(64 * 1024, 'g');
    ASSERT_TRUE(client->write(garbage));
    ASSERT_TRUE(client->write(garbage));
    // The same connection must still answer a proper element after the dropped bytes.
    const std::string reply = statusAfter(*client, std::string());
    EXPECT_EQ(PipePeer::replyCount(reply), 1u);
    EXPECT_NE(reply.find("RequestData=\"end\""), std::string::npos);
    EXPECT_EQ(linesStarting({"KmoHostService", "Dropped bytes without a complete element"}), 1u);
}

TEST_F(PipeDispatch, SessionIdTextsRegisterUnderTheirNumbers)
{
    platform.sessions(rootName, {"12", "0"});
    const struct {
        const char* text;
        // The leading number counts: "-1" wraps to 0xFFFFFFFF, "12ab" stops at the letters and
        // gives 12, and an empty text gives 0.
        unsigned int key;
    } cases[] = {{"-1", 0xFFFFFFFFu}, {"12ab", 12u}, {"", 0u}};
    for (const auto& c : cases) {
        auto agent = peer();
        agent->write(registerAgent(c.text, rootName, ownPid()));
        // Reading the reply first also makes sure that the registration has been handled before
        // the agents are looked at.
        EXPECT_NE(agent->readReplies(1).find("StatusCode=\"0\""), std::string::npos) << c.text;
        long index = -1;
        EXPECT_TRUE(service->agents().contains(c.key, index)) << c.text;
    }
}

// The peer leaves the inner block without reading, so sending the result fails. The registration
// was made before that and is not undone.
TEST_F(PipeDispatch, APeerClosingBeforeItsResultStaysRegistered)
{
    {
        auto agent = peer();
        agent->write(registerAgent("-1", rootName, ownPid(), "5"));
    }
    ASSERT_TRUE(eventually([&] { return linesStarting({"KmoHostService", "Failed to send agent registered response"}) == 1; }));
    // The same single line is matched again with its further fields, which name the user, the
    // session and the result.
    EXPECT_EQ(linesStarting({"KmoHostService", "Failed to send agent registered response", rootName, "session", "-1",
                             "result"}),
              1u);
    long index = -1;
    EXPECT_TRUE(service->agents().contains(0xFFFFFFFFu, index));
}

TEST_F(PipeDispatch, APipeFolderOthersMayWriteIsRefused)
{
    // The fixture's messenger is already running, so it is stopped first; the folder's mode is
    // then met by a new start.
    service->stopMessenger();
    ASSERT_EQ(::chmod(FComMessengerPipe::pipeFolder().c_str(), 0777), 0);
    EXPECT_FALSE(service->startMessenger());
    EXPECT_EQ(linesStarting({"RemoteService", "Failed to created named-pipe"}), 1u);
}

TEST_F(PipeDispatch, RemoteAccessStoresTheTruthValueAndResumes)
{
    auto client = peer();
    // The sender is root's own peer or whoever runs the test; the value is read back from the
    // service once the status shows that the element was handled.
    statusAfter(*client, "<RemoteAccess RemoteIntervalEnabled=\"true\" RemoteAccessFrom=\"\" RemoteAccessUntil=\"\"/>");
    EXPECT_TRUE(service->remoteAccessIntervalEnabled());
    // The value sent is the opposite of the stored one, so a change made in spite of the missing
    // attribute would show.
    statusAfter(*client, "<RemoteAccess RemoteIntervalEnabled=\"false\" RemoteAccessFrom=\"\"/>", "missing");
    EXPECT_TRUE(service->remoteAccessIntervalEnabled()) << "without RemoteAccessUntil nothing changes";
    // Only the lower-case text counts as true: "TRUE" turns the stored true into false.
    statusAfter(*client, "<RemoteAccess RemoteIntervalEnabled=\"TRUE\" RemoteAccessFrom=\"\" RemoteAccessUntil=\"\"/>",
                "upper");
    EXPECT_FALSE(service->remoteAccessIntervalEnabled());

    service->pauseService();
    ASSERT_TRUE(service->isPaused());
    // The element resumes a paused service even though it switches the interval off.
    statusAfter(*client,
                "<RemoteAccess RemoteIntervalEnabled=\"false\" RemoteAccessFrom=\"2026-01-01 08:00:00\" "
                "RemoteAccessUntil=\"2026-01-01 18:00:00\"/>",
                "resume");
    EXPECT_FALSE(service->isPaused());
}

TEST_F(PipeDispatch, TheSilentElementsNeverAnswer)
{
    platform.sessions(rootName, {});
    auto client = peer();
    // Continue follows Pause so that the service is not left paused, and the reboot comes last.
    const std::string silent = "<UnregisterAgent SessionID=\"-1\" UserID=\"" + rootName + "\" ProcessID=\"" + ownPid() +
                               "\"/><ClientLauched ProcessID=\"" + ownPid() + "\" SessionID=\"-1\" UserID=\"" +
                               rootName +
                               "\"/><Pause/><Continue/><LockedStatus Locked=\"true\" SessionID=\"3\"/>"
                               "<RemoteAccess RemoteIntervalEnabled=\"false\" RemoteAccessFrom=\"\" "
                               "RemoteAccessUntil=\"\"/><RebootSystem/>";
    const std::string reply = statusAfter(*client, silent);
    EXPECT_EQ(PipePeer::replyCount(reply), 1u);
    // The text must begin with the answer to "end", so no reply came before it.
    EXPECT_EQ(reply.rfind("<Status RequestData=\"end\"", 0), 0u) << reply;
    // Silent does not mean ignored: the reboot ran once, and ClientLauched left one record.
    EXPECT_EQ(host.operations(), std::vector<std::string>{"reboot"});
    EXPECT_EQ(service->subProcesses().getCount(), 1);
}

// ---------------------------------------------------------------------------
// Peers under another uid

struct PipePeers : PipeFixture {
    void SetUp() override
    {
        PipeFixture::SetUp();
        // Whether a process can run under the other uid is asked after the base fixture is up; the
        // tests below make no sense without it.
        if (!strangerRuns()) {
            GTEST_SKIP() << "needs root to run a peer as uid 65534";
        }
    }
    // The request is sent from a child process with another uid and gid, since the service judges
    // the process behind the pipe and not only the names in the request. %PID% in a request stands
    // for that child's own pid.
    PipePeer::ChildResult asStranger(const std::string& request, size_t replies = 1)
    {
        return PipePeer::runAs(StrangerUid, StrangerUid, request, replies);
    }
    // Added behind elements that have no reply, so that the child waits until they have been
    // handled.
    static std::string getStatus() { return "<GetStatus RequestData=\"end\"/>"; }
};

TEST_F(PipePeers, ARegistrationForAnotherProcessUserOrSessionIsRefused)
{
    platform.sessions(strangerName, {"40"});
    platform.sessions(rootName, {"41"});
    // The first two cases differ from the accepted request further down only in the process id.
    // 4294967297 is 2^32 + 1, which would become 1 if it were cut to 32 bits.
    const struct {
        const char* what;
        std::string request;
        unsigned int key;
    } refused[] = {
        {"another process", registerAgent("40", strangerName, "1"), 40u},
        {"a process id above every pid", registerAgent("40", strangerName, "4294967297"), 40u},
        {"another user", registerAgent("41", rootName, "%PID%"), 41u},
        {"another user's session", registerAgent("41", strangerName, "%PID%"), 41u},
        {"no such user", registerAgent("-1", "no-such-account", "%PID%"), 0xFFFFFFFFu},
    };
    for (const auto& c : refused) {
        const auto result = asStranger(c.request);
        ASSERT_EQ(result.status, 0) << c.what;
        EXPECT_EQ(result.reply, "<RequestResult RequestData=\"1\" StatusCode=\"13\"></RequestResult>") << c.what;
        long index = -1;
        // A refusal must leave no agent under the key that was asked for.
        EXPECT_FALSE(service->agents().contains(c.key, index)) << c.what;
    }
    // Five cases, five lines, each with the uid of the peer.
    EXPECT_EQ(linesStarting({"KmoHostService", "Refused RegisterAgent", "uid", std::to_string(StrangerUid)}), 5u);

    // The same peer with its own pid, name and session is accepted, so the refusals above came
    // from the request's contents.
    const auto accepted = asStranger(registerAgent("40", strangerName, "%PID%"));
    EXPECT_EQ(accepted.reply, "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>");
    long index = -1;
    ASSERT_TRUE(service->agents().contains(40u, index));
    EXPECT_EQ(narrowBytes(service->agents()[index].value->m_user), strangerName);
}

// The console user is looked up for each request: the same stranger is refused while root has the
// console and obeyed after the change, with no restart of the service. The single reboot at the
// end is the second request's.
TEST_F(PipePeers, RebootComesOnlyFromRootOrTheConsoleUser)
{
    platform.console(rootName, "41");
    EXPECT_EQ(asStranger("<RebootSystem/>" + getStatus()).status, 0);
    EXPECT_TRUE(host.operations().empty());
    EXPECT_EQ(linesStarting({"KmoHostService", "Refused RebootSystem", "uid", std::to_string(StrangerUid)}), 1u);

    platform.console(strangerName, "40");
    EXPECT_EQ(asStranger("<RebootSystem/>" + getStatus()).status, 0);
    EXPECT_EQ(host.operations(), std::vector<std::string>{"reboot"});
}

TEST_F(PipePeers, PauseNeedsRootOrTheConsoleUserWhilePauseable)
{
    // Being at the console is not enough to pause; Pauseable must be set as well, and Pauseable
    // alone does not help a user who is elsewhere.
    const struct {
        const char* what;
        std::string console;
        bool pauseable;
        bool pauses;
    } cases[] = {
        {"a stranger", rootName, true, false},
        {"the console user without Pauseable", strangerName, false, false},
        {"the console user with Pauseable", strangerName, true, true},
    };
    for (const auto& c : cases) {
        platform.console(c.console, "40");
        platform.pauseAllowed(c.pauseable);
        EXPECT_EQ(asStranger("<Pause/>" + getStatus()).status, 0) << c.what;
        EXPECT_EQ(service->isPaused(), c.pauses) << c.what;
        // Resumes after each case, so that a pause from one cannot pass for the result of the
        // next.
        service->continueService(true);
    }
    // Root pauses; a stranger's Continue does not resume.
    platform.console(rootName, "41");
    // This peer is the test's own root process, which may pause and resume whoever has the
    // console.
    auto own = peer();
    statusAfter(*own, "<Pause/>");
    EXPECT_TRUE(service->isPaused());
    asStranger("<Continue/>" + getStatus());
    EXPECT_TRUE(service->isPaused());
    statusAfter(*own, "<Continue/>", "resume");
    EXPECT_FALSE(service->isPaused());
}

// Two clients are recorded, for root in session 41 and for the stranger in session 40. The status
// lists them according to who asks.
TEST_F(PipePeers, AStrangerSeesOnlyItsOwnClients)
{
    _KmoProcessInfo own;
    own.m_value = static_cast<uint64_t>(::getpid());
    service->addSubProcess(own, SubProcess::ClientInSession, 41, widenBytes(rootName).c_str(), L"");
    service->addSubProcess(own, SubProcess::ClientInSession, 40, widenBytes(strangerName).c_str(), L"");

    const auto stranger = asStranger(getStatus());
    // The opening quote is part of the search, so session 40 must be the first entry, and the
    // closing quote makes it the last.
    EXPECT_NE(stranger.reply.find("SubProcessSessions=\"40:" + strangerName + "\""), std::string::npos)
        << stranger.reply;
    auto rootPeer = peer();
    const std::string all = statusAfter(*rootPeer, std::string());
    // Root gets both entries, in the order in which they were added.
    EXPECT_NE(all.find("SubProcessSessions=\"41:" + rootName + ",40:" + strangerName + "\""), std::string::npos) << all;
}

// The Linux lookups: dbusmock's logind names the sessions and the console.
struct PipePeersOnLogind : PipePeers {
    void SetUp() override
    {
        PipePeers::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the rest
        // would still run.
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(logind.ok());
        // From here on the platform asks logind instead of using values set by the test; the
        // sessions are added afterwards and are looked up when a request comes.
        platform.useSystem();
        ASSERT_TRUE(logind.addSession({"c1", 0, rootName, "user", "x11", ":0", 4242, false}));
        // The stranger's session is the active one, so it starts out as the console user and root
        // does not.
        ASSERT_TRUE(logind.addSession({"c2", StrangerUid, strangerName, "user", "x11", ":1", 4343, true}));
    }
    Testing::LogindMock logind;
};

TEST_F(PipePeersOnLogind, SessionsAndTheConsoleComeFromLogind)
{
    // The session exists but belongs to root, so the owner that logind reports decides, and the
    // code is 13.
    EXPECT_EQ(asStranger(registerAgent("4242", strangerName, "%PID%")).reply,
              "<RequestResult RequestData=\"1\" StatusCode=\"13\"></RequestResult>")
        << "root's session";
    EXPECT_EQ(asStranger(registerAgent("4343", strangerName, "%PID%")).reply,
              "<RequestResult RequestData=\"1\" StatusCode=\"0\"></RequestResult>");
    long index = -1;
    EXPECT_TRUE(service->agents().contains(4343u, index));

    // The stranger at the console reboots, once; no more once root is.
    EXPECT_EQ(asStranger("<RebootSystem/>" + getStatus()).status, 0);
    EXPECT_EQ(host.operations(), std::vector<std::string>{"reboot"});
    // The active session changes while the service runs, and the next request must already see it.
    ASSERT_TRUE(logind.setActiveSession("c1"));
    EXPECT_EQ(asStranger("<RebootSystem/>" + getStatus()).status, 0);
    // The list still has the one reboot from before, and the one refusal in the log belongs to the
    // second request.
    EXPECT_EQ(host.operations(), std::vector<std::string>{"reboot"});
    EXPECT_EQ(linesStarting({"KmoHostService", "Refused RebootSystem"}), 1u);
}

}  // namespace
