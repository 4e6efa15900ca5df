// The participants pane without a session: the pictures it draws, the boxes
// stacked from the top, the group menus closing for a non-moderator, and the
// lists answering nothing without their facades.

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QMenu>
#include <QSet>
#include <QTableView>

#include <iterator>
#include <memory>
#include <vector>

#include "ActiveUsers.h"
#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "FFDrawnImages.h"
#include "ModeratorUsers.h"
#include "ParticipantListRules.h"
#include "ParticipantsPaneWidgets.h"
#include "PassiveUsers.h"
#include "UserController.h"

using namespace FSpace::Client;

namespace {

// The wanted names are built from the participant rules, not from a fixed list, so a picture name
// changed on only one side fails here. The file type belongs to the name: discs and action
// pictures are png, microphone and telephone pictures ico.
TEST(BundleImages, EveryListPictureIsDrawnUnderItsNameAndType)
{
    Testing::qtTestApp();
    QStringList wanted;
    for (const char* name : participantColorPictures())
        wanted << QString::fromLatin1(name) + ".png";
    wanted << QString::fromLatin1(participantActionPicture(true, false)) + ".png"
           << QString::fromLatin1(participantActionPicture(false, true)) + ".png";
    for (bool on : {true, false})
        wanted << QString::fromLatin1(participantMicrophonePicture(on)) + ".ico"
               << QString::fromLatin1(participantTelephonePicture(on)) + ".ico";
    wanted << "Kalmo_Icon_small.png" << "Menubar_Icon_Recording_1.png" << "SplashBG.png";
    // The lists are compared position by position, so names() has to answer in sorted order, with
    // no extra and no repeated entry.
    wanted.sort();
    EXPECT_EQ(FFDrawnImages::names(), wanted);

    // Each disc has its own colour at its centre.
    QSet<QRgb> centres;
    for (const char* name : participantColorPictures()) {
        const QPixmap disc = FFDrawnImages::imageNamed(QString::fromLatin1(name), QStringLiteral("png"));
        // Stops the test on a missing picture, since the pixel reads below need a real image.
        ASSERT_FALSE(disc.isNull()) << name;
        EXPECT_EQ(disc.size(), QSize(FFDrawnImages::Size, FFDrawnImages::Size));
        const QImage image = disc.toImage();
        // The corner lies outside the round disc and must stay fully transparent.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << name;
        centres.insert(image.pixel(8, 8));
    }
    // A set keeps equal colours once, so two discs sharing a colour would leave fewer than 7
    // entries.
    EXPECT_EQ(centres.size(), 7);
    // On and off differ; the wrong type or an unknown name gives nothing.
    EXPECT_NE(FFDrawnImages::imageNamed("Tray_Participants_Icon_MuteOn", "ico").toImage(),
              FFDrawnImages::imageNamed("Tray_Participants_Icon_MuteOff", "ico").toImage());
    EXPECT_TRUE(FFDrawnImages::imageNamed("Tray_Participants_Icon_MuteOn", "png").isNull());
    EXPECT_TRUE(FFDrawnImages::imageNamed("Tray_Participants_8_Grey", "png").isNull());
}

// Builds the pane anew for each test, with a null second argument in place of a session. The
// fixture owns only the area; the pane is a plain pointer that it never deletes.
class PaneWithoutSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before the first widget is made, so this comes ahead of
        // the area.
        Testing::qtTestApp();
        area = std::make_unique<ExpandableContentItem>();
        // The width of 240 is the one the stacked geometries in the tests below expect.
        area->resize(240, 300);
        pane = buildParticipantsPane(area.get(), nullptr);
    }
    std::unique_ptr<ExpandableContentItem> area;
    UserController* pane = nullptr;
};

// Lays the boxes out once, then only resizes the area. Each box has to follow the width by itself
// while its x, y and height stay as they were placed.
TEST_F(PaneWithoutSession, TheBoxesKeepThePanesWidthWhenItChanges)
{
    // Before the first rebuild a resize places nothing.
    QWidget* const boxes[] = {pane->sharingRemoteBox, pane->moderatorUserBox, pane->activeUserBox,
                              pane->passiveUserBox, pane->areaDividerBox};
    const int divider = pane->areaDividerBox->height();
    // Shown: a hidden widget hears of its resizes only when it is shown.
    area->show();
    // The size has to differ from the 240 of the fixture, since Qt reports no resize for an
    // unchanged size.
    area->resize(180, 300);
    EXPECT_EQ(pane->areaDividerBox->height(), divider);
    pane->updateUserAreaSizeWithAnimation(false);
    std::vector<QRect> placed;
    for (QWidget* box : boxes)
        placed.push_back(box->geometry());
    // The side bar widens the pane after it was laid out, and narrows it.
    for (int width : {253, 120, 400}) {
        area->resize(width, 300);
        for (size_t i = 0; i < std::size(boxes); ++i) {
            EXPECT_EQ(boxes[i]->geometry(), QRect(placed[i].x(), placed[i].y(), width, placed[i].height()))
                << boxes[i]->objectName().toStdString() << " at " << width;
        }
        // QRect::bottom() is the last row inside the box, y + height - 1, so one is added to get
        // the full height down to the end of the divider.
        EXPECT_EQ(area->contentHeight(), placed.back().bottom() + 1) << width;
    }
}

// Each box starts where the one above ends: 0 + 69 = 69, 69 + 36 = 105, 105 + 36 = 141 and 141 +
// 36 = 177. The invitation box has no height, so the divider also starts at 177.
TEST_F(PaneWithoutSession, BoxesStackFromTheTopAndTheTimerRuns)
{
    EXPECT_TRUE(pane->timerRunning());
    EXPECT_TRUE(pane->presentatorChooserEnabled());
    EXPECT_TRUE(pane->controllerChooserEnabled());
    pane->updateUserAreaSizeWithAnimation(false);
    EXPECT_EQ(pane->sharingRemoteBox->geometry(), QRect(0, 0, 240, 69));
    EXPECT_EQ(pane->moderatorUserBox->geometry(), QRect(0, 69, 240, 36));
    EXPECT_EQ(pane->activeUserBox->geometry(), QRect(0, 105, 240, 36));
    EXPECT_EQ(pane->passiveUserBox->geometry(), QRect(0, 141, 240, 36));
    // No settings: no invitation.
    EXPECT_EQ(pane->invitationBox->height(), 0);
    EXPECT_EQ(pane->areaDividerBox->y(), 177);
    EXPECT_EQ(area->contentHeight(), 177 + pane->areaDividerBox->height());

    // Both chooser flags cleared and no moderator: the choosers collapse.
    pane->userControl_enabled(1, false);
    pane->userControl_enabled(2, false);
    EXPECT_TRUE(pane->doUpdateUserList());
    pane->updateUserAreaSizeWithAnimation(false);
    EXPECT_EQ(pane->sharingRemoteBox->height(), 0);
    // With the 69 rows of the chooser box gone, the moderator box moves up from 69 to 0.
    EXPECT_EQ(pane->moderatorUserBox->y(), 0);
    // An unknown type changes neither flag.
    pane->userControl_enabled(3, true);
    EXPECT_FALSE(pane->presentatorChooserEnabled());
    EXPECT_FALSE(pane->controllerChooserEnabled());

    pane->stopTimer();
    EXPECT_FALSE(pane->timerRunning());
}

// Opens the group menu by hand and lets the event loop run; the test itself does nothing to close
// it.
TEST_F(PaneWithoutSession, GroupMenuClosesAtOnceForANonModerator)
{
    QMenu* menu = pane->active_clients_permissions;
    menu->popup(QPoint(0, 0));
    // The menu has to be seen open first, otherwise the next wait would also succeed for a menu
    // that never appeared.
    ASSERT_TRUE(Testing::processEventsUntil([&] { return menu->isVisible(); }));
    EXPECT_TRUE(Testing::processEventsUntil([&] { return !menu->isVisible(); }));
    // Without audio controls the muted and parked items hide and disable.
    QAction* muted = pane->active_clients_menu[static_cast<size_t>(GroupMenuItem::NewClientsMuted)];
    EXPECT_FALSE(muted->isVisible());
    EXPECT_FALSE(muted->isEnabled());
    EXPECT_EQ(muted->objectName(), QStringLiteral("active_clients_menu_new_clients_are_muted"));
    // The same kind of array serves the passive menu, but there the object name of the joining
    // item ends in "passive".
    EXPECT_EQ(pane->passive_clients_menu[static_cast<size_t>(GroupMenuItem::NewClientsJoin)]->objectName(),
              QStringLiteral("passive_clients_menu_new_clients_are_passive"));
}

// Asks the active list directly, as a view would, and expects empty or neutral answers instead of
// a failure when there is no data behind it.
TEST_F(PaneWithoutSession, ListsAnswerNothingWithoutFacades)
{
    Users& active = *pane->the_active_users;
    active.updateUserArray();
    EXPECT_EQ(active.numberOfUsers(), 0);
    EXPECT_EQ(active.columnCount(), 6);
    EXPECT_EQ(active.columnOf(QStringLiteral("userName")) >= 0, true);
    // An unknown identifier answers -1, so a caller has to check the column before using it.
    EXPECT_EQ(active.columnOf(QStringLiteral("nothing")), -1);
    // IdentifierRole gives back the name that columnOf() takes, so the two undo each other for a
    // known column.
    EXPECT_EQ(active.headerData(active.columnOf(QStringLiteral("userMicrophone")), Qt::Horizontal,
                                Users::IdentifierRole),
              QStringLiteral("userMicrophone"));
    // Zero stands for no selected user.
    EXPECT_EQ(active.selected_user_id(), 0);
    // This sets the visibility of the items for the current state, so it has to run before they
    // are looked at.
    active.menuNeedsUpdate();
    for (QAction* item : active.menu()->actions())
        EXPECT_FALSE(item->isVisible()) << item->objectName().toStdString();
    EXPECT_EQ(pane->user_screen->count(), 0);
}

}  // namespace
