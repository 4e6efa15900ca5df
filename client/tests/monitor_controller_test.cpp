// The monitor tab: the selection view goes into the side bar's monitor tab,
// and the size the view asks for becomes the tab's height, its torn-out size
// and the view's frame.

#include "ClientTestKit.h"
#include "DesktopSharingController.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "MonitorController.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "SideBarSharingController.h"
#include "TestMonitorSelectionView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>

#include <memory>
#include <vector>

using namespace FSpace;
using FSpace::Client::ExpandableContentItem;
using FSpace::Client::MonitorController;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::TestMonitorSelectionView;
using FSpace::Testing::LogCapture;

namespace {

// Desktop sharing as the monitor controller reads it: a fixed monitor list.
class ListedMonitors : public FOCDesktopSharingMonitors {
public:
    // Returns a copy of the list and writes the access word through the pointer without checking
    // it, so a caller has to pass a valid address. A test can change both fields on the facade
    // before the controller reads them.
    std::vector<FOCMonitor> getDisplayListAndAccess(int32_t* access) override
    {
        *access = accessWord;
        return monitors;
    }
    uint32_t getSharedDisplayId() override { return shared; }
    // The choice is only written back to the field, so the next getSharedDisplayId() reports it
    // and no real sharing is touched.
    void selectSharingDisplay(const FOCMonitor& monitor) override { shared = monitor.displayID(); }
    // An empty reference stands for no picture, so no thumbnail ever comes from this facade.
    FRef<FWinDIBSurface> createMonitorThumbnailWithSize(const FOCSize&) override { return {}; }
    void selectColorMode(int32_t) override {}
    int32_t getColorMode() override { return 0; }

    // The rectangle's corners are inclusive: 0 to 1279 makes a monitor 1280 wide, the width the
    // sizing test expects in the last area size.
    std::vector<FOCMonitor> monitors{FOCMonitor(1, FWinRect(0, 0, 1279, 1023), false)};
    uint32_t shared = 1;
    int32_t accessWord = 0;
};

// Runs each test against a real document but with a test view in place of the real selection view.
// The creator notes every parent it is called with, so an empty list of parents proves that no
// view was made.
class MonitorControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The language source is set before the file is loaded, so the texts do not depend on the
        // languages of the machine running the test.
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml");
        Client::Testing::qtTestApp();
        // The main loop is installed before the document is made and is released after it in
        // TearDown, so the document has a loop for its whole life.
        loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
        document = std::make_unique<MyDocument>();
        // The creator is static and captures this fixture, so it outlives the test unless TearDown
        // clears it.
        MonitorController::setSelectionViewCreator([this](QWidget* parent) {
            parents.push_back(parent);
            auto* view = new TestMonitorSelectionView(parent);
            // A guarded pointer: it turns null when the view is deleted, whoever deletes it, so
            // the tests can check it without touching a dead view.
            made = view;
            return view;
        });
    }
    void TearDown() override
    {
        // Cleared first, because the creator still points into the fixture that is about to go.
        MonitorController::setSelectionViewCreator(nullptr);
        document.reset();
        loop.reset();
        FFLocalizedText::setPreferredLanguagesSource(nullptr);
    }

    // A controller on the document's monitor tab and sharing group.
    std::shared_ptr<MonitorController> onDocumentsTab()
    {
        // This is a second controller beside the one the document made for itself. Both point at
        // the same tab, but only this one gets the facade with the fixed monitor list.
        auto controller = MonitorController::create();
        controller->the_sharing_controller = document->widgets().groups.sharing;
        controller->the_monitor_area_view = monitorArea();
        controller->setDesktopSharing(facade, false);
        return controller;
    }
    ExpandableContentItem* monitorArea() const
    {
        // The cast gives null if the tab's content is of another type; the tests use the result
        // unchecked, so they rely on the document building this kind of item.
        return qobject_cast<ExpandableContentItem*>(document->widgets().groups.sharing->monitorTabData->ContentView());
    }

    std::unique_ptr<Client::PlatMainLoopQt::Installed> loop;
    std::unique_ptr<MyDocument> document;
    std::shared_ptr<ListedMonitors> facade = std::make_shared<ListedMonitors>();
    std::vector<QWidget*> parents;
    QPointer<TestMonitorSelectionView> made;
};

TEST_F(MonitorControllerTest, TheDocumentWiresItsControllerToTheMonitorTabAndTheSharingDelegate)
{
    const std::shared_ptr<MonitorController>& controller = document->monitorController();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->objectName(), "the_monitor_controller");
    EXPECT_EQ(controller->the_monitor_area_view.data(), monitorArea());
    EXPECT_EQ(controller->the_sharing_controller.data(), document->widgets().groups.sharing);
    // The delegate refers to the controller weakly, so the link has to be locked before it can be
    // compared.
    EXPECT_EQ(document->desktopSharingController()->monitor_controller.lock(), controller);
    // The sheet waits for the first session.
    EXPECT_TRUE(parents.empty());
    EXPECT_FALSE(controller->getMonitorSelectionView());
}

TEST_F(MonitorControllerTest, OnlyTheControllerItselfMakesTheSheet)
{
    const auto controller = onDocumentsTab();
    const auto other = MonitorController::create();
    // The casts give both list elements one type, without which the loop over the braced list
    // would not compile. The two cases are a foreign controller and none at all.
    for (const FxMonitorController* argument : {static_cast<const FxMonitorController*>(other.get()),
                                                static_cast<const FxMonitorController*>(nullptr)}) {
        controller->createMonitorSheetFor(argument);
        EXPECT_TRUE(parents.empty());
        EXPECT_FALSE(controller->getMonitorSelectionView());
    }
    // Not the tab's sheet either: a size the base reports leaves the tab alone.
    const double before = monitorArea()->contentHeight();
    // This view is handed over directly instead of being made by the creator. It is updated like
    // any other, which the count of 1 shows, but it is not the tab's own widget, so the height
    // must stay as it was.
    auto view = std::make_shared<TestMonitorSelectionView>();
    controller->setMonitorSelectionView(view);
    controller->updateControls();
    EXPECT_EQ(view->monitorUpdates, 1);
    EXPECT_EQ(monitorArea()->contentHeight(), before);
}

TEST_F(MonitorControllerTest, TheSheetPutsTheViewInTheMonitorTabAndLogsTheTabsSubviews)
{
    const auto controller = onDocumentsTab();
    // A laid-out tab keeps its area as the content's first child.
    auto* area = new QLabel(monitorArea());
    area->setObjectName("monitorArea");
    // The capture starts before the sheet is made, because the subviews are logged during that
    // call.
    LogCapture log;
    controller->createMonitorSheetFor(controller.get());

    ASSERT_EQ(parents, std::vector<QWidget*>{area});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parentWidget(), area);
    EXPECT_EQ(controller->selectionWidget(), made.data());
    // The cast turns the widget pointer into a pointer to its interface part, the type the
    // controller holds, so that like is compared with like.
    EXPECT_EQ(controller->getMonitorSelectionView().get(), static_cast<FxMonitorSelectionView*>(made.data()));
    EXPECT_EQ(made->controller.lock(), controller);
    EXPECT_TRUE(log.contains("the_monitor_area_view subviews: (monitorArea)")) << log.text();
}

TEST_F(MonitorControllerTest, ABareTabTakesTheViewItself)
{
    const auto controller = onDocumentsTab();
    controller->createMonitorSheetFor(controller.get());
    // With no child to act as the area, the content item itself becomes the parent.
    ASSERT_EQ(parents, std::vector<QWidget*>{monitorArea()});
}

TEST_F(MonitorControllerTest, ThePreferredSizeSizesTheTabTheGroupAndTheView)
{
    const auto controller = onDocumentsTab();
    controller->createMonitorSheetFor(controller.get());
    ASSERT_TRUE(made);
    Client::SideBarSharingController* group = document->widgets().groups.sharing;
    // Cases: the view's answer and the frames set so far; a new size is set
    // by the base and again by the sheet, the same size not at all.
    const struct {
        FOCSize preferred;
        // The total since the start of the test, not the number per step: 300x200 sets two frames,
        // the same size again leaves the total at 2, and 260x340 brings it to 4.
        int frames;
    } cases[] = {{{300, 200}, 2}, {{300, 200}, 2}, {{260, 340}, 4}};
    for (const auto& c : cases) {
        made->preferred = c.preferred;
        controller->updateControls();
        // Ends the group's animation at once; otherwise the heights below could be read halfway
        // through it.
        group->finishAnimation();
        // The address difference gives the index of the case, which works only because the loop
        // variable is a reference into the array. The first case has index 0 and expects one
        // update.
        EXPECT_EQ(made->monitorUpdates, static_cast<int>(&c - cases) + 1);
        ASSERT_EQ(int(made->frames.size()), c.frames);
        EXPECT_EQ(made->geometry(), QRect(0, 0, int(c.preferred.width), int(c.preferred.height)));
        EXPECT_EQ(monitorArea()->contentHeight(), c.preferred.height);
        EXPECT_EQ(monitorArea()->hudContentSize(), QSizeF(c.preferred.width, c.preferred.height));
        // The group laid the tab out at its new height.
        EXPECT_EQ(monitorArea()->height(), int(c.preferred.height));
    }
    EXPECT_EQ(made->areaSizes.back().width, 1280);
}

TEST_F(MonitorControllerTest, AViewThatGoesWithItsTabIsNoLongerReached)
{
    const auto controller = onDocumentsTab();
    controller->createMonitorSheetFor(controller.get());
    ASSERT_TRUE(made);
    // Stands for the tab deleting its child widget while the controller lives on.
    delete made.data();
    EXPECT_FALSE(controller->getMonitorSelectionView());
    EXPECT_FALSE(controller->selectionWidget());
    // Reaching the deleted view here would be a use after free.
    controller->updateControls();
    // Without a view the size still reaches the tab, so its height becomes 90.
    controller->setMonitorSheetContentSize(FOCSize{120, 90});
    EXPECT_EQ(monitorArea()->contentHeight(), 90);
}

TEST_F(MonitorControllerTest, AMadeWidgetThatIsNoSelectionViewIsDropped)
{
    // The guard shows that the rejected widget was really deleted, not merely forgotten by the
    // controller.
    QPointer<QWidget> plain;
    // Replaces the fixture's creator. It refers to a local variable, so it must not be called
    // after this test; TearDown removes it.
    MonitorController::setSelectionViewCreator([&plain](QWidget* parent) {
        plain = new QLabel(parent);
        return plain.data();
    });
    const auto controller = onDocumentsTab();
    LogCapture log;
    controller->createMonitorSheetFor(controller.get());
    EXPECT_FALSE(plain);
    EXPECT_FALSE(controller->getMonitorSelectionView());
    EXPECT_TRUE(log.contains("no monitor selection view")) << log.text();
}

TEST_F(MonitorControllerTest, WithoutACreatorTheTabStaysEmpty)
{
    MonitorController::setSelectionViewCreator(nullptr);
    const auto controller = onDocumentsTab();
    controller->createMonitorSheetFor(controller.get());
    EXPECT_FALSE(controller->getMonitorSelectionView());
    EXPECT_TRUE(monitorArea()->findChildren<QWidget*>().isEmpty());
    // Has no expectation of its own: the update only has to return when there is no view to reach.
    controller->updateControls();
}

}  // namespace
