/*
 * Turns an invitation template into the finished text by a fixed chain of replacements on one
 * working copy. The session number is settled first, since its escaped form goes into the body and
 * the three links. The numbered placeholders are filled next, then the links, then the customer
 * fields, so an inserted text can be changed by a later step but not by an earlier one. The first
 * replacement that replaceAll refuses ends the whole call.
 */
#include "FComMailMessage.h"

#include "FComSession.h"
#include "FEncEscape.h"
#include "FTypeResource.h"

namespace FSpace {

namespace {

// The 21 characters a coded session number escapes, besides "-" itself.
constexpr const char* kCodedSpecials = "!#$%&'()*+,/:;=?@[] \\";

// Every occurrence of pattern, left to right, replaced by value; false, text
// untouched, when the result would be longer than the bound.
bool replaceAll(FGStr<wchar_t>& text, const wchar_t* pattern, const FGStr<wchar_t>& value)
{
    const long patternLength = FStrLength(pattern);
    const long length = text.length();
    const long found = FGStr<wchar_t>::count(text.str(), length, pattern, patternLength);
    // Also keeps a zero count out of the division below.
    if (found == 0) {
        return true;
    }
    const long valueLength = value.length();
    // Compares the growth per occurrence with its share of the room left, so no product can
    // overflow. With 1048570 characters, a pattern of 2 and a value of 5, two occurrences pass (3
    // is not above 6 / 2) and give exactly 1048576, while three are refused (3 is above 6 / 3).
    if (valueLength > patternLength &&
        (valueLength - patternLength) > (FComMailMessage::MaxInvitationLength - length) / found) {
        return false;
    }
    text.attach(FGStr<wchar_t>::replace(text.str(), length, pattern, patternLength, value.str(), valueLength, -1));
    return true;
}

// A link: the session's base when it has one, else the caller's template
// with only "%1" kept; then every "%1" becomes the coded number.
bool buildLink(FGStr<wchar_t>& link, const FGStr<wchar_t>& base, const wchar_t* linkTemplate,
               const FGStr<wchar_t>& coded)
{
    if (!base.isEmpty()) {
        link = base;
    } else {
        FComResource::FormatResource(link, linkTemplate, L"%1", nullptr, nullptr, nullptr);
    }
    return replaceAll(link, L"%1", coded);
}

}  // namespace

FGStr<wchar_t> FComMailMessage::codedSessionNumber(const wchar_t* sessionNumber)
{
    FGStr<wchar_t> out;
    if (sessionNumber == nullptr || sessionNumber[0] == 0) {
        return out;
    }
    const FGStr<char> narrow(sessionNumber);
    FEncEscape escape('-', true, FGStr<char>(kCodedSpecials));
    TFBinary<unsigned char> coded;
    escape.encode(narrow.str(), narrow.length(), coded);
    FMStr<wchar_t> text;
    for (long i = 0; i < coded.Size(); ++i) {
        // Each coded byte becomes one wide character of the same value.
        const wchar_t unit = static_cast<wchar_t>(coded.Data()[i]);
        text.append(&unit, 1);
    }
    out = FGStr<wchar_t>(FStrToken<wchar_t>(text));
    return out;
}

bool FComMailMessage::prepareInvitationMessage(FComSession* session, FGStr<wchar_t>& out, const wchar_t* /*subject*/,
                                               const wchar_t* body, const wchar_t* clientUrl,
                                               const wchar_t* webClientUrl, const wchar_t* sessionInfoUrl,
                                               const wchar_t* sessionNumber)
{
    FGStr<wchar_t> number;
    if (sessionNumber != nullptr) {
        // An empty text is kept as given, not replaced by the session's own number; its coded form
        // is then empty too.
        number = sessionNumber;
    } else if (session != nullptr) {
        number.appendValueOf(session->SessionId().iSessionId);
    }
    const FGStr<wchar_t> password = session != nullptr ? session->getPassword() : FGStr<wchar_t>();
    const FGStr<wchar_t> coded = codedSessionNumber(number.str());

    // As FormatResource fills "%1" to "%4" one after the other, each step on
    // the text of the one before, with the bound on every step.
    FGStr<wchar_t> text(body);
    const FGStr<wchar_t> nothing;
    // A "%3" inside the password becomes the coded number, whereas a "%1" in it stays, as that
    // step is over. "%4" is simply removed.
    if (!replaceAll(text, L"%1", number) || !replaceAll(text, L"%2", password) || !replaceAll(text, L"%3", coded) ||
        !replaceAll(text, L"%4", nothing)) {
        return false;
    }

    FGStr<wchar_t> clientLink, webClientLink, sessionInfoLink;
    // A link past the bound fails the call even when the body has no place for it.
    const bool linked =
        buildLink(clientLink, session != nullptr ? session->getClientUrlBase() : FGStr<wchar_t>(), clientUrl, coded) &&
        buildLink(webClientLink, session != nullptr ? session->getWebclientUrlBase() : FGStr<wchar_t>(), webClientUrl,
                  coded) &&
        buildLink(sessionInfoLink, session != nullptr ? session->getSessioninfoUrlBase() : FGStr<wchar_t>(),
                  sessionInfoUrl, coded);
    // A "%2" in a link stays as written, but a "[custfield1]" in it is still filled below.
    if (!linked || !replaceAll(text, L"[clienturl]", clientLink) || !replaceAll(text, L"[webclienturl]", webClientLink) ||
        !replaceAll(text, L"[sessioninfourl]", sessionInfoLink)) {
        return false;
    }

    static const wchar_t* const fields[5] = {L"[custfield1]", L"[custfield2]", L"[custfield3]", L"[custfield4]",
                                             L"[custfield5]"};
    for (int n = 1; n <= 5; ++n) {
        // Without a session the placeholders are removed, not left standing.
        const FGStr<wchar_t> value = session != nullptr ? session->CustomerField(n) : FGStr<wchar_t>();
        if (!replaceAll(text, fields[n - 1], value)) {
            return false;
        }
    }
    out = text;
    return true;
}

}  // namespace FSpace
