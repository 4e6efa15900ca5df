#pragma once

// File-system chores of the service.

#include <cstdint>

namespace FSpace {

class FTime;

class FSysTools {
public:
    // Files older than this are removed by deleteOldLogAndDumps.
    static constexpr int64_t MaxLogAgeSeconds = 86400;

    // Removes every entry directly in folder whose name ends in ".txt" and
    // whose modification time lies more than a day before now (seconds
    // since 1970); a folder so named stays, as its unlink fails, and so do
    // symbolic links. A null or empty folder does nothing: it must never
    // become "/". The number removed.
    static int deleteOldLogAndDumps(const wchar_t* folder, int64_t now);
    static int deleteOldLogAndDumps(const wchar_t* folder);
    static int deleteOldLogAndDumps(const wchar_t* folder, const FTime& now);
};

}  // namespace FSpace
