// Error-to-message mapping: every row of the action and code tables as one
// table of cases, and the keys appended to what the record holds.

#include <gtest/gtest.h>

#include <string>

#include "FErrorController.h"
#include "FRecordingWindowManager.h"

using namespace FSpace;

namespace {

// One row of the mapping. The action, reason, code and askedBefore go into the call; key, hint,
// mode and askedAfter are what must come out. The action is a plain int so that rows can hold
// values outside the known actions, such as -1 and 7, which the test casts at the call.
struct Case {
    int action;
    int reason;
    int code;
    bool askedBefore;
    // An empty key or hint means that the call adds no text there. It must still return true, as
    // the row with reason 22 and code 4 shows.
    const char* key;
    const char* hint;
    int mode;
    // Codes 2 and 3 under action 1 turn the flag from false to true. In the other rows it comes
    // out as it went in, so a flag that is already set stays set.
    bool askedAfter;
};

// Written from the mapping's two tables; reason and code are arbitrary where
// the row does not depend on them.
const Case kCases[] = {
    {0, 5, 7, false, "ERROR_RESERVATIONNOTFOUND", "ERROR_HINT_RESERVATIONNOTFOUND", 2, false},
    {2, 0, 0, false, "ERROR_RECONNECTING", "ERROR_HINT_RECONNECTING", 3, false},
    {3, 0, 0, true, "ERROR_CONNECTION_LOST", "ERROR_HINT_CONNECTION_LOST", 0, true},
    {7, 1, 2, false, "VIEWER_ERROR_UNKNOWN", "", 0, false},
    {-1, 0, 0, false, "VIEWER_ERROR_UNKNOWN", "", 0, false},
    {1, 0, -2, false, "ERROR_INVALIDSESSIONID", "ERROR_HINT_INVALIDSESSIONID", 0, false},
    {1, 0, 1, false, "ERROR_INVALIDSESSIONID", "ERROR_HINT_INVALIDSESSIONID", 0, false},
    {1, 0, 2, false, "ERROR_PASSWORDREQUIRED", "ERROR_HINT_PASSWORDREQUIRED", 4, true},
    {1, 0, 2, true, "ERROR_INVALIDPASSWORD", "ERROR_HINT_INVALIDPASSWORD", 4, true},
    {1, 0, 3, false, "ERROR_PASSWORDREQUIRED", "ERROR_HINT_PASSWORDREQUIRED", 4, true},
    {1, 0, 3, true, "ERROR_PASSWORDREQUIRED", "ERROR_HINT_PASSWORDREQUIRED", 4, true},
    {1, 23, 4, false, "ERROR_INVALIDTIME", "ERROR_HINT_INVALIDTIME", 0, false},
    {1, 22, 4, false, "", "", 0, false},
    {1, 0, 4, false, "", "", 0, false},
    {1, 0, 5, false, "ERROR_SESSIONFULL", "ERROR_HINT_SESSIONFULL", 0, false},
    {1, 0, 8, false, "ERROR_INSTANCELOCKED", "ERROR_HINT_INSTANCELOCKED", 0, false},
    {1, 0, 9, false, "ERROR_RESERVATIONNOTFOUND", "ERROR_HINT_RESERVATIONNOTFOUND", 0, false},
    {1, 0, 10, false, "ERROR_INTERNAL10", "ERROR_HINT_INTERNAL", 0, false},
    {1, 0, 11, false, "ERROR_INTERNAL11", "ERROR_HINT_INTERNAL", 0, false},
    {1, 0, 12, false, "ERROR_INTERNAL12", "ERROR_HINT_INTERNAL", 0, false},
    {1, 4, 16, false, "ERROR_SESSIONLOCKED", "ERROR_HINT_SESSIONLOCKED", 0, false},
    {1, 3, 16, false, "", "", 0, false},
    {1, 0, 22, false, "ERROR_UPDATEIMPOSSIBLE", "ERROR_HINT_UPDATEIMPOSSIBLE", 0, false},
    {1, 0, 24, false, "ERROR_MEDIASERVERNOTSUPPORTED", "ERROR_HINT_MEDIASERVERNOTSUPPORTED", 0, false},
    {1, 0, 25, false, "ERROR_PARTICIPANTALREADYINSESSION", "ERROR_HINT_PARTICIPANTALREADYINSESSION", 0, false},
    {1, 0, 26, false, "ERROR_CONNECTING", "ERROR_HINT_CONNECTING", 0, false},
    {1, 0, -3, false, "ERROR_CONNECTING", "ERROR_HINT_CONNECTING", 0, false},
    {1, -1, -1, true, "ERROR_CONNECTING", "ERROR_HINT_CONNECTING", 0, true},
    {1, 0, 0, false, "ERROR_CONNECTING", "ERROR_HINT_CONNECTING", 0, false},
};

TEST(ErrorController, EveryRowOfBothTables)
{
    for (const Case& c : kCases) {
        FErrorController::sErrorDesc desc;
        // No row expects mode 9, so a path that forgets to write the mode fails here instead of
        // passing on a leftover 0.
        desc.iMode = 9;
        // A fresh copy for each row: the call writes to the flag, and one row's result must not
        // reach the next.
        bool asked = c.askedBefore;
        EXPECT_TRUE(FErrorController::getErrorDescription(static_cast<FErrorController::ErrorAction>(c.action),
                                                          c.reason, c.code, desc, asked));
        // Names the row in a failure message. The two rows for code 2 both read "action 1 reason 0
        // code 2"; the expected key in the message tells them apart.
        const std::string where = "action " + std::to_string(c.action) + " reason " + std::to_string(c.reason) +
                                  " code " + std::to_string(c.code);
        // The three inputs are copied into the record even when the row maps to the unknown-error
        // key or to no key.
        EXPECT_EQ(desc.eAction, c.action) << where;
        EXPECT_EQ(desc.iReason, c.reason) << where;
        EXPECT_EQ(desc.iCode, c.code) << where;
        EXPECT_EQ(FTest::FRecordingWindowManager::narrow(desc.strDescription), c.key) << where;
        EXPECT_EQ(FTest::FRecordingWindowManager::narrow(desc.strHint), c.hint) << where;
        EXPECT_EQ(desc.iMode, c.mode) << where;
        EXPECT_EQ(asked, c.askedAfter) << where;
    }
}

TEST(ErrorController, APasswordAskedTwiceWithOneFlagIsThenInvalid)
{
    // The flag is the memory between the two calls: the first finds it false and sets it, the
    // second finds it true and picks the other key.
    bool asked = false;
    FErrorController::sErrorDesc first;
    // A second record is needed because keys are appended: reusing the first would give
    // "ERROR_PASSWORDREQUIREDERROR_INVALIDPASSWORD".
    FErrorController::sErrorDesc second;
    FErrorController::getErrorDescription(FErrorController::eaSessionError, 0, 2, first, asked);
    FErrorController::getErrorDescription(FErrorController::eaSessionError, 0, 2, second, asked);
    EXPECT_EQ(FTest::FRecordingWindowManager::narrow(first.strDescription), "ERROR_PASSWORDREQUIRED");
    EXPECT_EQ(FTest::FRecordingWindowManager::narrow(second.strDescription), "ERROR_INVALIDPASSWORD");
}

TEST(ErrorController, KeysAreAppendedToWhatTheRecordHolds)
{
    FErrorController::sErrorDesc desc;
    // Callers that want the bare key have to pass a record with empty strings, since nothing
    // clears them first.
    desc.strDescription = L"PREFIX_";
    desc.strHint = L"HINT_";
    bool asked = false;
    FErrorController::getErrorDescription(FErrorController::eaSessionError, 0, 12, desc, asked);
    EXPECT_EQ(FTest::FRecordingWindowManager::narrow(desc.strDescription), "PREFIX_ERROR_INTERNAL12");
    EXPECT_EQ(FTest::FRecordingWindowManager::narrow(desc.strHint), "HINT_ERROR_HINT_INTERNAL");
}

}  // namespace
