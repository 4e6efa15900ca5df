// Channel data between real clients through the loopback server over TCP:
// streams on two channels at three priorities with the server returning
// credit at once, late and in batches; credit withheld and returned;
// client-to-client encryption seen from the server; and the faults of the
// credit replies.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "FLogFile.h"
#include "FLogMem.h"
#include "LoopbackSessionChannels.h"
#include "channel_stream_service.h"
#include "channel_support.h"
#include "session_meetings_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;
using Channels = LoopbackSessionChannels;

// Runs whole clients against the loopback server and checks that channel data arrives complete, in
// order, encrypted and within the credit the server grants. A room joins its clients to one
// session and gives each two running stream services; tests send through one member's service and
// read byte counts and running hashes at another's. Server switches return, withhold or falsify
// credit, or break links, while waits poll for the effect. Echo round trips serve as a fence where
// a test has to know that earlier traffic was handled. Tearing a room down also checks that the
// server saw no violations.
struct Member {
    MeetingClient* client = nullptr;
    int id = 0;
    std::vector<FReference<StreamService>> services;  // channels 10 and 11
};

// A room whose clients join one session, with the server's data channels on
// every link and two stream services per client.
class ChannelRoom {
public:
    // receivePairs: the clients' bound on (channel, sender) pairs; 0 keeps
    // the default.
    ChannelRoom(int grant, size_t count, long receivePairs = 0) : channels(room.meetings.channels())
    {
        // The bound goes into the room's timing before the first client connects; the test on
        // thousands of channels reads it back from a client's own timing.
        if (receivePairs > 0) {
            room.timing.maxReceivePairs = receivePairs;
        }
        LoopbackSessionMeetings::JoinScript script;
        // The grant is the send credit of each client: a sender can have at most this many bytes
        // out until the server returns some.
        script.maxSendBuffer = grant;
        room.meetings.setJoinScript(script);
        // Declared outside the loop so that one variable passes through every enter call; inside,
        // each client would start again from 0.
        int sessionId = 0;
        for (size_t i = 0; i < count; ++i) {
            MeetingClient& client = room.connect();
            EXPECT_TRUE(room.enter(client, sessionId));
            // The reference is used only within this round, because the next emplace_back may move
            // the vector's elements.
            Member& member = members.emplace_back();
            member.client = &client;
            member.id = client.session->ClientId();
            // Service numbers run on over the clients: the first gets 1 and 2, the second 3 and 4.
            unsigned int n = static_cast<unsigned int>(i * 2 + 1);
            // The order fixes the indexes used by the tests: services[0] is channel 10 at priority
            // 6, services[1] is channel 11 at priority 0.
            for (const auto& [channel, priority] : {std::pair<int, unsigned>(10, 6), std::pair<int, unsigned>(11, 0)}) {
                FReference<StreamService> service(new StreamService(n++, channel, priority));
                service->start();
                client.session->attachService(service);
                EXPECT_EQ(service->State(), FComSessionService::ServiceRunning);
                member.services.push_back(service);
            }
        }
    }
    ~ChannelRoom()
    {
        // Comparing with an empty list, instead of asking for emptiness, makes a failure print the
        // violations themselves. Every test that builds a room gets this check without asking for
        // it.
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        for (Member& member : members) {
            member.client->session->detachAllServices();
        }
        // The layers drop their channels only after all services are detached, so the order of
        // these two loops matters.
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
    }

    // The room has to stay the first member: the channels reference is bound to a part of it, and
    // members are initialised in order of declaration. It is also destroyed last, after the
    // entries that point to its clients.
    MeetingRoom room;
    Channels& channels;
    std::vector<Member> members;
};

struct Plan {
    int sender;  // member index
    int target;  // member index
    size_t service;
    unsigned int priority;
    size_t bytes;
};

// Every byte arrives once and in order per (channel, sender): the receiver's
// hash over all it read equals the hash over what was queued for it.
void runPlans(ChannelRoom& r, const std::vector<Plan>& plans, unsigned seedBase)
{
    // Holds the byte count and the running hash expected for each stream. The hash depends on
    // order, so swapped messages fail even when the count is right.
    std::map<std::tuple<int, int, size_t>, std::pair<uint64_t, uint64_t>> expected;  // (sender, target, service)
    std::vector<std::thread> senders;
    std::mutex lock;
    for (size_t m = 0; m < r.members.size(); ++m) {
        // One thread per sender walks the plans in their listed order, so each stream is queued in
        // the order in which its hash grows. The index is captured by value because the loop goes
        // on changing it while the threads run.
        senders.emplace_back([&, m] {
            // Each member's seeds start 1000 apart and go up by one per message. With base 7,
            // member 0 uses 8, 9 and so on, and member 1 starts at 1008, so a message delivered to
            // the wrong reader changes the hash.
            unsigned seed = seedBase + static_cast<unsigned>(m) * 1000;
            for (const Plan& plan : plans) {
                if (plan.sender != static_cast<int>(m)) {
                    continue;
                }
                const std::string bytes = pattern(plan.bytes, ++seed);
                EXPECT_TRUE(r.members[m].services[plan.service]->send(r.members[plan.target].id, bytes, plan.priority));
                std::lock_guard<std::mutex> guard(lock);
                // The start values are used only on a stream's first message; later ones find the
                // entry and extend it. The lock is needed because all senders insert into the same
                // map.
                auto& e = expected.try_emplace({static_cast<int>(m), plan.target, plan.service},
                                               0, 14695981039346656037ull)
                              .first->second;
                e.first += bytes.size();
                e.second = Channels::fnv(e.second, bytes);
            }
        });
    }
    // After the joins nobody writes to the map any more, so the loop below reads it without the
    // lock.
    for (std::thread& t : senders) {
        t.join();
    }
    for (const auto& [key, want] : expected) {
        const auto& [sender, target, service] = key;
        StreamService& reader = *r.members[target].services[service];
        const int from = r.members[sender].id;
        SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(r.members[target].id) + " service " +
                     std::to_string(service));
        const auto wantBytes = want.first;
        // Waiting for at least the wanted count lets surplus bytes end the wait too; the exact
        // comparison after it then reports a repeat as such and not as a timeout.
        EXPECT_TRUE(r.channels.waitFor([&] { return reader.received()[from].bytes >= wantBytes; }, 120000));
        const auto got = reader.received()[from];
        EXPECT_EQ(got.bytes, want.first);
        EXPECT_EQ(got.hash, want.second);
    }
    // Arrival at the reader is not enough: the sending side must also have heard of the end of
    // every job it queued.
    for (Member& member : r.members) {
        for (auto& service : member.services) {
            EXPECT_TRUE(r.channels.waitFor([&] { return service->jobsDone(); }, 60000));
        }
    }
}

std::vector<Plan> mixedPlans(size_t members, size_t perPair)
{
    std::vector<Plan> plans;
    // With four messages per pair, each pair gets each size once. As the service alternates too,
    // services[0] carries 1024 and 123457 bytes and services[1] carries 50000 and 700000.
    const size_t sizes[] = {1024, 50000, 123457, 700000};
    const unsigned int priorities[] = {0, 6, 10};
    // Messages of 1 KB to 700 KB, on both channels, at three priorities.
    size_t k = 0;
    for (size_t s = 0; s < members; ++s) {
        for (size_t t = 0; t < members; ++t) {
            if (s == t) {
                continue;
            }
            for (size_t i = 0; i < perPair; ++i, ++k) {
                // One priority per stream, so that its messages stay in order.
                const size_t service = k % 2;
                // The priority depends on sender, target and service but not on the message. From
                // 0 to 1, services[0] always uses index 1, priority 6, and services[1] index 2,
                // priority 10. If it varied per message, a more urgent one could overtake and
                // break the order the hash relies on.
                plans.push_back({static_cast<int>(s), static_cast<int>(t), service, priorities[(s + t + service) % 3],
                                 sizes[k % 4]});
            }
        }
    }
    return plans;
}

TEST(SessionChannelsLoopback, StreamsArriveWholeWhateverTheCreditReturn)
{
    struct Case {
        const char* name;
        Channels::Credit mode;
        int lateMs;
    };
    for (const Case& c : {Case{"at once", Channels::Credit::AtOnce, 0}, Case{"5 ms late", Channels::Credit::Late, 5},
                          Case{"in batches", Channels::Credit::Batched, 0}}) {
        SCOPED_TRACE(c.name);
        ChannelRoom r(262144, 4);
        r.channels.setCredit(c.mode, c.lateMs, 200000);
        if (c.mode == Channels::Credit::Batched) {
            // A batch below the grant always comes back.
            r.channels.setCredit(c.mode, 0, 100000);
        }
        // Four members give 12 ordered pairs, and four messages each make 48 plans, 12 per sending
        // thread.
        runPlans(r, mixedPlans(4, 4), 7);
        EXPECT_GT(r.channels.relayedMessages(), 0u);
    }
}

TEST(SessionChannelsLoopback, UrgentDataOvertakesALongStream)
{
    ChannelRoom r(65536, 2);
    StreamService& longReader = *r.members[1].services[0];
    StreamService& urgentReader = *r.members[1].services[1];
    // Atomic because the arrival callback that stores it need not run on the test's own thread.
    std::atomic<uint64_t> longAtUrgent{0};
    urgentReader.onArrival = [&](int, uint64_t) { longAtUrgent.store(longReader.received()[r.members[0].id].bytes); };
    const std::string longStream = pattern(4000000, 1);
    // 4,000,000 bytes are more than 61 times the grant, so most of the stream has to wait in the
    // sender's buffer for returned credit. That gives the second message, at priority 0, something
    // to overtake.
    ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, longStream, 10));
    ASSERT_TRUE(r.members[0].services[1]->send(r.members[1].id, "urgent", 0));
    EXPECT_TRUE(r.channels.waitFor([&] { return longReader.received()[r.members[0].id].bytes == longStream.size(); }));
    // Guards the next check: had the urgent message never arrived, the snapshot would still be 0
    // and the comparison would pass for no reason.
    EXPECT_GT(urgentReader.received()[r.members[0].id].bytes, 0u);
    EXPECT_LT(longAtUrgent.load(), longStream.size());
}

TEST(SessionChannelsLoopback, WithheldCreditStopsTheReadyToSendPasses)
{
    ChannelRoom r(65536, 2);
    r.channels.setCredit(Channels::Credit::Withheld);
    StreamService& sender = *r.members[0].services[0];
    const std::string bytes = pattern(300000, 2);
    ASSERT_TRUE(sender.send(r.members[1].id, bytes, 6));
    FComSessionTestDriver& session = *r.members[0].client->session;
    // The drain rounds credit down to a multiple of 16, so below 16 no stream byte can leave. The
    // 300,000 bytes are far above the grant and are sure to use it up.
    EXPECT_TRUE(r.channels.waitFor([&] { return session.AvailableBufferSize() < 16; }));
    EXPECT_FALSE(sender.canSendData());
    EXPECT_FALSE(session.canSendData(6));
    // No pass reaches the service while the credit is out.
    const int before = sender.m_readyCalls.load();
    // Called directly, so the unchanged counter is the result of a pass that was really attempted
    // and not of one that never started.
    session.notifyReadyToSend();
    EXPECT_EQ(sender.m_readyCalls.load(), before);
    EXPECT_LT(r.members[1].services[0]->received()[r.members[0].id].bytes, bytes.size());

    // The mode changes before the held credit is released. The other way round, data sent on the
    // released credit could find its own credit withheld again.
    r.channels.setCredit(Channels::Credit::AtOnce);
    r.channels.releaseCredit();
    EXPECT_TRUE(r.channels.waitFor(
        [&] { return r.members[1].services[0]->received()[r.members[0].id].bytes == bytes.size(); }));
    EXPECT_TRUE(r.channels.waitFor([&] { return sender.jobsDone(); }));
    // The same counter that had to stand still now has to move, which shows that the service is
    // called again once credit is back.
    EXPECT_TRUE(r.channels.waitFor([&] { return sender.m_readyCalls.load() > before; }, 20000));
}

TEST(SessionChannelsLoopback, TheServerSeesOnlyCiphertext)
{
    ChannelRoom r(65536, 2);
    ASSERT_TRUE(r.members[0].client->session->UseClient2ClientEncryption());
    // Switched on before the send, so that the server's record covers the stream from its first
    // byte.
    r.channels.setStreamHashes(true);
    const std::string bytes = pattern(5000, 3);
    ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, bytes, 6));
    StreamService& reader = *r.members[1].services[0];
    ASSERT_TRUE(r.channels.waitFor([&] { return reader.received()[r.members[0].id].bytes == bytes.size(); }));
    // The reader gets the plain text back, so the difference on the server's side below comes from
    // encryption and not from damaged data.
    EXPECT_EQ(reader.received()[r.members[0].id].head, bytes.substr(0, 64));
    const auto streams = r.channels.streams();
    const auto found = streams.find(Channels::StreamKey(r.members[0].id, r.members[1].id, 10));
    ASSERT_NE(found, streams.end());
    EXPECT_NE(found->second.head, bytes.substr(0, 64));
    // Only a lower bound: the encrypted form may be longer than the plain bytes but cannot leave
    // any of them out.
    EXPECT_GE(found->second.bytes, bytes.size());
    // What it relayed hashes otherwise than the plain bytes would.
    EXPECT_NE(found->second.hash, 14695981039346656037ull);
    EXPECT_NE(found->second.hash, Channels::fnv(14695981039346656037ull, bytes));
}

TEST(SessionChannelsLoopback, CreditReplyFaults)
{
    struct Case {
        const char* name;
        Channels::ReplyFault fault;
        // Chooses how the result is checked: a rise in credit can be waited for, but its absence
        // needs a fence after which nothing more can come.
        bool creditBack;
        int availableAfter;  // -1: whatever it is, not above the largest int
    };
    // Credit comes back as a negative number, so a positive one must not count. The most negative
    // value would add 2^31 to the 61,440 left, which does not fit the 32-bit credit, and the
    // expected result stops at the largest int.
    const std::vector<Case> cases = {
        {"failing reply adds nothing", Channels::ReplyFault::Failing, false, 65536 - 4096},
        {"positive value adds nothing", Channels::ReplyFault::Positive, false, 65536 - 4096},
        {"most negative saturates", Channels::ReplyFault::MostNegative, true, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelRoom r(65536, 2);
        r.channels.setReplyFault(c.fault);
        FComSessionTestDriver& session = *r.members[0].client->session;
        // 4,080 payload bytes use 4,096 of the credit, which is where the remaining 61,440 in the
        // table comes from.
        ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, std::string(4096 - 16, 'x'), 6));
        ASSERT_TRUE(r.channels.waitFor([&] { return r.channels.relayedMessages() >= 1; }));
        EXPECT_TRUE(r.members[0].client->session->waitForPrefix("Call:changeAvailableBufferSize", 20000));
        if (c.creditBack) {
            EXPECT_TRUE(r.channels.waitFor([&] { return session.AvailableBufferSize() == c.availableAfter; }));
        } else {
            // The reply comes after the data; one more round trip shows it was taken.
            session.sendEcho(77);
            EXPECT_TRUE(session.waitForPrefix("Event:EchoReplyReceived", 20000));
            EXPECT_EQ(session.AvailableBufferSize(), c.availableAfter);
        }
    }
}

// Payloads reach no log: one client logs to a file, the other to memory,
// and the marker each sends shows in neither (nor in the transfer log).
TEST(SessionChannelsLoopback, PayloadsReachNoLogBook)
{
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char folder[] = "/tmp/kmo_channels_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/session.log";
    const std::string marker = "MARKER-7f3a-do-not-log";
    {
        // The inner scope ends the room and this test's references to the file book before the
        // file is read back.
        ChannelRoom r(65536, 2);
        const std::wstring widePath(path.begin(), path.end());
        FRef<FLogBook> file(new FLogBookFile(widePath.c_str()));
        // The raw pointer is kept for a call the base class reference is not used for; memoryRef
        // holds the object, so the pointer is good only while that lives.
        FLogBookMem* memory = new FLogBookMem(1 << 20);
        FRef<FLogBook> memoryRef(memory);
        r.members[0].client->session->attachLogBook(file);
        r.members[1].client->session->attachLogBook(memoryRef);
        // Sending both ways makes each book see the marker's owner once as sender and once as
        // receiver.
        ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, marker, 6));
        ASSERT_TRUE(r.members[1].services[0]->send(r.members[0].id, marker, 6));
        for (int from : {0, 1}) {
            StreamService& reader = *r.members[1 - from].services[0];
            EXPECT_TRUE(
                r.channels.waitFor([&] { return reader.received()[r.members[from].id].bytes == marker.size(); }));
        }
        FGStr<wchar_t> transfer;
        EXPECT_TRUE(memory->getSessionTransferLog(transfer));
        std::string text;
        // The loop accepts a null text and keeps the low byte of each character, which leaves the
        // ASCII marker recognisable if it is there.
        for (const wchar_t* c = transfer.c_str(); c != nullptr && *c != 0; ++c) {
            text.push_back(static_cast<char>(*c & 0xFF));
        }
        // Proves that the log has content; an empty one would pass the search for the marker
        // without showing anything.
        EXPECT_NE(text.find("SessionManager"), std::string::npos);
        EXPECT_EQ(text.find(marker), std::string::npos);
        // Back to the recording books before the room ends.
        r.members[0].client->session->attachLogBook(r.members[0].client->bookRef);
        r.members[1].client->session->attachLogBook(r.members[1].client->bookRef);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("SessionManager"), std::string::npos);
    EXPECT_EQ(logged.find(marker), std::string::npos);
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(folder);
}

TEST(SessionChannelsLoopback, ALinkThePackagerRecoversLosesAndRepeatsNothing)
{
    ChannelRoom r(262144, 2);
    const std::string bytes = pattern(3000000, 4);
    StreamService& reader = *r.members[1].services[0];
    const int from = r.members[0].id;
    ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, bytes, 6));
    // Waits for the first bytes so that the link is dropped after the stream has started.
    // 3,000,000 bytes need the 262,144 grant more than eleven times over.
    ASSERT_TRUE(r.channels.waitFor([&] { return reader.received()[from].bytes > 0; }));
    r.room.server.drop(true, r.members[0].client->link);
    ASSERT_TRUE(r.channels.waitFor([&] { return reader.received()[from].bytes >= bytes.size(); }, 120000));
    // The wait accepts more than was sent, so this is the check that finds repeated data, while
    // the hash finds gaps and swaps.
    EXPECT_EQ(reader.received()[from].bytes, bytes.size());
    EXPECT_EQ(reader.received()[from].hash, Channels::fnv(14695981039346656037ull, bytes));
    EXPECT_TRUE(r.channels.waitFor([&] { return r.members[0].services[0]->jobsDone(); }));
    // The drop must be bridged without leaving the online state, in contrast to the lost link of
    // the next test.
    EXPECT_EQ(r.members[0].client->session->State(), S::StateOnline);
}

TEST(SessionChannelsLoopback, ALostLinkCompletesEveryJobAndEmptiesTheBuffers)
{
    ChannelRoom r(65536, 2);
    r.channels.setCredit(Channels::Credit::Withheld);
    FComSessionTestDriver& session = *r.members[0].client->session;
    // At most 65,536 of the 400,000 bytes can leave while credit is withheld, so well over 300,000
    // are still queued when the link goes.
    ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, pattern(400000, 5), 6));
    ASSERT_TRUE(r.channels.waitFor([&] { return session.AvailableBufferSize() < 16; }));
    // Without bytes waiting here, the 0 expected after the loss would prove nothing.
    ASSERT_GT(session.LocalSendBufferSize(12), 0);
    // A restarted server does not know the link: the connection is lost.
    r.room.server.forgetLinks();
    EXPECT_TRUE(session.waitForRecord("Event:StateChange 2", 60000));
    EXPECT_EQ(session.LocalSendBufferSize(12), 0);
    // Jobs whose bytes never left must count as completed too, or a caller waiting for one would
    // wait for ever.
    for (int job = 1; job <= 8; ++job) {
        EXPECT_TRUE(session.isCompleted(job));
    }
    EXPECT_EQ(session.ClientId(), 0);
}

TEST(SessionChannelsLoopback, AFloodOnAnUnreadChannelHitsTheBoundAlone)
{
    // A static setting that reaches beyond this room, so it is made before the room exists and set
    // to 0 once the room is gone.
    S::setChannelBufferMaxLength(1 << 20);
    {
        ChannelRoom r(262144, 2);
        const std::string stream = pattern(1500000, 6);
        const std::string flood = pattern(3000000, 7);
        FComSessionTestDriver& receiver = *r.members[1].client->session;
        // The room attaches services to channels 10 and 11 only, so nothing reads channel 12 and
        // its 3,000,000 bytes pass the bound of 1,048,576.
        ASSERT_TRUE(r.members[0].services[0]->sendData(r.members[1].id, 12, flood.data(),
                                                       static_cast<long>(flood.size()), nullptr, 8));
        ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, stream, 6));
        StreamService& reader = *r.members[1].services[0];
        const int from = r.members[0].id;
        EXPECT_TRUE(r.channels.waitFor([&] { return reader.received()[from].bytes >= stream.size(); }, 120000));
        // The flood shares sender and link with this stream, so an intact hash shows that the
        // bound acts per channel.
        EXPECT_EQ(reader.received()[from].hash, Channels::fnv(14695981039346656037ull, stream));
        EXPECT_TRUE(r.channels.waitFor([&] { return r.members[0].services[0]->jobsDone(); }));
        // Every flood byte relayed, and (an echo behind them) taken.
        const Channels::StreamKey floodKey(from, r.members[1].id, 12);
        EXPECT_TRUE(r.channels.waitFor([&] { return r.channels.streams()[floodKey].bytes >= flood.size(); }, 120000));
        receiver.sendEcho(5);
        EXPECT_TRUE(receiver.waitForRecord("Event:EchoReplyReceived 5", 20000));
        // The expected size is 0 and not the bound: once past it, the channel is left with nothing
        // instead of its first megabyte.
        EXPECT_EQ(receiver.getDataSize(from, 12), 0);
        size_t lines = 0;
        for (const auto& line : r.members[1].client->book->lines()) {
            // Each match adds 1, as the condition converts to a number. The size test comes first
            // because line[1] exists only from two fields on.
            lines += line.size() > 1 && line[1].find("past the buffer bound") != std::string::npos;
        }
        // A single line for the whole flood, so a peer cannot fill the log by sending on.
        EXPECT_EQ(lines, 1u);
    }
    S::setChannelBufferMaxLength(0);
}

TEST(SessionChannelsLoopback, BufferInfoCarriesEveryParticipantsBuffersAndTheCredit)
{
    ChannelRoom r(65536, 3);
    r.channels.setCredit(Channels::Credit::Withheld);
    FComSessionTestDriver& sender = *r.members[0].client->session;
    FComSessionTestDriver& onlooker = *r.members[2].client->session;
    const std::string bytes = pattern(300000, 9);
    ASSERT_TRUE(r.members[0].services[0]->send(r.members[1].id, bytes, 6));
    const size_t link = r.members[0].client->link;
    // Both views have to settle: the sender's own credit and the server's count for that link.
    // Only then is the outstanding number read next a stable value to compare with.
    ASSERT_TRUE(r.channels.waitFor([&] { return sender.AvailableBufferSize() < 16 && r.channels.credit(link) < 16; }));
    const long long out = r.channels.outstanding(link);
    ASSERT_GT(out, 65536 - 16);

    // A third participant hears what the server counts for everyone.
    r.channels.sendBufferInfo(r.members[2].client->link);
    // -2 marks a participant the session does not know; it differs from the counts expected here,
    // so a missing client keeps the wait going instead of passing for one with 0.
    auto outstandingOf = [](FComSession& at, int id) {
        FRef<FComSession::Client> client = at.getClient(id);
        return client ? client->OutstandingSize() : -2;
    };
    // The record's entries are applied one by one: wait for the last participant's too.
    EXPECT_TRUE(r.channels.waitFor(
        [&] {
            for (const Member& m : r.members)
                if (outstandingOf(onlooker, m.id) != (m.id == r.members[0].id ? out : 0))
                    return false;
            return true;
        },
        60000));
    // Repeats the condition of the wait one participant at a time, so that after a timeout the
    // trace names the one that is wrong.
    for (const Member& m : r.members) {
        SCOPED_TRACE("participant " + std::to_string(m.id));
        FRef<FComSession::Client> client = onlooker.getClient(m.id);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->OutstandingSize(), m.id == r.members[0].id ? out : 0);
        EXPECT_EQ(client->SendBufferSize(), 65536);
        EXPECT_FALSE(client->BufferOverflow());
    }
    // Withheld credit came back in no record: the sender still waits.
    EXPECT_LT(sender.AvailableBufferSize(), 16);

    // Credit returned through SessionBufferInfo alone completes the stream.
    r.channels.setBufferInfo(true);
    r.channels.setCredit(Channels::Credit::AtOnce);
    r.channels.releaseCredit();
    StreamService& reader = *r.members[1].services[0];
    EXPECT_TRUE(r.channels.waitFor([&] { return reader.received()[r.members[0].id].bytes == bytes.size(); }));
    EXPECT_EQ(reader.received()[r.members[0].id].hash, Channels::fnv(14695981039346656037ull, bytes));
    EXPECT_TRUE(r.channels.waitFor([&] { return r.members[0].services[0]->jobsDone(); }));
    EXPECT_TRUE(r.channels.waitFor([&] { return outstandingOf(sender, r.members[0].id) == 0; }, 20000));
    EXPECT_TRUE(sender.recordsWithPrefix("Call:changeAvailableBufferSize").size() > 0);
}

// A peer spreading data over more channel ids than the client keeps pairs
// for: the client holds no more than its bound, says so per refused piece,
// and the streams it already had go on whole.
TEST(SessionChannelsLoopback, DataOnThousandsOfChannelIdsStaysBounded)
{
    ChannelRoom r(262144, 2, 3000);
    FComSessionTestDriver& receiver = *r.members[1].client->session;
    const int from = r.members[0].id;
    const long bound = receiver.Timing().maxReceivePairs;
    // 300 more ids than the bound: with 3000 pairs allowed, 3300 channels are tried and some must
    // be refused.
    const int spread = static_cast<int>(bound) + 300;
    const int firstChannel = 100000;
    const std::string piece = "spread";

    // Both streams exist before the spread.
    for (size_t service = 0; service < 2; ++service) {
        // A first message on each channel makes its pair exist while there is still room. Without
        // it, the streams could themselves be among the refused.
        ASSERT_TRUE(r.members[0].services[service]->send(r.members[1].id, "hello", 6));
        StreamService& reader = *r.members[1].services[service];
        ASSERT_TRUE(r.channels.waitFor([&] { return reader.received()[from].bytes == 5; }));
    }
    const std::string streams[2] = {pattern(1500000, 10), pattern(700000, 11)};
    for (size_t service = 0; service < 2; ++service) {
        ASSERT_TRUE(r.members[0].services[service]->send(r.members[1].id, streams[service], service == 0 ? 6 : 2));
    }
    // The server sends these pieces straight to the receiver's link under sender id 77, on ids
    // from 100000 up, far from the channels in use.
    r.channels.spreadChannels(r.members[1].client->link, 77, firstChannel, spread, piece);
    // The echo is sent after the pieces, so its reply marks the point from which pairs and log
    // lines can be counted.
    receiver.sendEcho(9);
    ASSERT_TRUE(receiver.waitForRecord("Event:EchoReplyReceived 9", 120000));

    for (size_t service = 0; service < 2; ++service) {
        SCOPED_TRACE("service " + std::to_string(service));
        StreamService& reader = *r.members[1].services[service];
        // The reader's hash runs from its first byte, so the earlier greeting has to be part of
        // the expected text.
        const std::string whole = "hello" + streams[service];
        EXPECT_TRUE(r.channels.waitFor([&] { return reader.received()[from].bytes >= whole.size(); }, 120000));
        EXPECT_EQ(reader.received()[from].bytes, whole.size());
        EXPECT_EQ(reader.received()[from].hash, Channels::fnv(14695981039346656037ull, whole));
        EXPECT_TRUE(r.channels.waitFor([&] { return r.members[0].services[service]->jobsDone(); }));
    }

    // The pieces are no whole frame of the room's client-to-client
    // encryption: a pair holds a FIFO (and a decryption stream), no bytes.
    ASSERT_TRUE(receiver.UseClient2ClientEncryption());
    long held = 0;
    // Asks for each tried channel in turn; the sum is the number of pairs the client kept for
    // sender 77.
    for (int i = 0; i < spread; ++i) {
        held += receiver.lockedReceiveFifo(77, firstChannel + i,
                                           [&](FComSession::Fifo& fifo) { EXPECT_EQ(fifo.UnreadSize(), 0); });
    }
    const long refused =
        static_cast<long>(r.members[1].client->book->linesStarting("SessionManager",
                                                                   "Dropping <SessionData> beyond the channel limit")
                              .size());
    EXPECT_GT(refused, 0);
    EXPECT_LE(held, bound);
    // Every piece is either kept or logged as refused. A piece dropped silently, or logged twice,
    // would break this sum.
    EXPECT_EQ(held + refused, spread);
    // Only the room's own pairs (two streams, at most a few asked-about
    // ones) took the rest of the bound.
    EXPECT_GE(held, bound - 8);
    // The client answers as before.
    receiver.sendEcho(10);
    EXPECT_TRUE(receiver.waitForRecord("Event:EchoReplyReceived 10", 20000));
}

TEST(SessionChannelsLoopback, BufferOverflowNotificationClosesTheSession)
{
    ChannelRoom r(65536, 2);
    MeetingClient& client = *r.members[0].client;
    // Records of the join are removed first, so the wait below can only match something that
    // happened after the notification.
    client.session->clearRecords();
    r.room.meetings.notify(client.link, 3);
    // The 3 given to notify comes back as the last number of the closure record, so the reason is
    // passed on unchanged.
    EXPECT_TRUE(client.session->waitForPrefix("Event:Closure -1 3", 20000));
}

}  // namespace
