/*
 * Keeps the participants pane in step with the session and turns its clicks into session and
 * sharing calls. Change notices only raise flags or collect ids; the timer tick then either
 * patches the changed participants in place or rebuilds everything. A rebuild takes one reading of
 * the clients for lists, buttons and choosers, and keeps a snapshot that later patches are
 * compared with. Presenter and controller messages skip the tick and are posted to the main loop.
 * Outlets may be null, but most updates need both a session and a sharing object.
 */
#include "UserController.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QMenu>
#include <QThread>
#include <QToolButton>
#include <QUrl>

#include <algorithm>

#include "ActiveUsers.h"
#include "ChatController.h"
#include "CNSLog.h"
#include "ExpandableContentItem.h"
#include "FFDrawnImages.h"
#include "FFLocalizedText.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "ModeratorUsers.h"
#include "PassiveUsers.h"
#include "PeerText.h"
#include "PlatMainLoop.h"
#include "ResizeableScrollViewSubViewsController.h"

namespace FSpace::Client {

namespace {

std::string participantLine(const char* key) { return participantsText(key).toStdString(); }

// Replaces all items, each carrying its tag as item data. A selected tag that is not listed makes
// findData answer -1, which max turns into 0, the first item.
void fillChooser(QComboBox* box, const ChooserState& state)
{
    if (!box)
        return;
    // Clearing and refilling moves the current index several times; blocked signals keep listeners
    // from seeing those steps as choices.
    const QSignalBlocker quiet(box);
    box->clear();
    for (const ChooserItem& item : state.items)
        box->addItem(PeerText::fromPeer(item.title), item.tag);
    box->setEnabled(state.enabled);
    box->setCurrentIndex(std::max(0, box->findData(state.selectedTag)));
}

// Selects the item of that tag, else the tag-0 item; answers the tag chosen.
int32_t selectTag(QComboBox* box, int32_t tag)
{
    if (!box)
        return 0;
    const QSignalBlocker quiet(box);
    // For a tag of 7 that is not listed the first search gives -1, then the item with tag 0 is
    // sought, and failing that index 0 is used. The answer is read back from the box, so it may
    // differ from the tag asked for; an empty box answers 0.
    int index = box->findData(tag);
    if (index < 0)
        index = std::max(0, box->findData(0));
    box->setCurrentIndex(index);
    return box->currentData().toInt();
}

int32_t selectedTag(const QComboBox* box) { return box ? box->currentData().toInt() : 0; }

// Fills the chooser and keeps what it shows, with each tag's item.
void showChooser(QComboBox* box, UserController::ShownChooser& shown, ChooserState state)
{
    fillChooser(box, state);
    shown.itemOf.clear();
    // Must run before the state is moved away below. If a tag occurs twice, emplace keeps the
    // first position, the same one findData would return.
    for (size_t i = 0; i < state.items.size(); ++i)
        shown.itemOf.emplace(state.items[i].tag, static_cast<int>(i));
    shown.state = std::move(state);
}

// Renames a participant's item where the chooser lists him, and selects the
// chosen item again: the chooser ends as showChooser leaves it with the
// renamed items.
void renameInChooser(QComboBox* box, UserController::ShownChooser& shown, int32_t clientId, const std::string& name)
{
    const auto at = shown.itemOf.find(clientId);
    if (at == shown.itemOf.end())
        return;
    ChooserItem& item = shown.state.items[static_cast<size_t>(at->second)];
    // The kept state is renamed even without a box, so it stays in line with the participants
    // snapshot.
    item.title = name;
    if (!box)
        return;
    // Positions in itemOf hold only while the box has as many items as the kept state. When the
    // counts differ, the box is filled anew from that state, which already has the new name.
    if (static_cast<size_t>(box->count()) != shown.state.items.size()) {
        fillChooser(box, shown.state);
        return;
    }
    const QSignalBlocker quiet(box);
    box->setItemText(at->second, PeerText::fromPeer(name));
}

// Puts the box back on the tag the last rebuild selected, whatever it shows now, using the kept
// positions instead of a search. A tag without an item falls back to index 0, as in fillChooser.
void reselect(QComboBox* box, const UserController::ShownChooser& shown)
{
    if (!box)
        return;
    const QSignalBlocker quiet(box);
    const auto at = shown.itemOf.find(shown.state.selectedTag);
    box->setCurrentIndex(at != shown.itemOf.end() ? at->second : 0);
}

// Beyond this many participants updated within one tick a rebuild is as
// cheap as their rows, and the set stays bounded.
constexpr size_t kMaxUpdatedPerTick = 64;

}  // namespace

UserController::UserController(QObject* parent) : QObject(parent)
{
    setObjectName(QStringLiteral("theUserController"));
}

UserController::~UserController() { stopTimer(); }

// Has to run once, after the outlets are set: outlets still null here get no connection, and a
// second call would add another timer and double every connection.
void UserController::awakeFromNib()
{
    m_presentatorChooserEnabled = true;
    m_controllerChooserEnabled = true;
    m_timer = new QTimer(this);
    m_timer->setInterval(TimerIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &UserController::checkUpdateUserList);
    m_timer->start();
    if (fullUserArea)
        fullUserArea->installEventFilter(this);
    m_clientsMutedImage = FFDrawnImages::imageNamed(QStringLiteral("Tray_Participants_Icon_MuteOn"), "ico");
    m_clientsUnMutedImage = FFDrawnImages::imageNamed(QStringLiteral("Tray_Participants_Icon_MuteOff"), "ico");
    m_clientsParkedImage = FFDrawnImages::imageNamed(QStringLiteral("Tray_Participants_Icon_ParkedOn"), "ico");
    m_clientsUnParkedImage = FFDrawnImages::imageNamed(QStringLiteral("Tray_Participants_Icon_ParkedOff"), "ico");

    // Qt emits activated only for a choice made by the user, so selecting an item from code never
    // comes back here as a request.
    if (user_screen)
        connect(user_screen, &QComboBox::activated, this, [this] { chooseDesktopSharing(); });
    if (user_remote)
        connect(user_remote, &QComboBox::activated, this, [this] { chooseRemoteControlling(); });
    const std::pair<QToolButton*, void (UserController::*)()> buttons[] = {
        {active_clients_muted_all, &UserController::clickedActiveClientsMutedAll},
        {active_clients_parked_all, &UserController::clickedActiveClientsParkedAll},
        {passive_clients_muted_all, &UserController::clickedPassiveClientsMutedAll},
        {passive_clients_parked_all, &UserController::clickedPassiveClientsParkedAll},
    };
    // The init-capture copies the member pointer into the lambda, since the binding itself ends
    // with the loop.
    for (const auto& [button, action] : buttons)
        if (button)
            connect(button, &QToolButton::clicked, this, [this, action = action] { (this->*action)(); });
    const std::pair<QMenu*, ParticipantGroup> menus[] = {{active_clients_permissions, ParticipantGroup::Active},
                                                         {passive_clients_permissions, ParticipantGroup::Passive}};
    for (const auto& [menu, group] : menus) {
        if (!menu)
            continue;
        connect(menu, &QMenu::aboutToShow, this, [this, menu = menu] { menuNeedsUpdate(menu); });
        auto& items = group == ParticipantGroup::Active ? active_clients_menu : passive_clients_menu;
        // The position in the menu array is also the value of GroupMenuItem, so both must keep the
        // same order.
        for (int i = 0; i < kGroupMenuItems; ++i)
            if (items[static_cast<size_t>(i)])
                connect(items[static_cast<size_t>(i)], &QAction::triggered, this,
                        [this, group = group, i] { groupMenuItemClicked(group, static_cast<GroupMenuItem>(i)); });
    }
}

void UserController::set_session(std::shared_ptr<FOCSession> session)
{
    // Setting the same session again must not empty the lists, so it ends here.
    if (session == m_session)
        return;
    m_session = std::move(session);
    // This flag alone starts no update; it makes the next tick that finds m_doUpdateUserList set
    // do a full rebuild instead of a patch.
    m_rebuildAll = true;
    for (Users* list : std::initializer_list<Users*>{the_moderator_users, the_active_users, the_passive_users})
        if (list)
            list->set_session(m_session);
    clearUserLists();
}

void UserController::set_desktop_sharing(std::shared_ptr<FOCDesktopSharing> sharing)
{
    m_sharing = std::move(sharing);
    m_rebuildAll = true;
    for (Users* list : std::initializer_list<Users*>{the_moderator_users, the_active_users, the_passive_users})
        if (list)
            list->set_desktop_sharing(m_sharing);
}

void UserController::set_settings(FRef<FOCSettings> settings) { m_settings = std::move(settings); }

// Posts the job to the main loop and returns without waiting. The guarded pointer is tested when
// the job runs, so a job for a controller destroyed meanwhile is dropped. Jobs therefore have to
// own what they capture, as the callers do with ids and shared pointers.
void UserController::onMainThread(std::function<void(UserController&)> job)
{
    QPointer<UserController> self(this);
    Platform::PlatMainLoop::post([self, job = std::move(job)] {
        if (self)
            job(*self);
    });
}

void UserController::checkUpdateUserList()
{
    if (!timerRunning() || !m_doUpdateUserList)
        return;
    m_doUpdateUserList = false;
    // The patch is tried only when no full rebuild is asked for. It may give up after changing
    // some rows, which does no harm because the rebuild that follows sets everything again.
    if (m_rebuildAll || !updateChangedParticipants())
        updateUserLists();
    m_updatedIds.clear();
}

// Both flags are needed: the first lets the next tick act, the second keeps it from trying the
// patch.
void UserController::markAllStale()
{
    m_doUpdateUserList = true;
    m_rebuildAll = true;
}

void UserController::sessionObject_clientUpdated(int32_t clientId)
{
    m_doUpdateUserList = true;
    // With 64 ids already held, the next call asks for a rebuild instead, even if its id is among
    // them.
    if (m_updatedIds.size() < kMaxUpdatedPerTick)
        m_updatedIds.insert(clientId);
    else
        m_rebuildAll = true;
}

void UserController::reloadClientList()
{
    onMainThread([](UserController& c) { c.updateUserLists(); });
}

// Moves the box only and does not tell the sharing object, unlike receivedRPCPresentator. A null
// client gives id 0 and so selects the item with tag 0.
void UserController::selectDesktopSharingClient(const std::shared_ptr<FOCClient>& client)
{
    const int32_t id = client ? client->clientId() : 0;
    onMainThread([id](UserController& c) { selectTag(c.user_screen, id); });
}

// Type 1 switches the presenter chooser and type 2 the controller chooser. The boxes themselves
// change at the next rebuild, because their enabled state is worked out there.
void UserController::userControl_enabled(int type, bool enabled)
{
    if (type == 1)
        m_presentatorChooserEnabled = enabled;
    else if (type == 2)
        m_controllerChooserEnabled = enabled;
    else
        OCNSDbgLog("Cant't enable or disable unknown user control: %d", type);
    markAllStale();
}

void UserController::sessionObject_RPCPresentatorReceived(const std::shared_ptr<FOCClient>& client)
{
    OCNSDbgLog("RPCPresentatorReceived");
    // Capturing the shared pointer by value keeps the client alive until the job has run.
    onMainThread([client](UserController& c) { c.receivedRPCPresentator(client); });
}

void UserController::sessionObject_RPCControllerReceived(const std::shared_ptr<FOCClient>& client)
{
    OCNSDbgLog("RPCControllerReceived");
    onMainThread([client](UserController& c) { c.receivedRPCController(client); });
}

void UserController::receivedRPCPresentator(const std::shared_ptr<FOCClient>& client)
{
    // The lists come first so that a participant who has just joined is already an item when his
    // tag is selected.
    updateUserLists();
    // Sharing is given the tag the box really took: for a client that is not listed this is the
    // fallback item's tag, so the box and the sharing object agree.
    const int32_t tag = selectTag(user_screen, client ? client->clientId() : 0);
    if (m_sharing)
        m_sharing->setSharing(tag);
}

void UserController::receivedRPCController(const std::shared_ptr<FOCClient>& client)
{
    updateUserLists();
    selectTag(user_remote, client ? client->clientId() : 0);
    // Both ids are read back from the boxes, so the controller is always sent together with the
    // presenter currently shown.
    if (m_sharing)
        m_sharing->setRemoteControlling_desktopSharingClient(selectedTag(user_remote), selectedTag(user_screen));
}

// Empties the rows only; the choosers keep their items until the next rebuild, which the flag
// makes sure is a full one.
void UserController::clearUserLists()
{
    m_rebuildAll = true;
    for (Users* list : std::initializer_list<Users*>{the_moderator_users, the_active_users, the_passive_users})
        if (list)
            list->removeAllClients();
}

void UserController::stopTimer()
{
    // A QTimer has to be stopped in the thread it lives in; a call from elsewhere is logged but
    // still carried out.
    if (QThread::currentThread() != thread())
        CNSLog("WARNING! UserController stopTimer NOT on MAIN THREAD!!!");
    if (m_timer) {
        m_timer->stop();
        // Deferred deletion lets a timeout that is being handled finish first. Clearing the
        // pointer makes a later call, such as the destructor's, do nothing.
        m_timer->deleteLater();
        m_timer = nullptr;
    }
}

void UserController::updateUserLists_animated(bool animated)
{
    // Leaving before the flags are lowered keeps a requested rebuild pending until both objects
    // are set.
    if (!m_session || !m_sharing)
        return;
    m_rebuildAll = false;
    m_updatedIds.clear();
    // One reading of the participants serves the lists, the buttons and the
    // choosers.
    const std::vector<std::shared_ptr<FOCClient>> clients = m_session->getClients();
    // The lists' reset redraws every row: no change signal before it, which
    // would size the columns over every row once more.
    Users* const lists[] = {the_active_users, the_passive_users, the_moderator_users};
    for (Users* list : lists)
        if (list)
            list->updateUserArray(clients);
    if (the_chat_controller)
        the_chat_controller->updateUsers();
    updateButtons(clients);

    // m_personAt gives each id its position in m_people, so the two are always rebuilt together.
    m_people.clear();
    m_personAt.clear();
    m_people.reserve(clients.size());
    for (const std::shared_ptr<FOCClient>& client : clients) {
        if (!client)
            continue;
        // The position is the size of m_people and not the loop count, because null clients are
        // skipped: clients 5, null, 9 give 5 at 0 and 9 at 1.
        m_personAt.emplace(client->clientId(), m_people.size());
        m_people.push_back(chooserParticipantOf(*client));
    }
    const std::string none = participantLine("BAR_SESSION_NONE");
    // The presenter chooser is worked out first because the controller chooser takes its result as
    // input.
    const PresenterChooser presenter = presenterChooser(m_people, none, m_presentatorChooserEnabled);
    showChooser(user_screen, m_presenterShown, presenter.chooser);
    const ControllerChooser controller = controllerChooser(m_people, none, presenter, m_controllerChooserEnabled);
    showChooser(user_remote, m_controllerShown, controller.chooser);
    // Both ids are kept so that a patch can repeat the sharing updates without working out the
    // choosers again.
    m_presenterId = presenter.presenterId;
    m_controllerId = controller.controllerId;
    m_sharing->updateRemoteControlledClientStatus(m_presenterId);
    m_sharing->updateAppStateForRemoteControl(m_controllerId > 0 && m_sharing->isRemoteControlled());

    updateUserAreaSizeWithAnimation(animated);
}

// Takes the values the choosers depend on, for later comparison. It uses m_sharing unchecked, so
// callers test it first.
ChooserParticipant UserController::chooserParticipantOf(const FOCClient& client) const
{
    ChooserParticipant p;
    p.clientId = client.clientId();
    p.name = client.name();
    p.isPassive = client.isPassive();
    p.isViewerOnly = client.isViewerOnly();
    p.canBeControlled = client.canBeControlled();
    p.presents = m_sharing->isSharing(p.clientId);
    p.controls = m_sharing->isRemoteControlling(p.clientId);
    return p;
}

// Patches rows and names for the collected ids and answers false as soon as something needs a full
// rebuild. It relies on the snapshot, shown choosers and ids left by the last rebuild.
bool UserController::updateChangedParticipants()
{
    if (!m_session || !m_sharing)
        return false;
    Users* const lists[] = {the_active_users, the_passive_users, the_moderator_users};
    bool renamed = false;
    for (const int32_t id : m_updatedIds) {
        const std::shared_ptr<FOCClient> client = m_session->getClient(id);
        const auto at = m_personAt.find(id);
        // A client the session no longer has, or one the snapshot does not know yet, changes the
        // set of participants and not just a row.
        if (!client || at == m_personAt.end())
            return false;
        // Whom the group buttons count follows the lists' membership: a
        // participant still in the same rows leaves them as they are.
        for (Users* list : lists)
            if (list && list->updateRowOf(client) == Users::RowUpdate::Moved)
                return false;
        ChooserParticipant now = chooserParticipantOf(*client);
        ChooserParticipant& was = m_people[at->second];
        // These flags feed the choosers and can change which items they list or select, so only a
        // change of name is patched.
        if (now.isPassive != was.isPassive || now.isViewerOnly != was.isViewerOnly ||
            now.canBeControlled != was.canBeControlled || now.presents != was.presents ||
            now.controls != was.controls)
            return false;
        if (was.name != now.name) {
            renamed = true;
            // With the same flags each chooser lists the same items: only
            // the participant's title changes.
            renameInChooser(user_screen, m_presenterShown, id, now.name);
            renameInChooser(user_remote, m_controllerShown, id, now.name);
            // The snapshot takes the new name last, after both choosers have used it; otherwise
            // the next tick would see the same rename again.
            was.name = std::move(now.name);
        }
    }
    // The chat's receivers show only ids and names.
    if (renamed && the_chat_controller)
        the_chat_controller->updateUsers();
    // Done even when nobody was renamed, so a patch leaves the same selection as a rebuild would.
    reselect(user_screen, m_presenterShown);
    reselect(user_remote, m_controllerShown);
    m_sharing->updateRemoteControlledClientStatus(m_presenterId);
    m_sharing->updateAppStateForRemoteControl(m_controllerId > 0 && m_sharing->isRemoteControlled());
    updateUserAreaSizeWithAnimation(true);
    return true;
}

// Sets each group button's visibility and picture from the given reading of the clients. It uses
// m_session unchecked, which its caller has tested.
void UserController::updateButtons(const std::vector<std::shared_ptr<FOCClient>>& clients)
{
    const bool shown = m_session->isMasterSession() && m_session->isAudioControlsAllowed();
    struct Button {
        QToolButton* button;
        ParticipantGroup group;
        const char* key;
        const QPixmap* on;
        const QPixmap* off;
    };
    const Button buttons[] = {
        {active_clients_muted_all, ParticipantGroup::Active, "ClientMuted", &m_clientsMutedImage,
         &m_clientsUnMutedImage},
        {active_clients_parked_all, ParticipantGroup::Active, "ClientParked", &m_clientsParkedImage,
         &m_clientsUnParkedImage},
        {passive_clients_muted_all, ParticipantGroup::Passive, "ClientMuted", &m_clientsMutedImage,
         &m_clientsUnMutedImage},
        {passive_clients_parked_all, ParticipantGroup::Passive, "ClientParked", &m_clientsParkedImage,
         &m_clientsUnParkedImage},
    };
    for (const Button& b : buttons) {
        if (!b.button)
            continue;
        b.button->setVisible(shown);
        // The picture is chosen for hidden buttons too, so it is right when they appear again.
        const bool all = isPermissionActiveForAll(groupMembers(b.group, clients), b.key);
        b.button->setIcon(QIcon(all ? *b.on : *b.off));
        // The picture's name, so a reader of the pane can tell which it shows.
        b.button->setProperty("picture", all ? QStringLiteral("on") : QStringLiteral("off"));
    }
}

// Reads the session's clients afresh, for clicks that come between updates; the overload below
// works on a reading the caller already has.
std::vector<std::shared_ptr<FOCClient>> UserController::groupMembers(ParticipantGroup group) const
{
    if (!m_session)
        return {};
    return groupMembers(group, m_session->getClients());
}

std::vector<std::shared_ptr<FOCClient>> UserController::groupMembers(
    ParticipantGroup group, const std::vector<std::shared_ptr<FOCClient>>& clients)
{
    std::vector<std::shared_ptr<FOCClient>> members;
    // Active and passive are asked separately, so a client that answers no to both belongs to
    // neither group.
    for (const std::shared_ptr<FOCClient>& client : clients)
        if (client && (group == ParticipantGroup::Active ? client->isActive() : client->isPassive()))
            members.push_back(client);
    return members;
}

void UserController::setPermissionForGroup(ParticipantGroup group, bool value, const char* key)
{
    // Without a session the group is empty, so the loop body never reaches the null pointer.
    for (const std::shared_ptr<FOCClient>& client : groupMembers(group))
        m_session->setPermission_withKey_forClient(value, key, client->clientId());
}

bool UserController::isPermissionActiveForAll(ParticipantGroup group, const char* key) const
{
    return isPermissionActiveForAll(groupMembers(group), key);
}

// The flags are in member order, one for each member. The members must be non-null, which
// groupMembers ensures.
bool UserController::isPermissionActiveForAll(const std::vector<std::shared_ptr<FOCClient>>& members,
                                              const char* key) const
{
    std::vector<bool> flags;
    flags.reserve(members.size());
    for (const std::shared_ptr<FOCClient>& client : members)
        flags.push_back(m_session->getPermissionWithKey_forClient(key, client->clientId()));
    return allParticipantsHave(flags);
}

void UserController::setPermissionForActiveClients(bool value, const char* key)
{
    setPermissionForGroup(ParticipantGroup::Active, value, key);
}
void UserController::setPermissionForPassiveClients(bool value, const char* key)
{
    setPermissionForGroup(ParticipantGroup::Passive, value, key);
}
bool UserController::isPermissionActiveForAllActiveClients(const char* key) const
{
    return isPermissionActiveForAll(ParticipantGroup::Active, key);
}
bool UserController::isPermissionActiveForAllPassiveClients(const char* key) const
{
    return isPermissionActiveForAll(ParticipantGroup::Passive, key);
}

void UserController::toggleAll(ParticipantGroup group, const char* key)
{
    if (!m_session)
        return;
    // A mixed group ends up uniform: while the answer for all is false, a click sets the
    // permission for each member, and once it is true, the next click takes it from each.
    setPermissionForGroup(group, !isPermissionActiveForAll(group, key), key);
}

// The keys here match those in updateButtons, so each button's picture shows the same permission
// its click changes.
void UserController::clickedActiveClientsMutedAll() { toggleAll(ParticipantGroup::Active, "ClientMuted"); }
void UserController::clickedActiveClientsParkedAll() { toggleAll(ParticipantGroup::Active, "ClientParked"); }
void UserController::clickedPassiveClientsMutedAll() { toggleAll(ParticipantGroup::Passive, "ClientMuted"); }
void UserController::clickedPassiveClientsParkedAll() { toggleAll(ParticipantGroup::Passive, "ClientParked"); }

void UserController::chooseDesktopSharing()
{
    if (!m_session || !m_sharing)
        return;
    // The tag is looked up in the session again because the box may still list someone who has
    // left; if no client is found, 0 is sent.
    const std::shared_ptr<FOCClient> client = m_session->getClient(selectedTag(user_screen));
    m_sharing->setSharing(client ? client->clientId() : 0);
}

void UserController::chooseRemoteControlling()
{
    if (!m_session || !m_sharing)
        return;
    const std::shared_ptr<FOCClient> controller = m_session->getClient(selectedTag(user_remote));
    const std::shared_ptr<FOCClient> presenter = m_session->getClient(selectedTag(user_screen));
    // Both ids are looked up separately, so a missing controller or presenter becomes 0 without
    // affecting the other.
    m_sharing->setRemoteControlling_desktopSharingClient(controller ? controller->clientId() : 0,
                                                         presenter ? presenter->clientId() : 0);
}

// Runs each time a group menu is about to show and sets its items from current permissions.
// Without a session the facts keep their defaults, and a menu that is neither of the two is left
// alone.
void UserController::menuNeedsUpdate(QMenu* menu)
{
    ParticipantGroup group;
    if (menu && menu == active_clients_permissions)
        group = ParticipantGroup::Active;
    else if (menu && menu == passive_clients_permissions)
        group = ParticipantGroup::Passive;
    else
        return;
    GroupMenuFacts facts;
    if (m_session) {
        const std::shared_ptr<FOCClient> local = m_session->getLocalClient();
        facts.localIsModerator = local && local->isMaster();
        facts.audioControlsAllowed = m_session->isAudioControlsAllowed();
        const auto& infos = groupMenuItems();
        for (size_t i = 0; i < infos.size(); ++i) {
            // An item with an empty feature name counts as not having the feature, and the session
            // is not asked.
            facts.feature[i] = infos[i].feature[0] != '\0' && m_session->getPermissionForKey(infos[i].feature);
            facts.permission[i] =
                m_session->getPermissionForKey_forGroup(infos[i].permission, participantGroupName(group));
        }
    }
    const GroupMenuState state = groupMenu(facts);
    auto& items = group == ParticipantGroup::Active ? active_clients_menu : passive_clients_menu;
    for (size_t i = 0; i < items.size(); ++i) {
        QAction* item = items[i];
        if (!item)
            continue;
        // Set before the check mark, which only a checkable action can carry; groupMenuItemClicked
        // also relies on it to work out the state before the click. Setting the mark from code
        // does not emit triggered, so no permission is changed here.
        item->setCheckable(true);
        item->setVisible(state.items[i].shown);
        item->setChecked(state.items[i].checked);
        if (state.items[i].disables)
            item->setEnabled(false);
    }
    // The menu is not on screen yet while aboutToShow is handled, so the close is queued to run
    // after it has opened.
    if (state.closeAtOnce)
        QMetaObject::invokeMethod(menu, &QMenu::close, Qt::QueuedConnection);
}

void UserController::groupMenuItemClicked(ParticipantGroup group, GroupMenuItem item)
{
    auto& items = group == ParticipantGroup::Active ? active_clients_menu : passive_clients_menu;
    QAction* action = items[static_cast<size_t>(item)];
    if (!m_session || !action)
        return;
    // A triggered checkable action has flipped already: the state before the
    // click is the inverse.
    const bool checked = action->isCheckable() ? !action->isChecked() : action->isChecked();
    // For an item that was ticked, isChecked is false by now, so checked is true here and the
    // change is worked out from the old state.
    const GroupMenuAction change = groupMenuAction(item, checked);
    const GroupMenuItemInfo& info = groupMenuItems()[static_cast<size_t>(item)];
    m_session->setPermission_forKey_forGroup(change.value, info.permission, participantGroupName(group));
    // The group's own setting is written first. Where the change asks for it, each current member
    // then gets memberKey set to true, whatever change.value is.
    if (change.applyToMembers)
        setPermissionForGroup(group, true, change.memberKey);
}

void UserController::invite_users()
{
    if (!m_session)
        return;
    const std::string link = m_session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo(
        participantLine("VIEWER_INVITATION_SUBJECT"), participantLine("VIEWER_INVITATION_BODY"), participantLine("INVITATION_URL_CLIENT"),
        participantLine("INVITATION_URL_WEBCLIENT"), participantLine("INVITATION_URL_SESSIONINFO"));
    const std::string url = invitationMailUrl(link);
    // No mail is opened for an empty address, and strict mode makes a malformed one invalid
    // instead of correcting it.
    if (!url.empty())
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

// Works out the height of each box, places the boxes, gives the pane the total, and only then
// tells participantController, which can so work with the new height.
void UserController::updateUserAreaSizeWithAnimation(bool animate)
{
    ParticipantsPaneHeights heights;
    const std::shared_ptr<FOCClient> local = m_session ? m_session->getLocalClient() : nullptr;
    heights.choosers =
        choosersBoxHeight(local && local->isMaster(), m_presentatorChooserEnabled, m_controllerChooserEnabled);
    heights.moderators = participantListBoxHeight(the_moderator_users ? the_moderator_users->numberOfUsers() : 0);
    heights.active = participantListBoxHeight(the_active_users ? the_active_users->numberOfUsers() : 0);
    heights.passive = participantListBoxHeight(the_passive_users ? the_passive_users->numberOfUsers() : 0);
    heights.invitation =
        invitationBoxHeight(m_settings && m_session && m_settings->isSendInvitationAllowedForSession(m_session.get()));
    heights.divider = areaDividerBox ? areaDividerBox->height() : 0;
    // Kept so that a resize can place the boxes again without asking the session or the lists.
    m_heights = heights;
    const double total = placeBoxes();
    if (fullUserArea) {
        fullUserArea->setContentHeight(total);
        fullUserArea->setMinimumHeight(static_cast<int>(total));
    }
    if (participantController)
        participantController->updateViewWithAnimation(animate);
}

double UserController::placeBoxes()
{
    // A resize can arrive before the first update has worked out any heights; nothing is moved
    // then.
    if (!m_heights)
        return 0;
    const double width = fullUserArea ? fullUserArea->width() : 0;
    const ParticipantsPaneFrames frames = participantsPaneFrames(*m_heights, width);
    // The order has to match the boxes in the frames, since both are read with the same index.
    QWidget* const boxes[] = {sharingRemoteBox, moderatorUserBox, activeUserBox,
                              passiveUserBox,   invitationBox,    areaDividerBox};
    // The pane runs top-down like the frames: no flip at this edge.
    for (size_t i = 0; i < 6; ++i) {
        if (!boxes[i])
            continue;
        const SbRect& r = frames.boxes[i];
        boxes[i]->setGeometry(QRectF(r.x, r.y, r.width, r.height).toRect());
        // A box without height is hidden, which is how empty sections leave the pane.
        boxes[i]->setVisible(r.height > 0);
    }
    return frames.total;
}

bool UserController::eventFilter(QObject* watched, QEvent* event)
{
    // The side bar widens the pane after its first rebuild: the boxes keep
    // the pane's width.
    if (watched == fullUserArea && event->type() == QEvent::Resize)
        placeBoxes();
    // The resize is only observed: the base filter answers false, so the pane still handles the
    // event itself.
    return QObject::eventFilter(watched, event);
}

}  // namespace FSpace::Client
