#pragma once

// Text between the core's wide strings and the UTF-8 bytes of files, pipes
// and the platform: one byte per wide unit, narrowing keeps the low byte.

#include <string>

#include "FTypeString.h"

namespace FSpace {

inline std::string narrowBytes(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; p != nullptr && *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

inline std::string narrowBytes(const FGStr<wchar_t>& text)
{
    return narrowBytes(text.c_str());
}

inline FGStr<wchar_t> widenBytes(const std::string& text)
{
    std::wstring wide;
    for (unsigned char c : text) {
        wide.push_back(static_cast<wchar_t>(c));
    }
    return FGStr<wchar_t>(wide.c_str());
}

}  // namespace FSpace
