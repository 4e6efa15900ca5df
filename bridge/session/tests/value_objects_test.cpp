// The value objects the bridge hands to the user interface: participant
// snapshots from a scripted core session, access requests and their link,
// identifiers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FOCAccessRequest.h"
#include "FOCClient.h"
#include "FOCGUID.h"
#include "FOCTypes.h"
#include "session_participant_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// The connector name matters only for core types 2 and 3. Type 2 gives 5 when the name starts with
// "Fast HTTP" and 3 otherwise, null included; type 3 gives 4 for "Fast HTTPS" and 2 for "HTTP".
// Type 4 gives 6 and the remaining types give 1 under either name tried. The comparison is case
// sensitive and begins at the first character.
TEST(ClientConnectionType, MapsCoreTypeAndConnector)
{
    struct Case {
        int core;
        const wchar_t* connector;
        int expected;
    };
    const Case cases[] = {
        {2, L"Fast HTTP", 5},   {2, L"Fast HTTPS", 5}, {2, L"x Fast HTTP", 3}, {2, L"TCP", 3},
        {2, L"", 3},            {2, nullptr, 3},       {3, L"Fast HTTPS", 4},  {3, L"HTTP", 2},
        {4, L"Fast HTTP", 6},   {4, L"TCP", 6},        {0, L"Fast HTTP", 1},   {1, L"TCP", 1},
        {5, L"Fast HTTP", 1},   {-1, L"TCP", 1},       {2, L"Fast HTT", 3},    {2, L"fast http", 3},
    };
    for (const Case& c : cases) {
        // A null connector is a valid input to the mapping, but the trace text needs a string, so
        // it is replaced here.
        SCOPED_TRACE(std::to_string(c.core) + " " + (c.connector ? focText(c.connector) : "null"));
        EXPECT_EQ(FOCClient::mapConnectionType_ofConnector(c.core, c.connector), c.expected);
    }
}

// A core session in the joining state that lists its participants.
class ClientSnapshots : public ::testing::Test {
protected:
    // Names the transport, moves the session to joining and then feeds it the participant list.
    // The local identity is deliberately not set: a test that wants snapshots has to call
    // setIdentity itself.
    void list(const std::vector<ClientSpec>& clients, const char* connector = "TCP")
    {
        s.packager->setTransporterName(connector);
        s.session->updateState(FComSession::StateJoining);
        receive(s, infoXml(clients));
    }
    FReference<FComSession> session() { return FReference<FComSession>(s.session.get()); }

    // The test framework builds a new fixture object for each test, so participants and identity
    // never carry over.
    ScriptedSession s = quietScriptedSession();
};

TEST_F(ClientSnapshots, NoneBeforeTheLocalParticipantIsKnown)
{
    list({{1, L"Mod", true}, {2, L"Pat"}});
    // Participant 1 is already listed here, yet there is no snapshot until the session knows which
    // participant is the local one.
    EXPECT_EQ(FOCFactory::createFOCClientWithId_session(1, session()), nullptr);
    EXPECT_EQ(FOCFactory::createFOCClientWithId_session(1, FReference<FComSession>()), nullptr);
    // The last argument is the local participant's id; the next test finds participant 2 to be the
    // local one after the same call.
    s.session->setIdentity(11, 22, 2);
    EXPECT_NE(FOCFactory::createFOCClientWithId_session(1, session()), nullptr);
    // An id that isn't in the list gives null, as does a null participant record below.
    EXPECT_EQ(FOCFactory::createFOCClientWithId_session(77, session()), nullptr);
    EXPECT_EQ(FOCClient::initWithClient_session(FRef<FComSession::Client>(), session()), nullptr);
}

TEST_F(ClientSnapshots, CopiesTheRecordAndTheRoles)
{
    list({{1, L"Mod", true, 1, L"", L"", L"", L"", L"555-1", true},
          {2, L"Pat", false, 2},
          {3, L"", false, 4},
          {4, L"Viewer", false, 1, L"", L"", L"kmo.engine.canpresent=false"},
          {5, L"Announced", false, 1, L"", L"", L"kmo.engine.canpresent=false;kmo.engine.cancontrolled=true"},
          {6, L"Refuses", false, 1, L"", L"", L"kmo.engine.cancontrolled=false"},
          {7, L"Http", false, 3},
          // UTF-8 bytes, one per wide unit, as the core holds them.
          {8, L"J\u00c3\u00bcrgen", false, 1}},
         "Fast HTTPS");
    s.session->setIdentity(11, 22, 2);
    struct Case {
        int id;
        const char* name;
        bool local, master, viewerOnly, controlled, moderatorPossible, audio;
        int connectionType;
    };
    // The connection types follow the mapping tested above with the connector "Fast HTTPS": core
    // type 2 gives 5 for Pat, 3 gives 4 for participant 7, and 4 gives 6 for participant 3.
    // Participant 4 shows that being unable to present also takes away being controlled, unless it
    // is announced as in participant 5. Participant 6 refuses control without becoming a viewer.
    const Case cases[] = {
        {1, "Mod", false, true, false, true, true, true, 1},
        {2, "Pat", true, false, false, true, true, false, 5},
        {3, "{Client 3}", false, false, true, false, false, false, 6},
        {4, "Viewer", false, false, true, false, true, false, 1},
        {5, "Announced", false, false, true, true, true, false, 1},
        {6, "Refuses", false, false, false, false, true, false, 1},
        {7, "Http", false, false, false, true, true, false, 4},
        {8, "J\xc3\xbcrgen", false, false, false, true, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto client = FOCFactory::createFOCClientWithId_session(c.id, session());
        // A fatal check, because the pointer is dereferenced in the lines that follow.
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->clientId(), c.id);
        EXPECT_EQ(client->name(), c.name);
        EXPECT_EQ(client->isLocalClient(), c.local);
        EXPECT_EQ(client->isMaster(), c.master);
        EXPECT_EQ(client->isViewerOnly(), c.viewerOnly);
        EXPECT_EQ(client->canBeControlled(), c.controlled);
        EXPECT_EQ(client->canBeModerator(), c.moderatorPossible);
        EXPECT_EQ(client->hasAudioControls(), c.audio);
        EXPECT_EQ(client->connectionType(), c.connectionType);
        // An empty name is replaced only in name(), which gives "{Client 3}"; userName() keeps the
        // empty text the core holds.
        EXPECT_EQ(client->userName(), c.id == 3 ? "" : c.name);
        EXPECT_EQ(client->telephoneNumber(), c.id == 1 ? "555-1" : "");
        EXPECT_TRUE(client->isAlive());
        // Without a product policy nobody but the moderator counts active.
        EXPECT_FALSE(client->isActive());
        // Passive is not simply the opposite of active: the moderator is neither of the two here.
        EXPECT_EQ(client->isPassive(), !c.master);
    }
    const auto mod = FOCFactory::createFOCClientWithId_session(1, session());
    EXPECT_EQ(mod->userName(), "Mod");
    EXPECT_EQ(mod->telephoneNumber(), "555-1");
    EXPECT_EQ(mod->description(), "FOCClient(Mod, id: 1)");
    EXPECT_EQ(FOCFactory::createFOCClientWithId_session(3, session())->userName(), "");
}

TEST_F(ClientSnapshots, ALeftParticipantIsSnapshotButNotAlive)
{
    list({{1, L"Mod", true}, {2, L"Pat"}, {3, L"Gone"}});
    s.session->setIdentity(11, 22, 2);
    // Leaving marks the record and doesn't remove it. The plain factory call therefore still finds
    // participant 3, and only the "alive" variant answers null.
    receive(s, leftXml(3));
    const auto gone = FOCFactory::createFOCClientWithId_session(3, session());
    ASSERT_NE(gone, nullptr);
    EXPECT_FALSE(gone->isAlive());
    EXPECT_EQ(FOCFactory::createAliveFOCClientWithId_session(3, session()), nullptr);
    const auto here = FOCFactory::createAliveFOCClientWithId_session(2, session());
    ASSERT_NE(here, nullptr);
    EXPECT_TRUE(here->isAlive());
}

TEST_F(ClientSnapshots, ASnapshotDoesNotFollowTheParticipant)
{
    list({{1, L"Mod", true}, {2, L"Pat"}});
    s.session->setIdentity(11, 22, 2);
    const auto before = FOCFactory::createFOCClientWithId_session(1, session());
    // The update reaches the session between the two snapshots. The first one keeps "Mod" because
    // the name was copied when it was made.
    receive(s, updateXml({1, L"Renamed", true}));
    const auto after = FOCFactory::createFOCClientWithId_session(1, session());
    EXPECT_EQ(before->userName(), "Mod");
    EXPECT_EQ(after->userName(), "Renamed");
    // Still the same participant.
    EXPECT_EQ(*before, *after);
    // Equality and hash must ignore the name, or a renamed participant would be lost from a
    // container keyed by snapshots.
    EXPECT_EQ(before->hash(), after->hash());
    EXPECT_FALSE(*before == *FOCFactory::createFOCClientWithId_session(2, session()));
}

TEST(AccessRequests, NoneWithoutAnAccessControl)
{
    EXPECT_EQ(FOCFactory::createFOCAccessRequestWithKey_name_accessControl(1, "x", nullptr), nullptr);
    // A link that exists but holds no access control counts the same as no link at all.
    const auto cut = std::make_shared<FOCAccessControlLink>(nullptr);
    EXPECT_EQ(FOCFactory::createFOCAccessRequestWithKey_name_accessControl(1, "x", cut), nullptr);
}

TEST(AccessRequests, AnswersReachTheAccessControlOnlyWhileLinked)
{
    ScriptedSession s = quietScriptedSession();
    FReference<FComAccessControl> control(new FComAccessControl(s.session->StateMap()));
    auto link = std::make_shared<FOCAccessControlLink>(control.get());
    // The key 0x1f shows that the description prints it in hexadecimal without a prefix, and "o#p"
    // that the name passes through unchanged.
    const auto request = FOCFactory::createFOCAccessRequestWithKey_name_accessControl(0x1f, "o#p", link);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->uniqueKey(), 0x1fu);
    EXPECT_EQ(request->name(), "o#p");
    EXPECT_EQ(request->description(), "<FOCAccessRequest: o#p, key: 1f>");
    EXPECT_EQ(request->accessControl().get(), control.get());
    // Nothing is pending under that key: every answer reports it.
    EXPECT_FALSE(request->accept());
    EXPECT_FALSE(request->acceptAlways());
    EXPECT_FALSE(request->reject());

    // Cutting the link while the request lives makes accessControl() empty and the answers false,
    // although the access control itself still exists.
    link->cut();
    EXPECT_FALSE(request->accessControl());
    EXPECT_FALSE(request->accept());
    // The link gone altogether answers the same.
    const auto second = FOCFactory::createFOCAccessRequestWithKey_name_accessControl(
        2, "a", std::make_shared<FOCAccessControlLink>(control.get()));
    // The only owner of the second link was a temporary that ended with the statement above. The
    // request is created, yet finds no access control, so it must not keep the link alive itself.
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->accessControl());
    EXPECT_FALSE(second->reject());
}

TEST(AccessRequests, EqualByKey)
{
    const FOCAccessRequest a(5, "one", {});
    const FOCAccessRequest b(5, "two", {});
    const FOCAccessRequest c(6, "one", {});
    // The name takes no part: the same key with another name is equal, another key with the same
    // name is not. The hash is the key itself.
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.hash(), 5u);
    EXPECT_FALSE(a == c);
}

TEST(Guids, HashTextAndEquality)
{
    struct Case {
        const char* text;
        uint32_t hash;
    };
    // The hash is the first group plus the first two bytes of the fourth group, low byte first: 1
    // + 0x0302 = 0x303. The sum is kept in 32 bits, so 0xffffffff + 0x0001 becomes 0. The other
    // groups don't count, as the last case shows.
    const Case cases[] = {
        {"{00000000-0000-0000-0000-000000000000}", 0},
        {"{00000001-0000-0000-0203-000000000000}", 0x303},
        {"{ffffffff-0000-0000-0100-000000000000}", 0},  // wraps
        {"{12345678-9abc-def0-1122-334455667788}", 0x12345678u + 0x2211u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FGUID guid{FStrToken<char>(c.text)};
        const auto made = FOCFactory::createFOCGUIDWith(&guid);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->hash(), c.hash);
        // The text comes back in the form it was parsed from, with braces and lower-case digits.
        EXPECT_EQ(made->asString(), c.text);
        EXPECT_EQ(made->description(), c.text);
        EXPECT_TRUE(made->UID() == guid);
        EXPECT_TRUE(*made == FOCGUID(guid));
    }
    EXPECT_EQ(FOCGUID().hash(), 0u);
    EXPECT_FALSE(FOCGUID() == FOCGUID(FGUID(1, 0, 0, 0, 0, 0, 0, 0, 0, 0)));
    EXPECT_EQ(FOCFactory::createFOCGUIDWith(nullptr), nullptr);
}

}  // namespace
