// The status dialog's content and the dialog window on an offscreen
// application.

#include <gtest/gtest.h>

#include "agent_shipped_texts.h"
#include "ui_test_kit.h"
#include <QLabel>
#include <QScreen>

#include "AgentServiceStatusView.h"

namespace FSpace {
namespace {

using Testing::offscreenApp;

// The first case fills the status view from a record and compares every label and value with the
// places agentStatusLayout computes, then with the shipped texts this function looks up. The
// second puts two contents into one window in turn and checks the window's size, place and title.
// Both need the offscreen application before a widget is made.
std::string bundle(const std::string& key)
{
    return Testing::shippedText(key);
}

TEST(ServiceStatusView, RowsAtTheRulesPlacesAndTheValuesFilled)
{
    offscreenApp();
    AgentServiceStatusView view(bundle);
    EXPECT_EQ(view.size(), QSize(400, 160));
    OKRServiceInfo record;
    record.status = 0;
    record.server = "s1";
    record.registration = "desk-7";
    record.version = "15.2.1";
    view.showStatus("Online", &record);

    // The sizes are measured from the labels themselves, so the expected layout follows whatever
    // font the machine has and no pixel numbers are fixed here.
    std::array<int, 4> widths{};
    std::array<int, 4> heights{};
    for (size_t row = 0; row < 4; ++row) {
        widths[row] = view.label(row)->sizeHint().width();
        heights[row] = view.label(row)->sizeHint().height();
    }
    const AgentStatusLayout expected =
        agentStatusLayout(400, 160, widths, heights, view.value(0)->sizeHint().height());
    for (size_t row = 0; row < 4; ++row) {
        // Names the row in a failure message, since the same checks run for all four.
        SCOPED_TRACE(row);
        const QRect label = view.label(row)->geometry();
        const QRect value = view.value(row)->geometry();
        EXPECT_EQ((AgentRect{label.x(), label.y(), label.width(), label.height()}), expected.labels[row]);
        EXPECT_EQ((AgentRect{value.x(), value.y(), value.width(), value.height()}), expected.values[row]);
    }
    EXPECT_EQ(view.label(0)->text(), "Service state:");
    EXPECT_EQ(view.label(1)->text(), "Registered as:");
    EXPECT_EQ(view.label(2)->text(), "Client session:");
    EXPECT_EQ(view.label(3)->text(), "Service version:");
    // The server follows the state in brackets after two spaces.
    EXPECT_EQ(view.value(0)->text(), "Online  (s1)");
    EXPECT_EQ(view.value(1)->text(), "desk-7");
    EXPECT_EQ(view.value(2)->text(), "Not running");
    EXPECT_EQ(view.value(3)->text(), "15.2.1");
}

TEST(ServiceStatusView, TheDialogWindowIsCentredBelowTheTop)
{
    offscreenApp();
    QWidget window;
    // The window is the parent and deletes both contents, so neither is freed here.
    auto* first = new AgentServiceStatusView(bundle, &window);
    agentShowInDialogWindow(window, *first, "Service Status");
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The window takes the content's 400 by 160. In an area 800 wide that starts at 0, x is (800 -
    // 400) / 2 = 200 and y is 32.
    EXPECT_EQ(window.geometry(), QRect(area.x() + (area.width() - 400) / 2, area.y() + 32, 400, 160));
    EXPECT_EQ(window.windowTitle(), "Service Status");
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(first->isVisible());

    // Another content replaces it; the first stays, hidden.
    auto* second = new QWidget(&window);
    // The size is set before showing, because the dialog window adopts it.
    second->resize(440, 178);
    agentShowInDialogWindow(window, *second, "Settings");
    EXPECT_EQ(window.geometry().size(), QSize(440, 178));
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(window.windowTitle(), "Settings");
}

}  // namespace
}  // namespace FSpace
