/*
 * Builds the paths for home, temporary and log folders and wraps the POSIX calls that check, list,
 * create and delete entries. Paths travel as wide strings and are narrowed byte by byte just
 * before a system call. A new log file name starts from the log folder, which is either the stored
 * one or a default below the home folder. The stored folder is shared between threads, so a mutex
 * guards it; the lock is released while folders are checked or created.
 */
#include "FSysInfoPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <string>

#include "FTypeResource.h"
#include "FTypeTime.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

// Because each unit carries one byte, a UTF-8 sequence survives: units 0xC3 0xA9 become the two
// bytes of one accented letter. A null path gives an empty string.
std::string narrow(const wchar_t* path)
{
    std::string out;
    for (const wchar_t* p = path; p && *p; ++p) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(*p)));
    }
    return out;
}

// A unit whose low byte is 0 would cut the path short and name another
// file, so such a path is refused.
bool systemPath(const wchar_t* path, std::string& out)
{
    // A null path passes as an empty string. readDirectory then turns it into "/", while stat and
    // unlink fail on it with ENOENT.
    out.clear();
    for (const wchar_t* p = path; p != nullptr && *p != 0; ++p) {
        const char byte = static_cast<char>(static_cast<unsigned char>(*p));
        // For example, unit 0x0100 is not the terminator but narrows to byte 0.
        if (byte == 0) {
            return false;
        }
        out.push_back(byte);
    }
    return true;
}

// Set once at start-up; the lock only keeps a late change from tearing a read.
std::mutex g_logDirLock;
// Empty means that no folder is set and the default applies; otherwise the text ends in "/".
FGStr<wchar_t> g_userLogDir;

bool endsWithSeparator(const FGStr<wchar_t>& text)
{
    const long n = text.length();
    return n > 0 && text.str()[n - 1] == L'/';
}

}  // namespace

int TFSysFile<wchar_t>::makeDirectory(const wchar_t* path)
{
    if (path == nullptr || *path == 0) {
        return -1;
    }
    // An existing folder also gives -1, so 0 tells setUserLogDirW that this very call made the
    // folder.
    return ::mkdir(narrow(path).c_str(), 0777) == 0 ? 0 : -1;
}

bool TFSysFile<wchar_t>::exists(const wchar_t* path)
{
    if (path == nullptr || *path == 0) {
        return false;
    }
    struct stat st;
    // stat follows links, so a link whose target is gone counts as missing.
    return ::stat(narrow(path).c_str(), &st) == 0;
}

bool TFSysFile<wchar_t>::isDirectory(const wchar_t* path)
{
    if (path == nullptr || *path == 0) {
        return false;
    }
    struct stat st;
    return ::stat(narrow(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int TFSysFile<wchar_t>::readDirectory(const wchar_t* path, FList<FMStr<wchar_t>>& names)
{
    std::string folder;
    if (!systemPath(path, folder)) {
        return EINVAL;
    }
    if (folder.empty() || folder.back() != '/') {
        folder.push_back('/');
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return errno;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strcmp(name, ".DS_Store") == 0) {
            continue;
        }
        FMStr<wchar_t> text;
        text.appendValueOf(name);
        names.add(std::move(text));
    }
    ::closedir(dir);
    return 0;
}

int TFSysFile<wchar_t>::lastChangeTimeOf(const wchar_t* path, FTime& time)
{
    std::string file;
    struct stat st {};
    if (!systemPath(path, file) || ::stat(file.c_str(), &st) != 0) {
        return -1;
    }
    // The time is the epoch plus the file's seconds; a 32-bit unsigned count reaches 4294967295,
    // in the year 2106.
    time.set(1970, 1, 1, 0, 0, 0, 0);
    time += static_cast<unsigned int>(st.st_mtim.tv_sec);
    return 0;
}

int TFSysFile<wchar_t>::removeFile(const wchar_t* path)
{
    std::string file;
    if (!systemPath(path, file)) {
        return EINVAL;
    }
    return ::unlink(file.c_str()) == 0 ? 0 : errno;
}

FMStr<wchar_t> FSysInfoPaths::getHomeFolder()
{
    FMStr<wchar_t> home = FAppContext::getEnv(F_SYS_ENV_HOMEDIR);
    if (home.isEmpty()) {
        home.appendValueOf(F_SYS_ALT_HOMEDIR);
    }
    // The fallback above leaves at least one character, so the index cannot be -1. "/root" becomes
    // "/root/", while "./" stays as it is.
    if (home.c_str()[home.length() - 1] != L'/') {
        home.appendValueOf(F_SYS_ENV_PATH_SEPW);
    }
    return home;
}

FGStr<wchar_t> FSysInfoPaths::getHomeFolderW()
{
    const FMStr<wchar_t> home = getHomeFolder();
    return FGStr<wchar_t>(FStrToken<wchar_t>(home));
}

FMStr<wchar_t> FSysInfoPaths::getTempFolder()
{
    FMStr<wchar_t> folder = FAppContext::getEnv(F_SYS_ENV_TEMPDIR);
    if (folder.isEmpty()) {
        folder.appendValueOf(L"/tmp");
    }
    if (folder.c_str()[folder.length() - 1] != L'/') {
        folder.appendValueOf(F_SYS_ENV_PATH_SEPW);
    }
    return folder;
}

FGStr<wchar_t> FSysInfoPaths::getTempFolderW()
{
    const FMStr<wchar_t> folder = getTempFolder();
    return FGStr<wchar_t>(FStrToken<wchar_t>(folder));
}

void FSysInfoPaths::setUserLogDirW(const wchar_t* dir)
{
    {
        std::lock_guard<std::mutex> guard(g_logDirLock);
        // Clearing first serves the null or empty case, which returns right after. Until the new
        // folder is stored below, other threads get the default folder.
        g_userLogDir = FGStr<wchar_t>();
    }
    if (dir == nullptr || *dir == 0) {
        return;
    }
    // The mode is changed just for a folder made here; one that already exists keeps its own.
    if (!TFSysFile<wchar_t>::exists(dir) && TFSysFile<wchar_t>::makeDirectory(dir) == 0) {
        // Opened without following a link, so the mode lands on the folder
        // just made and nowhere else.
        const FUniqueFd fd(::open(narrow(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // mkdir's mode is cut by the creation mask, fchmod's is not: with mask 022 the folder
        // starts as 0755 and ends as 01777.
        if (fd) {
            ::fchmod(fd.get(), 01777);
        }
    }
    // The folder is stored even if it could not be created.
    FGStr<wchar_t> stored(dir);
    if (!endsWithSeparator(stored)) {
        stored.append(F_SYS_ENV_PATH_SEPW);
    }
    std::lock_guard<std::mutex> guard(g_logDirLock);
    g_userLogDir = std::move(stored);
}

FGStr<wchar_t> FSysInfoPaths::getUserLogDirW()
{
    {
        std::lock_guard<std::mutex> guard(g_logDirLock);
        if (!g_userLogDir.isEmpty()) {
            // The returned copy is constructed before the guard lets go of the lock.
            return g_userLogDir;
        }
    }
    // The default is worked out on each call and not stored, so a changed HOME takes effect at
    // once.
    FGStr<wchar_t> dir = getHomeFolderW();
    dir.append(L"KmLogs");
    if (!TFSysFile<wchar_t>::exists(dir.c_str())) {
        TFSysFile<wchar_t>::makeDirectory(dir.c_str());
    }
    dir.append(F_SYS_ENV_PATH_SEPW);
    return dir;
}

FGStr<wchar_t> FSysInfoPaths::getNewLogFileNameW(const char* prefix, const char* suffix)
{
    FMStr<wchar_t> time = FTime(true).toWStringEx();
    wchar_t* units = time.buffer();
    for (long i = 0; i < time.length(); ++i) {
        // Colons are swapped in place, which keeps the length: "10:20:30.123" becomes
        // "10-20-30.123". Two calls in the same millisecond with equal prefix and suffix give the
        // same name.
        if (units[i] == L':') {
            units[i] = L'-';
        }
    }
    FGStr<wchar_t> name = getUserLogDirW();
    name.appendValueOf(prefix);
    name.append(FStrToken<wchar_t>(time));
    name.appendValueOf(suffix);
    return name;
}

}  // namespace FSpace
