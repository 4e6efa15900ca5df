#pragma once

// Turns an error of the session stack (action, reason, code) into the keys of
// the texts the user sees and the kind of dialog that shows them.
//
// Threads: stateless; any thread. The only shared state is the caller's
// password-asked flag.

#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

class FErrorController {
public:
    enum ErrorAction : int32_t {
        // An invitation text that could not be read.
        eaJoinText = 0,
        // A session or join error, detailed by reason and code.
        eaSessionError = 1,
        // The connection is being re-established.
        eaReconnecting = 2,
        // The connection was lost.
        eaConnectionLost = 3,
    };

    // Dialog kinds.
    enum : int32_t { dkModal = 0, dkModalJoinText = 2, dkModeless = 3, dkNone = 4 };

    struct sErrorDesc {
        ErrorAction eAction = eaJoinText;
        int32_t iReason = 0;
        int32_t iCode = 0;
        FGStr<wchar_t> strDescription;
        FGStr<wchar_t> strHint;
        int32_t iMode = 0;
    };

    // Stores action, reason and code, sets the dialog kind to 0, then appends
    // the message and hint keys to the record's texts and may set the kind
    // and passwordAsked (set whenever a password key is chosen; it picks
    // between the password-required and the invalid-password keys). Always
    // true.
    static bool getErrorDescription(ErrorAction action, int32_t reason, int32_t code, sErrorDesc& desc,
                                    bool& passwordAsked);
};

}  // namespace FSpace
