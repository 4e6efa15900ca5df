// The agent's display: the environment's first, else the login session's
// with the user's authority file, else none.

#include <gtest/gtest.h>

#include <string>

#include "AgentDisplay.h"

using namespace FSpace;

namespace {

TEST(AgentDisplay, TheEnvironmentThenTheSessionThenNone)
{
    struct Row {
        const char* display;
        const char* xauthority;
        std::string sessionDisplay;
        const char* home;
        std::string wantDisplay;
        std::string wantXauthority;
    };
    // An empty display counts like an unset one. The authority file goes with whichever display
    // was chosen: "/ignored" is dropped once the session's display is used, and ":1" without an
    // authority file gets none rather than the one in the home folder. A session display without a
    // home also leaves it empty.
    const Row rows[] = {
        {":1", "/run/user/1000/xauth_abc", ":0", "/home/anna", ":1", "/run/user/1000/xauth_abc"},
        {":1", nullptr, ":0", "/home/anna", ":1", ""},
        {"", nullptr, ":0", "/home/anna", ":0", "/home/anna/.Xauthority"},
        {nullptr, "/ignored", ":0", "/home/anna", ":0", "/home/anna/.Xauthority"},
        {nullptr, nullptr, ":0", nullptr, ":0", ""},
        {nullptr, nullptr, "", "/home/anna", "", ""},
    };
    for (const Row& row : rows) {
        const AgentDisplay chosen = agentDisplayFor(row.display, row.xauthority, row.sessionDisplay, row.home);
        // The session display is printed on failure because the other inputs may be null.
        EXPECT_EQ(chosen.display, row.wantDisplay) << row.sessionDisplay;
        EXPECT_EQ(chosen.xauthority, row.wantXauthority) << row.sessionDisplay;
    }
}

}  // namespace
