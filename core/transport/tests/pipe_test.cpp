// Local messenger pipes between our own ends and socat as the foreign end,
// in a socket folder below a temporary root.

#include "FComPipeMessenger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "FLogMem.h"
#include "FTransferLog.h"
#include "TransportTestKit.h"
#include "pipe_peer.h"

using namespace FSpace;
using namespace pipetest;

namespace {

// The tests also spell this name narrow, as in root.socket("Kmo30RemoteClient"), so the two
// spellings must change together.
const wchar_t* const kName = L"Kmo30RemoteClient";

// Polls a state that raises no event of its own (the messenger's idle state).
bool eventually(const std::function<bool()>& done)
{
    // A steady clock keeps the limit right even when the system time is set during the run.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The predicate runs before the clock is looked at, so it is tried at least once and a state
    // that already holds returns at once. It may run many times, so what it does, such as a trial
    // send, must bear repeating.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs a call that must not block on a peer; false when it did.
bool returnsPromptly(const std::function<void()>& call)
{
    // The future that std::async returns waits for the call in its destructor. The references the
    // lambda captured therefore stay valid until the call has ended, even when the wait below has
    // already timed out.
    auto done = std::async(std::launch::async, call);
    return done.wait_for(kWait) == std::future_status::ready;
}

// Base of the pipe tests. It gives each test its own socket folder and a fixed umask, and holds
// the helpers that bring a server and its clients up in the right order.
class PipeTest : public ::testing::Test {
protected:
    // The tests compare exact folder modes, and mkdir takes its mode through the umask. With 022 a
    // request for 0755 gives 0755 whatever the caller's own mask was.
    void SetUp() override { m_mask = ::umask(022); }
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    void TearDown() override { ::umask(m_mask); }

    // Opens and starts the accepting end. ASSERT needs a void function and ends only this helper:
    // after a failure here the calling test runs on with the failure recorded.
    void startServer(FComMessengerPipe& server, const wchar_t* name = kName)
    {
        ASSERT_EQ(server.open(name), 0);
        // Receiving needs an opened socket; without the open above it returns ErrorNoConnection.
        ASSERT_EQ(server.beginReceive(), 0);
    }

    // Makes the same two calls for the connecting end. The server must be listening by then: open
    // gives ENOENT when there is no socket file and ECONNREFUSED when nobody listens behind it.
    void startClient(FComMessengerPipe& client, const wchar_t* name = kName)
    {
        ASSERT_EQ(client.open(name), 0);
        ASSERT_EQ(client.beginReceive(), 0);
    }

    // The sender the server sees for a client: the client says hello first.
    std::string introduce(FComMessengerPipe& client, Recorder& serverEvents, const std::string& hello)
    {
        // Counted before the send, so that an equal hello recorded earlier is not taken for this
        // one.
        const size_t before = serverEvents.pieces().size();
        EXPECT_EQ(sendText(client, nullptr, hello), 0);
        // Looks at the last piece only. The hello must therefore be short enough to arrive whole,
        // and no other client may send to this server meanwhile, or the wait could miss it and the
        // sender returned below could be another's.
        EXPECT_TRUE(serverEvents.waitFor([&](const std::vector<Recorder::Piece>& pieces, const std::vector<int>&) {
            return pieces.size() > before && pieces.back().bytes == hello;
        }));
        return serverEvents.pieces().back().sender;
    }

    // A member, so it exists before SetUp and outlives the messengers in the test body. Their
    // sockets are closed before the folder is removed.
    TempRoot root;
    mode_t m_mask = 022;
};

// lstat does not follow a link, so a link counts as present even when its target is missing.
bool exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Gives the permission bits with the sticky, setuid and setgid bits, of a link itself and not of
// its target. A missing path gives 0, the same as a path with no permissions.
mode_t modeOf(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

}  // namespace

// The client only opens and never starts receiving, since writing needs no reader thread. The
// server's pieces are then checked for size, sender and content.
TEST_F(PipeTest, LargeWriteFromClientArrivesInOrderedPiecesFromOneSender)
{
    Recorder events;
    FComMessengerPipe server(true, false);
    events.attach(server);
    startServer(server);
    FComMessengerPipe client(false, false);
    ASSERT_EQ(client.open(kName), 0);

    const std::string message = pattern(10000);
    long written = 0;
    // A client has one connection, so the target text has no effect.
    ASSERT_EQ(sendText(client, L"ignored", message, written), 0);
    EXPECT_EQ(written, 10000);
    ASSERT_TRUE(events.waitForBytes(message.size()));

    const auto pieces = events.pieces();
    // With at most 4096 bytes in a piece, 10000 bytes need at least three: 4096 + 4096 + 1808.
    // More are allowed, since a stream may be cut anywhere.
    ASSERT_GE(pieces.size(), 3u);
    for (const auto& piece : pieces) {
        EXPECT_GE(piece.bytes.size(), 1u);
        EXPECT_LE(piece.bytes.size(), 4096u);
        // The sender text is what lets a receiver join the pieces of one connection when several
        // clients write at once.
        EXPECT_EQ(piece.sender, pieces[0].sender);
    }
    EXPECT_EQ(events.allBytes(), message);
    EXPECT_TRUE(events.errors().empty());
}

// A foreign program sends a file and leaves. The server must deliver the whole content first and
// report the closed connection, as code 54, afterwards.
TEST_F(PipeTest, LargeWriteFromSocatArrivesInOrderThenPeerCloseIs54)
{
    Recorder events;
    FComMessengerPipe server(true, false);
    events.attach(server);
    startServer(server);

    // The seed shifts each byte by 3 * 7 = 21, so this content differs from that of the test
    // before.
    const std::string message = pattern(10000, 3);
    const std::string file = root.path() + "/message";
    {
        // The file is closed at the end of this block, which flushes it before socat opens it.
        FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(message.data(), 1, message.size(), out);
        std::fclose(out);
    }
    // With -u socat copies one way only, from the file to the socket, and exits at the end of the
    // file. That exit closes the connection.
    Child socat({"socat", "-u", "OPEN:" + file, "UNIX-CONNECT:" + root.socket("Kmo30RemoteClient")}, false);
    ASSERT_TRUE(socat.started());
    EXPECT_EQ(socat.wait(), 0);
    // The close is reported after the data, so once the error is here the pieces read below are
    // complete.
    ASSERT_TRUE(events.waitForErrors(1));

    const auto pieces = events.pieces();
    ASSERT_FALSE(pieces.empty());
    for (const auto& piece : pieces) {
        EXPECT_LE(piece.bytes.size(), 4096u);
        EXPECT_EQ(piece.sender, pieces[0].sender);
    }
    EXPECT_EQ(events.allBytes(), message);
    EXPECT_EQ(events.errors(), std::vector<int>{54});
    // The closed connection is gone; the server goes on listening.
    EXPECT_TRUE(eventually([&] {
        // The error event may come slightly before the connection is taken off the server's list,
        // so the send is repeated until the sender is no longer known.
        return sendText(server, widen(pieces[0].sender).c_str(), "late") == FComMessenger::ErrorNoConnection;
    }));
    EXPECT_TRUE(server.isReceiving());
}

// Two clients on one server show which connections a target selects, what a target without a match
// returns, and that a broadcast reaches both.
TEST_F(PipeTest, TargetedAndBroadcastSendsReachTheRightConnections)
{
    Recorder serverEvents, aEvents, bEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    startServer(server);
    FComMessengerPipe a(false, false), b(false, false);
    aEvents.attach(a);
    bEvents.attach(b);
    startClient(a);
    startClient(b);
    // The hello tells the test which sender text belongs to which client. It also proves that the
    // server has accepted the connection before anything is sent to it.
    const std::string senderA = introduce(a, serverEvents, "hello-a");
    const std::string senderB = introduce(b, serverEvents, "hello-b");
    ASSERT_NE(senderA, senderB);

    long written = -1;
    EXPECT_EQ(sendText(server, widen(senderA).c_str(), "to-a", written), 0);
    EXPECT_EQ(written, 4);
    // Only the leading digits count.
    EXPECT_EQ(sendText(server, widen(senderA + "x7").c_str(), "+more"), 0);

    struct Miss {
        const wchar_t* target;
    };
    // The first is a number no connection has, the next two do not begin with a digit, and the
    // last exceeds 64 bits. A number that overflows must be a miss too, not wrap round to a live
    // connection.
    for (const Miss& miss : {Miss{L"99999"}, Miss{L"abc"}, Miss{L"x12"}, Miss{L"99999999999999999999"}}) {
        written = -1;
        EXPECT_EQ(sendText(server, miss.target, "nobody", written), FComMessenger::ErrorNoConnection) << narrow(miss.target);
        // A send that finds no connection leaves the caller's count untouched.
        EXPECT_EQ(written, -1);
    }
    EXPECT_EQ(sendText(server, L"", "|all"), 0);
    // A null target stands for all connections, not for none.
    EXPECT_EQ(sendText(server, nullptr, "|ALL"), 0);

    // The first client is due 4 + 5 + 4 + 4 = 17 bytes, the second only the 8 of the two
    // broadcasts.
    ASSERT_TRUE(aEvents.waitForBytes(std::string("to-a+more|all|ALL").size()));
    ASSERT_TRUE(bEvents.waitForBytes(std::string("|all|ALL").size()));
    // Sends to one connection arrive in the order they were made, targeted and broadcast ones
    // alike.
    EXPECT_EQ(aEvents.allBytes(), "to-a+more|all|ALL");
    EXPECT_EQ(bEvents.allBytes(), "|all|ALL");
    EXPECT_TRUE(serverEvents.errors().empty());
}

// A client may write its request first and start its reader later. The target it passes is a
// number no connection need have, and it is ignored.
TEST_F(PipeTest, ClientSendsBeforeReceivingAndIgnoresTheTarget)
{
    Recorder events, clientEvents;
    FComMessengerPipe server(true, false);
    events.attach(server);
    startServer(server);
    FComMessengerPipe client(false, false);
    clientEvents.attach(client);
    ASSERT_EQ(client.open(kName), 0);
    // Opening connects but starts no reader; only beginReceive changes this state.
    EXPECT_FALSE(client.isReceiving());
    EXPECT_EQ(sendText(client, L"12345", "<request/>"), 0);
    ASSERT_TRUE(events.waitForBytes(10));
    EXPECT_EQ(events.allBytes(), "<request/>");

    // The answer goes back on the connection the request came from.
    ASSERT_EQ(client.beginReceive(), 0);
    EXPECT_TRUE(client.isReceiving());
    // The sender recorded with the request serves directly as the target of the answer.
    EXPECT_EQ(sendText(server, widen(events.pieces()[0].sender).c_str(), "<answer/>"), 0);
    ASSERT_TRUE(clientEvents.waitForBytes(9));
    EXPECT_EQ(clientEvents.allBytes(), "<answer/>");
}

TEST_F(PipeTest, ServerCloseGives54ToClientWhichCanOpenAgain)
{
    // The recorder of the first server is declared out here so that it outlives the server in the
    // inner block.
    Recorder clientEvents, firstServerEvents, serverEvents;
    FComMessengerPipe client(false, false);
    clientEvents.attach(client);
    {
        FComMessengerPipe server(true, false);
        firstServerEvents.attach(server);
        startServer(server);
        startClient(client);
        // Proves that the server holds the connection before it closes; otherwise the close could
        // come before the accept.
        introduce(client, firstServerEvents, "first");
        EXPECT_TRUE(client.isReceiving());
        EXPECT_TRUE(returnsPromptly([&] { server.close(); }));
        // The side that closes gets no event for it. Only the peer sees 54.
        EXPECT_TRUE(firstServerEvents.errors().empty());
    }
    ASSERT_TRUE(clientEvents.waitForErrors(1));
    EXPECT_EQ(clientEvents.errors(), std::vector<int>{54});
    // This must hold before the client opens again: open returns ErrorInvalidState while a reader
    // is still running, and the error event alone does not prove that it has ended.
    EXPECT_TRUE(eventually([&] { return !client.isReceiving(); }));

    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    startServer(server);
    // The same client object is used again, with its recorder still attached.
    startClient(client);
    const std::string sender = introduce(client, serverEvents, "second");
    EXPECT_EQ(sendText(server, widen(sender).c_str(), "back"), 0);
    ASSERT_TRUE(clientEvents.waitForBytes(4));
    EXPECT_EQ(clientEvents.allBytes(), "back");
    // Still the one error from the first server; opening again and talking to the second one added
    // none.
    EXPECT_EQ(clientEvents.errors().size(), 1u);
}

// Of two clients one leaves. The server must report that connection once, forget its sender and go
// on serving the other.
TEST_F(PipeTest, ClientCloseEndsOnlyItsConnectionOnTheServer)
{
    Recorder serverEvents, staysEvents, leavesEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    startServer(server);
    FComMessengerPipe stays(false, false);
    staysEvents.attach(stays);
    startClient(stays);
    const std::string staying = introduce(stays, serverEvents, "stay");
    std::string leaving;
    {
        FComMessengerPipe leaves(false, false);
        leavesEvents.attach(leaves);
        startClient(leaves);
        leaving = introduce(leaves, serverEvents, "leave");
        // Closed here and not by the destructor, so that the recorder can be checked while the
        // messenger still exists.
        leaves.close();
        // A client's own close raises nothing on the client.
        EXPECT_TRUE(leavesEvents.errors().empty());
    }
    ASSERT_TRUE(serverEvents.waitForErrors(1));
    EXPECT_EQ(serverEvents.errors(), std::vector<int>{54});
    EXPECT_TRUE(eventually([&] {
        return sendText(server, widen(leaving).c_str(), "x") == FComMessenger::ErrorNoConnection;
    }));
    // The staying client keeps its sender text when another connection goes.
    EXPECT_EQ(sendText(server, widen(staying).c_str(), "still"), 0);
    ASSERT_TRUE(staysEvents.waitForBytes(5));
    EXPECT_EQ(staysEvents.allBytes(), "still");
    EXPECT_TRUE(server.isReceiving());
}

TEST_F(PipeTest, SocatServerGoingAwayGives54)
{
    const std::string path = root.socket("Kmo30RemoteServer");
    // The levels are made by hand, because socat makes no folders and a client creates none
    // either.
    ASSERT_EQ(::mkdir((root.path() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root.path() + "/run/kalmo").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.folder().c_str(), 0755), 0);
    Child socat(socatListen(path, "SYSTEM:cat"), true);
    ASSERT_TRUE(socat.started());
    // With -d -d socat reports on its standard error when it listens. Connecting before that could
    // find no socket file.
    ASSERT_TRUE(socat.waitForText("listening on"));

    Recorder events;
    FComMessengerPipe client(false, false);
    events.attach(client);
    startClient(client, L"Kmo30RemoteServer");
    // socat's cat echoes what the client writes.
    EXPECT_EQ(sendText(client, nullptr, "echo me"), 0);
    // The echo proves that the connection works both ways before the server is ended.
    ASSERT_TRUE(events.waitForBytes(7));
    EXPECT_EQ(events.allBytes(), "echo me");

    // Ends socat and the cat it started, which closes the connection from the far side.
    socat.stop();
    ASSERT_TRUE(events.waitForErrors(1));
    EXPECT_EQ(events.errors(), std::vector<int>{54});
    EXPECT_TRUE(eventually([&] { return !client.isReceiving(); }));
}

// Close must end the reader threads itself, both on a client and on a server, without waiting for
// the peer to write or hang up.
TEST_F(PipeTest, CloseReturnsAtOnceWhilePeersStaySilent)
{
    const std::string path = root.socket("Silent");
    ASSERT_EQ(::mkdir((root.path() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root.path() + "/run/kalmo").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.folder().c_str(), 0755), 0);
    // The sleep of 60 seconds is longer than the 20 that returnsPromptly allows, so a close that
    // waited for the peer would show as a failure.
    Child socat(socatListen(path, "SYSTEM:sleep 60"), true);
    ASSERT_TRUE(socat.started());
    ASSERT_TRUE(socat.waitForText("listening on"));

    Recorder clientEvents, serverEvents;
    // A client whose server never writes nor closes.
    FComMessengerPipe client(false, false);
    clientEvents.attach(client);
    startClient(client, L"Silent");
    EXPECT_TRUE(returnsPromptly([&] { EXPECT_EQ(client.close(), 0); }));
    EXPECT_FALSE(client.isReceiving());
    // A closed messenger no longer answers to the name it was opened with.
    EXPECT_FALSE(client.hasName(L"Silent"));
    EXPECT_TRUE(clientEvents.errors().empty());

    // A server whose connected clients never write nor close.
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    startServer(server);
    FComMessengerPipe idle1(false, false), idle2(false, false);
    ASSERT_EQ(idle1.open(kName), 0);
    ASSERT_EQ(idle2.open(kName), 0);
    // One byte from each client shows that the server has accepted both, so that its close really
    // has two silent connections to end.
    EXPECT_EQ(sendText(idle1, nullptr, "1"), 0);
    EXPECT_EQ(sendText(idle2, nullptr, "2"), 0);
    ASSERT_TRUE(serverEvents.waitForBytes(2));
    EXPECT_TRUE(returnsPromptly([&] { EXPECT_EQ(server.close(), 0); }));
    EXPECT_FALSE(server.isReceiving());
    EXPECT_TRUE(serverEvents.errors().empty());
}

TEST_F(PipeTest, SecondBeginReceiveIsRefusedAndLogged)
{
    FRef<FLogBookMem> book(new FLogBookMem(1 << 20));
    // The log book is set for the transfer log as a whole, not for one messenger, so it is
    // detached again below before the text is read.
    FTransferLog::useLogBook(book);
    FComMessengerPipe server(true, false);
    startServer(server);
    EXPECT_EQ(server.beginReceive(), FComMessenger::ErrorInvalidState);
    FComMessengerPipe client(false, false);
    startClient(client);
    EXPECT_EQ(client.beginReceive(), FComMessenger::ErrorInvalidState);
    // Both ends are closed while the log book is still in place.
    server.close();
    client.close();
    FTransferLog::useLogBook(FRef<FLogBook>());

    FGStr<wchar_t> text;
    book->getSessionTransferLog(text);
    const std::string log = narrow(text);
    size_t count = 0;
    // Finds each occurrence of the message. The search goes on one character after the last hit,
    // so the same hit is not found twice.
    for (size_t at = log.find("FComMessengerPipe can't begin receiving, invalid state: "); at != std::string::npos;
         at = log.find("FComMessengerPipe can't begin receiving, invalid state: ", at + 1)) {
        // The character straight after the message is the state it reports, which must be one of
        // the two digits.
        const char state = log[at + std::strlen("FComMessengerPipe can't begin receiving, invalid state: ")];
        EXPECT_TRUE(state == '0' || state == '1') << state;
        ++count;
    }
    // One refusal came from the server and one from the client.
    EXPECT_EQ(count, 2u);
}

TEST_F(PipeTest, StaleSocketFileIsReplaced)
{
    // The bind below needs the socket folder. Nothing else in this test makes it, so this call
    // with true has to.
    const std::string path = FComMessengerPipe::pipeFullPath(kName, true).c_str();
    ASSERT_EQ(path, root.socket("Kmo30RemoteClient"));
    {
        // A socket file whose listener has gone, as a crashed service leaves it.
        const FUniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy fits: 13 bytes of temporary root, 16 of folders and 18 of slash and name make
        // 47, while a Linux socket address holds 108.
        std::strcpy(address.sun_path, path.c_str());
        // Binding creates the socket file, and closing the descriptor at the end of this block
        // does not remove it. That leaves a file with no listener behind it.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    ASSERT_TRUE(exists(path));
    FComMessengerPipe refused(false, false);
    // The file exists but nobody listens, so the code differs from the ENOENT of a missing file.
    // The client also leaves the file where it is.
    EXPECT_EQ(refused.open(kName), ECONNREFUSED);

    Recorder events;
    FComMessengerPipe server(true, false);
    events.attach(server);
    // A bind to an existing path fails with EADDRINUSE, so the server can only start if the old
    // file is taken away first.
    startServer(server);
    FComMessengerPipe client(false, false);
    ASSERT_EQ(client.open(kName), 0);
    EXPECT_EQ(sendText(client, nullptr, "fresh"), 0);
    ASSERT_TRUE(events.waitForBytes(5));
    EXPECT_EQ(events.allBytes(), "fresh");
}

TEST_F(PipeTest, FolderIsCreatedPrivateAndExistingModesAreKept)
{
    FComMessengerPipe server(true, false);
    ASSERT_EQ(server.open(kName), 0);
    for (const std::string& level : {root.path() + "/run", root.path() + "/run/kalmo", root.folder()}) {
        // Under the umask of 022 set in SetUp these are the modes expected for each level the
        // server creates.
        EXPECT_EQ(modeOf(level), 0755u) << level;
    }
    // Anyone may connect to the socket itself.
    EXPECT_EQ(modeOf(root.socket("Kmo30RemoteClient")) & 0777, 0777u);
    // The folder stays behind after the close, which the second half relies on.
    server.close();

    // An existing, stricter folder stays as it is.
    ASSERT_EQ(::chmod(root.folder().c_str(), 0700), 0);
    FComMessengerPipe again(true, false);
    ASSERT_EQ(again.open(kName), 0);
    // The server neither widens the 0700 to its own default nor refuses it; stricter is accepted.
    EXPECT_EQ(modeOf(root.folder()), 0700u);
}

TEST_F(PipeTest, UnsafeFolderIsRefused)
{
    // One kind of unsuitable socket folder: the text for the trace, the code open must return, and
    // a function that puts the object in place. rootOnly marks a case that needs chown to another
    // user.
    struct Case {
        const char* what;
        int expected;
        std::function<void(const std::string& folder)> make;
        bool rootOnly;
    };
    const std::string elsewhere = root.path() + "/elsewhere";
    const std::vector<Case> cases = {
        {"link to a folder", ELOOP, [&](const std::string& folder) {
             // The target is an ordinary 0755 folder of the same user, so the refusal can only be
             // due to the link.
             ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
         }, false},
        {"regular file", ENOTDIR, [](const std::string& folder) {
             // An existing object that is not a folder is reported as such and must not be
             // replaced.
             FILE* file = std::fopen(folder.c_str(), "w");
             ASSERT_NE(file, nullptr);
             std::fclose(file);
         }, false},
        {"group writable", EACCES, [](const std::string& folder) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
             // The mode is set separately because mkdir passes it through the umask: 0775 under
             // 022 would come out as 0755.
             ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
         }, false},
        {"world writable", EACCES, [](const std::string& folder) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
             // The sticky bit does not make up for the write permission of others on the socket
             // folder itself.
             ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
         }, false},
        {"owned by another user", EPERM, [](const std::string& folder) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
             // Only root may give a folder away, hence the rootOnly mark. The mode stays 0755, so
             // the owner alone decides this case.
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && ::geteuid() != 0) {
            continue;
        }
        std::error_code ignored;
        // The cases share one root, so what the last one built is cleared first.
        std::filesystem::remove_all(root.path() + "/run", ignored);
        std::filesystem::remove_all(elsewhere, ignored);
        // Makes the two upper levels only; the last one is left for the case to build.
        std::filesystem::create_directories(root.path() + "/run/kalmo");
        c.make(root.folder());
        // Remembered to show below that a refused folder is not changed, for example by tightening
        // its mode.
        const mode_t before = modeOf(root.folder());

        FComMessengerPipe server(true, false);
        EXPECT_EQ(server.open(kName), c.expected);
        // A failed open leaves the messenger with nothing to receive on.
        EXPECT_EQ(server.beginReceive(), FComMessenger::ErrorNoConnection);
        EXPECT_FALSE(exists(root.socket("Kmo30RemoteClient")));
        // Had the link been followed, the socket would have appeared here, under the link's
        // target.
        EXPECT_FALSE(exists(elsewhere + "/Kmo30RemoteClient"));
        EXPECT_EQ(modeOf(root.folder()), before);
    }
}

// Every level from the root prefix down to the socket folder, not only the
// last: a link or a folder others may write anywhere on the way would let
// them put their own folder, and their own socket, in its place.
TEST_F(PipeTest, EveryLevelFromTheRootPrefixDownIsChecked)
{
    // As in the test before, but the case may also replace the root prefix itself, so its function
    // returns the prefix the server is to use.
    struct Case {
        const char* what;
        int expected;
        // Builds the levels below top; returns the root prefix to use.
        std::function<std::string(const std::string& top)> make;
        bool rootOnly;
    };
    const std::string top = root.path();
    // These two lie beside the temporary root, not below it, since one of them stands in for the
    // root itself. TempRoot does not remove them, so the test does at its end.
    const std::string elsewhere = top + "-elsewhere";
    const std::string link = top + "-link";
    // Sets the mode with chmod after mkdir, so that the umask does not take write bits out of the
    // modes under test.
    auto folder = [](const std::string& path, mode_t mode) {
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    const std::vector<Case> cases = {
        {"kalmo links to a folder writable by all", ELOOP, [&](const std::string& t) {
             folder(t + "/run", 0755);
             folder(elsewhere, 0777);
             // These functions return a string, so they use EXPECT; ASSERT needs a function that
             // returns void.
             EXPECT_EQ(::symlink(elsewhere.c_str(), (t + "/run/kalmo").c_str()), 0);
             return t;
         }, false},
        {"run links to a folder of ours", ELOOP, [&](const std::string& t) {
             folder(elsewhere, 0755);
             // The target is private enough on its own, so the case shows that a link is refused
             // whatever it leads to.
             EXPECT_EQ(::symlink(elsewhere.c_str(), (t + "/run").c_str()), 0);
             return t;
         }, false},
        {"run writable by its group", EACCES, [&](const std::string& t) {
             // The levels below are left out: the server must stop at this one and not create them
             // first.
             folder(t + "/run", 0775);
             return t;
         }, false},
        {"kalmo writable by all", EACCES, [&](const std::string& t) {
             folder(t + "/run", 0755);
             folder(t + "/run/kalmo", 0777);
             return t;
         }, false},
        {"kalmo owned by another user", EPERM, [&](const std::string& t) {
             folder(t + "/run", 0755);
             // Mode 0755 would pass, so this case rests on the owner alone.
             folder(t + "/run/kalmo", 0755);
             EXPECT_EQ(::chown((t + "/run/kalmo").c_str(), 65534, 65534), 0);
             return t;
         }, true},
        {"root prefix writable by all", EACCES, [&](const std::string& t) {
             // Writable by all without the sticky bit; the same mode with it is accepted in a case
             // further down.
             EXPECT_EQ(::chmod(t.c_str(), 0777), 0);
             return t;
         }, false},
        {"root prefix is a link", ELOOP, [&](const std::string& t) {
             // The link leads to the usual root, which is accepted under its own name, so only the
             // link makes the difference.
             EXPECT_EQ(::symlink(t.c_str(), link.c_str()), 0);
             return link;
         }, false},
        {"run sticky and writable by all", 0, [&](const std::string& t) {
             // In a sticky folder other users cannot rename or remove what is not theirs, as in
             // /tmp. That is enough for a level on the way, and the levels below it are still
             // created.
             folder(t + "/run", 01777);
             return t;
         }, false},
        {"root prefix sticky and writable by all", 0, [&](const std::string& t) {
             EXPECT_EQ(::chmod(t.c_str(), 01777), 0);
             return t;
         }, false},
        {"socket folder sticky and writable by all", EACCES, [&](const std::string& t) {
             folder(t + "/run", 0755);
             folder(t + "/run/kalmo", 0755);
             // The socket folder is held to a stricter rule than the levels above it: here the
             // sticky bit does not help.
             folder(t + "/run/kalmo/pipes", 01777);
             return t;
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && ::geteuid() != 0) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(top + "/run", ignored);
        std::filesystem::remove_all(elsewhere, ignored);
        // Removes the link itself and leaves the folder it points to.
        std::filesystem::remove(link, ignored);
        // Back to 0700, the mode mkdtemp gave, because some cases change it.
        ASSERT_EQ(::chmod(top.c_str(), 0700), 0);
        const std::string prefix = c.make(top);
        // Each messenger made below finds its folder through this variable, so it must be set
        // before the open.
        ASSERT_EQ(::setenv(FSysRoot::EnvironmentVariable, prefix.c_str(), 1), 0);

        FComMessengerPipe server(true, false);
        EXPECT_EQ(server.open(kName), c.expected);
        if (c.expected == 0) {
            // In the accepted cases the prefix is the usual root, so its path helper names the
            // right socket.
            EXPECT_TRUE(exists(root.socket("Kmo30RemoteClient")));
            EXPECT_EQ(server.beginReceive(), 0);
            // The accepted levels must work for the connecting side too.
            FComMessengerPipe client(false, false);
            EXPECT_EQ(client.open(kName), 0);
        } else {
            EXPECT_EQ(server.beginReceive(), FComMessenger::ErrorNoConnection);
            // This also covers the linked prefix, since that link leads to this same root.
            EXPECT_FALSE(exists(root.socket("Kmo30RemoteClient")));
            // Nothing is made through a link either.
            EXPECT_FALSE(exists(elsewhere + "/pipes"));
            // A followed "kalmo" link would have left "pipes" there, and a followed "run" link
            // would have left "kalmo".
            EXPECT_FALSE(exists(elsewhere + "/kalmo"));
        }
        server.close();
        ::setenv(FSysRoot::EnvironmentVariable, top.c_str(), 1);
    }
    // The link and the folder beside the temporary root would otherwise stay behind.
    std::error_code ignored;
    std::filesystem::remove_all(elsewhere, ignored);
    std::filesystem::remove(link, ignored);
    ::chmod(top.c_str(), 0700);
}

TEST_F(PipeTest, PeerCredentialsAreKnownToTheAcceptingSide)
{
    Recorder events;
    FComMessengerPipe server(true, false);
    events.attach(server);
    startServer(server);
    FComMessengerPipe client(false, false);
    startClient(client);
    const std::string own = introduce(client, events, "me");

    // Start values chosen so that a call that returned true without filling them in would most
    // likely be noticed.
    uid_t uid = 12345;
    gid_t gid = 12345;
    pid_t pid = 0;
    ASSERT_TRUE(server.PeerCredentials(widen(own).c_str(), uid, gid, pid));
    // Both ends live in this process, so the ids the server finds are the test's own.
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_EQ(gid, ::getegid());
    EXPECT_EQ(pid, ::getpid());
    // The sender is read as in send: the leading digits count and the rest is ignored.
    EXPECT_TRUE(server.PeerCredentials(widen(own + " trailing").c_str(), uid, gid, pid));
    EXPECT_FALSE(server.PeerCredentials(L"99999", uid, gid, pid));
    // Null means everyone for a send, but here a single connection must be named.
    EXPECT_FALSE(server.PeerCredentials(nullptr, uid, gid, pid));
    // Only the accepting side records them.
    EXPECT_FALSE(client.PeerCredentials(widen(own).c_str(), uid, gid, pid));

    // A foreign process is told apart by its own process id.
    Child socat({"socat", "-u", "SYSTEM:printf foreign; sleep 60", "UNIX-CONNECT:" + root.socket("Kmo30RemoteClient")},
                false);
    ASSERT_TRUE(socat.started());
    // Waits for the text itself, because the earlier hello is already among the pieces. The sleep
    // in the command keeps the connection open while its ids are looked up.
    ASSERT_TRUE(events.waitFor([](const std::vector<Recorder::Piece>& pieces, const std::vector<int>&) {
        return !pieces.empty() && pieces.back().bytes == "foreign";
    }));
    const std::string foreign = events.pieces().back().sender;
    ASSERT_TRUE(server.PeerCredentials(widen(foreign).c_str(), uid, gid, pid));
    // The connection is made by socat itself and not by the shell it starts for SYSTEM, so its own
    // process id is expected.
    EXPECT_EQ(pid, socat.pid());
    EXPECT_EQ(uid, ::geteuid());
}

// Only a server builds the folders. A client reports ENOENT in both cases: when the whole path is
// missing and when only the socket is.
TEST_F(PipeTest, ClientOpenWithoutServerFailsAndCreatesNothing)
{
    FComMessengerPipe client(false, false);
    EXPECT_EQ(client.open(kName), ENOENT);
    // The top level is missing still, so none of the levels below can have been made.
    EXPECT_FALSE(exists(root.path() + "/run"));

    std::filesystem::create_directories(root.folder());
    EXPECT_EQ(client.open(kName), ENOENT);
    // A client that fails must not leave a file that looks like a socket of a server.
    EXPECT_TRUE(std::filesystem::is_empty(root.folder()));
    EXPECT_FALSE(client.isReceiving());
}

TEST_F(PipeTest, NamesAreExactAndNarrowedByteByByte)
{
    FComMessengerPipe server(true, false);
    // Before an open the messenger has no name, so its own future name does not match either.
    EXPECT_FALSE(server.hasName(kName));
    ASSERT_EQ(server.open(kName), 0);
    struct Case {
        const wchar_t* name;
        bool expected;
    };
    // Another case or a missing last letter does not match, and null is answered with false.
    for (const Case& c : {Case{L"Kmo30RemoteClient", true}, Case{L"kmo30remoteclient", false},
                          Case{L"Kmo30RemoteClien", false}, Case{L"", false}, Case{nullptr, false}}) {
        EXPECT_EQ(server.hasName(c.name), c.expected) << (c.name ? narrow(c.name) : "null");
    }
    server.close();
    EXPECT_FALSE(server.hasName(kName));

    // Characters above 255 keep their low byte.
    const wchar_t wide[] = {L'P', L'i', L'p', L'e', 0x141, 0x2042, 0};
    // 0x141 becomes 0x41, which is A, and 0x2042 becomes 0x42, which is B. Wide names that differ
    // only above the low byte therefore share one socket.
    EXPECT_EQ(std::string(FComMessengerPipe::pipeFullPath(wide, false).c_str()), root.socket("PipeAB"));
    FComMessengerPipe narrowed(true, false);
    ASSERT_EQ(narrowed.open(wide), 0);
    EXPECT_TRUE(exists(root.socket("PipeAB")));
}

TEST_F(PipeTest, OverlongSocketPathIsRefused)
{
    // 103 bytes fit the address; one more would be cut to another name.
    const long room = FComMessengerPipe::MaxPathLength - static_cast<long>(root.folder().size()) - 1;
    // The temporary root takes 13 bytes and the folders 16, so with the slash 103 - 29 - 1 = 73
    // are left for the name.
    ASSERT_GT(room, 1);
    const std::wstring fits(static_cast<size_t>(room), L'f');
    const std::wstring tooLong(static_cast<size_t>(room) + 1, L'l');

    FComMessengerPipe server(true, false);
    // Exactly at the limit: 29 + 1 + 73 = 103 bytes are still accepted.
    ASSERT_EQ(server.open(fits.c_str()), 0);
    FComMessengerPipe client(false, false);
    EXPECT_EQ(client.open(fits.c_str()), 0);

    FComMessengerPipe refused(true, false);
    EXPECT_EQ(refused.open(tooLong.c_str()), ENAMETOOLONG);
    // The client was opened but never began to receive, so a new open is allowed and gets as far
    // as the check of the length.
    EXPECT_EQ(client.open(tooLong.c_str()), ENAMETOOLONG);
    // A path of 104 bytes is no problem for lstat, so a file made under the full name would be
    // found here.
    EXPECT_FALSE(exists(root.socket(std::string(static_cast<size_t>(room) + 1, 'l'))));
}

TEST_F(PipeTest, MisuseGivesErrorsInsteadOfTouchingOtherDescriptors)
{
    // Nothing opened: nothing to read, nothing to write to.
    FComMessengerPipe client(false, false);
    // A client without a connection gets an error from the system's own range, while a server's
    // broadcast to nobody succeeds below.
    EXPECT_EQ(sendText(client, nullptr, "x"), ENOTCONN);
    EXPECT_EQ(client.beginReceive(), FComMessenger::ErrorNoConnection);
    EXPECT_FALSE(client.isReceiving());
    FComMessengerPipe server(true, false);
    EXPECT_EQ(server.beginReceive(), FComMessenger::ErrorNoConnection);
    // A broadcast with no connections has nothing to do and counts as done.
    EXPECT_EQ(sendText(server, nullptr, "x"), 0);
    EXPECT_EQ(sendText(server, L"0", "x"), FComMessenger::ErrorNoConnection);

    // Opening again while a thread reads the present socket is refused.
    startServer(server);
    // The refusal leaves the running socket alone; the client below still connects to it.
    EXPECT_EQ(server.open(kName), FComMessenger::ErrorInvalidState);
    startClient(client);
    EXPECT_EQ(client.open(kName), FComMessenger::ErrorInvalidState);

    // Closing twice and closing an idle messenger are harmless; it starts again.
    EXPECT_EQ(client.close(), 0);
    EXPECT_EQ(client.close(), 0);
    // Ending the reception of a messenger that receives nothing is a success too.
    EXPECT_EQ(client.endReceive(), 0);
    startClient(client);
    EXPECT_TRUE(client.isReceiving());
}

// ---------------------------------------------------------------- bounds

namespace {

// Adds the limits to the base fixture. The cap on connections is one setting for the whole
// process, so it is reset before and after each test.
class PipeBounds : public PipeTest {
protected:
    void SetUp() override
    {
        PipeTest::SetUp();
        // Zero selects the default, as MaxClientsSettingAndItsDefault checks.
        FComSetPipeMaxClients(0);
    }
    void TearDown() override
    {
        // Reset even when a test ended early, so that a small cap does not reach the next one.
        FComSetPipeMaxClients(0);
        PipeTest::TearDown();
    }

    // Takes the fast test timings and replaces two of them, both in milliseconds. The caller has
    // to put the result in force through FScopedTransportTiming.
    static FComTransportTiming timing(unsigned int acceptRetryMs, unsigned int sendTimeoutMs)
    {
        FComTransportTiming t = FTest::FFastTransportTiming();
        t.acceptRetryMs = acceptRetryMs;
        t.pipeSendTimeoutMs = sendTimeoutMs;
        return t;
    }
};

}  // namespace

TEST_F(PipeBounds, ConnectionsBeyondTheCapAreClosedAndLogged)
{
    FTest::FCapturedSystemLog systemLog;
    // Two places: the first two clients take them, the third is turned away, and the fourth gets
    // in when one is freed.
    FComSetPipeMaxClients(2);
    EXPECT_EQ(FComGetPipeMaxClients(), 2);
    Recorder serverEvents, aEvents, bEvents, cEvents, dEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    startServer(server);
    FComMessengerPipe a(false, false), b(false, false), c(false, false), d(false, false);
    aEvents.attach(a);
    bEvents.attach(b);
    cEvents.attach(c);
    dEvents.attach(d);
    startClient(a);
    startClient(b);
    const std::string senderA = introduce(a, serverEvents, "hello-a");
    // Both hellos have arrived before the third client connects, so the two places are surely
    // taken by then.
    introduce(b, serverEvents, "hello-b");

    // The third is closed as soon as it is accepted: its reader sees the close.
    startClient(c);
    // Opening succeeds all the same, since a connect can complete before the server looks at its
    // count. The client learns of the refusal only through its reader.
    ASSERT_TRUE(cEvents.waitForErrors(1));
    EXPECT_EQ(cEvents.errors(), std::vector<int>{FComMessenger::ErrorPeerClosed});
    EXPECT_TRUE(systemLog.book().waitFor("FComMessengerPipe:: too many connections (2), closing:"));
    // The kept ones are served as before.
    EXPECT_EQ(sendText(server, nullptr, "both"), 0);
    EXPECT_TRUE(aEvents.waitForBytes(4));
    EXPECT_TRUE(bEvents.waitForBytes(4));

    // A freed place is taken again.
    a.close();
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    // The server notices the close a little later. Connecting before it has dropped the first
    // client would find both places still taken.
    ASSERT_TRUE(eventually([&] { return !server.PeerCredentials(widen(senderA).c_str(), uid, gid, pid); }));
    startClient(d);
    // A connection that was closed on arrival could not deliver this hello.
    introduce(d, serverEvents, "hello-d");
    EXPECT_TRUE(dEvents.errors().empty());
    EXPECT_TRUE(server.isReceiving());
}

// Counts lines and not occurrences, so a line that holds the text twice counts once.
size_t linesWith(const FTest::FTestLogBook& book, const std::string& text)
{
    const std::vector<std::string> lines = book.lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// A guarded pipe, as root serves it to every local user: another uid holds
// at most a quarter of the connections, so root's still get in; each
// refusal is logged once.
TEST_F(PipeBounds, GuardedPipeKeepsEachUidToItsShare)
{
    // Root is needed to start a process under another uid, and it is also the uid that the share
    // does not apply to.
    ASSERT_EQ(::geteuid(), 0u) << "the case connects as another user";
    FTest::FCapturedSystemLog systemLog;
    // A quarter of 8 gives the other uid 2 connections. The chmod that follows lets that uid pass
    // the temporary root, which mkdtemp made 0700.
    FComSetPipeMaxClients(8);
    ::chmod(root.path().c_str(), 0755);
    Recorder serverEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    // Switched on before the server starts, so that the first connection is already counted.
    server.guardConnections(true);
    startServer(server);
    const std::string socket = root.socket("Kmo30RemoteClient");
    std::vector<std::unique_ptr<Child>> others;
    // Each of the first two is awaited before the next starts, so it is certain that the third is
    // the one refused. Nothing arrives from the third, so its log line is awaited instead.
    for (int i = 0; i < 3; ++i) {
        // setpriv drops to uid and gid 65534 and then runs socat, so the connection belongs to
        // that user. The sleep holds it open for the rest of the test.
        others.push_back(std::make_unique<Child>(
            std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u",
                                     "SYSTEM:printf other; sleep 60", "UNIX-CONNECT:" + socket},
            false));
        ASSERT_TRUE(others.back()->started());
        ASSERT_TRUE(i == 2 || serverEvents.waitFor([&](const std::vector<Recorder::Piece>& pieces,
                                                       const std::vector<int>&) {
            return static_cast<int>(pieces.size()) == i + 1;
        }));
    }
    ASSERT_TRUE(systemLog.book().waitFor("FComMessengerPipe:: uid 65534 holds its share of connections (2), closing:"));
    EXPECT_EQ(linesWith(systemLog.book(), "holds its share of connections"), 1u);
    EXPECT_EQ(serverEvents.pieces().size(), 2u);

    // Root's connections are not held to a share.
    std::vector<std::unique_ptr<FComMessengerPipe>> own;
    // Five are more than a share of 2, yet with the two from the other uid they make 7, which
    // stays below the cap of 8.
    for (int i = 0; i < 5; ++i) {
        own.push_back(std::make_unique<FComMessengerPipe>(false, false));
        startClient(*own.back());
        introduce(*own.back(), serverEvents, "root-" + std::to_string(i));
    }
    EXPECT_EQ(linesWith(systemLog.book(), "holds its share of connections"), 1u);
}

// A guarded pipe closes a connection that says nothing, once and without an event.
TEST_F(PipeBounds, GuardedPipeClosesASilentConnection)
{
    FTest::FCapturedSystemLog systemLog;
    FComTransportTiming t = FTest::FFastTransportTiming();
    // A new connection has 200 ms to send its first bytes.
    t.pipeFirstDataMs = 200;
    // Declared before the server, so the timing is in force when it starts and is put back only
    // after it has gone.
    FTest::FScopedTransportTiming scoped(t);
    Recorder serverEvents, silentEvents, talkerEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    server.guardConnections(true);
    startServer(server);
    FComMessengerPipe silent(false, false), talker(false, false);
    silentEvents.attach(silent);
    talkerEvents.attach(talker);
    startClient(silent);
    startClient(talker);
    // Sent directly after the connect, within the 200 ms.
    introduce(talker, serverEvents, "hello");
    ASSERT_TRUE(silentEvents.waitForErrors(1));
    // The client sees an ordinary close by its peer.
    EXPECT_EQ(silentEvents.errors(), std::vector<int>{FComMessenger::ErrorPeerClosed});
    EXPECT_TRUE(systemLog.book().waitFor("FComMessengerPipe:: nothing received from uid"));
    EXPECT_EQ(linesWith(systemLog.book(), "nothing received from uid"), 1u);
    // The server's listeners never heard of this connection, so they are not told of its end
    // either; only the log has it.
    EXPECT_TRUE(serverEvents.errors().empty());
    // The one that spoke stays served.
    EXPECT_EQ(sendText(server, nullptr, "still"), 0);
    EXPECT_TRUE(talkerEvents.waitForBytes(5));
    EXPECT_TRUE(talkerEvents.errors().empty());
}

TEST_F(PipeBounds, MaxClientsSettingAndItsDefault)
{
    EXPECT_EQ(FComGetPipeMaxClients(), FComPipeDefaultMaxClients);
    // The range is 1 to 65536. A larger number is cut to the upper end, so 70000 gives 65536,
    // while zero and negative numbers select the default.
    const struct {
        long set;
        long expected;
    } cases[] = {{1, 1}, {64, 64}, {65536, 65536}, {70000, 65536}, {-3, FComPipeDefaultMaxClients},
                 {0, FComPipeDefaultMaxClients}};
    for (const auto& c : cases) {
        FComSetPipeMaxClients(c.set);
        EXPECT_EQ(FComGetPipeMaxClients(), c.expected) << c.set;
    }
}

TEST_F(PipeBounds, SendToAConnectionThatDoesNotReadGivesUpAndDropsIt)
{
    // A send that makes no progress for 300 ms counts as stuck.
    FTest::FScopedTransportTiming scoped(timing(100, 300));
    FTest::FCapturedSystemLog systemLog;
    Recorder serverEvents, idleEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    startServer(server);
    // Sends its hello and then never reads.
    FComMessengerPipe idle(false, false);
    idleEvents.attach(idle);
    // Opened without beginReceive, so nothing takes the bytes out of its socket.
    ASSERT_EQ(idle.open(kName), 0);
    const std::string sender = introduce(idle, serverEvents, "hello");

    // 8 << 20 is 8388608 bytes, more than the socket buffers are expected to take, so the write
    // must stall part of the way.
    const std::string message = pattern(8 << 20);
    long written = -1;
    // Run on another thread, so that a send that blocks for good can be reported and then freed.
    auto sending = std::async(std::launch::async, [&] { return sendText(server, widen(sender).c_str(), message, written); });
    if (sending.wait_for(kWait) != std::future_status::ready) {
        ADD_FAILURE() << "send to a peer that does not read still blocks";
        idle.close();  // lets the send end, so the test does
    }
    EXPECT_EQ(sending.get(), ETIMEDOUT);
    // A part of the message did go out, yet the count is not set: after a failure it says nothing.
    EXPECT_EQ(written, -1);
    // The server let the connection go and said why.
    ASSERT_TRUE(serverEvents.waitForErrors(1));
    // The server reports its own reason here, not the code for a peer that closed.
    EXPECT_EQ(serverEvents.errors(), std::vector<int>{ETIMEDOUT});
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    // The dropped connection must leave the list as well, or later sends would wait on it again.
    EXPECT_TRUE(eventually([&] { return !server.PeerCredentials(widen(sender).c_str(), uid, gid, pid); }));
    EXPECT_TRUE(systemLog.book().contains("FComMessengerPipe:: send to " + sender + " timed out"));
    EXPECT_EQ(sendText(server, widen(sender).c_str(), "again"), FComMessenger::ErrorNoConnection);

    // The client finds the bytes that went, then the end of the connection.
    ASSERT_EQ(idle.beginReceive(), 0);
    ASSERT_TRUE(idleEvents.waitForErrors(1));
    EXPECT_EQ(idleEvents.errors(), std::vector<int>{FComMessenger::ErrorPeerClosed});
    // What had reached the client's socket can still be read after the server closed its end.
    const std::string arrived = idleEvents.allBytes();
    EXPECT_LT(arrived.size(), message.size());
    // The bytes that arrived are the beginning of the message, with no gap and nothing from
    // elsewhere.
    EXPECT_EQ(arrived, message.substr(0, arrived.size()));
    EXPECT_TRUE(server.isReceiving());
}

TEST_F(PipeBounds, BroadcastIsNotHeldUpByAConnectionThatDoesNotRead)
{
    // Long enough that only the other client's progress can end the wait.
    FTest::FScopedTransportTiming scoped(timing(100, 600000));
    Recorder serverEvents, stuckEvents, readerEvents;
    FComMessengerPipe server(true, false);
    serverEvents.attach(server);
    startServer(server);
    // The stuck one connects first, so it is written to first.
    FComMessengerPipe stuck(false, false), reader(false, false);
    stuckEvents.attach(stuck);
    readerEvents.attach(reader);
    // Opened only, so it never reads.
    ASSERT_EQ(stuck.open(kName), 0);
    introduce(stuck, serverEvents, "stuck");
    startClient(reader);
    introduce(reader, serverEvents, "reader");

    const std::string message = pattern(8 << 20, 3);
    long written = -1;
    auto sending = std::async(std::launch::async, [&] { return sendText(server, nullptr, message, written); });
    // Kept and asserted further down. An ASSERT here would leave the test while the send still
    // waits for the stuck client, and the future's destructor would then wait as well.
    const bool arrived = readerEvents.waitForBytes(message.size());
    // A wait of zero only asks for the state: the send is still running although the reader has
    // its whole copy.
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the stuck client cannot have taken 8 MiB";
    // Its peer going away ends the broadcast's wait for it.
    stuck.close();
    EXPECT_EQ(sending.wait_for(kWait), std::future_status::ready);
    // Losing one connection on the way does not make the broadcast fail.
    EXPECT_EQ(sending.get(), 0);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(readerEvents.allBytes(), message);
    // The count is the length of the message, not the sum over the connections.
    EXPECT_EQ(written, static_cast<long>(message.size()));
}

// The setting is read from the environment once per process, so each value
// is tried in a child process running this case with the value set.
TEST(PipeSettings, MaxClientsFromTheEnvironment)
{
    // Marks the child and carries the count it should find. Without it the child would start
    // children of its own.
    constexpr const char* kExpected = "KMO_TEST_EXPECTED_MAX_CLIENTS";
    if (const char* expected = std::getenv(kExpected)) {
        // In the child: the count is read for the first time here, with the variable already set.
        EXPECT_EQ(FComGetPipeMaxClients(), std::atol(expected));
        return;
    }
    // Unlike the setter, which cuts 70000 to 65536, a value from the environment that is out of
    // range falls back to 64. So does one with trailing text, such as 12x.
    const struct {
        const char* value;  // null: unset
        long expected;
    } cases[] = {{"3", 3},    {"65536", 65536}, {"0", 64},      {"65537", 64},
                 {"-5", 64},  {"12x", 64},      {nullptr, 64},  {"99999999999999999999", 64}};
    const std::string filter = "--gtest_filter=PipeSettings.MaxClientsFromTheEnvironment";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            // 21 is the length of the name with its equals sign. An inherited entry is left out,
            // so that the unset case is really unset and the variable never appears twice.
            if (std::strncmp(*entry, "KMO_PIPE_MAX_CLIENTS=", 21) != 0) {
                environment.emplace_back(*entry);
            }
        }
        if (c.value != nullptr) {
            environment.push_back(std::string("KMO_PIPE_MAX_CLIENTS=") + c.value);
        }
        environment.push_back(std::string(kExpected) + "=" + std::to_string(c.expected));
        // The pointers are collected only when the list is complete, because a later push_back
        // could move the strings they point into.
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        // The argument array wants writable characters, hence a string of its own and not the
        // literal.
        std::string self = "/proc/self/exe";
        std::vector<char*> argv = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Hides the child's test report; its standard error still shows.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The test program exits with a status other than 0 when an expectation failed in the
        // child.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read another count";
    }
}

// Checks how the prefix and a path are joined. The variable is read on each call, which the tests
// above rely on when they change it between opens.
TEST(SysRoot, PrefixComesFromTheEnvironment)
{
    struct Case {
        const char* prefix;  // null: unset
        const char* absolute;
        const char* expected;
    };
    // Slashes at the end of the prefix are dropped, so "/tmp/root//" and "/run/x" give
    // "/tmp/root/run/x". A path that does not begin with a slash is returned as it is.
    const Case cases[] = {
        {nullptr, "/run/kalmo/pipes", "/run/kalmo/pipes"},
        {"", "/run/kalmo/pipes", "/run/kalmo/pipes"},
        {"/tmp/root", "/run/kalmo/pipes", "/tmp/root/run/kalmo/pipes"},
        {"/tmp/root//", "/run/x", "/tmp/root/run/x"},
        {"/tmp/root", "relative/x", "relative/x"},
    };
    const char* saved = std::getenv(FSysRoot::EnvironmentVariable);
    // Copied now, because the setenv and unsetenv calls in the loop may invalidate the pointer
    // that getenv returned.
    const std::string keep = saved ? saved : "";
    for (const Case& c : cases) {
        if (c.prefix) {
            ::setenv(FSysRoot::EnvironmentVariable, c.prefix, 1);
        } else {
            ::unsetenv(FSysRoot::EnvironmentVariable);
        }
        EXPECT_EQ(std::string(FSysRoot::path(c.absolute).c_str()), c.expected) << (c.prefix ? c.prefix : "unset");
    }
    // Only whether the pointer was null is used here, to tell a variable that was set from one
    // that was not; its text comes from the copy.
    if (saved) {
        ::setenv(FSysRoot::EnvironmentVariable, keep.c_str(), 1);
    } else {
        ::unsetenv(FSysRoot::EnvironmentVariable);
    }
}
