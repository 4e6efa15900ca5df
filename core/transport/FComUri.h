#pragma once

// An absolute URL split into its pieces by separators alone: no default
// ports, no character checks, no case folding, no percent decoding.

#include "FTypeString.h"

namespace FSpace {

class FComUri {
public:
    FComUri() = default;
    explicit FComUri(const wchar_t* text);
    // Empty pieces of the source become absent in the copy.
    FComUri(const FComUri& other);
    FComUri& operator=(const FComUri& other);
    ~FComUri() = default;

    // A text without a usable "//" leaves the target as it was; any other
    // text resets it first. Returns whether the target was changed.
    static bool parse(const wchar_t* text, FComUri& uri);

    FGStr<wchar_t> Scheme() const { return FGStr<wchar_t>(m_scheme); }
    FGStr<wchar_t> Host() const { return FGStr<wchar_t>(m_host); }
    unsigned short Port() const noexcept { return m_port; }
    FGStr<wchar_t> AbsoluteUri() const;
    FGStr<wchar_t> PathAndQuery() const;

    // True until a parse has found a scheme.
    bool operator!() const noexcept { return m_scheme.isEmpty(); }

private:
    void reset() noexcept;

    FGStr<wchar_t> m_scheme;
    FGStr<wchar_t> m_userInfo;
    FGStr<wchar_t> m_host;
    unsigned short m_port = 0;
    FGStr<wchar_t> m_path;
    FGStr<wchar_t> m_query;
};

// Copies of texts that may carry a session token, fit for logs and traces:
// the value of every "token=" (up to the next '&', '#', blank, quote or line
// end) becomes "***".
FGStr<char> FComMaskSecrets(const char* text);
FGStr<char> FComMaskSecrets(const char* text, long length);
FGStr<wchar_t> FComMaskSecrets(const wchar_t* text);

}  // namespace FSpace
