// The session's data channels against the scripted packager: queuing and
// the drain under the granted credit, the SessionSendData pieces, job
// reports, release, the credit replies, reading the receive FIFOs, the
// per-sender bound, and the flow-control queries with the ready-to-send
// passes.

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "FComScriptedTransporter.h"
#include "PeerProcess.h"
#include "channel_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// The generator is seeded by the caller and its sequence is fixed by the C++ standard, so a seed
// gives the same bytes on every run. Zero bytes can occur, which is why lengths travel separately.
std::string bytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(random() & 0xFF);
    }
    return out;
}

// The length is only what the header declares; the caller has to pass content of that same size to
// receive().
std::string dataXml(int sender, int channel, size_t length)
{
    return "<SessionData><iSourceClientId>" + std::to_string(sender) + "</iSourceClientId><iChannelId>" +
           std::to_string(channel) + "</iChannelId><iDataLen>" + std::to_string(length) + "</iDataLen></SessionData>";
}

bool logged(const RecordingLogBook& book, const std::string& text)
{
    for (const auto& line : book.lines()) {
        for (const auto& item : line) {
            if (item.find(text) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// Starts the service before attaching it and expects it to be running once both are done. The
// journal is passed by reference and in these tests is declared after the session, so it dies
// first; that is why they detach the services before returning.
FReference<ChannelService> running(ScriptedSession& s, const std::string& name, unsigned int guid, int channel,
                                   unsigned int priority, Journal& journal)
{
    FReference<ChannelService> service(new ChannelService(name, guid, channel, priority, journal));
    service->start();
    s.session->attachService(service);
    EXPECT_EQ(service->State(), FComSessionService::ServiceRunning);
    return service;
}

// --- Queuing and draining -------------------------------------------------------

TEST(SessionChannels, SendDataOnlyInSessionAndEmptyDataQueuesNothing)
{
    // The job starts as -7, a value sendData would not give, so a refused call is seen to leave it
    // untouched. In session, a length of 0 or -5 is accepted and comes back as the job number,
    // with nothing queued.
    struct Case {
        const char* name;
        S::StateType state;
        long length;
        bool result;
        int job;
    };
    const std::vector<Case> cases = {
        {"joining", S::StateJoining, 10, false, -7}, {"offline", S::StateOffline, 10, false, -7},
        {"leaving", S::StateLeaving, 10, false, -7}, {"empty in session", S::StateOnline, 0, true, 0},
        {"negative in session", S::StateOnline, -5, true, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = joinedSession(0);
        s.session->updateState(c.state);
        int job = -7;
        EXPECT_EQ(s.session->sendData(2, 3, "0123456789", c.length, &job, 0), c.result);
        EXPECT_EQ(job, c.job);
        EXPECT_EQ(s.session->LocalSendBufferSize(12), 0);
        // No piece was numbered, and an id that is not in the queue counts as completed.
        EXPECT_TRUE(s.session->isCompleted(1));
    }
}

TEST(SessionChannels, PiecesJobsAndTheCreditOfEachPass)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    auto service = running(s, "a", 1, 3, 6, journal);
    const std::string data = bytes(120000, 1);
    int job = 0;
    ASSERT_TRUE(s.session->sendData(2, 3, data.data(), static_cast<long>(data.size()), &job, 6));
    // The returned job is that of the last piece. 120000 bytes make three, as pieces of 50000,
    // 50000 and 20000 would, numbered 1 to 3. With no credit they all stay queued.
    EXPECT_EQ(job, 3);
    // The size counts the bytes queued at priorities up to the argument, so data at priority 6 are
    // absent for 5 and present for 6.
    EXPECT_EQ(s.session->LocalSendBufferSize(5), 0);
    EXPECT_EQ(s.session->LocalSendBufferSize(6), 120000);
    EXPECT_EQ(s.session->getBufferSize(12), 120000);
    for (int id : {1, 2, 3}) {
        EXPECT_FALSE(s.session->isCompleted(id));
    }
    EXPECT_TRUE(s.session->isCompleted(4));
    EXPECT_TRUE(sentData(*s.packager).empty());

    // 1000 of credit: one pass of (1000 & ~15) - 4 bytes; 12 are left.
    receive(s, creditXml(true, "-1000"));
    std::vector<SentData> sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].declared, 988);
    EXPECT_EQ(sent[0].target, 2);
    EXPECT_EQ(sent[0].channel, 3);
    // 1000 rounds down to 992, less 4 is 988, and only those content bytes are charged. The 12
    // left round down to 0, so no second pass follows.
    EXPECT_EQ(s.session->AvailableBufferSize(), 12);
    EXPECT_TRUE(logged(*s.book, "Buffer-size changed:"));
    EXPECT_FALSE(s.session->isCompleted(1));

    receive(s, creditXml(true, "-2000000"));
    sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 2u);
    // The remaining 120000 - 988 = 119012 bytes go as one message, so a message may span the end
    // of job 1 and all of jobs 2 and 3.
    EXPECT_EQ(sent[1].declared, 119012);
    EXPECT_EQ(sent[0].content + sent[1].content, data);
    // The new credit adds to the 12 left over, which gives 2000012 before the second message is
    // charged.
    EXPECT_EQ(s.session->AvailableBufferSize(), 2000012 - 119012);
    for (int id : {1, 2, 3}) {
        EXPECT_TRUE(s.session->isCompleted(id));
    }
    // Job 1 went in both passes and is reported after each.
    EXPECT_EQ(journal.starting("a job"), (std::vector<std::string>{"a job 1", "a job 1", "a job 2", "a job 3"}));
    s.session->detachAllServices();
}

TEST(SessionChannels, MessagesHoldAtMostAMillionBytes)
{
    ScriptedSession s = joinedSession(10000000);
    const std::string data = bytes(2500000, 2);
    int job = 0;
    ASSERT_TRUE(s.session->sendData(4, 9, data.data(), static_cast<long>(data.size()), &job, 2));
    // 2500000 bytes in pieces of 50000 make 50 jobs. Credit is at hand, so they leave without
    // waiting for a reply, and messages are filled across piece boundaries up to the limit.
    EXPECT_EQ(job, 50);
    const std::vector<SentData> sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].declared, 1000000);
    EXPECT_EQ(sent[1].declared, 1000000);
    EXPECT_EQ(sent[2].declared, 500000);
    EXPECT_EQ(sent[0].content + sent[1].content + sent[2].content, data);
    EXPECT_EQ(s.session->AvailableBufferSize(), 10000000 - 2500000);
    EXPECT_EQ(s.session->LocalSendBufferSize(12), 0);
}

TEST(SessionChannels, InterleavedTargetsGoOnePerPassInQueueOrder)
{
    ScriptedSession s = joinedSession(0);
    // Queued without credit, so that one reply drains all three. A pass gathers only what stands
    // together for one target: "cc" is not joined to "aa", because "bb" lies between them.
    s.session->sendData(2, 3, "aa", 2, nullptr, 1);
    s.session->sendData(3, 3, "bb", 2, nullptr, 1);
    s.session->sendData(2, 3, "cc", 2, nullptr, 1);
    receive(s, creditXml(true, "-1000"));
    const std::vector<SentData> sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, 2);
    EXPECT_EQ(sent[0].content, "aa");
    EXPECT_EQ(sent[1].target, 3);
    EXPECT_EQ(sent[2].target, 2);
    EXPECT_EQ(sent[2].content, "cc");
}

TEST(SessionChannels, AFailedSendLosesItsChunkAndLeavesTheRestQueued)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    auto service = running(s, "a", 1, 3, 6, journal);
    int first = 0, second = 0;
    s.session->sendData(2, 3, "lost", 4, &first, 0);
    s.session->sendData(5, 3, "kept", 4, &second, 0);
    // The pass takes "lost" out of the queue before the send is refused, so its job counts as
    // completed although the service never hears of it. The drain then stops, which is what keeps
    // the second job queued.
    s.packager->refuseSends(true);
    receive(s, creditXml(true, "-1000"));
    EXPECT_TRUE(s.session->isCompleted(first));
    EXPECT_FALSE(s.session->isCompleted(second));
    EXPECT_TRUE(journal.starting("a job").empty());
    s.packager->refuseSends(false);
    // Any returned credit starts another drain. Even alone, 16 leaves 16 - 4 = 12 usable bytes,
    // enough for the four of "kept".
    receive(s, creditXml(true, "-16"));
    const std::vector<SentData> sent = sentData(*s.packager);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, 5);
    EXPECT_EQ(sent[0].content, "kept");
    EXPECT_EQ(journal.starting("a job"), (std::vector<std::string>{"a job " + std::to_string(second)}));
    s.session->detachAllServices();
}

// Joined without a usable client-to-client key, the encryptor lets nothing
// through: nothing goes out, neither in clear nor as empty messages, and the
// credit stays.
TEST(SessionChannels, AnEncryptorWithoutAKeySendsNothing)
{
    FComSessionTiming timing = shortTiming(600000);
    timing.readyToSendMs = 600000;
    ScriptedSession s = makeScriptedSession(timing);
    s.session->updateState(S::StateOffline);
    s.session->updateState(S::StateJoining);
    s.session->setIdentity(11, 0, 0);
    // The reply carries a session key but no client-to-client key, while encryption between
    // clients stays on, as the assertion below confirms.
    receive(s, "<SessionConnectReply><base><bSuccess>true</bSuccess></base><iSessionKey>22</iSessionKey>"
               "<iClientId>1</iClientId><iMaxSendBuffer>10000</iMaxSendBuffer></SessionConnectReply>");
    s.session->updateState(S::StateOnline);
    ASSERT_TRUE(s.session->UseClient2ClientEncryption());
    s.packager->clearSent();
    int job = 0;
    ASSERT_TRUE(s.session->sendData(2, 3, "secret", 6, &job, 6));
    EXPECT_TRUE(sentData(*s.packager).empty());
    EXPECT_EQ(s.session->AvailableBufferSize(), 10000);
    // Completed means no longer queued, not delivered: the piece was dropped without a message and
    // without being charged.
    EXPECT_TRUE(s.session->isCompleted(job));
}

TEST(SessionChannels, ReleasingTheSessionDataCompletesEveryJobUnreported)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    auto service = running(s, "a", 1, 3, 6, journal);
    int job = 0;
    // 70000 bytes make two jobs, and with no credit both are still queued when the session data
    // are released.
    s.session->sendData(2, 3, bytes(70000, 3).data(), 70000, &job, 4);
    ASSERT_EQ(job, 2);
    s.session->releaseSessionData();
    EXPECT_TRUE(s.session->isCompleted(1));
    EXPECT_TRUE(s.session->isCompleted(2));
    EXPECT_EQ(s.session->LocalSendBufferSize(12), 0);
    // The release drops the grant along with the queue, so a later session cannot start from the
    // old maximum.
    EXPECT_EQ(s.session->MaxBufferSize(), 0u);
    EXPECT_TRUE(journal.starting("a job").empty());
    s.session->detachAllServices();
}

// Starts from 100 each time. Only a successful reply with a negative value adds credit, so -50
// gives 150 while a failing reply or a positive value leaves 100.
TEST(SessionChannels, CreditRepliesAddOnlyReturnedCreditAndSaturate)
{
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        int available;
    };
    const std::vector<Case> cases = {
        {"returned", {creditXml(true, "-50")}, 150},
        {"failing reply", {creditXml(false, "-50")}, 100},
        {"positive value", {creditXml(true, "50")}, 100},
        {"most negative", {creditXml(true, "-2147483648")}, INT_MAX},
        {"twice the largest", {creditXml(true, "-2147483647"), creditXml(true, "-2147483647")}, INT_MAX},
        {"buffer info", {"<SessionBufferInfo><iMyBufSize>-25</iMyBufSize></SessionBufferInfo>"}, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = joinedSession(100);
        for (const std::string& reply : c.replies) {
            receive(s, reply);
        }
        EXPECT_EQ(s.session->AvailableBufferSize(), c.available);
    }
}

// --- Receive FIFOs ----------------------------------------------------------------

TEST(SessionChannels, ReadingTheReceiveFifos)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    auto service = running(s, "a", 1, 3, 6, journal);
    const std::string first = bytes(300, 4), second = bytes(500, 5);
    receive(s, dataXml(5, 3, 300), first);
    receive(s, dataXml(5, 3, 500), second);
    // The last number is everything waiting in the FIFO, not the size of the latest message: 300,
    // then 300 + 500.
    EXPECT_EQ(journal.starting("a data"), (std::vector<std::string>{"a data 5 300", "a data 5 800"}));

    std::string out(801, '\0');
    // One byte more than is waiting fails and takes nothing, so the size is still 800 afterwards.
    EXPECT_FALSE(s.session->receiveData(5, 3, out.data(), 801));
    EXPECT_EQ(s.session->getDataSize(5, 3), 800);
    const void* peek = nullptr;
    // A peek leaves the data in place; the read of 800 further down still gets both messages,
    // across the border between them.
    ASSERT_TRUE(s.session->peekData(5, 3, &peek, 800));
    EXPECT_EQ(std::string(static_cast<const char*>(peek), 300), first);
    EXPECT_FALSE(s.session->peekData(5, 3, &peek, 801));
    // A read of zero bytes succeeds on a known FIFO and consumes nothing.
    EXPECT_TRUE(s.session->receiveData(5, 3, out.data(), 0));
    ASSERT_TRUE(s.session->receiveData(5, 3, out.data(), 800));
    EXPECT_EQ(out.substr(0, 800), first + second);
    EXPECT_EQ(s.session->getDataSize(5, 3), 0);

    // The binary form appends everything waiting for a negative length.
    receive(s, dataXml(5, 3, 300), first);
    // Starts with two bytes of its own to show that reading appends: 2 + 300 = 302. The second
    // read finds the FIFO empty, succeeds and adds nothing.
    TFBinary<unsigned char> binary(reinterpret_cast<const unsigned char*>("xy"), 2);
    ASSERT_TRUE(s.session->receiveData(5, 3, binary, -1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(binary.Data()), static_cast<size_t>(binary.Size())),
              "xy" + first);
    EXPECT_TRUE(s.session->receiveData(5, 3, binary, -1));
    EXPECT_EQ(binary.Size(), 302);

    // An unknown pair: no peek until asked about, then an empty FIFO.
    EXPECT_FALSE(s.session->peekData(9, 9, &peek, 0));
    // Unlike the known but empty FIFO above, an unknown pair fails even for zero bytes. Asking for
    // its size is what creates the FIFO, so the same peek succeeds after getDataSize.
    EXPECT_FALSE(s.session->receiveData(9, 9, out.data(), 0));
    EXPECT_EQ(s.session->getDataSize(9, 9), 0);
    EXPECT_TRUE(s.session->peekData(9, 9, &peek, 0));
    s.session->detachAllServices();
}

TEST(SessionChannels, DataNotificationsByChannel)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    // One service on channel 3, one on 5 and one on 0, so each message below shows who is told and
    // in what order.
    auto a = running(s, "a", 1, 3, 6, journal);
    auto b = running(s, "b", 2, 5, 6, journal);
    auto c = running(s, "c", 3, 0, 6, journal);
    journal.clear();
    // Only the service of that channel is called, first with the notification and then with the
    // data; a service on channel 0 does not hear other channels.
    receive(s, dataXml(7, 3, 4), "abcd");
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"a notify 7 3 4", "a data 7 4"}));
    journal.clear();
    // A message on channel 0 is announced to all three services, but only the one whose own
    // channel is 0 gets the data call.
    receive(s, dataXml(7, 0, 2), "ab");
    EXPECT_EQ(journal.lines(),
              (std::vector<std::string>{"a notify 7 0 2", "b notify 7 0 2", "c notify 7 0 2", "c data 7 2"}));
    journal.clear();
    // The tunnel's channel is kept from the services altogether: no hook runs and no FIFO fills.
    receive(s, dataXml(7, FComSessionTunnel::iTunnelChannelId, 2), "tt");
    EXPECT_TRUE(journal.lines().empty());
    EXPECT_EQ(s.session->getDataSize(7, FComSessionTunnel::iTunnelChannelId), 0);
    s.session->detachAllServices();
}

TEST(SessionChannels, AFifoPastItsBoundDropsThatSenderUntilRelease)
{
    // The bound is static and shared by all sessions, so it must be put back at the end, after the
    // block has destroyed this test's session.
    S::setChannelBufferMaxLength(1000);
    {
        ScriptedSession s = joinedSession(0);
        Journal journal;
        auto service = running(s, "a", 1, 3, 6, journal);
        receive(s, dataXml(5, 3, 600), bytes(600, 6));
        receive(s, dataXml(6, 3, 100), bytes(100, 7));
        journal.clear();
        // 600 + 401 = 1001 passes the bound of 1000. The 600 already waiting are thrown away as
        // well, and the 10 bytes that follow are refused although they would fit. Sender 6 keeps
        // its 100.
        receive(s, dataXml(5, 3, 401), bytes(401, 8));
        receive(s, dataXml(5, 3, 10), bytes(10, 9));
        EXPECT_EQ(s.session->getDataSize(5, 3), 0);
        EXPECT_EQ(s.session->getDataSize(6, 3), 100);
        EXPECT_TRUE(journal.lines().empty());
        size_t lines = 0;
        for (const auto& line : s.book->lines()) {
            // The second item is searched only if the line has one. Two messages were dropped, but
            // the bound is logged once.
            lines += line.size() > 1 && line[1].find("past the buffer bound") != std::string::npos;
        }
        EXPECT_EQ(lines, 1u);
        // Exactly at the bound is kept.
        receive(s, dataXml(6, 3, 900), bytes(900, 10));
        EXPECT_EQ(s.session->getDataSize(6, 3), 1000);

        // The release forgets that sender 5 was dropped; with an identity set again, its next 10
        // bytes are kept.
        s.session->releaseSessionData();
        s.session->setIdentity(11, 22, 1);
        receive(s, dataXml(5, 3, 10), bytes(10, 11));
        EXPECT_EQ(s.session->getDataSize(5, 3), 10);
        s.session->detachAllServices();
    }
    // Zero selects the default bound, 256 * 1024 * 1024 = 268435456 bytes.
    S::setChannelBufferMaxLength(0);
    EXPECT_EQ(S::ChannelBufferMaxLength(), 256L * 1024 * 1024);
}

TEST(SessionChannels, ProvenTunnelDataFillTheSameFifosAndOthersNone)
{
    ScriptedSession s = joinedSession(0);
    Journal journal;
    auto service = running(s, "a", 1, 3, 6, journal);
    receive(s, dataXml(5, 3, 2), "ab");
    // This string hides the bytes() helper for the rest of the test. The argument and its copies
    // point into it, so it has to live until the last raise.
    const std::string bytes = "cde";
    FComSessionTunnel::DataReceivedArg arg;
    arg.data = reinterpret_cast<const unsigned char*>(bytes.data());
    arg.length = 3;
    arg.channelId = 3;
    arg.clientId = 5;
    arg.path = FComSessionTunnel::ConnForwarding;
    arg.proven = true;
    // Raised on this thread and finished on return, so the journal can be read at once. The three
    // bytes join the two that came through the session, for a total of 5.
    s.tunnel->DataReceived.raise(s.tunnel, arg);
    EXPECT_EQ(journal.starting("a data"), (std::vector<std::string>{"a data 5 2", "a data 5 5"}));
    // From a relay or a direct link the sender is the packet's own claim:
    // nothing reaches the FIFO nor the service.
    for (int path : {FComSessionTunnel::ConnTunnel, FComSessionTunnel::ConnDirect}) {
        FComSessionTunnel::DataReceivedArg claimed = arg;
        claimed.path = path;
        claimed.proven = false;
        s.tunnel->DataReceived.raise(s.tunnel, claimed);
    }
    EXPECT_EQ(journal.starting("a data"), (std::vector<std::string>{"a data 5 2", "a data 5 5"}));
    EXPECT_EQ(s.session->getDataSize(5, 3), 5);
    std::string out(5, '\0');
    ASSERT_TRUE(s.session->receiveData(5, 3, out.data(), 5));
    EXPECT_EQ(out, "abcde");
    // The tunnel's readiness wakes the ready-to-send thread for a pass (its
    // own period is far off here).
    journal.clear();
    // The grant is zero and readiness needs credit above half the grant, so without this change
    // the woken thread would have no pass to make.
    s.session->changeAvailableBufferSize(100);
    FComSessionTunnel::ReadyToSendArg ready;
    s.tunnel->ReadyToSend.raise(s.tunnel, ready);
    // The pass runs on the ready-to-send thread, so the test has to wait for its journal line
    // instead of reading it straight away.
    EXPECT_TRUE(waitUntil([&] { return !journal.starting("a rts").empty(); }, 20000));
    s.session->detachAllServices();
}

// --- Flow control -----------------------------------------------------------------

TEST(SessionChannels, CanSendDataLimits)
{
    FRef<FTest::FComTransporterScript> script(new FTest::FComTransporterScript("queue", false));
    // Each row fills one limit and leaves the others free, so a false answer points at that limit.
    // The rows come in pairs on either side of a threshold where one exists.
    struct Case {
        const char* name;
        int grant;
        int availableChange;
        long queued;      // bytes in the transporter's queue
        int slotBytes;    // unconfirmed slot bytes
        bool waitingAt4;  // 10 bytes queued at priority 4
        std::vector<bool> canAt;  // canSendData(0), (3), (4), (12), checkSendBuffer()
    };
    const std::vector<Case> cases = {
        {"all free", 1000, 0, 0, 0, false, {true, true, true, true, true}},
        {"queue 200", 1000, 0, 200, 0, false, {true, true, true, true, true}},
        {"queue 201", 1000, 0, 201, 0, false, {false, false, false, false, true}},
        {"queue 321", 1000, 0, 321, 0, false, {false, false, false, false, false}},
        {"half the grant", 1000000, -500000, 0, 0, false, {false, false, false, false, false}},
        {"one above half", 1000000, -499999, 0, 0, false, {true, true, true, true, true}},
        {"119,999 slot bytes", 1000, 0, 0, 119999, false, {true, true, true, true, true}},
        {"120,000 slot bytes", 1000, 0, 0, 120000, false, {false, false, false, false, false}},
        {"10 bytes at priority 4", 20, -5, 0, 0, true, {true, true, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s = joinedSession(c.grant);
        FTest::FComScriptedTransporter transporter(script);
        s.packager->setTransporter(&transporter);
        if (c.availableChange != 0) {
            // Must come before the send below; with the full 20 of credit the ten bytes would
            // leave at once.
            s.session->changeAvailableBufferSize(c.availableChange);
        }
        transporter.send(reinterpret_cast<const unsigned char*>(bytes(static_cast<size_t>(c.queued), 1).data()),
                         c.queued);
        s.session->addUnconfirmedSlotBytes(c.slotBytes);
        if (c.waitingAt4) {
            s.session->sendData(2, 3, "0123456789", 10, nullptr, 4);
            ASSERT_EQ(s.session->LocalSendBufferSize(4), 10);
        }
        const std::vector<bool> can = {s.session->canSendData(0), s.session->canSendData(3),
                                       s.session->canSendData(4), s.session->canSendData(12),
                                       s.session->checkSendBuffer()};
        EXPECT_EQ(can, c.canAt);
        // Whatever else is full, this form asks for the state alone.
        EXPECT_TRUE(s.session->canSendData(2, 3, 1000, 0));
        // Leaving the session refuses both forms, including the one that has just ignored every
        // full buffer.
        s.session->updateState(S::StateOffline);
        EXPECT_FALSE(s.session->canSendData(2, 3, 1000, 0));
        EXPECT_FALSE(s.session->canSendData(0));
        // The transporter is declared after the session and dies first, so the packager must let
        // go of it here.
        s.packager->setTransporter(nullptr);
    }
}

TEST(SessionChannels, VideoQueueLimit)
{
    // The grant is zero and video may still be sent, so only the fast queue limits it. Exactly
    // 10000 is still allowed.
    ScriptedSession s = joinedSession(0);
    s.packager->setFastQueueSize(10000);
    EXPECT_TRUE(s.session->canSendVideoData());
    s.packager->setFastQueueSize(10001);
    EXPECT_FALSE(s.session->canSendVideoData());
}

TEST(SessionChannels, ReadyToSendRotatesAndSkipsBusyPriorities)
{
    ScriptedSession s = joinedSession(20);
    Journal journal;
    auto a = running(s, "a", 1, 3, 0, journal);
    auto b = running(s, "b", 2, 4, 1, journal);
    auto c = running(s, "c", 3, 5, 2, journal);
    // Leaves 15 of 20: enough to count as ready, yet too little for a pass, so the ten bytes at
    // priority 4 stay queued through all five calls.
    s.session->changeAvailableBufferSize(-5);
    s.session->sendData(2, 3, "0123456789", 10, nullptr, 4);
    std::vector<std::string> firsts;
    for (int call = 0; call < 5; ++call) {
        journal.clear();
        s.session->notifyReadyToSend();
        // An empty prefix matches every journal line, from which the passes are then picked.
        const std::vector<std::string> passes = journal.starting("");
        std::vector<std::string> rts;
        for (const std::string& line : passes) {
            if (line.find(" rts ") != std::string::npos) {
                rts.push_back(line);
            }
        }
        ASSERT_EQ(rts.size(), 12u);  // priorities 0 to 3, three services each
        firsts.push_back(rts[0].substr(0, 1));
        // Every priority starts at the same service; 4 and above have data waiting.
        for (size_t i = 0; i < rts.size(); ++i) {
            EXPECT_EQ(rts[i / 3 * 3].substr(0, 1), rts[0].substr(0, 1));
            // The line ends in the priority, and one character is enough because only 0 to 3
            // occur.
            EXPECT_EQ(rts[i].substr(rts[i].size() - 1), std::to_string(i / 3));
        }
        // The tunnel forwards over the session, so it hears the same passes.
        EXPECT_EQ(journal.starting("a tunnel").size(), 4u);
        // Each service's own priority reaches its short hook.
        EXPECT_EQ(journal.starting("a ready").size(), 1u);
        EXPECT_EQ(journal.starting("c ready").size(), 1u);
    }
    // Each call starts one service further along and wraps after the third.
    EXPECT_EQ(firsts, (std::vector<std::string>{"a", "b", "c", "a", "b"}));

    journal.clear();
    s.session->notifyReallyReadyToSend();
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{}));  // priority 6 has data waiting
    s.session->changeAvailableBufferSize(1000);               // the 10 bytes go
    journal.clear();
    s.session->try2senddata();
    s.session->notifyReallyReadyToSend();
    // With the queue empty, each service is told once. Only the sum is checked, so the order may
    // differ.
    EXPECT_EQ(journal.starting("a really").size() + journal.starting("b really").size() +
                  journal.starting("c really").size(),
              3u);
    s.session->detachAllServices();
}

}  // namespace
