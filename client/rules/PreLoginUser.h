// The client started before anyone logged in runs as root; once a user logs
// in graphically it becomes that user for good.
#pragma once
#include <string>

namespace FSpace::Client {

struct UserSwitch {
    bool switched = false;  // the ids are the user's (the folder may not be)
    std::string logLine;    // what happened, for the log
};

// As root: the whole process (every thread) takes the user's supplementary
// groups, group and user ids (real, effective and saved: nothing of root is
// kept to take back), each checked after it was set; HOME, USER and LOGNAME
// name the user and the current folder becomes the user's home. The first
// step that fails is logged and the later ones are skipped (a folder that
// cannot be entered leaves the ids switched).
UserSwitch switchToLoginUser(const std::string& userName);

}  // namespace FSpace::Client
