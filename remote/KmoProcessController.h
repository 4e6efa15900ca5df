#pragma once

// Where the running program lies, the command-line form of the path of
// another program of the product, and the start of a program in a login
// session, which this platform does not offer.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "FTypeString.h"

namespace FSpace {

struct _KmoProcessInfo;

class KmoProcessController {
public:
    // Writes the running program's path (no NUL) and answers its length, or
    // a value below 1 when the system gives none.
    using PathSource = ssize_t (*)(char* buffer, size_t size);
    // Null restores the system's (/proc/self/exe).
    static void setPathSource(PathSource source);

    // The folder of the running program with its closing "/"; empty when
    // the system does not say.
    static FGStr<wchar_t> GetModuleDirectory();
    // Every ".exe" of name made ".app", a name not beginning with "/" put
    // after GetModuleDirectory, then enclosed in double quotes unless it
    // already holds one.
    static FGStr<wchar_t> GetExecutablePath(const wchar_t* name);
    // Always 0x80000000: no program is started and info is not written.
    static uint32_t CreateSessionProcess(const wchar_t* commandLine, _KmoProcessInfo& info,
                                         unsigned long long session, bool impersonate);
};

}  // namespace FSpace
