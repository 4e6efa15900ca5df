// The permission window on a real X display (Xvfb with openbox): what the
// server shows equals the window's own rendering pixel for pixel, and the
// window's frame sits 100 px from the screen's right and top edges.

#include <gtest/gtest.h>

#include "ui_test_kit.h"
#include <QLabel>
#include <QPushButton>
#include <memory>

#include "AgentController.h"
#include "AgentPermissionDialog.h"
#include "PeerProcess.h"
#include "PlatMainLoopQt.h"
#include "XvfbSession.h"
#include "xvfb_test_kit.h"

namespace FSpace::Testing {
namespace {

class GrantedProbes : public AgentPermissionProbes {
public:
    bool haveCaptureScreenPermission() override { return false; }
    bool requestCaptureScreenPermission() override { return false; }
    bool haveAccessibilityPermission() override { return true; }
    bool requestAccessibilityPermission() override { return true; }
};

TEST(PermissionDialogOnX, TheScreenShowsTheWindowAsItPaints)
{
    XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.logs();
    XcbApplication application(xvfb);
    ScopedEnv root("KMO_ROOT_PREFIX", application.folder.path().c_str());
    {
        Platform::PlatMainLoopQt::Installed loop;
        AgentController::setPermissionProbes(std::make_shared<GrantedProbes>());
        AgentPermissionDialog::Setup setup;
        setup.bundleText = [](const std::string& key) {
            return key == "PermissionsMainInfo" ? "These permissions are needed:" : key;
        };
        setup.scriptFolder = application.folder.path();
        AgentPermissionDialog dialog(std::move(setup));
        dialog.showPermissions();
        // The agent's recording is the one missing permission: its button
        // is the one shown.
        ASSERT_FALSE(dialog.requestButton(AgentRecording)->isHidden());
        ASSERT_TRUE(xvfb.waitForClient("PermissionsPanelTitle") != 0);

        size_t differing = 0;
        EXPECT_TRUE(processEventsUntil([&] { return (differing = differingPixels(dialog, xvfb)) == 0; }))
            << differing << " pixels differ";
        const QRect frame = dialog.frameGeometry();
        EXPECT_EQ(frame.topLeft(), QPoint(xvfb.width() - dialog.width() - 100, 100)) << frame.width();
        AgentController::setPermissionProbes(nullptr);
    }
}

}  // namespace
}  // namespace FSpace::Testing
