#include "FComAccessControl.h"

#include "FEncEscape.h"
#include "FTypeBinary.h"

namespace FSpace {

namespace {

wchar_t foldedFirst(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

FGStr<wchar_t> widened(const FGStr<char>& bytes)
{
    FGStr<wchar_t> out;
    out.appendValueOf(bytes.str());
    return out;
}

}  // namespace

bool FComJoinEvaluator::getJoinV2DataFromString(const wchar_t* text, sReservation& reservation)
{
    if (text == nullptr || (static_cast<uint32_t>(text[0]) & 0xFF) == 0) {
        return false;
    }
    // Only the low byte of each character counts for the escaped kinds.
    const long length = FStrLength(text);
    FGStr<char> narrow;
    {
        char* bytes = new char[static_cast<size_t>(length) + 1];
        for (long i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFF);
        }
        bytes[length] = 0;
        narrow.attach(bytes);
    }

    reservation.bModerator = false;
    reservation.strReservationId = FGStr<wchar_t>();
    reservation.strSecondField = FGStr<wchar_t>();
    reservation.iKind = sReservation::SessionNumber;

    const wchar_t first = foldedFirst(text[0]);
    if (first == L'x') {
        reservation.iKind = sReservation::Participant;
        reservation.strReservationId = text;
        return true;
    }
    if (first == L'r') {
        reservation.iKind = sReservation::Reservation;
    }

    FEncEscape escape('-', true, FGStr<char>("!#$%&'()*+,/:;=?@[] "));
    TFBinary<unsigned char> plain;
    if (escape.decode(narrow.str(), length, plain) != 0) {
        return false;
    }
    // The decoded text ends at its first zero byte, as every text does.
    FGStr<char> unescaped(FStrToken<char>(reinterpret_cast<const char*>(plain.Data()), plain.Size()));
    unescaped = FGStr<char>(unescaped.str());
    const FGStr<char>::Parts fields = unescaped.split(FStrToken<char>("_"), 4);

    if (fields.getCount() >= 1) {
        reservation.strReservationId = widened(fields[0]);
    }
    if (reservation.strReservationId.isEmpty()) {
        return false;
    }
    if (fields.getCount() >= 2) {
        reservation.strSecondField = widened(fields[1]);
    }
    if (fields.getCount() >= 3) {
        const FGStr<char>& mark = fields[2];
        reservation.bModerator = mark.length() == 2 && (mark.c_str()[0] == 'm' || mark.c_str()[0] == 'M') &&
                                 mark.c_str()[1] == '1';
    }
    return true;
}

}  // namespace FSpace
