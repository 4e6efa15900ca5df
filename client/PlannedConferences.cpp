#include "PlannedConferences.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "CNSLog.h"
#include "FOCClient.h"
#include "FOCReservation.h"
#include "FOCSession.h"
#include "LocaleCodes.h"
#include "LoginController.h"
#include "ModalSheet.h"
#include "ParticipantsPaneRules.h"
#include "PeerText.h"
#include "PlatMainLoop.h"

namespace FSpace::Client {

namespace {

// The table's columns in their order; the last is the "delete" cell.
constexpr const char* ColumnIds[] = {"beginDate", "duration", "name", "comments", "userName", "delete"};
constexpr int ColumnCount = int(std::size(ColumnIds));
constexpr const char* ColumnTitles[] = {"PLANNER_COLUMN_START", "PLANNER_COLUMN_DURATION", "PLANNER_COLUMN_NAME",
                                        "PLANNER_COLUMN_COMMENT", "PLANNER_COLUMN_USER", nullptr};
constexpr int DeleteColumnWidth = 24;

QString qtext(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

QLocale userLocale()
{
    const LocaleCodes codes = localeCodes();
    if (codes.language.empty())
        return QLocale::c();
    return QLocale(qtext(codes.language + (codes.country.empty() ? "" : "_" + codes.country)));
}

// The locale's long date without the weekday and with short month names:
// the medium style Qt lacks.
QString mediumDateFormat(const QLocale& locale)
{
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.remove(QStringLiteral("dddd, ")).remove(QStringLiteral("dddd "));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format;
}

QDateTime localDateTime(FOCDate date)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

FOCDate focDateOf(const QDateTime& time)
{
    return FOCDate(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// "NSRemoveTemplate": a minus.
QPixmap removeImage()
{
    QPixmap pixmap(14, 14);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(80, 80, 80));
    painter.drawRoundedRect(QRectF(2, 6, 10, 2.5), 1, 1);
    return pixmap;
}

// The text columns sort without case in every script, not in ASCII alone.
std::string caseFolded(const std::string& text)
{
    return utf8(qtext(text).toCaseFolded());
}

QString dateLogText(FOCDate date)
{
    return localDateTime(date).toUTC().toString(Qt::ISODate);
}

}  // namespace

// --- The table's model ------------------------------------------------------------

PlannerTableModel::PlannerTableModel(QObject* parent) : QAbstractTableModel(parent), m_remove(removeImage()) {}

int PlannerTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int PlannerTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant PlannerTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const FOCReservation& r = *m_rows[size_t(index.row())];
    const std::string id = identifierOf(index.column());
    if (id == "delete")
        return role == Qt::DecorationRole ? QVariant(m_remove) : QVariant();
    if (role != Qt::DisplayRole)
        return {};
    if (id == "beginDate") {
        const QLocale locale = userLocale();
        const QDateTime begin = localDateTime(r.beginDate());
        return locale.toString(begin.date(), mediumDateFormat(locale)) + " " +
               locale.toString(begin.time(), QLocale::ShortFormat);
    }
    if (id == "duration") {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(r.endDate() - r.beginDate()).count();
        return QString::number(plannerDurationMinutes(seconds));
    }
    if (id == "name")
        return qtext(r.name());
    if (id == "comments")
        return qtext(r.comments());
    if (id == "userName")
        return qtext(r.userName());
    return {};
}

QVariant PlannerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount ||
        ColumnTitles[section] == nullptr)
        return {};
    return localizedText(ColumnTitles[section]);
}

void PlannerTableModel::sort(int column, Qt::SortOrder order)
{
    Q_EMIT sortRequested(column, order);
}

void PlannerTableModel::setRows(std::vector<PlannerList::Entry> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

PlannerList::Entry PlannerTableModel::row(int row) const
{
    if (row < 0 || row >= int(m_rows.size()))
        return nullptr;
    return m_rows[size_t(row)];
}

int PlannerTableModel::columnOf(const std::string& identifier)
{
    for (int c = 0; c < ColumnCount; ++c)
        if (identifier == ColumnIds[c])
            return c;
    return -1;
}

std::string PlannerTableModel::identifierOf(int column)
{
    return column >= 0 && column < ColumnCount ? ColumnIds[column] : "";
}

// --- The page --------------------------------------------------------------------------

PlannedConferences::PlannedConferences(QWidget* page)
    : QObject(page), m_page(page), m_list(PlannerMaxReservations, caseFolded), m_passLink(std::make_shared<PassLink>())
{
    m_passLink->planner = this;
    setObjectName("thePlannedConferences");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    EditViews = new QStackedWidget(page);
    EditViews->setObjectName("EditViews");
    layout->addWidget(EditViews);
    for (int t = 0; t < 3; ++t)
        EditViews->addWidget(new QWidget(EditViews));
    buildListTab(EditViews->widget(ListTab));
    buildEditTab(EditViews->widget(EditTab));
    buildStartedTab(EditViews->widget(StartedTab));
    // awakeFromNib: the initial sort is the start column's, ascending.
    theConferencesTableView->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
    showTab(ListTab);
    tableViewSelectionDidChange();
}

PlannedConferences::~PlannedConferences()
{
    m_passLink->planner = nullptr;
}

void PlannedConferences::buildListTab(QWidget* tab)
{
    conferencePlannerBackButton = new QPushButton(localizedText("WINDOW_MAC_START_BTN_BACK"), tab);
    conferencePlannerBackButton->setObjectName("conferencePlanerBackButton");
    conferenceNewButton = new QPushButton(localizedText("PLANNER_BTN_NEW"), tab);
    conferenceNewButton->setObjectName("conferencePlanerNewButton");
    conferenceInviteButton = new QPushButton(localizedText("PLANNER_BTN_INVITE"), tab);
    conferenceInviteButton->setObjectName("conferencePlanerInviteButton");
    conferenceStartButton = new QPushButton(localizedText("PLANNER_BTN_START"), tab);
    conferenceStartButton->setObjectName("conferencePlanerStartButton");

    conferenceEditTable = new QWidget(tab);
    conferenceEditTable->setObjectName("conferenceEditTable");
    auto* tableLayout = new QVBoxLayout(conferenceEditTable);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    theConferencesTableView = new QTableView(conferenceEditTable);
    theConferencesTableView->setObjectName("theConferencesTableView");
    tableLayout->addWidget(theConferencesTableView);
    m_model = new PlannerTableModel(this);
    theConferencesTableView->setModel(m_model);
    theConferencesTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    theConferencesTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    theConferencesTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    theConferencesTableView->verticalHeader()->hide();
    theConferencesTableView->setSortingEnabled(true);
    theConferencesTableView->setContextMenuPolicy(Qt::CustomContextMenu);
    theConferencesTableView->viewport()->installEventFilter(this);
    applyColumnSizes();

    showAllConferencesButton = new QCheckBox(localizedText("PLANNER_CHB_SHOWALLPLANNEDCONF"), tab);
    showAllConferencesButton->setObjectName("conferencePlanerShowAll");
    showAllUsersButton = new QCheckBox(localizedText("PLANNER_CHB_SHOWALLUSERCONF"), tab);
    showAllUsersButton->setObjectName("conferencePlanerShowAllUser");
    showAllUsersButton->hide();
    userAgentsButton = new QComboBox(tab);
    userAgentsButton->setObjectName("userAgentsButton");
    userAgentsButton->hide();

    m_menu = new QMenu(theConferencesTableView);
    m_menu->setObjectName("conferenceEditMenu");
    conferenceEditMenuEdit = m_menu->addAction(localizedText("PLANNER_BTN_EDIT"));
    conferenceEditMenuEdit->setObjectName("conferenceEditMenuEdit");
    conferenceEditMenuDelete = m_menu->addAction(localizedText("FILEBOARD_BTN_DELETE"));
    conferenceEditMenuDelete->setObjectName("conferenceEditMenuDelete");
    conferenceEditMenuStart = m_menu->addAction(localizedText("PLANNER_BTN_START"));
    conferenceEditMenuStart->setObjectName("conferenceEditMenuStart");
    conferenceEditMenuInvite = m_menu->addAction(localizedText("PLANNER_BTN_INVITE"));
    conferenceEditMenuInvite->setObjectName("conferenceEditMenuInvite");

    connect(conferencePlannerBackButton, &QPushButton::clicked, this, [this] { Q_EMIT backToStartPage(); });
    connect(conferenceNewButton, &QPushButton::clicked, this, [this] { clickedOnNewConference(); });
    connect(conferenceInviteButton, &QPushButton::clicked, this, [this] { clickedOnInviteToConference(); });
    connect(conferenceStartButton, &QPushButton::clicked, this, [this] { clickedOnStartConference(); });
    connect(theConferencesTableView, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { clickedOnEditConference(index.isValid() ? index.row() : -1); });
    connect(theConferencesTableView, &QTableView::clicked, this,
            [this](const QModelIndex& index) { clickedOnTableView(index); });
    connect(theConferencesTableView, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        menuWillOpen(pos);
        m_menu->popup(theConferencesTableView->viewport()->mapToGlobal(pos));
    });
    connect(theConferencesTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { tableViewSelectionDidChange(); });
    connect(m_model, &PlannerTableModel::sortRequested, this,
            [this](int column, Qt::SortOrder order) { sortBy(column, order); });
    connect(conferenceEditMenuEdit, &QAction::triggered, this, [this] { clickedOnEditConference(m_clickedRow); });
    connect(conferenceEditMenuDelete, &QAction::triggered, this, [this] { clickedOnDeleteConferenceFromMenu(); });
    connect(conferenceEditMenuStart, &QAction::triggered, this, [this] { clickedOnStartConferenceFromMenu(); });
    connect(conferenceEditMenuInvite, &QAction::triggered, this, [this] { clickedOnInviteToConferenceFromMenu(); });
    connect(showAllConferencesButton, &QCheckBox::clicked, this, [this] { toggleShowAllPlannedConferences(); });
    connect(showAllUsersButton, &QCheckBox::clicked, this, [this] { toggleShowAllUser(); });
    connect(userAgentsButton, QOverload<int>::of(&QComboBox::activated), this, [this] { changeUserAgent(); });
    tab->installEventFilter(this);
}

void PlannedConferences::buildEditTab(QWidget* tab)
{
    auto* form = new QFormLayout(tab);
    auto label = [tab](const char* name, const char* key) {
        auto* l = new QLabel(localizedText(key), tab);
        l->setObjectName(name);
        return l;
    };
    auto field = [tab](const char* name) {
        auto* f = new QLineEdit(tab);
        f->setObjectName(name);
        return f;
    };
    auto* title = label("conferenceEditTitle", "PLANNER_BTN_EDIT");
    form->addRow(title);
    conferenceEditName = field("conferenceEditNameField");
    conferenceEditName->setPlaceholderText(localizedText("PLANNER_TEMPLATENAME"));
    form->addRow(label("conferenceEditNameLabel", "PLANNER_LBL_NAME"), conferenceEditName);
    conferenceEditStart = new QDateTimeEdit(tab);
    conferenceEditStart->setObjectName("conferenceEditStart");
    conferenceEditStart->setTimeSpec(Qt::LocalTime);
    conferenceEditStart->setCalendarPopup(true);
    form->addRow(label("conferenceEditStartLabel", "PLANNER_LBL_START"), conferenceEditStart);
    conferenceEditDuration = field("conferenceEditDuration");
    conferenceEditDuration->setValidator(new QIntValidator(0, 100000, conferenceEditDuration));
    form->addRow(label("conferenceEditDurationLabel", "PLANNER_LBL_DURATION"), conferenceEditDuration);
    conferenceEditPassword = field("conferenceEditPassword");
    // A secret: typed and edited unseen.
    conferenceEditPassword->setEchoMode(QLineEdit::Password);
    form->addRow(label("conferenceEditPasswordLabel", "PLANNER_LBL_PASSWORD"), conferenceEditPassword);
    conferenceEditComment = field("conferenceEditComment");
    form->addRow(label("conferenceEditCommentLabel", "PLANNER_LBL_COMMENT"), conferenceEditComment);
    auto* buttons = new QHBoxLayout;
    conferenceEditCancelButton = new QPushButton(localizedText("PLANNER_BTN_CANCEL"), tab);
    conferenceEditCancelButton->setObjectName("conferenceEditCancelButton");
    conferenceEditSaveButton = new QPushButton(localizedText("PLANNER_BTN_SAVE"), tab);
    conferenceEditSaveButton->setObjectName("conferenceEditSaveButton");
    buttons->addStretch(1);
    buttons->addWidget(conferenceEditCancelButton);
    buttons->addWidget(conferenceEditSaveButton);
    form->addRow(buttons);
    connect(conferenceEditName, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    connect(conferenceEditSaveButton, &QPushButton::clicked, this, [this] { clickedOnConferenceEditSave(); });
    connect(conferenceEditCancelButton, &QPushButton::clicked, this, [this] { clickedOnConferenceEditCancel(); });
}

void PlannedConferences::buildStartedTab(QWidget* tab)
{
    auto* layout = new QVBoxLayout(tab);
    conferenceStartText = new QLabel(tab);
    conferenceStartText->setObjectName("conferenceStartText");
    conferenceStartText->setTextFormat(Qt::PlainText);
    conferenceStartText->setWordWrap(true);
    layout->addWidget(conferenceStartText);
    auto* buttons = new QHBoxLayout;
    conferenceStartedInviteButton = new QPushButton(localizedText("PLANNER_BTN_INVITE"), tab);
    conferenceStartedInviteButton->setObjectName("conferencePlanerStartInviteButton");
    conferenceEndButton = new QPushButton(localizedText("PLANNER_BTN_STOP"), tab);
    conferenceEndButton->setObjectName("conferencePlanerStartEndButton");
    buttons->addStretch(1);
    buttons->addWidget(conferenceStartedInviteButton);
    buttons->addWidget(conferenceEndButton);
    layout->addLayout(buttons);
    layout->addStretch(1);
    connect(conferenceStartedInviteButton, &QPushButton::clicked, this,
            [this] { clickedOnInviteToConferenceFromStartedConference(); });
    connect(conferenceEndButton, &QPushButton::clicked, this, [this] { clickedOnEndConference(); });
}

void PlannedConferences::applyColumnSizes()
{
    QHeaderView* header = theConferencesTableView->horizontalHeader();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(0);
    for (int c = 0; c < ColumnCount; ++c) {
        const PlannerColumn* column = plannerColumn(ColumnIds[c]);
        if (ColumnIds[c] == std::string_view("delete")) {
            header->setSectionResizeMode(c, QHeaderView::Fixed);
            header->resizeSection(c, DeleteColumnWidth);
            continue;
        }
        header->setSectionResizeMode(c, column->resizingMask == 0 ? QHeaderView::Fixed : QHeaderView::Interactive);
        header->resizeSection(c, int(column->width));
    }
    // A user's resize stays within the column's bounds.
    connect(header, &QHeaderView::sectionResized, this, [header](int section, int, int size) {
        const PlannerColumn* column = plannerColumn(PlannerTableModel::identifierOf(section));
        if (!column || column->maxWidth == 0)
            return;
        const int bounded = std::clamp(size, int(column->minWidth), int(column->maxWidth));
        if (bounded != size)
            header->resizeSection(section, bounded);
    });
}

// Style 1 (uniform): a width change of the table goes in equal shares to the
// columns of mask 3, each within its bounds.
void PlannedConferences::resizeColumnsUniformly()
{
    const int width = theConferencesTableView->viewport()->width();
    if (m_lastViewportWidth < 0 || width == m_lastViewportWidth) {
        m_lastViewportWidth = width;
        return;
    }
    int delta = width - m_lastViewportWidth;
    m_lastViewportWidth = width;
    QHeaderView* header = theConferencesTableView->horizontalHeader();
    std::vector<int> shared;
    for (int c = 0; c < ColumnCount; ++c)
        if (const PlannerColumn* column = plannerColumn(ColumnIds[c]); column && column->resizingMask == 3)
            shared.push_back(c);
    // Columns at a bound leave their share to the others, a few rounds at most.
    for (int round = 0; round < 3 && delta != 0 && !shared.empty(); ++round) {
        const int share = delta / int(shared.size());
        const int rest = delta % int(shared.size());
        std::vector<int> open;
        for (size_t i = 0; i < shared.size(); ++i) {
            const int c = shared[i];
            const PlannerColumn* column = plannerColumn(ColumnIds[c]);
            const int wanted = header->sectionSize(c) + share + (i == 0 ? rest : 0);
            const int bounded = std::clamp(wanted, int(column->minWidth), int(column->maxWidth));
            delta -= bounded - header->sectionSize(c);
            header->resizeSection(c, bounded);
            if (bounded == wanted)
                open.push_back(c);
        }
        shared = open;
    }
}

bool PlannedConferences::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == theConferencesTableView->viewport())
            resizeColumnsUniformly();
        else if (watched == EditViews->widget(ListTab))
            layoutListTab();
    }
    return QObject::eventFilter(watched, event);
}

// Buttons on top, the table in the frame the controls below it leave.
void PlannedConferences::layoutListTab()
{
    QWidget* tab = EditViews->widget(ListTab);
    const int w = tab->width();
    const int h = tab->height();
    const int buttonHeight = conferenceNewButton->sizeHint().height();
    const int top = (38 - buttonHeight) / 2;
    int x = 8;
    for (QPushButton* button : {conferencePlannerBackButton, conferenceNewButton, conferenceInviteButton,
                                conferenceStartButton}) {
        const int bw = button->sizeHint().width();
        button->setGeometry(x, top, bw, buttonHeight);
        x += bw + 8;
    }
    const SbRect frame = plannerScrollFrame(w, h, m_userManagerControls);
    conferenceEditTable->setGeometry(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
    const int below = int(frame.y + frame.height) + 4;
    const int rowHeight = showAllConferencesButton->sizeHint().height();
    showAllConferencesButton->setGeometry(8, below, std::max(0, w - 16), rowHeight);
    const int second = below + rowHeight + 2;
    showAllUsersButton->setGeometry(8, second, std::max(0, w - 16), rowHeight);
    userAgentsButton->setGeometry(8, second, std::min(std::max(0, w - 16), 260),
                                  userAgentsButton->sizeHint().height());
}

void PlannedConferences::set_session(const std::shared_ptr<FOCSession>& session)
{
    m_session = session;
}

void PlannedConferences::preparePlanner()
{
    showTab(ListTab);
    tableViewSelectionDidChange();
    if (m_session)
        m_session->requestAgentUsers();
    requestReservations();
    enableUserManagerRelatedControls(false);
}

void PlannedConferences::requestReservations()
{
    if (m_session)
        m_session->requestReservationsAndShowAllPlanned_showAllUsers_sendOtherUsersReservation(
            m_showAllConferences, m_showAllUser, m_selectedUserAgentGUID.value_or(std::string()));
}

void PlannedConferences::addReservation(const std::shared_ptr<FOCReservation>& reservation)
{
    if (!reservation)
        return;
    const FOCReservation& r = *reservation;
    CNSDbgLog("onReservationReceived guid: %s reservation: %s name: %s comment: %s begin: %s end: %s user: %s "
              "user name: %s",
              r.reservationGUID().c_str(), r.reservation().c_str(), r.name().c_str(), r.comments().c_str(),
              dateLogText(r.beginDate()).toUtf8().constData(), dateLogText(r.endDate()).toUtf8().constData(),
              r.userGUID().c_str(), r.userName().c_str());
    if (m_list.add(reservation, std::time(nullptr)).passDue)
        schedulePass();
}

void PlannedConferences::schedulePass()
{
    std::weak_ptr<PassLink> link = m_passLink;
    const bool posted = Platform::PlatMainLoop::post([link] {
        if (const auto held = link.lock(); held && held->planner)
            held->planner->updateTableView();
    });
    if (!posted)
        updateTableView();
}

void PlannedConferences::updateTableView()
{
    // The selection is kept by reservation across the reload.
    const PlannerList::Entry selected = m_model->row(selectedRow());
    m_model->setRows(m_list.sortedRows(m_sortDescriptors));
    if (!selected)
        return;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        if (m_model->row(row)->reservationGUID() == selected->reservationGUID()) {
            theConferencesTableView->selectRow(row);
            break;
        }
    }
}

void PlannedConferences::sortBy(int column, Qt::SortOrder order)
{
    const std::string id = PlannerTableModel::identifierOf(column);
    if (!plannerColumn(id) || id == "delete")
        return;
    // The clicked column first; the earlier ones order the rows it ties.
    std::vector<PlannerSortKey> keys{{id, order == Qt::AscendingOrder}};
    for (const PlannerSortKey& key : m_sortDescriptors)
        if (key.key != id)
            keys.push_back(key);
    m_sortDescriptors = std::move(keys);
    updateTableView();
}

void PlannedConferences::agentUsersReceived(const std::vector<FOCDictionary>& users)
{
    userAgentsButton->clear();
    userAgentsButton->addItem(localizedText("PLANNER_CBX_CURRENTUSER"), -1);
    int selected = 0;
    for (const FOCDictionary& user : users) {
        QVariantMap represented;
        const QString guid = dictionaryText(user, "userGUID");
        represented.insert("displayName", dictionaryText(user, "displayName"));
        represented.insert("userGUID", guid);
        userAgentsButton->addItem(dictionaryText(user, "displayName"), 0);
        userAgentsButton->setItemData(userAgentsButton->count() - 1, represented, Qt::UserRole + 1);
        if (m_selectedUserAgentGUID && qtext(*m_selectedUserAgentGUID) == guid && selected == 0)
            selected = userAgentsButton->count() - 1;
    }
    userAgentsButton->setCurrentIndex(selected);
}

void PlannedConferences::enableUserManagerRelatedControls(bool hasAgentUsers)
{
    const bool allUsers = m_session && m_session->canShowAllUserConferences();
    m_userManagerControls = allUsers || hasAgentUsers;
    showAllUsersButton->setVisible(m_userManagerControls && allUsers);
    userAgentsButton->setVisible(m_userManagerControls && !allUsers);
    layoutListTab();
}

int PlannedConferences::currentTab() const
{
    return EditViews->currentIndex();
}

int PlannedConferences::rowCount() const
{
    return m_model->rowCount();
}

PlannerList::Entry PlannedConferences::reservationAt(int row) const
{
    return m_model->row(row);
}

QMessageBox* PlannedConferences::deletionAlert() const
{
    return m_deletionAlert.data();
}

int PlannedConferences::selectedRow() const
{
    const QModelIndexList rows = theConferencesTableView->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void PlannedConferences::showTab(int tab)
{
    EditViews->setCurrentIndex(tab);
    conferencePlannerBackButton->setVisible(tab == ListTab);
}

void PlannedConferences::tableViewSelectionDidChange()
{
    const bool selected = selectedRow() >= 0;
    conferenceInviteButton->setEnabled(selected);
    conferenceStartButton->setEnabled(selected);
}

void PlannedConferences::menuWillOpen(const QPoint& pos)
{
    const QModelIndex index = theConferencesTableView->indexAt(pos);
    m_clickedRow = index.isValid() ? index.row() : -1;
    const bool onRow = m_clickedRow >= 0;
    for (QAction* item : {conferenceEditMenuEdit, conferenceEditMenuDelete, conferenceEditMenuStart,
                          conferenceEditMenuInvite})
        item->setEnabled(onRow);
}

void PlannedConferences::clickedOnNewConference()
{
    const std::optional<std::time_t> start = plannerDefaultStart(std::time(nullptr));
    conferenceEditName->clear();
    conferenceEditStart->setDateTime(
        start ? QDateTime::fromSecsSinceEpoch(*start, Qt::LocalTime) : QDateTime::currentDateTime());
    conferenceEditDuration->setText(QStringLiteral("60"));
    conferenceEditPassword->clear();
    conferenceEditComment->clear();
    m_reservationToEdit.reset();
    controlTextDidChange();
    showTab(EditTab);
}

void PlannedConferences::clickedOnEditConference(int row)
{
    const PlannerList::Entry r = m_model->row(row);
    if (!r)
        return;
    m_reservationToEdit = r;
    conferenceEditName->setText(qtext(r->name()));
    conferenceEditStart->setDateTime(localDateTime(r->beginDate()));
    conferenceEditDuration->setText(QString::number(r->duration()));
    conferenceEditPassword->setText(qtext(r->password()));
    conferenceEditComment->setText(qtext(r->comments()));
    controlTextDidChange();
    showTab(EditTab);
}

void PlannedConferences::clickedOnConferenceEditSave()
{
    const std::string name = utf8(conferenceEditName->text());
    const std::string password = utf8(conferenceEditPassword->text());
    const std::string comment = utf8(conferenceEditComment->text());
    const FOCDate begin = focDateOf(conferenceEditStart->dateTime());
    const long duration = conferenceEditDuration->text().toLong();
    if (m_reservationToEdit) {
        m_reservationToEdit->setName(name);
        m_reservationToEdit->setPassword(password);
        m_reservationToEdit->setComments(comment);
        // This last call sends the update.
        m_reservationToEdit->setBeginDate_withDuration(begin, duration);
    } else if (m_session) {
        std::string owner;
        if (m_selectedUserAgentGUID) {
            const QVariantMap represented = userAgentsButton->currentData(Qt::UserRole + 1).toMap();
            owner = utf8(represented.value("displayName").toString());
        } else if (const std::shared_ptr<FOCClient> local = m_session->getLocalClient()) {
            owner = local->userName();
        }
        m_session->newReservationWithName_startDate_duration_password_comments_username(name, begin, duration,
                                                                                        password, comment, owner);
    }
    requestReservations();
    showTab(ListTab);
}

void PlannedConferences::clickedOnConferenceEditCancel()
{
    showTab(ListTab);
}

void PlannedConferences::clickedOnInviteToConference()
{
    inviteToConference(m_model->row(selectedRow()));
}

void PlannedConferences::clickedOnInviteToConferenceFromMenu()
{
    inviteToConference(m_model->row(m_clickedRow));
}

void PlannedConferences::clickedOnInviteToConferenceFromStartedConference()
{
    inviteToConference(m_startedReservation);
}

void PlannedConferences::clickedOnStartConference()
{
    startConference(m_model->row(selectedRow()));
}

void PlannedConferences::clickedOnStartConferenceFromMenu()
{
    startConference(m_model->row(m_clickedRow));
}

void PlannedConferences::clickedOnEndConference()
{
    if (const PlannerList::Entry r = m_model->row(selectedRow()))
        r->clearReservation();
    showTab(ListTab);
}

void PlannedConferences::clickedOnTableView(const QModelIndex& index)
{
    if (!index.isValid() || PlannerTableModel::identifierOf(index.column()) != "delete")
        return;
    deleteConference(m_model->row(index.row()));
}

void PlannedConferences::clickedOnDeleteConferenceFromMenu()
{
    deleteConference(m_model->row(m_clickedRow));
}

void PlannedConferences::startConference(const std::shared_ptr<FOCReservation>& reservation)
{
    if (!reservation)
        return;
    m_startedReservation = reservation;
    showTab(StartedTab);
    updateStartedText();
    reservation->useReservation();
    conferencePlannerBackButton->hide();
}

void PlannedConferences::updateStartedText()
{
    if (!m_startedReservation)
        return;
    QString text = localizedText("PLANNER_TXT_STARTED").replace("%1", qtext(m_startedReservation->name()));
    const int32_t number = m_session ? m_session->sessionId() : 0;
    if (number > 0)
        text += "\n\n" + localizedText("BAR_TAB_SESSION") + " " + QString::number(number);
    conferenceStartText->setText(text);
}

void PlannedConferences::inviteToConference(const std::shared_ptr<FOCReservation>& reservation)
{
    if (!reservation || !m_session)
        return;
    const std::string link =
        m_session->prepareInvitationMessageWithSubject_body_urlClient_urlWebClient_urlSessionInfo_forReservation(
            utf8(localizedText("PLANNER_MAILSUBJECT")), utf8(localizedText("PLANNER_MAILTXT")),
            utf8(localizedText("INVITATION_URL_CLIENT")), utf8(localizedText("INVITATION_URL_WEBCLIENT")),
            utf8(localizedText("INVITATION_URL_SESSIONINFO")), *reservation);
    // Escaping the whole link would leave "&" and "#" in the body.
    const std::string url = invitationMailUrl(link);
    if (!url.empty())
        QDesktopServices::openUrl(QUrl(qtext(url), QUrl::StrictMode));
}

void PlannedConferences::deleteConference(const std::shared_ptr<FOCReservation>& reservation)
{
    if (!reservation || m_deletionAlert)
        return;
    auto* alert = new QMessageBox(theConferencesTableView->window());
    alert->setObjectName("plannerDeletionAlert");
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(localizedText("PLANNER_BTN_DELETE"));
    alert->setInformativeText(
        PeerText::markup(localizedText("PLANNER_ASKFORDELETION").replace("%1", qtext(reservation->name()))));
    QPushButton* no = alert->addButton(localizedText("MESSAGEBOX_NO"), QMessageBox::NoRole);
    no->setObjectName("plannerDeletionNo");
    QPushButton* yes = alert->addButton(localizedText("MESSAGEBOX_YES"), QMessageBox::YesRole);
    yes->setObjectName("plannerDeletionYes");
    alert->setDefaultButton(no);
    alert->setEscapeButton(no);
    m_deletionAlert = alert;
    std::weak_ptr<FOCReservation> target = reservation;
    connect(alert, &QMessageBox::buttonClicked, this, [this, yes, target](QAbstractButton* button) {
        const std::shared_ptr<FOCReservation> r = target.lock();
        if (button != yes || !r)
            return;
        r->deleteReservation();
        if (m_list.remove(r->reservationGUID()))
            updateTableView();
    });
    alert->open();
}

void PlannedConferences::toggleShowAllPlannedConferences()
{
    m_showAllConferences = showAllConferencesButton->isChecked();
    m_list.setShowPast(m_showAllConferences);
    // The start column alone: oldest first without the past, newest first with it.
    m_sortDescriptors = {{"beginDate", !m_showAllConferences}};
    theConferencesTableView->horizontalHeader()->setSortIndicator(
        0, m_showAllConferences ? Qt::DescendingOrder : Qt::AscendingOrder);
    m_list.clear();
    requestReservations();
    updateTableView();
}

void PlannedConferences::toggleShowAllUser()
{
    m_showAllUser = showAllUsersButton->isChecked();
    m_list.clear();
    requestReservations();
    updateTableView();
}

void PlannedConferences::changeUserAgent()
{
    const QVariantMap represented = userAgentsButton->currentData(Qt::UserRole + 1).toMap();
    if (represented.contains("userGUID"))
        m_selectedUserAgentGUID = utf8(represented.value("userGUID").toString());
    else
        m_selectedUserAgentGUID.reset();
    m_list.clear();
    requestReservations();
    updateTableView();
}

void PlannedConferences::controlTextDidChange()
{
    conferenceEditSaveButton->setEnabled(!conferenceEditName->text().isEmpty());
}

}  // namespace FSpace::Client
