/*
 * Maps an action, reason and code to text keys and a dialog kind. getErrorDescription fills in the
 * record and starts from the modal kind. For session errors it hands over to a helper that
 * switches on the code, and for a few codes also on the reason. The caller's password flag is the
 * only thing that carries over from one call to the next.
 */
#include "FErrorController.h"

namespace FSpace {

namespace {

// Appends and does not replace, so a record used for a second error would hold both keys run
// together.
void keys(FErrorController::sErrorDesc& desc, const wchar_t* message, const wchar_t* hint)
{
    desc.strDescription.append(message);
    desc.strHint.append(hint);
}

void sessionError(int32_t reason, int32_t code, FErrorController::sErrorDesc& desc, bool& passwordAsked)
{
    switch (code) {
    case -2:
    case 1:
        keys(desc, L"ERROR_INVALIDSESSIONID", L"ERROR_HINT_INVALIDSESSIONID");
        break;
    case 2:
        // With a flag that starts false, the first code 2 picks the password-required keys and
        // sets the flag. A second code 2 with the same flag then picks the invalid-password keys.
        if (passwordAsked) {
            keys(desc, L"ERROR_INVALIDPASSWORD", L"ERROR_HINT_INVALIDPASSWORD");
        } else {
            keys(desc, L"ERROR_PASSWORDREQUIRED", L"ERROR_HINT_PASSWORDREQUIRED");
        }
        desc.iMode = FErrorController::dkNone;
        passwordAsked = true;
        break;
    case 3:
        keys(desc, L"ERROR_PASSWORDREQUIRED", L"ERROR_HINT_PASSWORDREQUIRED");
        desc.iMode = FErrorController::dkNone;
        passwordAsked = true;
        break;
    case 4:
        if (reason == 23) {
            keys(desc, L"ERROR_INVALIDTIME", L"ERROR_HINT_INVALIDTIME");
        }
        break;
    case 5:
        keys(desc, L"ERROR_SESSIONFULL", L"ERROR_HINT_SESSIONFULL");
        break;
    case 8:
        keys(desc, L"ERROR_INSTANCELOCKED", L"ERROR_HINT_INSTANCELOCKED");
        break;
    case 9:
        keys(desc, L"ERROR_RESERVATIONNOTFOUND", L"ERROR_HINT_RESERVATIONNOTFOUND");
        break;
    case 10:
    case 11:
    case 12:
        // The code becomes part of the key: code 11 gives ERROR_INTERNAL followed by 11, while the
        // hint key is the same for all three codes.
        desc.strDescription.append(L"ERROR_INTERNAL");
        desc.strDescription.appendValueOf(static_cast<int>(code));
        desc.strHint.append(L"ERROR_HINT_INTERNAL");
        break;
    case 16:
        if (reason == 4) {
            keys(desc, L"ERROR_SESSIONLOCKED", L"ERROR_HINT_SESSIONLOCKED");
        }
        break;
    case 22:
        keys(desc, L"ERROR_UPDATEIMPOSSIBLE", L"ERROR_HINT_UPDATEIMPOSSIBLE");
        break;
    case 24:
        keys(desc, L"ERROR_MEDIASERVERNOTSUPPORTED", L"ERROR_HINT_MEDIASERVERNOTSUPPORTED");
        break;
    case 25:
        keys(desc, L"ERROR_PARTICIPANTALREADYINSESSION", L"ERROR_HINT_PARTICIPANTALREADYINSESSION");
        break;
    default:
        keys(desc, L"ERROR_CONNECTING", L"ERROR_HINT_CONNECTING");
        break;
    }
}

}  // namespace

bool FErrorController::getErrorDescription(ErrorAction action, int32_t reason, int32_t code, sErrorDesc& desc,
                                           bool& passwordAsked)
{
    desc.eAction = action;
    desc.iReason = reason;
    desc.iCode = code;
    // Set before the switch, so the branches below name a kind only where it differs from modal.
    desc.iMode = dkModal;
    switch (action) {
    case eaJoinText:
        keys(desc, L"ERROR_RESERVATIONNOTFOUND", L"ERROR_HINT_RESERVATIONNOTFOUND");
        desc.iMode = dkModalJoinText;
        break;
    case eaSessionError:
        sessionError(reason, code, desc, passwordAsked);
        break;
    case eaReconnecting:
        keys(desc, L"ERROR_RECONNECTING", L"ERROR_HINT_RECONNECTING");
        desc.iMode = dkModeless;
        break;
    case eaConnectionLost:
        keys(desc, L"ERROR_CONNECTION_LOST", L"ERROR_HINT_CONNECTION_LOST");
        break;
    default:
        desc.strDescription.append(L"VIEWER_ERROR_UNKNOWN");
        break;
    }
    return true;
}

}  // namespace FSpace
