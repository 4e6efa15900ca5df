// The agent's permission probes against a private Xvfb, with logind's
// sessions from the logind mock: an empty desktop can be captured, a
// server without XTest gives no accessibility, and a Wayland session
// answers false everywhere.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentController.h"
#include "AgentProbesX11.h"
#include "LogCapture.h"
#include "LogindMock.h"
#include "XvfbSession.h"

using namespace FSpace;

namespace {

std::string ownUserName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

class AgentProbes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(logind.ok()); }
    void TearDown() override { AgentController::setPermissionProbes(nullptr); }

    std::vector<bool> answers(AgentPermissionProbes& probes)
    {
        return {probes.haveCaptureScreenPermission(), probes.requestCaptureScreenPermission(),
                probes.haveAccessibilityPermission(), probes.requestAccessibilityPermission()};
    }

    Testing::LogindMock logind;
    Testing::LogCapture log;
    Testing::XvfbSession xvfb;
};

// Nothing but the window manager on screen: no window of another process
// to count, and the screen is readable all the same.
TEST_F(AgentProbes, AnEmptyDesktopIsCapturableAndXTestGivesAccessibility)
{
    ASSERT_TRUE(xvfb.start());
    auto probes = std::make_shared<AgentProbesX11>(xvfb.display());
    EXPECT_EQ(answers(*probes), (std::vector<bool>{true, true, true, true}));
    EXPECT_TRUE(log.contains("Can capture windows: 0"));
    EXPECT_TRUE(log.contains("Requested screen recording permission, current state: permitted"));
    EXPECT_TRUE(log.contains("Tried to prompt for Accessibility Permission, current state: 1"));
    EXPECT_FALSE(log.contains("Wayland"));

    // The controller's probes are the installed object's.
    EXPECT_FALSE(AgentController::haveCaptureScreenPermission()) << "none installed";
    AgentController::setPermissionProbes(probes);
    EXPECT_TRUE(AgentController::haveCaptureScreenPermission());
    EXPECT_TRUE(AgentController::haveAccessibilityPermission());
}

// The log counts the named top-level windows of other processes; the
// answer does not depend on them.
TEST_F(AgentProbes, TheLogCountsNamedWindowsOfOtherProcesses)
{
    ASSERT_TRUE(xvfb.start());
    const std::string own = std::to_string(::getpid());
    Testing::ChildProcess windows;
    ASSERT_TRUE(xvfb.spawn(windows,
                           {KMO_XWINDOW, "--window", "Other", "--pid", "4242", "--window", "Mine", "--pid", own,
                            "--window", "Nameless", "--nameless", "--pid", "4243", "--window", "Odd", "--malformed"},
                           true));
    std::string ready;
    ASSERT_TRUE(windows.readLine(ready, 60000));
    ASSERT_EQ(ready.rfind("ready", 0), 0u) << ready;
    for (const char* name : {"Other", "Mine"}) {
        ASSERT_NE(xvfb.waitForClient(name), 0u) << name;
    }
    AgentProbesX11 probes(xvfb.display());
    EXPECT_TRUE(probes.haveCaptureScreenPermission());
    EXPECT_TRUE(log.contains("Can capture window: Other, pid: 4242"));
    EXPECT_TRUE(log.contains("No capture window: Mine, pid: " + own));
    EXPECT_TRUE(log.contains("Can capture windows: 1")) << log.text();
    windows.stop();
}

TEST_F(AgentProbes, AServerWithoutXTestGivesNoAccessibility)
{
    xvfb.setServerArguments({"-extension", "XTEST"});
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    AgentProbesX11 probes(xvfb.display());
    EXPECT_EQ(answers(probes), (std::vector<bool>{true, true, false, false}));
    EXPECT_TRUE(log.contains("Tried to prompt for Accessibility Permission, current state: 0"));
}

TEST_F(AgentProbes, NoDisplayAnswersFalse)
{
    AgentProbesX11 probes(":9999");
    EXPECT_EQ(answers(probes), (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(log.contains("Requested screen recording permission, current state: not permitted"));
}

TEST_F(AgentProbes, AWaylandSessionAnswersFalseAndSaysSoOnce)
{
    ASSERT_TRUE(xvfb.start(Testing::XvfbSession::Layout::Single, false));
    ASSERT_TRUE(logind.addSession({"c9", ::geteuid(), ownUserName(), "user", "wayland", "", 4711, true}));
    ASSERT_TRUE(logind.setSessionOfProcess(static_cast<uint32_t>(::getpid()), "c9"));
    AgentProbesX11 probes(xvfb.display());
    EXPECT_TRUE(probes.waylandSession());
    EXPECT_EQ(answers(probes), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(log.count("X11 only: Wayland sessions are not supported"), 1u);

    // An X11 session of the same user decides for a process in none.
    ASSERT_TRUE(logind.setSessionOfProcess(static_cast<uint32_t>(::getpid()), ""));
    ASSERT_TRUE(logind.addSession({"c10", ::geteuid(), ownUserName(), "user", "x11", ":0", 4712, true}));
    AgentProbesX11 onX11(xvfb.display());
    EXPECT_FALSE(onX11.waylandSession());
    EXPECT_EQ(answers(onX11), (std::vector<bool>{true, true, true, true}));
}

}  // namespace
