// The bridge session on real core sessions that are built but not
// connected: what the core is given for each kind of session, its entry in
// the window manager, and closing through the facade's closer thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BridgeSession.h"
#include "FComSessionCommand.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FComLoginManager.h"
#include "FOCWindowManager.h"
#include "LogCapture.h"
#include "RecordingSessionDelegate.h"
#include "bridge_test_kit.h"

using namespace FSpace;

namespace {

constexpr auto kWait = std::chrono::seconds(60);

// Lets the core's wide texts be compared with plain char literals. The result is a copy, so it
// stays valid after the temporary string is gone.
std::string narrow(const FGStr<wchar_t>& text)
{
    return FGStr<char>(text.c_str()).c_str();
}

// Makes bridges of the three kinds over one bare facade and the settings and window manager of the
// base fixture. The helpers hand the caller ownership, so a bridge is closed at the latest when
// the test's pointer goes out of scope.
class BridgeSessionTest : public kmo_bridge_test::FacadeFixture {
protected:

    // A reference into the fixture's settings, not a copy: what a test changes here is seen by the
    // bridges it makes afterwards.
    Customization& configuration() { return settings->getSettingsClass(); }

    // A null number means that none was given and differs from an empty text: null leaves the
    // bridge's number at -1, while "" is read as a number and gives 0.
    std::unique_ptr<session> client(const wchar_t* number, const wchar_t* joinText = nullptr)
    {
        return std::unique_ptr<session>(session::create_client_session(
            L"alice", number, L"secret", facade, configuration(), manager->getWindowManager(), joinText, L""));
    }
    std::unique_ptr<session> master()
    {
        return std::unique_ptr<session>(session::create_master_session(
            L"mod", L"pw", FComSettingsFile::SessionPresentation, facade, configuration(),
            manager->getWindowManager(), L""));
    }
    // The server text ends up in the core's server list and "desk" becomes its remote client name.
    // The first id has ten distinct parts, the second stays empty.
    std::unique_ptr<session> remote(const wchar_t* server)
    {
        return std::unique_ptr<session>(session::create_remote_session(
            server, FGUID(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), FGUID(), L"desk", facade, configuration(),
            manager->getWindowManager()));
    }

    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(2)};
    // Has no core session of its own, which the window test uses as the case of a session without
    // one.
    std::shared_ptr<FOCSession> facade = std::make_shared<FOCSession>();
};

TEST_F(BridgeSessionTest, ParticipantNumberTextsReachTheCoreAsNumberOrReservation)
{
    // Bridge and core keep separate numbers, and the two can differ, so each row states both.
    struct Case {
        const wchar_t* text;
        int32_t bridgeNumber;
        int coreNumber;
        const char* reservation;
    };
    // A leading "r" makes the whole text a reservation, with no number on either side. Otherwise
    // the digits at the start count: "123ab" gives 123. Text without such digits, or with more
    // than 32 bits can hold, is 0 for the bridge but -1 for the core. With a null text both stay
    // at -1.
    const Case cases[] = {
        {L"r4711", -1, -1, "r4711"}, {L"12345", 12345, 12345, ""}, {L"123ab", 123, 123, ""},
        {L"ab12", 0, -1, ""},        {L"", 0, -1, ""},             {L"99999999999", 0, -1, ""},
        {nullptr, -1, -1, ""},
    };
    for (const Case& c : cases) {
        // A null text cannot be put into a string, so the trace gets a word in its place.
        SCOPED_TRACE(c.text != nullptr ? narrow(c.text) : std::string("(null)"));
        const auto bridge = client(c.text);
        const FReference<FComExtendedSession> core = bridge->sessionRef();
        ASSERT_TRUE(core);
        EXPECT_EQ(bridge->sessionId(), c.bridgeNumber);
        EXPECT_EQ(core->ID(), c.coreNumber);
        EXPECT_EQ(narrow(bridge->reservationId().c_str()), c.reservation);
        const auto reservation = core->Reservation();
        // An empty expectation stands for a plain join: the core must then have no reservation at
        // all, not one with an empty id.
        if (c.reservation[0] != 0) {
            EXPECT_EQ(reservation.iKind, FComJoinEvaluator::sReservation::Reservation);
            EXPECT_EQ(narrow(reservation.strReservationId), c.reservation);
        } else {
            EXPECT_EQ(reservation.iKind, FComJoinEvaluator::sReservation::None);
        }
        EXPECT_EQ(narrow(core->ClientName()), "alice");
        EXPECT_EQ(bridge->sessionType(), FComSettingsFile::SessionSupport);
    }
}

TEST_F(BridgeSessionTest, AJoinTextTheCoreRefusesLeavesTheNumberUnset)
{
    // With a number the text may not replace it; refused, the number goes.
    const auto numbered = client(L"12345", L"not an invitation");
    EXPECT_EQ(numbered->sessionRef()->ID(), -1);
    // The flag tells a refused text from a number that was never given, as both leave -1.
    EXPECT_TRUE(numbered->sessionRef()->isJoinV2TextFailure());
    // Alone it may supply the number; refused, there is none.
    const auto alone = client(nullptr, L"not an invitation");
    EXPECT_EQ(alone->sessionRef()->ID(), -1);
    EXPECT_TRUE(alone->sessionRef()->isJoinV2TextFailure());
    // A reservation number with a refused text also ends with ID(-1).
    const auto reserved = client(L"r4711", L"not an invitation");
    EXPECT_EQ(reserved->sessionRef()->ID(), -1);
    // The refusal takes the number but not the reservation, which the core still holds.
    EXPECT_EQ(reserved->sessionRef()->Reservation().iKind, FComJoinEvaluator::sReservation::Reservation);
}

TEST_F(BridgeSessionTest, TheRestrictedServerListServesModeratorsAndRemoteSessionsOnly)
{
    // Both addresses and the open list are set before the first bridge is made, so each kind of
    // session has the full choice and the checks show which it takes.
    configuration().strRestrictedServerListURL = FGStr<wchar_t>(L"https://restricted.example/list");
    configuration().strServerListURL = FGStr<wchar_t>(L"https://open.example/list");
    configuration().strServerList = FGStr<wchar_t>(L"10000-99999:open.example\r\n");

    const auto moderator = master();
    EXPECT_EQ(narrow(moderator->sessionRef()->UpdateServerList()), "https://restricted.example/list");
    // With the restricted address in use, the configured open list is not given to the moderator's
    // core either.
    EXPECT_EQ(narrow(moderator->sessionRef()->ServerList()), "");
    EXPECT_EQ(moderator->sessionType(), FComSettingsFile::SessionPresentation);

    const auto participant = client(L"12345");
    // A participant gets the open address and list, although a restricted address is configured.
    EXPECT_EQ(narrow(participant->sessionRef()->UpdateServerList()), "https://open.example/list");
    EXPECT_EQ(narrow(participant->sessionRef()->ServerList()), "10000-99999:open.example\r\n");

    // The remote session's own range stays; the restricted address is asked.
    const auto access = remote(L"srv.example:5000");
    // This range is made from the server text passed in: "srv.example:5000" behind 10000-9999999
    // and closed by a line break. The configured "10000-99999:open.example" does not appear.
    EXPECT_EQ(narrow(access->sessionRef()->ServerList()), "10000-9999999:srv.example:5000\r\n");
    EXPECT_EQ(narrow(access->sessionRef()->UpdateServerList()), "https://restricted.example/list");
    EXPECT_TRUE(access->sessionRef()->IsRESession());
    EXPECT_EQ(narrow(access->sessionRef()->REClientName()), "desk");
    EXPECT_EQ(access->sessionType(), FComSettingsFile::SessionRemote);
}

TEST_F(BridgeSessionTest, EachSessionIsRegisteredOnceAndLeavesTheManagerWhenClosed)
{
    const FRef<window_manager> core = manager->getWindowManager();
    // Not const like the other bridges here, because the test deletes both by hand to see what
    // their destructors do.
    auto first = client(L"12345");
    auto second = master();
    EXPECT_EQ(core->SessionCount(), 2);
    EXPECT_TRUE(core->IsRegistered(first->sessionRef().get()));
    EXPECT_TRUE(core->IsRegistered(second->sessionRef().get()));

    // Starts after both bridges are made, so the counts below cover closing alone.
    Testing::LogCapture log;
    EXPECT_TRUE(first->closeSession(false, true));
    // The bridge lets its core session go during the close, and the manager's count falls from two
    // to one with it.
    EXPECT_FALSE(first->sessionRef());
    EXPECT_EQ(core->SessionCount(), 1);
    EXPECT_EQ(log.count("session::closeSession completed"), 1u);
    // A second close, and the one of the destructor, only log.
    EXPECT_TRUE(first->closeSession(false, true));
    first.reset();
    EXPECT_EQ(log.count("session::closeSession completed"), 1u);
    // Three calls have been logged by now: the first close, the repeated one and the destructor's.
    // Only the first had a session to close, so the completion line still stands at one.
    EXPECT_EQ(log.count("session::closeSession: "), 3u);
    // Deleting an open bridge closes it.
    second.reset();
    EXPECT_EQ(core->SessionCount(), 0);
    // The second bridge adds its own completion, made by its destructor alone.
    EXPECT_EQ(log.count("session::closeSession completed"), 2u);
}

TEST_F(BridgeSessionTest, TheFacadeClosesOnceOnTheCloserThread)
{
    const auto session = FOCSession::sessionAsClient("alice", "12345", "secret", settings, manager, "", "");
    // Held across the close, so that the state and the services of the core session can still be
    // examined once the facade has given it up.
    const FReference<FComExtendedSession> core = session->getFComSession();
    ASSERT_TRUE(core);
    EXPECT_TRUE(manager->getWindowManager()->IsRegistered(core.get()));
    EXPECT_EQ(session->getSessionType(), FComSettingsFile::SessionSupport);

    // A service someone attached (remote tools attach the command service).
    FReference<FComSessionCommand> command(new FComSessionCommand());
    ASSERT_TRUE(core->attachService(command));

    // Returns before the core session is closed; the rest happens on the closer thread. The checks
    // that follow at once concern the facade, those on the core session come after the wait.
    EXPECT_TRUE(session->closeSession(false));
    // The queries answer as closed at once.
    EXPECT_FALSE(session->getFComSession());
    EXPECT_EQ(session->state(), 0);
    EXPECT_EQ(session->getSessionType(), 0);
    // The first call already took the session, so a second one has nothing to close and says so,
    // even with the other argument.
    EXPECT_FALSE(session->closeSession(true));
    // Until this returns, the core session may still be registered and not yet idle, so the next
    // checks must not move above it.
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + kWait));
    EXPECT_FALSE(manager->getWindowManager()->IsRegistered(core.get()));
    EXPECT_EQ(core->State(), FComSession::StateIdle);
    // Detached, so neither keeps the other.
    EXPECT_FALSE(core->getService(FComSessionCommand::Guid));
}

TEST_F(BridgeSessionTest, WindowsNeedASessionWithACoreSession)
{
    // Refused for want of a session; the next call has a session but no core session behind it.
    EXPECT_FALSE(manager->showWindow_forSession_userData(ewConnecting, nullptr, nullptr));
    EXPECT_FALSE(manager->showWindow_forSession_userData(ewConnecting, facade, nullptr));
    const auto session = FOCSession::sessionAsClient("alice", "12345", "", settings, manager, "", "");
    EXPECT_TRUE(manager->showWindow_forSession_userData(ewConnecting, session, nullptr));
    EXPECT_TRUE(manager->closeWindow_forSession(ewConnecting, session));
    ASSERT_TRUE(session->closeSession(false));
    // No wait is needed here: the facade gives up its core session within closeSession, so windows
    // are refused from that moment.
    EXPECT_FALSE(manager->showWindow_forSession_userData(ewConnecting, session, nullptr));
    EXPECT_FALSE(manager->closeWindow_forSession(ewConnecting, session));
}

TEST(BridgeHandshake, TheSystemDescriptionGivesTheKernelsReleaseNumbers)
{
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"Linux 6.1.55-1-amd64 running on box  Cores: 4", "6.1.55"},
        {L"Linux 6.1 running on box", "6.1"},
        {L"Linux 5.10.0.19 running", "5.10.0"},
        {L"Linux 6. running", "6"},
        {L"no numbers", ""},
        {L"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(narrow(session::releaseNumbers(text).c_str()), expected) << narrow(text);
    }
    const std::string own = narrow(session::handshakeOSDesc().c_str());
    // rfind from position 0 can match at the very start only, which makes it a test for the
    // prefix.
    EXPECT_EQ(own.rfind("Linux ", 0), 0u) << own;
    // "Linux " is six characters long, so more than six means that something follows it.
    EXPECT_GT(own.size(), 6u) << own;
}

}  // namespace

namespace {

// Raises events on the window manager by hand and reads what arrives at the delegate of a session
// made through the facade. That session is not started here, so no connection attempt adds events
// of its own.
class BridgeManagerEvents : public BridgeSessionTest {
protected:
    void SetUp() override
    {
        BridgeSessionTest::SetUp();
        // Started, the core's events reach the bridge; nobody listens here.
        configuration().strServerList = FGStr<wchar_t>();
        // The empty server lists matter to the derived fixture, which starts the session: it then
        // has no server to go to.
        configuration().strServerListURL = FGStr<wchar_t>();
        configuration().strStartParametersClient = FGStr<wchar_t>(L"/transport:tcp");
        // A facade with a core session, apart from the inherited one that has none.
        bridgeFacade = FOCSession::sessionAsClient("alice", "12345", "", settings, manager, "", "");
        bridgeFacade->setDelegate(delegate);
    }
    void TearDown() override
    {
        // The result is not checked, because some tests have closed the session themselves and the
        // call then returns false.
        bridgeFacade->closeSession(false);
        BridgeSessionTest::TearDown();
    }
    // The last event of one kind: a failed connection may add error dialogs.
    std::string lastEvent(const std::string& kind) const
    {
        const auto events = delegate->events();
        // Walks from the newest event back and compares the start of the text, so "join" finds a
        // joined reservation as well as a reservation error.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->rfind(kind, 0) == 0) {
                return *it;
            }
        }
        // Equals none of the expected texts, so a missing event appears as a readable mismatch.
        return "(none)";
    }
    // The sender is null here, whereas the tab and control events name the window manager; the
    // error dialog has to arrive without one.
    void raise(FWindowManager::DisplayErrorArg arg) { manager->getWindowManager()->DisplayError.raise(nullptr, arg); }

    std::shared_ptr<Testing::RecordingSessionDelegate> delegate = std::make_shared<Testing::RecordingSessionDelegate>();
    std::shared_ptr<FOCSession> bridgeFacade;
};

TEST_F(BridgeManagerEvents, TabsAndControlsReachTheDelegate)
{
    FWindowManager& core = *manager->getWindowManager();
    for (const auto& [tab, visible] : {std::pair{12, true}, std::pair{11, true}, std::pair{5, false}}) {
        FWindowManager::TabWindowArg arg{tab, visible};
        core.TabWindow.raise(&core, arg);
    }
    FWindowManager::ControlSettingArg control{2, true};
    core.ControlSetting.raise(&core, control);
    // Compares the whole list, which checks the order and also that nothing else was reported.
    // This works because the session is not started.
    EXPECT_EQ(delegate->events(),
              (std::vector<std::string>{"tab 12 visible", "tab 11 visible", "tab 5 hidden", "control 2 enabled"}));
}

TEST_F(BridgeManagerEvents, ErrorDialogsByKindReasonAndKey)
{
    struct Case {
        int32_t mode;
        int32_t reason;
        const wchar_t* key;
        const char* expected;  // empty: no dialog
    };
    // The mode decides between a modal dialog, a modeless one and none. The hint is dropped for
    // reason 26 and when the description key is empty, while the extra text is kept in both cases.
    const Case cases[] = {
        {FErrorController::dkModal, 5, L"ERR_KEY", "errorDialog 5 1 modal 'ERR_KEY' 'HINT_KEY' 'extra' show"},
        {FErrorController::dkModeless, 5, L"ERR_KEY", "errorDialog 5 1 modeless 'ERR_KEY' 'HINT_KEY' 'extra' show"},
        {FErrorController::dkModal, 26, L"ERR_KEY", "errorDialog 26 1 modal 'ERR_KEY' '' 'extra' show"},
        {FErrorController::dkModal, 5, L"", "errorDialog 5 1 modal '' '' 'extra' show"},
        {FErrorController::dkNone, 5, L"ERR_KEY", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Testing::LogCapture log;
        // Events of earlier rows stay in the list, so each row looks at the growth and at the last
        // entry.
        const size_t before = delegate->events().size();
        FWindowManager::DisplayErrorArg arg;
        arg.bShow = true;
        arg.desc.eAction = static_cast<FErrorController::ErrorAction>(1);
        arg.desc.iReason = c.reason;
        // The code shows up in the log line of an ignored error but not in the dialog's text,
        // where 5 is the reason and 1 the action.
        arg.desc.iCode = 7;
        arg.desc.strDescription = FGStr<wchar_t>(c.key);
        arg.desc.strHint = FGStr<wchar_t>(L"HINT_KEY");
        arg.desc.iMode = c.mode;
        arg.strText = FGStr<wchar_t>(L"extra");
        raise(arg);
        const auto events = delegate->events();
        // With dkNone the delegate must hear nothing, and the log line is the one trace of the
        // error.
        if (c.expected[0] == 0) {
            EXPECT_EQ(events.size(), before);
            EXPECT_TRUE(log.contains("onDisplayError ignored: code: 7, reason:5 description: ERR_KEY"));
        } else {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back(), c.expected);
        }
    }
}

TEST_F(BridgeManagerEvents, AClosedSessionHearsNothingMore)
{
    ASSERT_TRUE(bridgeFacade->closeSession(false));
    // The bridge is closed on another thread, so an event raised before this wait might still
    // reach it.
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + kWait));
    FWindowManager& core = *manager->getWindowManager();
    FWindowManager::TabWindowArg arg{12, true};
    core.TabWindow.raise(&core, arg);
    // The list is empty as a whole: the close itself reported nothing to the delegate either.
    EXPECT_EQ(delegate->events(), std::vector<std::string>());
}

// Started, the core's own events reach the bridge.
class BridgeCoreEvents : public BridgeManagerEvents {
protected:
    void SetUp() override
    {
        BridgeManagerEvents::SetUp();
        // Comes after the base set-up, which has emptied the server lists and set the delegate.
        // From here on the failing connection may add events, so the tests look for the last event
        // of a kind instead of comparing the list.
        bridgeFacade->start();
    }
};

TEST_F(BridgeCoreEvents, LoginRepliesNameTheUserAndTheContext)
{
    const FReference<FComExtendedSession> core = bridgeFacade->getFComSession();
    const FGUID user(0x11223344, 0x5566, 0x7788, 0x99aa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01);
    const std::string guid = narrow(user.toWString());
    struct Case {
        const wchar_t* displayName;
        const char* expected;
        const char* clientName;
    };
    // The comparison with "ROOTUSER" minds upper and lower case: "rootuser" is taken as an
    // ordinary display name. In each case the name reported also becomes the core's client name.
    const Case cases[] = {
        // The local user's own name stands in for "ROOTUSER".
        {L"ROOTUSER", "displayName=alice", "alice"},
        {L"rootuser", "displayName=rootuser", "rootuser"},
        {L"Carol", "displayName=Carol", "Carol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A successful login overwrites the client name, so it is put back each round; otherwise a
        // row would depend on the one before it.
        core->ClientName(L"alice");
        FComSession::UserLoginReplyArg arg;
        arg.bSuccess = true;
        arg.strDisplayname = FGStr<wchar_t>(c.displayName);
        arg.context = FComLoginManager::UserManager;
        arg.guidUser = user;
        arg.bRestrictedAccess = true;
        core->UserLoginReply.raise(core.get(), arg);
        EXPECT_EQ(lastEvent("login"), std::string("loginSucceeded ") + c.expected +
                                                 " loginContext=UserManager restrictedFolderAccess=YES userGUID=" +
                                                 guid);
        EXPECT_EQ(narrow(core->ClientName()), c.clientName);
    }
    // Success is not set, and the reply is handled as a failure: the event gives the error code 7,
    // the sub-error 3 and the context.
    FComSession::UserLoginReplyArg failed;
    failed.iErrorCode = 7;
    failed.iSubError = 3;
    failed.context = FComLoginManager::RemoteManager;
    core->UserLoginReply.raise(core.get(), failed);
    EXPECT_EQ(lastEvent("login"), "loginFailed 7 3 RemoteManager");
}

TEST_F(BridgeCoreEvents, JoinInformationGivesTheNumberOrTheReservationError)
{
    const FReference<FComExtendedSession> core = bridgeFacade->getFComSession();
    struct Case {
        bool doesNotExist;
        int32_t number;
        FTime expected;
        const char* event;
    };
    // A number means the session can be joined. Without one the event says 100 if the reservation
    // does not exist and 101 if it does. The expected time is added in seconds since 1970, read as
    // UTC: 2030-01-02 03:04:05 gives 1893553445. The 1990 date counts as no date, just like an
    // unset time.
    const Case cases[] = {
        {false, 4711, FTime(false), "joinReservedSession 4711"},
        {true, 0, FTime(false), "joinReservationError 100 nodate"},
        {false, 0, FTime(1990, 12, 31, 23, 0, 0, 0), "joinReservationError 101 nodate"},
        {false, 0, FTime(2030, 1, 2, 3, 4, 5, 0), "joinReservationError 101 1893553445"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Set to 0 first, so that the -1000 found at the end must have been written in this round.
        // It is written for the successful join too.
        core->LastJoinError(0);
        FComSession::JoinInfoReceivedArg arg;
        arg.bDoesNotExist = c.doesNotExist;
        arg.iSessionId = c.number;
        arg.dtExpected = c.expected;
        core->JoinInfoReceived.raise(core.get(), arg);
        EXPECT_EQ(lastEvent("join"), c.event);
        EXPECT_EQ(core->LastJoinError(), -1000);
    }
}

TEST_F(BridgeCoreEvents, AgentUsersAreKeptAndReportedInOrder)
{
    const FReference<FComExtendedSession> core = bridgeFacade->getFComSession();
    FComSession::MyAgentUsersReceivedArg arg;
    FComSession::ShortUserInfo first;
    first.guidUser = FGUID(1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    first.strUsername = FGStr<wchar_t>(L"jdoe");
    first.strRealname = FGStr<wchar_t>(L"John");
    // Copied from the first user, so both share the real name "John"; the login name and the id
    // have to tell them apart in the report.
    FComSession::ShortUserInfo second = first;
    second.guidUser = FGUID(2, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    second.strUsername = FGStr<wchar_t>(L"jdoe2");
    arg.lstUsers.add(first);
    arg.lstUsers.add(second);
    core->MyAgentUsersReceived.raise(core.get(), arg);
    const std::string g1 = narrow(first.guidUser.toWString());
    const std::string g2 = narrow(second.guidUser.toWString());
    EXPECT_EQ(lastEvent("agentUsers"), "agentUsers [displayName=John loginName=jdoe userGUID=" + g1 +
                                             "] [displayName=John loginName=jdoe2 userGUID=" + g2 + "]");
    // An empty list is reported as well, as an event with no users behind its name, so the
    // delegate can clear what it showed before.
    FComSession::MyAgentUsersReceivedArg none;
    core->MyAgentUsersReceived.raise(core.get(), none);
    EXPECT_EQ(lastEvent("agentUsers"), "agentUsers");
}

TEST_F(BridgeCoreEvents, AReservationArrivesAsAFacadeOverTheRecord)
{
    const FReference<FComExtendedSession> core = bridgeFacade->getFComSession();
    // The record itself is the event's argument; the delegate gets an object whose name and id are
    // read back and compared with it.
    FComSession::ReservationType record;
    record.guidReservation = FGUID(9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    record.strName = FGStr<wchar_t>(L"Weekly");
    core->ReservationReceived.raise(core.get(), record);
    ASSERT_EQ(delegate->reservations().size(), 1u);
    EXPECT_EQ(delegate->reservations().front()->name(), "Weekly");
    EXPECT_EQ(delegate->reservations().front()->reservationGUID(), narrow(record.guidReservation.toWString()));
}

// The user interface may keep a reservation after its session is gone.
TEST_F(BridgeCoreEvents, AReservationKeptAfterTheSessionClosedCallsNothing)
{
    const FReference<FComExtendedSession> core = bridgeFacade->getFComSession();
    FComSession::ReservationType record;
    record.guidReservation = FGUID(9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    core->ReservationReceived.raise(core.get(), record);
    ASSERT_EQ(delegate->reservations().size(), 1u);
    // The shared pointer keeps the reservation object alive past the close, as a user interface
    // holding on to it would.
    const std::shared_ptr<FOCReservation> kept = delegate->reservations().front();
    EXPECT_TRUE(bridgeFacade->closeSession(false));
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + kWait));
    // The session is completely closed by now. The new name must still be stored in the
    // reservation, and using or deleting it must return without a session to act on.
    kept->setName("later");
    kept->useReservation();
    kept->deleteReservation();
    EXPECT_EQ(kept->name(), "later");
}

}  // namespace
