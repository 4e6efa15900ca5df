#pragma once

// File-system chores of the service.

#include <cstdint>

namespace FSpace {

class FSysTools {
public:
    // Files older than this are removed by deleteOldLogAndDumps.
    static constexpr int64_t MaxLogAgeSeconds = 86400;

    // Removes the regular files directly in folder whose names end in ".txt"
    // and that were last written more than a day before now (seconds since
    // 1970). Links and sub-folders are left alone. The number removed.
    static int deleteOldLogAndDumps(const wchar_t* folder, int64_t now);
    static int deleteOldLogAndDumps(const wchar_t* folder);
};

}  // namespace FSpace
