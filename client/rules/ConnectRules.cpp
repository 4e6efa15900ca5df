/*
 * Decides what a connection attempt shows and does next, without touching a window or a connection
 * itself. An error reason is first mapped to a constant row, and the row is then turned into a
 * report through the caller's text lookup. Status line and time-out are computed from the elapsed
 * time passed in, so no clock is read here. The remaining functions judge a typed session number,
 * shorten a date format and classify refused logins.
 */
#include "ConnectRules.h"

#include "SessionNumberText.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace FSpace::Client {

namespace {

// Stands in for the table's reason 2 row once a password was typed, so the user reads that it was
// wrong rather than that one is needed.
constexpr ErrorReasonRow InvalidPassword{2, "ERROR_INVALIDPASSWORD", "ERROR_HINT_INVALIDPASSWORD", true,
                                         ErrorAction::CancelAskPassword};
constexpr ErrorReasonRow Fallback{0, nullptr, nullptr, false, ErrorAction::Cancel};

// Each reason has one row, so the order does not matter. Reason 9 has no error key, which makes
// the description the lookup key, while its hint is fixed.
constexpr std::array<ErrorReasonRow, 8> Rows{{
    {1, "VIEWERCLIENT_ERROR_INVALIDID", "ERROR_HINT_INVALIDSESSIONID", false, ErrorAction::CancelFocusNumber},
    {2, "ERROR_PASSWORDREQUIRED", "ERROR_HINT_PASSWORDREQUIRED", true, ErrorAction::CancelAskPassword},
    {3, "ERROR_PASSWORDREQUIRED", "ERROR_HINT_PASSWORDREQUIRED", true, ErrorAction::CancelAskPassword},
    {5, "VIEWERCLIENT_ERROR_SESSIONFULL", "ERROR_HINT_SESSIONFULL", false, ErrorAction::Cancel},
    {9, nullptr, "ERROR_HINT_SESSIONLOCKED", false, ErrorAction::Cancel},
    {14, "PERMDLG_PM_LOGINFAILED", nullptr, false, ErrorAction::Cancel},
    {23, "ERROR_INVALIDTIME", "ERROR_HINT_INVALIDTIME", false, ErrorAction::WaitForReservedSession},
    {25, "ERROR_PARTICIPANTALREADYINSESSION", "ERROR_HINT_PARTICIPANTALREADYINSESSION", false,
     ErrorAction::WaitForReservedSession},
}};

}  // namespace

std::string connectingStatusText(std::chrono::milliseconds elapsed, const std::string& connectingText,
                                 const std::string& connectTimeText, const DocumentTiming& timing)
{
    if (elapsed < timing.elapsedShownFrom)
        return connectingText;
    const float seconds = float(elapsed.count()) / 1000.0f;
    char number[32];
    // The format rounds and pads to two places: 5600 ms gives " 6", which after the added blank
    // leaves two blanks before the digit.
    std::snprintf(number, sizeof number, "%2.0f", double(seconds));
    std::string text = connectingText;
    text += ' ';
    text += connectTimeText;
    text += ' ';
    text += number;
    text += " sec";
    return text;
}

// "dddd, d MMMM yyyy" becomes "d MMM yyyy"; "d MMMM, dddd" becomes "d MMM" after the final trim.
std::string mediumDateFormat(const std::string& longFormat)
{
    std::string out;
    bool quoted = false;
    for (size_t at = 0; at < longFormat.size();) {
        const char c = longFormat[at];
        if (c == '\'') {
            // A doubled quote flips the flag twice, so the quoted state is the same after it as
            // before.
            quoted = !quoted;
            out += c;
            ++at;
            continue;
        }
        if (!quoted && longFormat.compare(at, 4, "dddd") == 0) {
            at += 4;
            while (at < longFormat.size() && (longFormat[at] == ',' || longFormat[at] == ' '))
                ++at;
            continue;
        }
        if (!quoted && longFormat.compare(at, 4, "MMMM") == 0) {
            out += "MMM";
            at += 4;
            continue;
        }
        out += c;
        ++at;
    }
    // A weekday at the end leaves its separator behind.
    while (!out.empty() && (out.back() == ',' || out.back() == ' '))
        out.pop_back();
    return out;
}

bool connectTimedOut(std::chrono::milliseconds elapsed, const DocumentTiming& timing)
{
    // Exactly the time-out is still in time; one millisecond more is not.
    return elapsed > timing.connectTimeout;
}

bool isJoinableSessionNumber(const std::string& number)
{
    if (number.empty())
        return false;
    // The bridge's own reading: a reservation text begins with a lower-case
    // "r"; otherwise the leading digits are a signed 32-bit number, and one
    // out of that range is taken as 0 too.
    const SessionNumberText parsed = parseSessionNumberText(std::wstring(number.begin(), number.end()));
    return !parsed.reservationId.empty() || parsed.sessionId > 0;
}

const ErrorReasonRow& errorReasonRow(int32_t reason, bool passwordTyped)
{
    // Must come before the search, which would otherwise find the table's own row for reason 2.
    if (reason == 2 && passwordTyped)
        return InvalidPassword;
    for (const ErrorReasonRow& row : Rows)
        if (row.reason == reason)
            return row;
    return Fallback;
}

ErrorReport errorReportFor(int32_t reason, const std::string& description, bool passwordTyped,
                           const std::function<std::string(const std::string& key)>& text)
{
    const ErrorReasonRow& row = errorReasonRow(reason, passwordTyped);
    ErrorReport report;
    report.action = row.action;
    if (row.reportsReason)
        report.reason = reason;
    report.error = row.errorKey ? text(row.errorKey) : (description.empty() ? std::string() : text(description));
    if (row.hintKey)
        report.hint = text(row.hintKey);
    // Replaces both texts, so a specific hint does not end up under the general error. Reason 9
    // without a description loses its "locked" hint this way; action and reason stay as the row
    // set them.
    if (report.error.empty()) {
        report.error = text("ERROR_CONNECTING");
        report.hint = text("ERROR_HINT_CONNECTING");
    }
    return report;
}

std::string loginFailureKey(uint32_t reason)
{
    if (reason >= 1 && reason <= 8)
        return "UM_LOGIN_ERROR13_" + std::to_string(reason);
    return "UM_LOGIN_ERROR";
}

bool loginFailureAsksPasswordChange(uint32_t reason)
{
    return reason == 7 || reason == 8;
}

}  // namespace FSpace::Client
