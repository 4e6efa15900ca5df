#pragma once

// Where the running program lies, and the command-line form of the path of
// another program of the product.

#include "FTypeString.h"

namespace FSpace {

class KmoProcessController {
public:
    // The folder of the running program with its closing "/"; empty when
    // the system does not say.
    static FGStr<wchar_t> GetModuleDirectory();
    // Every ".exe" of name made ".app", a name not beginning with "/" put
    // after GetModuleDirectory, then enclosed in double quotes unless it
    // already holds one.
    static FGStr<wchar_t> GetExecutablePath(const wchar_t* name);
};

}  // namespace FSpace
