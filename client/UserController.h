#pragma once

// The participants pane: keeps the three participant lists up to date,
// fills the presenter and controller choosers, shows the mute-all and
// park-all buttons, runs the two group permission menus, opens the
// invitation mail and sizes the pane's boxes to the number of participants.
//
// Threads: the GUI thread, except reloadClientList, selectDesktopSharingClient
// and the two announcement calls, which post themselves to it. Participant
// callbacks and userControl only mark the lists stale; the 0.45 s timer
// rebuilds them once per tick.

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FOCClient.h"
#include "FOCSettings.h"
#include "ParticipantsPaneRules.h"

class QAction;
class QComboBox;
class QMenu;
class QToolButton;
class QWidget;

namespace FSpace {
class FOCDesktopSharing;
class FOCSession;
}  // namespace FSpace

namespace FSpace::Client {

class ActiveUsers;
class ChatController;
class ExpandableContentItem;
class ModeratorUsers;
class PassiveUsers;
class ResizeableScrollViewSubViewsController;

class UserController : public QObject {
    Q_OBJECT
public:
    static constexpr int TimerIntervalMs = 450;

    // A chooser as the last rebuild filled it, with each tag's item.
    struct ShownChooser {
        ChooserState state;
        std::unordered_map<int32_t, int> itemOf;
    };

    explicit UserController(QObject* parent = nullptr);
    ~UserController() override;

    // Outlets, set by the layout before awakeFromNib.
    ModeratorUsers* the_moderator_users = nullptr;
    ActiveUsers* the_active_users = nullptr;
    PassiveUsers* the_passive_users = nullptr;
    QComboBox* user_screen = nullptr;
    QComboBox* user_remote = nullptr;
    QToolButton* active_clients_muted_all = nullptr;
    QToolButton* active_clients_parked_all = nullptr;
    QToolButton* passive_clients_muted_all = nullptr;
    QToolButton* passive_clients_parked_all = nullptr;
    QMenu* active_clients_permissions = nullptr;
    QMenu* passive_clients_permissions = nullptr;
    // The nine items of each group menu, in GroupMenuItem order.
    std::array<QAction*, kGroupMenuItems> active_clients_menu{};
    std::array<QAction*, kGroupMenuItems> passive_clients_menu{};
    QWidget* sharingRemoteBox = nullptr;
    QWidget* moderatorUserBox = nullptr;
    QWidget* activeUserBox = nullptr;
    QWidget* passiveUserBox = nullptr;
    QWidget* invitationBox = nullptr;
    QWidget* areaDividerBox = nullptr;
    ExpandableContentItem* fullUserArea = nullptr;
    ResizeableScrollViewSubViewsController* participantController = nullptr;
    // The chat pane, told of every rebuild.
    QPointer<ChatController> the_chat_controller;

    // Both choosers usable, the timer started, the button pictures loaded,
    // and the outlets' signals connected.
    void awakeFromNib();

    void set_session(std::shared_ptr<FOCSession> session);
    void set_desktop_sharing(std::shared_ptr<FOCDesktopSharing> sharing);
    void set_settings(FRef<FOCSettings> settings);

    void updateUserLists() { updateUserLists_animated(true); }
    void updateUserLists_animated(bool animated);
    // Any thread: a rebuild on the GUI thread.
    void reloadClientList();
    // Any thread: selects the client's presenter item (0 for none), sends nothing.
    void selectDesktopSharingClient(const std::shared_ptr<FOCClient>& client);
    // Type 1 the presenter chooser, type 2 the controller chooser.
    void userControl_enabled(int type, bool enabled);

    // The session's participant callbacks (GUI thread) and announcements (any).
    void sessionObject_clientJoined() { markAllStale(); }
    void sessionObject_clientLeft() { markAllStale(); }
    void sessionObject_clientUpdated() { markAllStale(); }
    // An update of one participant: unless something else changed too, the
    // tick redraws that participant's row and chooser items alone.
    void sessionObject_clientUpdated(int32_t clientId);
    void sessionObject_RPCPresentatorReceived(const std::shared_ptr<FOCClient>& client);
    void sessionObject_RPCControllerReceived(const std::shared_ptr<FOCClient>& client);

    void clearUserLists();
    void stopTimer();
    bool timerRunning() const { return m_timer && m_timer->isActive(); }
    // Set or read a per-participant permission over a whole group.
    void setPermissionForActiveClients(bool value, const char* key);
    void setPermissionForPassiveClients(bool value, const char* key);
    bool isPermissionActiveForAllActiveClients(const char* key) const;
    bool isPermissionActiveForAllPassiveClients(const char* key) const;

    // Actions.
    void chooseDesktopSharing();
    void chooseRemoteControlling();
    void invite_users();
    void clickedActiveClientsMutedAll();
    void clickedActiveClientsParkedAll();
    void clickedPassiveClientsMutedAll();
    void clickedPassiveClientsParkedAll();
    void menuNeedsUpdate(QMenu* menu);
    void groupMenuItemClicked(ParticipantGroup group, GroupMenuItem item);

    void updateUserAreaSizeWithAnimation(bool animate);

    bool presentatorChooserEnabled() const { return m_presentatorChooserEnabled; }
    bool controllerChooserEnabled() const { return m_controllerChooserEnabled; }
    bool doUpdateUserList() const { return m_doUpdateUserList; }
    // The timer's tick: rebuilds the lists when something marked them stale.
    void checkUpdateUserList();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Lays the boxes out at the pane's width with the last heights (none
    // before the first rebuild); answers the total height.
    double placeBoxes();
    void markAllStale();
    // The rows and chooser items of the participants updated since the last
    // rebuild; false (nothing or part done) when one of them joined, left or
    // moved, or its chooser items changed more than in name: then only a
    // rebuild is right.
    bool updateChangedParticipants();
    ChooserParticipant chooserParticipantOf(const FOCClient& client) const;
    void receivedRPCPresentator(const std::shared_ptr<FOCClient>& client);
    void receivedRPCController(const std::shared_ptr<FOCClient>& client);
    std::vector<std::shared_ptr<FOCClient>> groupMembers(ParticipantGroup group) const;
    static std::vector<std::shared_ptr<FOCClient>> groupMembers(ParticipantGroup group,
                                                                const std::vector<std::shared_ptr<FOCClient>>& clients);
    void setPermissionForGroup(ParticipantGroup group, bool value, const char* key);
    bool isPermissionActiveForAll(ParticipantGroup group, const char* key) const;
    bool isPermissionActiveForAll(const std::vector<std::shared_ptr<FOCClient>>& members, const char* key) const;
    void toggleAll(ParticipantGroup group, const char* key);
    void updateButtons(const std::vector<std::shared_ptr<FOCClient>>& clients);
    // Any thread: runs job on the GUI thread while this controller lives.
    void onMainThread(std::function<void(UserController&)> job);

    std::shared_ptr<FOCSession> m_session;
    std::shared_ptr<FOCDesktopSharing> m_sharing;
    FRef<FOCSettings> m_settings;
    QTimer* m_timer = nullptr;
    // The boxes' heights of the last rebuild, laid out again at a new width;
    // none before the first.
    std::optional<ParticipantsPaneHeights> m_heights;
    bool m_doUpdateUserList = false;
    // What the tick has to do beyond the rows of m_updatedIds: a rebuild.
    bool m_rebuildAll = true;
    std::unordered_set<int32_t> m_updatedIds;
    // The choosers' participants as the last rebuild read them, with each
    // one's place, and the choosers it filled (their items renamed since).
    std::vector<ChooserParticipant> m_people;
    std::unordered_map<int32_t, size_t> m_personAt;
    ShownChooser m_presenterShown, m_controllerShown;
    int32_t m_presenterId = -1;
    int32_t m_controllerId = -1;
    bool m_presentatorChooserEnabled = false;
    bool m_controllerChooserEnabled = false;
    QPixmap m_clientsMutedImage, m_clientsUnMutedImage, m_clientsParkedImage, m_clientsUnParkedImage;
};

}  // namespace FSpace::Client
