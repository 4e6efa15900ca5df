// The main window's session layout: four page buttons over the side bar,
// the information page first, each button showing its page.

#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "support/QtTestApp.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

using namespace FSpace;
using FSpace::Client::MyDocument;
using FSpace::Client::MyDocumentNib;

namespace {

class MyDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml");
        Client::Testing::qtTestApp();
    }
    void TearDown() override { FFLocalizedText::setPreferredLanguagesSource(nullptr); }
};

TEST_F(MyDocumentTest, StartsOnTheStartPageTitledWithTheApplicationsName)
{
    MyDocument document;
    EXPECT_EQ(document.windowTitle(), "APPTITLE:");
    EXPECT_EQ(document.nib().windowPages->currentWidget(), document.nib().startPage);
    EXPECT_EQ(document.findChild<QWidget*>("startPage"), document.nib().startPage);
}

TEST_F(MyDocumentTest, SessionLayoutShowsTheInformationPageAndEachButtonItsPage)
{
    MyDocument document;
    document.resize(1000, 700);
    Testing::LogCapture log;
    document.showSessionLayout(123456789);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&document));
    EXPECT_EQ(log.count("Session window shown: 123456789"), 1u);

    const MyDocumentNib& nib = document.nib();
    EXPECT_EQ(nib.windowPages->currentWidget(), nib.sessionPage);
    EXPECT_EQ(nib.sideBar->width(), 253);
    EXPECT_EQ(nib.sideBarPages->currentWidget(), nib.page[MyDocumentNib::Information]);
    EXPECT_TRUE(nib.pageButton[MyDocumentNib::Information]->isChecked());

    const char* texts[] = {"BAR_TAB_USERS:", "BAR_TAB_CHAT:", "BAR_TAB_DESKTOPSHARING:", "WINDOW_TAB_INFORMATION:"};
    for (int at = 0; at < MyDocumentNib::PageCount; ++at) {
        QPushButton* button = nib.pageButton[at];
        EXPECT_EQ(button->text(), texts[at]);
        // The buttons sit above the pages, inside the side bar.
        EXPECT_TRUE(nib.sideBar->isAncestorOf(button));
        EXPECT_LE(button->mapTo(nib.sideBar, QPoint(0, button->height())).y(),
                  nib.sideBarPages->mapTo(nib.sideBar, QPoint(0, 0)).y());
    }
    for (int at : {0, 1, 2, 3, 1, 3}) {
        QTest::mouseClick(nib.pageButton[at], Qt::LeftButton);
        EXPECT_EQ(nib.sideBarPages->currentIndex(), at);
        EXPECT_TRUE(nib.page[at]->isVisible());
        EXPECT_TRUE(nib.pageButton[at]->isChecked());
    }
}

}  // namespace
