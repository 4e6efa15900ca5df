/*
 * Backs one participant table (moderators, active or passive, by m_list) as a Qt table model and
 * runs its context menu. updateUserArray filters the session's clients through belongs() and
 * replaces the rows in a model reset; updateRowOf exchanges a single row, or answers Moved when
 * only a rebuild is right. The view then pulls texts and pictures through data(), which combines
 * the row's client with permissions and sharing state read at that moment. Clicks, edits and menu
 * actions go the other way, as calls on the session. m_lock guards m_data and m_rowOf, is not
 * recursive, and is released before signals are emitted, because the view answers them by calling
 * methods that lock.
 */
#include "Users.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>

#include "FFDrawnImages.h"
#include "FFLocalizedText.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "PeerText.h"

namespace FSpace::Client {

namespace {

// The table's columns, left to right.
constexpr ParticipantColumn kColumnOrder[] = {ParticipantColumn::Color,     ParticipantColumn::Name,
                                              ParticipantColumn::Action,    ParticipantColumn::Microphone,
                                              ParticipantColumn::Telephone, ParticipantColumn::Options};
// Six, so valid column indexes run from 0 to 5. It is taken from kColumnOrder, so a column added
// there is counted here too.
constexpr int kColumnCount = static_cast<int>(std::size(kColumnOrder));

ParticipantColumn columnAt(int column)
{
    // Index -1 (an invalid QModelIndex) or 6 gives Other, so callers can pass a view's column
    // unchecked.
    return column >= 0 && column < kColumnCount ? kColumnOrder[column] : ParticipantColumn::Other;
}

QString stdText(const std::string& s) { return QString::fromStdString(s); }

// The options cell: a centred arrow where the row offers a menu, never
// the number behind it.
class OptionsArrowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // A copy, because the option is const and its text has to go before the cell is drawn.
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        // data() answers 1 as this column's display text; without this line the number would be
        // painted.
        plain.text.clear();
        QStyle* style = plain.widget ? plain.widget->style() : nullptr;
        // Without a widget there is no style to draw with, and the cell is left unpainted.
        if (!style)
            return;
        // Draws background and selection first, so that the arrow lands on top of them.
        style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
        if (!index.data(Users::ArrowRole).toBool())
            return;
        QStyleOption arrow;
        // A 9 by 7 box around the centre: with the centre at (10, 10) it covers x 6 to 14 and y 7
        // to 13.
        arrow.rect = QRect(option.rect.center() - QPoint(4, 3), QSize(9, 7));
        arrow.palette = option.palette;
        style->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, painter, plain.widget);
    }
};

}  // namespace

// The text for a key, or the key itself as long as there is no shared text table.
QString participantsText(const char* key)
{
    const FFLocalizedText* texts = FFLocalizedText::shared();
    return texts ? stdText(texts->stringForKeyOrDefault(key)) : QString::fromLatin1(key);
}

Users::Users(ParticipantList list, QObject* parent) : QAbstractTableModel(parent), m_list(list)
{
    // Built once per list; afterwards only the visibility and enabling of its items change.
    m_menu = new QMenu();
    m_menu->setObjectName(QStringLiteral("contextMenu"));
    addMenuItem(1, &Users::rename);
    addMenuItem(2, &Users::disconnect);
    // Tags 3 and 4 mean different moves in different lists: 3 is move_to_active for moderators but
    // move_to_moderator for the other two. A tag therefore has a meaning only together with
    // m_list, which is why the titles are looked up by both.
    switch (list) {
    case ParticipantList::Moderators:
        addMenuItem(3, &Users::move_to_active);
        addMenuItem(4, &Users::move_to_passive);
        break;
    case ParticipantList::Active:
        addMenuItem(3, &Users::move_to_moderator);
        addMenuItem(4, &Users::move_to_passive);
        addMenuItem(5, &Users::toggle_muted);
        addMenuItem(6, &Users::toggle_parked);
        addMenuItem(7, &Users::send_native_client_request);
        break;
    case ParticipantList::Passive:
        addMenuItem(3, &Users::move_to_moderator);
        addMenuItem(4, &Users::move_to_active);
        break;
    }
    // aboutToShow fires on each popup, so the items are set from the selection and permissions of
    // that moment, whichever way the menu was opened.
    connect(m_menu, &QMenu::aboutToShow, this, &Users::menuNeedsUpdate);
}

// The menu has no widget parent (it is a pop-up): it goes with the list.
Users::~Users() { delete m_menu; }

QAction* Users::addMenuItem(int tag, void (Users::*action)())
{
    QAction* item = m_menu->addAction(participantsText(participantMenuTitleKey(m_list, tag)));
    // menuNeedsUpdate reads the tag back from here to find the item's state.
    item->setData(tag);
    item->setObjectName(QStringLiteral("tag%1").arg(tag));
    connect(item, &QAction::triggered, this, [this, action] { (this->*action)(); });
    return item;
}

// Ties the list to its view. Null just forgets the table: selected_user_id then answers 0, and the
// menu actions do nothing.
void Users::setTableView(QTableView* table)
{
    m_table = table;
    if (!table)
        return;
    table->setModel(this);
    // Whole rows must be selected, since selected_user_id asks for selectedRows(), which skips
    // rows with only some cells selected.
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    // A single click does not start editing, because it already toggles microphone or telephone
    // and opens the options menu.
    table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    const int options = columnOf(QStringLiteral("userOptions"));
    // A view does not own its delegates, so the table is made the parent and deletes it.
    table->setItemDelegateForColumn(options, new OptionsArrowDelegate(table));
    connect(table, &QAbstractItemView::clicked, this, [this, options](const QModelIndex& index) {
        clickedOnTableView(index.row(), index.column());
        // The arrow selects its row and opens the list's menu under it.
        if (index.column() == options && index.data(ArrowRole).toBool() && m_table) {
            // Select before popup: the menu fills itself from the selected row as it opens, and
            // its actions work on that row too.
            m_table->selectRow(index.row());
            m_menu->popup(m_table->viewport()->mapToGlobal(m_table->visualRect(index).bottomLeft()));
        }
    });
    // The position only places the menu; the participant it acts on is the selected one.
    connect(table, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (m_table)
            m_menu->popup(m_table->viewport()->mapToGlobal(pos));
    });
}

void Users::set_session(std::shared_ptr<FOCSession> session)
{
    m_session = std::move(session);
    // Cells painted before the next rebuild already use the new session's audio rules and local
    // role. The rows themselves stay as they are until updateUserArray.
    readCellFacts();
}

void Users::set_desktop_sharing(std::shared_ptr<FOCDesktopSharing> sharing) { m_sharing = std::move(sharing); }

// Whether the client is to be shown in this list. Needs m_session, which the callers check first.
bool Users::belongs(const FOCClient& client) const
{
    ParticipantFacts facts;
    facts.isMaster = client.isMaster();
    facts.isActive = client.isActive();
    // The session is asked only for the passive list; in the other two the flag stays false.
    facts.isPassive = m_list == ParticipantList::Passive && m_session->isClientPassive(client.clientId());
    return participantBelongsTo(m_list, facts);
}

// Makes the row object, and gives a participant who is new to this list the default permissions.
// New means absent from the rows of the last rebuild, so one who moves over from another list
// counts as well. Must be called without m_lock, since findUser takes it.
std::shared_ptr<User> Users::createUserForClient(const std::shared_ptr<FOCClient>& client)
{
    if (!findUser(client->clientId()))
        m_session->setDefaultPermissionsForClient(client->clientId());
    return std::make_shared<User>(client->name(), client->clientId(), client);
}

// Without a session the present rows are kept, not emptied.
void Users::updateUserArray()
{
    if (m_session)
        updateUserArray(m_session->getClients());
}

// Rebuilds the rows from the given clients, in their order. The reset makes the table drop its
// selection, which updateRowOf avoids for changes within one row.
void Users::updateUserArray(const std::vector<std::shared_ptr<FOCClient>>& clients)
{
    if (!m_session)
        return;
    // Read before the reset, so the repaint that follows it uses fresh facts.
    readCellFacts();
    // The new rows are built aside while m_data still holds the old ones: createUserForClient
    // looks there for known participants and takes the lock itself.
    std::vector<std::shared_ptr<User>> rows;
    std::unordered_map<int32_t, size_t> rowOf;
    for (const std::shared_ptr<FOCClient>& client : clients)
        if (client && belongs(*client)) {
            // The place is rows.size() before the push, so the first client kept gets 0. If an id
            // comes twice, emplace keeps the first place.
            rowOf.emplace(client->clientId(), rows.size());
            rows.push_back(createUserForClient(client));
        }
    beginResetModel();
    {
        // Both are swapped under one lock, so no reader sees a place that belongs to other rows.
        // The old rows are destroyed at the end of the function, after the lock is released.
        std::lock_guard<std::mutex> guard(m_lock);
        m_data.swap(rows);
        m_rowOf.swap(rowOf);
    }
    // Outside the lock, because the view asks for rowCount() again during this call.
    endResetModel();
}

// Compares where the client is listed with where it belongs. Listed and belonging gives Updated,
// neither gives NotHere, and just one of the two gives Moved, as when an active participant
// becomes a moderator. Moved is also the answer when other rows may be affected; the row is then
// left untouched.
Users::RowUpdate Users::updateRowOf(const std::shared_ptr<FOCClient>& client)
{
    if (!m_session || !client)
        return RowUpdate::Moved;
    const bool here = belongs(*client);
    const int32_t id = client->clientId();
    // The local participant's own update may change what every row shows.
    if (client->isLocalClient()) {
        const CellFacts before = m_cellFacts;
        readCellFacts();
        // Moved is returned even if the local participant is not in this list, since its role and
        // the audio rules decide what the other rows show.
        if (!(before == m_cellFacts))
            return RowUpdate::Moved;
    }
    size_t row = 0;
    bool nameChanged = false;
    bool audioChanged = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_rowOf.find(id);
        if (found == m_rowOf.end())
            return here ? RowUpdate::Moved : RowUpdate::NotHere;
        if (!here)
            return RowUpdate::Moved;
        row = found->second;
        const std::shared_ptr<User>& was = m_data[row];
        // Another participant is now the local one: every list reads that.
        if (!was->client() || was->client()->isLocalClient() != client->isLocalClient())
            return RowUpdate::Moved;
        // Compared with the row's own text, so a rename that setData has already put there causes
        // no second repaint once the session reports the same name.
        nameChanged = was->userName() != client->name();
        // The audio cells are the only others that read the snapshot.
        audioChanged = was->client()->hasAudioControls() != client->hasAudioControls();
        // Same id and same place, so m_rowOf stays right. A reader that already holds the old User
        // keeps it alive.
        m_data[row] = std::make_shared<User>(client->name(), id, client);
    }
    // Only the cells that show what changed: a change in a column sized to
    // its contents sizes that column over every row.
    const int at = static_cast<int>(row);
    if (nameChanged) {
        const QModelIndex cell = index(at, columnOf(QStringLiteral("userName")));
        Q_EMIT dataChanged(cell, cell);
    }
    if (audioChanged)
        Q_EMIT dataChanged(index(at, 0), index(at, kColumnCount - 1));
    return RowUpdate::Updated;
}

// Repaints the rows without a reset, so selection and scroll position survive. An empty list is
// skipped, as it has no last row to name.
void Users::reloadData()
{
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, kColumnCount - 1));
}

long Users::numberOfUsers() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<long>(m_data.size());
}

void Users::removeAllClients()
{
    // The rows stay until the next rebuild: the table keeps showing them.
    std::lock_guard<std::mutex> guard(m_lock);
}

// Takes m_lock, so it must not be called with the lock held. The returned pointer stays valid
// after a rebuild; null means the id is not in this list.
std::shared_ptr<User> Users::findUser(int32_t userId) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_rowOf.find(userId);
    return found != m_rowOf.end() ? m_data[found->second] : nullptr;
}

// The caller must hold m_lock. Views can pass a row from before a rebuild, hence the range check.
std::shared_ptr<User> Users::rowAt(int row) const
{
    if (row < 0 || static_cast<size_t>(row) >= m_data.size())
        return nullptr;
    return m_data[static_cast<size_t>(row)];
}

// The full set of facts for the menu, read live. Without sharing or session the fields that depend
// on them keep their defaults.
ParticipantFacts Users::factsOf(const FOCClient& client) const
{
    ParticipantFacts f;
    f.clientId = client.clientId();
    f.isMaster = client.isMaster();
    f.isActive = client.isActive();
    f.isLocal = client.isLocalClient();
    f.canBeModerator = client.canBeModerator();
    f.hasAudioControls = client.hasAudioControls();
    f.connectionType = client.connectionType();
    if (m_sharing) {
        f.presents = m_sharing->isSharing(f.clientId);
        f.controls = m_sharing->isRemoteControlling(f.clientId);
    }
    if (m_session) {
        f.isPassive = m_session->isClientPassive(f.clientId);
        f.muted = m_session->getPermissionWithKey_forClient("ClientMuted", f.clientId);
        f.parked = m_session->getPermissionWithKey_forClient("ClientParked", f.clientId);
    }
    return f;
}

LocalParticipant Users::localParticipant() const
{
    const std::shared_ptr<FOCClient> local = m_session ? m_session->getLocalClient() : nullptr;
    if (!local)
        return {};
    return {local->clientId(), local->isMaster()};
}

// Asks the session afresh, whereas data() uses the facts kept in m_cellFacts.
bool Users::showControlsAudioOf(const std::shared_ptr<FOCClient>& client) const
{
    if (!client || !m_session)
        return false;
    return audioShown(*client, {m_session->isAudioControlsExternal(), m_session->isAudioControlsAllowed()},
                      localParticipant().isMaster);
}

bool Users::audioShown(const FOCClient& client, const SessionAudioFacts& audio, bool localIsMaster)
{
    // Only the snapshot's own flags decide: the table asks this for every
    // audio cell of every pass, where the session's queries would dominate.
    ParticipantFacts row;
    row.isLocal = client.isLocalClient();
    row.hasAudioControls = client.hasAudioControls();
    return audioControlsShown(audio, row, localIsMaster);
}

// Stores what is the same for every row, so that painting need not ask the session per cell.
// Cleared first, so that no facts of an earlier session remain when there is none now.
void Users::readCellFacts()
{
    m_cellFacts = CellFacts{};
    if (!m_session)
        return;
    m_cellFacts.localIsMaster = localParticipant().isMaster;
    m_cellFacts.audio = {m_session->isAudioControlsExternal(), m_session->isAudioControlsAllowed()};
}

// The id of the selected participant, with 0 meaning none; the menu actions test for 0 before
// doing anything.
int32_t Users::selected_user_id() const
{
    if (!m_table || !m_table->selectionModel())
        return 0;
    const QModelIndexList rows = m_table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    const std::shared_ptr<User> user = rowAt(rows.first().row());
    return user ? user->userId() : 0;
}

// The reverse of columnAt, by identifier: one that maps to Options gives 5, and one whose column
// is not in kColumnOrder gives -1.
int Users::columnOf(const QString& identifier) const
{
    const ParticipantColumn wanted = participantColumn(identifier.toStdString());
    for (int c = 0; c < kColumnCount; ++c)
        if (kColumnOrder[c] == wanted)
            return c;
    return -1;
}

int Users::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent has none.
    if (parent.isValid())
        return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_data.size());
}

int Users::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

// Supplies column identifiers under a role of its own; titles and vertical headers are left empty.
QVariant Users::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != IdentifierRole)
        return {};
    return QString::fromLatin1(participantColumnIdentifier(columnAt(section)));
}

QVariant Users::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !facadesSet())
        return {};
    // The row is copied out under the lock and read after it, so the session and sharing calls
    // below run unlocked.
    std::shared_ptr<User> user;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        user = rowAt(index.row());
    }
    if (!user || !user->client())
        return {};
    const ParticipantColumn column = columnAt(index.column());
    switch (column) {
    case ParticipantColumn::Name:
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return PeerText::fromPeer(user->userName());
        return {};
    case ParticipantColumn::Options:
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return 1;
        // The delegate draws the arrow and the click handler opens the menu by this same role, so
        // both agree on which rows have one.
        if (role == ArrowRole)
            return participantOptionsArrowShown(m_cellFacts.localIsMaster, user->client()->isLocalClient());
        return {};
    default:
        break;
    }
    if (role != PictureRole && role != Qt::DecorationRole)
        return {};
    // Each cell reads only the session state it shows: the table asks for
    // every visible cell on every size and paint pass.
    QString picture;
    // The audio pictures switch this to ico below; the colour and action pictures stay png.
    QString type = QStringLiteral("png");
    const int32_t id = user->userId();
    switch (column) {
    case ParticipantColumn::Color:
        picture = QString::fromLatin1(participantColorPicture(id));
        break;
    case ParticipantColumn::Action:
        picture = QString::fromLatin1(
            participantActionPicture(m_sharing && m_sharing->isSharing(id), m_sharing && m_sharing->isRemoteControlling(id)));
        break;
    case ParticipantColumn::Telephone:
    case ParticipantColumn::Microphone:
        if (!audioShown(*user->client(), m_cellFacts.audio, m_cellFacts.localIsMaster))
            return {};
        type = QStringLiteral("ico");
        picture = QString::fromLatin1(
            column == ParticipantColumn::Telephone
                ? participantTelephonePicture(m_session->getPermissionWithKey_forClient("ClientParked", id))
                : participantMicrophonePicture(m_session->getPermissionWithKey_forClient("ClientMuted", id)));
        break;
    default:
        return {};
    }
    if (picture.isEmpty())
        return {};
    // PictureRole gives the picture's name, DecorationRole the loaded image.
    if (role == PictureRole)
        return picture;
    return FFDrawnImages::imageNamed(picture, type);
}

Qt::ItemFlags Users::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    std::shared_ptr<User> user;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        user = rowAt(index.row());
    }
    // A row that has vanished since the view asked has no user and cannot be edited.
    const bool canRename = user && m_session && m_session->canRenameClient(user->userId());
    if (participantCellEditable(columnAt(index.column()), facadesSet(), canRename))
        f |= Qt::ItemIsEditable;
    return f;
}

// Takes the text from the cell editor. False leaves both the row and the session unchanged.
bool Users::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole || value.typeId() != QMetaType::QString)
        return false;
    const std::string name = value.toString().toStdString();
    std::shared_ptr<User> user;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Checked under the same lock that fetches the row, so the row count cannot change in
        // between.
        if (!participantRenameAccepted(columnAt(index.column()), name, facadesSet(), index.row(),
                                       static_cast<int>(m_data.size())))
            return false;
        user = rowAt(index.row());
        // Shown at once, without waiting for the session to report the new name.
        user->setUserName(name);
    }
    // A participant who has left can still have a row until the next rebuild; then only the row's
    // text changes.
    if (m_session->getClient(user->userId()))
        m_session->changeName_forClient(name, user->userId());
    Q_EMIT dataChanged(index, index);
    return true;
}

void Users::clickedOnTableView(int row, int column)
{
    if (!m_session)
        return;
    std::shared_ptr<User> user;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Row, column and the local participant's role decide together whether the click toggles
        // something.
        const ParticipantClick click = participantClick(row, column, static_cast<int>(m_data.size()), kColumnCount,
                                                        columnAt(column), localParticipant().isMaster);
        if (click == ParticipantClick::None)
            return;
        user = rowAt(row);
        // None has returned already, so whatever is not ToggleMuted is treated as a toggle of
        // ClientParked.
        const char* key = click == ParticipantClick::ToggleMuted ? "ClientMuted" : "ClientParked";
        const bool current = m_session->getPermissionWithKey_forClient(key, user->userId());
        // Writes the opposite of the value just read: a participant with ClientMuted false gets
        // true.
        m_session->setPermission_withKey_forClient(!current, key, user->userId());
    }
    Q_EMIT dataChanged(index(row, 0), index(row, kColumnCount - 1));
}

// Sets the items for the selected participant. With no selection, or a row already gone, the input
// keeps its defaults and hasSelection stays unset.
void Users::menuNeedsUpdate()
{
    ParticipantMenuInput in;
    in.list = m_list;
    const int32_t selected = selected_user_id();
    const std::shared_ptr<User> user = selected ? findUser(selected) : nullptr;
    if (user && user->client() && m_session) {
        in.hasSelection = true;
        in.selected = factsOf(*user->client());
        in.local = localParticipant();
        in.canRename = m_session->canRenameClient(selected);
        in.audio = {m_session->isAudioControlsExternal(), m_session->isAudioControlsAllowed()};
        in.participantTextEmpty = m_session->participant().empty();
    }
    const ParticipantMenuState state = participantMenu(in);
    for (QAction* item : m_menu->actions()) {
        const int tag = item->data().toInt();
        // An action without a tag reads as 0 and is left alone; the state is asked for tags 1 to
        // 7.
        if (tag < 1 || tag > 7)
            continue;
        item->setVisible(state.tag(tag).shown);
        item->setEnabled(state.tag(tag).enabled);
    }
}

// Only opens the editor in the name cell; the typed name arrives later through setData.
void Users::rename()
{
    const int32_t id = selected_user_id();
    if (!id || !m_session || !m_session->canRenameClient(id) || !m_table)
        return;
    // The lock covers just the search. It must be free before edit(), which makes the view call
    // flags() and data(), and both lock.
    int row = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t i = 0; i < m_data.size(); ++i)
            if (m_data[i]->userId() == id)
                row = static_cast<int>(i);
    }
    if (row < 0)
        return;
    const QModelIndex cell = index(row, columnOf(QStringLiteral("userName")));
    m_table->selectRow(row);
    m_table->edit(cell);
}

// Runs one session operation on the selected participant. The session is asked for the client
// first, because a row can outlive its participant until the next rebuild. The operation's result
// is not used.
void Users::actOnSelected(bool (FOCSession::*operation)(int32_t))
{
    const int32_t id = selected_user_id();
    if (!id || !m_session || !m_session->getClient(id))
        return;
    ((*m_session).*operation)(id);
}

// These do not touch the rows: the lists change once updateUserArray or updateRowOf sees the
// client's new state.
void Users::disconnect() { actOnSelected(&FOCSession::disconnectClient); }
void Users::move_to_moderator() { actOnSelected(&FOCSession::makeClientMaster); }
void Users::move_to_active() { actOnSelected(&FOCSession::makeClientActive); }
void Users::move_to_passive() { actOnSelected(&FOCSession::makeClientPassive); }

void Users::send_native_client_request()
{
    const int32_t id = selected_user_id();
    if (id && m_session)
        m_session->sendNativeClientSuggestionToClient(id);
}

// Flips the stored permission, so true becomes false. No signal is emitted here; the microphone
// cell reads the value when it is next painted.
void Users::toggle_muted()
{
    const int32_t id = selected_user_id();
    if (!id || !m_session)
        return;
    m_session->setPermission_withKey_forClient(!m_session->getPermissionWithKey_forClient("ClientMuted", id),
                                               "ClientMuted", id);
}

// The same flip for ClientParked, which the telephone cell shows.
void Users::toggle_parked()
{
    const int32_t id = selected_user_id();
    if (!id || !m_session)
        return;
    m_session->setPermission_withKey_forClient(!m_session->getPermissionWithKey_forClient("ClientParked", id),
                                               "ClientParked", id);
}

}  // namespace FSpace::Client
