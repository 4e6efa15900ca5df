// Records of the session's edge over the scripted packager: the reservation
// value type and the received reservation records, the dispatch chain's
// branches for settings, reservations, messages, host administration and
// the user manager, the log-in, and who owns a setting read's delegate.

#include <gtest/gtest.h>

#include <atomic>

#include "session_core_events.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

// All scripted sessions in this group of tests come from here, so a change of the timing argument
// reaches every one of them, including the chain test, which compares the complete list of
// recorded hooks and would notice an extra entry.
ScriptedSession quietSession()
{
    return makeScriptedSession(shortTiming(600000));
}

// Hands one XML header to the scripted packager as a frame and blocks until the packager is idle
// again. Callers read events, records and log lines right afterwards without waiting themselves,
// so the handling must have ended by the time waitIdle returns.
void deliverAndWait(ScriptedSession& s, const std::string& header)
{
    s.packager->deliver(makeFrame(header));
    s.packager->waitIdle();
}

// Two clearly different values. Where one record carries both a reservation GUID and a user GUID,
// GuidA goes into the first and GuidB into the second, so swapped fields fail the comparison.
const FGUID GuidA(0x11111111u, 0x2222, 0x3333, 0x4444, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
const FGUID GuidB(0xaaaaaaaau, 0xbbbb, 0xcccc, 0xdddd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee);

// Uses FGUID's own text form, so the XML given to the reader has the form the type itself writes.
// The temporary lives until the return statement has copied its characters into the std::string.
std::string guidText(const FGUID& guid)
{
    return guid.toCString().c_str();
}

// --- The reservation value type -------------------------------------------------

TEST(ReservationType, DefaultAndCopies)
{
    const S::ReservationType empty;
    EXPECT_TRUE(empty.guidReservation.isCleared());
    EXPECT_TRUE(empty.guidUser.isCleared());
    // A text that was never set must have a null buffer, which is stricter than comparing equal to
    // an empty text. The copy check on strComments further down relies on the same distinction.
    for (const FGStr<wchar_t>* text : {&empty.strReservation, &empty.strName, &empty.strComments,
                                       &empty.strPassword, &empty.strUsername}) {
        EXPECT_EQ(text->str(), nullptr);
    }
    // An unset time is compared with FTime(false), so a default reservation has to construct its
    // two times in that same state.
    EXPECT_EQ(empty.dtBegin, FTime(false));
    EXPECT_EQ(empty.dtEnd, FTime(false));
    EXPECT_FALSE(empty.bHasBeenStarted);

    // strComments is left out on purpose of the copy check: the source then holds one null text
    // among filled ones, and copying has to cope with both kinds.
    S::ReservationType full;
    full.guidReservation = GuidA;
    full.strReservation = FGStr<wchar_t>(L"r1");
    full.strName = FGStr<wchar_t>(L"Planning");
    full.strPassword = FGStr<wchar_t>(L"pw");
    full.dtBegin = FTime(2026, 12, 24, 10, 0, 0, 0);
    full.dtEnd = FTime(2026, 12, 24, 11, 0, 0, 0);
    full.bHasBeenStarted = true;
    full.guidUser = GuidB;
    full.strUsername = FGStr<wchar_t>(L"ann");
    S::ReservationType copy(full);
    EXPECT_EQ(copy.guidReservation, GuidA);
    EXPECT_EQ(narrowText(copy.strName), "Planning");
    EXPECT_NE(copy.strName.str(), full.strName.str());  // its own buffer
    EXPECT_EQ(copy.strComments.str(), nullptr);         // empty stays empty, no buffer
    EXPECT_EQ(copy.dtEnd, full.dtEnd);
    EXPECT_TRUE(copy.bHasBeenStarted);
    EXPECT_EQ(narrowText(copy.strUsername), "ann");

    S::ReservationType assigned;
    assigned = full;
    EXPECT_EQ(narrowText(assigned.strPassword), "pw");
    // Self-assignment through a reference. An assignment that released its own texts before
    // copying from the source would lose "pw" here, because source and target are one object.
    S::ReservationType& self = assigned;
    assigned = self;
    EXPECT_EQ(narrowText(assigned.strPassword), "pw");
    EXPECT_EQ(assigned.guidUser, GuidB);
}

// --- Received reservation records -------------------------------------------------

TEST(ReservationRecords, DeletedIsIgnoredOtherwiseEveryFieldArrives)
{
    ScriptedSession s = quietSession();
    CoreEventLog events(*s.session);
    // The percent sign between strReservation and strName marks the place where each record gets
    // its bDeleted element. The two GUIDs are put in as text, so they must not contain a percent
    // sign before that place.
    const std::string body = "<guidReservation>" + guidText(GuidA) +
                             "</guidReservation><strReservation>r1</strReservation>%<strName>Weekly</strName>"
                             "<strComments>c</strComments><strPassword>secret</strPassword>"
                             "<dtBegin>2026-12-24T10:00:00</dtBegin><dtEnd>2026-12-24T11:00:00</dtEnd>"
                             "<bHasBeenStarted>true</bHasBeenStarted><guidUser>" +
                             guidText(GuidB) + "</guidUser><strUsername>ann</strUsername>";
    // Builds a full Reservation record from the shared body, so the two records differ in the
    // bDeleted flag alone. The find must succeed: with no percent sign, replace would get npos as
    // its position and throw std::out_of_range.
    auto with = [&](const std::string& deleted) {
        std::string text = body;
        text.replace(text.find('%'), 1, deleted);
        return "<Reservation>" + text + "</Reservation>";
    };
    // The deleted record goes first. The exact one-line list after the second delivery then also
    // shows that the deleted one was not merely raised late.
    deliverAndWait(s, with("<bDeleted>true</bDeleted>"));
    EXPECT_TRUE(events.lines().empty());
    deliverAndWait(s, with("<bDeleted>false</bDeleted>"));
    // Fatal on a mismatch, because the next line reads the first stored reservation, which exists
    // only if the event was raised.
    ASSERT_EQ(events.lines(), (std::vector<std::string>{"ReservationReceived Weekly"}));
    const S::ReservationType& r = events.reservations.at(0);
    EXPECT_EQ(r.guidReservation, GuidA);
    EXPECT_EQ(narrowText(r.strReservation), "r1");
    EXPECT_EQ(narrowText(r.strComments), "c");
    EXPECT_EQ(narrowText(r.strPassword), "secret");
    EXPECT_EQ(r.dtBegin, FTime(2026, 12, 24, 10, 0, 0, 0));
    EXPECT_EQ(r.dtEnd, FTime(2026, 12, 24, 11, 0, 0, 0));
    EXPECT_TRUE(r.bHasBeenStarted);
    EXPECT_EQ(r.guidUser, GuidB);
    EXPECT_EQ(narrowText(r.strUsername), "ann");
}

// A record with a session number is raised once and sets the old-join flag; later ones with a
// number are consumed silently. A record with number 0 leaves the flag alone, so it is raised each
// time. A redirect sets the flag too, which is why the started record after it raises nothing.
TEST(ReservationRecords, JoinInfoWithANumberOnceInTheSessionsLife)
{
    const std::string started = "<JoinReservationInfo><iSessionId>4711</iSessionId></JoinReservationInfo>";
    const std::string notStarted = "<JoinReservationInfo><iSessionId>0</iSessionId>"
                                   "<dtExpected>2026-12-24T10:00:00</dtExpected></JoinReservationInfo>";
    // The headers go in order to one new session. The field raised counts event lines, not
    // headers: two started records give 1, two records that are not started give 2.
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        size_t raised;
        bool oldJoin;
    };
    const Case cases[] = {
        {"started twice", {started, started}, 1, true},
        {"not started twice", {notStarted, notStarted}, 2, false},
        {"after a redirect", {"<Redirect><strRedirect>other:443</strRedirect></Redirect>", started}, 0, true},
        {"does not exist", {"<JoinReservationInfo><bDoesNotExist>true</bDoesNotExist></JoinReservationInfo>"}, 1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old-join flag stays set for the life of a session, so each case needs its own
        // session; a shared one would suppress the started records of later cases.
        ScriptedSession s = quietSession();
        CoreEventLog events(*s.session);
        for (const std::string& header : c.headers) {
            deliverAndWait(s, header);
        }
        EXPECT_EQ(events.lines().size(), c.raised);
        EXPECT_EQ(s.session->getOldJoin(), c.oldJoin);
        // A suppressed record still counts as handled. In the redirect case no event line is
        // written, yet both headers must be reported as processed with true.
        EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), c.headers.size());
    }
    // The table only counts events, so this last session checks their texts. The second record has
    // no dtExpected, and its line must show the unset time instead of the 10:00 left over from the
    // record before it.
    ScriptedSession s = quietSession();
    CoreEventLog events(*s.session);
    deliverAndWait(s, notStarted);
    deliverAndWait(s, "<JoinReservationInfo><bDoesNotExist>true</bDoesNotExist></JoinReservationInfo>");
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"JoinInfoReceived 0 0 2026-12-24T10:00:00",
                                                        "JoinInfoReceived 1 0 " +
                                                            std::string(FTime(false).toCString().c_str())}));
}

// --- The whole chain ------------------------------------------------------------------

// Every name this part of the session handles, with what it must reach.
struct ChainCase {
    // One complete header, also used as the trace text when a case fails. Elements it leaves out
    // fall back to their defaults, so a reply with only iErrorCode 4 is expected as failed:
    // "UserLoginReply 0 4".
    const char* header;
    const char* reached;  // an event line, or a log line's second item
};

// The non-zero error codes in the table are all different. Several host administration replies end
// in the same ServiceOperationFailed event, and only the code (11, 12 or 13) shows that the right
// reply reached it. The join entry ends in a space because the test appends the text of the unset
// time, which is computed at run time.
const ChainCase ChainCases[] = {
    {"<SessionConnectGUIDToIDReply><iSessionId>12345</iSessionId></SessionConnectGUIDToIDReply>",
     "SessionIdForGUIDReceived 0 12345"},
    {"<XMLRPCGrantAccessPending><bNotAuthorized>true</bNotAuthorized></XMLRPCGrantAccessPending>",
     "GrantAccessPending 1 "},
    {"<SessionMessage><iMsgCode>3</iMsgCode><strMsgText>hi</strMsgText></SessionMessage>",
     "SessionMessageReceived 3 hi"},
    {"<Reservation><strName>R</strName></Reservation>", "ReservationReceived R"},
    {"<JoinReservationInfo><bDoesNotExist>true</bDoesNotExist></JoinReservationInfo>",
     "JoinInfoReceived 1 0 "},
    {"<SessionLoadSettingReply><base><bSuccess>true</bSuccess></base><strKey>k</strKey>"
     "<strSetting>v</strSetting></SessionLoadSettingReply>",
     "log:<SessionLoadSettingReply> was successful: "},
    {"<SessionSaveSettingReply><base><bSuccess>true</bSuccess></base></SessionSaveSettingReply>",
     "log:<SessionSaveSettingReply> was successful"},
    {"<LoginUserReply><base><iErrorCode>4</iErrorCode></base></LoginUserReply>", "UserLoginReply 0 4"},
    {"<ChangePasswordReply><base><bSuccess>true</bSuccess><iErrorCode>1</iErrorCode></base></ChangePasswordReply>",
     "ChangePasswordReply 1 1"},
    {"<GetMyAgentUsersReply><iNumUsers>0</iNumUsers></GetMyAgentUsersReply>", "MyAgentUsersReceived"},
    {"<GetUsersReply><base><iErrorCode>2</iErrorCode></base></GetUsersReply>", "GetUsersReply 0 2"},
    {"<SaveUserReply><base><bSuccess>true</bSuccess></base><strTag>t</strTag></SaveUserReply>",
     "SaveUserReply 1 0"},
    {"<SaveUserBulkReply><base><iErrorCode>3</iErrorCode></base></SaveUserBulkReply>", "SaveUserBulkReply 0 3"},
    {"<DeleteUserReply><base><iErrorCode>5</iErrorCode></base></DeleteUserReply>", "DeleteUserReply 0 5"},
    {"<SaveGroupReply><base><iErrorCode>6</iErrorCode></base></SaveGroupReply>", "SaveGroupReply 0 6"},
    {"<DeleteGroupReply><base><iErrorCode>7</iErrorCode></base></DeleteGroupReply>", "DeleteGroupReply 0 7"},
    {"<SaveRoleReply><base><iErrorCode>8</iErrorCode></base></SaveRoleReply>", "SaveRoleReply 0 8"},
    {"<DeleteRoleReply><base><iErrorCode>9</iErrorCode></base></DeleteRoleReply>", "DeleteRoleReply 0 9"},
    {"<UserManagerSaveSettingsReply><base><bSuccess>true</bSuccess><iErrorCode>10</iErrorCode></base>"
     "</UserManagerSaveSettingsReply>",
     "SaveUMSettingsReply 1 10"},
    {"<ServiceAdminGetServersReply><base><bSuccess>true</bSuccess></base><strParam>p</strParam>"
     "</ServiceAdminGetServersReply>",
     "ServiceReceiveFinished 1 0 p"},
    {"<ServiceAdminGetCountReply><base><bSuccess>true</bSuccess></base><iNumTotal>3</iNumTotal>"
     "</ServiceAdminGetCountReply>",
     "ServiceCountReceived 1 0  3 0 0"},
    {"<ServiceAdminCreateFolderReply><base><bSuccess>true</bSuccess></base></ServiceAdminCreateFolderReply>",
     "FolderCreateOrSaveReply 1 1"},
    {"<ServiceAdminSaveServiceReply><base><iErrorCode>11</iErrorCode></base></ServiceAdminSaveServiceReply>",
     "ServiceOperationFailed 11 "},
    {"<ServiceAdminAddOrDeleteFavoriteReply><base><iErrorCode>12</iErrorCode></base>"
     "</ServiceAdminAddOrDeleteFavoriteReply>",
     "ServiceOperationFailed 12 "},
    {"<ServiceAdminSaveFolderReply><base><bSuccess>true</bSuccess></base></ServiceAdminSaveFolderReply>",
     "FolderCreateOrSaveReply 1 0"},
    {"<ServiceAdminDeleteServiceOrFolderReply><base><iErrorCode>13</iErrorCode></base>"
     "</ServiceAdminDeleteServiceOrFolderReply>",
     "ServiceOperationFailed 13 "},
    {"<ServiceAdminService><strName>host1</strName></ServiceAdminService>", "ServiceAdminServiceReceived host1"},
    {"<ServiceAdminFolder><strName>f1</strName></ServiceAdminFolder>", "ServiceAdminFolderReceived f1"},
    {"<ServiceConnectReply><base><iErrorCode>14</iErrorCode></base></ServiceConnectReply>",
     "ServiceConnectReplyReceived 0 14"},
    {"<ServiceAdminPerformWOLReply><base><iErrorCode>15</iErrorCode></base></ServiceAdminPerformWOLReply>",
     "ServicePerformWOLReplyReceived 0 15"},
};

// Sends every header of the table in three states and checks five things each time: the hook
// order, the one event or log line, the number of log lines, that nothing was sent in answer, and
// that the state did not move.
TEST(DispatchChain, EveryNameReachesItsOneOperationInEveryServerState)
{
    const std::string noTime = FTime(false).toCString().c_str();
    for (S::StateType state : {S::StateOffline, S::StateJoining, S::StateOnline}) {
        SCOPED_TRACE(static_cast<int>(state));
        ScriptedSession s = quietSession();
        s.session->updateState(state);
        CoreEventLog events(*s.session);
        for (const ChainCase& c : ChainCases) {
            SCOPED_TRACE(c.header);
            // Events and hook records start empty for each case, while the log book keeps growing.
            // This is why the log is compared with a line count taken just before the delivery.
            events.clear();
            s.session->clearRecords();
            const size_t linesBefore = s.book->lines().size();
            deliverAndWait(s, c.header);
            // The whole list is compared, so order and number both matter: the message is
            // received, then reported as processed with true, and only then does the session try
            // to send data. A second branch taking the same header would disturb this list or the
            // event list.
            EXPECT_EQ(s.session->records(),
                      (std::vector<std::string>{"Hook:onMessageReceived 0", "Hook:onMessageProcessed 0 true",
                                                "Hook:try2senddata"}));
            const std::string reached = c.reached;
            // A search by rfind from position 0 can only match at the start, so this asks whether
            // the text begins with "log:". Such entries must raise no event at all.
            if (reached.rfind("log:", 0) == 0) {
                EXPECT_TRUE(events.lines().empty());
                const auto lines = s.book->lines();
                ASSERT_EQ(lines.size(), linesBefore + 2);  // the received header, then the branch's line
                // Item 0 of a log line is its source, so the message text is item 1. The substr
                // call drops the four characters of "log:".
                EXPECT_EQ(lines.back().at(1), reached.substr(4));
            } else {
                std::string expected = reached;
                if (expected.rfind("JoinInfoReceived", 0) == 0) {
                    expected += noTime;
                }
                EXPECT_EQ(events.lines(), std::vector<std::string>{expected});
                // A branch that raises an event adds no log line of its own; the single new line
                // is the one written for the received header.
                EXPECT_EQ(s.book->lines().size(), linesBefore + 1);
            }
            EXPECT_EQ(s.packager->sentCount(), 0u);
            EXPECT_EQ(s.session->State(), state);
        }
    }
}

// These records have no event line to compare, and no user manager is attached. The test therefore
// looks at the processed flag and at the absence of the log line for unknown headers; the record's
// content is the same for all five names, so the name alone decides.
TEST(DispatchChain, UserManagerContentRecordsAreTaken)
{
    for (const char* name : {"GetUsersChunk", "User", "Group", "Role", "UserManagerSettings"}) {
        SCOPED_TRACE(name);
        ScriptedSession s = quietSession();
        s.session->updateState(S::StateOnline);
        deliverAndWait(s, std::string("<") + name + "><iX>1</iX></" + name + ">");
        EXPECT_EQ(s.session->countOf("Hook:onMessageProcessed 0 true"), 1u);
        EXPECT_TRUE(s.book->linesStarting("SessionManager", "An unknown XML header has been received:").empty());
    }
}

// --- Host administration and agent users over the dispatcher -----------------------

TEST(AgentUsers, TheAnnouncedCountIsBoundByTheItems)
{
    // Three items with different gaps: ann is complete, bob has neither GUID nor display name, cy
    // has no GUID. A missing display name shows as nothing after the slash in the event line.
    const std::string items = "<aryUsers><ShortUserInfo><guidUser>" + guidText(GuidA) +
                              "</guidUser><strUsername>ann</strUsername><strRealname>Ann A</strRealname>"
                              "</ShortUserInfo><ShortUserInfo><strUsername>bob</strUsername></ShortUserInfo>"
                              "<ShortUserInfo><strUsername>cy</strUsername><strRealname>Cy C</strRealname>"
                              "</ShortUserInfo></aryUsers>";
    struct Case {
        int announced;
        const char* line;
    };
    // The number of users passed on is the announced count held between 0 and the three items
    // present: 2 cuts off cy, 5 gives three, and 0 and -4 give an empty list that is still
    // reported.
    const Case cases[] = {
        {2, "MyAgentUsersReceived ann/Ann A bob/"},
        {3, "MyAgentUsersReceived ann/Ann A bob/ cy/Cy C"},
        {5, "MyAgentUsersReceived ann/Ann A bob/ cy/Cy C"},
        {0, "MyAgentUsersReceived"},
        {-4, "MyAgentUsersReceived"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        ScriptedSession s = quietSession();
        CoreEventLog events(*s.session);
        // The items stand before iNumUsers in the text, so the limit has to work although the
        // count is read after the users it applies to.
        deliverAndWait(s, "<GetMyAgentUsersReply>" + items + "<iNumUsers>" + std::to_string(c.announced) +
                              "</iNumUsers></GetMyAgentUsersReply>");
        ASSERT_EQ(events.lines(), std::vector<std::string>{c.line});
        // The checks below index the second user, which exists only in the cases that announce at
        // least two.
        if (c.announced >= 2) {
            const FList<S::ShortUserInfo>& users = events.agentUsers.at(0);
            EXPECT_EQ(users[0].guidUser, GuidA);
            EXPECT_TRUE(users[1].guidUser.isCleared());
            EXPECT_EQ(users[1].strRealname.str(), nullptr);  // an empty display name
        }
    }
}

TEST(AgentUsers, ARequestThePackagerRefusesIsNotReportedAsSent)
{
    ScriptedSession s = quietSession();
    EXPECT_TRUE(s.session->getMyAgentUsers());
    s.packager->refuseSends(true);
    EXPECT_FALSE(s.session->getMyAgentUsers());
    // Only the first request is in the list. The refused one must show as false to the caller and
    // must not appear among the sent headers.
    EXPECT_EQ(sentHeaders(*s.packager), std::vector<std::string>{"<GetMyAgentUsers><dummy>1</dummy></GetMyAgentUsers>"});
}

TEST(CustomerFields, OneToFiveOnly)
{
    ScriptedSession s = quietSession();
    for (int i = 1; i <= 5; ++i) {
        s.session->setCustomerField(i, FGStr<wchar_t>(std::wstring(L"field" + std::to_wstring(i)).c_str()));
    }
    // An index past the last field has to be dropped without touching a neighbour: field 5 still
    // reads "field5" afterwards, and reading index 6 gives an empty text.
    s.session->setCustomerField(6, FGStr<wchar_t>(L"nowhere"));
    EXPECT_EQ(narrowText(s.session->CustomerField(0)), "");
    EXPECT_EQ(narrowText(s.session->CustomerField(6)), "");
    EXPECT_EQ(narrowText(s.session->CustomerField(-1)), "");
    EXPECT_EQ(narrowText(s.session->CustomerField(1)), "field1");
    EXPECT_EQ(narrowText(s.session->CustomerField(3)), "field3");
    EXPECT_EQ(narrowText(s.session->CustomerField(5)), "field5");
    // Setting an empty text really empties the field, leaving a null buffer where "field3" was
    // before.
    s.session->setCustomerField(3, FGStr<wchar_t>());
    EXPECT_EQ(s.session->CustomerField(3).str(), nullptr);
}

// --- Log-in ------------------------------------------------------------------------------

TEST(Login, RequestsAreSentInAnyStateWithTheContextsToken)
{
    // The context is kept as an int so that the table can also hold values outside the
    // enumeration; the cast happens at the call.
    struct Case {
        int context;
        const char* token;
    };
    // Three contexts have a token of their own. Everything else, here 0, 7 and -1, is sent with
    // "Invalid Context"; the request is not refused for it.
    const Case cases[] = {{1, "UserManager"}, {2, "RemoteManager"}, {3, "Kalmo"}, {0, "Invalid Context"},
                          {7, "Invalid Context"}, {-1, "Invalid Context"}};
    ScriptedSession s = quietSession();
    // Idle is a state in which setting reads and writes are refused. A log-in does not depend on a
    // session, so it must go out even here.
    s.session->updateState(S::StateIdle);
    for (const Case& c : cases) {
        EXPECT_TRUE(s.session->loginUser(FGStr<wchar_t>(L"ann"), FGStr<wchar_t>(L"pw"), FGStr<wchar_t>(),
                                         FGStr<wchar_t>(), static_cast<FComLoginManager::LoginContext>(c.context)));
    }
    const auto headers = sentHeaders(*s.packager);
    ASSERT_EQ(headers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // No element for the empty new password and directory: the server keeps its empty defaults.
        EXPECT_EQ(headers[i], std::string("<LoginUser><strUsername>ann</strUsername><strPassword>pw</strPassword>"
                                          "<strToken>") +
                                  cases[i].token + "</strToken></LoginUser>");
    }
    // The send log shows no password.
    for (const auto& line : s.book->linesStarting("SessionManager", "Sending message: ")) {
        // Item 2 of the line is the logged header. The search includes the opening bracket of the
        // closing tag, so it matches the password as the end of an element's content.
        EXPECT_EQ(line.at(2).find("pw<"), std::string::npos) << line.at(2);
    }
}

TEST(Login, TwoAttemptsInARowSendTwoRequestsAndTheSecondsTextsAreKept)
{
    ScriptedSession s = quietSession();
    // The first attempt gives a directory and no new password, the second the reverse.
    // PendingDirectory must then be null: the second attempt replaces the kept texts as a whole,
    // and "dir1" does not survive in a field the second left empty.
    ASSERT_TRUE(s.session->loginUser(FGStr<wchar_t>(L"ann"), FGStr<wchar_t>(L"pw1"), FGStr<wchar_t>(),
                                     FGStr<wchar_t>(L"dir1"), FComLoginManager::UserManager));
    ASSERT_TRUE(s.session->loginUser(FGStr<wchar_t>(L"bob"), FGStr<wchar_t>(L"pw2"), FGStr<wchar_t>(L"new"),
                                     FGStr<wchar_t>(), FComLoginManager::Kalmo));
    EXPECT_EQ(sentHeaders(*s.packager).size(), 2u);
    const FComLoginManager& manager = s.session->LoginManager();
    EXPECT_EQ(narrowText(manager.PendingUser()), "bob");
    EXPECT_EQ(narrowText(manager.PendingPassword()), "pw2");
    EXPECT_EQ(manager.PendingDirectory().str(), nullptr);
    // Sending a request changes nothing about the log-in state; only an accepted reply does, and
    // none has been delivered.
    EXPECT_FALSE(s.session->isLoggedIn());
}

TEST(Login, EveryFieldArrivesAndARefusalKeepsAnEarlierLogin)
{
    ScriptedSession s = quietSession();
    CoreEventLog events(*s.session);
    // The role is filled beforehand so that the failed getLoginRole can be seen to leave the
    // caller's object alone instead of clearing it.
    Structs::Role mine;
    mine.strRolename = FGStr<wchar_t>(L"untouched");
    EXPECT_FALSE(s.session->isLoggedIn());
    EXPECT_FALSE(s.session->getLoginRole(mine));
    EXPECT_EQ(narrowText(mine.strRolename.Value()), "untouched");

    deliverAndWait(s, "<LoginUserReply><base><bSuccess>true</bSuccess></base><role><strRolename>admin</strRolename>"
                      "<bAllowSupport>true</bAllowSupport></role><bRestrictedAccess>true</bRestrictedAccess>"
                      "<strDisplayname>Ann A</strDisplayname><iSubError>2</iSubError><guidUser>" +
                          guidText(GuidA) + "</guidUser><strToken>RemoteManager</strToken></LoginUserReply>");
    EXPECT_TRUE(s.session->isLoggedIn());
    ASSERT_TRUE(s.session->getLoginRole(mine));
    EXPECT_EQ(narrowText(mine.strRolename.Value()), "admin");
    EXPECT_TRUE(mine.bAllowSupport.Value());
    ASSERT_EQ(events.logins.size(), 1u);
    const S::UserLoginReplyArg& ok = events.logins[0];
    EXPECT_TRUE(ok.bSuccess);
    // The accepted reply has no iErrorCode element, so 0 is the default. The sub error 2 is passed
    // on although the log-in succeeded.
    EXPECT_EQ(ok.iErrorCode, 0);
    EXPECT_EQ(ok.iSubError, 2);
    EXPECT_EQ(narrowText(ok.role.strRolename.Value()), "admin");
    EXPECT_EQ(narrowText(ok.strDisplayname), "Ann A");
    EXPECT_EQ(ok.context, FComLoginManager::RemoteManager);
    EXPECT_EQ(ok.guidUser, GuidA);
    EXPECT_TRUE(ok.bRestrictedAccess);

    struct Token {
        const char* xml;
        FComLoginManager::LoginContext context;
    };
    // The token is compared with exact letter case: "remotemanager" yields Invalid, and so does a
    // reply without a token element.
    const Token tokens[] = {{"<strToken>Kalmo</strToken>", FComLoginManager::Kalmo},
                            {"<strToken>remotemanager</strToken>", FComLoginManager::Invalid},
                            {"", FComLoginManager::Invalid}};
    // Each refusal carries the role guest. If a refusal stored its role or cleared the flag, the
    // checks after the loop would find guest, or no log-in, instead of admin.
    for (const Token& t : tokens) {
        deliverAndWait(s, std::string("<LoginUserReply><base><iErrorCode>17</iErrorCode></base>"
                                      "<role><strRolename>guest</strRolename></role><iSubError>4</iSubError>") +
                              t.xml + "</LoginUserReply>");
        EXPECT_EQ(events.logins.back().context, t.context);
        EXPECT_FALSE(events.logins.back().bSuccess);
        EXPECT_EQ(events.logins.back().iErrorCode, 17);
        EXPECT_EQ(events.logins.back().iSubError, 4);
    }
    // The refusals leave the earlier log-in and its role.
    EXPECT_TRUE(s.session->isLoggedIn());
    ASSERT_TRUE(s.session->getLoginRole(mine));
    EXPECT_EQ(narrowText(mine.strRolename.Value()), "admin");
}

// A subscriber sees the outcome of the reply it is told about.
TEST(Login, TheStateIsUpdatedBeforeTheEvent)
{
    // Asks the session for its log-in state from inside the event. If the event were raised before
    // the state was stored, seen would stay false. The probe is declared before the session and so
    // outlives it.
    struct Probe {
        bool seen = false;
        void Reply_(S* session, S::UserLoginReplyArg&) { seen = session->isLoggedIn(); }
    } probe;
    ScriptedSession s = quietSession();
    s.session->UserLoginReply.add(new S::UserLoginReplyDelegate<Probe>(&probe, &Probe::Reply_));
    deliverAndWait(s, "<LoginUserReply><base><bSuccess>true</bSuccess></base></LoginUserReply>");
    EXPECT_TRUE(probe.seen);
    // Passes a newly made delegate for the same object and method, so the removal counts on
    // delegates comparing by what they call and not by their address.
    s.session->UserLoginReply.remove(new S::UserLoginReplyDelegate<Probe>(&probe, &Probe::Reply_));
}

// --- Who owns a setting read's delegate -----------------------------------------------------

struct TrackedDelegate : S::SettingDelegate {
    // The counters are borrowed, not owned. They must outlive every delegate, including those the
    // session still holds when it ends.
    explicit TrackedDelegate(std::atomic<int>* calls, std::atomic<int>* deaths) : m_calls(calls), m_deaths(deaths) {}
    // Clones add to the same counter, so a copy made and dropped inside the session would show up
    // as an additional death.
    ~TrackedDelegate() override { ++*m_deaths; }
    int ParamCount() const override { return 3; }
    bool operator!() const override { return false; }
    void* Object() const override { return nullptr; }
    void operator()(S*, const wchar_t*, const wchar_t*) const override { ++*m_calls; }
    TrackedDelegate* clone() const override { return new TrackedDelegate(m_calls, m_deaths); }
    // Identity only: two delegates with the same counters are still different. Removing one read
    // can therefore not hit another by equality.
    bool operator==(const S::SettingDelegate& other) const override { return &other == this; }
    std::atomic<int>* m_calls;
    std::atomic<int>* m_deaths;
};

TEST(SettingReads, ARefusalLeavesTheDelegateAFailedSendDeletesOnlyItsOwnRead)
{
    // Declared before the session, so they are destroyed after it and remain valid if the session
    // deletes a pending delegate at its end.
    std::atomic<int> calls{0}, deaths{0};
    ScriptedSession s = quietSession();
    std::unique_ptr<S::SettingDelegate> delegate(new TrackedDelegate(&calls, &deaths));
    for (S::StateType state : {S::StateIdle, S::StateOffline, S::StateJoining, S::StateLeaving}) {
        s.session->updateState(state);
        EXPECT_FALSE(s.session->loadSetting(L"k", delegate));
        EXPECT_FALSE(s.session->loadSetting(0, L"k", delegate));
        // In a state that refuses the read, the unique_ptr given by reference must not be moved
        // from. The same delegate passes through eight refused reads here, and the death count is
        // still 0 after the loop.
        EXPECT_NE(delegate.get(), nullptr);
        EXPECT_FALSE(s.session->saveSetting(L"k", L"v"));
        EXPECT_FALSE(s.session->saveSetting(0, L"k", L"v"));
        EXPECT_FALSE(s.session->saveLogInformation(1, L"i"));
    }
    EXPECT_EQ(s.packager->sentCount(), 0u);
    EXPECT_EQ(deaths.load(), 0);

    // Online is the state in which the same calls are accepted, so from here on a false result
    // comes from the packager and no longer from the state check.
    s.session->updateState(S::StateOnline);
    // Two reads of the name by others, one with a delegate and one without.
    std::unique_ptr<S::SettingDelegate> other(new TrackedDelegate(&calls, &deaths));
    std::unique_ptr<S::SettingDelegate> none;
    ASSERT_TRUE(s.session->loadSetting(L"k", other));
    ASSERT_TRUE(s.session->loadSetting(L"k", none));
    EXPECT_EQ(other.get(), nullptr);  // moved into the pending read

    s.packager->refuseSends(true);
    // The state check passes, so the session takes the delegate before the send fails. It then has
    // to remove exactly this read: the pointer is empty and one delegate has died, while the two
    // earlier reads of the same name "k" stay pending.
    EXPECT_FALSE(s.session->loadSetting(L"k", delegate));
    EXPECT_EQ(delegate.get(), nullptr);
    EXPECT_EQ(deaths.load(), 1);
    std::unique_ptr<S::SettingDelegate> empty;
    EXPECT_FALSE(s.session->loadSetting(0, L"k", empty));
    EXPECT_FALSE(s.session->saveSetting(L"k", L"v"));
    EXPECT_FALSE(s.session->saveSetting(0, L"k", L"v"));
    EXPECT_FALSE(s.session->saveLogInformation(1, L"i"));
    s.packager->refuseSends(false);

    // The two earlier reads are still there: two replies serve them in order.
    const std::string reply = "<SessionLoadSettingReply><base><bSuccess>true</bSuccess></base><strKey>k</strKey>"
                              "<strSetting>v</strSetting></SessionLoadSettingReply>";
    deliverAndWait(s, reply);
    // The call came from the delegate in other. The refused one was already deleted, which
    // accounts for the first death; the second death follows from serving this exact-name read.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(deaths.load(), 2);  // served exactly, so removed
    deliverAndWait(s, reply);     // the read without a delegate
    deliverAndWait(s, reply);     // nothing left
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace

