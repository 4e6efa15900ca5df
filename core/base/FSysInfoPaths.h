#pragma once

// Paths the logging and a few features ask for: home, log folder, new log
// file names. Wide paths hold UTF-8 bytes, one per unit; they are narrowed
// by keeping the low byte when they go to the system.

#include "FTypeContainer.h"
#include "FTypeString.h"

namespace FSpace {

class FTime;

// The environment variable of the home folder.
inline constexpr const char* F_SYS_ENV_HOMEDIR = "HOME";
inline constexpr const wchar_t* F_SYS_ENV_PATH_SEPW = L"/";
// The home folder when HOME is empty or unset.
inline constexpr const wchar_t* F_SYS_ALT_HOMEDIR = L"./";
// The environment variable of the temporary folder.
inline constexpr const char* F_SYS_ENV_TEMPDIR = "TMPDIR";

template <typename T>
class TFSysFile;

template <>
class TFSysFile<wchar_t> {
public:
    // Creates one folder (not its parents) with 0777 less the creation mask:
    // 0 on success, -1 on failure (also for a null or empty path).
    static int makeDirectory(const wchar_t* path);
    // True when the system can report the path's status.
    static bool exists(const wchar_t* path);
    // True when the path names a folder (a link to one counts).
    static bool isDirectory(const wchar_t* path);
    // Appends the name of every entry of the folder (files, folders and
    // links alike; ".", ".." and ".DS_Store" left out) to names, in the
    // system's order: 0, or the errno of the failed open with names
    // unchanged. An empty path reads "/".
    static int readDirectory(const wchar_t* path, FList<FMStr<wchar_t>>& names);
    // 0 with time set to the file's modification time (links followed, in
    // whole seconds, UTC); -1 with time unchanged when its status cannot be
    // read.
    static int lastChangeTimeOf(const wchar_t* path, FTime& time);
    // Unlinks the entry (no folders): 0 or the errno.
    static int removeFile(const wchar_t* path);
};

class FSysInfoPaths {
public:
    // $HOME, or "./" when it is empty, always ending in "/".
    static FMStr<wchar_t> getHomeFolder();
    static FGStr<wchar_t> getHomeFolderW();
    // $TMPDIR, or "/tmp" when it is empty, always ending in "/"; neither
    // checked nor normalised.
    static FMStr<wchar_t> getTempFolder();
    static FGStr<wchar_t> getTempFolderW();

    // Sets the process-wide log folder (stored with a trailing "/"); null or
    // empty returns to the default. A folder created here gets mode 01777:
    // every user may add files, none may remove another's.
    static void setUserLogDirW(const wchar_t* dir);
    // The folder set above, else home + "KmLogs/" (created when missing).
    static FGStr<wchar_t> getUserLogDirW();
    // Log folder + prefix + UTC time "YYYY-MM-DDTHH-MM-SS.mmm" + suffix.
    static FGStr<wchar_t> getNewLogFileNameW(const char* prefix, const char* suffix);
};

}  // namespace FSpace
