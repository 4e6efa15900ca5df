// The engine's control and sharing checks over a session's permission
// states, BeforeShareControl as the veto, and the local user's consent: a
// grant of this client's sharing or control that nobody here made or judged
// counts as refused.

#include <gtest/gtest.h>

#include "engine_permissions.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// Consent, accepted controller and the target's access are in place before getClientControlAllowed
// is expected to say yes, so the state of controlKey(2) alone decides. A request leaves both
// checks false; the grant turns both true.
TEST(EngineControl, RequestedControlIsNoControl)
{
    PermissionRoom room;
    room.engine->ControlConsent(true);
    room.engine->addAcceptedController(2);
    room.grant(accessKey(1), true);
    room.manager().request(controlKey(2));
    EXPECT_FALSE(room.engine->isClientControlAllowed(2));
    // Target 0 stands for the local desktop, whose client id is 1 in this room; that is why the
    // access granted above is accessKey(1).
    EXPECT_FALSE(room.engine->getClientControlAllowed(2, 0));
    room.grant(controlKey(2), true);
    EXPECT_TRUE(room.engine->isClientControlAllowed(2));
    EXPECT_TRUE(room.engine->getClientControlAllowed(2, 0));
    // Active counts as granted as well.
    room.manager().setActive(controlKey(2));
    EXPECT_TRUE(room.engine->getClientControlAllowed(2, 0));
}

// Two checks are told apart here. isClientControlAllowed looks at the controller's own permission,
// while getClientControlAllowed also needs the target's access permission. Withdrawing
// accessKey(1) therefore turns the second false and leaves the first true.
TEST(EngineControl, WithdrawnAccessEndsEveryonesControl)
{
    PermissionRoom room;
    room.engine->ControlConsent(true);
    room.engine->addAcceptedController(2);
    room.engine->addAcceptedController(3);
    room.manager().setActive(controlKey(2));
    room.grant(controlKey(3), true);
    room.grant(accessKey(1), true);
    EXPECT_TRUE(room.engine->getClientControlAllowed(2, 0));
    room.grant(accessKey(1), false);
    for (int c : {1, 2, 3}) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(room.engine->getClientControlAllowed(c, 0));
    }
    EXPECT_TRUE(room.engine->isClientControlAllowed(2));
    EXPECT_TRUE(room.engine->isClientControlAllowed(3));
    // The walk over the clients follows getClientControlAllowed for the local desktop, not
    // isClientControlAllowed, or the two grants still standing would make it true.
    EXPECT_FALSE(room.engine->isAnyClientCotrolAllowed());
}

// No ControlConsent is set here: the willing handler alone satisfies the consent, and its counter
// shows which questions reach it.
TEST(EngineControl, OnlyTheLocalTargetRaisesBeforeShareControl)
{
    PermissionRoom room;
    ShareJudge judge(*room.engine);
    room.engine->addAcceptedController(2);
    room.grant(controlKey(2), true);
    room.grant(accessKey(1), true);
    room.grant(accessKey(3), true);
    EXPECT_TRUE(room.engine->getClientControlAllowed(2, 0));
    EXPECT_EQ(judge.calls.load(), 1);
    // Naming the local client by its id 1 is the same as target 0, so the handler is asked again:
    // the answer is not kept from the call before.
    EXPECT_TRUE(room.engine->getClientControlAllowed(2, 1));
    EXPECT_EQ(judge.calls.load(), 2);
    EXPECT_TRUE(room.engine->getClientControlAllowed(2, 3));
    EXPECT_FALSE(room.engine->getClientControlAllowed(3, 3));
    EXPECT_EQ(judge.calls.load(), 2);
    // The handler's refusal holds for the local desktop only.
    judge.refuseControl = true;
    EXPECT_FALSE(room.engine->getClientControlAllowed(2, 0));
    EXPECT_FALSE(room.engine->getClientControlAllowed(2, 1));
    EXPECT_TRUE(room.engine->getClientControlAllowed(2, 3));
}

TEST(EngineControl, AnyControllerTestsEveryClientOnce)
{
    PermissionRoom room;
    ShareJudge judge(*room.engine);
    room.grant(accessKey(1), true);
    EXPECT_FALSE(room.engine->isAnyClientCotrolAllowed());
    // None of the three clients holds control, yet the handler is called for each of them: for the
    // local desktop the event is raised even where the control permission is missing.
    EXPECT_EQ(judge.calls.load(), 3);
    // The first client that may control ends the walk.
    room.grant(controlKey(1), true);
    judge.calls = 0;
    EXPECT_TRUE(room.engine->isAnyClientCotrolAllowed());
    EXPECT_EQ(judge.calls.load(), 1);
    // A refusal ends each test with false.
    judge.refuseControl = true;
    judge.calls = 0;
    EXPECT_FALSE(room.engine->isAnyClientCotrolAllowed());
    // The grant to client 1 no longer stops the walk, because a refused client counts as not
    // allowed and the next one is tried.
    EXPECT_EQ(judge.calls.load(), 3);
}

TEST(EngineControl, SharingChecks)
{
    PermissionRoom room;
    EXPECT_FALSE(room.engine->isAnyClientSharingDesktop());
    room.manager().request(shareKey(3));
    EXPECT_FALSE(room.engine->isSharingDesktop(3));
    EXPECT_FALSE(room.engine->isAnyClientSharingDesktop());
    room.grant(shareKey(3), true);
    EXPECT_TRUE(room.engine->isSharingDesktop(3));
    EXPECT_FALSE(room.engine->isSharingDesktop(1));
    EXPECT_TRUE(room.engine->isAnyClientSharingDesktop());
    // A client outside the session does not count.
    room.grant(shareKey(3), false);
    room.grant(shareKey(9), true);
    // isSharingDesktop looks up the permission of the id it is given, whether or not that client
    // is present. isAnyClientSharingDesktop walks the session's clients, so it misses 9; client 3
    // had to be withdrawn first or it would have answered true.
    EXPECT_TRUE(room.engine->isSharingDesktop(9));
    EXPECT_FALSE(room.engine->isAnyClientSharingDesktop());
}

TEST(EngineControl, WithoutSessionEveryAnswerIsFalse)
{
    FComSessionEngine::Timing timing;
    FReference<TestSessionEngine> engine(new TestSessionEngine(timing));
    // Consent and a willing handler are both given, which leaves the missing session as the reason
    // for each false.
    engine->ControlConsent(true);
    ShareJudge judge(*engine);
    EXPECT_FALSE(engine->getClientControlAllowed(1, 0));
    EXPECT_FALSE(engine->isClientControlAllowed(1));
    EXPECT_FALSE(engine->isAnyClientCotrolAllowed());
    EXPECT_FALSE(engine->isSharingDesktop(1));
    EXPECT_FALSE(engine->isAnyClientSharingDesktop());
    EXPECT_FALSE(engine->isClipboardAllowed());
    EXPECT_EQ(judge.calls.load(), 0);
}

TEST(EngineControl, WithoutPermissionManagerEveryAnswerIsFalse)
{
    EngineOnSession room;
    // The premise of the test: this session exists but has no permission manager. Should the
    // fixture ever supply one, the test stops here instead of passing for another reason.
    ASSERT_FALSE(room.s.session->PermissionManager());
    room.engine->ControlConsent(true);
    EXPECT_FALSE(room.engine->getClientControlAllowed(2, 0));
    EXPECT_FALSE(room.engine->isClientControlAllowed(2));
    EXPECT_FALSE(room.engine->isAnyClientCotrolAllowed());
    EXPECT_FALSE(room.engine->isSharingDesktop(1));
    EXPECT_FALSE(room.engine->isAnyClientSharingDesktop());
}

// Who consents to a grant of the local desktop's control, and to whom.
TEST(EngineControl, LocalControlNeedsConsent)
{
    struct Case {
        const char* name;
        bool mark;
        int handler;  // 0 none, 1 consents, 2 refuses
        bool accepted;  // client 2 is a controller this process accepted
        bool allowed;
    };
    // The rows add up to one rule: a refusal by the handler beats the mark, either the mark or a
    // consenting handler is enough, and neither helps a controller this process did not accept.
    const Case cases[] = {
        {"no mark, no handler", false, 0, true, false},
        {"mark", true, 0, true, true},
        {"consenting handler", false, 1, true, true},
        {"refusing handler", false, 2, true, false},
        {"mark and refusing handler", true, 2, true, false},
        // Client 2 wrote its own CONTROL: a consent to control is not one to it.
        {"mark, controller never accepted", true, 0, false, false},
        {"consenting handler, controller never accepted", false, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionRoom room;
        room.grant(controlKey(2), true);
        room.grant(accessKey(1), true);
        room.grant(accessKey(3), true);
        room.engine->ControlConsent(c.mark);
        if (c.accepted) {
            room.engine->addAcceptedController(2);
        }
        // Declared after the room, so it is destroyed before the engine it was built on. It stays
        // null for handler 0, since that case must run with no handler attached.
        std::unique_ptr<ShareJudge> judge;
        if (c.handler != 0) {
            judge = std::make_unique<ShareJudge>(*room.engine);
            judge->refuseControl = c.handler == 2;
        }
        EXPECT_EQ(room.engine->getClientControlAllowed(2, 0), c.allowed);
        EXPECT_EQ(room.engine->isAnyClientCotrolAllowed(), c.allowed);
        // Another sharer's desktop is that sharer's to consent to.
        EXPECT_TRUE(room.engine->getClientControlAllowed(2, 3));
    }
}

// Who consents to a grant of sharing this screen.
TEST(EngineControl, LocalStreamNeedsConsent)
{
    struct Case {
        const char* name;
        bool mark;
        int handler;  // 0 none, 1 consents, 2 refuses sharing, 3 refuses control only
        bool made;
    };
    // Refusals of sharing and of control are independent: handler 3 refuses control and the stream
    // is still made. As with control, a refusal outweighs the mark.
    const Case cases[] = {
        {"no mark, no handler", false, 0, false},
        {"mark", true, 0, true},
        {"consenting handler", false, 1, true},
        {"refusing handler", false, 2, false},
        {"mark and refusing handler", true, 2, false},
        {"handler refusing control only", false, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionRoom room;
        room.engine->SharingConsent(c.mark);
        std::unique_ptr<ShareJudge> judge;
        if (c.handler != 0) {
            judge = std::make_unique<ShareJudge>(*room.engine);
            judge->refuseSharing = c.handler == 2;
            judge->refuseControl = c.handler == 3;
        }
        // A refused creation returns an empty reference. The checks below look at the result from
        // three sides: the return value, the engine's own local stream and the CURRENTSTREAM text
        // written, none of which may appear without consent.
        FRef<FComSessionEngineStream> stream =
            room.engine->createStream(FComSessionEngineStreamConference, FRef<FEngineApplicationFilter>(), 0, -1);
        EXPECT_EQ(static_cast<bool>(stream), c.made);
        EXPECT_EQ(static_cast<bool>(room.engine->LocalStream()), c.made);
        EXPECT_EQ(room.writtenStarting("CURRENTSTREAM").empty(), !c.made);
    }
}

}  // namespace
