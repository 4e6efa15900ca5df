#pragma once

// The value types the session bridge hands to the user interface: texts
// are UTF-8, a dictionary maps texts to a text, a number or a flag.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "FTypeString.h"

namespace FSpace {

using FOCValue = std::variant<std::string, int64_t, bool>;
using FOCDictionary = std::map<std::string, FOCValue>;

// One text per language identifier of the language file ("" English, "7"
// German, "22-01" Brazilian Portuguese, ...). Ordered by identifier, so
// whatever is built from it comes out the same every time.
using FOCLangTexts = std::map<std::string, std::string>;

// Core texts hold UTF-8 bytes one per wide unit; these move between the two
// forms without decoding.
inline std::string focText(const wchar_t* text)
{
    return FGStr<char>(text).c_str();
}
inline FGStr<wchar_t> coreText(const std::string& text)
{
    return FGStr<wchar_t>(text.c_str());
}

}  // namespace FSpace
