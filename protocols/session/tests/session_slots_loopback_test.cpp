// Slots between real clients through the loopback server over TCP: storms of
// updates of every type from five writers at once, with wildcards, clears and
// binary values up to 1 MB, with and without client-to-client encryption and
// under every announcement and echo behaviour of the server; the unconfirmed
// slot bytes and their limits with replies withheld; late joiners, leavers,
// service slots; and faults of the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "slot_storm_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using namespace FSpace::Testing::SlotStorms;

namespace {

class SlotStorm : public ::testing::TestWithParam<bool> {};

TEST_P(SlotStorm, FiveWritersFiveThousandUpdatesAndEveryTableAgrees)
{
    SlotRoom::Options options;
    options.encrypted = GetParam();
    SlotRoom r(5, options);
    // As many 1 MB and 100 KB values per writer as the default storm's, among
    // half its small updates.
    Storm storm;
    storm.updates = 1000;
    storm.largeEvery = 200;
    storm.mediumEvery = 50;
    runStorm(r, storm, 100);
    r.expectAgreement();
    const Slots::Stats stats = r.slots.stats();
    EXPECT_GE(stats.updates, 5 * storm.updates / 2);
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
        return !client.book
                    ->linesStarting("SessionManager",
                                    "<SessionUpdateSlotReply> has notified a failure during slot update")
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
             const RecordingLogBook& book = *r.members[1].client->book;
             EXPECT_FALSE(
                 book.linesStarting("SessionManager", "<SessionClearSlotNotification> has raised a critical error")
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

namespace {

// A session the server holds with a table of its own, as kmo_loopback_server
// gives it from a file: a joiner with no moderator present gets every value
// (a binary one sealed with the session's key reads back as written), and a
// value the server changes later reaches the member.
TEST(SlotsLoopback, AHeldSessionGivesItsTableToAJoinerAndLaterChangesFollow)
{
    MeetingRoom room;
    Slots slots(room.meetings);
    // The layers let go of the table before it goes, however the case ends.
    struct Release {
        MeetingRoom& room;
        ~Release()
        {
            for (auto& layer : room.layers) {
                layer->useSlots(nullptr);
            }
        }
    } release{room};
    const int number = 123456789;
    ASSERT_TRUE(room.meetings.openSession(LoopbackSessionMeetings::PreOpened{number, L"pw", {}, 0}));
    const std::string xml = "<SessionXmlInfo><bTelcoTabVisible>true</bTelcoTabVisible></SessionXmlInfo>";
    const LoopbackSessionMeetings::Bytes plain(xml.c_str(), xml.c_str() + xml.size() + 1);
    const LoopbackSessionMeetings::Bytes sealed = room.meetings.sealForSession(number, plain);
    ASSERT_FALSE(sealed.empty());
    EXPECT_TRUE(room.meetings.sealForSession(number + 1, plain).empty());

    Slots::Slot settings;
    settings.name = L"SETTINGXML";
    settings.dataType = Slots::Binary;
    settings.binaryLength = static_cast<int>(plain.size());
    settings.content.assign(sealed.begin(), sealed.end());
    Slots::Slot chat;
    chat.name = L"SETTING_BOOL_SETTING_MAINBAR_CHAT_CLIENT";
    chat.dataType = Slots::Bool;
    chat.boolValue = true;
    ASSERT_TRUE(slots.writeForSession(number, settings));
    ASSERT_TRUE(slots.writeForSession(number, chat));

    MeetingClient& client = room.add();
    room.layers[client.link]->useSlots(&slots);
    client.session->ServerList(L"10000-999999999:127.0.0.1\r\n");
    ASSERT_TRUE(client.session->initConnection());
    ASSERT_TRUE(MeetingRoom::waitCapabilityReply(client));
    ASSERT_TRUE(room.join(client, number));

    const FComSessionSlotKey settingsKey(L"SETTINGXML", 0);
    const FComSessionSlotKey chatKey(chat.name.c_str(), 0);
    ASSERT_TRUE(slots.waitFor([&] { return client.session->getSlotData(chatKey, false); }));
    const TFBinary<unsigned char> read = client.session->getSlotData(settingsKey, TFBinary<unsigned char>());
    ASSERT_EQ(static_cast<size_t>(read.Size()), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), read.Data()));

    chat.boolValue = false;
    ASSERT_TRUE(slots.writeForSession(number, chat));
    EXPECT_TRUE(slots.waitFor([&] { return !client.session->getSlotData(chatKey, true); }));
    const auto log = slots.relayed(number);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].writerId, 0);
    EXPECT_FALSE(log[2].slot.boolValue);
}

}  // namespace
