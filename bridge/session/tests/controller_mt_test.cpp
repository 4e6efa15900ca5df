// The session controller without a server (the user interface's main loop and
// the raising threads are real): adoption, start and shutdown of
// a session and its adapters, the user name, the commands, the forwarding
// of every callback to the user interface's controller and the close after
// the last participant.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AbstractSessionController.h"
#include "FFLocalizedText.h"
#include "FOCChat.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "RecordingDesktopSharing.h"
#include "RecordingSessionUIController.h"
#include "TestMainLoop.h"
#include "bridge_test_kit.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using kmo_bridge_test::FixedSession;

// Checks one controller by setting its inputs by hand and comparing the text records its
// collaborators keep. SetUp builds the controller and attaches the recording interface, but leaves
// adoption to each case, since several need to see the state before it. Calls made on the
// controller come out as strings in ui and in the recording sharing adapter, which the factory
// makes during adoption. Participant notices take a detour through the main loop, so a case has to
// drain the loop before it reads them.
class SessionController : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = AbstractSessionController::initWithFeatures_settings(0, settings);
        // This already leaves "setSessionController" in the record, which is why cases that
        // compare the full texts() list start with that entry.
        controller->setUIController(ui);
    }
    void TearDown() override
    {
        // Drained before release(), so that a notice still queued on the main loop does not reach
        // an interface already released. If the drain fails, the assertion returns here and
        // release() is not run.
        ASSERT_TRUE(loop->drain());
        ui->release();
    }
    void adopt() { controller->setupSession_withAppFilter(session, filter); }
    // Looks the adapter up anew on each call, so it follows the controller's current one. The
    // result is null before adoption, after shutdownSession() and when no factory is registered;
    // cases that dereference it adopt first.
    std::shared_ptr<RecordingDesktopSharing> sharing() const
    {
        return std::dynamic_pointer_cast<RecordingDesktopSharing>(controller->getDeskSharingAdapter());
    }
    static std::shared_ptr<FOCClient> client(int32_t id, const char* name, bool master = false)
    {
        return std::make_shared<FOCClient>(id, master, name);
    }

    // Members are destroyed in reverse order, so the loop and the factory, declared first, outlive
    // the controller, the interface and the session.
    ScopedTestMainLoop loop;
    RecordingDesktopSharingFactory factory;
    // Only the handle is const. The settings behind it are shared with the controller, and the
    // closing cases change their flags after the controller was built and expect it to follow.
    const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
    // Only the pointer's identity matters: a case checks that the same filter arrives at the
    // adapter. The 3 is not read anywhere here.
    const std::shared_ptr<void> filter = std::make_shared<int>(3);
    std::shared_ptr<AbstractSessionController> controller;
    const std::shared_ptr<RecordingSessionUIController> ui = std::make_shared<RecordingSessionUIController>();
    // Its type, clients and localIsMaster are plain fields that cases overwrite. Left alone, they
    // describe a moderator who is the only one in the session, which the closing cases rely on.
    const std::shared_ptr<FixedSession> session = std::make_shared<FixedSession>();
};

TEST_F(SessionController, WiresItselfToTheUserInterfaceAndTheWindowManager)
{
    EXPECT_EQ(ui->texts(), std::vector<std::string>{"setSessionController"});
    // The link has to run both ways: the interface knows its controller and the controller knows
    // its interface. The window manager, too, exists before any session does and reports to the
    // controller.
    EXPECT_EQ(ui->controller(), controller);
    EXPECT_EQ(controller->getUIController(), ui);
    ASSERT_TRUE(controller->getWindowManager());
    EXPECT_EQ(controller->getWindowManager()->delegate(), controller);
    // Nothing adopted yet: every getter answers none.
    EXPECT_EQ(controller->getSession(), nullptr);
    EXPECT_EQ(controller->getChatAdapter(), nullptr);
    EXPECT_EQ(controller->getDeskSharingAdapter(), nullptr);
}

TEST_F(SessionController, AdoptsASessionWithItsAdaptersOnce)
{
    adopt();
    EXPECT_EQ(controller->getSession(), session);
    EXPECT_EQ(session->delegate(), controller);
    EXPECT_EQ(session->clientDelegate(), controller);
    // made() lists the adapters the factory has produced, so its size shows how often adoption
    // built one.
    ASSERT_EQ(factory.made().size(), 1u);
    EXPECT_EQ(factory.made()[0]->session(), session);
    EXPECT_EQ(factory.made()[0]->filter(), filter);
    EXPECT_NE(controller->getChatAdapter(), nullptr);

    // The same session again keeps its first adapters.
    const auto chat = controller->getChatAdapter();
    // A repeated adoption must not build anything: a second sharing adapter would raise made() to
    // 2, and a new chat adapter would differ from the pointer saved above.
    adopt();
    EXPECT_EQ(factory.made().size(), 1u);
    EXPECT_EQ(controller->getDeskSharingAdapter(), factory.made()[0]);
    EXPECT_EQ(controller->getChatAdapter(), chat);
}

TEST_F(SessionController, StartsTheAdaptersThenTheSessionAndEndsThemAgain)
{
    adopt();
    controller->startSession();
    // The interface and the sharing adapter each keep a list of their own, so the order is
    // compared within each list and not between the two.
    EXPECT_EQ(ui->texts(), (std::vector<std::string>{"setSessionController", "sessionController_willStartSession"}));
    EXPECT_EQ(sharing()->names(), std::vector<std::string>{"start"});

    // The adapter is stopped while it still has its delegate and session; only then are the two
    // taken away, delegate first.
    controller->removeSession();
    EXPECT_EQ(sharing()->names(), (std::vector<std::string>{"start", "stop", "setDelegate(none)", "setSession(none)"}));
    EXPECT_EQ(session->delegate(), nullptr);
    EXPECT_EQ(session->clientDelegate(), nullptr);
    // Detached, but still held.
    EXPECT_EQ(controller->getSession(), session);
    EXPECT_NE(controller->getDeskSharingAdapter(), nullptr);

    // Shutting down after removeSession() has to work as well. This is the step that lets go of
    // the session and both adapters, so the getters answer null again.
    controller->shutdownSession();
    EXPECT_EQ(controller->getSession(), nullptr);
    EXPECT_EQ(controller->getChatAdapter(), nullptr);
    EXPECT_EQ(controller->getDeskSharingAdapter(), nullptr);
    // A new session may be adopted with the same window manager.
    const auto manager = controller->getWindowManager();
    const auto next = std::make_shared<FixedSession>();
    controller->setupSession_withAppFilter(next, filter);
    EXPECT_EQ(controller->getSession(), next);
    // The second adoption makes a fresh adapter instead of reviving the first; made() still counts
    // the old one, hence 2.
    EXPECT_EQ(factory.made().size(), 2u);
    EXPECT_EQ(controller->getWindowManager(), manager);
}

TEST_F(SessionController, TheUserInterfaceMayLeaveOutTheStartNotice)
{
    // Marks the method as not implemented, so the controller has to skip the notice. The start
    // itself must go on regardless, which the adapter's "start" shows.
    ui->implement("sessionController_willStartSession", false);
    adopt();
    controller->startSession();
    EXPECT_EQ(ui->texts(), std::vector<std::string>{"setSessionController"});
    EXPECT_EQ(sharing()->names(), std::vector<std::string>{"start"});
}

TEST_F(SessionController, TheRemoteAccessClientHasNoChat)
{
    // The feature value 1, against the fixture's 0, is what leaves the chat adapter out. This
    // controller is given no user interface, so its start also has to manage without one to
    // notify.
    const auto remote = AbstractSessionController::initWithFeatures_settings(1, settings);
    remote->setupSession_withAppFilter(session, filter);
    EXPECT_EQ(remote->getChatAdapter(), nullptr);
    EXPECT_NE(remote->getDeskSharingAdapter(), nullptr);
    remote->startSession();
    // sharing() would ask the fixture's controller, which has adopted nothing here, so the newest
    // adapter is taken from the factory.
    EXPECT_EQ(factory.made().back()->names(), std::vector<std::string>{"start"});
    // Nothing to send the suggestion with; nothing breaks.
    remote->sendNativeClientSuggestionToClient(5);
    remote->shutdownSession();
}

TEST_F(SessionController, WithoutAnAdapterTheCommandsDoNothing)
{
    // No sharing bridge registered its factory.
    FOCDesktopSharingAdapter::registerFactory({});
    // The empty registration has to come before this line, because the adapter is made during
    // adoption.
    adopt();
    EXPECT_EQ(controller->getDeskSharingAdapter(), nullptr);
    // With no adapter the two questions answer false, and the commands after them return without
    // effect; start and shutdown must also pass over the missing adapter.
    EXPECT_FALSE(controller->isRecordingAllowed());
    EXPECT_FALSE(controller->remoteClientElevationRequired());
    controller->requestRemoteClientElevationAsUser_withPassword("admin", "secret");
    controller->toggleRecordSession();
    controller->restartDesktopSharing(session);
    controller->startSession();
    controller->shutdownSession();
}

TEST_F(SessionController, PassesTheSharingCommandsToTheAdapter)
{
    adopt();
    // Set to true first, since a false answer could equally come from a missing adapter, as the
    // case above shows.
    sharing()->recordingAllowed = true;
    sharing()->elevationRequired = true;
    EXPECT_TRUE(controller->isRecordingAllowed());
    EXPECT_TRUE(controller->remoteClientElevationRequired());
    controller->requestRemoteClientElevationAsUser_withPassword("admin", "secret");
    controller->restartDesktopSharing(session);
    // A restart is a stop and a start on the same adapter, not a new one. The elevation entry
    // notes that a password was given, without its text.
    EXPECT_EQ(sharing()->names(),
              (std::vector<std::string>{"isRecordingAllowed", "remoteClientElevationRequired",
                                        "requestRemoteClientElevation admin (password)", "stop", "start"}));
    // Recording not allowed: the toggle asks and stops there.
    sharing()->recordingAllowed = false;
    // The toggle asks for permission first. With the answer false nothing follows, so the question
    // stays the last entry in the adapter's list.
    controller->toggleRecordSession();
    EXPECT_EQ(sharing()->names().back(), "isRecordingAllowed");
    EXPECT_FALSE(controller->isRecordingAllowed());
}

TEST_F(SessionController, TheAliasIsStoredTrimmedAndDefaultsWhenEmpty)
{
    const struct {
        const char* stored;
        const char* read;
    } cases[] = {
        {"  Anna Maria \n", "Anna Maria"},
        {"\t Bob\r\n", "Bob"},
        {"Eve", "Eve"},
        {"", "Anonymous"},
        {" \n\t ", "Anonymous"},
    };
    // One controller takes all the names in turn, so the empty ones follow "Eve" and must replace
    // it with the default instead of keeping it. Blanks go from both ends only: "  Anna Maria \n"
    // keeps its inner space, while " \n\t " trims to nothing and reads as "Anonymous".
    for (const auto& c : cases) {
        controller->setUserAliasName(c.stored);
        EXPECT_EQ(controller->getUserAliasName(), c.read) << "'" << c.stored << "'";
    }

    // A subclass's default.
    struct Named : AbstractSessionController {
        using AbstractSessionController::AbstractSessionController;
        // The default is a virtual method, so a subclass can supply its own; it answers as long as
        // no alias has been stored, and a stored one takes precedence.
        std::string getDefaultUserName() const override { return "Support"; }
    };
    const auto named = AbstractSessionController::initWithFeatures_settings<Named>(0, settings);
    EXPECT_EQ(named->getUserAliasName(), "Support");
    named->setUserAliasName("Carl ");
    EXPECT_EQ(named->getUserAliasName(), "Carl");
}

// Every session callback as the user interface hears it, on the raising
// thread, with each optional method taken and left out.
TEST_F(SessionController, ForwardsEachSessionCallbackUnderTheInterfacesName)
{
    adopt();
    // The lambdas below capture this by reference and run on other threads. It outlives them
    // because each thread is joined inside the loop.
    const FOCSessionDelegate::Session s = session;
    // A fixed time, so that the expected text can spell out its seconds, 1700000000.
    const auto date = std::chrono::system_clock::from_time_t(1700000000);
    struct Case {
        const char* optional;  // the user interface's method, null when required
        std::function<void()> raise;
        const char* heard;
    };
    // The date error is listed twice, with a date and without, since a missing date has to reach
    // the interface as such. Rows with a null name are required methods and are expected in both
    // passes.
    const std::vector<Case> cases = {
        {nullptr, [&] { controller->sessionObject_stateChanged(s, 40); }, "session_stateChanged 40"},
        {nullptr, [&] { controller->sessionObject_sessionClosure_reason_description(s, 2, 5, "gone"); },
         "session_sessionClosure 2 5 'gone'"},
        {nullptr, [&] { controller->sessionObject_errorReason_description(s, 9, "bad"); }, "session_errorReason 9 'bad'"},
        {nullptr, [&] { controller->permissionsChangedForSessionObject(s); }, "permissionsChangedForSession"},
        {nullptr, [&] { controller->sessionObject_tabWindow_visible(s, 5, true); }, "session_tabWindow 5 visible"},
        {"session_joinReservationError_date", [&] { controller->sessionObject_joinReservationError_date(s, 100, date); },
         "session_joinReservationError_date 100 1700000000"},
        {"session_joinReservationError_date",
         [&] { controller->sessionObject_joinReservationError_date(s, 101, std::nullopt); },
         "session_joinReservationError_date 101 nodate"},
        {"session_joinReservedSession", [&] { controller->sessionObject_joinReservedSession(s, 4711); },
         "session_joinReservedSession 4711"},
        {"session_loginSucceeded", [&] { controller->sessionObject_loginSucceeded(s, {{"User", std::string("ann")}}); },
         "session_loginSucceeded User=ann"},
        {"session_loginFailedWithErrorCode_reason_context",
         [&] { controller->sessionObject_loginFailedWithErrorCode_reason_context(s, 3, 4, "ctx"); },
         "session_loginFailedWithErrorCode_reason_context 3 4 'ctx'"},
        {"session_reservationReceived", [&] { controller->sessionObject_reservationReceived(s, nullptr); },
         "session_reservationReceived none"},
        {"session_control_enabled", [&] { controller->sessionObject_control_enabled(s, 2, false); },
         "session_control_enabled 2 disabled"},
        {"session_agentUsersReceived", [&] { controller->sessionObject_agentUsersReceived(s, {{}, {}}); },
         "session_agentUsersReceived 2"},
        {"session_changedServerRecordState", [&] { controller->sessionObject_changedServerRecordState(s, true); },
         "session_changedServerRecordState on"},
        {"session_telcoInfoUpdated_sessionInfoText_entries",
         [&] { controller->sessionObject_telcoInfoUpdated_sessionInfoText_entries(s, {{"", "Dial"}}, "info", {}); },
         "session_telcoInfoUpdated [=Dial] 'info' 0 entries"},
        {"session_videoQualitySelectionAllowed", [&] { controller->sessionObject_videoQualitySelectionAllowed(s, true); },
         "session_videoQualitySelectionAllowed YES"},
        {"session_receivedRebootRequestFromClient",
         [&] { controller->sessionObject_receivedRebootRequestFromClient(s, 12); },
         "session_receivedRebootRequestFromClient 12"},
        {"session_RPCPresentatorReceived", [&] { controller->sessionObject_RPCPresentatorReceived(s, client(3, "ann")); },
         "session_RPCPresentatorReceived 3 ann"},
        {"session_RPCControllerReceived", [&] { controller->sessionObject_RPCControllerReceived(s, client(4, "bob")); },
         "session_RPCControllerReceived 4 bob"},
    };
    for (const bool taken : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.heard) + (taken ? "" : " (left out)"));
            if (c.optional != nullptr) {
                ui->implement(c.optional, taken);
            }
            // The record keeps growing through both passes, so each case looks only at what was
            // added after this count.
            const size_t before = ui->calls().size();
            // A thread of its own makes the forwarding visible: the call must arrive on this
            // thread, directly, and not by way of the main loop.
            std::thread raiser(c.raise);
            // Has to be read before join(), after which the thread object no longer has the id.
            const std::thread::id raiserId = raiser.get_id();
            raiser.join();
            const auto calls = ui->calls();
            if (taken || c.optional == nullptr) {
                ASSERT_EQ(calls.size(), before + 1);
                EXPECT_EQ(calls.back().text, c.heard);
                EXPECT_EQ(calls.back().thread, raiserId);
            } else {
                // A left out method is passed over silently; the controller calls nothing else in
                // its place.
                EXPECT_EQ(calls.size(), before);
            }
        }
    }
}

TEST_F(SessionController, TheDictionaryQueriesAnswerFromTheUserInterfaceOrNone)
{
    adopt();
    const FOCDictionary login{{"User", std::string("ann")}, {"Password", std::string("pw")}};
    // The scripted answers are handed out in order: the first query gets the login, the second
    // gets none, which is a valid answer of its own.
    ui->scriptLoginAuthorization({login, std::nullopt});
    ui->scriptProxyCredentials({FOCDictionary{{"User", std::string("proxy")}}});
    EXPECT_EQ(controller->sessionObject_getLoginAuthorizationForUserName(session, {}), login);
    EXPECT_EQ(controller->sessionObject_getLoginAuthorizationForUserName(session, {}), std::nullopt);
    EXPECT_EQ(controller->sessionObject_getUserCredentialsForProxy_userName(session, "proxy.test", "p"),
              (FOCDictionary{{"User", std::string("proxy")}}));

    // An answer is scripted again, so the none expected below comes from the method being left out
    // and not from the script.
    ui->scriptLoginAuthorization({login});
    ui->implement("session_getLoginAuthorizationForUserName", false);
    ui->implement("session_getUserCredentialsForProxy_userName", false);
    EXPECT_EQ(controller->sessionObject_getLoginAuthorizationForUserName(session, {}), std::nullopt);
    EXPECT_EQ(controller->sessionObject_getUserCredentialsForProxy_userName(session, "proxy.test", "p"), std::nullopt);
}

// The error dialog, and without it the plain error through the controller's
// own handler, which a subclass sees.
TEST_F(SessionController, AnErrorDialogFallsBackToThePlainErrorWhenShown)
{
    struct Counting : AbstractSessionController {
        using AbstractSessionController::AbstractSessionController;
        int errors = 0;
        void sessionObject_errorReason_description(const Session& s, int32_t reason, const std::string& d) override
        {
            ++errors;
            // Without this call the count would rise but the plain error would not reach the
            // interface, and the record compared below would lack it.
            AbstractSessionController::sessionObject_errorReason_description(s, reason, d);
        }
    };
    const auto counting = AbstractSessionController::initWithFeatures_settings<Counting>(0, settings);
    const auto plain = std::make_shared<RecordingSessionUIController>();
    // A separate interface keeps these calls out of the fixture's record. TearDown does not know
    // it, so the case releases it itself at the end.
    counting->setUIController(plain);

    // The interface takes the dialog, so the plain error must stay silent even though the last
    // argument, showerror, is true.
    counting->sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        session, 26, 3, true, "desc", "hint", "last", true);
    EXPECT_EQ(plain->texts("session_"), std::vector<std::string>{"session_sessionErrorDialog 26 3 modal 'desc' 'hint' 'last' show"});
    EXPECT_EQ(counting->errors, 0);

    plain->implement(
        "session_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror", false);
    counting->sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        session, 26, 4, false, "desc", "hint", "last", true);
    // Same situation as the call before, but with showerror false: the error is dropped. Reason 27
    // and "quiet" would stand out in the record if it were not.
    counting->sessionObject_sessionErrorDialogReason_errorAction_showModal_description_hint_lasterrors_showerror(
        session, 27, 4, false, "quiet", "hint", "last", false);
    // The prefix leaves out the "setSessionController" entry. The plain error carries only the
    // reason and the description; action, hint and last errors are lost on the way.
    EXPECT_EQ(plain->texts("session_"),
              (std::vector<std::string>{"session_sessionErrorDialog 26 3 modal 'desc' 'hint' 'last' show",
                                        "session_errorReason 26 'desc'"}));
    // One error out of three dialogs: the fallback runs through the virtual handler, so the
    // subclass sees it, and exactly once.
    EXPECT_EQ(counting->errors, 1);
    plain->release();
}

TEST_F(SessionController, TheOpusSwitchSetsTheSessionsAudioFlagOnly)
{
    adopt();
    controller->sessionObject_opusCodecEnabled(session, true);
    EXPECT_TRUE(session->isAudioProtocolSupported());
    // Switching off again shows that the flag follows the argument and is not merely set by the
    // callback.
    controller->sessionObject_opusCodecEnabled(session, false);
    EXPECT_FALSE(session->isAudioProtocolSupported());
    // Unlike the other session callbacks, this one ends in the session; the interface hears
    // nothing of it.
    EXPECT_EQ(ui->texts(), std::vector<std::string>{"setSessionController"});
}

TEST_F(SessionController, AnswersTextsFromTheLanguageFile)
{
    // The language choice and the file are set on FFLocalizedText, not on the controller, so both
    // have to be in place before the first lookup.
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"de"}; });
    FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/language/telco_texts.xml");
    // The plural form returns the key's texts in all languages, keyed by language id, whatever
    // language is preferred; the singular form below returns one text, here the German one. The
    // escapes are UTF-8 bytes. A hex escape swallows any hex digit after it, so a letter from a to
    // f directly behind one would need a split literal.
    EXPECT_EQ(controller->localizedStringsForKey("BAR_TAB_TELCO_INFO"),
              (FOCLangTexts{{"", "Dial-in numbers"},
                            {"7", "Einwahlnummern f\xc3\xbcr G\xc3\xa4ste"},
                            {"22-01", "N\xc3\xbameros de discagem"}}));
    EXPECT_EQ(controller->localizedStringForKey("MONITOR_MONITOR"), "Bildschirm");
    // An unknown key gives an empty result, not an error.
    EXPECT_EQ(controller->localizedStringsForKey("NO_SUCH_KEY"), FOCLangTexts());
}

TEST_F(SessionController, ADestroyedSessionReachesTheInterfaceOnlyWhenItIsTheAdoptedOne)
{
    const auto manager = controller->getWindowManager();
    // Raised before adoption, this must go unheard although the id is the one that counts later.
    // Of the three calls only the last, with the adopted session's 4711, is forwarded.
    controller->windowManager_sessionDestroyed(manager, 4711);
    adopt();
    controller->windowManager_sessionDestroyed(manager, 4712);
    controller->windowManager_sessionDestroyed(manager, 4711);
    // State changes and errors carry no session id and are passed on as they come.
    controller->windowManager_stateChanged(manager, {{"windowType", int64_t(2)}});
    controller->windowManager_error(manager, {{"Code", int64_t(7)}});
    EXPECT_EQ(ui->texts("windowManager_"),
              (std::vector<std::string>{"windowManager_sessionDestroyed 4711", "windowManager_stateChanged windowType=2",
                                        "windowManager_error Code=7"}));
}

// Joined, updated and left reach the interface on the main loop, in the
// order raised, whatever thread raised them.
TEST_F(SessionController, ParticipantNoticesReachTheMainLoopInOrder)
{
    // With three in the session, one departure still leaves others, so the last notice reads
    // "stays" and no close request joins the list.
    session->clients = 3;
    adopt();
    // A single thread raises all four, which fixes the order to compare with.
    std::thread raiser([&] {
        controller->sessionObject_clientJoined(session, client(8, "ann"));
        controller->sessionObject_clientJoined(session, client(9, "bob"));
        controller->sessionObject_clientUpdated(session, client(8, "anna"));
        controller->sessionObject_clientLeft(session, client(9, "bob"));
    });
    // Joined before the drain: by then all four notices have been posted, so the drain cannot
    // finish ahead of a late one.
    raiser.join();
    ASSERT_TRUE(loop->drain());
    const auto calls = ui->calls();
    std::vector<std::string> heard;
    for (const auto& call : calls) {
        // Finding the text at position 0 is a prefix test; it drops the entry made when the
        // interface was attached.
        if (call.text.rfind("client_", 0) == 0) {
            heard.push_back(call.text);
            EXPECT_EQ(call.thread, loop->threadId()) << call.text;
        }
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"client_joinedSession 8 ann", "client_joinedSession 9 bob",
                                               "client_updatedInSession 8 anna", "client_leftSession 9 bob stays"}));
}

// The last participant leaves the moderator alone: the interface hears the
// departure first and then, where the settings say so, the close request.
TEST_F(SessionController, TheLastDepartureClosesOnlyWhereTheSettingsSay)
{
    adopt();
    // A reference into the settings the controller was built with, so each round's flags apply
    // without a new controller.
    Customization& config = settings->getSettingsClass();
    for (const bool supportOption : {false, true}) {
        for (const bool conferenceOption : {false, true}) {
            config.flagSupportCloseSessionAfterLastClient = supportOption;
            config.flagConferenceCloseSessionAfterLastClient = conferenceOption;
            // Two flags and five types give 20 rounds on one adopted session. That works because
            // the close request is only recorded by the interface and does not end the session.
            for (int type = 0; type <= 4; ++type) {
                SCOPED_TRACE("type " + std::to_string(type) + " support " + std::to_string(supportOption) +
                             " conference " + std::to_string(conferenceOption));
                session->type = type;
                const size_t before = ui->calls().size();
                controller->sessionObject_clientLeft(session, client(9, "bob"));
                ASSERT_TRUE(loop->drain());
                // Each flag counts for its own type only. Type 3 with support on and conference
                // off stays open, type 1 with the same flags closes, and types 0, 2 and 4 stay
                // open under every combination.
                const bool closes = (type == 1 && supportOption) || (type == 3 && conferenceOption);
                std::vector<std::string> heard;
                for (size_t i = before; i < ui->calls().size(); ++i) {
                    heard.push_back(ui->calls()[i].text);
                    EXPECT_EQ(ui->calls()[i].thread, loop->threadId());
                }
                // The departure notice already says whether a close will follow, and
                // "closeSession" must come after it.
                const std::vector<std::string> expected =
                    closes ? std::vector<std::string>{"client_leftSession 9 bob willClose", "closeSession"}
                           : std::vector<std::string>{"client_leftSession 9 bob stays"};
                EXPECT_EQ(heard, expected);
            }
        }
    }
}

TEST_F(SessionController, ADepartureNeverClosesForAParticipantOrWithOthersLeft)
{
    settings->getSettingsClass().flagSupportCloseSessionAfterLastClient = true;
    session->type = 1;
    adopt();
    // The starting point, where every condition for closing holds. Each step below breaks one
    // condition and puts it back before the next, so a false answer has a single cause.
    EXPECT_TRUE(controller->handleClientLeft(*client(9, "bob")));
    session->localIsMaster = false;
    EXPECT_FALSE(controller->handleClientLeft(*client(9, "bob")));
    session->localIsMaster = true;
    session->clients = 2;
    EXPECT_FALSE(controller->handleClientLeft(*client(9, "bob")));
    session->clients = 1;
    // The local participant itself is the one leaving.
    EXPECT_FALSE(controller->handleClientLeft(*client(7, "me")));
    // Nothing in the session or the settings stands against closing at this point, except that the
    // controller no longer holds a session; it must answer false instead of reaching for one.
    controller->shutdownSession();
    // Nothing adopted.
    EXPECT_FALSE(controller->handleClientLeft(*client(9, "bob")));
}

}  // namespace
