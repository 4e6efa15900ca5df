// What the join and create form decides while it connects: the status line,
// the time-out, which session numbers may be joined, and how each error
// reason of the session becomes texts and an action.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace FSpace::Client {

// The document's periods. The shipped values are the defaults; tests shorten
// them.
struct DocumentTiming {
    std::chrono::milliseconds statusTick{1000};
    std::chrono::milliseconds connectTimeout{60000};
    std::chrono::milliseconds elapsedShownFrom{5000};
    std::chrono::milliseconds quitAfterFailedJoin{1500};
    std::chrono::milliseconds quitAfterRefusedAccess{3000};
    std::chrono::milliseconds quitAfterReboot{1000};
    std::chrono::milliseconds rebootWait{1000};
    std::chrono::milliseconds sleepWindow{35000};
    // One second of the remote-access confirmation's countdown.
    std::chrono::milliseconds confirmationTick{1000};
};

// The status line `elapsed` into a connection: the connecting text alone,
// from `timing.elapsedShownFrom` on followed by the time text and the whole
// seconds ("%2.0f sec").
std::string connectingStatusText(std::chrono::milliseconds elapsed, const std::string& connectingText,
                                 const std::string& connectTimeText,
                                 const DocumentTiming& timing = DocumentTiming());
// The connection has taken longer than the time-out.
bool connectTimedOut(std::chrono::milliseconds elapsed, const DocumentTiming& timing = DocumentTiming());

// A session number the bridge may be given: leading digits worth from 1 to
// 2,147,483,647, or a reservation text ("r…"). Anything else would reach the
// bridge as 0, which opens a new session with the joining user as its
// moderator.
bool isJoinableSessionNumber(const std::string& number);

// What the form does with an error reason.
enum class ErrorAction {
    Cancel,                  // idle form with the texts
    CancelFocusNumber,       // the same, the session-number field focused
    CancelAskPassword,       // the session is kept; the password field asks
    WaitForReservedSession,  // connecting look, texts shown, time-out suspended
};

struct ErrorReasonRow {
    int32_t reason = 0;  // 0: every reason without a row of its own
    const char* errorKey = nullptr;  // null: the description is the key
    const char* hintKey = nullptr;   // null: no hint
    bool reportsReason = false;      // the report carries "reason" (kept session)
    ErrorAction action = ErrorAction::Cancel;
};

struct ErrorReport {
    std::string error;
    std::string hint;
    std::optional<int32_t> reason;
    ErrorAction action = ErrorAction::Cancel;
};

// The row of a reason; the fallback row for reasons without one. Reason 2
// picks its texts by whether a password was typed.
const ErrorReasonRow& errorReasonRow(int32_t reason, bool passwordTyped);

// The texts of a reason: keys looked up with `text` (empty: the key has no
// text). An error key with no text, or a description that is none, gives
// "ERROR_CONNECTING" with "ERROR_HINT_CONNECTING".
ErrorReport errorReportFor(int32_t reason, const std::string& description, bool passwordTyped,
                           const std::function<std::string(const std::string& key)>& text);

// The medium date form of a locale's long date format (Qt's "d", "M", "y"
// letters): its weekday ("dddd", with the separators after it) left out and
// its month's name abbreviated ("MMMM" to "MMM"). Quoted text stays as it is.
std::string mediumDateFormat(const std::string& longFormat);

// The language key of a refused login's sub-error: "UM_LOGIN_ERROR13_1" to
// "_8", else "UM_LOGIN_ERROR".
std::string loginFailureKey(uint32_t reason);
// Reasons 7 and 8 ask for a new password.
bool loginFailureAsksPasswordChange(uint32_t reason);

}  // namespace FSpace::Client
