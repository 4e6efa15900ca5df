// The status and settings dialogs on a real X display (Xvfb with openbox):
// what the server shows of the dialog window equals the window's own
// rendering pixel for pixel, for each content it takes.

#include <gtest/gtest.h>

#include "agent_shipped_texts.h"
#include "ui_test_kit.h"
#include <QCheckBox>
#include <QLineEdit>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "AgentPreferencesView.h"
#include "AgentServiceStatusView.h"
#include "XvfbSession.h"
#include "xvfb_test_kit.h"

namespace FSpace::Testing {
namespace {

std::string bundle(const std::string& key)
{
    return Testing::shippedText(key);
}

struct DialogCase {
    const char* name;
    const char* title;
    // Makes the content inside the dialog window and fills it.
    std::function<QWidget*(QWidget& window)> make;
};

QWidget* statusWithReply(QWidget& window)
{
    auto* view = new AgentServiceStatusView(bundle, &window);
    OKRServiceInfo record;
    record.status = 0;
    record.server = "s1";
    record.registration = "desk-7";
    record.version = "15.2.1";
    view->showStatus(bundle("StatusOnline"), &record);
    return view;
}

QWidget* statusPending(QWidget& window)
{
    auto* view = new AgentServiceStatusView(bundle, &window);
    view->showStatus(bundle("StatusPending"), nullptr);
    return view;
}

QWidget* settings(QWidget& window, bool locked)
{
    auto* view = new AgentPreferencesView(bundle, [] {}, &window);
    view->sessionLogEnabled(true, "/home/anna/KmLogs/sessions", !locked);
    view->transferLogEnabled(false, !locked);
    view->statusBarBox()->setChecked(true);
    view->layOut();
    return view;
}

TEST(AgentDialogsOnX, TheScreenShowsEachDialogAsItPaints)
{
    XvfbSession xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.logs();
    XcbApplication application(xvfb);
    // A steady text cursor: a blinking one would make the two pictures
    // differ by the moment each is taken.
    QApplication::setCursorFlashTime(0);

    const DialogCase cases[] = {
        {"status with a reply", "Service Status", statusWithReply},
        {"status pending", "Status Pending", statusPending},
        {"settings", "Settings", [](QWidget& window) { return settings(window, false); }},
        {"settings with a locked session log", "Locked Settings", [](QWidget& window) { return settings(window, true); }},
    };
    for (const DialogCase& dialog : cases) {
        SCOPED_TRACE(dialog.name);
        QWidget window;
        QWidget* content = dialog.make(window);
        agentShowInDialogWindow(window, *content, dialog.title);
        ASSERT_TRUE(xvfb.waitForClient(dialog.title) != 0);

        size_t differing = 0;
        EXPECT_TRUE(processEventsUntil([&] { return (differing = differingPixels(window, xvfb)) == 0; }))
            << differing << " pixels differ";
        EXPECT_EQ(window.size(), content->size());
        // The screen and the window's own rendering, kept where KMO_E2E_SHOTS
        // names.
        if (const char* shots = std::getenv("KMO_E2E_SHOTS"); shots && *shots) {
            std::string name = dialog.title;
            for (char& c : name)
                c = c == ' ' ? '-' : c;
            EXPECT_TRUE(xvfb.screenshot(std::string(shots) + "/agent-" + name + ".xwd"));
            EXPECT_TRUE(window.grab().save(QString::fromStdString(std::string(shots) + "/agent-" + name + "-grab.png")));
        }
    }
}

}  // namespace
}  // namespace FSpace::Testing
