// The participants pane of a document in a meeting with two real peers
// (ThreeClients): the document hands its session to the pane and the
// participant callbacks reach it, the audio controls follow the module
// configuration, a presenter announcement for a passive client selects
// nobody and ends the presenting, and participant callbacks within one
// tick cost one rebuild.

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <thread>

#include "ActiveUsers.h"
#include "ExpandableContentItem.h"
#include "FOCAccessRequest.h"
#include "ModeratorUsers.h"
#include "ParticipantsPaneWidgets.h"
#include "PassiveUsers.h"
#include "RecordingSessionDelegate.h"
#include "ThreeClients.h"
#include "UserController.h"

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;

namespace {

class ThreeClientsPane : public FSpace::Testing::ThreeClients {
protected:
    UserController& pane() { return *document->widgets().groups.users; }
    // The document as moderator, bob active and carol passive, once the
    // pane lists them so. The pane's first rebuilds give each new row its
    // group's defaults: the moves wait until it lists all three.
    void openWithBobActiveAndCarolPassive()
    {
        open(Role::Moderator);
        ASSERT_FALSE(HasFatalFailure());
        UserController& users = pane();
        ASSERT_TRUE(processEventsUntil([&] {
            return users.the_moderator_users->numberOfUsers() + users.the_active_users->numberOfUsers() +
                       users.the_passive_users->numberOfUsers() ==
                   3;
        }));
        ASSERT_TRUE(ownSession()->makeClientActive(bob().id));
        ASSERT_TRUE(ownSession()->makeClientPassive(carol().id));
        // The document's participant callbacks rebuild the lists at the pane's tick.
        ASSERT_TRUE(processEventsUntil([&] {
            return users.the_active_users->findUser(bob().id) && users.the_passive_users->findUser(carol().id) &&
                   users.the_moderator_users->findUser(ownId) && users.user_screen->findData(bob().id) >= 0;
        })) << users.the_moderator_users->numberOfUsers() << " " << users.the_active_users->numberOfUsers() << " "
            << users.the_passive_users->numberOfUsers() << " active " << ownSession()->isClientActive(bob().id)
            << " passive " << ownSession()->isClientPassive(carol().id);
    }
    // The picture in the column of the participant's row; none without the row.
    static QVariant picture(Users& list, const char* name, const char* column)
    {
        const int nameColumn = list.columnOf(QStringLiteral("userName"));
        for (int r = 0; r < list.rowCount(); ++r)
            if (list.data(list.index(r, nameColumn), Qt::DisplayRole).toString() == QString::fromLatin1(name))
                return list.data(list.index(r, list.columnOf(QString::fromLatin1(column))), Users::PictureRole);
        return QVariant();
    }
};

class ThreeClientsAudio : public ThreeClientsPane, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreeClientsAudio, TheMuteButtonsMenuItemsAndRowIconsFollowTheAudioControls)
{
    const bool audio = GetParam();
    settings->getSettingsClass().flagAudioControls = audio;
    openWithBobActiveAndCarolPassive();
    ASSERT_FALSE(HasFatalFailure());
    UserController& users = pane();
    EXPECT_EQ(ownSession()->isAudioControlsAllowed(), audio);
    for (QToolButton* button : {users.active_clients_muted_all, users.active_clients_parked_all,
                                users.passive_clients_muted_all, users.passive_clients_parked_all})
        EXPECT_EQ(!button->isHidden(), audio) << button->objectName().toStdString();
    for (QMenu* menu : {users.active_clients_permissions, users.passive_clients_permissions}) {
        users.menuNeedsUpdate(menu);
        const auto& items = menu == users.active_clients_permissions ? users.active_clients_menu
                                                                     : users.passive_clients_menu;
        for (GroupMenuItem item : {GroupMenuItem::NewClientsMuted, GroupMenuItem::NewClientsParked}) {
            QAction* action = items[static_cast<size_t>(item)];
            EXPECT_EQ(action->isVisible(), audio) << action->objectName().toStdString();
            EXPECT_EQ(action->isEnabled(), audio) << action->objectName().toStdString();
        }
        // The rights items do not depend on audio.
        EXPECT_TRUE(items[static_cast<size_t>(GroupMenuItem::AllowChat)]->isVisible());
    }
    // A moderator sees the audio icons on every row, or on none.
    EXPECT_EQ(picture(*users.the_active_users, "bob", "userMicrophone").isValid(), audio);
    EXPECT_EQ(picture(*users.the_passive_users, "carol", "userMicrophone").isValid(), audio);
}

INSTANTIATE_TEST_SUITE_P(AudioControls, ThreeClientsAudio, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST_F(ThreeClientsPane, APresenterAnnouncementForAPassiveClientSelectsNobody)
{
    openWithBobActiveAndCarolPassive();
    ASSERT_FALSE(HasFatalFailure());
    UserController& users = pane();
    // Passive clients are not offered as presenters.
    EXPECT_EQ(users.user_screen->findData(carol().id), -1);
    // Both choosers offer nobody under a title of the shipped language file.
    for (QComboBox* chooser : {users.user_screen, users.user_remote}) {
        const int nobody = chooser->findData(0);
        ASSERT_GE(nobody, 0) << chooser->objectName().toStdString();
        EXPECT_EQ(chooser->itemText(nobody).toStdString(), "None") << chooser->objectName().toStdString();
    }
    auto sharingOf = [](AbstractSessionController& controller) {
        return std::dynamic_pointer_cast<FOCDesktopSharing>(controller.getDeskSharingAdapter());
    };
    const std::shared_ptr<FOCDesktopSharing> everyone[] = {sharingOf(*document->sessionController()),
                                                           sharingOf(*bob().controller), sharingOf(*carol().controller)};
    for (const auto& sharing : everyone)
        ASSERT_NE(sharing, nullptr);
    auto bobPresentsEverywhere = [&](bool presents) {
        return processEventsUntil([&] {
            for (const auto& sharing : everyone)
                if (sharing->isSharing(bob().id) != presents)
                    return false;
            return true;
        });
    };

    // Bob presents first, chosen in the pane and agreed at his desk, so that
    // the announcement's choice of nobody has something to end.
    const auto bobsDesk = std::make_shared<FSpace::Testing::RecordingAccessDelegate>();
    bob().session->setAccessDelegate(bobsDesk);
    const int index = users.user_screen->findData(bob().id);
    ASSERT_GT(index, 0);
    users.user_screen->setCurrentIndex(index);
    Q_EMIT users.user_screen->activated(index);
    std::shared_ptr<FOCAccessRequest> asked;
    ASSERT_TRUE(processEventsUntil([&] { return (asked = bobsDesk->newestFor("SHAREDESKTOP")) != nullptr; }));
    ASSERT_TRUE(asked->accept());
    ASSERT_TRUE(bobPresentsEverywhere(true));

    // The announcement comes from a core thread through the document.
    const std::shared_ptr<FOCClient> passive = ownSession()->getClient(carol().id);
    ASSERT_NE(passive, nullptr);
    std::thread core([&] { document->sessionController()->sessionObject_RPCPresentatorReceived(ownSession(), passive); });
    core.join();
    ASSERT_TRUE(processEventsUntil([&] { return users.user_screen->currentData().toInt() == 0; }));
    EXPECT_EQ(users.user_screen->currentText().toStdString(),
              FFLocalizedText::shared()->stringForKey("BAR_SESSION_NONE"));
    // The choice of nobody went to the sharing: bob presents nowhere.
    EXPECT_TRUE(bobPresentsEverywhere(false));
}

// A participant moved from the passive to the active list while the active
// group's new participants join muted is muted, at every client. It is muted
// once: the moderator's unmute holds through the pane's later rebuilds.
TEST_F(ThreeClientsPane, AParticipantMovedToAGroupJoiningMutedIsMutedOnce)
{
    openWithBobActiveAndCarolPassive();
    ASSERT_FALSE(HasFatalFailure());
    UserController& users = pane();
    const int32_t moved = carol().id;
    const std::shared_ptr<FOCSession> everyone[] = {ownSession(), bob().session, carol().session};
    auto mutedEverywhere = [&](bool muted) {
        for (const auto& session : everyone)
            if (!processEventsUntil(
                    [&] { return session->getPermissionWithKey_forClient("ClientMuted", moved) == muted; }))
                return false;
        return processEventsUntil(
            [&] { return carol().session->getPermissionWithKey_forClient("ClientMuted", 0) == muted; });
    };
    ASSERT_TRUE(mutedEverywhere(false));

    ownSession()->setPermission_forKey_forGroup(true, "NewClientsMuted", "ActiveUser");
    ASSERT_TRUE(ownSession()->makeClientActive(moved));
    ASSERT_TRUE(processEventsUntil([&] { return users.the_active_users->findUser(moved) != nullptr; }));
    EXPECT_TRUE(mutedEverywhere(true));

    ownSession()->setPermission_withKey_forClient(false, "ClientMuted", moved);
    ASSERT_TRUE(mutedEverywhere(false));
    QSignalSpy rebuilds(users.the_active_users, &QAbstractItemModel::modelReset);
    for (int i = 0; i < 2; ++i) {
        users.sessionObject_clientUpdated();
        ASSERT_TRUE(processEventsUntil([&] { return rebuilds.count() > i; }));
    }
    EXPECT_TRUE(users.the_active_users->findUser(moved));
    EXPECT_TRUE(mutedEverywhere(false));
}

// Participant callbacks only mark the lists stale; the pane's 0.45 s timer
// rebuilds them once per tick. The pane watches a peer's session so that no
// callback but the case's own reaches it.
TEST_F(ThreeClientsPane, CallbacksWithinOneTickCostOneRebuild)
{
    open(Role::Participant);
    ASSERT_FALSE(HasFatalFailure());
    ExpandableContentItem area;
    area.resize(240, 400);
    UserController* watcher = buildParticipantsPane(&area, nullptr);
    watcher->set_session(bob().session);
    watcher->set_desktop_sharing(std::dynamic_pointer_cast<FOCDesktopSharing>(bob().controller->getDeskSharingAdapter()));
    ASSERT_NE(watcher->the_moderator_users->session(), nullptr);
    auto* timer = watcher->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(timer->interval(), UserController::TimerIntervalMs);
    QSignalSpy ticks(timer, &QTimer::timeout);
    QSignalSpy rebuilds(watcher->the_moderator_users, &QAbstractItemModel::modelReset);
    auto waitTicks = [&](int count) {
        const qsizetype until = ticks.count() + count;
        return processEventsUntil([&] { return ticks.count() >= until; });
    };

    // Two joins in one main-loop turn: one rebuild at the next tick, none after.
    watcher->sessionObject_clientJoined();
    watcher->sessionObject_clientJoined();
    EXPECT_EQ(rebuilds.count(), 0);
    ASSERT_TRUE(waitTicks(2));
    EXPECT_EQ(rebuilds.count(), 1);
    EXPECT_FALSE(watcher->doUpdateUserList());
    EXPECT_EQ(watcher->the_active_users->numberOfUsers() + watcher->the_passive_users->numberOfUsers() +
                  watcher->the_moderator_users->numberOfUsers(),
              3);

    // A join, an update and a leave one tick apart each cost their own.
    watcher->sessionObject_clientJoined();
    ASSERT_TRUE(waitTicks(1));
    watcher->sessionObject_clientUpdated();
    ASSERT_TRUE(waitTicks(1));
    watcher->sessionObject_clientLeft();
    ASSERT_TRUE(waitTicks(1));
    EXPECT_EQ(rebuilds.count(), 4);
    watcher->stopTimer();
}

}  // namespace
