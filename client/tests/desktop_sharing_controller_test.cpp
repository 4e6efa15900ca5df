// The remote desktop side of the main window on the offscreen platform: the
// pointing arrows' pictures, placement and fade, the desktop-sharing
// controller's viewer, elevation and display events arriving from another
// thread, and the remote view drawing a canvas and sending input back.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ArrowView.h"
#include "ClientTestKit.h"
#include "DesktopSharingController.h"
#include "DesktopSharingViewQuartz.h"
#include "DialogDriver.h"
#include "FFColor.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCDesktopSharing.h"
#include "FloatingWindow.h"
#include "FxMonitorController.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "PlatMainLoopQt.h"
#include "PointingArrow.h"

namespace FSpace::Client {
namespace {

using Testing::processEventsUntil;
using Testing::drainMainLoop;
using Testing::processPendingEvents;
using Testing::qtTestApp;

// A timer's expiry, at once: what the timer would do when it fired.
void fire(QTimer* timer)
{
    // A failed assertion leaves only this helper and not the calling test, which goes on with its
    // next line.
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(timer->isActive());
    // Stopped first, as a single-shot timer is no longer active when its timeout is emitted, and
    // so that the real expiry cannot follow later.
    timer->stop();
    // The timeout signal is private to QTimer and cannot be emitted from outside, so it is invoked
    // by its name.
    QMetaObject::invokeMethod(timer, "timeout");
}

class RemoteSideTest : public ::testing::Test {
protected:
    // The application is brought up before the main loop is installed, and TearDown takes that
    // loop away again after each test.
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        qtTestApp();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
    }
    void TearDown() override
    {
        // Runs what is still queued while the loop is installed, so that work posted by one test
        // is not left for the next.
        processPendingEvents();
        loop.reset();
    }

    static std::shared_ptr<FOCClient> client(int id, std::string name)
    {
        // The constructor gets the name unmoved, because the next line still needs it; only that
        // second use may move it away.
        auto made = std::make_shared<FOCClient>(id, false, name);
        made->setName(std::move(name));
        return made;
    }

    std::unique_ptr<PlatMainLoopQt::Installed> loop;
};

// One black pixel in a white image of 3 by 2. The sides differ, so mixing up x and y would show.
TEST_F(RemoteSideTest, AMaskPaintsExactlyTheDarkPixelsOfItsImage)
{
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setPixel(1, 0, qRgb(0, 0, 0));
    const QImage mask = ArrowView::createMaskFromImage(image);
    ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
    // The null image stands in the outline's place, so any colour in the result comes from the
    // mask.
    const QImage picture = ArrowView::pointerWithColor(QColor(0, 103, 230), mask, QImage());
    ASSERT_EQ(picture.size(), QSize(3, 2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            const QRgb pixel = picture.pixel(x, y);
            if (x == 1 && y == 0)
                EXPECT_EQ(pixel, qRgba(0, 103, 230, 255));
            else
                EXPECT_EQ(qAlpha(pixel), 0) << x << "," << y;
        }
}

// The shapes are checked by counting dark pixels and probing a few places, so small changes to the
// drawing do not break the test.
TEST_F(RemoteSideTest, PointerPicturesHaveBothShapesAndNothingElse)
{
    for (const char* name : {"Pointer_Arrow_Mask", "Pointer_Bubble_Mask", "Pointer_Arrow_Outline",
                             "Pointer_Bubble_Outline"}) {
        const QImage image = ArrowView::pointerImage(name);
        ASSERT_EQ(image.size(), QSize(ArrowView::Width, ArrowView::Height)) << name;
        int dark = 0;
        // A pixel counts as dark when its grey value is below 128; the comparison adds 0 or 1.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                dark += qGray(image.pixel(x, y)) < 128;
        EXPECT_GT(dark, 20) << name;
        // Less than half of the picture may be dark, so a filled or an inverted picture fails
        // here.
        EXPECT_LT(dark, image.width() * image.height() / 2) << name;
    }
    EXPECT_TRUE(ArrowView::pointerImage("Pointer_Other").isNull());
    // The arrow's tip is the corner; the bubble's tail ends 12 right, 36 down.
    EXPECT_LT(qGray(ArrowView::arrowMask().pixel(1, 2)), 128);
    // Row 34 lies just above the end of the tail and is dark; row 40 in the same column lies past
    // it and is white.
    EXPECT_LT(qGray(ArrowView::bubbleMask().pixel(12, 34)), 128);
    EXPECT_EQ(qGray(ArrowView::bubbleMask().pixel(12, 40)), 255);
}

// Where the window of one participant's arrow is after a series of events.
TEST_F(RemoteSideTest, ArrowPlacementFollowsTheButtonChanges)
{
    // As the cases use them, trigger 0 is no button, 1 the left button with the arrow and 2 the
    // right button with the bubble.
    struct Event {
        RvPoint point;
        int trigger;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
        bool shown;
        // Looked at only when the window is expected to be shown.
        QPoint topLeft;
    };
    // The corners follow from the point and a shift. A first showing puts the arrow at the point
    // itself and the bubble 12 left and 36 up: (100, 200) gives (88, 164). A later showing lies
    // one pixel further left and up, so the arrow gives (99, 199) and the bubble at (300, 400)
    // gives (287, 363).
    const Case cases[] = {
        {"no button at first: made, not shown", {{{100, 200}, 0}}, false, {}},
        {"then the left button: a later showing", {{{100, 200}, 0}, {{100, 200}, 1}}, true, {99, 199}},
        {"the same trigger again moves nothing", {{{100, 200}, 1}, {{150, 250}, 1}}, true, {100, 200}},
        {"the right button on a later showing", {{{100, 200}, 0}, {{100, 200}, 2}}, true, {87, 163}},
        {"then the left button at the same point",
         {{{100, 200}, 0}, {{100, 200}, 2}, {{100, 200}, 1}},
         true,
         {99, 199}},
        {"the bubble's first showing", {{{100, 200}, 2}}, true, {88, 164}},
        {"a release, then the same button elsewhere",
         {{{100, 200}, 2}, {{5, 5}, 0}, {{300, 400}, 2}},
         true,
         {287, 363}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Event& first = c.events.front();
        // The first event creates the arrow, and the loop below starts with the second one. The
        // widgets have to be built in between, before the window is used.
        std::unique_ptr<PointingArrow> arrow =
            PointingArrow::objectWithClient(client(3, "Carol"), first.point, first.trigger);
        ASSERT_TRUE(arrow->buildWidgets());
        for (size_t at = 1; at < c.events.size(); ++at)
            arrow->updatePosition(c.events[at].point, c.events[at].trigger);
        FloatingWindow* window = arrow->the_window();
        EXPECT_EQ(window->isVisible(), c.shown);
        // The stored point follows each update even if the window does not: the third case ends
        // with position (150, 250) while the window stays at (100, 200).
        EXPECT_EQ(arrow->position(), c.events.back().point);
        if (c.shown) {
            // Waited for, since the window's position may settle only after further events have
            // been processed.
            EXPECT_TRUE(processEventsUntil([&] { return window->pos() == c.topLeft; }))
                << window->pos().x() << "," << window->pos().y();
            EXPECT_DOUBLE_EQ(window->targetAlpha(), FloatingWindow::ShownAlpha);
        }
    }
}

// The name holds tags and an ampersand; the label must show it character for character.
TEST_F(RemoteSideTest, ArrowShowsThePlainNameInTheParticipantsColour)
{
    const std::string name = "<b>Eve</b> & <img src=x>";
    std::unique_ptr<PointingArrow> arrow = PointingArrow::objectWithClient(client(12, name), {40, 50}, 1);
    ASSERT_TRUE(arrow->buildWidgets());
    QLabel* label = arrow->the_name();
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text().toStdString(), name);
    EXPECT_EQ(label->objectName(), "the_name");
    // The window is as wide as the label plus the 55 pixels to its left and 4 to its right,
    // rounded up. A label of 40 pixels gives a window of 99.
    EXPECT_EQ(arrow->the_window()->width(), int(std::ceil(label->width() + 55.0 + 4.0)));
    EXPECT_EQ(label->x(), 55);
    // Id 12 takes slot 5 of the seven.
    EXPECT_EQ(arrow->arrow_view()->shapeColor(), QColor(0, 103, 230));
    EXPECT_EQ(arrow->arrow_view()->shapeColor(), FFColor::colorForClientId(5));
    const QImage& shape = arrow->arrow_view()->shapeImage();
    ASSERT_FALSE(shape.isNull());
    // Pixel (1, 2) lies in the arrow near its tip and has the full colour; (40, 5) lies outside
    // the shape and must be transparent.
    EXPECT_EQ(shape.pixel(1, 2), qRgba(0, 103, 230, 255));
    EXPECT_EQ(qAlpha(shape.pixel(40, 5)), 0);
    EXPECT_EQ(arrow->arrow_view()->buttonState(), 1);

    const Qt::WindowFlags flags = arrow->the_window()->windowFlags();
    // Qt::Tool consists of several bits, and testFlag() is true only if all of them are set, so a
    // plain window does not pass for a tool window.
    for (Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                                Qt::WindowDoesNotAcceptFocus})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    // Together with the flag that refuses the focus, this keeps an appearing arrow from taking the
    // keyboard away from the window in use.
    EXPECT_TRUE(arrow->the_window()->testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(RemoteSideTest, TheFadeOutFiresFiveSecondsAfterTheLastShowing)
{
    std::unique_ptr<PointingArrow> arrow = PointingArrow::objectWithClient(client(2, "Bob"), {10, 10}, 1);
    ASSERT_TRUE(arrow->buildWidgets());
    FloatingWindow* window = arrow->the_window();
    // A QPointer turns null when its timer is deleted, so the old timer can still be asked about
    // after the next showing has replaced it.
    QPointer<QTimer> first = window->theTimer();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isActive());
    EXPECT_TRUE(first->isSingleShot());
    EXPECT_EQ(first->intervalAsDuration(), std::chrono::milliseconds(5000));

    // A showing before the timer fires starts the whole delay again.
    arrow->updatePosition({10, 10}, 2);
    QPointer<QTimer> second = window->theTimer();
    ASSERT_TRUE(second);
    EXPECT_NE(first.data(), second.data());
    // The old timer may be deleted or only stopped. If it were still running, it would fade the
    // window before the new five seconds are over.
    EXPECT_TRUE(!first || !first->isActive());
    EXPECT_TRUE(second->isActive());
    EXPECT_EQ(second->intervalAsDuration(), std::chrono::milliseconds(5000));
    EXPECT_DOUBLE_EQ(window->targetAlpha(), FloatingWindow::ShownAlpha);

    fire(second);
    // The target changes at once, while the opacity gets there step by step. So the target is
    // checked directly, and the hiding below is waited for.
    EXPECT_DOUBLE_EQ(window->targetAlpha(), 0.0);
    EXPECT_EQ(window->theTimer(), nullptr);
    // Faded out, then hidden: an X server without a compositing manager
    // would keep showing a transparent window.
    EXPECT_TRUE(processEventsUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(window->windowOpacity(), 0.0);
    // The next showing maps it again and fades it in.
    arrow->updatePosition({10, 10}, 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_DOUBLE_EQ(window->targetAlpha(), FloatingWindow::ShownAlpha);
    ASSERT_TRUE(window->theTimer());
    EXPECT_TRUE(window->theTimer()->isActive());
}

// A desktop-sharing facade without a session: the delegate calls only need
// one to name.
std::shared_ptr<FOCDesktopSharing> sessionlessSharing()
{
    return FOCDesktopSharing::objectWithSession_applicationFilter(nullptr, nullptr);
}

// Runs the call on a thread of its own, as the facade's events come.
template <class Call>
void fromCoreThread(Call call)
{
    // Joined at once, so the call may use the test's locals by reference and has returned before
    // the next line runs. What it posted to the GUI thread has not run by then. A call that waited
    // for the GUI thread would hang here, as join() processes no events.
    std::thread core(call);
    core.join();
}

// Follows one sharer from the opening of the viewer to its closing. The sharer's id changes within
// the delegate call, while the window follows only when the GUI thread processes events.
TEST_F(RemoteSideTest, ViewerOpensForTheSharerAndClosesOnlyForIt)
{
    MyDocument document;
    const auto controller = document.desktopSharingController();
    ASSERT_TRUE(controller);
    // The id is -1 as long as nobody shares.
    EXPECT_EQ(controller->sharingClientID(), -1);
    const auto sharing = sessionlessSharing();
    const auto alice = client(4, "Alice");
    const auto bob = client(5, "Bob");
    FSpace::Testing::LogCapture log;

    fromCoreThread([&] { controller->desktopSharingObject_viewerRequiredForClient(*sharing, alice); });
    // Checked without processing events first: the id is already set when the delegate call
    // returns.
    EXPECT_EQ(controller->sharingClientID(), 4);
    ASSERT_TRUE(processEventsUntil([&] { return document.isRemoteViewerShown(); }));
    EXPECT_FALSE(document.desktopSharingView()->isHidden());
    // Without a facade's preference the picture keeps its size.
    EXPECT_FALSE(document.desktopSharingView()->isZoomMode());
    // Asked again for the same sharer, the open viewer stays as it is.
    document.desktopSharingView()->setZoomMode();
    fromCoreThread([&] { controller->desktopSharingObject_viewerRequiredForClient(*sharing, alice); });
    // Nothing visible is expected, so there is no condition to wait for. Posted work has to be run
    // first, or the checks below would pass before the request was handled.
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(log.count("Document: remote viewer shown"), 1u) << log.text();
    EXPECT_TRUE(document.isRemoteViewerShown());
    EXPECT_TRUE(document.desktopSharingView()->isZoomMode());
    document.desktopSharingView()->setOriginalSizeMode();

    // Another participant's viewer going obsolete changes nothing.
    fromCoreThread([&] { controller->desktopSharingObject_viewerObsoleteForClient(*sharing, bob); });
    // A null client must not be taken for the sharer either.
    fromCoreThread([&] { controller->desktopSharingObject_viewerObsoleteForClient(*sharing, nullptr); });
    ASSERT_TRUE(drainMainLoop());
    EXPECT_EQ(controller->sharingClientID(), 4);
    EXPECT_TRUE(document.isRemoteViewerShown());

    fromCoreThread([&] { controller->desktopSharingObject_viewerObsoleteForClient(*sharing, alice); });
    EXPECT_EQ(controller->sharingClientID(), -1);
    ASSERT_TRUE(processEventsUntil([&] { return !document.isRemoteViewerShown(); }));
    EXPECT_TRUE(document.desktopSharingView()->isHidden());
}

TEST_F(RemoteSideTest, AFailedElevationReopensTheDialogAsAFailure)
{
    MyDocument document;
    ElevationController* elevation = document.elevationController();
    const auto sharing = sessionlessSharing();
    Testing::DialogDriver driver;
    QString title;
    // The title is read while the dialog is open, and cancelling then ends the run so that the
    // test can go on.
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        title = elevation->titleLabel->text();
        Testing::DialogDriver::click(dialog, "cancelButton");
    });
    fromCoreThread([&] {
        document.desktopSharingController()->desktopSharingObject_elevationRequestFailedWithError(*sharing, 1326);
    });
    ASSERT_TRUE(driver.waitDone());
    // The handler is done before the dialog's run is, so the end of the run is waited for
    // separately.
    ASSERT_TRUE(processEventsUntil([&] { return !elevation->isRunning(); }));
    // The failure's title, not the first request's.
    const QString failure = QString::fromStdString(FFLocalizedText::shared()->stringForKey("MAC_RC_ELEVATIONDLG_ERROR_TITLE"));
    // The English text is expected when the language file gives no text for the key.
    EXPECT_EQ(title, failure.isEmpty() ? QString("Elevation request failed. Please try again") : failure);
}

// Both of a peer's remote-tool listeners (its session's and its desktop
// sharing's) answer an elevation request, so one failed request reports two
// failures: the second, arriving while the reopened dialog waits, opens no
// second dialog after the user has answered the first.
TEST_F(RemoteSideTest, TheSecondFailureOfOneRequestReopensNoSecondDialog)
{
    MyDocument document;
    ElevationController* elevation = document.elevationController();
    const auto sharing = sessionlessSharing();
    FSpace::Testing::LogCapture log;
    // Used twice: from the test body for the first failure and from inside the dialog's handler
    // for the second.
    const auto fail = [&] {
        fromCoreThread([&] {
            document.desktopSharingController()->desktopSharingObject_elevationRequestFailedWithError(*sharing, -1);
        });
    };
    int shown = 0;
    Testing::DialogDriver driver;
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        ++shown;
        // Reported while the first dialog is running. The call returns at once, with its work for
        // the GUI thread still waiting to be processed.
        fail();
        // The dialog may be cancelled only after the second failure has been turned away.
        // Cancelled earlier, it would be closed by the time that failure is handled, and the case
        // of a dialog in use would not be tested.
        EXPECT_TRUE(processEventsUntil([&] { return log.contains("not asked, the dialog is already in use"); }))
            << log.text();
        Testing::DialogDriver::click(dialog, "cancelButton");
    });
    fail();
    ASSERT_TRUE(driver.waitDone());
    ASSERT_TRUE(processEventsUntil([&] { return !elevation->isRunning(); }));
    // Whatever the second failure posted has run by now.
    processPendingEvents();
    EXPECT_FALSE(elevation->isRunning());
    // Asks for a modal dialog of any kind, and so goes further than this controller's own state.
    EXPECT_EQ(Testing::DialogDriver::activeModalDialog(), nullptr);
    EXPECT_EQ(shown, 1);
}

// The monitor side: counts how often the controller reads the monitors.
class CountingMonitors : public FOCDesktopSharingMonitors {
public:
    std::vector<FOCMonitor> getDisplayListAndAccess(int32_t* access) override
    {
        ++reads;
        *access = 0;
        return {};
    }
    uint32_t getSharedDisplayId() override { return FxMonitorController::kNoMonitor; }
    void selectSharingDisplay(const FOCMonitor&) override {}
    FRef<FWinDIBSurface> createMonitorThumbnailWithSize(const FOCSize&) override { return {}; }
    void selectColorMode(int32_t) override {}
    int32_t getColorMode() override { return 0; }
    // Atomic, so the test can read the count whichever thread asks for the monitors.
    std::atomic<int> reads{0};
};

// The change is reported on another thread, a timer then holds back the reading for a second, and
// only its expiry reads the monitors. Each stage is checked on its own.
TEST_F(RemoteSideTest, ADisplayChangeRereadsTheMonitorsWhenTheDelayFires)
{
    const auto controller = DesktopSharingController::create();
    const auto monitors = FxMonitorController::create();
    const auto facade = std::make_shared<CountingMonitors>();
    monitors->setDesktopSharing(facade, false);
    // Assigned by hand, as this controller is created without a document.
    controller->monitor_controller = monitors;
    const auto sharing = sessionlessSharing();

    fromCoreThread([&] { controller->displayReconfiguratonForDesktopSharingObject(*sharing); });
    // The timer appears only after the GUI thread has processed the report.
    ASSERT_TRUE(processEventsUntil([&] { return controller->displayReconfigurationTimers().size() == 1; }));
    QTimer* delay = controller->displayReconfigurationTimers().front();
    EXPECT_EQ(delay->intervalAsDuration(), std::chrono::milliseconds(1000));
    processPendingEvents();
    // Installing the facade must not have read the monitors either, or the count would already be
    // above zero.
    EXPECT_EQ(facade->reads.load(), 0) << "read before the delay";

    // Expires the timer by hand, which spares the test the second of waiting.
    fire(delay);
    EXPECT_TRUE(processEventsUntil([&] { return facade->reads.load() == 1; }));
    // An expired timer has to leave the list, or the list would grow with each display change.
    EXPECT_TRUE(controller->displayReconfigurationTimers().isEmpty());
}

// The event arrives for a facade without a session. No arrow may be created for the client's id,
// not even a hidden one.
TEST_F(RemoteSideTest, ShowCursorWithoutASessionShowsNothing)
{
    const auto controller = DesktopSharingController::create();
    const auto sharing = sessionlessSharing();
    fromCoreThread([&] {
        controller->desktopSharingObject_showCursorAt_forClient_trigger(*sharing, 100, 200, client(3, "Carol"), 1);
    });
    processPendingEvents();
    EXPECT_EQ(controller->pointingArrow(3), nullptr);
}

// A picture of w × h whose pixels differ: 0xFFRRGGBB from x and y.
std::vector<uint32_t> gradient(int w, int h)
{
    // The width is widened before the multiplication, so the product is not computed as an int.
    std::vector<uint32_t> pixels(size_t(w) * h);
    // Pixel (2, 3) has red 14, green 15 and blue 5, that is 0xFF0E0F05. Each colour wraps at 256,
    // and the top byte is full alpha, as a QImage in RGB32 reports it.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pixels[size_t(y) * w + x] = 0xFF000000u | uint32_t((x * 7) & 0xFF) << 16 | uint32_t((y * 5) & 0xFF) << 8 |
                                        uint32_t((x + y) & 0xFF);
    return pixels;
}

// Sends a whole picture as a single update. The size comes first, since the data is meant for a
// canvas of that size, and each pixel counts for four bytes.
void feed(FOCRemoteStreamCanvas& canvas, int w, int h, const std::vector<uint32_t>& pixels)
{
    canvas.initializeSize(w, h);
    TFBinary<unsigned char> data(reinterpret_cast<const unsigned char*>(pixels.data()), long(pixels.size() * 4));
    canvas.putFrameData(&data, FPictureRect{0, 0, double(w), double(h)});
}

TEST_F(RemoteSideTest, TheViewPaintsTheCanvasOneToOneOrFitted)
{
    DesktopSharingViewQuartz view;
    view.resize(160, 160);
    view.show();
    const int w = 120;
    const int h = 60;
    const std::vector<uint32_t> pixels = gradient(w, h);
    feed(*view.canvas(), w, h, pixels);
    ASSERT_TRUE(processEventsUntil([&] { return view.picture().size() == QSize(w, h); }));
    // The size can be right before the pixels have arrived. The last pixel, 0xFF4127B2 for 120 by
    // 60, differs from an empty picture, so it shows that the data is in.
    ASSERT_TRUE(processEventsUntil([&] { return view.picture().pixel(w - 1, h - 1) == pixels.back(); }));
    for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 11)
            ASSERT_EQ(view.picture().pixel(x, y), pixels[size_t(y) * w + x]) << x << "," << y;

    // Original size: the widget is the picture, painted as it is.
    view.setOriginalSizeMode();
    EXPECT_EQ(view.pictureWidget()->size(), QSize(w, h));
    // Converted to RGB32 so that alpha reads as 0xFF and whole pixel values can be compared.
    const QImage shot = view.pictureWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(shot.pixel(x, y), pixels[size_t(y) * w + x]) << x << "," << y;

    // Zoom: the picture fills the width with its aspect kept, centred.
    view.setZoomMode();
    // In zoom mode the picture widget fills the viewport, and the picture is fitted inside it when
    // painting.
    ASSERT_TRUE(processEventsUntil([&] { return view.pictureWidget()->size() == view.viewport()->size(); }));
    const QSize room = view.pictureWidget()->size();
    const RvRect painted = view.paintedRect();
    EXPECT_EQ(painted, remotePictureRect({double(w), double(h)}, {double(room.width()), double(room.height())}, true));
    EXPECT_DOUBLE_EQ(painted.width / painted.height, 2.0);
    const QImage zoomed = view.pictureWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // In a room of 160 by 160 the picture would be 160 by 80 with 40 black rows above it, so the
    // middle of the top row belongs to the band.
    EXPECT_EQ(zoomed.pixel(room.width() / 2, 0), qRgb(0, 0, 0)) << "the band above the picture";
    const int cx = int(painted.x + painted.width / 2);
    const int cy = int(painted.y + painted.height / 2);
    // Half a pixel is added because the middle of the widget's pixel, and not its corner, decides
    // which picture pixel it shows.
    const auto source = remotePicturePixel(painted, {double(w), double(h)}, {double(cx) + 0.5, double(cy) + 0.5});
    ASSERT_TRUE(source);
    const QRgb expected = pixels[size_t(source->y) * w + size_t(source->x)];
    const QRgb got = zoomed.pixel(cx, cy);
    // Scaled without smoothing: the nearest picture pixel, give or take one.
    EXPECT_LE(std::abs(qRed(got) - qRed(expected)), 14) << std::hex << got << " " << expected;
    EXPECT_LE(std::abs(qGreen(got) - qGreen(expected)), 10);
}

// The view fills black only beside the picture: every pixel it paints equals
// a black fill of the whole exposed area under the picture, at fractional
// fits, scaled up and down, with bands beside or above, and for exposed
// areas that cut a band or miss the picture.
TEST_F(RemoteSideTest, ThePaintEqualsTheBlackFillUnderThePicture)
{
    struct Case {
        QSize picture;
        QSize room;
        bool zoom;
    };
    // For the first case the scale is 161 / 120, which makes the picture 80.5 high and leaves
    // bands of 8.25. Edges that fall between pixels are where separately painted bands could
    // differ from a full black fill.
    const std::vector<Case> cases = {
        {{120, 60}, {161, 97}, true},   // scaled up, bands above and below at quarter pixels
        {{37, 91}, {160, 160}, true},   // bands left and right at a fraction
        {{300, 170}, {123, 77}, true},  // scaled down
        {{100, 50}, {200, 100}, true},  // an exact fit, no band
        {{64, 48}, {77, 55}, false},    // original size in a larger widget
        {{64, 48}, {64, 48}, false},
    };
    // A fill colour other than black, so that pixels left unpainted differ from a painted band.
    const QRgb unpainted = qRgb(0x12, 0x34, 0x56);
    for (const Case& c : cases) {
        DesktopSharingViewQuartz view;
        view.resize(c.room);
        view.show();
        const std::vector<uint32_t> pixels = gradient(c.picture.width(), c.picture.height());
        feed(*view.canvas(), c.picture.width(), c.picture.height(), pixels);
        ASSERT_TRUE(processEventsUntil([&] { return view.picture().size() == c.picture; }));
        if (c.zoom)
            view.setZoomMode();
        else
            view.setOriginalSizeMode();
        // In original size the picture widget is as large as the picture. It is enlarged by hand
        // to get an uncovered area beside it.
        if (!c.zoom)
            view.pictureWidget()->resize(c.room);
        ASSERT_TRUE(processEventsUntil([&] { return view.pictureWidget()->size() == c.room; }));
        const RvRect rect = view.paintedRect();
        const QRect all(QPoint(0, 0), c.room);
        // The whole widget, an inner part, the top two rows and the right three columns. For a
        // room of 161 by 97 the inner part starts at (53, 1) and measures 80 by 94.
        for (const QRect& exposed : {all, QRect(c.room.width() / 3, 1, c.room.width() / 2, c.room.height() - 3),
                                     QRect(0, 0, c.room.width(), 2), QRect(c.room.width() - 3, 0, 3, c.room.height())}) {
            QImage painted(c.room, QImage::Format_RGB32);
            painted.fill(unpainted);
            // render() puts the corner of the region at the given offset. Passing the region's own
            // corner keeps each pixel at its place in the widget, so both images can be compared
            // directly.
            view.pictureWidget()->render(&painted, exposed.topLeft(), QRegion(exposed));
            QImage expected(c.room, QImage::Format_RGB32);
            expected.fill(unpainted);
            {
                // The inner block ends the painter before the image is read.
                QPainter painter(&expected);
                painter.setClipRect(exposed);
                // The reference: black over the whole exposed area, then the picture on top, both
                // clipped to that area.
                painter.fillRect(exposed, Qt::black);
                if (c.zoom)
                    painter.drawImage(QRectF(rect.x, rect.y, rect.width, rect.height), view.picture());
                else
                    painter.drawImage(QPoint(0, 0), view.picture());
            }
            // The pixels outside the exposed area are compared too. They must keep the fill
            // colour, so painting too much fails as well as painting too little.
            for (int y = 0; y < c.room.height(); ++y)
                for (int x = 0; x < c.room.width(); ++x)
                    ASSERT_EQ(painted.pixel(x, y), expected.pixel(x, y))
                        << c.picture.width() << "x" << c.picture.height() << " in " << c.room.width() << "x"
                        << c.room.height() << (c.zoom ? " zoom" : " original") << ", exposed " << exposed.x() << ","
                        << exposed.y() << " " << exposed.width() << "x" << exposed.height() << ", pixel " << x
                        << "," << y;
        }
    }
}

TEST_F(RemoteSideTest, StopAndResetEmptyThePicture)
{
    DesktopSharingViewQuartz view;
    view.show();
    feed(*view.canvas(), 40, 30, gradient(40, 30));
    ASSERT_TRUE(processEventsUntil([&] { return view.picture().size() == QSize(40, 30); }));
    // Kept so that the replaced canvas can still be fed after the view has switched to a new one.
    const auto before = view.canvas();
    view.clearAndResetSize(QSize(300, 200));
    EXPECT_TRUE(view.picture().isNull());
    EXPECT_EQ(view.size(), QSize(300, 200));
    EXPECT_NE(view.canvas(), before);
    // The old canvas's repaints no longer reach the view.
    feed(*before, 50, 50, gradient(50, 50));
    processPendingEvents();
    EXPECT_TRUE(view.picture().isNull());

    // The new canvas must be connected to the view, which the old one no longer is.
    feed(*view.canvas(), 20, 10, gradient(20, 10));
    ASSERT_TRUE(processEventsUntil([&] { return view.picture().size() == QSize(20, 10); }));
    view.stop();
    EXPECT_TRUE(view.picture().isNull());
    EXPECT_EQ(view.remoteStream(), nullptr);
}

// The sizes are zero, not a number, far too large and negative. After each one the picture stays
// null and the widget stays at 0 by 0.
TEST_F(RemoteSideTest, PeerPictureSizesNeverReachTheView)
{
    DesktopSharingViewQuartz view;
    view.show();
    FSpace::Testing::LogCapture log;
    const double nan = std::nan("");
    // At four bytes a pixel, 100000 by 100000 would need 40 GB, so it has to be refused before
    // memory is reserved for it.
    for (const auto& size : std::vector<std::pair<double, double>>{{0, 0}, {nan, 10}, {100000, 100000}, {-5, 5}}) {
        view.canvas()->initializeSize(size.first, size.second);
        processPendingEvents();
        EXPECT_TRUE(view.picture().isNull()) << size.first << "x" << size.second;
        EXPECT_EQ(view.pictureWidget()->size(), QSize(0, 0));
    }
    // Only the oversized picture's message is looked for; the other sizes are judged by the view
    // alone.
    EXPECT_NE(log.text().find("Remote picture size 100000 x 100000 refused"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace FSpace::Client
