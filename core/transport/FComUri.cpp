/*
 * Splits a wide-character URL into scheme, user info, host, port, path and query, puts the pieces
 * back together, and separately masks token values in text meant for logs. Parsing works on
 * half-open index ranges and cuts at the first separator found in each. The scheme keeps its
 * colon, the path its leading slash and the query its question mark, so rebuilding adds only the
 * separators that were dropped. The masking functions share one template for narrow and wide text
 * and use nothing of the URL class.
 */
#include "FComUri.h"

namespace FSpace {

namespace {

// Searches from up to but excluding to; an empty range gives -1, and a hit is an index into the
// whole text, not relative to from.
long findChar(const wchar_t* text, long from, long to, wchar_t c) noexcept
{
    for (long i = from; i < to; ++i) {
        if (text[i] == c) {
            return i;
        }
    }
    return -1;
}

FGStr<wchar_t> uriPiece(const wchar_t* text, long from, long to)
{
    return FGStr<wchar_t>(FStrToken<wchar_t>(text + from, to - from));
}

// The copy rule of every piece: empty becomes absent.
FGStr<wchar_t> copyPiece(const FGStr<wchar_t>& source)
{
    return FGStr<wchar_t>(source.str());
}

}  // namespace

FComUri::FComUri(const wchar_t* text)
{
    // The result is dropped here: after a rejected text the members keep their defaults, which
    // operator! reports.
    parse(text, *this);
}

FComUri::FComUri(const FComUri& other)
    : m_scheme(copyPiece(other.m_scheme)),
      m_userInfo(copyPiece(other.m_userInfo)),
      m_host(copyPiece(other.m_host)),
      m_port(other.m_port),
      m_path(copyPiece(other.m_path)),
      m_query(copyPiece(other.m_query))
{
}

FComUri& FComUri::operator=(const FComUri& other)
{
    if (this != &other) {
        m_scheme = copyPiece(other.m_scheme);
        m_userInfo = copyPiece(other.m_userInfo);
        m_host = copyPiece(other.m_host);
        m_port = other.m_port;
        m_path = copyPiece(other.m_path);
        m_query = copyPiece(other.m_query);
    }
    return *this;
}

void FComUri::reset() noexcept
{
    m_scheme.attach(nullptr);
    m_userInfo.attach(nullptr);
    m_host.attach(nullptr);
    m_port = 0;
    m_path.attach(nullptr);
    m_query.attach(nullptr);
}

bool FComUri::parse(const wchar_t* text, FComUri& uri)
{
    const long length = FStrLength(text);
    if (length == 0) {
        return false;
    }
    long p = -1;
    for (long i = 0; i + 1 < length; ++i) {
        if (text[i] == L'/' && text[i + 1] == L'/') {
            p = i;
            break;
        }
    }
    // A "//" at index 0 would leave an empty scheme, so it is refused like a missing one, before
    // the target is touched.
    if (p <= 0) {
        return false;
    }
    uri.reset();
    uri.m_scheme = uriPiece(text, 0, p);

    const long authorityStart = p + 2;
    long authorityEnd = findChar(text, authorityStart, length, L'/');
    const bool hasPath = authorityEnd >= 0;
    if (!hasPath) {
        authorityEnd = length;
        // Nothing follows the "//": this still counts as parsed, with only the scheme set.
        if (authorityEnd == authorityStart) {
            return true;
        }
    }

    long hostStart = authorityStart;
    const long at = findChar(text, authorityStart, authorityEnd, L'@');
    if (at >= 0) {
        uri.m_userInfo = uriPiece(text, authorityStart, at);
        hostStart = at + 1;
    }
    // The search starts after any '@', so a colon within the user info is not taken for the port
    // separator.
    const long colon = findChar(text, hostStart, authorityEnd, L':');
    if (colon >= 0) {
        uri.m_host = uriPiece(text, hostStart, colon);
        // Digits from the left, wrapping in 32 bits; the port keeps the low 16.
        uint32_t value = 0;
        // Stops at the first non-digit; with no digits the port stays 0, the same as when none was
        // given.
        for (long i = colon + 1; i < authorityEnd && text[i] >= L'0' && text[i] <= L'9'; ++i) {
            value = value * 10u + static_cast<uint32_t>(text[i] - L'0');
        }
        uri.m_port = static_cast<unsigned short>(value & 0xFFFFu);
    } else {
        uri.m_host = uriPiece(text, hostStart, authorityEnd);
    }

    if (hasPath) {
        const long question = findChar(text, authorityEnd, length, L'?');
        if (question >= 0) {
            uri.m_path = uriPiece(text, authorityEnd, question);
            uri.m_query = uriPiece(text, question, length);
        } else {
            uri.m_path = uriPiece(text, authorityEnd, length);
        }
    }
    return true;
}

FGStr<wchar_t> FComUri::AbsoluteUri() const
{
    FGStr<wchar_t> out;
    out.append(m_scheme);
    out.append(L"//");
    if (!m_userInfo.isEmpty()) {
        out.append(m_userInfo);
        out.append(L"@");
    }
    if (!m_host.isEmpty()) {
        out.append(m_host);
        if (m_port != 0) {
            out.append(L":");
            out.appendValueOf(m_port);
        }
    }
    // parse sets a query only together with a path, so nesting the query here loses nothing.
    if (!m_path.isEmpty()) {
        out.append(m_path);
        out.append(m_query);
    }
    return out;
}

FGStr<wchar_t> FComUri::PathAndQuery() const
{
    FGStr<wchar_t> out(m_path.str());
    if (!m_query.isEmpty()) {
        out.append(m_query);
    }
    return out;
}

namespace {

template <typename T>
bool endsSecret(T c) noexcept
{
    return c == T('&') || c == T('#') || c == T(' ') || c == T('\t') || c == T('\r') || c == T('\n') ||
           c == T('"') || c == T('\'') || c == T(0);
}

// Matches the key without regard to ASCII case, but copies it from the source, so its spelling
// survives. Reads are bounded by length, not by a terminator.
template <typename T>
FGStr<T> maskSecrets(const T* text, long length)
{
    static const T key[] = {T('t'), T('o'), T('k'), T('e'), T('n'), T('=')};
    static const T stars[] = {T('*'), T('*'), T('*')};
    constexpr long keyLength = 6;
    FGStr<T> out;
    if (!text || length <= 0) {
        return out;
    }
    long copied = 0;
    long i = 0;
    while (i + keyLength <= length) {
        bool match = true;
        for (long k = 0; k < keyLength; ++k) {
            T c = text[i + k];
            if (c >= T('A') && c <= T('Z')) {
                c = static_cast<T>(c - T('A') + T('a'));
            }
            if (c != key[k]) {
                match = false;
                break;
            }
        }
        if (!match) {
            ++i;
            continue;
        }
        // For "a?token=XY&b" the match is at 2 and end moves from 8 to 10; "a?token=" and the
        // stars go out, and the tail "&b" follows after the loop. An empty value gets the stars
        // too.
        long end = i + keyLength;
        while (end < length && !endsSecret(text[end])) {
            ++end;
        }
        out.append(FStrToken<T>(text + copied, i + keyLength - copied));
        out.append(FStrToken<T>(stars, 3));
        // Everything before copied is already written or masked; moving it to end is what keeps
        // the value out of the result.
        copied = end;
        i = end;
    }
    out.append(FStrToken<T>(text + copied, length - copied));
    return out;
}

}  // namespace

FGStr<char> FComMaskSecrets(const char* text)
{
    return maskSecrets(text, FStrLength(text));
}

FGStr<char> FComMaskSecrets(const char* text, long length)
{
    return maskSecrets(text, length);
}

FGStr<wchar_t> FComMaskSecrets(const wchar_t* text)
{
    return maskSecrets(text, FStrLength(text));
}

}  // namespace FSpace
