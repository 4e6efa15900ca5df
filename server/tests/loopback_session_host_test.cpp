// The whole session server as a meeting meets it, with scripted participants
// on loopback TCP: a held session's first joiner moderates; each joiner's
// replies and the notices to the others arrive in order; channel data
// reaches its target (0: every other member) and the sender gets its credit
// back; fast packages reach the other members and never come back; each
// update group is followed by the flush notice at the others, and a later
// joiner gets the stored slots and the notice; a link lost for longer than
// the linger time leaves, and after many such the server holds what it held
// after the first few; a closed session tells every member, and so does a
// meeting a client opened when its last moderator leaves. Beside them: a
// pumped layer's reads, and the link's bounds, the descriptor limit's too.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FComStructs.h"
#include "FEncStruct.h"
#include "FEncXml.h"
#include "FUniqueFd.h"
#include "LoopbackSessionHost.h"
#include "LoopbackSessionLayer.h"
#include "NeverReadingRelay.h"
#include "ScriptedParticipant.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

constexpr int Session = 424242;

template <class Record>
std::string xmlOf(const Record& record)
{
    FMStr<char> text;
    FEncXmlTools<char>::serializeStructure(record, text, true);
    return std::string(text.c_str(), static_cast<size_t>(text.length()));
}

template <class Record>
Record parsed(const std::string& header)
{
    Record record;
    EXPECT_TRUE(FEncXmlTools<char>::deserializeStructure(record, header.c_str())) << header;
    return record;
}

class Meeting : public ::testing::Test {
protected:
    void SetUp() override
    {
        options.linger = std::chrono::milliseconds(200);
        host = std::make_unique<LoopbackSessionHost>(options);
        ASSERT_TRUE(host->start());
        LoopbackSessionMeetings::PreOpened held;
        held.number = Session;
        held.password = L"pw";
        held.firstJoinerMaster = true;
        ASSERT_TRUE(host->meetings().openSession(held));
    }
    void TearDown() override
    {
        people.clear();
        host->stop();
        EXPECT_EQ(host->server().violations(), std::vector<std::string>());
        EXPECT_EQ(host->channels().violations(), std::vector<std::string>());
        EXPECT_EQ(host->slots().violations(), std::vector<std::string>());
        EXPECT_EQ(host->meetings().violations(), std::vector<std::string>());
    }

    ScriptedParticipant& join(const std::string& name)
    {
        people.push_back(std::make_unique<ScriptedParticipant>());
        ScriptedParticipant& person = *people.back();
        EXPECT_TRUE(person.connect(host->server().address(), host->server().port(), host->server().signerPublicKey(),
                                   host->server().iv()));
        EXPECT_GT(person.join(Session, "pw", name), 0) << name;
        return person;
    }

    static size_t notices(const ScriptedParticipant& person, int code)
    {
        size_t count = 0;
        for (const auto& record : person.recordsOf("SessionNotification")) {
            count += parsed<Structs::SessionNotification>(record.header).code.Value() == code ? 1 : 0;
        }
        return count;
    }

    static std::vector<int> leftIds(const ScriptedParticipant& person)
    {
        std::vector<int> ids;
        for (const auto& record : person.recordsOf("ClientLeftNotification")) {
            ids.push_back(parsed<Structs::ClientLeftNotification>(record.header).idClient.Value());
        }
        return ids;
    }

    // Whether the person heard of the member with this id.
    static bool hears(const ScriptedParticipant& person, int clientId)
    {
        for (const auto& record : person.recordsOf("ClientUpdateNotification")) {
            if (parsed<Structs::ClientUpdateNotification>(record.header).client.Value().iClientId.Value() == clientId) {
                return true;
            }
        }
        return false;
    }

    LoopbackSessionHost::Options options;
    std::unique_ptr<LoopbackSessionHost> host;
    std::vector<std::unique_ptr<ScriptedParticipant>> people;
};

TEST_F(Meeting, TheFirstJoinerOfAHeldSessionModeratesAndTheOthersDoNot)
{
    join("alice");
    join("bob");
    const auto session = host->meetings().session(Session);
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->members.size(), 2u);
    EXPECT_TRUE(session->members[0].master);
    EXPECT_FALSE(session->members[1].master);
}

// A join's records go out together: the joiner's own three in order, and
// one notice to each member, so every member hears the later joiners in the
// order they joined. A meeting past LazyFanOut members gets the notices of a
// burst of joins in one write a member: what is written to a member after
// them (here the reply to its own request) must still come after them.
TEST_F(Meeting, EachJoinerGetsItsRepliesInOrderAndEveryMemberHearsTheLaterJoinersInOrder)
{
    for (const int count : {6, static_cast<int>(LoopbackSessionServer::LazyFanOut) + 4}) {
        SCOPED_TRACE(count);
        std::vector<ScriptedParticipant*> joined;
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) {
            joined.push_back(&join("c" + std::to_string(count) + "p" + std::to_string(i)));
            ids.push_back(joined.back()->clientId());
        }
        Structs::SessionSetUsername rename;
        rename.base.Value().iSession = Session;
        rename.base.Value().iSessionKey = joined[0]->sessionKey();
        rename.base.Value().iClientId = ids[0];
        rename.iUserClientId = ids[0];
        rename.username = L"renamed";
        ASSERT_TRUE(joined[0]->send(xmlOf(rename)));
        for (int i = 0; i < count; ++i) {
            ScriptedParticipant& person = *joined[static_cast<size_t>(i)];
            const std::vector<int> later(ids.begin() + i + 1, ids.end());
            std::vector<int> heard;
            ASSERT_TRUE(person.waitFor([&] {
                heard.clear();
                for (const auto& record : person.recordsOf("ClientUpdateNotification")) {
                    const int id = parsed<Structs::ClientUpdateNotification>(record.header).client.Value().iClientId.Value();
                    if (id != ids[0]) {
                        heard.push_back(id);
                    }
                }
                // The last joiner hears no later one: its own list ends the wait.
                return heard.size() >= later.size() && !person.recordsOf("SessionInfo").empty();
            })) << i;
            EXPECT_EQ(heard, later) << i;
            const auto records = person.records();
            std::vector<std::string> roots;
            for (const auto& record : records) {
                if (record.root == "SessionConnectReply" || record.root == "SessionInfo" ||
                    (record.root == "SessionNotification" &&
                     parsed<Structs::SessionNotification>(record.header).code.Value() == 4)) {
                    roots.push_back(record.root);
                    if (record.root == "SessionInfo") {
                        EXPECT_EQ(parsed<Structs::SessionInfo>(record.header).iNumClients.Value(), i + 1) << i;
                    }
                }
            }
            EXPECT_EQ(roots, (std::vector<std::string>{"SessionConnectReply", "SessionNotification", "SessionInfo"}))
                << i;
        }
        ASSERT_TRUE(joined[0]->waitFor([&] { return !joined[0]->recordsOf("SessionSetUsernameReply").empty(); }));
        size_t notices = 0;
        for (const auto& record : joined[0]->records()) {
            if (record.root == "SessionSetUsernameReply") {
                break;
            }
            notices += record.root == "ClientUpdateNotification" ? 1 : 0;
        }
        EXPECT_GE(notices, static_cast<size_t>(count - 1)) << "the reply overtook the notices before it";
        // Written in their numbers' order: no client had to ask for one again.
        for (size_t link = 0; link < host->server().linkCount(); ++link) {
            EXPECT_EQ(host->server().stats(link).resendRequests, 0u) << link;
        }
        for (ScriptedParticipant* person : joined) {
            person->leave();
        }
        ASSERT_TRUE(host->meetings().waitFor([&] {
            const auto session = host->meetings().session(Session);
            return session.has_value() && session->members.empty();
        }));
    }
}

// A joiner's list is put together from each member's item as it was last
// written: it must read as the whole record written at once, and follow
// every change of a member made since (master, link profile) and names that
// need escaping.
TEST_F(Meeting, EachJoinersListIsTheWholeRecordAndFollowsTheChangesOfItsMembers)
{
    ScriptedParticipant& first = join("alice");
    const std::string odd = "b<o>b & \"co\" 'x'";
    ScriptedParticipant& bob = join(odd);
    ScriptedParticipant& dave = join("dave");
    join("eve");  // the items of alice, bob and dave are written for eve's list
    auto session = host->meetings().session(Session);
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->members.size(), 4u);
    const size_t aliceLink = session->members[0].link;
    const size_t bobLink = session->members[1].link;
    ASSERT_TRUE(host->meetings().setMaster(bobLink, true));
    LoopbackSessionMeetings::LinkProfile profile;
    profile.connectionType = 3;
    profile.externalIp = L"10.0.0.7";
    profile.audioControls = true;
    host->meetings().setLinkProfile(aliceLink, profile);
    // Changes asked for by the members: the moderator renames dave, bob
    // gives up moderating.
    Structs::SessionSetUsername rename;
    rename.base.Value().iSession = Session;
    rename.base.Value().iSessionKey = first.sessionKey();
    rename.base.Value().iClientId = first.clientId();
    rename.iUserClientId = dave.clientId();
    rename.username = L"david";
    ASSERT_TRUE(first.send(xmlOf(rename)));
    ASSERT_TRUE(first.waitFor([&] { return !first.recordsOf("SessionSetUsernameReply").empty(); }));
    Structs::SessionSetMaster master;
    master.base.Value().iSession = Session;
    master.base.Value().iSessionKey = bob.sessionKey();
    master.base.Value().iClientId = bob.clientId();
    master.iClientId = bob.clientId();
    master.bRemove = true;
    ASSERT_TRUE(bob.send(xmlOf(master)));
    ASSERT_TRUE(bob.waitFor([&] { return !bob.recordsOf("SessionSetMasterReply").empty(); }));
    ScriptedParticipant& carol = join("carol");
    ASSERT_TRUE(carol.waitFor([&] { return !carol.recordsOf("SessionInfo").empty(); }));
    const std::string header = carol.recordsOf("SessionInfo").front().header;
    const auto info = parsed<Structs::SessionInfo>(header);
    EXPECT_EQ(xmlOf(info), header);
    ASSERT_EQ(info.iNumClients.Value(), 5);
    ASSERT_EQ(info.clients.ArrayItemCount(), 5u);
    std::vector<Structs::Client> clients;
    std::vector<std::string> names;
    for (unsigned int i = 0; i < 5; ++i) {
        clients.push_back(info.clients[i]);
        const std::wstring name = wideOf(clients.back().sUsername.Value());
        names.emplace_back(name.begin(), name.end());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alice", odd, "david", "eve", "carol"}));
    const Structs::Client& alice = clients[0];
    EXPECT_EQ(alice.connType.Value(), 3);
    EXPECT_EQ(wideOf(alice.sIpExt.Value()), L"10.0.0.7");
    EXPECT_TRUE(alice.bAudioControls.Value());
    EXPECT_TRUE(alice.bIsMaster.Value());
    EXPECT_FALSE(clients[1].bIsMaster.Value());
    EXPECT_FALSE(clients[2].bIsMaster.Value());
    EXPECT_FALSE(wideOf(clients[4].strCapabilities.Value()).empty());
}

// Each joiner's list holds the members present, in the order they came,
// after leaves from its middle and from its end, and with a member who left
// and joined again on the same link listed as the member it is now.
TEST_F(Meeting, EachJoinersListHoldsTheMembersPresentInTheOrderTheyCame)
{
    auto listOf = [](ScriptedParticipant& person) {
        std::vector<std::string> names;
        EXPECT_TRUE(person.waitFor([&] { return !person.recordsOf("SessionInfo").empty(); }));
        const auto records = person.recordsOf("SessionInfo");
        if (records.empty()) {
            return names;
        }
        const auto info = parsed<Structs::SessionInfo>(records.back().header);
        EXPECT_EQ(xmlOf(info), records.back().header);
        for (unsigned int i = 0; i < info.clients.ArrayItemCount(); ++i) {
            const std::wstring name = wideOf(info.clients[i].sUsername.Value());
            names.emplace_back(name.begin(), name.end());
        }
        EXPECT_EQ(info.iNumClients.Value(), static_cast<int>(names.size()));
        return names;
    };
    auto members = [&] {
        const auto session = host->meetings().session(Session);
        return session.has_value() ? session->members.size() : 0u;
    };
    using Names = std::vector<std::string>;
    join("a");
    ScriptedParticipant& b = join("b");
    join("c");
    ScriptedParticipant& d = join("d");
    EXPECT_EQ(listOf(d), (Names{"a", "b", "c", "d"}));
    b.leave();
    ASSERT_TRUE(host->meetings().waitFor([&] { return members() == 3; }));
    ScriptedParticipant& e = join("e");
    EXPECT_EQ(listOf(e), (Names{"a", "c", "d", "e"}));
    e.leave();
    ASSERT_TRUE(host->meetings().waitFor([&] { return members() == 3; }));
    EXPECT_EQ(listOf(join("f")), (Names{"a", "c", "d", "f"}));
    d.leave();
    ASSERT_TRUE(host->meetings().waitFor([&] { return members() == 3; }));
    d.clear();
    ASSERT_GT(d.join(Session, "pw", "d again"), 0);
    EXPECT_EQ(listOf(d), (Names{"a", "c", "f", "d again"}));
    ScriptedParticipant& g = join("g");
    EXPECT_EQ(listOf(g), (Names{"a", "c", "f", "d again", "g"}));
    // The last to come leaves and comes back: the same links in the same order.
    g.leave();
    ASSERT_TRUE(host->meetings().waitFor([&] { return members() == 4; }));
    g.clear();
    ASSERT_GT(g.join(Session, "pw", "g again"), 0);
    EXPECT_EQ(listOf(g), (Names{"a", "c", "f", "d again", "g again"}));
}

TEST_F(Meeting, ChannelDataReachesItsTargetsAndTheSenderGetsItsCreditBack)
{
    ScriptedParticipant& alice = join("alice");
    ScriptedParticipant& bob = join("bob");
    ScriptedParticipant& carol = join("carol");
    struct Case {
        int target;  // 0: every other member
        std::string bytes;
        bool toBob, toCarol;
    };
    const std::vector<Case> cases = {
        {0, "hello everyone", true, true},
        {carol.clientId(), "to carol alone", false, true},
        // Together past the grant: each goes only because the credit came back.
        {bob.clientId(), std::string(30000, 'x'), true, false},
        {bob.clientId(), std::string(30000, 'y'), true, false},
        {0, std::string(30000, 'z'), true, true},
    };
    size_t replies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 20));
        const size_t bobBefore = bob.recordsOf("SessionData").size();
        const size_t carolBefore = carol.recordsOf("SessionData").size();
        ASSERT_TRUE(alice.sendData(c.target, 7, c.bytes));
        ++replies;
        ASSERT_TRUE(alice.waitFor([&] { return alice.recordsOf("SessionSendDataReply").size() >= replies; }));
        const auto reply = parsed<Structs::SessionSendDataReply>(alice.recordsOf("SessionSendDataReply").back().header);
        EXPECT_TRUE(reply.base.Value().bSuccess.Value());
        EXPECT_EQ(reply.iMyBufSize.Value(), -static_cast<int>(c.bytes.size()));
        for (auto [person, expected, before] :
             {std::tuple{&bob, c.toBob, bobBefore}, std::tuple{&carol, c.toCarol, carolBefore}}) {
            if (expected) {
                auto* const who = person;
                const auto seen = before;
                ASSERT_TRUE(who->waitFor([&] { return who->recordsOf("SessionData").size() > seen; }));
                const auto got = person->recordsOf("SessionData").back();
                const auto data = parsed<Structs::SessionData>(got.header);
                EXPECT_EQ(data.iSourceClientId.Value(), alice.clientId());
                EXPECT_EQ(data.iChannelId.Value(), 7);
                EXPECT_EQ(got.content, c.bytes);
            }
        }
        // What was not for a member never reaches it: the later cases' data
        // would land behind it.
        EXPECT_EQ(bob.recordsOf("SessionData").size(), bobBefore + (c.toBob ? 1 : 0));
        EXPECT_EQ(carol.recordsOf("SessionData").size(), carolBefore + (c.toCarol ? 1 : 0));
    }
    EXPECT_TRUE(alice.recordsOf("SessionData").empty());
    EXPECT_EQ(host->channels().credit(0), 65536);
}

TEST_F(Meeting, FastPackagesReachTheOthersWithTheSendersIdAndNeverComeBack)
{
    ScriptedParticipant& alice = join("alice");
    ScriptedParticipant& bob = join("bob");
    ScriptedParticipant& carol = join("carol");
    ASSERT_TRUE(alice.sendFast(3, "key down"));
    ASSERT_TRUE(bob.sendFast(3, "from bob"));
    for (ScriptedParticipant* person : {&bob, &carol}) {
        ASSERT_TRUE(person->waitFor([&] {
            for (const auto& fast : person->fast())
                if (fast.content == "key down")
                    return true;
            return false;
        }));
    }
    ASSERT_TRUE(alice.waitFor([&] { return !alice.fast().empty(); }));
    // Alice's own package would have come before Bob's on her link.
    for (ScriptedParticipant* person : {&alice, &bob, &carol}) {
        for (const auto& fast : person->fast()) {
            EXPECT_EQ(fast.channel, 3);
            const int sender = fast.content == "key down" ? alice.clientId() : bob.clientId();
            EXPECT_EQ(fast.param, sender);
            EXPECT_NE(sender, person->clientId()) << fast.content;
        }
    }
    EXPECT_EQ(alice.fast().size(), 1u);
    // A relay is counted once all its receivers were written: Bob's may be
    // under way still when Alice already holds it.
    EXPECT_TRUE(host->meetings().waitFor([&] { return host->fast().relayed() == 4u; }));
    EXPECT_EQ(host->fast().relayed(), 4u);
}

TEST_F(Meeting, EachUpdateGroupIsFlushedAtTheOthersAndALaterJoinerGetsTheTableAndTheNotice)
{
    ScriptedParticipant& alice = join("alice");
    ScriptedParticipant& bob = join("bob");
    ASSERT_TRUE(bob.waitFor([&] { return notices(bob, 10) == 1; }));  // after the (empty) table
    Structs::SessionBeginUpdateSlots begin;
    begin.base.Value().iSession = Session;
    begin.base.Value().iSessionKey = alice.sessionKey();
    begin.base.Value().iClientId = alice.clientId();
    begin.strPrefix = L"img";
    Structs::SessionEndUpdateSlots end;
    end.base = begin.base;
    end.strPrefix = L"img";
    Structs::SessionUpdateSlot update;
    update.base = begin.base;
    update.sd.Value().iClientId = alice.clientId();
    update.sd.Value().sKey = L"imgtile";
    update.sd.Value().dataType = 16;
    update.sd.Value().sStringValue = L"frame 1";
    for (int group = 1; group <= 2; ++group) {
        ASSERT_TRUE(alice.send(xmlOf(begin)));
        ASSERT_TRUE(alice.send(xmlOf(update)));
        ASSERT_TRUE(alice.send(xmlOf(end)));
        ASSERT_TRUE(bob.waitFor([&] { return notices(bob, 10) == 1u + group; })) << group;
        // The group's values came first.
        const auto records = bob.records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().root, "SessionNotification");
        EXPECT_EQ(records[records.size() - 2].root, "SessionSlotData");
    }
    ScriptedParticipant& carol = join("carol");
    ASSERT_TRUE(carol.waitFor([&] { return notices(carol, 10) == 1; }));
    const auto slots = carol.recordsOf("SessionSlotData");
    ASSERT_EQ(slots.size(), 1u);
    const auto slot = parsed<Structs::SessionSlotData>(slots[0].header);
    EXPECT_EQ(slot.iClientId.Value(), alice.clientId());
    EXPECT_EQ(std::wstring(slot.sStringValue.Value().c_str()), L"frame 1");
    EXPECT_EQ(notices(alice, 10), 1u);  // her own join's table only
}

TEST_F(Meeting, ALinkLostPastTheLingerTimeLeavesAndTheOthersHearIt)
{
    ScriptedParticipant& alice = join("alice");
    ScriptedParticipant& bob = join("bob");
    ScriptedParticipant& carol = join("carol");
    const int bobId = bob.clientId();
    bob.drop();
    for (ScriptedParticipant* person : {&alice, &carol}) {
        ASSERT_TRUE(person->waitFor([&] { return leftIds(*person) == std::vector<int>{bobId}; }));
    }
    EXPECT_EQ(host->lingerDrops(), 1u);
    const auto session = host->meetings().session(Session);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->members.size(), 2u);
}

TEST_F(Meeting, AClosedSessionTellsEveryMember)
{
    ScriptedParticipant& alice = join("alice");
    ScriptedParticipant& bob = join("bob");
    ScriptedParticipant& carol = join("carol");
    Structs::SessionClose close;
    close.base.Value().iSession = Session;
    close.base.Value().iSessionKey = alice.sessionKey();
    close.base.Value().iClientId = alice.clientId();
    ASSERT_TRUE(alice.send(xmlOf(close)));
    for (ScriptedParticipant* person : {&alice, &bob, &carol}) {
        ASSERT_TRUE(person->waitFor([&] { return notices(*person, 2) == 1 && notices(*person, 1) == 1; }));
    }
    EXPECT_FALSE(host->meetings().session(Session).has_value());
}

// A meeting a client opened ends with its last moderator, who leaves or
// whose link is let go: the others get notices 2 and 1 and its number is
// gone. Switched off, it stays, and the others hear only the leave.
TEST_F(Meeting, AMeetingAClientOpenedEndsWhenItsLastModeratorLeaves)
{
    struct Case {
        const char* name;
        bool linkLost;
        bool closes;
    };
    // The scripted participants answer no key requests.
    host->meetings().setServerHoldsKey(true);
    for (const Case& c : {Case{"leaves", false, true}, Case{"link lost", true, true},
                          Case{"switched off", false, false}}) {
        SCOPED_TRACE(c.name);
        host->meetings().setCloseWithoutModerator(c.closes);
        people.push_back(std::make_unique<ScriptedParticipant>());
        ScriptedParticipant& alice = *people.back();
        ASSERT_TRUE(alice.connect(host->server().address(), host->server().port(), host->server().signerPublicKey(),
                                  host->server().iv()));
        Structs::SessionOpen open;
        open.strVersion = L"4.1";
        open.strClientVersion = L"3.30.0001";
        open.strSessionPassword = L"open-pw";
        open.iEncryptionType = 1;
        ASSERT_TRUE(alice.send(xmlOf(open)));
        ASSERT_TRUE(alice.waitFor([&] { return !alice.recordsOf("SessionOpenReply").empty(); }));
        const int number =
            parsed<Structs::SessionOpenReply>(alice.recordsOf("SessionOpenReply").back().header).iSessionId.Value();
        ASSERT_GT(alice.join(number, "open-pw", "alice"), 0);
        auto joinOpened = [&](const std::string& name) -> ScriptedParticipant& {
            people.push_back(std::make_unique<ScriptedParticipant>());
            ScriptedParticipant& person = *people.back();
            EXPECT_TRUE(person.connect(host->server().address(), host->server().port(),
                                       host->server().signerPublicKey(), host->server().iv()));
            EXPECT_GT(person.join(number, "open-pw", name), 0) << name;
            return person;
        };
        ScriptedParticipant& bob = joinOpened("bob");
        ScriptedParticipant& carol = joinOpened("carol");
        // A participant's leave ends nothing.
        const int carolId = carol.clientId();
        carol.leave();
        ASSERT_TRUE(bob.waitFor([&] { return leftIds(bob) == std::vector<int>{carolId}; }));
        ASSERT_TRUE(host->meetings().session(number).has_value());

        const int aliceId = alice.clientId();
        if (c.linkLost)
            alice.drop();
        else
            alice.leave();
        ASSERT_TRUE(bob.waitFor([&] { return leftIds(bob) == std::vector<int>{carolId, aliceId}; }));
        if (c.closes) {
            EXPECT_TRUE(bob.waitFor([&] { return notices(bob, 2) == 1 && notices(bob, 1) == 1; }));
            EXPECT_TRUE(host->meetings().waitFor([&] { return !host->meetings().session(number).has_value(); }));
            // A leave that crossed the close is let go; the link joins anew.
            bob.leave();
            bob.clear();
            EXPECT_GT(bob.join(Session, "pw", "bob"), 0);
            EXPECT_EQ(host->meetings().violations(), std::vector<std::string>());
        } else {
            // A later joiner's notice comes after any close would have.
            const int daveId = joinOpened("dave").clientId();
            ASSERT_TRUE(bob.waitFor([&] { return hears(bob, daveId); }));
            const auto session = host->meetings().session(number);
            ASSERT_TRUE(session.has_value());
            ASSERT_EQ(session->members.size(), 2u);
            EXPECT_EQ(session->members[0].clientId, bob.clientId());
            EXPECT_EQ(notices(bob, 2), 0u);
        }
        people.clear();
    }
}

// The held session outlives its moderator, and its next joiner moderates.
TEST_F(Meeting, TheHeldSessionStaysWhenItsModeratorLeavesAndItsNextJoinerModerates)
{
    ScriptedParticipant& alice = join("alice");
    ScriptedParticipant& bob = join("bob");
    const int aliceId = alice.clientId();
    alice.leave();
    ASSERT_TRUE(bob.waitFor([&] { return leftIds(bob) == std::vector<int>{aliceId}; }));
    ScriptedParticipant& carol = join("carol");
    ASSERT_TRUE(bob.waitFor([&] { return hears(bob, carol.clientId()); }));
    const auto session = host->meetings().session(Session);
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(session->members.size(), 2u);
    EXPECT_FALSE(session->members[0].master);
    EXPECT_EQ(session->members[1].clientId, carol.clientId());
    EXPECT_TRUE(session->members[1].master);
    EXPECT_EQ(notices(bob, 2), 0u);
}

// Members who each join on a fresh link and are gone (every other one says
// it leaves, the rest just close), many of them, one member staying
// throughout: once the last of them is let go, the server holds no more for
// links and members, part by part, than after the first few. Before, every
// link that ever came kept its link record, its layer and entries in the
// parts, so that a server running for months grew without end.
TEST_F(Meeting, AfterManyMembersCameAndWentOnFreshLinksItHoldsWhatItHeldAfterTheFirstFew)
{
    ScriptedParticipant& alice = join("alice");
    size_t gone = 0;
    auto comeAndGo = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            ScriptedParticipant& passer = join("passer" + std::to_string(gone));
            if (gone++ % 2 == 0)
                passer.leave();
            people.pop_back();
        }
        // Each one's link is let go after the linger time.
        return host->server().waitFor([&] { return host->lingerDrops() == gone; });
    };
    // At rest: no link is being pumped.
    auto atRest = [&] {
        LoopbackSessionHost::Held held;
        host->server().waitFor([&] { return (held = host->held()).poolStates == 0; });
        return held;
    };
    ASSERT_TRUE(comeAndGo(4));
    const LoopbackSessionHost::Held first = atRest();
    EXPECT_EQ(first.links, 1u);
    EXPECT_EQ(first.layers, 2u);  // alice's and the next link's
    ASSERT_TRUE(comeAndGo(24));
    LoopbackSessionHost::Held after;
    EXPECT_TRUE(host->server().waitFor([&] { return (after = host->held()) == first; }))
        << "links " << first.links << " -> " << after.links << ", layers " << first.layers << " -> " << after.layers
        << ", pool " << first.poolStates << " -> " << after.poolStates << ", meetings " << first.meetingLinks
        << " -> " << after.meetingLinks << ", slots " << first.slotLinks << " -> " << after.slotLinks
        << ", channels " << first.channelLinks << " -> " << after.channelLinks << ", services "
        << first.serviceLinks << " -> " << after.serviceLinks << ", admin " << first.adminLinks << " -> "
        << after.adminLinks;
    // The one who stayed is served as before and heard every one leave.
    EXPECT_EQ(leftIds(alice).size(), gone);
    int echoId = 0;
    EXPECT_TRUE(alice.echoAnswered(++echoId));
    const auto session = host->meetings().session(Session);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->members.size(), 1u);
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Between a server's stop and the end of its layers (a host ends them one by
// one, 500 of them in a large meeting) each layer must wait, not spin on the
// server's lock; and it still ends at once when its owner ends it.
TEST(SessionLayer, WaitsWithoutSpinningWhileItsServerIsStopped)
{
    LoopbackSessionServer server;
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<LoopbackSessionLayer>> layers;
    for (size_t link = 0; link < 4; ++link) {
        layers.push_back(std::make_unique<LoopbackSessionLayer>(server, link));
    }
    server.stop();
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Four spinning layers burn several hundred milliseconds here; waiting ones nothing.
    EXPECT_LT(processCpuSeconds() - before, 0.1);
    const auto ending = std::chrono::steady_clock::now();
    layers.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(5));
}

// A layer that its owner pumps is pumped whenever its link may have news,
// often when it has none. Packages that come while such a pump finds
// nothing are handled by the next one: before, the pump read the count
// again after finding nothing and passed over what came in between, and a
// joiner whose join came so waited for a reply that never came.
TEST(SessionLayer, APumpThatFindsNothingPassesOverNoPackageThatComesMeanwhile)
{
    LoopbackSessionServer server;
    ASSERT_TRUE(server.start());
    LoopbackSessionLayer layer(server, 0, LoopbackSessionLayer::Pumped{});
    layer.keepMessages(false);
    ScriptedParticipant client;
    ASSERT_TRUE(client.connect(server.address(), server.port(), server.signerPublicKey(), server.iv()));
    constexpr size_t Echoes = 400;
    std::atomic<bool> pumping{true};
    std::thread pumper([&] {
        while (pumping.load())
            layer.pump();
    });
    for (size_t i = 1; i <= Echoes; ++i)
        ASSERT_TRUE(client.send("<Echo><iEchoId>" + std::to_string(i) + "</iEchoId></Echo>"));
    // The capability handshake, then every echo.
    EXPECT_TRUE(server.waitFor([&] { return layer.handledCount() == Echoes + 1; }, 60000))
        << layer.handledCount() << " of " << Echoes + 1 << " handled";
    EXPECT_TRUE(client.waitFor([&] { return client.recordsOf("EchoReply").size() == Echoes; }));
    pumping.store(false);
    pumper.join();
    client.drop();
    server.stop();
}

}  // namespace

namespace {

// A raw connection to the server; empty when none.
FUniqueFd rawConnection(const LoopbackSessionServer& server)
{
    FUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    if (!fd || inet_pton(AF_INET, server.address().c_str(), &to.sin_addr) != 1 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return {};
    }
    return fd;
}

// Whether the server closed the connection within 20 s (its read sees the end).
bool closedByServer(int fd)
{
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[256];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0)
            continue;
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// The server's answer to an HTTP request on the connection, up to its close
// (20 s at most); empty without one.
std::string httpAnswerOf(int fd)
{
    const std::string request = "GET /probe HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string answer;
    char buffer[256];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    return answer;
}

// A client that sends its key exchange again and again on one connection
// makes a link each time; each one it leaves loses its connection as if it
// had closed and is let go after the linger time. Before, the earlier ones
// were left without a connection but never counted lost, and stayed for
// good: a peer could grow the server without end.
TEST_F(Meeting, KeyExchangesRepeatedOnOneConnectionLeaveNoLinkBehind)
{
    ScriptedParticipant& alice = join("alice");
    ASSERT_TRUE(host->server().waitFor([&] { return host->held().poolStates == 0; }));
    const size_t before = host->server().linksHeld();
    const size_t links = host->server().linkCount();
    const std::string keyHex = ScriptedParticipant::publicKeyHex();
    Bytes key;
    for (size_t i = 0; i + 1 < keyHex.size(); i += 2)
        key.push_back(static_cast<uint8_t>(std::stoi(keyHex.substr(i, 2), nullptr, 16)));
    WireHeader request;
    request.id = 0;
    request.answerToId = 1;
    request.errorCode = 1;
    const Bytes package = wirePackage(request, key);
    constexpr size_t Repeats = 8;
    {
        FUniqueFd fd = rawConnection(host->server());
        ASSERT_TRUE(fd);
        for (size_t i = 0; i < Repeats; ++i)
            ASSERT_EQ(::send(fd.get(), package.data(), package.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(package.size()));
        ASSERT_TRUE(host->server().waitFor([&] { return host->server().linkCount() == links + Repeats; }));
    }
    EXPECT_TRUE(host->server().waitFor([&] { return host->lingerDrops() == Repeats; }));
    EXPECT_TRUE(host->server().waitFor([&] { return host->server().linksHeld() == before; }))
        << host->server().linksHeld() << " links held, " << before << " before";
    int echoId = 0;
    EXPECT_TRUE(alice.echoAnswered(++echoId));
}

// The bounds on what a connection may send before and without its key
// exchange, each closing only the connection that passed it.
TEST(LinkBounds, ConnectionsPastTheirInputBoundsAreClosedAndTheServerGoesOn)
{
    LoopbackSessionServer::Options options;
    options.maxPreKeyBytes = 4096;
    options.keyExchangeMs = 300;
    options.maxInputBytes = 1u << 20;
    LoopbackSessionServer server(options);
    ASSERT_TRUE(server.start()) << server.startError();

    // A handshake longer than a key exchange can be is refused before it is read whole.
    WireHeader header;
    header.id = 0;
    header.answerToId = 1;
    header.errorCode = 1;
    header.length = 10000;
    FUniqueFd fd = rawConnection(server);
    ASSERT_GE(fd.get(), 0);
    const Bytes head = header.encode();
    ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    EXPECT_TRUE(closedByServer(fd.get()));
    fd.reset();
    const auto violations = server.violations();
    ASSERT_FALSE(violations.empty());
    EXPECT_EQ(violations.back(), "client package with length 10000");

    // A connection that sends nothing is closed after the key-exchange time.
    fd = rawConnection(server);
    ASSERT_GE(fd.get(), 0);
    EXPECT_TRUE(closedByServer(fd.get()));
    fd.reset();
    EXPECT_GE(server.limits().keyExchangeLate, 1u);

    server.stop();
}

// Partial packages on many connections: the one that would pass the
// server's input bound is closed, and what they held is let go.
TEST(LinkBounds, TheConnectionThatWouldPassTheServersInputBoundIsClosed)
{
    LoopbackSessionServer::Options options;
    options.maxPreKeyBytes = 4096;
    options.keyExchangeMs = 0;
    options.maxInputBytes = 1u << 20;
    LoopbackSessionServer server(options);
    ASSERT_TRUE(server.start()) << server.startError();
    WireHeader header;
    header.id = 0;
    header.answerToId = 1;
    header.errorCode = 1;
    header.length = 4000;
    std::vector<FUniqueFd> partial;
    const Bytes filler(3000, 0x5a);
    for (int i = 0; i < 400 && server.limits().inputRefused == 0; ++i) {
        FUniqueFd fd = rawConnection(server);
        ASSERT_GE(fd.get(), 0);
        Bytes bytes = header.encode();
        bytes.insert(bytes.end(), filler.begin(), filler.end());
        ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        partial.push_back(std::move(fd));
        ASSERT_TRUE(server.waitFor([&] {
            const auto limits = server.limits();
            return limits.inputBytes >= (partial.size() - limits.inputRefused) * bytes.size() ||
                   limits.inputRefused > 0;
        }));
    }
    EXPECT_EQ(server.limits().inputRefused, 1u);
    EXPECT_LE(server.limits().inputBytes, options.maxInputBytes);
    partial.clear();
    EXPECT_TRUE(server.waitFor([&] { return server.limits().inputBytes == 0; }));
    EXPECT_TRUE(server.waitFor([&] { return server.limits().openConnections == 0; }));
    server.stop();
}

}  // namespace

namespace {

int openDescriptors()
{
    int open = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            ++open;
    }
    return open;
}

// The descriptor limit that lets exactly count more descriptors open.
rlim_t limitAllowing(int count)
{
    int fd = 0;
    for (int free = 0;; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && free++ == count)
            break;
    }
    return static_cast<rlim_t>(fd);
}

// A start cut short at each of its descriptors in turn (the accept loop's
// wake, the listener, the writer's epoll and wake, the reader's epoll and
// wake) leaves none open.
TEST(LinkBounds, AStartThatRunsOutOfDescriptorsLeavesNoneOpen)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The sanitizer's first check of an object's type needs descriptors of
    // its own: a whole start and stop and an error's text make those checks
    // here, before the limit is low.
    {
        LoopbackSessionServer::Options options;
        options.writerThreads = 1;
        options.readerThreads = 1;
        LoopbackSessionServer server(options);
        ASSERT_TRUE(server.start()) << server.startError();
        server.stop();
    }
    const std::system_error primed(EMFILE, std::generic_category(), "primed");
    EXPECT_NE(std::string(primed.what()).find("primed"), std::string::npos);
    EXPECT_FALSE(primed.code().message().empty());
    for (int allowed = 0; allowed <= 5; ++allowed) {
        SCOPED_TRACE("descriptors allowed: " + std::to_string(allowed));
        LoopbackSessionServer::Options options;
        options.writerThreads = 1;
        options.readerThreads = 1;
        LoopbackSessionServer server(options);
        const int before = openDescriptors();
        rlimit tight = saved;
        tight.rlim_cur = limitAllowing(allowed);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        const bool started = server.start();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_FALSE(started);
        EXPECT_FALSE(server.startError().empty());
        EXPECT_EQ(openDescriptors(), before);
    }
}

// At the descriptor limit itself the listener neither stalls nor spins: the
// reserve descriptor takes the newcomer, and a connection that never sent
// its key exchange is closed for it; with none such to close, the newcomer
// is closed at once rather than left waiting. (Its HTTP request shows it
// served: the server answers one on the link's port.) Before, the accept
// failed, the loop waited and tried again, and the newcomer stayed in the
// listen backlog until something else closed.
TEST(LinkBounds, AtTheDescriptorLimitANewcomerIsTakenOrToldAtOnce)
{
    struct Case {
        const char* what;
        size_t silent;  // connections that never send, open before
        bool served;
    };
    for (const Case& c : {Case{"a silent one goes for it", 3, true}, Case{"none to close", 0, false}}) {
        SCOPED_TRACE(c.what);
        LoopbackSessionServer::Options options;
        options.keyExchangeMs = 0;  // the silent ones stay until closed for room
        options.maxPreKeyConnections = 64;
        options.writerThreads = 1;
        options.readerThreads = 1;
        LoopbackSessionServer server(options);
        ASSERT_TRUE(server.start()) << server.startError();
        const int started = openDescriptors();
        {
            // The sanitizers' first checks of what an answer meets need
            // descriptors of their own: made here, before there are none.
            FUniqueFd primer = rawConnection(server);
            ASSERT_FALSE(httpAnswerOf(primer.get()).empty());
        }
        std::vector<FUniqueFd> silent;
        for (size_t i = 0; i < c.silent; ++i)
            silent.push_back(rawConnection(server));
        // Each silent one is two descriptors here, and the primer's end on
        // the server's side is closed too: else it would free one more than
        // the limit below allows.
        ASSERT_TRUE(server.waitFor([&] {
            return server.limits().openConnections == c.silent &&
                   openDescriptors() == started + 2 * static_cast<int>(c.silent);
        }));
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        FUniqueFd newcomer;
        {
            // The newcomer's own socket takes the last descriptor there is:
            // the server's accept finds none.
            rlimit tight = saved;
            tight.rlim_cur = limitAllowing(1);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
            struct Restore {
                const rlimit& saved;
                ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
            } restore{saved};
            newcomer = rawConnection(server);
            ASSERT_TRUE(newcomer);
            const std::string request = "GET /probe HTTP/1.0\r\n\r\n";
            ASSERT_EQ(::send(newcomer.get(), request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            timeval wait{20, 0};
            setsockopt(newcomer.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char answer[16] = {};
            const ssize_t got = ::recv(newcomer.get(), answer, sizeof answer - 1, 0);
            if (c.served) {
                EXPECT_EQ(std::string(answer, got > 0 ? static_cast<size_t>(got) : 0).rfind("HTTP/1.1 200", 0), 0u)
                    << "got " << got << " (" << std::strerror(errno) << ")";
            } else {
                // Closed, not left to wait for the time-out.
                EXPECT_TRUE(got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    << "got " << got << " (" << std::strerror(errno) << ")";
            }
        }
        if (c.served) {
            // The oldest silent one went for it; the others stay.
            EXPECT_TRUE(closedByServer(silent.front().get()));
            EXPECT_EQ(server.limits().preKeyClosed, 1u);
        } else {
            EXPECT_GE(server.limits().refused, 1u);
        }
        // The reserve is back: the next newcomer is served as any other.
        FUniqueFd later = rawConnection(server);
        ASSERT_TRUE(later);
        EXPECT_FALSE(httpAnswerOf(later.get()).empty());
        server.stop();
    }
}

}  // namespace

namespace {

// A member whose connection is no longer read while another member sends
// to every member, whether it keeps sending (an Echo every 10 ms) or is
// silent: its connection is closed once its queue would pass its bound, or
// once nothing went out to it for the stall time, whichever comes first. The
// writer is in the middle of a batch then; the close may not wait for it.
// Its member leaves then as for a lost link.
struct Behind {
    const char* what;
    bool talks;
    int stallMs;
    size_t maxQueuedBytes;
    size_t stalls, overflows;  // expected
};

class LinkBehind : public ::testing::TestWithParam<Behind> {};

TEST_P(LinkBehind, IsClosedPastItsQueueBoundOrTheStallTime)
{
    const Behind& row = GetParam();
    LoopbackSessionHost::Options options;
    options.link.stallMs = row.stallMs;
    options.link.maxQueuedBytes = row.maxQueuedBytes;
    options.link.maxUnconfirmedBytes = 1u << 30;
    options.linger = std::chrono::milliseconds(200);
    LoopbackSessionHost host(options);
    ASSERT_TRUE(host.start());
    LoopbackSessionMeetings::PreOpened held;
    held.number = Session;
    held.password = L"pw";
    ASSERT_TRUE(host.meetings().openSession(held));
    LoopbackSessionServer& server = host.server();

    ScriptedParticipant sender, hostile;
    ASSERT_TRUE(sender.connect(server.address(), server.port(), server.signerPublicKey(), server.iv()));
    ASSERT_GT(sender.join(Session, "pw", "sender"), 0);
    NeverReadingRelay relay;
    ASSERT_TRUE(relay.start(server.address(), server.port()));
    hostile.keep(false);
    ASSERT_TRUE(hostile.connect(server.address(), relay.port(), server.signerPublicKey(), server.iv()));
    ASSERT_GT(hostile.join(Session, "pw", "hostile"), 0);
    relay.stopReading();

    std::atomic<bool> going{true};
    std::thread talking([&] {
        for (int id = 1; going.load() && row.talks &&
                         hostile.send("<Echo><iEchoId>" + std::to_string(id) + "</iEchoId></Echo>");
             ++id)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string chunk(32768, 'x');
    size_t sent = 0, mostQueued = 0;
    while (!relay.serverClosed() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        if (!sender.sendDataAnswered(0, 3, chunk))
            break;
        sent += chunk.size();
        mostQueued = std::max(mostQueued, server.limits().queuedBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    going.store(false);
    talking.join();
    const auto limits = server.limits();
    std::printf("%s: %zu bytes sent, at most %zu queued, %zu stalls, %zu overflows, closed %s after %lld ms\n",
                row.what, sent, mostQueued, limits.stalls, limits.queueOverflows,
                relay.serverClosed() ? "yes" : "no", static_cast<long long>(took.count()));
    EXPECT_TRUE(relay.serverClosed());
    EXPECT_EQ(limits.stalls, row.stalls);
    EXPECT_EQ(limits.queueOverflows, row.overflows);
    // Its member leaves as for a lost link, once the linger time is over.
    const int gone = hostile.clientId();
    EXPECT_TRUE(sender.waitFor([&] {
        for (const auto& record : sender.recordsOf("ClientLeftNotification"))
            if (parsed<Structs::ClientLeftNotification>(record.header).idClient.Value() == gone)
                return true;
        return false;
    }, 10000));
    relay.stop();
    host.stop();
}

INSTANTIATE_TEST_SUITE_P(LinkBounds, LinkBehind,
                         ::testing::Values(Behind{"SilentPastTheStallTime", false, 1000, 256u << 20, 1, 0},
                                           Behind{"TalkingPastTheStallTime", true, 1000, 256u << 20, 1, 0},
                                           Behind{"SilentPastItsQueueBound", false, 60000, 4u << 20, 0, 1},
                                           Behind{"TalkingPastItsQueueBound", true, 60000, 4u << 20, 0, 1}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
