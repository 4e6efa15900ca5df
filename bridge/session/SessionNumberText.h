#pragma once

// The session numbers a participant is given as text: on the command line
// or in the invitation ("12345", or a reservation number "r4711"), and in
// the server's redirect ("4711@server").
//
// Threads: any; the functions keep no state.

#include <cstdint>
#include <string>
#include <string_view>

namespace FSpace {

// The value of the leading decimal digits; 0 when the text does not begin
// with one. A value above 2,147,483,647 gives 0 and is logged.
int32_t sessionNumberOf(std::wstring_view text);

// What a participant's session number text asks for: a reservation number
// (the whole text, "r" included) or a session number.
struct SessionNumberText {
    // -1 when the text is a reservation number.
    int32_t sessionId = -1;
    std::wstring reservationId;
};
SessionNumberText parseSessionNumberText(std::wstring_view text);

// The server's redirect: a session number, then optionally "@" and the
// server (everything after the first "@", possibly empty).
struct RedirectTarget {
    int32_t sessionId = 0;
    bool serverGiven = false;
    std::wstring server;
};
RedirectTarget parseRedirectText(std::wstring_view text);

}  // namespace FSpace
