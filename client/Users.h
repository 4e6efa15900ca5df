#pragma once

// One participant table of the participants pane: the table's model, the
// handler of its clicks and the owner of its context menu. The three lists
// (ModeratorUsers, ActiveUsers, PassiveUsers) differ only in whom they hold
// and what their menu offers.
//
// Columns are found by identifier (headerData with IdentifierRole). A cell's
// DisplayRole/EditRole is the object value (the name, the number 1 for the
// options column); a picture cell carries the picture's bundle name in
// PictureRole and the picture in DecorationRole; the options cell answers
// ArrowRole: whether the delegate draws its arrow.
//
// Threads: the GUI thread. The rows are still replaced and read under
// m_lock, so a row is never read while the array is swapped.

#include <QAbstractTableModel>
#include <QPointer>
#include <QTableView>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FOCClient.h"
#include "ParticipantListRules.h"

class QMenu;
class QAction;

namespace FSpace {
class FOCDesktopSharing;
class FOCSession;
}  // namespace FSpace

namespace FSpace::Client {

// The interface text of a language key; the key itself without a language file.
QString participantsText(const char* key);

// One row.
class User {
public:
    User(std::string userName, int32_t userId, std::shared_ptr<FOCClient> client)
        : m_client(std::move(client)), m_userName(std::move(userName)), m_userId(userId)
    {
    }
    const std::string& userName() const { return m_userName; }
    void setUserName(std::string name) { m_userName = std::move(name); }
    int32_t userId() const { return m_userId; }
    const std::shared_ptr<FOCClient>& client() const { return m_client; }

private:
    std::shared_ptr<FOCClient> m_client;
    std::string m_userName;
    int32_t m_userId;
};

class Users : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { IdentifierRole = Qt::UserRole + 1, PictureRole, ArrowRole };

    Users(ParticipantList list, QObject* parent = nullptr);
    ~Users() override;

    // The table this list runs: the model, the click handler and the menu
    // are attached to it.
    void setTableView(QTableView* table);
    QTableView* tableView() const { return m_table; }
    // The context menu; its actions carry their tag as data.
    QMenu* menu() const { return m_menu; }

    void set_session(std::shared_ptr<FOCSession> session);
    void set_desktop_sharing(std::shared_ptr<FOCDesktopSharing> sharing);
    const std::shared_ptr<FOCSession>& session() const { return m_session; }

    // Rebuilds the rows from the session's participants; nothing without a
    // session. A participant new to this list first gets its group's
    // defaults.
    void updateUserArray();
    // The same from the participants as the caller just read them.
    virtual void updateUserArray(const std::vector<std::shared_ptr<FOCClient>>& clients);
    // A participant's row takes the new snapshot and is redrawn alone.
    // Moved when the participant's place in this list changed (a row to add
    // or to drop): only a rebuild puts that right.
    enum class RowUpdate { Updated, NotHere, Moved };
    RowUpdate updateRowOf(const std::shared_ptr<FOCClient>& client);
    void reloadData();
    long numberOfUsers() const;
    // Keeps the rows until the next rebuild replaces them.
    void removeAllClients();
    // The row of that id, or none.
    std::shared_ptr<User> findUser(int32_t userId) const;
    bool showControlsAudioOf(const std::shared_ptr<FOCClient>& client) const;
    // The selected row's id; 0 without a selection.
    int32_t selected_user_id() const;

    // The click action: the microphone and telephone columns toggle the
    // row's flags for a moderator.
    void clickedOnTableView(int row, int column);

    // The column of an identifier, -1 when none.
    int columnOf(const QString& identifier) const;

    // QAbstractTableModel
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Menu: shows, hides and enables the items for the selected row.
    void menuNeedsUpdate();
    // Menu actions on the selected participant.
    void rename();
    void disconnect();
    void move_to_moderator();
    void move_to_active();
    void move_to_passive();
    void send_native_client_request();
    void toggle_muted();
    void toggle_parked();

protected:
    // Whether this list holds the participant.
    bool belongs(const FOCClient& client) const;
    std::shared_ptr<User> createUserForClient(const std::shared_ptr<FOCClient>& client);
    ParticipantFacts factsOf(const FOCClient& client) const;
    LocalParticipant localParticipant() const;
    bool facadesSet() const { return m_session && m_sharing; }

    const ParticipantList m_list;

private:
    std::shared_ptr<User> rowAt(int row) const;  // under m_lock
    QAction* addMenuItem(int tag, void (Users::*action)());
    // Runs a move or disconnect when the session still knows the participant.
    void actOnSelected(bool (FOCSession::*operation)(int32_t));

    // What every row's cells share, read when the rows are (re)built: the
    // table asks for every cell on every size and paint pass, and reading
    // the local participant each time cost a snapshot per cell. A change of
    // them reaches the rows with the rebuild that follows it.
    struct CellFacts {
        bool localIsMaster = false;
        SessionAudioFacts audio;
        bool operator==(const CellFacts& o) const
        {
            return localIsMaster == o.localIsMaster && audio.external == o.audio.external &&
                   audio.allowed == o.audio.allowed;
        }
    };
    void readCellFacts();
    static bool audioShown(const FOCClient& client, const SessionAudioFacts& audio, bool localIsMaster);
    CellFacts m_cellFacts;
    QPointer<QTableView> m_table;
    QMenu* m_menu = nullptr;
    std::shared_ptr<FOCSession> m_session;
    std::shared_ptr<FOCDesktopSharing> m_sharing;
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<User>> m_data;
    // Each row's place by participant id, replaced with m_data.
    std::unordered_map<int32_t, size_t> m_rowOf;
};

}  // namespace FSpace::Client
