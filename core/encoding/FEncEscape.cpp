/*
 * Rewrites chosen bytes of a text as an escape character plus two hexadecimal digits, and turns
 * such text back. Encoding cuts the input at its first NUL, adds the optional check digits and
 * escapes the result; decoding runs the other way, unescaping first and then testing and removing
 * the check. Both build their result in a local string and append it to the output as the last
 * step, so a failed check leaves the output as it was.
 */
#include "FEncEscape.h"

#include <cstring>

namespace FSpace {

namespace {

const char kHexDigits[] = "0123456789abcdef";

// 0 to 15 for a hexadecimal digit of either case, 0 for anything else.
unsigned digitValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 0;
}

// Bytes are added as unsigned values and the low eight bits kept: "AB" gives 63 + 65 + 66 = 194,
// which is written as c2.
unsigned char checkValue(const char* text, size_t length) {
    unsigned sum = FEncEscape::kCheckAddend;
    for (size_t i = 0; i < length; ++i)
        sum += static_cast<unsigned char>(text[i]);
    return static_cast<unsigned char>(sum);
}

// The bytes before the first NUL among the count given.
size_t textLength(const void* data, long count) {
    const void* nul = std::memchr(data, 0, static_cast<size_t>(count));
    return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - static_cast<const char*>(data))
                          : static_cast<size_t>(count);
}

void appendBytes(TFBinary<unsigned char>& out, const std::string& text) {
    out.append(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
}

}  // namespace

FEncEscape::FEncEscape(char escape, bool withCheck, FGStr<char> specials)
    : m_cEscape(escape), m_strEscapeSet(specials.c_str()), m_bCheck(withCheck) {
    // A literal escape character must itself be escaped, or decoding would take it for the start
    // of a sequence.
    m_strEscapeSet.push_back(escape);
}

FEncEscape::FEncEscape(const FEncEscape& other)
    : FEncProvider(other), m_cEscape(other.m_cEscape), m_strEscapeSet(other.m_strEscapeSet), m_bCheck(other.m_bCheck) {}

FEncEscape& FEncEscape::operator=(const FEncEscape& other) {
    if (this != &other) {
        m_cEscape = other.m_cEscape;
        m_strEscapeSet = other.m_strEscapeSet;
        m_bCheck = other.m_bCheck;
    }
    return *this;
}

FEncEscape::~FEncEscape() = default;

int FEncEscape::encode(const void* data, long count, TFBinary<unsigned char>& out) {
    if (count <= 0 || data == nullptr)
        return F_ENC_OK;
    std::string text(static_cast<const char*>(data), textLength(data, count));
    // The check covers the unescaped text and is added before escaping, so its digits are escaped
    // too if the set contains them. Empty text gets no check.
    if (m_bCheck && !text.empty()) {
        const unsigned char check = checkValue(text.data(), text.size());
        text.push_back(kHexDigits[check >> 4]);
        text.push_back(kHexDigits[check & 15]);
    }
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // With % as the escape character and / in the set, "a/b" becomes "a%2fb".
        if (std::memchr(m_strEscapeSet.data(), c, m_strEscapeSet.size()) != nullptr) {
            const auto byte = static_cast<unsigned char>(c);
            escaped.push_back(m_cEscape);
            escaped.push_back(kHexDigits[byte >> 4]);
            escaped.push_back(kHexDigits[byte & 15]);
        } else {
            escaped.push_back(c);
        }
    }
    appendBytes(out, escaped);
    return F_ENC_OK;
}

int FEncEscape::decode(const void* data, long count, TFBinary<unsigned char>& out) {
    if (count <= 0 || data == nullptr)
        return F_ENC_OK;
    const char* text = static_cast<const char*>(data);
    const size_t length = textLength(data, count);
    std::string plain;
    plain.reserve(length);
    for (size_t i = 0; i < length;) {
        if (text[i] != m_cEscape) {
            plain.push_back(text[i]);
            ++i;
            continue;
        }
        // Digits missing at the end of the text count as 0.
        const unsigned hi = i + 1 < length ? digitValue(text[i + 1]) : 0;
        const unsigned lo = i + 2 < length ? digitValue(text[i + 2]) : 0;
        // A sequence cut short still yields a byte: a final "%4" gives 4 * 16 + 0 = 64, an "@".
        const unsigned byte = hi * 16 + lo;
        // A zero byte is dropped, though its sequence is consumed, so the decoded text holds no
        // NUL.
        if (byte != 0)
            plain.push_back(static_cast<char>(byte));
        i += 3;
    }
    // Succeeds even with the check on, matching encode, which writes nothing for empty text.
    if (plain.empty())
        return F_ENC_OK;
    if (!m_bCheck) {
        appendBytes(out, plain);
        return F_ENC_OK;
    }
    // The shortest checked text is one byte and two digits.
    if (plain.size() < 3)
        return F_ENC_FAILED;
    const size_t payload = plain.size() - 2;
    const unsigned stated = digitValue(plain[payload]) * 16 + digitValue(plain[payload + 1]);
    if (checkValue(plain.data(), payload) != stated)
        return F_ENC_FAILED;
    plain.resize(payload);
    appendBytes(out, plain);
    return F_ENC_OK;
}

}  // namespace FSpace
