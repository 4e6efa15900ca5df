#pragma once

// The invitation text a moderator sends: a template whose placeholders are
// filled with the session's number, password, coded number, links and
// customer fields.

#include "FTypeString.h"

namespace FSpace {

class FComSession;

class FComMailMessage {
public:
    // Largest invitation text, in characters. Inserted texts are themselves
    // filled by the later steps, so values that repeat later placeholders
    // (customer fields and URL bases come from the server) could otherwise
    // multiply the text without bound.
    static constexpr long MaxInvitationLength = 1L << 20;

    // Fills `body` into `out` and returns true. `subject` is not used (the
    // caller puts it into the mail); null templates count as empty, and
    // `sessionNumber` null means the session's own number. False, `out`
    // untouched, only when the text would grow past MaxInvitationLength.
    // Runs on the caller's thread and reads the session through its accessors.
    static bool prepareInvitationMessage(FComSession* session, FGStr<wchar_t>& out, const wchar_t* subject,
                                         const wchar_t* body, const wchar_t* clientUrl, const wchar_t* webClientUrl,
                                         const wchar_t* sessionInfoUrl, const wchar_t* sessionNumber);

    // The session number text narrowed, escaped with "-" and its check value,
    // widened again; empty for an empty text.
    static FGStr<wchar_t> codedSessionNumber(const wchar_t* sessionNumber);
};

}  // namespace FSpace
