// Opening a folder through the desktop's opener program: the folder as its
// one argument, and each way the opener fails told in one log line.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "AgentFolderOpener.h"
#include "LogCapture.h"
#include "PeerProcess.h"

namespace FSpace {
namespace {

TEST(AgentFolderOpener, TheOpenersEndDecidesAndAFailureIsOneLine)
{
    struct Case {
        const char* name;
        // The opener's body after "#!/bin/sh"; null: no opener at all.
        const char* body;
        bool opened;
        const char* error;
    };
    const Case cases[] = {
        {"opens", "exit 0", true, nullptr},
        {"refuses", "exit 4", false, "exit status 4"},
        {"is killed", "kill -9 $$", false, "exit status 137"},
        {"is missing", nullptr, false, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::TempDir dir{"kao"};
        ASSERT_TRUE(dir.ok());
        const std::string opener = dir.file("xdg-open");
        const std::string argumentsFile = dir.file("arguments");
        if (c.body != nullptr) {
            ASSERT_TRUE(Testing::writeFile(opener, std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > '") + argumentsFile +
                                                       "'\n" + c.body + "\n"));
            ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
        }
        const std::string folder = dir.path() + "/a folder";
        Testing::LogCapture log;
        EXPECT_EQ(agentOpenFolder(opener, folder), c.opened);
        if (c.body != nullptr) {
            EXPECT_EQ(Testing::readFile(argumentsFile), folder + "\n");
        }
        const std::string failure = "Failed to open folder '" + folder + "' via Finder, error: ";
        if (c.error == nullptr) {
            EXPECT_FALSE(log.contains("Failed to open folder")) << log.text();
        } else {
            EXPECT_EQ(log.count(failure + c.error + "\n"), 1u) << log.text();
        }
    }
}

}  // namespace
}  // namespace FSpace
