// The window manager with real client sessions through the loopback session
// server: entering a session, the permission binding on the session's own
// policy, the handlers fed by the server's records, and DestroySession.

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "FRecordingWindowManager.h"
#include "LoopbackSessionSlots.h"
#include "FWindowManager.h"
#include "TransportTestKit.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;
using FTest::FCapturedSystemLog;
using FTest::FTestListener;
using FTest::FRecordingWindowManager;

namespace {

// Length of one waiting round handed to the manager. It is short so that the cases that have to
// sit out their rounds still end quickly.
constexpr std::chrono::milliseconds kRound{10};

// A room whose members are registered with one recording manager, which
// (not the member) answers the capability handshake.
class ManagedRoom {
public:
    // The round is a parameter so that a test can make it absurdly long and show that waits end on
    // a state change.
    explicit ManagedRoom(std::chrono::milliseconds round = kRound) : manager(round) {}
    // Runs while the manager, the slot tables and the sessions still exist. With slot tables in
    // use it disconnects each member, waits for that, checks the tables for violations and then
    // unhooks the layers; without them the members' own destruction is enough.
    ~ManagedRoom()
    {
        // The slot tables go before the room's layers: no record may reach
        // them once the sessions are gone.
        if (slots) {
            for (ExtendedMember& member : room.members) {
                member.session->disconnectServer();
                // The wait gives the disconnection time to finish before the next member is taken
                // and before the tables are checked.
                EXPECT_TRUE(member.session->waitFor(
                    [&] { return member.session->State() == FComSession::StateDisconnected; }));
            }
            // Compared with an empty vector rather than tested for emptiness, so that a failure
            // prints the violations themselves.
            EXPECT_EQ(slots->violations(), std::vector<std::string>());
            // A layer may still be handling a late record: let go of the
            // tables only once no layer can reach them.
            for (auto& layer : room.layers) {
                // The layers hold a raw pointer. The tables are declared after the room and so are
                // destroyed before its layers, which would leave that pointer dangling.
                layer->useSlots(nullptr);
            }
        }
    }

    // Members added from now on share slot tables.
    void useSlots() { slots = std::make_unique<LoopbackSessionSlots>(room.meetings); }

    ExtendedMember& add(bool startedAsClient) { return add(startedAsClient, room.settings()); }
    // Creates and registers a member but does not connect it. Callers set the name, id, server
    // list or handshake answer on the result first and then call initConnection themselves.
    ExtendedMember& add(bool startedAsClient, const FSessionSettings& settings)
    {
        // Tests keep this reference while they add further members, as with a moderator followed
        // by a participant, so the room's container must not move its elements when it grows.
        ExtendedMember& member = room.add(startedAsClient, settings, room.defaultList());
        if (slots) {
            // The member's link is the index of its layer. Tables are hooked up before the
            // connection starts, so that the first record already finds them.
            room.layers.at(member.link)->useSlots(slots.get());
        }
        // Left on, the member would send its own open or join beside the manager's, and the tests
        // that count those requests would see too many.
        member.session->openOrJoinOnHandshake = false;
        // Only the address of sessionData matters: it has to come back unchanged when the session
        // is destroyed. Members of one room share it.
        manager.RegisterSession(member.session.get(), &sessionData);
        return member;
    }
    // A participant joining the moderator's meeting.
    ExtendedMember& participant(const ExtendedMember& moderator)
    {
        // The moderator must already be in its meeting, or there is no id to join. moderator()
        // ensures this by waiting for the session window.
        const int id = moderator.session->SessionId().iSessionId;
        ExtendedMember& member = add(true);
        member.session->ID(id);
        member.session->ClientName(L"alice");
        // The password comes from the server's own record of the meeting, so the join is accepted
        // unless the test withholds or refuses it.
        member.session->ClientPassword(room.meetings.session(id)->password.c_str());
        // Returns as soon as the connection is started. Whether the join succeeds is left to the
        // caller, since some tests block it on purpose.
        EXPECT_TRUE(member.session->initConnection());
        return member;
    }
    // Asks the server's side of the link, which may notice the closing later than the session
    // does, hence the wait.
    bool linkClosed(const ExtendedMember& member)
    {
        return room.server.waitFor([&] { return !room.server.stats(member.link).connected; });
    }
    // A moderator in its own new meeting, the session window shown.
    ExtendedMember& moderator()
    {
        // Added without the client flag, so entering makes the manager open a new meeting rather
        // than join one. Waiting for the window means tests start from a session that is fully
        // entered.
        ExtendedMember& member = add(false);
        member.session->ClientName(L"moderator");
        EXPECT_TRUE(member.session->initConnection());
        EXPECT_TRUE(waitShown(member, ewSession));
        return member;
    }
    // Visibility 1 means shown and 2 hidden. A window without a record counts as not shown yet, so
    // this can be called before the manager has created one.
    bool waitShown(const ExtendedMember& member, eWindow kind)
    {
        return manager.waitFor([&] {
            sWindowState state;
            return manager.WindowRecord(member.session.get(), kind, state) && state.iVisibility == 1;
        });
    }

    // The declaration order matters. Members are destroyed in reverse: first the manager, which
    // holds pointers to the sessions, then the slot tables, and the room with its sessions last.
    ExtendedRoom room;
    std::unique_ptr<LoopbackSessionSlots> slots;
    int sessionData = 0;
    // Destroyed before the room's sessions.
    FRecordingWindowManager manager;
};

// Reduces each proposal to kind, visibility and blocking, so that a test can compare the whole
// sequence at once, including its order and length.
std::vector<std::tuple<int, int, int>> requestsOf(const std::vector<FRecordingWindowManager::Proposal>& proposals)
{
    std::vector<std::tuple<int, int, int>> out;
    for (const auto& p : proposals) {
        out.emplace_back(p.kind, p.requested.iVisibility, p.requested.iBlocking);
    }
    return out;
}

// The indexes of the lines in the log that contain each text, in order;
// -1 for a text not found after the one before.
std::vector<long> orderOf(const std::vector<std::string>& lines, const std::vector<std::string>& texts)
{
    std::vector<long> out;
    // A text that is not found leaves this where it was, so later texts are still looked for.
    // Lines a, b, c with texts a, x, c give 0, -1, 2, while texts b, a give 1, -1.
    size_t from = 0;
    for (const std::string& text : texts) {
        long found = -1;
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) {
                found = static_cast<long>(i);
                // Moving past the match means that one line cannot serve two texts: each has to be
                // found on a later line than the one before.
                from = i + 1;
                break;
            }
        }
        out.push_back(found);
    }
    return out;
}

TEST(WindowManagerLoopback, AModeratorEnteringBindsPermissionsAndReplacesTheConnectionWindow)
{
    ManagedRoom r;
    ExtendedMember& member = r.add(false);
    member.session->ClientName(L"moderator");
    // Shown before the connection starts, so that entering the session has a connection window to
    // replace.
    ASSERT_TRUE(r.manager.ShowWindow(member.session.get(), nullptr, ewConnecting, {}));
    // Drops the proposal made by ShowWindow, leaving those made on entering. The window's own
    // record survives the clearing and is read further down.
    r.manager.clear();
    ASSERT_TRUE(member.session->initConnection());
    ASSERT_TRUE(r.waitShown(member, ewSession));
    EXPECT_EQ(r.manager.BoundPermissionCount(), 15);
    // The connection window is hidden (kind 5, visibility 2) before the session window is shown
    // (kind 3, visibility 1). Neither request is blocking.
    EXPECT_EQ(requestsOf(r.manager.proposals()), (std::vector<std::tuple<int, int, int>>{{5, 2, 0}, {3, 1, 0}}));
    FList<sWindowStateChange> changes;
    sWindowState state;
    // The connection window keeps its record after it is hidden, together with the list of
    // changes. The single change names the session window as its cause.
    ASSERT_TRUE(r.manager.WindowRecord(member.session.get(), ewConnecting, state, &changes));
    ASSERT_EQ(changes.getCount(), 1);
    EXPECT_EQ(changes[0].eCause, ewSession);
    // The manager, not the member, asked for the open.
    EXPECT_EQ(r.room.received(member.link, "SessionOpen").size(), 1u);
}

// --- Permission binding on the session's policy ---------------------------------

class WindowManagerPermissions : public ::testing::Test {
protected:
    // Each case gets its own room with an entered moderator. The assertions are fatal, so a case
    // body does not run with a null policy or an unsettled session.
    void SetUp() override
    {
        member = &r.moderator();
        // The cast gives a null reference if the session has another kind of permission manager,
        // which the next line turns into a failure.
        policy = FRef<FComSessionPermissionManagerKmo>::dynamicFrom(member->session->PermissionManager());
        ASSERT_TRUE(policy);
        // A flag these cases set directly on the policy is put back by the
        // next policy pass, which any record of the opening's traffic still
        // on its way starts. Each echo reply comes after every record the
        // server sent before it, the second also after its answers to what
        // the session sent while handling those: then no pass is to come.
        for (const int echo : {1, 2}) {
            ASSERT_TRUE(member->session->sendEcho(echo));
            ASSERT_TRUE(member->session->waitForRecord("EchoReply " + std::to_string(echo)));
        }
        // Entering the session has raised tab and control events of its own. From here on the
        // recorded lists hold what a case causes itself.
        r.manager.clear();
    }
    // Tab events in the order they were raised, as number and value. Controls are recorded in a
    // separate list, so a case can show that one kind fired and the other did not.
    std::vector<std::pair<int, bool>> tabs() const
    {
        std::vector<std::pair<int, bool>> out;
        for (const auto& t : r.manager.tabs()) {
            out.emplace_back(t.number, t.value);
        }
        return out;
    }
    std::vector<std::pair<int, bool>> controls() const
    {
        std::vector<std::pair<int, bool>> out;
        for (const auto& c : r.manager.controls()) {
            out.emplace_back(c.number, c.value);
        }
        return out;
    }

    ManagedRoom r;
    ExtendedMember* member = nullptr;
    // Declared last, so the reference to the policy is let go before the room and its sessions are
    // destroyed.
    FRef<FComSessionPermissionManagerKmo> policy;
};

TEST_F(WindowManagerPermissions, ApplyRaisesEveryTabThenBothControls)
{
    // Distinct values: Chat, Audio and ChooseController on, the rest off. Set
    // as the moderator's session settings: every policy pass reads the flags
    // back from them, so a flag set on the policy alone is undone by a pass
    // the session's own traffic starts meanwhile.
    const std::pair<const wchar_t*, bool> settings[] = {
        {L"SETTING_MAINBAR_SESSION_MASTER", false},       {L"SETTING_MAINBAR_FILEBOARD_MASTER", false},
        {L"SETTING_MAINBAR_VIDEO_MASTER", false},         {L"SETTING_MAINBAR_MYVIDEO_MASTER", false},
        {L"SETTING_MAINBAR_INFORMATION_MASTER", false},   {L"SETTING_MAINBAR_DESKTOPSHARING_MASTER", false},
        {L"SETTING_MAINBAR_MONITOR_MASTER", false},       {L"SETTING_MAINBAR_USERS_MASTER", false},
        {L"SETTING_MAINBAR_CONFERENCE_MASTER", false},    {L"SETTING_MAINBAR_TELCO_MASTER", false},
        {L"SETTING_FUNCTION_CHOOSEPRESENTATOR_MASTER", false}, {L"SETTING_MAINBAR_CHAT_MASTER", true},
        {L"SETTING_MAINBAR_AUDIO_MASTER", true},          {L"SETTING_FUNCTION_CHOOSECONTROLLER_MASTER", true},
    };
    for (const auto& [name, on] : settings) {
        FMStr<wchar_t> text;
        text.append(name, static_cast<long>(std::wcslen(name)));
        policy->setSettingBool(text, 0, on);
    }
    // The settings reach the bindable flags in a policy pass. It is run here explicitly so that
    // the flags are settled before they are checked.
    policy->applyValues();
    const auto& p = policy;
    // Checks the starting point: flags on and off among both the tabs and the controls. Otherwise
    // wrong events could be blamed on the manager when the settings had not arrived.
    ASSERT_TRUE(p->bindableMainBar_Chat()->Value() && p->bindableMainBar_Audio()->Value() &&
                p->bindableFunction_ChooseController()->Value());
    ASSERT_FALSE(p->bindableMainBar_Session()->Value() || p->bindableFunction_ChoosePresentator()->Value());
    // The pass above may have raised change events of its own; they must not mix with those of
    // applyPermissions.
    r.manager.clear();

    r.manager.applyPermissions();
    // The order is the manager's fixed sequence, not the numeric one. The two tabs that are true
    // are 2 for chat and 6 for audio, matching the two main bar settings switched on above.
    EXPECT_EQ(tabs(), (std::vector<std::pair<int, bool>>{{1, false},
                                                         {8, false},
                                                         {2, true},
                                                         {3, false},
                                                         {4, false},
                                                         {5, false},
                                                         {7, false},
                                                         {6, true},
                                                         {11, false},
                                                         {12, false},
                                                         {10, false},
                                                         {9, false}}));
    // Control 1 follows ChoosePresentator, which is off, and control 2 follows ChooseController,
    // which is on.
    EXPECT_EQ(controls(), (std::vector<std::pair<int, bool>>{{1, false}, {2, true}}));
}

TEST_F(WindowManagerPermissions, ChangesRaiseTheirOwnEventOnly)
{
    const auto& p = policy;
    // The flags are set to the opposite of what they hold, so each call is a real change whatever
    // the opening left there. Quickstart belongs to no tab or control, so nothing is raised.
    p->bindableMainBar_Quickstart()->setValue(!p->bindableMainBar_Quickstart()->Value());
    EXPECT_TRUE(tabs().empty());
    EXPECT_TRUE(controls().empty());

    const bool chooser = !p->bindableFunction_ChooseController()->Value();
    p->bindableFunction_ChooseController()->setValue(chooser);
    EXPECT_TRUE(tabs().empty());
    EXPECT_EQ(controls(), (std::vector<std::pair<int, bool>>{{2, chooser}}));

    const bool telco = !p->bindableMainBar_Telco()->Value();
    p->bindableMainBar_Telco()->setValue(telco);
    // The list has not been cleared since SetUp, so a single entry also shows that the two earlier
    // changes raised no tab.
    EXPECT_EQ(tabs(), (std::vector<std::pair<int, bool>>{{12, telco}}));

    // A flag that is not a tab: false, no event.
    r.manager.clear();
    EXPECT_FALSE(r.manager.applyPermission(p->bindableMainBar_Quickstart().get(), true));
    // ChoosePresentator does have an event, but as a control. applyPermission answers for tabs, so
    // it returns false here too.
    EXPECT_FALSE(r.manager.applyPermission(p->bindableFunction_ChoosePresentator().get(), true));
    // The flag decides which tab is meant and the second argument is the value raised: monitor
    // with true gives tab 9 with true, without the flag itself being set.
    EXPECT_TRUE(r.manager.applyPermission(p->bindableMainBar_Monitor().get(), true));
    EXPECT_EQ(tabs(), (std::vector<std::pair<int, bool>>{{9, true}}));
}

TEST_F(WindowManagerPermissions, ReleasedFlagsRaiseNothingAndADoubleBindingReportsTwice)
{
    const auto& p = policy;
    // After the release neither a changed flag nor an explicit applyPermissions raises an event,
    // because both work through the bound flags.
    r.manager.releasePermissions(member->session.get());
    EXPECT_EQ(r.manager.BoundPermissionCount(), 0);
    p->bindableMainBar_Chat()->setValue(!p->bindableMainBar_Chat()->Value());
    p->bindableFunction_ChoosePresentator()->setValue(!p->bindableFunction_ChoosePresentator()->Value());
    r.manager.applyPermissions();
    EXPECT_TRUE(tabs().empty());
    EXPECT_TRUE(controls().empty());

    r.manager.initPermissions(member->session.get());
    // Binding again does not replace the first binding. A single chat change is then reported
    // twice, so a caller that binds must release before binding again.
    r.manager.initPermissions(member->session.get());
    // Binding alone raises nothing. The current values are sent when applyPermissions is called.
    EXPECT_TRUE(tabs().empty());
    const bool chat = !p->bindableMainBar_Chat()->Value();
    p->bindableMainBar_Chat()->setValue(chat);
    EXPECT_EQ(tabs(), (std::vector<std::pair<int, bool>>{{2, chat}, {2, chat}}));

    // One release takes both subscriptions.
    r.manager.releasePermissions(nullptr);
    r.manager.clear();
    // Chat holds the value of chat by now, so its opposite is again a real change. Setting chat
    // once more would prove nothing.
    p->bindableMainBar_Chat()->setValue(!chat);
    EXPECT_TRUE(tabs().empty());
}

// --- DestroySession -----------------------------------------------------------------

TEST(WindowManagerDestroy, AnAnsweringServerSeesTheLeaveThenTheClose)
{
    ManagedRoom r;
    ExtendedMember& member = r.moderator();
    // Started after the session is entered, so the captured lines come from the destruction and
    // not from the opening.
    FCapturedSystemLog log;
    ASSERT_TRUE(r.manager.DestroySession(member.session.get(), false, true));
    EXPECT_EQ(member.session->State(), FComSession::StateDisconnected);
    // The logged state follows the steps: 40 while still in the session, 24 once the server has
    // answered the leave, 2 when the link is down. Disconnecting before the leave is answered
    // would show another state in the third line.
    const std::vector<long> order =
        orderOf(log.book().lines(), {"): DestroySession(", ") state: 40",
                                     "waiting for offline state, current state: 40",
                                     "disconnecting server, state: 24",
                                     "waiting for disconnected state, wait limit: 102",
                                     "unregistering delegates, state: 2", "DestroySession: completed"});
    // No -1 means that each text was found, each on a later line than the one before. The number
    // of captured lines is printed to help when one is missing.
    EXPECT_EQ(std::count(order.begin(), order.end(), -1), 0) << log.book().lines().size();
    EXPECT_FALSE(log.book().contains("forcing disconnect"));
    // Exactly one leave: a repeated request would show up here.
    EXPECT_EQ(r.room.received(member.link, "SessionDisconnect").size(), 1u);
    EXPECT_TRUE(r.room.server.waitFor([&] { return !r.room.server.stats(member.link).connected; }));
    const auto destroyed = r.manager.destroyed();
    // The callback gets the same session and data pointers that were given at registration, which
    // is how its receiver knows what to release.
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].session, member.session.get());
    EXPECT_EQ(destroyed[0].sessionData, &r.sessionData);
    EXPECT_EQ(r.manager.SessionCount(), 0);
    EXPECT_EQ(r.manager.WindowCount(), 0);
    EXPECT_EQ(r.manager.BoundPermissionCount(), 0);
    // Unknown now.
    EXPECT_FALSE(r.manager.DestroySession(member.session.get(), false, true));
}

TEST(WindowManagerDestroy, ARoundOfAnHourStillEndsOnTheStateChange)
{
    // With rounds of an hour, a wait that slept through its round would hang the test. It passes
    // because a state change wakes the wait early.
    ManagedRoom r(std::chrono::hours(1));
    ExtendedMember& member = r.moderator();
    ASSERT_TRUE(r.manager.DestroySession(member.session.get(), false, true));
    EXPECT_EQ(member.session->State(), FComSession::StateDisconnected);
    EXPECT_EQ(r.manager.destroyed().size(), 1u);
}

TEST(WindowManagerDestroy, AWithheldLeaveReplyWaitsItsRoundsThenDisconnects)
{
    ManagedRoom r;
    ExtendedMember& member = r.moderator();
    // Both the reply and the notification are held back, since either could tell the session that
    // it has left.
    r.room.meetings.withhold("SessionDisconnectReply", true);
    r.room.meetings.withhold("SessionNotification", true);
    FCapturedSystemLog log;
    ASSERT_TRUE(r.manager.DestroySession(member.session.get(), false, true));
    // The leave went out but never came back: the disconnection found the
    // session still leaving.
    EXPECT_EQ(r.room.received(member.link, "SessionDisconnect").size(), 1u);
    // With an answered leave the state is 24 at this point. Here the rounds run out first and the
    // disconnection goes ahead without the answer, so DestroySession still returns true.
    EXPECT_FALSE(log.book().contains("disconnecting server, state: 24"));
    EXPECT_TRUE(log.book().contains("disconnecting server, state: 4"));
    EXPECT_EQ(member.session->State(), FComSession::StateDisconnected);
    EXPECT_EQ(r.manager.destroyed().size(), 1u);
}

TEST(WindowManagerDestroy, ARefusedDestructionKeepsEverythingForASecondCall)
{
    ManagedRoom r;
    ExtendedMember& member = r.moderator();
    // Makes the manager's own callback say no, after the session has already been taken offline.
    r.manager.destroyedAnswer(false);
    FCapturedSystemLog log;
    EXPECT_FALSE(r.manager.DestroySession(member.session.get(), false, true));
    EXPECT_TRUE(log.book().contains("FWindowManager::DestroySession: onSessionDestroyed returned false"));
    // A refusal comes before anything is given up: the registration, the window record and the 15
    // bindings are all still there for the next attempt.
    EXPECT_TRUE(r.manager.IsRegistered(member.session.get()));
    EXPECT_EQ(r.manager.WindowCount(), 1);
    EXPECT_EQ(r.manager.BoundPermissionCount(), 15);
    // The session is disconnected by now: the second call finishes at once.
    r.manager.destroyedAnswer(true);
    EXPECT_TRUE(r.manager.DestroySession(member.session.get(), false, true));
    EXPECT_EQ(r.manager.SessionCount(), 0);
    EXPECT_EQ(r.manager.WindowCount(), 0);
    // Two calls leave one entry: the refused attempt is not counted as a destruction.
    EXPECT_EQ(r.manager.destroyed().size(), 1u);
}

TEST(WindowManagerDestroy, AConnectingSessionWaitsTwoRounds)
{
    ManagedRoom r;
    // The server never answers the connection, so the session stays connecting:
    // a server that accepts it would move it on at once.
    FTestListener silent(0, false, 0);
    ASSERT_TRUE(silent.ok());
    // A listening socket can complete connections on its own, even if nobody accepts them. With
    // its queue full, the new connection stays pending.
    silent.fillBacklog();
    ExtendedMember& member = r.add(false);
    // Points this member at the silent listener instead of the room's server. It has to be set
    // before initConnection, which uses the list.
    member.session->ServerList((L"10000-99999:127.0.0.1:" + std::to_wstring(silent.port()) + L"\r\n").c_str());
    ASSERT_TRUE(member.session->initConnection());
    // Without this wait DestroySession could run before the connection attempt begins and take a
    // different path.
    ASSERT_TRUE(member.session->waitFor([&] { return member.session->State() == FComSession::StateConnecting; }))
        << "state " << member.session->State();
    FCapturedSystemLog log;
    ASSERT_TRUE(r.manager.DestroySession(member.session.get(), false, true));
    EXPECT_TRUE(log.book().contains("waiting for offline state, current state: 24"));
    // The limit is 2 rounds here against 102 for an entered session. The comma closes the number,
    // so a limit such as 20 would not match.
    EXPECT_TRUE(log.book().contains("waiting for disconnected state, wait limit: 2,"));
    EXPECT_EQ(member.session->State(), FComSession::StateDisconnected);
}

// --- Handlers fed by the server ---------------------------------------------------------

TEST(WindowManagerLoopback, APendingGrantShowsThePinWindowAndItsEndJoinsAgain)
{
    ManagedRoom r;
    ExtendedMember& moderator = r.moderator();
    // The participant's join stays unanswered while the grant is pending.
    r.room.meetings.withhold("SessionConnectReply", true);
    ExtendedMember& participant = r.participant(moderator);
    // The first join must have reached the server before the grant is pushed, so that the second
    // one counted below can be put down to the end of the grant.
    ASSERT_TRUE(r.room.meetings.waitFor([&] { return r.room.received(participant.link, "SessionConnect").size() == 1; }));
    // Removes the proposals from both entries, so that the pin window is the single one left to
    // check.
    r.manager.clear();

    // Pushed straight into the participant's layer; the meeting logic of the server takes no part
    // in it. The pin is compared as text, so its leading zero has to survive.
    r.room.layers.at(participant.link)->pushRecord(
        "<XMLRPCGrantAccessPending><bNotAuthorized>1</bNotAuthorized><strAuthorizationPIN>0815"
        "</strAuthorizationPIN></XMLRPCGrantAccessPending>");
    ASSERT_TRUE(r.waitShown(participant, ewPin));
    auto proposals = r.manager.proposals();
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].kind, ewPin);
    EXPECT_EQ(proposals[0].session, participant.session.get());
    EXPECT_EQ(proposals[0].pin, "0815");

    // Replies are let through before the grant ends, so that the new join can be answered.
    r.room.meetings.withhold("SessionConnectReply", false);
    r.room.layers.at(participant.link)->pushRecord(
        "<XMLRPCGrantAccessPending><bNotAuthorized>0</bNotAuthorized><strAuthorizationPIN>"
        "</strAuthorizationPIN></XMLRPCGrantAccessPending>");
    ASSERT_TRUE(r.room.meetings.waitFor([&] { return r.room.received(participant.link, "SessionConnect").size() == 2; }));
    sWindowState state;
    ASSERT_TRUE(r.manager.WindowRecord(participant.session.get(), ewPin, state));
    // Hidden, with its record kept. This is read without a further wait, so it relies on the
    // window being hidden before the second join goes out.
    EXPECT_EQ(state.iVisibility, 2);
}

TEST(WindowManagerLoopback, AJoinRefusedForLoginShowsTheLoginWindow)
{
    ManagedRoom r;
    ExtendedMember& moderator = r.moderator();
    LoopbackSessionMeetings::Refusal refusal;
    refusal.code = 14;
    refusal.text = L"login required";
    // Set after the moderator is in and before the participant connects, so it meets the
    // participant's first join.
    r.room.meetings.refuse(LoopbackSessionMeetings::Request::Join, refusal);
    ExtendedMember& participant = r.participant(moderator);
    ASSERT_TRUE(r.waitShown(participant, ewLogin));
    EXPECT_TRUE(participant.session->waitFor([&] { return participant.session->LastJoinError() == 14; }));
    // This refusal leads to a window, not to a displayed error. Errors with other reasons are
    // tolerated; the key is printed if one with reason 14 turns up.
    for (const auto& error : r.manager.displayErrors()) {
        EXPECT_NE(error.reason, 14) << error.key;
    }
    r.room.meetings.allow(LoopbackSessionMeetings::Request::Join);
}

TEST(WindowManagerLoopback, ASemiEncryptingServerIsRefusedAndLeft)
{
    ManagedRoom r;
    FSessionSettings settings = r.room.settings();
    settings.bMediaServerOff = true;
    ExtendedMember& member = r.add(false, settings);
    // Has to be in place before the connection starts, because the handshake is the first thing
    // the server answers. The refusal comes from this answer together with the media server being
    // switched off in the settings.
    r.room.layers.at(member.link)->answerHandshake("12.0.1", "kmo.server.semiencryption=true;");
    ASSERT_TRUE(member.session->initConnection());
    ASSERT_TRUE(r.manager.waitFor([&] { return !r.manager.displayErrors().empty(); }));
    const auto error = r.manager.displayErrors().at(0);
    // Show, action, reason, code and mode. Action 1 with code 24 is the row of the error mapping
    // that gives the key and hint checked next, with mode 0.
    EXPECT_EQ(std::make_tuple(error.show, error.action, error.reason, error.code, error.mode),
              std::make_tuple(true, 1, 0, 24, 0));
    EXPECT_EQ(error.key, "ERROR_MEDIASERVERNOTSUPPORTED");
    EXPECT_EQ(error.hint, "ERROR_HINT_MEDIASERVERNOTSUPPORTED");
    EXPECT_TRUE(r.linkClosed(member));
    // Checked once the link is closed, when no open can arrive any more: the session was refused
    // before it asked for a meeting.
    EXPECT_TRUE(r.room.received(member.link, "SessionOpen").empty());
}

TEST(WindowManagerLoopback, ARejectedRemoteAccessTellsTheServerAndLeaves)
{
    ManagedRoom r;
    // Called before a session is registered. The manager remembers the rejection and acts on it
    // when the next session connects.
    r.manager.remoteAccessWasRejected();
    ExtendedMember& member = r.add(false);
    // An id no meeting needs to have: it is set so that it can be found again as the target in the
    // message.
    member.session->ID(4711);
    FCapturedSystemLog log;
    ASSERT_TRUE(member.session->initConnection());
    ASSERT_TRUE(r.room.meetings.waitFor([&] { return !r.room.received(member.link, "SessionSendMessage").empty(); }));
    EXPECT_TRUE(log.book().contains("Remote Access was rejected by user or confirmation timeout"));
    const std::string message = r.room.received(member.link, "SessionSendMessage").at(0);
    EXPECT_NE(message.find("<iTargetSessionId>4711</iTargetSessionId>"), std::string::npos) << message;
    EXPECT_NE(message.find("<iMsgCode>1</iMsgCode>"), std::string::npos) << message;
    // Holds in two cases: the text element is missing, so both searches give npos, or the first
    // one is empty, so both find the same position. A text inside it would make the second search
    // differ.
    EXPECT_EQ(message.find("<strMsgText>"), message.find("<strMsgText></strMsgText>")) << message;
    EXPECT_TRUE(r.linkClosed(member));
    EXPECT_TRUE(r.room.received(member.link, "SessionOpen").empty());
}

TEST(WindowManagerLoopback, ADropWithAReconnectShowsThenHidesTheReconnectingError)
{
    ManagedRoom r;
    ExtendedMember& member = r.moderator();
    r.manager.clear();
    r.room.server.drop(true, member.link);
    // Waits for the whole course, an error shown and a last call that hides it. There may be
    // further entries between, so the end is looked for at the back and not at index 1.
    ASSERT_TRUE(r.manager.waitFor([&] {
        const auto errors = r.manager.displayErrors();
        return errors.size() >= 2 && !errors.back().show;
    }));
    const auto errors = r.manager.displayErrors();
    // Show, action, reason, code and mode: action 2 maps to the reconnecting key with mode 3.
    EXPECT_EQ(std::make_tuple(errors[0].show, errors[0].action, errors[0].reason, errors[0].code, errors[0].mode),
              std::make_tuple(true, 2, 0, 0, 3));
    EXPECT_EQ(errors[0].key, "ERROR_RECONNECTING");
    EXPECT_EQ(errors[0].text, FRecordingWindowManager::narrow(member.session->getSessionErrorStr()));
    // The hiding call carries the same mode 3 as the showing one.
    EXPECT_EQ(errors.back().mode, 3);
}

TEST(WindowManagerLoopback, AParticipantFollowsTheModeratorsChatSetting)
{
    ManagedRoom r;
    // Must come before the first member is added, since members pick up the tables in add. Both
    // sides need them for the moderator's setting to reach the participant.
    r.useSlots();
    ExtendedMember& moderator = r.moderator();
    const auto moderatorPolicy =
        FRef<FComSessionPermissionManagerKmo>::dynamicFrom(moderator.session->PermissionManager());
    ASSERT_TRUE(moderatorPolicy);
    FMStr<wchar_t> chat;
    chat.appendValueOf(L"SETTING_MAINBAR_CHAT_CLIENT");
    // Off before the participant joins, so the first half checks the value found on entering and
    // the second half a change made during the session.
    moderatorPolicy->setSettingBool(chat, 0, false);
    ExtendedMember& participant = r.participant(moderator);
    ASSERT_TRUE(r.waitShown(participant, ewSession));
    r.manager.clear();
    r.manager.applyPermissions();
    const auto applied = r.manager.tabs();
    // Both sessions are registered with this manager, yet one set of 12 tabs comes out. The size
    // is asserted because the next lines use an index.
    ASSERT_EQ(applied.size(), 12u);
    // Chat is third in the fixed order 1, 8, 2, so index 2 happens to hold tab number 2.
    EXPECT_EQ(applied[2].number, 2);
    EXPECT_FALSE(applied[2].value);

    r.manager.clear();
    moderatorPolicy->setSettingBool(chat, 0, true);
    // Looks through all the events, since the policy pass started by the change may raise other
    // tabs as well.
    ASSERT_TRUE(r.manager.waitFor([&] {
        for (const auto& tab : r.manager.tabs()) {
            if (tab.number == 2 && tab.value) {
                return true;
            }
        }
        return false;
    }));
}

}  // namespace

// A restarted server no longer knows the link and answers the client's
// reconnect with "invalid request guid". The online session has lost its
// connection: it is disconnected, its window goes, and the lost connection
// is shown in place of the reconnecting error, with the logbook's reason.
TEST(WindowManagerLoopback, AServerThatForgotTheLinkShowsTheLostConnection)
{
    ManagedRoom r;
    // Built with add and not with moderator(), because the logbook has to be attached before the
    // connection starts.
    ExtendedMember& member = r.add(false);
    // As the bridge gives every session its logbook.
    member.session->attachLogBook(member.session->createLogbook());
    member.session->ClientName(L"moderator");
    ASSERT_TRUE(member.session->initConnection());
    ASSERT_TRUE(r.waitShown(member, ewSession));
    r.manager.clear();
    r.room.server.forgetLinks();
    ASSERT_TRUE(member.session->waitFor([&] { return member.session->State() == FComSession::StateDisconnected; }));
    // Shows that the session ended for the intended reason: the server did turn down at least one
    // reconnect.
    EXPECT_GE(r.room.server.invalidGuidReplies(), 1u);
    // The reconnecting error may have been shown and hidden before, so the last entry counts: it
    // has to be a shown one with action 3.
    ASSERT_TRUE(r.manager.waitFor([&] {
        const auto errors = r.manager.displayErrors();
        return !errors.empty() && errors.back().show && errors.back().action == 3;
    }));
    const auto errors = r.manager.displayErrors();
    EXPECT_EQ(std::make_tuple(errors.back().reason, errors.back().code), std::make_tuple(0, 0));
    EXPECT_EQ(errors.back().key, "ERROR_CONNECTION_LOST");
    EXPECT_EQ(errors.back().text, FRecordingWindowManager::narrow(member.session->getSessionErrorStr()));
    // The reason given by the server reaches the user's text through the session's logbook.
    EXPECT_NE(errors.back().text.find("invalid request guid"), std::string::npos) << errors.back().text;
    sWindowState state;
    ASSERT_TRUE(r.manager.WindowRecord(member.session.get(), ewSession, state));
    EXPECT_EQ(state.iVisibility, scwsInvisible.iVisibility);
}
