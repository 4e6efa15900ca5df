#pragma once

// Escaped text: chosen bytes written as an escape character and two
// lower-case hexadecimal digits, optionally after a one-byte check value.

#include <string>

#include "FEncCodec.h"
#include "FTypeBinary.h"
#include "FTypeString.h"

namespace FSpace {

// Held and called as itself, not through the provider interface. Both
// operations append to out and keep no state, so one instance may serve
// several threads with their own output buffers.
class FEncEscape : FEncProvider {
public:
    // Check value: this addend plus every byte of the text, modulo 256. Join
    // texts and invitations cross installations, so it never changes.
    static constexpr unsigned char kCheckAddend = 63;

    // specials: the bytes to escape; the escape character is always escaped too.
    FEncEscape(char escape, bool withCheck, FGStr<char> specials);
    FEncEscape(const FEncEscape& other);
    FEncEscape& operator=(const FEncEscape& other);
    ~FEncEscape() override;

    // The text is the bytes before the first NUL. Never fails.
    int encode(const void* data, long count, TFBinary<unsigned char>& out) override;
    // 0x80000000, appending nothing, when the check value is missing or wrong.
    int decode(const void* data, long count, TFBinary<unsigned char>& out) override;

private:
    char m_cEscape;
    std::string m_strEscapeSet;  // the given specials followed by the escape character
    bool m_bCheck;
};

}  // namespace FSpace
