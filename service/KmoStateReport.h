#pragma once

// The text of the state reports: what changed in one group of values
// against what the server was told before, as removal and addition lines.

#include "FTypeContainer.h"
#include "FTypeString.h"

namespace FSpace {

using KmoStateValues = FMap<FGStr<wchar_t>, FGStr<wchar_t>>;

// The value with backslash, CR and LF written as "\\", "\r" and "\n", so
// that it never spans lines; a null or empty text gives an empty one.
FMStr<wchar_t> cppStrEncode(const wchar_t* text);

// Takes one report of a group into the memory of reported values and gives
// its text: "-key" for each stored key under the prefix (its first
// characters, A to Z compared without case) that the values lack, in the
// memory's order, then "+key=value" (the value escaped) for each new or
// changed value, in the values' order; lines joined by CR LF. Empty when
// nothing changed. The caller guards the memory.
FMStr<wchar_t> takeStateReport(KmoStateValues& memory, const wchar_t* prefix, const KmoStateValues& values);

}  // namespace FSpace
