// The small shared widgets on the offscreen platform: the colour table, the
// scroll area that hands the wheel on, the field whose left click opens its
// menu, and the drawing form of a bitmap.

#include <gtest/gtest.h>

#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "ClientTestKit.h"
#include "FFBitmapImage.h"
#include "FFColor.h"
#include "FFFlippedView.h"
#include "FFScrollViewNoVScrolling.h"
#include "NSTextFieldLeftClickMenu.h"

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::qtTestApp;

namespace {

// Ids count from 1 and the table from 0, so id 1 is table[0]. Ids past 7 start over: id 8 gives
// table[0] again, which the second check covers through the static lookup.
TEST(FFColorTable, SharedTableGivesTheSevenColoursInTurn)
{
    qtTestApp();
    const QColor table[] = {{224, 0, 21}, {255, 114, 0}, {100, 203, 0}, {0, 188, 195},
                            {0, 103, 230}, {181, 21, 255}, {245, 0, 127}};
    const FFColor& shared = FFColor::shared();
    EXPECT_EQ(&shared, &FFColor::shared());
    for (int id = 1; id <= 7; ++id) {
        EXPECT_EQ(shared.colorOf(id), table[id - 1]) << id;
        EXPECT_EQ(FFColor::colorForClientId(id + 7), table[id - 1]) << id;
    }
    // Ids below 1 wrap as well: 0 lands on index 6 and -6 on index 0. A bare (id - 1) % 7 would
    // give -1 for id 0, because C++ keeps the sign of the dividend, and would miss the table.
    EXPECT_EQ(shared.colorOf(0), table[6]);
    EXPECT_EQ(shared.colorOf(-6), table[0]);
    EXPECT_EQ(shared.colorOf(1).alpha(), 255);
}

// An outer scroll area of 100 points over 400 of content, holding an inner
// FFScrollViewNoVScrolling whose content is `innerContent` high.
struct NestedScroll {
    // The outer area has a range to scroll whatever the argument is. The inner area is 80 high, so
    // a content of 40 fits and one of 600 gives it a range of its own. setWidget() hands each page
    // to its scroll area, so everything made with new here goes when outer is destroyed.
    explicit NestedScroll(int innerContent)
    {
        outer.resize(200, 100);
        auto* page = new QWidget;
        page->setFixedSize(180, 400);
        inner = new FFScrollViewNoVScrolling(page);
        inner->setGeometry(0, 0, 180, 80);
        auto* innerPage = new QWidget;
        innerPage->setFixedSize(160, innerContent);
        inner->setWidget(innerPage);
        outer.setWidget(page);
        outer.show();
        processEventsUntil([&] { return outer.isVisible(); });
    }
    // One wheel notch towards the user: an angle delta of -120 scrolls down. sendEvent() delivers
    // the event before it returns, so the callers can read the scroll bars right after the call.
    void wheelDown()
    {
        const QPointF at(20, 20);
        QWheelEvent wheel(at, inner->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(inner->viewport(), &wheel);
    }
    QScrollArea outer;
    FFScrollViewNoVScrolling* inner = nullptr;
};

TEST(FFScrollViewNoVScrollingWheel, GoesToTheEnclosingAreaOnlyWhileNothingScrollsInside)
{
    qtTestApp();
    {
        NestedScroll still(40);
        EXPECT_EQ(still.inner->enclosingScrollView(), &still.outer);
        EXPECT_EQ(still.inner->verticalScrollBar()->maximum(), 0);
        still.wheelDown();
        EXPECT_GT(still.outer.verticalScrollBar()->value(), 0);
    }
    {
        // With 600 of content in a height of 80 the inner bar takes the notch. The outer one has
        // to stay at 0, or both areas would move together.
        NestedScroll tall(600);
        ASSERT_GT(tall.inner->verticalScrollBar()->maximum(), 0);
        tall.wheelDown();
        EXPECT_GT(tall.inner->verticalScrollBar()->value(), 0);
        EXPECT_EQ(tall.outer.verticalScrollBar()->value(), 0);
    }
    // Alone it scrolls itself (and nothing else).
    FFScrollViewNoVScrolling alone;
    EXPECT_EQ(alone.enclosingScrollView(), nullptr);
    EXPECT_TRUE(FFFlippedView().isFlipped());
    EXPECT_TRUE(FFScrollViewFlipped().isFlipped());
}

// The press comes at (60, 10), but the menu's origin is (0, 22) of the 120 by 22 field: the menu
// hangs from the field and does not follow the pointer.
TEST(NSTextFieldLeftClickMenuPress, LeftPressOpensTheMenuAtTheBottomLeftCorner)
{
    qtTestApp();
    QWidget window;
    window.resize(300, 200);
    auto* field = new NSTextFieldLeftClickMenu(&window);
    field->setGeometry(40, 30, 120, 22);
    QMenu menu;
    menu.addAction("first");
    menu.addAction("second");
    field->setMenu(&menu);
    window.show();
    processEventsUntil([&] { return field->isVisible(); });

    QTest::mouseClick(field, Qt::RightButton, {}, QPoint(60, 10));
    EXPECT_FALSE(menu.isVisible());
    // Only the press is sent, so the menu has to open without a release.
    QTest::mousePress(field, Qt::LeftButton, {}, QPoint(60, 10));
    ASSERT_TRUE(processEventsUntil([&] { return menu.isVisible(); }));
    EXPECT_EQ(field->menuOrigin(), field->mapToGlobal(QPoint(0, 22)));
    EXPECT_EQ(menu.geometry().topLeft(), field->menuOrigin());
    EXPECT_EQ(menu.activeAction(), nullptr);
    menu.hide();
}

// Each pixel takes four bytes: one that is ignored, then red, green and blue. The ignored bytes
// are 0 and 0xff here, yet both pixels equal qRgb(), which has full alpha, so that byte does not
// turn into transparency.
TEST(FFBitmapDrawing, XrgbBytesBecomeRgb32AndNoPictureGivesNullImage)
{
    const unsigned char data[] = {0, 10, 20, 30, 0xff, 40, 50, 60};
    FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>(data, 8));
    const QImage image = imageOfBitmap(FFBitmap(bytes, 2, 1));
    ASSERT_EQ(image.size(), QSize(2, 1));
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(0, 0), qRgb(10, 20, 30));
    EXPECT_EQ(image.pixel(1, 0), qRgb(40, 50, 60));
    // Two rows of two pixels need 16 bytes and only 8 are there, so the result is a null image.
    EXPECT_TRUE(imageOfBitmap(FFBitmap(bytes, 2, 2)).isNull());
}

}  // namespace
