/*
 * Turns the running process into the named account and reports the outcome as a flag and a log
 * line. The order is fixed: account lookup, groups, user ids, then environment and folder, because
 * each later step relies on the earlier ones.
 */
#include "PreLoginUser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace FSpace::Client {

namespace {

// The format must take a long and then an int, in that order; longer text is cut to fit the
// buffer.
std::string formatted(const char* format, long number, int error)
{
    char line[256];
    std::snprintf(line, sizeof line, format, number, error);
    return line;
}

}  // namespace

UserSwitch switchToLoginUser(const std::string& userName)
{
    UserSwitch result;
    passwd entry {};
    passwd* found = nullptr;
    // The strings in entry point into this buffer, so it must live until they are copied below.
    std::vector<char> buffer(16384);
    // An unknown user is no error to getpwnam_r: it returns 0 and leaves found null, hence both
    // tests.
    if (::getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        result.logLine = "Cannot change effective user id, No passwd entry found for given agent user:" + userName;
        return result;
    }
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;
    const std::string home = found->pw_dir ? found->pw_dir : "";
    const std::string name = found->pw_name ? found->pw_name : userName;

    // glibc applies these to every thread of the process.
    gid_t realGid = 0, effectiveGid = 0, savedGid = 0;
    // Groups go first, since giving up the root user id also gives up the right to change them.
    if (::initgroups(name.c_str(), gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::getresgid(&realGid, &effectiveGid, &savedGid) != 0 || realGid != gid || effectiveGid != gid ||
        savedGid != gid) {
        result.logLine = formatted("Failed to set effective group Id to: %ld, errno: %d", long(gid), errno);
        return result;
    }
    uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
    // The saved id matters as well: if it stayed root, the process could switch back.
    if (::setresuid(uid, uid, uid) != 0 || ::getresuid(&realUid, &effectiveUid, &savedUid) != 0 ||
        realUid != uid || effectiveUid != uid || savedUid != uid) {
        result.logLine = formatted("Failed to set effective user Id to: %ld, errno: %d", long(uid), errno);
        return result;
    }
    // Set before the folder is tried, so a failed chdir still reports the ids as switched.
    result.switched = true;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", name.c_str(), 1);
    ::setenv("LOGNAME", name.c_str(), 1);
    // Entered after the switch, so the user's own rights decide whether the folder is accessible.
    if (::chdir(home.c_str()) != 0) {
        char line[4096 + 128];
        std::snprintf(line, sizeof line, "Failed to change current directory to: %s, errno: %d", home.c_str(), errno);
        result.logLine = line;
        return result;
    }
    char line[4096 + 128];
    std::snprintf(line, sizeof line, "Changed effective userId (%d), effective group id (%d) and current working dir (%s)",
                  int(uid), int(gid), home.c_str());
    result.logLine = line;
    return result;
}

}  // namespace FSpace::Client
