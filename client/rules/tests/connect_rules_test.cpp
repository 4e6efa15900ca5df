/*
 * Checks the rules around connecting: the status text and time-out, which session numbers may be
 * joined, what is reported and done for each error reason, the keys for failed logins and the
 * shortening of date formats. The functions under test take durations, keys and a text lookup as
 * arguments, so no clock, session or language file is needed. A marker lookup returns the key
 * itself with a colon, which lets the tables show which key was chosen.
 */
#include "ConnectRules.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace FSpace::Client;
using std::chrono::milliseconds;

// The marker language: every key's text is the key and a colon, but "16"
// and "EMPTY" have none.
std::string marker(const std::string& key)
{
    // An empty text plays the part of a key that has no translation, which is what sends the error
    // report to its fallback.
    if (key == "16" || key == "EMPTY")
        return "";
    return key + ":";
}

TEST(ConnectStatus, ElapsedSecondsFromFiveOn)
{
    const std::string connecting = marker("WINDOW_MAC_SESSION_STATE_CONNECTING");
    const std::string time = marker("SESSION_LIST_CLIENT_CONNTIME");
    // Below five seconds the status stands alone. From 5000 ms on the whole seconds follow, padded
    // to two places, hence the two spaces before the 5; 42400 ms reads 42.
    EXPECT_EQ(connectingStatusText(milliseconds(0), connecting, time), "WINDOW_MAC_SESSION_STATE_CONNECTING:");
    EXPECT_EQ(connectingStatusText(milliseconds(4900), connecting, time), "WINDOW_MAC_SESSION_STATE_CONNECTING:");
    EXPECT_EQ(connectingStatusText(milliseconds(5000), connecting, time),
              "WINDOW_MAC_SESSION_STATE_CONNECTING: SESSION_LIST_CLIENT_CONNTIME:  5 sec");
    EXPECT_EQ(connectingStatusText(milliseconds(42400), connecting, time),
              "WINDOW_MAC_SESSION_STATE_CONNECTING: SESSION_LIST_CLIENT_CONNTIME: 42 sec");
    // The threshold comes from the timing argument. With 50 ms the time is shown at 60 ms already,
    // as 0 whole seconds.
    DocumentTiming fast;
    fast.elapsedShownFrom = milliseconds(50);
    EXPECT_EQ(connectingStatusText(milliseconds(60), connecting, time, fast),
              "WINDOW_MAC_SESSION_STATE_CONNECTING: SESSION_LIST_CLIENT_CONNTIME:  0 sec");
}

TEST(ConnectStatus, TimeOutOnlyPastSixtySeconds)
{
    // The limit itself does not count as timed out; one millisecond more does.
    EXPECT_FALSE(connectTimedOut(milliseconds(60000)));
    EXPECT_TRUE(connectTimedOut(milliseconds(60001)));
    DocumentTiming fast;
    fast.connectTimeout = milliseconds(200);
    EXPECT_TRUE(connectTimedOut(milliseconds(201), fast));
}

TEST(SessionNumber, DigitsWorthMoreThanZeroOrAReservation)
{
    // Leading digits are read and the rest is ignored, so 12x counts as 12. A lower-case r at the
    // start marks a reservation, whatever follows. Leading zeros do not count towards the size:
    // the largest accepted value is 2147483647, however it is padded.
    for (const char* valid : {"123", "12x", "r7f", "r", "007", "1", "2147483647", "0002147483647x"})
        EXPECT_TRUE(isJoinableSessionNumber(valid)) << valid;
    // An upper-case "R" and a number past the bridge's range would be read as
    // 0 as well.
    for (const char* invalid : {"", "abc", "R", "R12", "0", "000", "x12", " 12", "-1", ":", "2147483648", "9999999999999",
                                "99999999999999999999999", "99999999999999999999999x"})
        EXPECT_FALSE(isJoinableSessionNumber(invalid)) << invalid;
}

// One row of the error table: the first three fields go in, the others are the expected report.
struct ReasonCase {
    int32_t reason;
    bool passwordTyped;
    const char* description;
    std::string error;
    std::string hint;
    // Set in the password rows, 2 and 3, and empty in the others.
    std::optional<int32_t> reportReason;
    ErrorAction action;
};

class ReasonTable : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTable, TextsAndAction)
{
    const ReasonCase& c = GetParam();
    const ErrorReport report = errorReportFor(c.reason, c.description, c.passwordTyped, marker);
    EXPECT_EQ(report.error, c.error);
    EXPECT_EQ(report.hint, c.hint);
    EXPECT_EQ(report.reason, c.reportReason);
    EXPECT_EQ(report.action, c.action);
}

// For reason 2 the typed password decides between invalid and required, while reason 3 says
// required even after one was typed. Reason 9 takes its error text from the description but has a
// hint of its own. When that description has no text, the fallback replaces error and hint
// together, so the hint for a locked session does not appear beside the connecting error. Reason
// 14 ignores the description.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReasonTable,
    testing::Values(
        ReasonCase{1, false, "x", "VIEWERCLIENT_ERROR_INVALIDID:", "ERROR_HINT_INVALIDSESSIONID:", {},
                   ErrorAction::CancelFocusNumber},
        ReasonCase{2, true, "x", "ERROR_INVALIDPASSWORD:", "ERROR_HINT_INVALIDPASSWORD:", 2,
                   ErrorAction::CancelAskPassword},
        ReasonCase{2, false, "x", "ERROR_PASSWORDREQUIRED:", "ERROR_HINT_PASSWORDREQUIRED:", 2,
                   ErrorAction::CancelAskPassword},
        ReasonCase{3, true, "x", "ERROR_PASSWORDREQUIRED:", "ERROR_HINT_PASSWORDREQUIRED:", 3,
                   ErrorAction::CancelAskPassword},
        ReasonCase{5, false, "x", "VIEWERCLIENT_ERROR_SESSIONFULL:", "ERROR_HINT_SESSIONFULL:", {},
                   ErrorAction::Cancel},
        ReasonCase{9, false, "ERROR_SESSIONLOCKED", "ERROR_SESSIONLOCKED:", "ERROR_HINT_SESSIONLOCKED:", {},
                   ErrorAction::Cancel},
        ReasonCase{14, false, "anything", "PERMDLG_PM_LOGINFAILED:", "", {}, ErrorAction::Cancel},
        ReasonCase{23, false, "x", "ERROR_INVALIDTIME:", "ERROR_HINT_INVALIDTIME:", {},
                   ErrorAction::WaitForReservedSession},
        ReasonCase{25, false, "x", "ERROR_PARTICIPANTALREADYINSESSION:", "ERROR_HINT_PARTICIPANTALREADYINSESSION:",
                   {}, ErrorAction::WaitForReservedSession},
        // Every other reason: the description is the key, no hint.
        ReasonCase{7, false, "ERROR_REFUSED", "ERROR_REFUSED:", "", {}, ErrorAction::Cancel},
        // A key without text, or none, falls back to the connecting error.
        ReasonCase{7, false, "16", "ERROR_CONNECTING:", "ERROR_HINT_CONNECTING:", {}, ErrorAction::Cancel},
        ReasonCase{9, false, "", "ERROR_CONNECTING:", "ERROR_HINT_CONNECTING:", {}, ErrorAction::Cancel},
        ReasonCase{42, false, "EMPTY", "ERROR_CONNECTING:", "ERROR_HINT_CONNECTING:", {}, ErrorAction::Cancel}));

TEST(ReasonTable, RowsForEveryListedReason)
{
    for (int32_t reason : {1, 2, 3, 5, 9, 14, 23, 25})
        EXPECT_EQ(errorReasonRow(reason, false).reason, reason);
    // Row 0 serves the reasons without a row of their own, so the returned row's reason need not
    // equal the one asked for.
    for (int32_t reason : {-1, 0, 4, 6, 16, 24, 100})
        EXPECT_EQ(errorReasonRow(reason, false).reason, 0) << reason;
}

TEST(LoginFailure, KeysAndPasswordChange)
{
    // Reasons 1 to 8 have their own text, 7 for example UM_LOGIN_ERROR13_7, and of these 7 and 8
    // ask for a new password.
    for (uint32_t reason = 1; reason <= 8; ++reason) {
        EXPECT_EQ(loginFailureKey(reason), "UM_LOGIN_ERROR13_" + std::to_string(reason));
        EXPECT_EQ(loginFailureAsksPasswordChange(reason), reason == 7 || reason == 8) << reason;
    }
    // Both sides of the range fall back to the general key. The largest unsigned value shows that
    // it is not taken for a small or negative number.
    for (uint32_t reason : {0u, 9u, 13u, 0xffffffffu}) {
        EXPECT_EQ(loginFailureKey(reason), "UM_LOGIN_ERROR");
        EXPECT_FALSE(loginFailureAsksPasswordChange(reason));
    }
}

// A long date format becomes its medium form: no weekday, the month's name
// abbreviated, quoted text kept.
TEST(ReservationDate, MediumFormatFromTheLongOne)
{
    // The weekday goes together with the separator that tied it to the date, whether it stands
    // first or last, so no stray comma or space remains. Letters inside quotes are literal text
    // and are not read as a weekday or month.
    const std::pair<const char*, const char*> cases[] = {
        {"dddd, MMMM d, yyyy", "MMM d, yyyy"},        // en_US
        {"dddd d MMMM yyyy", "d MMM yyyy"},           // en_GB, fr_FR
        {"dddd, d. MMMM yyyy", "d. MMM yyyy"},        // de_DE
        {"yyyy'年'M'月'd'日'dddd", "yyyy'年'M'月'd'日'"},  // a weekday at the end
        {"d MMMM yyyy, dddd", "d MMM yyyy"},
        {"'dddd MMMM' d MMM yyyy", "'dddd MMMM' d MMM yyyy"},
        {"dd.MM.yyyy", "dd.MM.yyyy"},
    };
    for (const auto& [longFormat, medium] : cases)
        EXPECT_EQ(mediumDateFormat(longFormat), medium) << longFormat;
}

}  // namespace
