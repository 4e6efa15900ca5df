// The desktop-sharing controller on an engine over a session with the
// product's permission policy: the automatic rules of a meeting's first join,
// session attachment and the manager binding, viewers, the key target, the
// request operations, the session-log entries of permission changes, and
// the local user's consent to sharing and control.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionPermissionKmo.h"
#include "FEngDesktopSharingCtrl.h"
#include "FLogMem.h"
#include "FTransferLog.h"
#include "engine_permissions.h"
#include "permission_policy_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Lines = std::vector<std::string>;
using Policy = FComSessionPermissionManagerKmo;
using Ctrl = FEngDesktopSharingCtrl;

// The session log entries handed to the loggers: "<key> <flags> <service> <target>".
class EntryLogger : public FComSessionLogger {
public:
    // The line has a fifth field, the number of parameters. "LOG_DESKTOP_SHARING_REQUESTED 128 4 1
    // 0" thus reads: low flag byte 128, service 4, target client 1, no parameters. Higher flag
    // bits are masked off and stay invisible to the tests.
    void writeLogEntry(int32_t serviceId, int, int targetClientId, FGStr<wchar_t> messageKey, uint32_t flags,
                       FGStr<wchar_t>, FGStr<wchar_t>, FList<FGStr<wchar_t>> parameters, bool) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(narrow(messageKey.c_str()) + " " + std::to_string(flags & 0xFF) + " " +
                          std::to_string(serviceId) + " " + std::to_string(targetClientId) + " " +
                          std::to_string(parameters.getCount()));
    }
    // Swapping hands over the lines and empties the store in one locked step, so each check sees
    // only the entries written since the previous take.
    Lines take()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Lines out;
        out.swap(m_lines);
        return out;
    }

private:
    std::mutex m_lock;
    Lines m_lines;
};

// The controller's events as lines.
class CtrlEvents {
public:
    // Subscribes to five of the controller's events. Whatever the controller raised before this
    // point is not in the journal.
    explicit CtrlEvents(Ctrl& ctrl) : m_ctrl(ctrl)
    {
        ctrl.ViewerRequired.add(new D<Ctrl::ViewerRequiredArgs>(this, &CtrlEvents::required));
        ctrl.ViewerObsolete.add(new D<Ctrl::ViewerObsoleteArgs>(this, &CtrlEvents::obsolete));
        ctrl.ControlledChanged.add(new D<Ctrl::ControlledChangedArg>(this, &CtrlEvents::controlled));
        ctrl.MySharingChanged.add(new D<Ctrl::MySharingChangedArg>(this, &CtrlEvents::sharing));
        ctrl.ShowCursor.add(new D<FComSessionEngineShowCursorArgs>(this, &CtrlEvents::cursor));
    }
    // Unsubscribes with freshly made delegates that name the same object and method. The
    // controller is held by reference only, so it must still exist when this runs.
    ~CtrlEvents()
    {
        m_ctrl.ViewerRequired.remove(new D<Ctrl::ViewerRequiredArgs>(this, &CtrlEvents::required));
        m_ctrl.ViewerObsolete.remove(new D<Ctrl::ViewerObsoleteArgs>(this, &CtrlEvents::obsolete));
        m_ctrl.ControlledChanged.remove(new D<Ctrl::ControlledChangedArg>(this, &CtrlEvents::controlled));
        m_ctrl.MySharingChanged.remove(new D<Ctrl::MySharingChangedArg>(this, &CtrlEvents::sharing));
        m_ctrl.ShowCursor.remove(new D<FComSessionEngineShowCursorArgs>(this, &CtrlEvents::cursor));
    }
    Lines take()
    {
        Lines out = m_journal.lines();
        m_journal.clear();
        return out;
    }

private:
    template <class A>
    using D = FEventDelegate<CtrlEvents, Ctrl, A>;
    void required(Ctrl*, Ctrl::ViewerRequiredArgs& a) { m_journal.add("ViewerRequired " + std::to_string(a.iClientId)); }
    void obsolete(Ctrl*, Ctrl::ViewerObsoleteArgs& a) { m_journal.add("ViewerObsolete " + std::to_string(a.iClientId)); }
    void controlled(Ctrl*, Ctrl::ControlledChangedArg& a)
    {
        // std::to_string turns the bool into 0 or 1, hence expected lines such as
        // "ControlledChanged 1".
        m_journal.add("ControlledChanged " + std::to_string(a.bControlled));
    }
    void sharing(Ctrl*, Ctrl::MySharingChangedArg& a) { m_journal.add("MySharingChanged " + std::to_string(a.bSharing)); }
    void cursor(Ctrl*, FComSessionEngineShowCursorArgs& a) { m_journal.add("ShowCursor " + std::to_string(a.clientId)); }
    Ctrl& m_ctrl;
    Journal m_journal;
};

// The controller as the bridge derives it: reaches the protected members.
class BridgeCtrl : public Ctrl {
public:
    using Ctrl::Ctrl;
    using Ctrl::ApplicationFilter;
    using Ctrl::CurrentRemoteStream;
    using Ctrl::LocalStream;
};

// Client 1 (a master unless told) with the policy, the controller attached
// and bound as the session's next state change binds it.
class CtrlRoom : public PermissionRoom {
public:
    // The order of the body matters: the logger is attached before the controller can cause
    // entries, the controller gets its session before the state change that binds the permission
    // manager, and the event recorder comes last, so the set-up leaves no lines in it.
    explicit CtrlRoom(std::vector<ClientSpec> clients = {ClientSpec(1, L"me", true), ClientSpec(2, L"b"),
                                                         ClientSpec(3, L"c")})
        : PermissionRoom(FRef<FComSessionPermissionManager>(new Policy(false)), clients)
    {
        s.session->attachLogger(FRef<FComSessionLogger>(entries));
        ctrl = std::make_unique<BridgeCtrl>(FReference<FComSessionEngine>(engine.get()));
        ctrl->attachSession(FReference<FComSession>(s.session.get()));
        FComSession::StateType state = FComSession::StateOnline;
        ctrl->onSessionStateChange(s.session.get(), state);
        events = std::make_unique<CtrlEvents>(*ctrl);
        // Consent is the controller's to give in these suites.
        engine->SharingConsent(false);
    }
    // The recorder goes first because its destructor still unsubscribes from the controller. Both
    // go before the base class, which owns the session and the engine they work on.
    ~CtrlRoom()
    {
        events.reset();
        ctrl.reset();
    }

    // The cast to a reference throws std::bad_cast if the session's manager is of another type, so
    // a wrong set-up fails the test at once.
    Policy& policy() { return dynamic_cast<Policy&>(manager()); }
    // Stores the setting and then applies the policy's values. AutomaticRules asserts on two of
    // the bindable flags that a setting made this way has arrived.
    void setting(const char* name, bool on)
    {
        policy().setSettingBool(wideName(name), 0, on);
        policy().applyValues();
    }
    // "a" accepted, "v" active, "r" requested, "-" none.
    std::string state(const PermissionKey& key)
    {
        FComSessionPermissionManager& m = manager();
        // The tests are ranked: a key that is both accepted and active reads "a", and a request
        // shows only when the key is neither. An "r" therefore also says that nothing has been
        // granted.
        return m.getAccepted(key) ? "a" : m.getActive(key) ? "v" : m.getRequested(key) ? "r" : "-";
    }

    // As the engine's send thread tells it once the local stream's first
    // picture went out.
    void pictureSent()
    {
        // The stream is marked before the event is raised, because the event alone does not count
        // as a picture, as AcceptancesAreLoggedOnceThePictureWentOut shows. Without a local stream
        // only the event goes out.
        if (FRef<FComSessionEngineStream> local = ctrl->LocalStream())
            local->markPictureSent();
        FComSessionEngineEventArgs sent;
        engine->FirstPictureSent.raise(engine.get(), sent);
    }

    // A plain pointer: the reference passed to attachLogger in the constructor is what owns the
    // logger, so the pointer is good only as long as the session keeps it.
    EntryLogger* entries = new EntryLogger();
    std::unique_ptr<BridgeCtrl> ctrl;
    std::unique_ptr<CtrlEvents> events;
};

// --- The automatic rules ------------------------------------------------------

struct RuleCase {
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    // In the order the test sets them: autoshare for the first client, autoshare for the master,
    // autocontrol for all, autocontrol for the master.
    bool firstClient, master, all, masters;
    // States after client 2 joins: SHAREDESKTOP 2, ACCESS 2, CONTROL 1, CONTROL 2, SHAREDESKTOP 1, ACCESS 1.
    const char* states;
};

class AutomaticRules : public ::testing::TestWithParam<RuleCase> {};

// Lets client 2 join a room that holds only the local master and reads six states as one string,
// so that a failure shows the whole row. "--aarv" means: nothing for client 2's desktop, both
// control keys accepted, the own sharing requested and the own access active.
TEST_P(AutomaticRules, FirstJoinAppliesTheDecisionTable)
{
    const RuleCase& c = GetParam();
    CtrlRoom room({ClientSpec(1, L"me", true)});
    // All four settings are in place before the join, because the join is what triggers the rules.
    room.setting("SETTING_DESKTOPSHARING_AUTOSHARE_FIRSTCLIENT", c.firstClient);
    room.setting("SETTING_DESKTOPSHARING_AUTOSHARE_MASTER", c.master);
    room.setting("SETTING_DESKTOPSHARING_AUTOCONTROL_ALL", c.all);
    room.setting("SETTING_DESKTOPSHARING_AUTOCONTROL_MASTER", c.masters);
    // Guards against a setting that never reached the policy: a row expecting only dashes would
    // otherwise pass without having tested anything.
    ASSERT_EQ(room.policy().bindableDesktopSharing_AutoShare_FirstClient()->Value(), c.firstClient);
    ASSERT_EQ(room.policy().bindableDesktopSharing_AutoControl_Master()->Value(), c.masters);
    receive(room.s, updateXml(ClientSpec(2, L"b")));
    // If the join message were not taken in, the states would stay empty for the wrong reason.
    ASSERT_TRUE(room.s.session->getClient(2));
    const std::string states = room.state(shareKey(2)) + room.state(accessKey(2)) + room.state(controlKey(1)) +
                               room.state(controlKey(2)) + room.state(shareKey(1)) + room.state(accessKey(1));
    EXPECT_EQ(states, c.states);
    // A third participant joining triggers nothing more.
    receive(room.s, updateXml(ClientSpec(3, L"c")));
    // After this join there are two other participants. The key of each right is read for client
    // 3, and none may have been touched.
    EXPECT_EQ(room.state(shareKey(3)) + room.state(accessKey(3)) + room.state(controlKey(3)), "---");
}

// A control setting has an effect only beside a sharing setting, as the first row shows. Control
// for all accepts both control keys, control for the master only that of client 1. Where control
// is given, the sharer's access key opens too: requested for client 2, active for the own desktop.
// The last row is the union of "rraa--" and "--aarv".
const RuleCase kRules[] = {
    {"Nothing", false, false, true, true, "------"},
    {"FirstClientShares", true, false, false, false, "r-----"},
    {"FirstClientSharesUnderEveryonesControl", true, false, true, false, "rraa--"},
    {"FirstClientSharesUnderTheMastersControl", true, false, false, true, "rra---"},
    {"MasterSharesWithoutControl", false, true, false, false, "----r-"},
    {"MasterSharesUnderEveryonesControl", false, true, true, false, "--aarv"},
    {"MasterSharesUnderTheMastersControl", false, true, false, true, "--a-rv"},
    {"Both", true, true, true, true, "rraarv"},
};

INSTANTIATE_TEST_SUITE_P(Rules, AutomaticRules, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// Client 3 is in the room from the start, so the join of client 2 makes two others. In the pass
// with a local master it is this count alone that must hold the rules back.
TEST(DesktopSharingCtrl, AutomaticRulesNeedALocalMasterAndExactlyOneOther)
{
    for (const bool master : {false, true}) {
        SCOPED_TRACE(master);
        CtrlRoom room({ClientSpec(1, L"me", master), ClientSpec(3, L"c")});
        for (const char* name : {"SETTING_DESKTOPSHARING_AUTOSHARE_FIRSTCLIENT", "SETTING_DESKTOPSHARING_AUTOSHARE_MASTER",
                                 "SETTING_DESKTOPSHARING_AUTOCONTROL_ALL"}) {
            // Set while client 3 is already present, so the final check also covers that changing
            // a setting does not itself start any sharing or control.
            room.setting(name, true);
        }
        // Client 3 was there already: two others after the join.
        receive(room.s, updateXml(ClientSpec(2, L"b")));
        EXPECT_EQ(room.state(shareKey(2)) + room.state(controlKey(1)) + room.state(shareKey(1)), "---");
    }
}

// --- Session, manager, viewers, keys -------------------------------------------------

class DebugLines {
public:
    // The log book and the debug switch are process-wide. Two objects alive at once would disturb
    // each other: the later one takes the book over, and the first to go turns logging off for
    // both.
    DebugLines()
    {
        FTransferLog::useLogBook(m_book);
        LogSwitches::setDebugLogEnabled(true);
    }
    // Undoes the constructor in reverse: debug lines stop before the book is taken away, so none
    // is written without a book in between.
    ~DebugLines()
    {
        LogSwitches::setDebugLogEnabled(false);
        FTransferLog::useLogBook(FRef<FLogBook>());
    }
    // Counts in everything logged since the object was made; nothing is cleared. Tests therefore
    // expect running totals or compare with an earlier count. The search resumes one character
    // after a hit, so overlapping hits count as well.
    size_t count(const std::string& text)
    {
        FGStr<wchar_t> out;
        m_book->getSessionTransferLog(out);
        const std::string all = FGStr<char>(out.c_str()).c_str();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    FRef<FLogBookMem> m_book{new FLogBookMem(1 << 20)};
};

// Attaches one controller to the same session, to another one, to none, and to none again. Two
// bindings are followed separately: participants' events move over with attachSession, while
// permission events stay with the old manager until onSessionStateChange is called for the new
// session.
TEST(DesktopSharingCtrl, AttachingTwiceOnlyLogsAndAnotherSessionKeepsTheManagerUntilItsStateChanges)
{
    CtrlRoom a;
    CtrlRoom b;
    // Only a's controller is looked at.
    b.events.reset();
    // Room b's own controller would write the same debug lines into the shared log and spoil the
    // counts. The recorder has to go before it, as in the destructor of CtrlRoom.
    b.ctrl.reset();
    // After both sessions, which take the process's log over when made.
    DebugLines debug;
    a.ctrl->attachSession(FReference<FComSession>(a.s.session.get()));
    // This total is carried on: the second empty attach at the end raises it to 2.
    EXPECT_EQ(debug.count("DSC session already attached"), 1u);
    // Handlers are not added twice: one leave, one event.
    receive(a.s, leftXml(3));
    EXPECT_EQ(a.events->take(), (Lines{"ViewerObsolete 3"}));

    a.ctrl->attachSession(FReference<FComSession>(b.s.session.get()));
    // The constructor of CtrlRoom attached before the log book was in place, and the repeated
    // attach wrote a different line, so the 1 is this switch alone.
    EXPECT_EQ(debug.count("DSC attachSession"), 1u);
    // A's manager still reaches the handler, which works on B now.
    a.manager().request(shareKey(2));
    // Kept as a baseline: after the rebinding, a change in A's manager must leave this number as
    // it is, and a change in B's must raise it.
    const size_t fromA = debug.count("PermissionMap_Handler");
    EXPECT_GT(fromA, 0u);
    // A's participants no longer reach the controller, B's do.
    receive(a.s, leftXml(2));
    EXPECT_TRUE(a.events->take().empty());
    receive(b.s, leftXml(3));
    EXPECT_EQ(a.events->take(), (Lines{"ViewerObsolete 3"}));
    EXPECT_EQ(debug.count("DSC attachSession"), 1u);
    // B's state change binds B's manager in place of A's.
    FComSession::StateType state = FComSession::StateOnline;
    // The state change is reported by hand, in the way CtrlRoom does it; the session itself does
    // not change its state here.
    a.ctrl->onSessionStateChange(b.s.session.get(), state);
    EXPECT_EQ(debug.count("DSC State Changed (40)"), 1u);
    // Cancelling the request made above is a real change in A's manager, so an unchanged count
    // shows that the handler is unbound.
    a.manager().cancelRequest(shareKey(2));
    EXPECT_EQ(debug.count("PermissionMap_Handler"), fromA);
    b.manager().request(shareKey(2));
    EXPECT_GT(debug.count("PermissionMap_Handler"), fromA);
    // An empty reference detaches. It counts as a session like any other in the comparison, so
    // repeating it is logged as already attached.
    a.ctrl->attachSession(FReference<FComSession>());
    EXPECT_EQ(debug.count("DSC detachSession"), 1u);
    a.ctrl->attachSession(FReference<FComSession>());
    EXPECT_EQ(debug.count("DSC session already attached"), 2u);
    // Detached, the bound manager's events do nothing.
    const size_t detached = debug.count("PermissionMap_Handler");
    b.manager().cancelRequest(shareKey(2));
    EXPECT_EQ(debug.count("PermissionMap_Handler"), detached);
}

// Nobody shared anything and no stream exists, yet each departure is reported, in the order of
// leaving.
TEST(DesktopSharingCtrl, EveryLeavingClientMakesItsViewerObsolete)
{
    CtrlRoom room;
    receive(room.s, leftXml(3));
    receive(room.s, leftXml(2));
    EXPECT_EQ(room.events->take(), (Lines{"ViewerObsolete 3", "ViewerObsolete 2"}));
}

// Six key calls are made and four messages must leave. The first is held back because nothing is
// granted yet, the last because the access to client 3's desktop was withdrawn.
TEST(DesktopSharingCtrl, SpecialKeysGoToTheStreamAnnouncedLastWhileControlAllows)
{
    CtrlRoom room;
    FRef<FComSessionEngineRemoteStream> first = room.engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
    FRef<FComSessionEngineRemoteStream> second = room.engine->addOrGetRemoteStream(FEngineKey(3, 1, 6));
    ASSERT_TRUE(first && second);
    // Both streams exist, and the one added second is the target; the messages below must all be
    // addressed to it.
    EXPECT_EQ(room.ctrl->CurrentRemoteStream().get(), second.get());
    // The tunnel may have sent other messages already, so only those after this index are
    // examined.
    size_t before = room.s.tunnel->sent().size();
    room.ctrl->sendAltTab();
    EXPECT_EQ(room.s.tunnel->sent().size(), before);
    // Two rights are needed together: client 1 must be allowed to control, and the desktop of
    // client 3 must be open for it.
    room.grant(controlKey(1), true);
    room.grant(accessKey(3), true);
    room.ctrl->sendAltTab();
    room.ctrl->sendCtrlEsc();
    room.ctrl->sendCtrlAltDel();
    // Removed by the engine, the stream stays the target while control allows.
    room.engine->removeRemoteStream(FEngineKey(3, 1, 6));
    room.ctrl->sendAltTab();
    room.grant(accessKey(3), false);
    room.ctrl->sendAltTab();
    const auto sent = room.s.tunnel->sent();
    Lines texts;
    for (size_t i = before; i < sent.size(); ++i) {
        // Twelve bytes from offset 4 are compared with a header built for the key (3, 1, 6), which
        // proves the target. The text begins at offset 24.
        EXPECT_EQ(sent[i].bytes.substr(4, 12), headerBytes(0, FEngineKey(3, 1, 6), 5).substr(4, 12));
        texts.push_back(sent[i].bytes.substr(24));
    }
    EXPECT_EQ(texts, (Lines{"SPECIAL:ALTTAB", "SPECIAL:CTRLESC", "SPECIAL:CTRLALTDEL", "SPECIAL:ALTTAB"}));
}

// Client 2 is in the room, client 9 is not. The same two cursors are raised twice, first without
// and then with the policy's permission, and only the second cursor of client 2 may pass.
TEST(DesktopSharingCtrl, CursorsPassOnlyForKnownClientsTheSessionAllows)
{
    CtrlRoom room;
    FComSessionEngineShowCursorArgs cursor;
    for (int id : {2, 9}) {
        cursor.clientId = id;
        room.engine->ShowCursor.raise(room.engine.get(), cursor);
    }
    EXPECT_TRUE(room.events->take().empty());
    room.policy().ShowcursorAllowed(false, true);
    room.policy().ShowcursorAllowed(true, true);
    // Makes sure that the policy now allows client 2, so that the single line expected below
    // depends on the controller and not on a missing permission.
    ASSERT_TRUE(room.policy().ShowcursorAllowed(2));
    for (int id : {2, 9}) {
        cursor.clientId = id;
        room.engine->ShowCursor.raise(room.engine.get(), cursor);
    }
    EXPECT_EQ(room.events->take(), (Lines{"ShowCursor 2"}));
}

// --- Permissions ---------------------------------------------------------------

TEST(DesktopSharingCtrl, OwnSharingMakesTheLocalStreamAndLogsItsCourse)
{
    // Follows the own sharing through its whole course: the request makes no stream, the grant
    // makes exactly one, the first picture brings the "accepted" entry, and the stop removes the
    // stream and the consent.
    CtrlRoom room;
    room.ctrl->MySharingActive(true);
    EXPECT_EQ(room.state(shareKey(1)), "r");
    EXPECT_FALSE(room.ctrl->LocalStream());
    // The own request is logged once, though two events report it.
    EXPECT_EQ(room.entries->take(), (Lines{"LOG_DESKTOP_SHARING_REQUESTED 128 4 1 0"}));
    // The event comes with the request, not with the grant. The last check of this test confirms
    // it: from here to the stop, no second "MySharingChanged 1" appears.
    EXPECT_EQ(room.events->take(), (Lines{"MySharingChanged 1"}));
    // Repeated: requested again, no new entry, no change.
    room.ctrl->MySharingActive(true);
    EXPECT_TRUE(room.entries->take().empty());
    // A master accepts the request: the stream is made once.
    room.grant(shareKey(1), true);
    FRef<FComSessionEngineStream> stream = room.ctrl->LocalStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(room.engine->LocalStream().get(), stream.get());
    // A repeated grant and a repeated start must both leave the stream alone. The pointers are
    // compared, since a replaced stream would also be non-null.
    room.grant(shareKey(1), true);
    room.ctrl->MySharingActive(true);
    EXPECT_EQ(room.ctrl->LocalStream().get(), stream.get());
    EXPECT_EQ(room.engine->LocalStream().get(), stream.get());
    room.pictureSent();
    EXPECT_EQ(room.entries->take(), (Lines{"LOG_DESKTOP_SHARING_ACCEPTED 0 4 1 0"}));
    room.ctrl->MySharingActive(false);
    EXPECT_FALSE(room.ctrl->LocalStream());
    EXPECT_FALSE(room.engine->LocalStream());
    // Stopping takes the consent back, so a later grant does not start the sharing again on the
    // strength of the old one.
    EXPECT_FALSE(room.engine->SharingConsent());
    // Stopped is logged only while the stream existed.
    EXPECT_EQ(room.entries->take(), (Lines{"LOG_DESKTOP_SHARING_STOPPED 0 4 1 0"}));
    EXPECT_EQ(room.events->take(), (Lines{"MySharingChanged 0"}));
}

// Nobody may read that the sharing or the control was accepted while the
// viewers have no picture yet: the entries wait for the first one.
TEST(DesktopSharingCtrl, AcceptancesAreLoggedOnceThePictureWentOut)
{
    CtrlRoom room;
    room.ctrl->MySharingActive(true);
    // Drops the "requested" entry, so that the empty check after the two grants speaks of the
    // acceptances alone.
    room.entries->take();
    room.grant(shareKey(1), true);
    ASSERT_TRUE(room.ctrl->LocalStream());
    // Control needs the local user's consent before the grant; without it the grant would be
    // withdrawn, as in GrantsNobodyHereMadeAreWithdrawn.
    room.engine->ControlConsent(true);
    room.grant(accessKey(1), true);
    EXPECT_TRUE(room.entries->take().empty());
    // A first-picture event of no picture of this stream tells nothing.
    FComSessionEngineEventArgs early;
    // Raised without marking the stream, unlike pictureSent, so the waiting entries must go on
    // waiting.
    room.engine->FirstPictureSent.raise(room.engine.get(), early);
    EXPECT_TRUE(room.entries->take().empty());
    room.pictureSent();
    // Both waiting acceptances come out with the one picture, sharing before control, in the order
    // of the grants.
    EXPECT_EQ(room.entries->take(),
              (Lines{"LOG_DESKTOP_SHARING_ACCEPTED 0 4 1 0", "LOG_DESKTOP_CONTROLLING_ACCEPTED 0 4 1 0"}));
    // The entries were used up by the first picture; a second one must not repeat them.
    room.pictureSent();
    EXPECT_TRUE(room.entries->take().empty());
    // With the picture out, a new control grant is told at once.
    room.grant(accessKey(1), false);
    room.entries->take();
    // The consent is given anew after the withdrawal, so that this grant, too, is one the local
    // user agreed to.
    room.engine->ControlConsent(true);
    room.grant(accessKey(1), true);
    EXPECT_EQ(room.entries->take(), (Lines{"LOG_DESKTOP_CONTROLLING_ACCEPTED 0 4 1 0"}));

    // Sharing that stops before its picture never reads as accepted.
    CtrlRoom stopped;
    stopped.ctrl->MySharingActive(true);
    stopped.grant(shareKey(1), true);
    stopped.ctrl->MySharingActive(false);
    EXPECT_EQ(stopped.entries->take(),
              (Lines{"LOG_DESKTOP_SHARING_REQUESTED 128 4 1 0", "LOG_DESKTOP_SHARING_STOPPED 0 4 1 0"}));
    // The stream is gone, so this only raises the event. The acceptance that was waiting must have
    // been dropped with the stop and not be delivered late.
    stopped.pictureSent();
    EXPECT_TRUE(stopped.entries->take().empty());
}

TEST(DesktopSharingCtrl, TheLogTableRowByRow)
{
    // A change may empty the logger itself to drop the entries of its preparation, so the expected
    // lines cover only what was written after the last take inside it. An empty list means that
    // nothing at all may be logged.
    struct Row {
        const char* name;
        std::function<void(CtrlRoom&)> change;
        Lines entries;
    };
    const Row rows[] = {
        {"sharing requested for this client, reported twice", [](CtrlRoom& r) { r.manager().request(shareKey(1)); },
         {"LOG_DESKTOP_SHARING_REQUESTED 128 4 1 0"}},
        {"sharing requested for another client", [](CtrlRoom& r) { r.manager().request(shareKey(2)); }, {}},
        {"control requested by this client",
         [](CtrlRoom& r) { r.ctrl->requestRemoteControlling(2, false, false); }, {}},
        {"control of the own desktop activated, not accepted",
         [](CtrlRoom& r) {
             // Consent and grant only prepare the row. The entry in question comes from the two
             // calls after the take, and the pair must yield a single "stopped".
             r.engine->ControlConsent(true);
             r.grant(accessKey(1), true);
             r.entries->take();
             r.manager().setActive(accessKey(1));
             r.manager().setInactive(accessKey(1));
         },
         {"LOG_DESKTOP_CONTROLLING_STOPPED 0 4 1 0"}},
        // The own desktop opens with its accepted state entered as not
        // accepted: that ends no control, so the controllers read no "stopped".
        {"control of the own desktop opened at once",
         [](CtrlRoom& r) { r.ctrl->requestRemoteControlling(1, false, false); }, {}},
        // A control grant while this client shares enters the access right's
        // accepted state as not accepted first: the sharing goes on, so no
        // participant may read that it stopped.
        {"control of the shared desktop opened, then a not-accepted access entry",
         [](CtrlRoom& r) {
             r.ctrl->MySharingActive(true);
             r.grant(shareKey(1), true);
             // Drops the entry of the sharing request. What follows opens the control and then
             // enters the access right as not accepted, and neither may be logged.
             r.entries->take();
             r.ctrl->requestRemoteControlling(1, false, false);
             r.grant(accessKey(1), false);
         },
         {}},
        {"control accepted and stopped",
         [](CtrlRoom& r) {
             r.ctrl->MySharingActive(true);
             r.grant(shareKey(1), true);
             // With the picture out, the control grant below is logged at once; without it the
             // acceptance would still be waiting when the row is checked.
             r.pictureSent();
             r.entries->take();
             r.engine->ControlConsent(true);
             r.grant(accessKey(1), true);
             r.grant(accessKey(1), false);
         },
         {"LOG_DESKTOP_CONTROLLING_ACCEPTED 0 4 1 0", "LOG_DESKTOP_CONTROLLING_STOPPED 0 4 1 0"}},
        {"another client's grants", [](CtrlRoom& r) { r.grant(shareKey(2), true); r.grant(accessKey(2), true); }, {}},
        {"a controller set for the session", [](CtrlRoom& r) { r.grant(controlKey(1), true); }, {}},
        {"a control key aimed at this client",
         [](CtrlRoom& r) { r.manager().setAccepted(PermissionKey(FComSessionEngine::EngineGUID(), L"CONTROL", 1, 2), true); },
         {"LOG_DESKTOP_CONTROLLER_SET 0 4 1 0"}},
        {"another service's key",
         [](CtrlRoom& r) { r.manager().setAccepted(PermissionKey(L"GUID:{00000000-0000-0000-0000-000000000001}", L"SHAREDESKTOP", 1, 0), true); },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts in a new room, so no permission state and no log entry carries over from
        // the row before.
        CtrlRoom room;
        row.change(room);
        EXPECT_EQ(room.entries->take(), row.entries);
    }
}

TEST(DesktopSharingCtrl, RejectionsAndOwnControlRequestsAreLogged)
{
    CtrlRoom room;
    PermissionKey share = shareKey(1);
    // State 3 written directly, as an answer of the local user would be.
    FComSessionStateInterfaceEx peer(room.s.session->StateMap());
    peer.Map()->set(peer.Id(), share.StateKey(), FComSessionPermissionManager::StateRejected, true);
    peer.Map()->set(peer.Id(), accessKey(1).StateKey(), FComSessionPermissionManager::StateRejected, true);
    EXPECT_EQ(room.entries->take(),
              (Lines{"LOG_DESKTOP_SHARING_REJECTED 0 4 1 0", "LOG_DESKTOP_CONTROLLING_REJECTED 0 4 1 0"}));
    // The rejected state does not block a new request. Requests carry 128 in the flags field, the
    // two rejections 0.
    room.manager().request(accessKey(1));
    EXPECT_EQ(room.entries->take(), (Lines{"LOG_DESKTOP_CONTROLLING_REQUESTED 128 4 1 0"}));
}

TEST(DesktopSharingCtrl, RemoteSharingOpensAndClosesTheViewer)
{
    CtrlRoom room;
    // The sharing is granted before the stream exists, and "ViewerRequired 2" is expected although
    // no stream has been announced yet.
    room.grant(shareKey(2), true);
    FRef<FComSessionEngineRemoteStream> stream = room.engine->addOrGetRemoteStream(FEngineKey(2, 1, 5));
    ASSERT_TRUE(stream);
    OffscreenRenderer* renderer = room.engine->rendererFor(FEngineKey(2, 1, 5));
    ASSERT_NE(renderer, nullptr);
    FWinColor white(255, 255, 255, 0);
    // A small surface stands for the last picture received, so the test can see whether a
    // withdrawal clears it.
    renderer->Surface(FRef<FWinSurface>(new FWinDIBSurface(4, 4, 32, white, true)));
    // Another sharer's withdrawal leaves this picture.
    room.grant(shareKey(3), true);
    room.grant(shareKey(3), false);
    EXPECT_TRUE(renderer->Surface());
    // Now the sharer of this very picture withdraws, and its renderer must let the surface go.
    room.grant(shareKey(2), false);
    EXPECT_FALSE(renderer->Surface());
    // Without a stream the viewer closes too.
    EXPECT_EQ(room.events->take(),
              (Lines{"ViewerRequired 2", "ViewerRequired 3", "ViewerObsolete 3", "ViewerObsolete 2"}));
}

TEST(DesktopSharingCtrl, RequestOperations)
{
    // Client 4 joins with a property that forbids presenting; the test asserts further down that
    // the session then treats it as viewer-only.
    CtrlRoom room({ClientSpec(1, L"me", true), ClientSpec(2, L"b"), ClientSpec(3, L"c"),
                   ClientSpec(4, L"v", false, 1, {}, {}, L"kmo.engine.canpresent=false;")});
    // Start while requested, stop while nothing: no change.
    room.manager().request(shareKey(2));
    // The second argument is the stop flag: false starts, true stops. Client 2 is already
    // requested and stays "r"; client 3 has nothing to stop and stays "-".
    room.ctrl->requestRemoteSharing(2, false);
    room.ctrl->requestRemoteSharing(3, true);
    EXPECT_EQ(room.state(shareKey(2)) + room.state(shareKey(3)), "r-");
    // Confirmation needed: a request, also for a client outside the session.
    room.ctrl->requestRemoteSharing(3, false);
    room.ctrl->requestRemoteSharing(9, false);
    EXPECT_EQ(room.state(shareKey(3)) + room.state(shareKey(9)), "rr");
    room.ctrl->requestRemoteSharing(3, true);
    EXPECT_EQ(room.state(shareKey(3)), "-");
    // A viewer-only client is asked like any other while confirmation is needed.
    room.ctrl->requestRemoteSharing(4, false);
    EXPECT_EQ(room.state(shareKey(4)), "r");
    // Clears the request, so that the "-" expected after the setting changes shows a refusal and
    // not a leftover state.
    room.ctrl->requestRemoteSharing(4, true);
    // No confirmation: granted at once, except for a viewer-only client.
    room.setting("SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMCLIENT", true);
    // The same call that only asked before now grants directly, because the setting removes the
    // confirmation by the client.
    room.ctrl->requestRemoteSharing(3, false);
    EXPECT_EQ(room.state(shareKey(3)), "a");
    ASSERT_TRUE(room.s.session->getClient(4));
    ASSERT_TRUE(room.s.session->getClient(4)->ViewerOnly());
    room.ctrl->requestRemoteSharing(4, false);
    EXPECT_EQ(room.state(shareKey(4)), "-");
    // The own desktop opens for control at once, whatever the flags.
    room.ctrl->requestRemoteControlling(1, false, false);
    // Active, not accepted: opening the own desktop sets no accepted state. It also gives the
    // engine the consent to control, because the local user is the one who asked.
    EXPECT_EQ(room.state(accessKey(1)), "v");
    EXPECT_TRUE(room.engine->ControlConsent());
    room.ctrl->requestRemoteControlling(2, false, false);
    EXPECT_EQ(room.state(accessKey(2)), "r");
    // Control has a setting of its own. The one for sharing was already on when client 2 was asked
    // above, and that still ended in "r".
    room.setting("SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMCLIENT", true);
    room.ctrl->requestRemoteControlling(3, false, false);
    EXPECT_EQ(room.state(accessKey(3)), "a");
    // Stop: clear-always only when asked.
    FComSessionStateInterfaceEx peer(room.s.session->StateMap());
    // Written directly into the state map to have something for the stop to clear or to leave
    // alone.
    peer.Map()->set(peer.Id(), accessKey(3).StateKey(), FComSessionPermissionManager::StateAlways, true);
    room.ctrl->requestRemoteControlling(3, true, false);
    EXPECT_TRUE(peer.Map()->get(peer.Id(), accessKey(3).StateKey(), FComSessionPermissionManager::StateAlways));
    // Granted again so that the second stop, too, ends a running control; only its last argument
    // differs.
    room.grant(accessKey(3), true);
    room.ctrl->requestRemoteControlling(3, true, true);
    EXPECT_FALSE(peer.Map()->get(peer.Id(), accessKey(3).StateKey(), FComSessionPermissionManager::StateAlways));
    EXPECT_EQ(room.state(accessKey(3)), "-");
    room.ctrl->requestRemoteControlling(1, true, true);
    EXPECT_EQ(room.state(accessKey(1)), "-");
    // Stopping the control of the own desktop ends the consent as well, so a later grant needs a
    // new one.
    EXPECT_FALSE(room.engine->ControlConsent());
}

TEST(DesktopSharingCtrl, ControllerListsWithdrawEveryoneNotListed)
{
    // Client 9 is not in the room. The list grants control to client 2, while the unknown id is
    // passed over without a state being entered for it.
    CtrlRoom room;
    FList<int> ids;
    ids.add(2);
    ids.add(9);
    room.ctrl->setRemoteControllingClients(ids);
    EXPECT_EQ(room.state(controlKey(1)) + room.state(controlKey(2)) + room.state(controlKey(3)) +
                  room.state(controlKey(9)),
              "-a--");
    // Client 1 is only active, not accepted. The empty list must withdraw such a key just like the
    // accepted one of client 2.
    room.manager().setActive(controlKey(1));
    room.ctrl->setRemoteControllingClients(FList<int>());
    EXPECT_EQ(room.state(controlKey(1)) + room.state(controlKey(2)) + room.state(controlKey(3)), "---");
}

TEST(DesktopSharingCtrl, ControlledChangesOnlyOnARealChange)
{
    CtrlRoom room;
    room.ctrl->MySharingActive(true);
    room.grant(shareKey(1), true);
    // Drops the event of the sharing's start, so that only changes of control remain to be
    // compared.
    room.events->take();
    // Opening the desktop and granting two controllers are three steps but one change from not
    // controlled to controlled, hence one event.
    room.ctrl->requestRemoteControlling(1, false, false);
    room.grant(controlKey(2), true);
    room.grant(controlKey(3), true);
    EXPECT_EQ(room.events->take(), (Lines{"ControlledChanged 1"}));
    // Closing the desktop and withdrawing a controller likewise make one change back, so exactly
    // one event with 0 may follow.
    room.ctrl->requestRemoteControlling(1, true, false);
    room.grant(controlKey(3), false);
    EXPECT_EQ(room.events->take(), (Lines{"ControlledChanged 0"}));
}

// --- Consent -----------------------------------------------------------------------

TEST(DesktopSharingCtrl, GrantsNobodyHereMadeAreWithdrawn)
{
    // CtrlRoom leaves the engine without consent and nobody accepts anything here, so the three
    // grants stand for permissions written by somebody else.
    CtrlRoom room;
    DebugLines debug;
    room.grant(shareKey(1), true);
    room.grant(accessKey(1), true);
    room.grant(controlKey(2), true);
    EXPECT_FALSE(room.engine->LocalStream());
    EXPECT_FALSE(room.ctrl->LocalStream());
    // The grants are not merely ignored but taken back, so the other participants do not go on
    // reading them as given.
    EXPECT_EQ(room.state(shareKey(1)) + room.state(accessKey(1)), "--");
    EXPECT_FALSE(room.engine->getClientControlAllowed(2, 0));
    // Three grants but two lines, matching the two rights of the own desktop that were withdrawn.
    EXPECT_EQ(debug.count("granted without the local user's consent"), 2u);
}

TEST(DesktopSharingCtrl, TheLocalUsersAcceptanceOrAHandlerConsents)
{
    {
        SCOPED_TRACE("accepted by the local user");
        CtrlRoom room;
        DebugLines debug;
        // The user accepts control by the one that holds it as asked.
        room.grant(controlKey(2), true);
        // The acceptance is reported by state key and comes before the grants, so that the
        // controller already knows of it when they arrive.
        room.ctrl->acceptedByLocalUser(shareKey(1).StateKey());
        room.ctrl->acceptedByLocalUser(accessKey(1).StateKey());
        room.grant(shareKey(1), true);
        room.grant(accessKey(1), true);
        EXPECT_TRUE(room.ctrl->LocalStream());
        EXPECT_EQ(room.state(shareKey(1)) + room.state(accessKey(1)), "aa");
        // Client 2 held its control key when the user accepted, so it is covered by that
        // acceptance. Client 3 gets its key later, loses it again, and leaves client 2's control
        // untouched.
        EXPECT_TRUE(room.engine->getClientControlAllowed(2, 0));
        // Control written for another afterwards is none the user accepted.
        room.grant(controlKey(3), true);
        EXPECT_EQ(room.state(controlKey(3)), "-");
        EXPECT_FALSE(room.engine->getClientControlAllowed(3, 0));
        EXPECT_TRUE(room.engine->getClientControlAllowed(2, 0));
        EXPECT_EQ(debug.count("that this client's user did not accept"), 1u);
        // Acceptance of another client's key is no consent here.
        room.ctrl->acceptedByLocalUser(shareKey(2).StateKey());
        // Ending the own sharing ends the consent, and the acceptance just reported for client 2's
        // key must not have renewed it.
        room.grant(shareKey(1), false);
        EXPECT_FALSE(room.engine->SharingConsent());
    }
    {
        SCOPED_TRACE("a consenting handler");
        CtrlRoom room;
        // Takes the place of acceptedByLocalUser: the engine's consent question is answered by
        // this handler, and the same two grants are kept.
        ShareJudge judge(*room.engine);
        room.grant(shareKey(1), true);
        room.grant(accessKey(1), true);
        EXPECT_TRUE(room.ctrl->LocalStream());
        EXPECT_EQ(room.state(shareKey(1)) + room.state(accessKey(1)), "aa");
    }
    {
        SCOPED_TRACE("a refusing handler keeps the grant but makes no stream");
        CtrlRoom room;
        ShareJudge judge(*room.engine);
        // Differs from having no consent at all: there the grant is withdrawn, here it stays "a"
        // and only the stream is not made.
        judge.refuseSharing = true;
        room.grant(shareKey(1), true);
        EXPECT_FALSE(room.ctrl->LocalStream());
        EXPECT_EQ(room.state(shareKey(1)), "a");
    }
}

TEST(DesktopSharingCtrl, WithoutAPermissionManagerJoinsAndCursorsChangeNothing)
{
    // CtrlRoom always brings a policy, so this test builds the engine on a plain session and
    // attaches the controller by hand.
    EngineOnSession room(joinedSession(1 << 20), EngineOnSession::quickTiming(),
                         TestSessionEngine::scriptedGrabbers(320, 200, 5), {ClientSpec(1, L"me", true)});
    ASSERT_FALSE(room.s.session->PermissionManager());
    room.engine->SharingConsent(false);
    BridgeCtrl ctrl{FReference<FComSessionEngine>(room.engine.get())};
    ctrl.attachSession(FReference<FComSession>(room.s.session.get()));
    CtrlEvents events(ctrl);
    // Forgets what the set-up wrote, so that the empty list expected below covers only the join
    // and the cursor.
    room.s.session->clearSlotRecords();
    receive(room.s, updateXml(ClientSpec(2, L"b")));
    // Shows that the join did reach the controller; only then do the empty results below mean that
    // it chose to do nothing.
    ASSERT_EQ(ctrl.getRemoteClientCount(), 1);
    FComSessionEngineShowCursorArgs cursor;
    cursor.clientId = 2;
    room.engine->ShowCursor.raise(room.engine.get(), cursor);
    EXPECT_TRUE(room.s.session->writtenSlots().empty());
    EXPECT_TRUE(events.take().empty());
    EXPECT_FALSE(room.engine->SharingConsent());
    // Detaches while the session and the engine still exist, before the locals are destroyed.
    ctrl.attachSession(FReference<FComSession>());
}

TEST(DesktopSharingCtrl, WithoutSessionOrManagerNothingHappens)
{
    // An engine without a session and a controller that is never attached: every operation has to
    // return without an effect, and the queries answer false or 0.
    FReference<TestSessionEngine> engine(new TestSessionEngine());
    engine->SharingConsent(false);
    BridgeCtrl ctrl{FReference<FComSessionEngine>(engine.get())};
    ctrl.MySharingActive(true);
    ctrl.requestRemoteSharing(2, false);
    ctrl.requestRemoteControlling(1, false, false);
    ctrl.setRemoteControllingClients(FList<int>());
    EXPECT_FALSE(ctrl.MySharingActive());
    EXPECT_FALSE(ctrl.MySharingActiveOrRequested());
    EXPECT_EQ(ctrl.getRemoteClientCount(), 0);
    EXPECT_FALSE(engine->SharingConsent());
    // The request for client 1 above would give this consent in a session, as RequestOperations
    // shows; without one it must not.
    EXPECT_FALSE(engine->ControlConsent());
    // There is no target stream and no tunnel here. The call passes by simply returning.
    ctrl.sendAltTab();
}

}  // namespace
