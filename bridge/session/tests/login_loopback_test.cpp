// The facade's log-in, planned conferences and invitation mails between real
// clients and the loopback session server: log-ins in every context, the
// password rules the server pushes, planned conferences made, filtered and
// read back, agent users of the logged-in account, and the mail links with
// the calendar file. The way in (TCP, HTTP, Fast HTTPS) is the parameter of
// the round trips; the tables run over TCP.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCReservation.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "FOCWindowManager.h"
#include "FSysInfoSystem.h"
#include "HttpRelay.h"
#include "LogCapture.h"
#include "LoopbackSessionServices.h"
#include "LoopbackSessionSlots.h"
#include "PeerProcess.h"
#include "RecordingSessionDelegate.h"
#include "bridge_loopback_kit.h"
#include "bridge_test_kit.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using kmo_bridge_test::waitUntil;

// Fixed identities let a test spell out an expected text, as one does for Bob with
// {aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}. Carl has no account and only owns a conference. The
// three Anns differ in their last bytes alone and share one display name, so a mixed-up agent
// shows as a wrong GUID.
const FGUID GuidAlice(0x11111111u, 0x2222, 0x3333, 0x4444, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
const FGUID GuidBob(0xaaaaaaaau, 0xbbbb, 0xcccc, 0xdddd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee);
const FGUID GuidCarl(0x01020304u, 0x0506, 0x0708, 0x090a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10);
const FGUID GuidAnnFirst(0x0a0a0a0au, 0x0b0b, 0x0c0c, 0x0d0d, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
const FGUID GuidAnnSecond(0x0a0a0a0au, 0x0b0b, 0x0c0c, 0x0d0d, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02);
const FGUID GuidAnnShared(0x0a0a0a0au, 0x0b0b, 0x0c0c, 0x0d0d, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03);

// SetUp gives the accounts the same passwords as wide literals; change both places together or the
// good log-ins are refused.
const char kAlicePassword[] = "pw-alice-7731";
const char kBobPassword[] = "pw-bob-2208";

std::string textOf(const FGUID& guid)
{
    return focText(guid.toWString().c_str());
}

// timegm reads the fields as UTC whatever TZ says, which matters because one test sets TZ to
// Vienna. tm counts years from 1900 and months from 0, so utc(2031, 3, 4, 9, 15) fills in 131 and
// 2.
FOCDate utc(int year, int month, int day, int hour, int minute)
{
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return std::chrono::system_clock::from_time_t(::timegm(&fields));
}

// Each call generates a new id, so records with the same owner and times stay distinct. The text
// argument lands in strReservation, which the mail tests expect in place of %1.
Structs::Reservation plannedBy(const FGUID& owner, const wchar_t* name, const wchar_t* text, FTime begin, FTime end)
{
    Structs::Reservation record;
    FGUID id;
    id.generate();
    record.guidReservation = id;
    record.strReservation = FGStr<wchar_t>(text);
    record.strName = FGStr<wchar_t>(name);
    record.strComments = FGStr<wchar_t>(L"notes");
    record.dtBegin = begin;
    record.dtEnd = end;
    record.guidUser = owner;
    return record;
}

// A file that can't be opened gives an empty string, so a missing calendar file fails the caller's
// find checks instead of stopping the test here.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// SetUp builds one set of settings, two accounts and the agent lists; moderator() then adds a link
// to the room and makes a facade on it with those settings. Links count from 0 in the order of the
// moderator() calls, which is the index that room.received, services.push and
// services.loggedInUser take. TearDown closes every facade made this way before it takes the
// server's helpers away.
class LoginLoopback : public ::testing::TestWithParam<ExtendedRoom::Way> {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/language/login_texts.xml");
        ASSERT_TRUE(temp.ok());
        // The temporary path is static and so shared by the whole process: the old value is kept
        // here and put back by TearDown. The calendar file of a mail link is later read from this
        // test's own folder.
        savedTemp = FSysInfoSystem::m_data.strTempPath;
        FSysInfoSystem::m_data.strTempPath = FGStr<wchar_t>((temp.path() + "/").c_str());
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
        // moderator() hands these settings to each facade, so the address and the way in must be
        // in them before the first one is made.
        kmo_bridge_test::pointAtRoom(settings->getSettingsClass(), room);
        ASSERT_TRUE(kmo_bridge_test::comeInThrough(settings->getSettingsClass(), room, GetParam(), relay));

        // Alice's role keeps its defaults, and the tests rely on canShowAllUserConferences() being
        // false for her.
        LoopbackSessionServices::LoginAccount alice;
        alice.password = L"pw-alice-7731";
        alice.displayName = L"Alice A";
        alice.guidUser = GuidAlice;
        services.addAccount(L"alice", alice);
        LoopbackSessionServices::LoginAccount bob;
        bob.password = L"pw-bob-2208";
        bob.displayName = L"Bob B";
        bob.guidUser = GuidBob;
        // This flag is what turns canShowAllUserConferences() true once Bob has logged in.
        bob.role.bAllowShowConferencesOfOtherUsers = true;
        services.addAccount(L"bob", bob);
        // The shared agent has the same display name as Alice's two, so only the login name ann0
        // or the GUID would tell that the wrong list had been sent.
        services.addAgentUser(GuidAnnShared, L"ann0", L"Ann Agent");
        // The order counts: a conference for "Ann Agent" is expected to go to the first match,
        // which is ann1.
        services.addAgentUserOf(GuidAlice, GuidAnnFirst, L"ann1", L"Ann Agent");
        services.addAgentUserOf(GuidAlice, GuidAnnSecond, L"ann2", L"Ann Agent");
    }
    void TearDown() override
    {
        // This includes facades that a test has closed itself, so closing a second time has to be
        // harmless.
        for (const auto& session : sessions) {
            session->closeSession(false);
        }
        // An EXPECT, not an ASSERT, so that the clean-up below still runs when a session fails to
        // close within the minute.
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        EXPECT_EQ(services.loginViolations(), std::vector<std::string>());
        // slots is declared after room and therefore destroyed before it. Without this the layers
        // would still point at it while the room ends. It comes after the wait, as sessions that
        // are still closing may need both helpers.
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
            layer->useServices(nullptr);
        }
        FSysInfoSystem::m_data.strTempPath = savedTemp;
    }

    // A moderator's facade on the next link, not started.
    std::shared_ptr<FOCSession> moderator(const std::shared_ptr<RecordingSessionDelegate>& delegate)
    {
        // addLink puts the new layer at the end, so back() on the next line is the one for this
        // facade.
        kmo_bridge_test::addLink(room, &slots);
        room.layers.back()->useServices(&services);
        auto session =
            FOCSession::sessionAsMaster("moderator", "", settings, manager, FComSettingsFile::SessionSupport, "");
        // Set before anyone can call start(), so that no early event escapes the recording.
        session->setDelegate(delegate);
        sessions.push_back(session);
        return session;
    }
    // Online, logged in first with the given account when one is given.
    std::shared_ptr<FOCSession> onlineModerator(const std::shared_ptr<RecordingSessionDelegate>& delegate,
                                                const std::string& user = "", const std::string& password = "")
    {
        auto session = moderator(delegate);
        // Without a user the session opens with no log-in at all, and a password passed alone is
        // ignored.
        if (!user.empty()) {
            // The account has to be registered before start(), because the log-in comes first and
            // the session opens only after it succeeds.
            session->registerLoginUser_password(user, password);
        }
        session->start();
        // ASSERT can't be used in a function that returns a value. A session that never comes
        // online is noted as a failure and still returned, so the caller's own checks run on.
        EXPECT_TRUE(waitUntil([&] { return session->isOnline(); }));
        return session;
    }
    static bool hasEvent(const std::shared_ptr<RecordingSessionDelegate>& delegate, const std::string& prefix)
    {
        // Kept in one local so that begin and end belong to the same list.
        const auto events = delegate->events();
        // An event shorter than the prefix compares unequal, so it is no match and no error.
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    }
    static std::vector<std::string> eventsStarting(const std::shared_ptr<RecordingSessionDelegate>& delegate,
                                                   const std::string& prefix)
    {
        // Keeps the order of recording. A short prefix gathers several kinds: "login" finds both
        // loginFailed and loginSucceeded, which lets a test check their sequence in one
        // comparison.
        std::vector<std::string> out;
        for (const std::string& e : delegate->events()) {
            if (e.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Declared before the room: the room's layers detach from it as they end.
    LoopbackSessionServices services;
    kmo_bridge_test::ShortRounds rounds{std::chrono::milliseconds(20)};
    // The relays reach the server on 127.0.0.1; straight over TCP a free
    // address spares the wait for other programs on that one.
    ExtendedRoom room{GetParam() == ExtendedRoom::Way::Tcp ? "" : "127.0.0.1"};
    // Built from the room's meetings, so it has to stay below room in this list.
    LoopbackSessionSlots slots{room.meetings};
    HttpRelay relay;
    TempDir temp{"kmo-login"};
    FGStr<wchar_t> savedTemp;
    FRef<FOCSettings> settings;
    // A manager without a window delegate. A test that wants window notices replaces it before it
    // calls moderator(), since the facade receives the manager when it is made.
    std::shared_ptr<FOCWindowManager> manager = FOCWindowManager::windowManagerFor({});
    // Declared last and so destroyed first: the facades let go before the manager, the settings
    // and the room do.
    std::vector<std::shared_ptr<FOCSession>> sessions;
};

// The tables need one way in only.
class LoginTables : public LoginLoopback {};

// --- Round trips on every way in --------------------------------------------------------------------

TEST_P(LoginLoopback, AWrongPasswordIsReportedAndAProductLoginThenOpensTheModeratorSession)
{
    // The two codes the server will refuse with. They must come out unchanged in the event,
    // "loginFailed 7 3 Kalmo", and in the log line.
    services.setLoginRefusal(7, 3);
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto session = moderator(delegate);
    // After the session's log book was made: these lines are ours.
    LogCapture log;
    session->registerLoginUser_password("alice", "pw-wrong-4410");
    session->start();
    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate, "loginFailed"); }));
    // Comparing the whole list also shows that the refusal was reported once and that no success
    // was mixed in.
    EXPECT_EQ(eventsStarting(delegate, "login"), std::vector<std::string>{"loginFailed 7 3 Kalmo"});
    EXPECT_FALSE(session->isOnline());
    EXPECT_FALSE(session->canShowAllUserConferences());

    // The refused facade is used again without a second start(): this log-in opens the session
    // itself. The empty last argument is the new password, which is why neither record may hold
    // strNewPassword.
    session->openSessionAfterMasterLogin_password_newPassword("alice", kAlicePassword, "");
    ASSERT_TRUE(waitUntil([&] { return session->isOnline(); }));
    EXPECT_EQ(eventsStarting(delegate, "login"),
              (std::vector<std::string>{"loginFailed 7 3 Kalmo",
                                        "loginSucceeded displayName=Alice A loginContext=Kalmo "
                                        "restrictedFolderAccess=NO userGUID=" + textOf(GuidAlice)}));
    // Asks the server on link 0, so the log-in is confirmed from its side too and not just by the
    // facade's event.
    EXPECT_EQ(services.loggedInUser(0), GuidAlice);
    // Both log-ins went out in the product's context, without a new password.
    ASSERT_TRUE(waitUntil([&] { return room.received(0, "LoginUser").size() == 2; }));
    const std::vector<std::string> logins = room.received(0, "LoginUser");
    for (const std::string& login : logins) {
        EXPECT_NE(login.find("<strToken>Kalmo</strToken>"), std::string::npos) << login;
        EXPECT_EQ(login.find("strNewPassword"), std::string::npos) << login;
    }
    // The refusal is logged with its codes, no password anywhere.
    EXPECT_TRUE(log.contains("onUserLoginReply: failed with error code 7, sub error code: 3"));
    // Both passwords are looked for, as the refused and the accepted log-in could each leak one.
    EXPECT_FALSE(log.contains("pw-wrong-4410"));
    EXPECT_FALSE(log.contains(kAlicePassword));
}

TEST_P(LoginLoopback, APlannedConferenceComesBackAndBothMailLinksHoldTheServersTexts)
{
    // A conference of Alice's that the server numbered already.
    services.addReservation(plannedBy(GuidAlice, L"Board", L"R-4711-KQ", FTime(2031, 5, 6, 8, 0, 0, 0),
                                      FTime(2031, 5, 6, 9, 0, 0, 0)));
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto session = onlineModerator(delegate, "alice", kAlicePassword);
    // Checked without waiting: with a registered account the success has to be reported by the
    // time the session is online.
    ASSERT_TRUE(hasEvent(delegate, "loginSucceeded"));

    // The agent list has to be there before the conference is made, because the owner's name is
    // looked up in it. Without the list "Ann Agent" would be unknown and the conference would be
    // filed under Alice.
    session->requestAgentUsers();
    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate, "agentUsers"); }));
    const FOCDate begin = utc(2031, 3, 4, 9, 15);
    session->newReservationWithName_startDate_duration_password_comments_username("Weekly", begin, 60, "pw",
                                                                                    "agenda", "Ann Agent");
    // Two are the stored Board and the new Weekly. Asking before the server holds both could bring
    // back Board alone.
    ASSERT_TRUE(waitUntil([&] { return services.reservations().size() == 2; }));

    // Ann's conference is another user's: asked for with the other users'.
    ASSERT_TRUE(session->requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(false, true, ""));
    ASSERT_TRUE(waitUntil([&] { return delegate->reservations().size() == 2; }));
    const auto received = delegate->reservations();
    // Looked up by name, so the order in which the two arrive plays no part.
    const auto weekly = *std::find_if(received.begin(), received.end(), [](const auto& r) { return r->name() == "Weekly"; });
    const auto board = *std::find_if(received.begin(), received.end(), [](const auto& r) { return r->name() == "Board"; });
    // Two agents are called Ann Agent; the first one's GUID comes back, not that of Alice who made
    // the conference.
    EXPECT_EQ(weekly->userGUID(), textOf(GuidAnnFirst));
    EXPECT_EQ(weekly->beginDate(), begin);
    // 09:15 plus 60 minutes: the duration given to the facade has become an end time of 10:15.
    EXPECT_EQ(weekly->endDate(), begin + std::chrono::minutes(60));
    EXPECT_EQ(weekly->comments(), "agenda");
    EXPECT_EQ(weekly->password(), "pw");
    EXPECT_FALSE(weekly->hasBeenStarted());

    // The running session's link holds its number, the conference's link the
    // server's text; the conference's calendar file is in the temporary folder.
    const int number = session->getFComSession()->SessionId().iSessionId;
    // Makes sure that the number in the mail below is a real session's and not an unset 0.
    ASSERT_GT(number, 0);
    EXPECT_EQ(session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo(
                  "Join us", "Number %1.", "", "", ""),
              "mailto:?Subject=Join us&Body=Number " + std::to_string(number) + ".");
    // Here %1 becomes the conference's own text and [name] its name, while the subject stays
    // apart: "Board" goes into the body, "Board meeting" into the subject. The same call writes
    // the calendar file that is read next.
    EXPECT_EQ(session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo_forReservation(
                  "Board meeting", "[name] as %1.", "", "", "", *board),
              "mailto:?Subject=Board meeting&Body=Board as R-4711-KQ.");
    const std::string calendar = readFile(temp.file("conference.ics"));
    // The begin was stored as 08:00 and appears with the Z of UTC, so no local offset may have
    // slipped in. The subject serves as the summary, and the file holds the body with its
    // placeholders filled.
    EXPECT_NE(calendar.find("DTSTART:20310506T080000Z"), std::string::npos) << calendar;
    EXPECT_NE(calendar.find("SUMMARY:Board meeting"), std::string::npos) << calendar;
    EXPECT_NE(calendar.find("Board as R-4711-KQ."), std::string::npos) << calendar;
}

// Runs each LoginLoopback test three times, named after its way in. The suite derived for the
// tables does not inherit these tests; it has its own instantiation at the end.
INSTANTIATE_TEST_SUITE_P(Transports, LoginLoopback,
                         ::testing::Values(ExtendedRoom::Way::Tcp, ExtendedRoom::Way::Http,
                                           ExtendedRoom::Way::FastHttps),
                         [](const auto& info) { return kmo_bridge_test::wayName(info.param); });

// --- Tables ------------------------------------------------------------------------------------------

TEST_P(LoginTables, ContextTextsTravelExactlyAndAnyOtherIsTheInvalidContext)
{
    // The wrong password in every case leads to this refusal, so each case gets an answer that
    // names the context it was sent with.
    services.setLoginRefusal(5, 0);
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    // No account is given: the session is online without a log-in, and the log-ins below run
    // beside it.
    const auto session = onlineModerator(delegate);
    struct Case {
        const char* context;
        const char* sent;
    };
    // The three known texts count only in their exact case, so "kalmo" goes out as "Invalid
    // Context" just as the empty text does.
    const Case cases[] = {{"UserManager", "UserManager"}, {"RemoteManager", "RemoteManager"},
                          {"Kalmo", "Kalmo"},             {"kalmo", "Invalid Context"},
                          {"usermanager", "Invalid Context"}, {"", "Invalid Context"}};
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        session->loginUser_password_context("alice", "pw-wrong-1", c.context);
        // n is the number of answers expected so far. Waiting for the nth before the next case
        // starts makes back() the answer to this case and not to an earlier one.
        ++n;
        ASSERT_TRUE(waitUntil([&] { return eventsStarting(delegate, "loginFailed").size() == n; }));
        EXPECT_EQ(eventsStarting(delegate, "loginFailed").back(), std::string("loginFailed 5 0 ") + c.sent);
        // The server notes a record once it has answered it.
        ASSERT_TRUE(waitUntil([&] { return room.received(0, "LoginUser").size() == n; }));
        const std::vector<std::string> logins = room.received(0, "LoginUser");
        EXPECT_NE(logins.back().find(std::string("<strToken>") + c.sent + "</strToken>"), std::string::npos)
            << logins.back();
    }
    // A good one in the user manager's context succeeds there, and the
    // session stays as it was.
    session->loginUser_password_context("bob", kBobPassword, "UserManager");
    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate, "loginSucceeded"); }));
    // Exactly one success, under the context that was asked for and with Bob's GUID, although the
    // refusals came before it on the same link.
    EXPECT_EQ(eventsStarting(delegate, "loginSucceeded"),
              std::vector<std::string>{"loginSucceeded displayName=Bob B loginContext=UserManager "
                                       "restrictedFolderAccess=NO userGUID={aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"});
    EXPECT_TRUE(session->isOnline());
}

TEST_P(LoginTables, PasswordRulesGiveTheLanguageTextWithItsReplacement)
{
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto session = onlineModerator(delegate);
    // Both rules are needed to tell the cases apart: one password breaks the length, the other
    // only the demand for a capital letter.
    Structs::UserManagerSettings policy;
    policy.bUseComplexPW = true;
    policy.iMinPWLen = 8;
    // Goes to link 0, that of the only facade in this test.
    services.push(0, policy);
    // The rules apply once the pushed record has arrived.
    ASSERT_TRUE(waitUntil([&] { return !session->testStrengthOfPassword_errorMsg("Abc1!", nullptr); }));
    struct Case {
        const char* password;
        bool passes;
        const char* message;
    };
    // "Abc1!" has 5 characters where 8 are asked for, and the 8 appears in its text. "abcdefgh1!"
    // has 10, so the length is fine and the missing capital is reported. "Abcdefgh1!" meets both
    // rules.
    const Case cases[] = {
        {"Abc1!", false, "At least 8 characters"},
        // No replacement: the text as the language file has it.
        {"abcdefgh1!", false, "One capital letter, %1 as written"},
        {"Abcdefgh1!", true, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // Set anew for each case, so that a password that passes can show that the message was
        // left alone.
        std::string message = "untouched";
        EXPECT_EQ(session->testStrengthOfPassword_errorMsg(c.password, &message), c.passes);
        EXPECT_EQ(message, c.message);
        // The message is optional: a null pointer must give the same verdict.
        EXPECT_EQ(session->testStrengthOfPassword_errorMsg(c.password, nullptr), c.passes);
    }
}

TEST_P(LoginTables, ANewConferenceEndsAfterItsDurationAndTakesItsOwnerFromTheAgentUsers)
{
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto session = onlineModerator(delegate, "alice", kAlicePassword);
    // The facade matches owner names against this list, so it must have arrived before the first
    // conference is made.
    session->requestAgentUsers();
    ASSERT_TRUE(waitUntil([&] { return hasEvent(delegate, "agentUsers"); }));
    // Alice's own agents, not the shared list.
    EXPECT_EQ(eventsStarting(delegate, "agentUsers"),
              std::vector<std::string>{"agentUsers [displayName=Ann Agent loginName=ann1 userGUID=" +
                                       textOf(GuidAnnFirst) + "] [displayName=Ann Agent loginName=ann2 userGUID=" +
                                       textOf(GuidAnnSecond) + "]"});
    struct Case {
        const char* name;
        const char* owner;
        long minutes;
        FGUID expectedOwner;
        const char* end;
    };
    // Without an agent user the client names no owner, and the server files
    // the conference under the account that logged in.
    const Case cases[] = {
        {"Ninety", "", 90, GuidAlice, "2030-03-04T11:30:00"},
        {"Unknown", "Nobody Known", 90, GuidAlice, "2030-03-04T11:30:00"},
        // The first of two agents of that name.
        {"Ann's", "Ann Agent", 45, GuidAnnFirst, "2030-03-04T10:45:00"},
        // Exactly: case counts.
        {"Case", "ann agent", 1, GuidAlice, "2030-03-04T10:01:00"},
    };
    // All cases start at 10:00 UTC, so 90 minutes end at 11:30, 45 at 10:45 and 1 at 10:01.
    const FOCDate start = utc(2030, 3, 4, 10, 0);
    // An end past what the clock holds makes no conference (and is logged),
    // never one with a wrapped end.
    LogCapture log;
    // The largest long, taken as minutes, lies far beyond any date the clock can hold. It is sent
    // first on purpose: had it made a conference, that would be stored ahead of the others and
    // every name below would be off by one.
    session->newReservationWithName_startDate_duration_password_comments_username(
        "Endless", start, std::numeric_limits<long>::max(), "", "", "");
    // No wait is needed, as the duration is refused within the call itself.
    EXPECT_TRUE(log.contains("newReservationWithName: duration out of range"));
    for (const Case& c : cases) {
        session->newReservationWithName_startDate_duration_password_comments_username(c.name, start, c.minutes, "",
                                                                                        "", c.owner);
    }
    ASSERT_TRUE(waitUntil([&] { return services.reservations().size() == std::size(cases); }));
    const auto stored = services.reservations();
    // The server keeps the conferences in the order they were made, so stored[i] belongs to
    // cases[i].
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Structs::Reservation& r = stored[i].record;
        EXPECT_EQ(focText(r.strName.Value().c_str()), c.name);
        EXPECT_EQ(std::string(r.dtBegin.Value().toCString().c_str()), "2030-03-04T10:00:00");
        EXPECT_EQ(std::string(r.dtEnd.Value().toCString().c_str()), c.end);
        EXPECT_EQ(r.guidUser.Value(), c.expectedOwner);
        // A new conference has no text of the server's yet, and the owner travels as a GUID, so
        // the user name stays empty as well.
        EXPECT_TRUE(r.strReservation.Value().isEmpty());
        EXPECT_TRUE(r.strUsername.Value().isEmpty());
        EXPECT_FALSE(r.bHasBeenStarted.Value());
        EXPECT_FALSE(r.guidReservation.Value().isCleared());
        // Compares with each earlier one, six pairs for four cases, so two conferences can't share
        // an id.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(stored[j].record.guidReservation.Value() == r.guidReservation.Value());
        }
    }
}

TEST_P(LoginTables, TheSwitchesChooseWhichConferencesComeBackAndTheRoleWhoMaySeeOthers)
{
    // 2001 and 2040 lie far enough from the present that what counts as past does not hang on the
    // moment of the run.
    const FTime past(2001, 1, 1, 10, 0, 0, 0);
    const FTime pastEnd(2001, 1, 1, 11, 0, 0, 0);
    const FTime future(2040, 1, 1, 10, 0, 0, 0);
    const FTime futureEnd(2040, 1, 1, 11, 0, 0, 0);
    // The answers are expected in this order, so a conference added in between changes the lists
    // below. Each of Alice and Bob has one that is over and one to come; Carl has only one to
    // come.
    services.addReservation(plannedBy(GuidAlice, L"Mine", L"r1", future, futureEnd));
    services.addReservation(plannedBy(GuidAlice, L"MyOld", L"r2", past, pastEnd));
    services.addReservation(plannedBy(GuidBob, L"Bobs", L"r3", future, futureEnd));
    services.addReservation(plannedBy(GuidBob, L"BobsOld", L"r4", past, pastEnd));
    services.addReservation(plannedBy(GuidCarl, L"Carls", L"r5", future, futureEnd));

    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto session = onlineModerator(delegate, "alice", kAlicePassword);
    // This only reports the role. The requests below still ask for other users' conferences and
    // get them, so the facade does not hold them back.
    EXPECT_FALSE(session->canShowAllUserConferences());
    // past adds the conferences that are over. others adds those of other users, and a GUID in
    // other narrows them to that one user: with Bob's, "Carls" stays out; with an empty text it
    // comes too.
    struct Case {
        bool past;
        bool others;
        std::string other;
        std::vector<std::string> names;
    };
    // Each case's answer follows the one before on the same link; the last
    // asks for everything, so a case that had sent too much shows.
    const Case cases[] = {
        {false, false, "", {"Mine"}},
        {true, false, "", {"Mine", "MyOld"}},
        {false, true, textOf(GuidBob), {"Mine", "Bobs"}},
        {true, true, textOf(GuidBob), {"Mine", "MyOld", "Bobs", "BobsOld"}},
        {false, true, "", {"Mine", "Bobs", "Carls"}},
        {true, true, "", {"Mine", "MyOld", "Bobs", "BobsOld", "Carls"}},
    };
    // The delegate's list only grows, so seen marks where this case's answer begins. The cases
    // bring 1, 2, 2, 4, 3 and 5 conferences, which moves it to 1, 3, 5, 9, 12 and at last 17.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.past) + std::to_string(c.others) + c.other);
        ASSERT_TRUE(session->requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(
            c.past, c.others, c.other));
        ASSERT_TRUE(waitUntil([&] { return delegate->reservations().size() >= seen + c.names.size(); }));
        const auto all = delegate->reservations();
        std::vector<std::string> names;
        // Takes just this case's share. A surplus conference from the case before would sit at the
        // front here and spoil the comparison of names.
        for (size_t i = seen; i < seen + c.names.size(); ++i) {
            names.push_back(all[i]->name());
        }
        EXPECT_EQ(names, c.names);
        seen += c.names.size();
    }
    // What the last asked for is all there is.
    ASSERT_TRUE(session->requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(true, true, ""));
    ASSERT_TRUE(waitUntil([&] { return delegate->reservations().size() >= seen + 5; }));

    // Bob's role lets him see other users' conferences; before his log-in
    // nobody's does.
    const auto bobsDelegate = std::make_shared<RecordingSessionDelegate>();
    // A second facade on a link of its own, so Alice's log-in can't lend it a role.
    const auto bobs = onlineModerator(bobsDelegate);
    EXPECT_FALSE(bobs->canShowAllUserConferences());
    bobs->loginUser_password_context("bob", kBobPassword, "UserManager");
    // The role arrives with the server's reply, hence the wait instead of a direct check.
    ASSERT_TRUE(waitUntil([&] { return bobs->canShowAllUserConferences(); }));
}

TEST_P(LoginTables, APlannedConferencesMailFillsItsPlaceholdersInThePreferredLanguage)
{
    // LC_ALL asks for German, which gives "Montag" and 06.01.2025, and TZ sets the local clock.
    // Both are fixed here so that the machine's own settings don't decide the result.
    ScopedEnv language("LANGUAGE", nullptr);
    ScopedEnv all("LC_ALL", "de_AT.UTF-8");
    ScopedEnv zone("TZ", "Europe/Vienna");
    // Forget the languages read before, now and once more at the end.
    FFLocalizedText::setPreferredLanguagesSource(nullptr);
    // As a destructor it runs even when an ASSERT leaves the test early, and before the variables
    // above are put back, as it is declared after them.
    struct Forget {
        ~Forget() { FFLocalizedText::setPreferredLanguagesSource(nullptr); }
    } forget;

    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto session = onlineModerator(delegate);
    // 10:00 in Vienna.
    FOCReservation::Record record;
    record.strReservation = FGStr<wchar_t>(L"R-88");
    record.strName = FGStr<wchar_t>(L"Review");
    record.strComments = FGStr<wchar_t>(L"Bring [name]");
    // Stored in UTC; Vienna is an hour ahead in January, so the mail says 10:00. The end 45
    // minutes later gives [dur] its 45.
    record.dtBegin = FTime(2025, 1, 6, 9, 0, 0, 0);
    record.dtEnd = FTime(2025, 1, 6, 9, 45, 0, 0);
    const FOCReservation review(record, static_cast<FOCReservationOwner*>(nullptr));
    // The record is used again with a placeholder as its name. review was made before this line
    // and still reads "Review" in the mails below.
    record.strName = FGStr<wchar_t>(L"[dur]");
    const FOCReservation named(record, static_cast<FOCReservationOwner*>(nullptr));
    struct Case {
        const FOCReservation* reservation;
        std::string subject;
        std::string body;
        std::string link;
    };
    // The cases pin the order of the steps. [name] is filled before [dur], so "[name] min" becomes
    // "[dur] min" and then "45 min". It is also filled before [comment], so the [name] inside the
    // comment text stays as it is.
    const Case cases[] = {
        {&review, "Plan", "[name]|[dur]|[day]|[date]|[time]|%1",
         "mailto:?Subject=Plan&Body=Review|45|Montag|06.01.2025|10:00|R-88"},
        // Every occurrence; a comment naming a later placeholder is filled
        // by that later step, an earlier one stays.
        {&review, "Plan", "[name] [name] [comment] [time]",
         "mailto:?Subject=Plan&Body=Review Review Bring [name] 10:00"},
        {&named, "Plan", "[name] min", "mailto:?Subject=Plan&Body=45 min"},
        // The subject is the caller's to escape.
        {&review, "Q&A <planning>?", "x", "mailto:?Subject=Q&A <planning>?&Body=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo_forReservation(
                      c.subject, c.body, "", "", "", *c.reservation),
                  c.link);
    }
    // The running session's mail follows the same rule for the subject: the & goes through
    // unescaped.
    EXPECT_EQ(session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo(
                  "Q&A", "Number %1", "", "", ""),
              "mailto:?Subject=Q&A&Body=Number " + std::to_string(session->getFComSession()->SessionId().iSessionId));
}

TEST_P(LoginTables, AClosedFacadeAnswersItsFixedValues)
{
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    const auto online = onlineModerator(delegate, "bob", kBobPassword);
    // True while the session is open, so the false expected below comes from the closing and not
    // from the role.
    ASSERT_TRUE(online->canShowAllUserConferences());
    ASSERT_TRUE(online->closeSession(false));
    FOCReservation::Record record;
    record.strName = FGStr<wchar_t>(L"Review");
    const FOCReservation review(record, static_cast<FOCReservationOwner*>(nullptr));
    const std::string closed = "Can't prepare invitation message for closed session";
    // The same answers are asked of a facade that was online and closed and of one that never had
    // a session.
    for (const auto& session : {online, std::make_shared<FOCSession>()}) {
        // Must stay as it is: a closed facade refuses the password without giving a reason.
        std::string message = "untouched";
        EXPECT_FALSE(session->testStrengthOfPassword_errorMsg("x", &message));
        EXPECT_EQ(message, "untouched");
        EXPECT_FALSE(session->requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(true, true, ""));
        EXPECT_FALSE(session->canShowAllUserConferences());
        EXPECT_EQ(session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo("s", "b", "",
                                                                                                          "", ""),
                  closed);
        EXPECT_EQ(session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo_forReservation(
                      "s", "b", "", "", "", review),
                  closed);
        // The rest send nothing.
        session->openSessionAfterMasterLogin_password_newPassword("bob", kBobPassword, "");
        session->loginUser_password_context("bob", kBobPassword, "Kalmo");
        session->registerLoginUser_password("bob", kBobPassword);
        session->requestAgentUsers();
        session->newReservationWithName_startDate_duration_password_comments_username("n", utc(2030, 1, 1, 0, 0), 5,
                                                                                        "", "", "");
    }
    // Counting starts once the sessions have ended, so that a record still on its way would not be
    // missed.
    ASSERT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    // The one log-in is that of onlineModerator(); the calls on the closed facades added none.
    EXPECT_EQ(room.received(0, "LoginUser").size(), 1u);
    EXPECT_TRUE(room.received(0, "GetMyAgentUsers").empty());
    EXPECT_TRUE(services.reservations().empty());
}

// Asks for the planned conferences and the agent users within the session
// window's notice, as a planner shown with that window may, before the rest
// of the session has heard that it is online.
class AskingWindowDelegate : public kmo_bridge_test::RecordingWindowDelegate {
public:
    void windowManager_stateChanged(const Manager& manager, const FOCDictionary& state) override
    {
        // The recording goes on first, so the early return below loses no notice.
        RecordingWindowDelegate::windowManager_stateChanged(manager, state);
        // A missing key and a value of another type both read as 0, which fits neither number
        // tested below, so an incomplete notice is passed over.
        const auto number = [&](const char* key) -> int64_t {
            const auto found = state.find(key);
            const int64_t* value = found == state.end() ? nullptr : std::get_if<int64_t>(&found->second);
            return value ? *value : 0;
        };
        // Empty until the test has set it and again once the facade is gone; either way there is
        // nobody to ask.
        const std::shared_ptr<FOCSession> held = session.lock();
        if (!held || number("windowType") != 3 || number("windowVisibility") != 1) {
            return;
        }
        // Keeps the facade's answer as 1 or 0, apart from the -1 that means the notice has not
        // come yet.
        asked.store(
            held->requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(false, false, "") ? 1 : 0);
        held->requestAgentUsers();
    }

    // Weak, so that the window delegate does not keep the facade alive.
    std::weak_ptr<FOCSession> session;
    // Atomic because the notice may come on another thread than the one on which the test waits.
    std::atomic<int> asked{-1};
};

TEST_P(LoginTables, TheSessionWindowsNoticeMayAlreadyAskForPlannedConferencesAndAgentUsers)
{
    services.addReservation(plannedBy(GuidAlice, L"Board", L"R-1", FTime(2031, 5, 6, 8, 0, 0, 0),
                                      FTime(2031, 5, 6, 9, 0, 0, 0)));
    const auto windows = std::make_shared<AskingWindowDelegate>();
    // Has to happen before moderator(), which passes the manager on to the facade.
    manager = FOCWindowManager::windowManagerFor(windows);
    const auto delegate = std::make_shared<RecordingSessionDelegate>();
    // Not onlineModerator(): the delegate must know the facade before start(), or the notice would
    // find no session and ask for nothing.
    const auto session = moderator(delegate);
    windows->session = session;
    session->registerLoginUser_password("alice", kAlicePassword);
    session->start();
    // Waits for both, as the notice and the online state may be seen in either order.
    ASSERT_TRUE(waitUntil([&] { return session->isOnline() && windows->asked.load() != -1; }));
    EXPECT_EQ(windows->asked.load(), 1);
    ASSERT_TRUE(waitUntil([&] { return delegate->reservations().size() == 1 && hasEvent(delegate, "agentUsers"); }));
    EXPECT_EQ(delegate->reservations()[0]->name(), "Board");
    // One request of each kind reached the server: asking this early neither lost a request nor
    // sent it twice.
    EXPECT_EQ(room.received(0, "GetReservations").size(), 1u);
    EXPECT_EQ(room.received(0, "GetMyAgentUsers").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tcp, LoginTables, ::testing::Values(ExtendedRoom::Way::Tcp),
                         [](const auto& info) { return kmo_bridge_test::wayName(info.param); });

}  // namespace
