#pragma once

#include "FTypeString.h"
#include "PlatSystem.h"

namespace FSpace {

// One line describing the system and the machine, e.g.
// "Linux 6.1.55 running on ThinkPad X1  Cores: 4 at 2400 MHz,  RAM: 15872 MB".
FGStr<wchar_t> getSystemVersionInfo();
// The same line from given facts.
FGStr<wchar_t> getSystemVersionInfo(const Platform::SystemFacts& facts);

}  // namespace FSpace
