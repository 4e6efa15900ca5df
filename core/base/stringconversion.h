#pragma once

// Bridges between the core's text and time and the platform's: the platform
// string is UTF-8 bytes, the platform date whole seconds of UTC.
// Core text holds the UTF-8 bytes one per wide unit; nothing is decoded.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "FTypeString.h"
#include "FTypeTime.h"

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The text with every marker replaced by value, left to right; the value
// is not searched again. An empty marker changes nothing.
std::string replaceEvery(std::string_view text, std::string_view marker, std::string_view value);

// Platform text to core text: each byte up to the first NUL becomes one wide
// unit. Text that is not valid UTF-8 gives the empty string.
FSpace::FGStr<wchar_t> FWStringFromNSString(std::string_view text);
FSpace::FGStr<wchar_t> FWStringWithCFString(std::string_view text);

// Core text to platform text: the low byte of each unit up to the first zero
// unit. nullopt when those bytes are not valid UTF-8; empty text gives "".
std::optional<std::string> CFCreateStringFromFWString(const FSpace::FGStr<wchar_t>& text);
std::optional<std::string> NSStringFromFWString(const FSpace::FGStr<wchar_t>& text);
// A null text reads as empty.
std::optional<std::string> NSStringFromFWStr(const wchar_t* text);

// Calendar fields in UTC; a year outside 1600-3000 becomes 1970, the other
// fields are kept.
FSpace::FTime FTimeWithNSDate(std::chrono::sys_seconds date);
// Milliseconds are dropped; fields beyond their range carry over as a calendar would.
std::chrono::sys_seconds NSDateWithFTime(const FSpace::FTime& time);
