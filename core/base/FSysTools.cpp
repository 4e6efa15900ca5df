/*
 * Deletes text logs older than a day from one folder. The overloads without an FTime turn their
 * time into one and call the overload that does the work. That one lists the folder and checks
 * name, age and link status before it unlinks; an entry that fails a step is skipped and the rest
 * go on.
 */
#include "FSysTools.h"

#include <sys/stat.h>

#include <limits>
#include <string>

#include "FSysInfoPaths.h"
#include "FType.h"
#include "FTypeTime.h"

namespace FSpace {

int FSysTools::deleteOldLogAndDumps(const wchar_t* folder, const FTime& now)
{
    if (folder == nullptr || *folder == 0) {
        return 0;
    }
    FList<FMStr<wchar_t>> names;
    if (TFSysFile<wchar_t>::readDirectory(folder, names) != 0) {
        return 0;
    }
    int removed = 0;
    for (const FMStr<wchar_t>& name : names) {
        const FGStr<wchar_t> whole{FStrToken<wchar_t>(name)};
        if (!(whole.right(4) == L".txt")) {
            continue;
        }
        FGStr<wchar_t> path(folder);
        path.append(F_SYS_ENV_PATH_SEPW);
        path.append(whole);
        FTime changed(false);
        // An age of exactly 86400 seconds stays, 86401 goes.
        if (TFSysFile<wchar_t>::lastChangeTimeOf(path.c_str(), changed) != 0 || now - changed <= MaxLogAgeSeconds) {
            continue;
        }
        // Root cleans this folder: a link placed in it is not its log, so
        // it stays whatever its target's age.
        const FGStr<char> file(path.c_str());
        struct stat entry {};
        if (::lstat(file.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) {
            continue;
        }
        FGStr<char> trace("Deleting old logfile ");
        trace.append(file);
        f_dbg_trace(trace.c_str());
        // Entries whose unlink fails, such as folders, are traced but not counted.
        if (TFSysFile<wchar_t>::removeFile(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

int FSysTools::deleteOldLogAndDumps(const wchar_t* folder, int64_t now)
{
    FTime at(false);
    at.set(1970, 1, 1, 0, 0, 0, 0);
    // Clamped so that the cast cannot wrap: -5 becomes 0 and 5000000000 becomes 4294967295.
    const int64_t seconds = now < 0 ? 0 : now;
    at += static_cast<unsigned int>(
        seconds > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max() : seconds);
    return deleteOldLogAndDumps(folder, at);
}

int FSysTools::deleteOldLogAndDumps(const wchar_t* folder) { return deleteOldLogAndDumps(folder, FTime(true)); }

}  // namespace FSpace
