// The monitor selection view, driven as the monitor controller drives it:
// titles by place or id, when the pop-ups are enabled, its frames, its
// preferred size, the wait for a thumbnail, and its registration as the
// monitor tab's view.

#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "FFLocalizedText.h"
#include "FWinDIBSurface.h"
#include "MonitorController.h"
#include "MonitorSelectionView.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "SideBarSharingController.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>

#include <memory>
#include <vector>

using namespace FSpace;
using FSpace::Client::MonitorSelectionView;

namespace {

class MonitorSelectionViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loads the session's own language file instead of the marker fixture, since the tests
        // below compare real titles such as "Monitor 1".
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        view = std::make_unique<MonitorSelectionView>();
        // The layout test builds on this frame: 253 less a margin of 6 on either side leaves the
        // 241 expected for the thumbnail's width.
        view->setFrame(FOCRect{0, 0, 253, 200});
    }
    static QStringList titles(const QComboBox* popUp)
    {
        QStringList out;
        for (int i = 0; i < popUp->count(); ++i)
            out << popUp->itemText(i);
        return out;
    }
    // Every monitor has the same 1280x1024 area, as the corners are inclusive, so the entries
    // differ only in their id and in whether they stand for all monitors.
    static FOCMonitor monitor(int32_t id, bool whole = false)
    {
        return FOCMonitor(id, FWinRect(0, 0, 1279, 1023), whole);
    }

    std::unique_ptr<MonitorSelectionView> view;
};

TEST_F(MonitorSelectionViewTest, LocalMonitorsAreTitledByPlaceRemoteOnesByIdAndTheSharedOneIsChosen)
{
    const std::vector<FOCMonitor> monitors{monitor(77), monitor(5), monitor(0, true), monitor(91)};
    // The access word lacks bit 1, so the titles count places. The entry for all monitors takes no
    // number, which is why id 91, fourth in the list, becomes "Monitor 3" while its index is 3.
    view->setMonitors(monitors, 91, 2);
    EXPECT_EQ(titles(view->monitorPopUp()), (QStringList{"Monitor 1", "Monitor 2", "All monitors", "Monitor 3"}));
    EXPECT_EQ(view->monitorPopUp()->currentIndex(), 3);
    EXPECT_TRUE(view->monitorPopUp()->isEnabled());

    // Adding bit 1 switches the titles to ids. The shared id matches no entry, so nothing is
    // chosen and the index is -1.
    view->setMonitors(monitors, 0xFFFFFFFFu, 1 | 2);
    EXPECT_EQ(titles(view->monitorPopUp()), (QStringList{"Monitor 77", "Monitor 5", "All monitors", "Monitor 91"}));
    EXPECT_EQ(view->monitorPopUp()->currentIndex(), -1);
}

TEST_F(MonitorSelectionViewTest, ThePopUpsFollowTheAccessWordAndTheList)
{
    // The monitor pop-up needs bit 2 and is disabled when the only monitor is already the shared
    // one. The quality pop-up needs bit 4 and at least one listed monitor. An empty list therefore
    // leaves the first enabled and the second disabled.
    const struct {
        std::vector<FOCMonitor> monitors;
        uint32_t shared;
        int32_t access;
        bool monitorEnabled;
        bool qualityEnabled;
    } cases[] = {
        {{monitor(3)}, 3, 2 | 4, false, true},           // the one monitor is the shared one
        {{monitor(3)}, 0xFFFFFFFFu, 2, true, false},     // nothing shared yet; no quality bit
        {{monitor(3), monitor(4)}, 3, 2 | 4, true, true},
        {{monitor(3), monitor(4)}, 3, 4, false, true},   // no monitor bit
        {{}, 0xFFFFFFFFu, 2 | 4, true, false},           // nothing listed: no quality
    };
    for (const auto& c : cases) {
        // Three cases have the same access word, 6, so the number of monitors is added to each
        // message to help tell them apart.
        SCOPED_TRACE(c.access);
        view->setMonitors(c.monitors, c.shared, c.access);
        EXPECT_EQ(view->monitorPopUp()->isEnabled(), c.monitorEnabled) << c.monitors.size();
        EXPECT_EQ(view->qualityPopUp()->isEnabled(), c.qualityEnabled) << c.monitors.size();
    }
    // Without a controller the quality is none of the three: high.
    EXPECT_EQ(titles(view->qualityPopUp()), (QStringList{"Normal quality", "High quality", "Lossless"}));
    EXPECT_EQ(view->qualityPopUp()->currentData().toInt(), 16);
}

TEST_F(MonitorSelectionViewTest, TwoPopUpsAboveTheThumbnailAndAPreferredSizeFromTheArea)
{
    // The height of a pop-up depends on style and font, so it is measured and the other values are
    // given relative to it.
    const int ph = view->monitorPopUp()->sizeHint().height();
    EXPECT_EQ(view->monitorPopUp()->geometry(), QRect(6, 6, 102, ph));
    EXPECT_EQ(view->qualityPopUp()->geometry(), QRect(132, 6, 102, ph));
    // Margins of 6 lie above the pop-ups, between them and the thumbnail, and below it. With a
    // pop-up height of 24 the thumbnail would start at 36, be 158 high and end at 194.
    EXPECT_EQ(view->thumbView()->geometry(), QRect(6, ph + 12, 241, 200 - ph - 18));

    view->setFrame(FOCRect{0, 0, 212, 100});
    // Passed in and changed by the call: a frame 212 wide leaves 200 for the picture, and a
    // 1600x1200 monitor scaled to that width is 150 high, so 240x150 becomes 200x150.
    FOCSize thumb{240, 150};
    EXPECT_EQ(view->preferredSizeForMonitorSize(FOCSize{1600, 1200}, thumb), (FOCSize{212, ph + 150.0 + 18}));
    EXPECT_EQ(thumb, (FOCSize{200, 150}));
    // This frame is too narrow for a thumbnail: the answer is a height of 1, and the thumbnail
    // size keeps the 200x150 of the call before.
    view->setFrame(FOCRect{0, 0, 61, 100});
    EXPECT_EQ(view->preferredSizeForMonitorSize(FOCSize{1600, 1200}, thumb), (FOCSize{61, 1}));
    EXPECT_EQ(thumb, (FOCSize{200, 150}));
}

TEST_F(MonitorSelectionViewTest, AWaitShowsTheIndicatorUntilTheNextThumbnail)
{
    view->waitForThumbUpdate();
    EXPECT_TRUE(view->waitingForThumb());
    EXPECT_FALSE(view->waitingIndicator()->isHidden());
    EXPECT_EQ(view->waitingIndicator()->maximum(), 0);  // busy
    EXPECT_TRUE(view->thumbView()->isHidden());

    // Two pixels, red then blue, scaled to the thumbnail's frame.
    auto* pixels = new unsigned char[8]{0, 0, 255, 0, 255, 0, 0, 0};
    // The bytes of a pixel run blue, green, red, unused, so 0, 0, 255, 0 is the red one.
    const FRef<FWinDIBSurface> picture(new FWinDIBSurface(2, 1, 32, pixels, true));
    view->updateMonitorThumb(picture);
    EXPECT_FALSE(view->waitingForThumb());
    EXPECT_TRUE(view->waitingIndicator()->isHidden());
    EXPECT_FALSE(view->thumbView()->isHidden());
    const QImage shown = view->thumbView()->pixmap().toImage();
    ASSERT_EQ(shown.size(), view->thumbView()->size());
    // The outermost columns are sampled, well away from the middle where the two colours meet.
    EXPECT_EQ(shown.pixelColor(0, shown.height() / 2), QColor(255, 0, 0));
    EXPECT_EQ(shown.pixelColor(shown.width() - 1, shown.height() / 2), QColor(0, 0, 255));

    // A picture of nothing ends the wait and keeps the last one.
    view->waitForThumbUpdate();
    view->updateMonitorThumb(FRef<FWinDIBSurface>());
    EXPECT_FALSE(view->waitingForThumb());
    EXPECT_FALSE(view->thumbView()->pixmap().isNull());
}

TEST_F(MonitorSelectionViewTest, RegisteredItIsTheMonitorTabsViewAsWideAsTheTab)
{
    // Declared outside the inner block so that it outlives the document and the controller and is
    // still there for the events processed at the end.
    const auto loop = std::make_unique<Client::PlatMainLoopQt::Installed>();
    {
        Client::MyDocument document;
        // Sets the static creator to one that makes the real view, so it has to be removed again
        // below or later tests would inherit it.
        MonitorSelectionView::registerWithMonitorController();
        const auto controller = Client::MonitorController::create();
        controller->the_sharing_controller = document.widgets().groups.sharing;
        auto* area = qobject_cast<Client::ExpandableContentItem*>(
            document.widgets().groups.sharing->monitorTabData->ContentView());
        controller->the_monitor_area_view = area;
        controller->createMonitorSheetFor(controller.get());
        auto* made = qobject_cast<MonitorSelectionView*>(controller->selectionWidget());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->width(), made->parentWidget()->width());
        EXPECT_EQ(controller->getMonitorSelectionView().get(), static_cast<FxMonitorSelectionView*>(made));
        Client::MonitorController::setSelectionViewCreator(nullptr);
    }
    // Handles what the document and the view left in the event queue when they were destroyed.
    Client::Testing::processPendingEvents();
}

}  // namespace
