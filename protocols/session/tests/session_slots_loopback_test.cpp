// Slots between real clients through the loopback server over TCP: storms of
// updates of every type from five writers at once, with wildcards, clears and
// binary values up to 1 MB, with and without client-to-client encryption and
// under every announcement and echo behaviour of the server; the unconfirmed
// slot bytes and their limits with replies withheld; late joiners, leavers,
// service slots; and faults of the server.
//
// A storm keeps the rules under which the writer's own table and everyone
// else's can agree: a binary key keeps one binary kind and one priority, and
// wildcards and wildcard clears cover only names that never hold a queued
// binary value (a wildcard withdraws no queued value of the names it covers).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionService.h"
#include "LoopbackSessionSlots.h"
#include "channel_stream_service.h"
#include "session_meetings_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;
using Slots = LoopbackSessionSlots;

std::wstring wideOf(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::string narrowOf(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* c = text.c_str(); c != nullptr && *c != 0; ++c) {
        out.push_back(static_cast<char>(*c & 0xFF));
    }
    return out;
}

// Counts the property notifications of its session, keeps the service slots
// it hears, and asks for the bytes of every announced value (a type 128 slot
// that arrived without bytes), as a picture reader would.
class SlotService : public FComSessionService {
public:
    explicit SlotService(unsigned int guid) : FComSessionService(streamServiceGuid(guid), 300 + static_cast<int>(guid), 6)
    {
    }
    bool onServiceStartup() override { return true; }
    bool onServiceShutdown() override { return true; }
    void onChannelDataNotification(int, long) override {}

    void onSessionPropertyChanged(const wchar_t* name) override
    {
        properties.fetch_add(1);
        FComSessionService::onSessionPropertyChanged(name);
    }
    void onSlotUpdated(const FComSessionSlotKey& key) override
    {
        if (requestAnnounced) {
            Slot slot{key};
            if (getSlot(slot) && slot.Type() == Slot::TypeBinaryLocal && slot.BinarySize() == 0) {
                requests.fetch_add(1);
                EXPECT_TRUE(requestSlot(key, FComSession::SlotRequestManual));
            }
        }
        FComSessionService::onSlotUpdated(key);
    }
    void onServiceSlotUpdated(const FComSessionSlotKey& key) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        heard.push_back(std::to_string(key.ClientId()) + "#" + narrowOf(key.Name()));
    }
    std::vector<std::string> serviceSlots() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return heard;
    }

    std::atomic<size_t> properties{0};
    std::atomic<size_t> requests{0};
    std::atomic<bool> requestAnnounced{false};

private:
    mutable std::mutex m_lock;
    std::vector<std::string> heard;
};

struct Member {
    MeetingClient* client = nullptr;
    int id = 0;
    FReference<SlotService> service;
    FComSessionTestDriver& session() const { return *client->session; }
};

// One value of a table as the tests compare it.
struct Value {
    int type = 0;
    std::string bytes;  // the value in text form, or the binary bytes
    bool operator==(const Value&) const = default;
};
using Table = std::map<std::pair<int, std::string>, Value>;  // (client id, name)

std::ostream& operator<<(std::ostream& out, const Value& value)
{
    return out << "type " << value.type << " (" << value.bytes.size() << " bytes)";
}

Value valueOf(const Slot& slot)
{
    Value value;
    value.type = slot.Type();
    switch (slot.Type()) {
    case Slot::TypeBool:
        value.bytes = slot.BoolValue() ? "true" : "false";
        break;
    case Slot::TypeInt:
        value.bytes = std::to_string(slot.IntValue());
        break;
    case Slot::TypeDouble:
        value.bytes = std::to_string(slot.DoubleValue());
        break;
    case Slot::TypeText:
        value.bytes = narrowOf(slot.TextValue());
        break;
    case Slot::TypeBinary:
    case Slot::TypeBinaryUnpaced:
    case Slot::TypeBinaryLocal: {
        const TFBinary<unsigned char> bytes = slot.BinaryValue();
        value.bytes.assign(reinterpret_cast<const char*>(bytes.Data()), static_cast<size_t>(bytes.Size()));
        break;
    }
    default:
        break;
    }
    return value;
}

Table tableOf(FComSession& session)
{
    Table table;
    for (const FComSessionSlotKey& key : session.getSlots(nullptr, -1, -1)) {
        Slot slot{key};
        if (session.findSlotData(key, slot)) {
            table[{key.ClientId(), narrowOf(key.Name())}] = valueOf(slot);
        }
    }
    return table;
}

// The clients of one session, with the server's slot tables on every link
// and a slot service on every client.
class SlotRoom {
public:
    struct Options {
        bool encrypted = true;
        Slots::Unpaced unpaced = Slots::Unpaced::Bytes;
        bool echo = false;
    };

    SlotRoom(size_t count, const Options& options)
        : room(options.encrypted ? std::string() : std::string("kmo.server.semiencryption=true;")),
          slots(room.meetings),
          m_options(options)
    {
        slots.setUnpaced(options.unpaced);
        slots.setEcho(options.echo);
        for (size_t i = 0; i < count; ++i) {
            add();
        }
    }
    ~SlotRoom()
    {
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        for (Member& member : members) {
            member.session().detachAllServices();
        }
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    Member& add()
    {
        MeetingClient& client = room.connect();
        room.layers[client.link]->useSlots(&slots);
        if (sessionId == 0) {
            sessionId = room.open(client);
            EXPECT_NE(sessionId, 0);
        } else {
            EXPECT_TRUE(room.join(client, sessionId));
        }
        EXPECT_EQ(client.session->UseClient2ClientEncryption(), m_options.encrypted);
        Member& member = members.emplace_back();
        member.client = &client;
        member.id = client.session->ClientId();
        member.service = new SlotService(1);
        member.service->requestAnnounced = m_options.unpaced == Slots::Unpaced::AnnounceFirst;
        member.service->start();
        client.session->attachService(member.service);
        EXPECT_EQ(member.service->State(), FComSessionService::ServiceRunning);
        return member;
    }

    // Everything a member was sent has been applied: one updateSlotData per
    // slot record, one SessionSlotUpdate and one property notification per
    // record of a name outside "map:" and per clear notice; and every request
    // it made reached the server.
    bool settled(const Member& member) const
    {
        const Slots::Sent sent = slots.sentTo(member.client->link);
        const size_t announced = sent.slotData - sent.mapSlotData + sent.clearNotices;
        size_t asked = 0;
        for (const Slots::Request& request : slots.requests()) {
            asked += request.requester == member.id ? 1 : 0;
        }
        return member.session().recordsWithPrefix("Call:updateSlotData ").size() == sent.slotData &&
               member.session().recordsWithPrefix("Event:SessionSlotUpdate ").size() == announced &&
               member.service->properties.load() == announced && member.service->requests.load() == asked;
    }

    // Waits until every member has applied what the server sent it, with the
    // counts checked as they stand then.
    void settle()
    {
        for (const Member& member : members) {
            SCOPED_TRACE("client " + std::to_string(member.id));
            EXPECT_TRUE(slots.waitFor([&] { return settled(member); }, 120000));
            const Slots::Sent sent = slots.sentTo(member.client->link);
            const size_t announced = sent.slotData - sent.mapSlotData + sent.clearNotices;
            EXPECT_EQ(member.session().recordsWithPrefix("Call:updateSlotData ").size(), sent.slotData);
            EXPECT_EQ(member.session().recordsWithPrefix("Event:SessionSlotUpdate ").size(), announced);
            EXPECT_EQ(member.service->properties.load(), announced);
        }
    }

    // Each member writes its "zz-last" slot anew and waits until the server
    // has every one: whatever a member sent before has reached the server.
    // Then the members settle.
    void sync()
    {
        ++m_round;
        for (Member& member : members) {
            Slot last{FComSessionSlotKey(L"zz-last", member.id)};
            last = m_round;
            EXPECT_TRUE(member.session().setSlotData(last, 6, nullptr));
        }
        for (const Member& member : members) {
            EXPECT_TRUE(slots.waitFor([&] {
                const auto last = slots.find(sessionId, member.id, L"zz-last");
                return last.has_value() && last->intValue == m_round;
            }));
        }
        settle();
    }

    // Every table against the writers' own: equal on every slot but those
    // whose writer holds a local-only value.
    void expectAgreement()
    {
        std::vector<Table> tables;
        for (Member& member : members) {
            tables.push_back(tableOf(member.session()));
        }
        std::set<std::pair<int, std::string>> local;
        for (size_t i = 0; i < members.size(); ++i) {
            for (const auto& [key, value] : tables[i]) {
                if (key.first == members[i].id && value.type == Slot::TypeBinaryLocal) {
                    local.insert(key);
                }
            }
        }
        for (Table& table : tables) {
            for (const auto& key : local) {
                table.erase(key);
            }
        }
        for (size_t i = 1; i < tables.size(); ++i) {
            SCOPED_TRACE("client " + std::to_string(members[i].id));
            EXPECT_EQ(tables[i].size(), tables[0].size());
            for (const auto& [key, value] : tables[0]) {
                auto found = tables[i].find(key);
                if (found == tables[i].end()) {
                    ADD_FAILURE() << "missing " << key.first << "#" << key.second;
                } else {
                    EXPECT_EQ(found->second, value) << key.first << "#" << key.second;
                }
            }
        }
        // The server holds the same names with the same types.
        std::map<std::pair<int, std::string>, int> server;
        for (const Slots::Slot& slot : slots.table(sessionId)) {
            server[{slot.clientId, std::string(slot.name.begin(), slot.name.end())}] = slot.dataType;
        }
        for (const auto& key : local) {
            server.erase(key);
        }
        std::map<std::pair<int, std::string>, int> clients;
        for (const auto& [key, value] : tables[0]) {
            clients[key] = value.type;
        }
        EXPECT_EQ(server, clients);
    }

    MeetingRoom room;
    Slots slots;
    int sessionId = 0;
    std::deque<Member> members;

private:
    Options m_options;
    int m_round = 0;
};

// One writer's share of a storm. Names: s* and w* hold values that go at
// once (w* also takes wildcards and wildcard clears), b* binary values at one
// priority each, u* unpaced ones, l* local ones, and state-map names.
struct Storm {
    size_t updates = 2000;
    size_t largeEvery = 400;   // 1 MB values
    size_t mediumEvery = 100;  // 100 KB values
};

struct WriterResult {
    std::vector<int> jobs;
    size_t written = 0;  // calls that returned true
};

WriterResult writeStorm(Member& member, const Storm& storm, unsigned seed,
                        const std::function<void(size_t)>& step = nullptr)
{
    std::mt19937 random(seed);
    WriterResult result;
    FComSessionTestDriver& session = member.session();
    const int id = member.id;
    auto key = [&](const char* prefix, unsigned count) {
        return FComSessionSlotKey(wideOf(prefix + std::to_string(random() % count)).c_str(), id);
    };
    auto nonBinary = [&](Slot& slot) {
        switch (random() % 5) {
        case 0:
            slot = static_cast<bool>(random() & 1);
            break;
        case 1:
            slot = static_cast<int>(random() % 7);
            break;
        case 2:
            slot = static_cast<double>(random() % 5) / 4;
            break;
        case 3:
            slot = FGStr<wchar_t>(wideOf("text " + std::to_string(random() % 4)).c_str());
            break;
        default:
            slot.clearValue();
            break;
        }
    };
    auto binary = [&](size_t i) {
        size_t size = random() % 2000;
        if (storm.largeEvery != 0 && i % storm.largeEvery == storm.largeEvery / 2) {
            size = 1u << 20;
        } else if (storm.mediumEvery != 0 && i % storm.mediumEvery == 3) {
            size = 100000;
        }
        const std::string bytes = pattern(size, static_cast<unsigned>(random()));
        return TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(size));
    };
    auto write = [&](const Slot& slot, unsigned int priority, bool queued) {
        int job = 0;
        if (session.setSlotData(slot, priority, queued ? &job : nullptr)) {
            ++result.written;
            if (queued) {
                result.jobs.push_back(job);
            }
        }
    };
    for (size_t i = 0; i < storm.updates; ++i) {
        if (step) {
            step(i);
        }
        const unsigned pick = random() % 100;
        if (pick < 28) {
            Slot slot{key("s", 10)};
            nonBinary(slot);
            write(slot, 6, false);
        } else if (pick < 38) {
            Slot slot{key("w", 12)};
            nonBinary(slot);
            write(slot, 6, false);
        } else if (pick < 43) {
            const std::string pattern = random() % 3 == 0 ? "w*" : "w1*";
            Slot slot{FComSessionSlotKey(wideOf(pattern).c_str(), id)};
            slot = static_cast<int>(random() % 7);
            write(slot, 6, false);
        } else if (pick < 47) {
            static const char* const prefixes[] = {"s", "w", "b", "u"};
            const bool wildcard = random() % 4 == 0;
            const FComSessionSlotKey cleared =
                wildcard ? FComSessionSlotKey(L"w1*", id) : key(prefixes[random() % 4], 8);
            if (session.clearSlotData(cleared)) {
                ++result.written;
            }
        } else if (pick < 70) {
            const unsigned n = random() % 8;
            Slot slot{FComSessionSlotKey(wideOf("b" + std::to_string(n)).c_str(), id)};
            slot.setBinary(binary(i), Slot::TypeBinary);
            write(slot, n % 3 == 0 ? 3u : 6u, true);
        } else if (pick < 80) {
            const unsigned n = random() % 5;
            Slot slot{FComSessionSlotKey(wideOf("u" + std::to_string(n)).c_str(), id)};
            slot.setBinary(binary(i), Slot::TypeBinaryUnpaced);
            write(slot, n % 2 == 0 ? 9u : 6u, true);
        } else if (pick < 84) {
            Slot slot{random() % 2 == 0 ? key("b", 8) : key("u", 5)};
            slot = static_cast<int>(random() % 3);
            write(slot, 6, false);
        } else if (pick < 88) {
            Slot slot{key("l", 3)};
            slot.setBinary(binary(i), Slot::TypeBinaryLocal);
            write(slot, 6, false);
        } else {
            const std::string name =
                "map:1:" + std::to_string(id) + ":" + std::to_string(random() % 3) + ":e" + std::to_string(random() % 6);
            Slot slot{FComSessionSlotKey(wideOf(name).c_str(), id)};
            slot = static_cast<bool>(random() & 1);
            write(slot, 6, false);
        }
    }
    return result;
}

// Every writer at once, then the queues drained and the replies home. step
// runs before each update of the first writer.
void runStorm(SlotRoom& r, const Storm& storm, unsigned seed, const std::function<void(size_t)>& step = nullptr)
{
    std::vector<WriterResult> results(r.members.size());
    std::vector<std::thread> writers;
    for (size_t m = 0; m < r.members.size(); ++m) {
        writers.emplace_back([&, m] {
            results[m] = writeStorm(r.members[m], storm, seed + static_cast<unsigned>(m), m == 0 ? step : nullptr);
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (size_t m = 0; m < r.members.size(); ++m) {
        Member& member = r.members[m];
        SCOPED_TRACE("writer " + std::to_string(member.id));
        EXPECT_GT(results[m].written, storm.updates / 2);
        EXPECT_TRUE(r.slots.waitFor(
            [&] {
                for (int job : results[m].jobs) {
                    if (!member.session().isCompleted(job)) {
                        return false;
                    }
                }
                return member.session().UnconfirmedSlotBytes() == 0;
            },
            120000));
        EXPECT_EQ(member.session().UnconfirmedSlotBytes(), 0);
    }
    r.sync();
    // Nothing the discarded messages held is needed any more.
    for (auto& layer : r.room.layers) {
        layer->clearMessages();
    }
}

class SlotStorm : public ::testing::TestWithParam<bool> {};

TEST_P(SlotStorm, FiveWritersTenThousandUpdatesAndEveryTableAgrees)
{
    SlotRoom::Options options;
    options.encrypted = GetParam();
    SlotRoom r(5, options);
    runStorm(r, Storm{}, 100);
    r.expectAgreement();
    const Slots::Stats stats = r.slots.stats();
    EXPECT_GE(stats.updates, 5000u);
    EXPECT_EQ(stats.replies, stats.updates);
    // Values of 1 MB went through.
    EXPECT_GE(stats.largestContent, 1u << 20);
    EXPECT_GT(stats.contentBytes, 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(Encryption, SlotStorm, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Every announcement and echo behaviour of the server, encrypted and not:
// the tables agree all the same.
TEST(SlotsLoopback, EveryAnnouncementAndEchoBehaviourConverges)
{
    for (const bool encrypted : {true, false}) {
        for (const Slots::Unpaced unpaced : {Slots::Unpaced::Bytes, Slots::Unpaced::AnnounceFirst}) {
            for (const bool echo : {false, true}) {
                SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plain") +
                             (unpaced == Slots::Unpaced::AnnounceFirst ? ", announced" : ", bytes") +
                             (echo ? ", echo" : ""));
                SlotRoom r(3, SlotRoom::Options{encrypted, unpaced, echo});
                runStorm(r, Storm{300, 0, 50}, 7);
                r.expectAgreement();
                if (unpaced == Slots::Unpaced::AnnounceFirst) {
                    size_t requests = 0;
                    for (const Member& member : r.members) {
                        requests += member.service->requests.load();
                    }
                    EXPECT_GT(requests, 0u);
                }
            }
        }
    }
}

// With the replies withheld, binary values stop going out at 240,000
// unconfirmed bytes and the ready-to-send check fails from 120,000; the
// replies let both go on and bring the count back to 0.
TEST(SlotsLoopback, UnconfirmedBytesStopSendingUntilTheRepliesCome)
{
    SlotRoom r(2, SlotRoom::Options{});
    Member& writer = r.members[0];
    FComSessionTestDriver& session = writer.session();
    r.slots.withholdReplies(true);
    const std::string bytes = pattern(50000, 5);
    const TFBinary<unsigned char> value(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<long>(bytes.size()));
    std::vector<int> jobs;
    auto write = [&](int n) {
        Slot slot{FComSessionSlotKey(wideOf("v" + std::to_string(n)).c_str(), writer.id)};
        slot.setBinary(value, Slot::TypeBinary);
        int job = 0;
        EXPECT_TRUE(session.setSlotData(slot, 6, &job));
        jobs.push_back(job);
    };
    const int perValue = r.room.clients[0].session->UseClient2ClientEncryption() ? 50016 : 50000;
    write(0);
    write(1);
    ASSERT_TRUE(r.slots.waitFor([&] { return r.slots.stats().updates == 2; }));
    // Counted by the thread that sent it, after the send: waited for.
    EXPECT_TRUE(r.slots.waitFor([&] { return session.UnconfirmedSlotBytes() == 2 * perValue; }));
    EXPECT_TRUE(writer.service->canSendData(6u));
    write(2);  // 150,000: still sent
    ASSERT_TRUE(r.slots.waitFor([&] { return r.slots.stats().updates == 3; }));
    EXPECT_TRUE(r.slots.waitFor([&] { return session.UnconfirmedSlotBytes() == 3 * perValue; }));
    EXPECT_FALSE(writer.service->canSendData(6u));
    write(3);  // 200,000 after it
    write(4);  // still sent (below 240,000 before it): 250,000 after it
    write(5);  // waits
    ASSERT_TRUE(r.slots.waitFor([&] { return r.slots.stats().updates == 5; }));
    EXPECT_TRUE(r.slots.waitFor([&] { return session.UnconfirmedSlotBytes() == 5 * perValue; }));
    EXPECT_FALSE(session.isCompleted(jobs[5]));
    // The drain runs on every received record; still nothing goes.
    Slot ping{FComSessionSlotKey(L"ping", r.members[1].id)};
    ping = 1;
    ASSERT_TRUE(r.members[1].session().setSlotData(ping, 6, nullptr));
    ASSERT_TRUE(r.slots.waitFor([&] { return tableOf(session).count({r.members[1].id, "ping"}) == 1; }));
    EXPECT_EQ(r.slots.stats().updates, 6u);  // the ping and nothing of the writer's
    EXPECT_EQ(r.slots.stats().withheld, 6u);

    r.slots.withholdReplies(false);
    ASSERT_TRUE(r.slots.waitFor([&] { return r.slots.stats().updates == 7; }));
    EXPECT_TRUE(r.slots.waitFor([&] { return session.isCompleted(jobs[5]) && session.UnconfirmedSlotBytes() == 0; }));
    EXPECT_EQ(session.UnconfirmedSlotBytes(), 0);
    EXPECT_TRUE(writer.service->canSendData(6u));
    r.sync();
}

// A failing reply leaves the unconfirmed bytes where they were.
TEST(SlotsLoopback, AFailingReplyLeavesTheUnconfirmedBytes)
{
    SlotRoom r(2, SlotRoom::Options{false});
    MeetingClient& client = *r.members[0].client;
    FComSessionTestDriver& session = *client.session;
    r.slots.setReplyFailure(9);
    Slot slot{FComSessionSlotKey(L"blob", r.members[0].id)};
    slot.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>("abcdefgh"), 8), Slot::TypeBinary);
    ASSERT_TRUE(session.setSlotData(slot, 6, nullptr));
    ASSERT_TRUE(r.slots.waitFor([&] {
        return !client.book->linesStarting("SessionManager", "<SessionUpdateSlotReply> has notified a failure during slot update")
                    .empty();
    }));
    // The count was raised after the send; the failure must not lower it.
    EXPECT_TRUE(r.slots.waitFor([&] { return session.UnconfirmedSlotBytes() == 8; }));
    EXPECT_FALSE(r.slots.find(r.sessionId, r.members[0].id, L"blob").has_value());
    EXPECT_TRUE(tableOf(r.members[1].session()).empty());
}

// A late joiner gets the table and agrees; a client that leaves loses its
// slots in every table, the server's included.
TEST(SlotsLoopback, LateJoinerConvergesAndALeaverLosesItsSlots)
{
    for (const Slots::Unpaced unpaced : {Slots::Unpaced::Bytes, Slots::Unpaced::AnnounceFirst}) {
        SCOPED_TRACE(unpaced == Slots::Unpaced::AnnounceFirst ? "announced" : "bytes");
        SlotRoom r(3, SlotRoom::Options{true, unpaced, false});
        runStorm(r, Storm{400, 0, 100}, 21);
        r.add();
        r.sync();
        r.expectAgreement();

        Member& leaver = r.members[1];
        const int leaverId = leaver.id;
        ASSERT_FALSE(r.slots.table(r.sessionId).empty());
        leaver.session().detachAllServices();
        ASSERT_TRUE(leaver.session().leave());
        ASSERT_TRUE(leaver.session().waitForRecord("Event:Closure 1 1 Session closed", 20000));
        r.members.erase(r.members.begin() + 1);
        for (const Member& member : r.members) {
            EXPECT_TRUE(r.slots.waitFor([&] {
                for (const auto& [key, value] : tableOf(member.session())) {
                    if (key.first == leaverId) {
                        return false;
                    }
                }
                return true;
            }));
        }
        for (const Slots::Slot& slot : r.slots.table(r.sessionId)) {
            EXPECT_NE(slot.clientId, leaverId) << std::string(slot.name.begin(), slot.name.end());
        }
        r.expectAgreement();
    }
}

// A service hears the updates of its own service slots, by their short
// names, and nothing of another service's or of plain slots.
TEST(SlotsLoopback, AServiceHearsOnlyItsOwnServiceSlots)
{
    SlotRoom r(2, SlotRoom::Options{});
    std::vector<FReference<SlotService>> others;
    for (Member& member : r.members) {
        FReference<SlotService> other(new SlotService(2));
        other->start();
        member.session().attachService(other);
        others.push_back(other);
    }
    Member& writer = r.members[0];
    Slot cursor{FComSessionSlotKey(L"Cursor", writer.id)};
    cursor = 5;
    ASSERT_TRUE(writer.service->setServiceSlot(cursor));
    // The caller keeps its short key.
    EXPECT_EQ(narrowOf(cursor.Key().Name()), "Cursor");
    Slot frame{FComSessionSlotKey(L"Frame", writer.id)};
    frame.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>("xyz"), 3), Slot::TypeBinary);
    ASSERT_TRUE(others[0]->setServiceSlot(frame));
    Slot plain{FComSessionSlotKey(L"Cursor", writer.id)};
    plain = 6;
    ASSERT_TRUE(writer.session().setSlotData(plain, 6, nullptr));
    r.sync();

    const std::string guid1 = narrowOf(writer.service->serviceSlotKey(FComSessionSlotKey(L"", 0)).Name());
    EXPECT_EQ(guid1.front(), '{');
    const std::string id = std::to_string(writer.id);
    EXPECT_EQ(r.members[1].service->serviceSlots(), std::vector<std::string>{id + "#Cursor"});
    EXPECT_EQ(others[1]->serviceSlots(), std::vector<std::string>{id + "#Frame"});
    // The writer hears nothing of its own writes.
    EXPECT_TRUE(writer.service->serviceSlots().empty());
    EXPECT_TRUE(others[0]->serviceSlots().empty());
    // On the wire and in the tables the names are whole.
    EXPECT_TRUE(r.slots.find(r.sessionId, writer.id, wideOf(guid1) + L"Cursor").has_value());
    r.expectAgreement();
}

// Connections the server drops in the middle of a storm (its link's, then a
// reader's) are resumed by the package link: nothing is lost or repeated and
// the tables agree.
TEST(SlotsLoopback, ConnectionsDroppedDuringAStormLoseNothing)
{
    SlotRoom r(3, SlotRoom::Options{});
    runStorm(r, Storm{600, 0, 100}, 31, [&](size_t i) {
        if (i == 150) {
            r.room.server.drop(true, r.members[0].client->link);
        } else if (i == 400) {
            r.room.server.drop(false, r.members[2].client->link);
        }
    });
    r.expectAgreement();
    for (const Member& member : r.members) {
        EXPECT_EQ(member.session().State(), FComSession::StateOnline);
    }
    EXPECT_GT(r.room.server.stats(r.members[0].client->link).resumes, 0u);
    EXPECT_GT(r.room.server.stats(r.members[2].client->link).resumes, 0u);
}

// What the clients make of the server's faulty relays: a clear notice
// without a name changes nothing, a dataType outside the slot types gives an
// empty slot that is announced, a malformed "map:" name is stored and not
// announced, and plain bytes in an encrypted session are never stored.
TEST(SlotsLoopback, FaultyRelaysReachTheClientsAsTheyShould)
{
    struct Case {
        const char* what;
        bool encrypted;
        std::function<void(Slots&)> fault;
        std::function<void(FComSessionTestDriver& writer, int id)> act;
        std::function<void(const Table& table, SlotRoom& r, int id)> check;
    };
    auto intSlot = [](const wchar_t* name, int id, int value) {
        Slot slot{FComSessionSlotKey(name, id)};
        slot = value;
        return slot;
    };
    const std::string sealed = pattern(40, 3);
    const Case cases[] = {
        {"clear notice without a name", false, [](Slots& s) { s.setNamelessClears(true); },
         [&](FComSessionTestDriver& w, int id) {
             EXPECT_TRUE(w.setSlotData(intSlot(L"kept", id, 4), 6, nullptr));
             EXPECT_TRUE(w.clearSlotData(FComSessionSlotKey(L"kept", id)));
         },
         [](const Table& table, SlotRoom& r, int id) {
             EXPECT_EQ(table.count({id, "kept"}), 1u);
             EXPECT_FALSE(r.members[1]
                              .client->book
                              ->linesStarting("SessionManager", "<SessionClearSlotNotification> has raised a critical error")
                              .empty());
         }},
        {"dataType outside the table", false, [](Slots& s) { s.setForeignDataType(5); },
         [&](FComSessionTestDriver& w, int id) { EXPECT_TRUE(w.setSlotData(intSlot(L"odd", id, 4), 6, nullptr)); },
         [](const Table& table, SlotRoom& r, int id) {
             ASSERT_EQ(table.count({id, "odd"}), 1u);
             EXPECT_EQ(table.at({id, "odd"}).type, Slot::TypeEmpty);
             EXPECT_EQ(r.members[1].session().countOf("Event:SessionSlotUpdate " + std::to_string(id) + "#odd"), 1u);
         }},
        {"map name missing a part", false, [](Slots& s) { s.setMapFault(Slots::MapFault::MissingPart); },
         [&](FComSessionTestDriver& w, int id) {
             Slot slot{FComSessionSlotKey(L"map:1:2:3:name", id)};
             slot = true;
             EXPECT_TRUE(w.setSlotData(slot, 6, nullptr));
         },
         [](const Table& table, SlotRoom& r, int id) {
             EXPECT_EQ(table.count({id, "map:1:2:3"}), 1u);
             EXPECT_EQ(r.members[1].session().countOf("Event:SessionSlotUpdate " + std::to_string(id) + "#map:1:2:3"),
                       0u);
         }},
        {"plain bytes in an encrypted session", true, [](Slots& s) { s.setPlainBinary(true); },
         [&](FComSessionTestDriver& w, int id) {
             Slot slot{FComSessionSlotKey(L"sealed", id)};
             slot.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(sealed.data()),
                                                    static_cast<long>(sealed.size())),
                            Slot::TypeBinary);
             EXPECT_TRUE(w.setSlotData(slot, 6, nullptr));
         },
         [](const Table& table, SlotRoom&, int id) { EXPECT_EQ(table.count({id, "sealed"}), 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlotRoom r(2, SlotRoom::Options{c.encrypted});
        c.fault(r.slots);
        const int id = r.members[0].id;
        c.act(r.members[0].session(), id);
        // Last on the link: once the reader has it, it has read the rest.
        EXPECT_TRUE(r.members[0].session().setSlotData(intSlot(L"after", id, 1), 6, nullptr));
        FComSessionTestDriver& reader = r.members[1].session();
        ASSERT_TRUE(r.slots.waitFor([&] { return tableOf(reader).count({id, "after"}) == 1; }));
        c.check(tableOf(reader), r, id);
    }
}

}  // namespace
