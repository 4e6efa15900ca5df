// The participants pane of a moderator in a loopback meeting with two real
// peers: the lists sort the three clients, a cell rename and a menu
// disconnect reach the server, mute-all mutes a mixed group and then
// unmutes it, a participant sees the audio icons only in his own row, the
// presenter chooser asks the chosen peer to present, and a participant's
// group menu closes at once.

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QTableView>
#include <QToolButton>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ActiveUsers.h"
#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCAccessRequest.h"
#include "FOCDesktopSharing.h"
#include "ModeratorUsers.h"
#include "ParticipantsPaneWidgets.h"
#include "PassiveUsers.h"
#include "RecordingSessionDelegate.h"
#include "UserController.h"
#include "controller_meeting_kit.h"

using namespace FSpace;
using namespace FSpace::Client;
using kmo_bridge_test::waitUntil;

namespace {

class ParticipantsPane : public kmo_bridge_test::ControllerMeeting {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        openConference({"bob", "carol"});
    }
    void TearDown() override
    {
        panes.clear();
        sharings.clear();
        ControllerMeeting::TearDown();
    }
    // A real desktop-sharing facade over a member's session that captures nothing.
    FOCDesktopSharing& sharingOf(kmo_bridge_test::ControllerMember& m)
    {
        FOCDesktopSharingOptions options;
        options.hooks = FOCDesktopSharingHooks{};
        sharings.push_back(FOCDesktopSharing::objectWithSession_applicationFilter(m.session, nullptr, options));
        return *sharings.back();
    }
    // The pane of a member, over its session and its own sharing facade.
    UserController& paneOf(kmo_bridge_test::ControllerMember& m)
    {
        sharingOf(m);
        auto area = std::make_unique<ExpandableContentItem>();
        area->resize(240, 400);
        UserController* pane = buildParticipantsPane(area.get(), nullptr);
        pane->set_settings(settings);
        pane->set_session(m.session);
        pane->set_desktop_sharing(sharings.back());
        pane->updateUserLists_animated(false);
        panes.push_back(std::move(area));
        return *pane;
    }
    // Rebuilds until the check holds: the peers' changes arrive from the server.
    bool rebuiltUntil(UserController& pane, const std::function<bool()>& check)
    {
        return waitUntil([&] {
            pane.updateUserLists_animated(false);
            return check();
        });
    }
    // The roles of the two peers as the moderator's session holds them, and
    // the pane's list sizes: tells a lost move from a missing rebuild.
    std::string roles(UserController& pane)
    {
        std::string text;
        for (size_t i : {size_t(1), size_t(2)}) {
            const int32_t id = members[i].id;
            text += std::string(i == 1 ? "bob" : "carol") + " active " + std::to_string(members[0].session->isClientActive(id)) +
                    " passive " + std::to_string(members[0].session->isClientPassive(id)) + "; ";
        }
        return text + "lists " + std::to_string(pane.the_moderator_users->numberOfUsers()) + "/" +
               std::to_string(pane.the_active_users->numberOfUsers()) + "/" +
               std::to_string(pane.the_passive_users->numberOfUsers());
    }
    static QString cell(Users& list, int row, const char* column)
    {
        return list.data(list.index(row, list.columnOf(QString::fromLatin1(column))), Qt::DisplayRole).toString();
    }
    static QVariant picture(Users& list, int row, const char* column)
    {
        return list.data(list.index(row, list.columnOf(QString::fromLatin1(column))), Users::PictureRole);
    }
    static int rowNamed(Users& list, const char* name)
    {
        for (int r = 0; r < list.rowCount(); ++r)
            if (cell(list, r, "userName") == QString::fromLatin1(name))
                return r;
        return -1;
    }

    std::vector<std::shared_ptr<FOCDesktopSharing>> sharings;
    std::vector<std::unique_ptr<ExpandableContentItem>> panes;
};

TEST_P(ParticipantsPane, ListsSortTheThreeClientsAndRenameReachesTheServer)
{
    auto& moderator = members[0];
    const int32_t bob = members[1].id;
    const int32_t carol = members[2].id;
    ASSERT_TRUE(moderator.session->makeClientActive(bob));
    ASSERT_TRUE(moderator.session->makeClientPassive(carol));
    UserController& pane = paneOf(moderator);
    ASSERT_TRUE(rebuiltUntil(pane, [&] {
        return pane.the_active_users->findUser(bob) && pane.the_passive_users->findUser(carol);
    })) << roles(pane);
    EXPECT_EQ(pane.the_moderator_users->numberOfUsers(), 1);
    EXPECT_TRUE(pane.the_moderator_users->findUser(moderator.id));
    EXPECT_EQ(pane.the_active_users->numberOfUsers(), 1);
    EXPECT_EQ(pane.the_passive_users->numberOfUsers(), 1);
    EXPECT_TRUE(pane.the_moderator_users->isLocalClientModerator());
    // The colour picture follows the id; the choosers list everyone not passive.
    EXPECT_EQ(picture(*pane.the_active_users, 0, "userColor").toString().toStdString(),
              participantColorPicture(bob));
    EXPECT_EQ(pane.user_screen->count(), 3);
    EXPECT_EQ(pane.user_screen->findData(carol), -1);
    EXPECT_GE(pane.user_screen->findData(bob), 1);
    // Box heights: choosers 69 for the moderator, one row per list.
    EXPECT_EQ(pane.sharingRemoteBox->height(), 69);
    EXPECT_EQ(pane.activeUserBox->height(), 55);
    EXPECT_EQ(pane.activeUserBox->y(), 69 + 55);

    Users& active = *pane.the_active_users;
    const QModelIndex name = active.index(0, active.columnOf(QStringLiteral("userName")));
    ASSERT_TRUE(active.flags(name) & Qt::ItemIsEditable);
    EXPECT_FALSE(active.setData(name, QString(), Qt::EditRole));
    EXPECT_EQ(cell(active, 0, "userName"), QStringLiteral("bob"));
    EXPECT_TRUE(active.setData(name, QStringLiteral("Robert <b>"), Qt::EditRole));
    // Each peer hears of the new name on its own link: wait for both.
    EXPECT_TRUE(waitUntil([&] { return members[1].session->getDisplayNameOfClient(bob) == "Robert <b>"; }));
    EXPECT_TRUE(waitUntil([&] { return members[2].session->getDisplayNameOfClient(bob) == "Robert <b>"; }));
}

// A peer's name that looks like markup reaches the moderator's list and its
// screen chooser as written (both show their items as plain text).
TEST_P(ParticipantsPane, APeersMarkupNameIsListedAsWritten)
{
    auto& moderator = members[0];
    const int32_t bob = members[1].id;
    const std::string name = "<img src=\"/nonexistent/kmo-pane.png\"> <b>Bob</b>";
    ASSERT_TRUE(moderator.session->makeClientActive(bob));
    ASSERT_TRUE(members[1].session->canRenameClient(bob));
    ASSERT_TRUE(members[1].session->changeName_forClient(name, bob));
    UserController& pane = paneOf(moderator);
    const QString shown = QString::fromStdString(name);
    ASSERT_TRUE(rebuiltUntil(pane, [&] {
        return pane.the_active_users->findUser(bob) && cell(*pane.the_active_users, 0, "userName") == shown;
    })) << roles(pane);
    const int chosen = pane.user_screen->findData(bob);
    ASSERT_GE(chosen, 1);
    EXPECT_EQ(pane.user_screen->itemText(chosen), shown);
}

TEST_P(ParticipantsPane, MenuDisconnectReachesTheServer)
{
    auto& moderator = members[0];
    const int32_t carol = members[2].id;
    ASSERT_TRUE(moderator.session->makeClientPassive(carol));
    UserController& pane = paneOf(moderator);
    ASSERT_TRUE(rebuiltUntil(pane, [&] { return pane.the_passive_users->findUser(carol) != nullptr; })) << roles(pane);
    Users& passive = *pane.the_passive_users;
    // Without a selection every item hides and nothing is sent.
    passive.menuNeedsUpdate();
    for (QAction* item : passive.menu()->actions())
        EXPECT_FALSE(item->isVisible()) << item->objectName().toStdString();
    passive.tableView()->selectRow(0);
    ASSERT_EQ(passive.selected_user_id(), carol);
    passive.menuNeedsUpdate();
    QAction* disconnect = passive.menu()->findChild<QAction*>(QStringLiteral("tag2"));
    if (!disconnect)
        for (QAction* item : passive.menu()->actions())
            if (item->data().toInt() == 2)
                disconnect = item;
    ASSERT_NE(disconnect, nullptr);
    ASSERT_TRUE(disconnect->isVisible());
    disconnect->trigger();
    EXPECT_TRUE(waitUntil([&] { return !members[1].session->getClient(carol); }));
}

TEST_P(ParticipantsPane, MuteAllMutesAMixedGroupThenUnmutesIt)
{
    auto& moderator = members[0];
    const int32_t bob = members[1].id;
    const int32_t carol = members[2].id;
    ASSERT_TRUE(moderator.session->makeClientActive(bob));
    ASSERT_TRUE(moderator.session->makeClientActive(carol));
    UserController& pane = paneOf(moderator);
    ASSERT_TRUE(rebuiltUntil(pane, [&] { return pane.the_active_users->numberOfUsers() == 2; }));
    ASSERT_TRUE(moderator.session->isAudioControlsAllowed());
    moderator.session->setPermission_withKey_forClient(true, "ClientMuted", bob);
    moderator.session->setPermission_withKey_forClient(false, "ClientMuted", carol);
    ASSERT_TRUE(waitUntil([&] {
        return members[1].session->getPermissionWithKey_forClient("ClientMuted", bob) &&
               !members[1].session->getPermissionWithKey_forClient("ClientMuted", carol);
    }));
    // The moderator's own view of the flags may trail the peers'.
    auto pictureBecomes = [&](const char* wanted) {
        return rebuiltUntil(pane, [&] {
            return pane.active_clients_muted_all->property("picture").toString() == QString::fromLatin1(wanted);
        });
    };
    ASSERT_TRUE(rebuiltUntil(pane, [&] {
        return moderator.session->getPermissionWithKey_forClient("ClientMuted", bob) &&
               !moderator.session->getPermissionWithKey_forClient("ClientMuted", carol);
    }));
    EXPECT_FALSE(pane.active_clients_muted_all->isHidden());
    EXPECT_EQ(pane.active_clients_muted_all->property("picture").toString(), QStringLiteral("off"));

    pane.active_clients_muted_all->click();
    EXPECT_TRUE(waitUntil([&] {
        return members[2].session->getPermissionWithKey_forClient("ClientMuted", bob) &&
               members[2].session->getPermissionWithKey_forClient("ClientMuted", carol);
    }));
    EXPECT_TRUE(pictureBecomes("on"));

    pane.active_clients_muted_all->click();
    EXPECT_TRUE(waitUntil([&] {
        return !members[2].session->getPermissionWithKey_forClient("ClientMuted", bob) &&
               !members[2].session->getPermissionWithKey_forClient("ClientMuted", carol);
    }));
    EXPECT_TRUE(pictureBecomes("off"));
    // The passive group is empty: its button shows the unmuted picture.
    EXPECT_EQ(pane.passive_clients_muted_all->property("picture").toString(), QStringLiteral("off"));
}

TEST_P(ParticipantsPane, ParticipantSeesAudioIconsInHisOwnRowAndClicksChangeNothing)
{
    auto& moderator = members[0];
    auto& bobMember = members[1];
    const int32_t bob = bobMember.id;
    const int32_t carol = members[2].id;
    ASSERT_TRUE(moderator.session->makeClientActive(bob));
    ASSERT_TRUE(moderator.session->makeClientActive(carol));
    ASSERT_TRUE(waitUntil([&] {
        return bobMember.session->isClientActive(bob) && bobMember.session->isClientActive(carol);
    }));
    UserController& pane = paneOf(bobMember);
    pane.userControl_enabled(1, false);
    pane.userControl_enabled(2, false);
    ASSERT_TRUE(rebuiltUntil(pane, [&] { return pane.the_active_users->numberOfUsers() == 2; }));
    EXPECT_EQ(pane.sharingRemoteBox->height(), 0);
    EXPECT_TRUE(pane.the_active_users->titleMenuButton()->isHidden());
    Users& active = *pane.the_active_users;
    const int own = rowNamed(active, "bob");
    const int other = rowNamed(active, "carol");
    ASSERT_GE(own, 0);
    ASSERT_GE(other, 0);
    EXPECT_EQ(picture(active, own, "userMicrophone").toString(), QStringLiteral("Tray_Participants_Icon_MuteOff"));
    EXPECT_FALSE(picture(active, other, "userMicrophone").isValid());
    EXPECT_FALSE(picture(active, other, "userTelephone").isValid());
    active.clickedOnTableView(own, active.columnOf(QStringLiteral("userMicrophone")));
    active.clickedOnTableView(other, active.columnOf(QStringLiteral("userMicrophone")));
    active.clickedOnTableView(own, active.columnOf(QStringLiteral("userTelephone")));
    // Bob's own rename, sent after the clicks on the same link, reaches the
    // moderator: anything the clicks had sent would have come first.
    ASSERT_TRUE(bobMember.session->canRenameClient(bob));
    ASSERT_TRUE(bobMember.session->changeName_forClient("Bobby", bob));
    ASSERT_TRUE(waitUntil([&] { return moderator.session->getDisplayNameOfClient(bob) == "Bobby"; }));
    EXPECT_FALSE(moderator.session->getPermissionWithKey_forClient("ClientParked", bob));
    EXPECT_FALSE(moderator.session->getPermissionWithKey_forClient("ClientMuted", bob));
    EXPECT_FALSE(moderator.session->getPermissionWithKey_forClient("ClientMuted", carol));
}

// The moderator's choice of a presenter reaches the chosen peer as a request
// to share; once the peer agrees every client sees it present, and the
// choice of nobody ends it everywhere.
TEST_P(ParticipantsPane, PresenterChooserMakesThePeerPresent)
{
    auto& moderator = members[0];
    const int32_t bob = members[1].id;
    const int32_t carol = members[2].id;
    const auto bobsDesk = std::make_shared<FSpace::Testing::RecordingAccessDelegate>();
    members[1].session->setAccessDelegate(bobsDesk);
    FOCDesktopSharing& carolsView = sharingOf(members[2]);
    ASSERT_TRUE(moderator.session->makeClientActive(bob));
    ASSERT_TRUE(moderator.session->makeClientPassive(carol));
    UserController& pane = paneOf(moderator);
    QComboBox& chooser = *pane.user_screen;
    ASSERT_TRUE(rebuiltUntil(pane, [&] {
        return chooser.findData(bob) > 0 && pane.the_passive_users->findUser(carol) != nullptr;
    })) << roles(pane);
    ASSERT_EQ(chooser.currentData().toInt(), 0);
    ASSERT_FALSE(carolsView.isSharing(bob));

    auto choose = [&](int32_t tag) {
        const int index = chooser.findData(tag);
        ASSERT_GE(index, 0) << tag;
        chooser.setCurrentIndex(index);
        Q_EMIT chooser.activated(index);
    };
    choose(bob);
    std::shared_ptr<FOCAccessRequest> asked;
    ASSERT_TRUE(waitUntil([&] { return (asked = bobsDesk->newestFor("SHAREDESKTOP")) != nullptr; })) << ::testing::PrintToString(bobsDesk->texts());
    // Asked, not yet agreed: not presenting.
    EXPECT_FALSE(carolsView.isSharing(bob));
    ASSERT_TRUE(asked->accept());
    EXPECT_TRUE(waitUntil([&] { return carolsView.isSharing(bob); }));
    EXPECT_TRUE(rebuiltUntil(pane, [&] { return chooser.currentData().toInt() == bob; }));
    EXPECT_EQ(chooser.currentText().toStdString(), "bob");

    choose(0);
    EXPECT_TRUE(waitUntil([&] { return !carolsView.isSharing(bob); }));
    EXPECT_TRUE(rebuiltUntil(pane, [&] { return chooser.currentData().toInt() == 0; }));
}

// A peer's new name reaches his row and the choosers' items on the next
// tick without a rebuild: the moderator's selection stays, and both choosers
// end as a rebuild fills them. An update that moves him to another group
// rebuilds the lists.
TEST_P(ParticipantsPane, AnUpdateRenamesItsRowAloneAndAMoveRebuilds)
{
    auto& moderator = members[0];
    const int32_t bob = members[1].id;
    const int32_t carol = members[2].id;
    ASSERT_TRUE(moderator.session->makeClientActive(bob));
    ASSERT_TRUE(moderator.session->makeClientActive(carol));
    UserController& pane = paneOf(moderator);
    ASSERT_TRUE(pane.timerRunning());
    ASSERT_TRUE(rebuiltUntil(pane, [&] {
        return pane.the_active_users->findUser(bob) && pane.the_active_users->findUser(carol);
    })) << roles(pane);
    Users& active = *pane.the_active_users;
    const int bobRow = rowNamed(active, "bob");
    ASSERT_GE(bobRow, 0);
    active.tableView()->selectRow(bobRow);
    ASSERT_EQ(active.selected_user_id(), bob);
    int resets = 0;
    QObject::connect(&active, &QAbstractItemModel::modelReset, [&] { ++resets; });

    ASSERT_TRUE(members[1].session->changeName_forClient("Bobby", bob));
    ASSERT_TRUE(waitUntil([&] { return moderator.session->getDisplayNameOfClient(bob) == "Bobby"; }));
    pane.sessionObject_clientUpdated(bob);
    pane.checkUpdateUserList();
    EXPECT_FALSE(pane.doUpdateUserList());
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(cell(active, bobRow, "userName"), QStringLiteral("Bobby"));
    EXPECT_EQ(active.findUser(bob)->userName(), "Bobby");
    EXPECT_EQ(active.selected_user_id(), bob);
    const int chosen = pane.user_screen->findData(bob);
    ASSERT_GE(chosen, 1);
    EXPECT_EQ(pane.user_screen->itemText(chosen), QStringLiteral("Bobby"));
    // Both choosers as a rebuild leaves them.
    const auto itemsOf = [](const QComboBox* box) {
        std::vector<std::pair<QString, int>> items;
        for (int i = 0; i < box->count(); ++i)
            items.emplace_back(box->itemText(i), box->itemData(i).toInt());
        return std::make_tuple(items, box->currentIndex(), box->isEnabled());
    };
    const auto screen = itemsOf(pane.user_screen);
    const auto remote = itemsOf(pane.user_remote);
    pane.updateUserLists_animated(false);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(itemsOf(pane.user_screen), screen);
    EXPECT_EQ(itemsOf(pane.user_remote), remote);

    // Bob moves to the passive group: his update is told, the tick rebuilds.
    ASSERT_TRUE(moderator.session->makeClientPassive(bob));
    ASSERT_TRUE(waitUntil([&] { return moderator.session->isClientPassive(bob); })) << roles(pane);
    pane.sessionObject_clientUpdated(bob);
    pane.checkUpdateUserList();
    EXPECT_EQ(resets, 2);
    EXPECT_FALSE(active.findUser(bob));
    EXPECT_TRUE(active.findUser(carol));
    EXPECT_TRUE(pane.the_passive_users->findUser(bob));
    EXPECT_EQ(pane.user_screen->findData(bob), -1);
}

// A group menu closes at once for a participant, not for the moderator; both
// see its items as the moderator last set the group's rights.
TEST_P(ParticipantsPane, AParticipantsGroupMenuClosesAtOnce)
{
    auto& moderator = members[0];
    const int32_t bob = members[1].id;
    ASSERT_TRUE(moderator.session->makeClientActive(bob));
    // Chat flipped from what the group had: an item that only showed its
    // default would not follow.
    const bool chat = !members[1].session->getPermissionForKey_forGroup("ChatAllowed", "ActiveUser");
    moderator.session->setPermission_forKey_forGroup(chat, "ChatAllowed", "ActiveUser");
    ASSERT_TRUE(waitUntil([&] {
        return members[1].session->isClientActive(bob) &&
               members[1].session->getPermissionForKey_forGroup("ChatAllowed", "ActiveUser") == chat;
    }));
    ASSERT_TRUE(members[1].session->getPermissionForKey("ClientHasChat"));

    const struct {
        size_t member;
        bool staysOpen;
    } cases[] = {{0, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        UserController& pane = paneOf(members[c.member]);
        QMenu* menu = pane.active_clients_permissions;
        QAction* chatItem = pane.active_clients_menu[static_cast<size_t>(GroupMenuItem::AllowChat)];
        chatItem->setChecked(!chat);
        menu->popup(QPoint(0, 0));
        // Whatever the opening queued has run once this marker has.
        bool settled = false;
        QMetaObject::invokeMethod(menu, [&] { settled = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return settled; }));
        EXPECT_EQ(menu->isVisible(), c.staysOpen);
        EXPECT_TRUE(chatItem->isVisible());
        EXPECT_EQ(chatItem->isChecked(), chat);
        menu->close();
    }
}

INSTANTIATE_TEST_SUITE_P(Tcp, ParticipantsPane, ::testing::Values(FSpace::Testing::ExtendedRoom::Way::Tcp));

}  // namespace
