#pragma once

// Logged message headers never show secrets: this removes the content of
// every element named exactly "pwd", "strPassword", "strNewPassword",
// "strSessionPassword", "strLogonPassword" or "strAuthorizationPIN", at any
// depth, and keeps their tags and everything else byte for byte. It works
// on the 8-bit header text as sent or received, well-formed or not: an
// unclosed secret element loses everything after its start tag.

#include "FTypeString.h"

namespace FSpace {

FMStr<char> FComScrubHeader(const char* text, long length);
// text up to its terminating NUL; null gives an empty text.
FMStr<char> FComScrubHeader(const char* text);

}  // namespace FSpace
