// The planner page: the planned conferences of the session's server in a
// table, the form that creates or edits one, the page of a started one, the
// filters and the agent-user choice. The document hands it the session,
// shows it and feeds it the server's reservations and agent users.
//
// Threads: GUI thread only; the document posts the session's callbacks
// here. The list's own lock guards the rows (see PlannerList).
//
// Passes: a burst of reservations sorts and reloads the table once, in a
// pass posted to the main loop by the first change of the burst.
#pragma once

#include <QAbstractTableModel>
#include <QObject>
#include <QPixmap>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FOCSessionDelegate.h"
#include "PlannerList.h"
#include "PlannerRules.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QTableView;
class QWidget;

namespace FSpace {
class FOCSession;
class FOCReservation;
}

namespace FSpace::Client {

// The table's rows as the last pass left them.
class PlannerTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit PlannerTableModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // A header click: the planner sorts by it.
    void sort(int column, Qt::SortOrder order) override;

    void setRows(std::vector<PlannerList::Entry> rows);
    PlannerList::Entry row(int row) const;
    // The column of an identifier; -1 for none.
    static int columnOf(const std::string& identifier);
    static std::string identifierOf(int column);

Q_SIGNALS:
    void sortRequested(int column, Qt::SortOrder order);

private:
    std::vector<PlannerList::Entry> m_rows;
    QPixmap m_remove;
};

class PlannedConferences : public QObject {
    Q_OBJECT
public:
    enum Tab { ListTab = 0, EditTab = 1, StartedTab = 2 };
    // Builds the page's widgets into page, which it fills.
    explicit PlannedConferences(QWidget* page);
    ~PlannedConferences() override;

    void set_session(const std::shared_ptr<FOCSession>& session);
    void preparePlanner();
    void addReservation(const std::shared_ptr<FOCReservation>& reservation);
    void agentUsersReceived(const std::vector<FOCDictionary>& users);
    void enableUserManagerRelatedControls(bool hasAgentUsers);
    void updateTableView();

    // Actions.
    void clickedOnNewConference();
    // The row double-clicked (or given); none does nothing.
    void clickedOnEditConference(int row);
    void clickedOnConferenceEditSave();
    void clickedOnConferenceEditCancel();
    void clickedOnInviteToConference();
    void clickedOnInviteToConferenceFromMenu();
    void clickedOnInviteToConferenceFromStartedConference();
    void clickedOnStartConference();
    void clickedOnStartConferenceFromMenu();
    void clickedOnEndConference();
    void clickedOnTableView(const QModelIndex& index);
    void clickedOnDeleteConferenceFromMenu();
    void toggleShowAllPlannedConferences();
    void toggleShowAllUser();
    void changeUserAgent();
    void controlTextDidChange();
    // The context menu for the row under pos (viewport coordinates); the
    // four items are enabled only on a row.
    void menuWillOpen(const QPoint& pos);

    void startConference(const std::shared_ptr<FOCReservation>& reservation);
    // The started-conference tab names the session's number once it has
    // one; the window's title changes with it.
    void updateStartedText();
    void inviteToConference(const std::shared_ptr<FOCReservation>& reservation);
    void deleteConference(const std::shared_ptr<FOCReservation>& reservation);

    // For the document and the tests.
    int currentTab() const;
    int rowCount() const;
    PlannerList::Entry reservationAt(int row) const;
    const std::vector<PlannerSortKey>& sortDescriptors() const { return m_sortDescriptors; }
    bool showAllConferences() const { return m_showAllConferences; }
    bool showAllUser() const { return m_showAllUser; }
    const std::optional<std::string>& selectedUserAgentGUID() const { return m_selectedUserAgentGUID; }
    std::shared_ptr<FOCReservation> startedReservation() const { return m_startedReservation; }
    // The row the context menu was opened on; -1 for none.
    int clickedRow() const { return m_clickedRow; }
    // The deletion question while it is open.
    QMessageBox* deletionAlert() const;
    QMenu* contextMenu() const { return m_menu; }

    // Outlets.
    QStackedWidget* EditViews = nullptr;
    QTableView* theConferencesTableView = nullptr;
    QWidget* conferenceEditTable = nullptr;
    QLineEdit* conferenceEditName = nullptr;
    QDateTimeEdit* conferenceEditStart = nullptr;
    QLineEdit* conferenceEditDuration = nullptr;
    QLineEdit* conferenceEditPassword = nullptr;
    QLineEdit* conferenceEditComment = nullptr;
    QPushButton* conferenceEditSaveButton = nullptr;
    QPushButton* conferenceEditCancelButton = nullptr;
    QLabel* conferenceStartText = nullptr;
    QPushButton* conferencePlannerBackButton = nullptr;
    QPushButton* conferenceNewButton = nullptr;
    QPushButton* conferenceInviteButton = nullptr;
    QPushButton* conferenceStartButton = nullptr;
    QPushButton* conferenceStartedInviteButton = nullptr;
    QPushButton* conferenceEndButton = nullptr;
    QAction* conferenceEditMenuEdit = nullptr;
    QAction* conferenceEditMenuDelete = nullptr;
    QAction* conferenceEditMenuStart = nullptr;
    QAction* conferenceEditMenuInvite = nullptr;
    QCheckBox* showAllConferencesButton = nullptr;
    QCheckBox* showAllUsersButton = nullptr;
    QComboBox* userAgentsButton = nullptr;

Q_SIGNALS:
    // The back button: the document goes back to its start page.
    void backToStartPage();

private:
    void buildListTab(QWidget* tab);
    void buildEditTab(QWidget* tab);
    void buildStartedTab(QWidget* tab);
    void layoutListTab();
    void requestReservations();
    void showTab(int tab);
    void schedulePass();
    void sortBy(int column, Qt::SortOrder order);
    void tableViewSelectionDidChange();
    int selectedRow() const;
    void applyColumnSizes();
    void resizeColumnsUniformly();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // What a posted pass finds: the planner while it lives (GUI thread).
    struct PassLink {
        PlannedConferences* planner = nullptr;
    };

    QWidget* m_page;
    std::shared_ptr<FOCSession> m_session;
    PlannerList m_list;
    PlannerTableModel* m_model = nullptr;
    std::shared_ptr<PassLink> m_passLink;
    std::vector<PlannerSortKey> m_sortDescriptors{{"beginDate", true}};
    std::shared_ptr<FOCReservation> m_reservationToEdit;
    std::shared_ptr<FOCReservation> m_startedReservation;
    std::optional<std::string> m_selectedUserAgentGUID;
    bool m_showAllConferences = false;
    bool m_showAllUser = false;
    bool m_userManagerControls = false;
    int m_clickedRow = -1;
    int m_lastViewportWidth = -1;
    QMenu* m_menu = nullptr;
    QPointer<QMessageBox> m_deletionAlert;
};

}  // namespace FSpace::Client
