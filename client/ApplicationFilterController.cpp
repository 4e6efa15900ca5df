/*
 * Keeps the lists of shared applications and windows, and their check boxes, in step with one
 * application filter. While a desktop sharing is set, a timer runs reloadData, which updates the
 * filter and copies its entries into a single tree model read by both the side bar's list and the
 * access dialog's. A tick in a row travels through the model to setObjectValue and into the entry
 * itself, while a check box writes to the filter and is then refreshed from it. The recursive
 * m_lock guards the snapshot. Either area may not be built yet, so its widgets can be null.
 */
#include "ApplicationFilterController.h"

#include "ApplicationFilterLayout.h"
#include "CNSLog.h"
#include "ClientText.h"
#include "ExpandableContentItem.h"
#include "FOCDesktopSharing.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SideBarSharingController.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QEvent>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <set>

// Last: Xlib's macros come with it.
#include "FOCApplicationFilter.h"

namespace FSpace::Client {

namespace {

// Compares the caller's thread with the one the object lives in, which is where its timer and
// widgets must be handled.
bool onMainThread(const QObject* object) { return QThread::currentThread() == object->thread(); }

// Every row is RowHeight high, whatever its contents.
class FixedRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The width stays as the base class computed it. The height has to be the same RowHeight
        // that updateFilterAreaSize passes to filterAreaFrames, or the table's frame would no
        // longer fit its rows.
        size.setHeight(ApplicationFilterController::RowHeight);
        return size;
    }
};

// The position in this array is the model's column number, so the order must agree with ShowIndex
// and with the literal columns 1 (picture) and 2 (name) used in data() and makeOutlineView.
const char* const columnIdentifiers[] = {ApplicationFilterController::ShowColumn,
                                         ApplicationFilterController::PictureColumn,
                                         ApplicationFilterController::NameColumn};
constexpr int ShowIndex = 0;
constexpr int ColumnCount = 3;

// Looks for the process's directory under /proc: pid 1234 runs if /proc/1234 can be examined. Zero
// and negative ids are refused before a path is built.
bool processRuns(int32_t pid)
{
    if (pid <= 0)
        return false;
    struct stat info{};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

}  // namespace

// The snapshot of the filter's entries that both lists show. An application
// row's internal id is 0; a window row's is its application's row + 1.
class ApplicationFilterController::OutlineModel : public QAbstractItemModel {
public:
    explicit OutlineModel(ApplicationFilterController* owner) : QAbstractItemModel(owner), m_owner(owner) {}

    // Turns an index back into its entry. Internal id 4 with row 2 means the window at
    // windows[3][2], the third window of the fourth application. An invalid or out-of-range index
    // gives the empty Item, which the controller's methods treat as the root.
    Item itemFor(const QModelIndex& index) const
    {
        if (!index.isValid())
            return {};
        std::lock_guard<std::recursive_mutex> guard(m_owner->m_lock);
        if (index.internalId() == 0)
            return index.row() < int(apps.size()) ? Item{apps[size_t(index.row())], nullptr} : Item{};
        const size_t app = size_t(index.internalId() - 1);
        if (app >= apps.size() || index.row() >= int(windows[app].size()))
            return {};
        return {nullptr, windows[app][size_t(index.row())]};
    }
    QModelIndex index(int row, int column, const QModelIndex& parent) const override
    {
        if (row < 0 || column < 0 || column >= ColumnCount)
            return {};
        std::lock_guard<std::recursive_mutex> guard(m_owner->m_lock);
        if (!parent.isValid())
            return row < int(apps.size()) ? createIndex(row, column, quintptr(0)) : QModelIndex();
        // A window row has a nonzero internal id and gets no children, which keeps the tree two
        // levels deep.
        if (parent.internalId() != 0 || parent.row() >= int(apps.size()))
            return {};
        return row < int(windows[size_t(parent.row())].size()) ? createIndex(row, column, quintptr(parent.row() + 1))
                                                                : QModelIndex();
    }
    // Undoes the encoding of index(): a window with internal id 4 belongs to application row 3.
    // The parent is given in column 0 with id 0, exactly as index() creates it for that
    // application, so that the two compare equal.
    QModelIndex parent(const QModelIndex& child) const override
    {
        if (!child.isValid() || child.internalId() == 0)
            return {};
        return createIndex(int(child.internalId() - 1), 0, quintptr(0));
    }
    int rowCount(const QModelIndex& parent) const override
    {
        // Children hang below column 0 only, the usual convention of Qt's tree models.
        if (parent.column() > 0)
            return 0;
        return int(m_owner->numberOfChildrenOfItem(itemFor(parent)));
    }
    int columnCount(const QModelIndex&) const override { return ColumnCount; }
    // An application without windows reports no children although it counts as expandable, so the
    // view draws no expander for it.
    bool hasChildren(const QModelIndex& parent) const override
    {
        const Item item = itemFor(parent);
        return (parent.isValid() ? m_owner->isItemExpandable(item) : true) && rowCount(parent) > 0;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const Item item = itemFor(index);
        if (item.isRoot())
            return {};
        const QVariant value = m_owner->objectValueForTableColumn(columnIdentifiers[index.column()], item);
        // The show value has three states: 1 is checked, 0 unchecked and anything else partly
        // checked. A window yields just 0 or 1, so the partial mark can appear on application rows
        // alone.
        if (index.column() == ShowIndex && role == Qt::CheckStateRole) {
            const int show = value.toInt();
            return show == 1 ? Qt::Checked : show == 0 ? Qt::Unchecked : Qt::PartiallyChecked;
        }
        if (index.column() == 1 && role == Qt::DecorationRole)
            return value;
        if (index.column() == 2 && role == Qt::DisplayRole)
            return value;
        return {};
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (index.column() != ShowIndex || role != Qt::CheckStateRole)
            return false;
        const Item item = itemFor(index);
        if (item.isRoot())
            return false;
        // Anything but Checked is stored as 0. The model emits no dataChanged here because
        // setObjectValue ends with showStatesChanged, which covers this row and the others.
        m_owner->setObjectValue(value.toInt() == Qt::Checked ? 1 : 0, ShowColumn, item);
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsEnabled;
        // Without the user-tristate flag, a click on a partly checked application asks for
        // Checked, never for the partial state.
        if (index.column() == ShowIndex)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == Qt::UserRole && section >= 0 && section < ColumnCount)
            return QString::fromLatin1(columnIdentifiers[section]);
        return {};
    }

    // The snapshot of a reload; the caller holds the lock.
    void take(std::vector<FOCAppDataRef> newApps)
    {
        // apps and windows are out of step until the loop ends, so the exchange happens inside a
        // model reset. The reset also makes the views forget which rows were expanded; reloadData
        // saves and restores that around this call. The entries of newApps must not be null.
        beginResetModel();
        apps = std::move(newApps);
        windows.clear();
        for (const FOCAppDataRef& app : apps) {
            std::vector<FOCAppWindowDataRef> list;
            // Null windows are dropped, so a window's row here can be lower than its index in the
            // application. An application without windows still adds an empty list, which keeps
            // windows[i] paired with apps[i].
            for (size_t i = 0; i < app->count(); ++i)
                if (FOCAppWindowDataRef window = app->objectAtIndex(i))
                    list.push_back(std::move(window));
            windows.push_back(std::move(list));
        }
        endResetModel();
    }
    // The shared states may have changed anywhere: every row repaints.
    void showStatesChanged()
    {
        const int rows = rowCount({});
        if (rows == 0)
            return;
        // One dataChanged range may cover rows of a single parent only, hence one signal for the
        // applications and another for each application that has windows. Three applications with
        // 2, 0 and 1 windows give three signals in all.
        Q_EMIT dataChanged(index(0, ShowIndex, {}), index(rows - 1, ShowIndex, {}), {Qt::CheckStateRole});
        for (int r = 0; r < rows; ++r) {
            const QModelIndex parent = index(r, 0, {});
            const int children = rowCount(parent);
            if (children > 0)
                Q_EMIT dataChanged(index(0, ShowIndex, parent), index(children - 1, ShowIndex, parent),
                                   {Qt::CheckStateRole});
        }
    }

    std::vector<FOCAppDataRef> apps;                         // owner's m_lock
    std::vector<std::vector<FOCAppWindowDataRef>> windows;  // owner's m_lock, one list per app

private:
    ApplicationFilterController* m_owner;
};

ApplicationFilterController::ApplicationFilterController(QObject* parent) : QObject(parent)
{
    if (!onMainThread(this))
        CNSLog("WARNING! ApplicationFilterController init NOT on MAIN THREAD!!!");
    m_applicationFilter = FOCApplicationFilter::defaultFilter();
    m_model = new OutlineModel(this);
}

ApplicationFilterController::~ApplicationFilterController() { stopTimer(); }

QTreeView* ApplicationFilterController::makeOutlineView(QWidget* parent, const QString& name)
{
    auto* view = new QTreeView(parent);
    view->setObjectName(name);
    view->setModel(m_model);
    view->setItemDelegate(new FixedRowDelegate(view));
    view->setUniformRowHeights(true);
    view->header()->hide();
    view->header()->setStretchLastSection(true);
    view->setColumnWidth(ShowIndex, 48);
    view->setColumnWidth(1, PictureSide + 8);
    view->setIconSize(QSize(PictureSide, PictureSide));
    view->setSelectionMode(QAbstractItemView::NoSelection);
    view->setFocusPolicy(Qt::NoFocus);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Opening or closing a row changes the number of visible rows, and with it the table's height
    // and the place of the check boxes. The dialog's list is connected as well, though the
    // measurement reads the side bar's list.
    connect(view, &QTreeView::expanded, this, [this] { updateFilterAreaSize(); });
    connect(view, &QTreeView::collapsed, this, [this] { updateFilterAreaSize(); });
    return view;
}

ApplicationFilterController::CheckBoxes ApplicationFilterController::makeCheckBoxes(QWidget* box,
                                                                                    const QString& prefix)
{
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(6, 4, 6, 4);
    column->setSpacing(2);
    auto make = [&](const char* name, const char* english) {
        // The English titles stay where the language file has no text.
        auto* check = new QCheckBox(QString::fromLatin1(english), box);
        check->setObjectName(prefix + QLatin1String(name));
        column->addWidget(check);
        return check;
    };
    // A braced list is evaluated from left to right, so this order is both the order of the boxes
    // on screen and the order in which the members of CheckBoxes are filled.
    CheckBoxes boxes{make("ShowDesktop", "Share the desktop"), make("ShowDock", "Share the panels"),
                     make("ShowSelf", "Share this application"),
                     make("ShowNewWindows", "Share new windows")};
    column->addStretch();
    // The handlers listen to clicked, which a programmatic setCheckState does not emit. With
    // toggled, each refresh by updateAppFilterUI would run them again and flip the setting back.
    connect(boxes.desktop, &QCheckBox::clicked, this, [this] { shareDesktopClicked(); });
    connect(boxes.dock, &QCheckBox::clicked, this, [this] { shareDockClicked(); });
    connect(boxes.self, &QCheckBox::clicked, this, [this] { shareSelfClicked(); });
    QCheckBox* newWindows = boxes.newWindows;
    connect(newWindows, &QCheckBox::clicked, this, [this, newWindows] { shareNewWindowsClicked(newWindows); });
    return boxes;
}

void ApplicationFilterController::awakeInSideBar(ExpandableContentItem* area, SideBarSharingController* group)
{
    if (!area)
        return;
    fullUserArea = area;
    sharingController = group;
    // mainAppBox and appTableBox get no layout from the area; placeBoxes sets their geometry by
    // hand.
    mainAppBox = new QWidget(area);
    mainAppBox->setObjectName("mainAppBox");
    const CheckBoxes boxes = makeCheckBoxes(mainAppBox, QStringLiteral("TabArea"));
    TabAreaShowDesktop = boxes.desktop;
    TabAreaShowDock = boxes.dock;
    TabAreaShowSelf = boxes.self;
    TabAreaShowNewWindows = boxes.newWindows;
    appTableBox = new QWidget(area);
    appTableBox->setObjectName("appTableBox");
    outline_view = makeOutlineView(appTableBox, QStringLiteral("outline_view"));
    auto* fill = new QVBoxLayout(appTableBox);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(outline_view);
    // Needed for the area's resize events, which eventFilter turns into a new placement of the
    // boxes. The sizing below has to come after the widgets are created, since
    // updateFilterAreaSize and placeBoxes return early while one they need is null.
    area->installEventFilter(this);
    updateAppFilterUI();
    updateFilterAreaSize();
}

void ApplicationFilterController::awakeInAccessDialog(QWidget* area)
{
    if (!area)
        return;
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    // This second view shares m_model with the side bar's list, so both show the same rows and
    // ticks while each keeps its own expanded state. An ordinary layout places everything here:
    // the list takes the spare height and the check boxes keep a fixed one.
    permission_outline_view = makeOutlineView(area, QStringLiteral("permission_outline_view"));
    column->addWidget(permission_outline_view, 1);
    auto* box = new QWidget(area);
    box->setObjectName("accessAppBox");
    box->setFixedHeight(int(FilterCheckBoxBoxHeight));
    const CheckBoxes boxes = makeCheckBoxes(box, QStringLiteral("AccessArea"));
    AccessAreaShowDesktop = boxes.desktop;
    AccessAreaShowDock = boxes.dock;
    AccessAreaShowSelf = boxes.self;
    AccessAreaShowNewWindows = boxes.newWindows;
    column->addWidget(box);
    updateAppFilterUI();
}

QObject* ApplicationFilterController::outletForWindowText(const std::string& name) const
{
    struct Pair {
        const char* text;
        QCheckBox* ApplicationFilterController::*box;
    };
    // The table holds pointers to members rather than to widgets, so it can be static and the box
    // is read at the time of the call. A known name still gives null until its area has been
    // built.
    static const Pair pairs[] = {
        {"AppsShowDesktop", &ApplicationFilterController::TabAreaShowDesktop},
        {"PermissionDialogShowDesktop", &ApplicationFilterController::AccessAreaShowDesktop},
        {"AppsShowDock", &ApplicationFilterController::TabAreaShowDock},
        {"PermissionDialogShowDock", &ApplicationFilterController::AccessAreaShowDock},
        {"AppsShowSideBar", &ApplicationFilterController::TabAreaShowSelf},
        {"PermissionDialogShowSideBar", &ApplicationFilterController::AccessAreaShowSelf},
        {"AppsNewWindow", &ApplicationFilterController::TabAreaShowNewWindows},
        {"PermissionDialogAppsNewWindow", &ApplicationFilterController::AccessAreaShowNewWindows},
    };
    for (const Pair& pair : pairs)
        if (name == pair.text)
            return this->*pair.box;
    return nullptr;
}

void ApplicationFilterController::initWithDefaultSettings(bool remoteClient, const FOCSharingDefaults& defaults,
                                                          const std::string& displayName)
{
    m_applicationFilter->initWithDefaultSettings(remoteClient, defaults, displayName);
    updateAppFilterUI();
}

void ApplicationFilterController::filterSessionWillTerminate() { m_applicationFilter->sessionWillTerminate(); }

void ApplicationFilterController::set_desktop_sharing(const std::shared_ptr<FOCDesktopSharing>& sharing)
{
    // Setting the same sharing again does not register it anew, but the timer is looked at either
    // way. The filter is handed a weak_ptr, so this registration does not keep the sharing alive.
    if (sharing != m_desktopSharing) {
        m_desktopSharing = sharing;
        m_applicationFilter->setDesktopSharing(std::weak_ptr<FOCDesktopSharingObserver>(sharing));
    }
    if (!m_desktopSharing)
        stopTimer();
    else
        initUpdateWindowsTimer();
}

void ApplicationFilterController::activateAllWindows()
{
    m_applicationFilter->activateAllWindows();
    m_model->showStatesChanged();
}

void ApplicationFilterController::deactivateAllWindows()
{
    m_applicationFilter->deactivateAllWindows();
    m_model->showStatesChanged();
}

void ApplicationFilterController::invalidateDisplay()
{
    if (m_desktopSharing)
        m_desktopSharing->invalidateDisplay();
}

void ApplicationFilterController::postUpdateAppFilterUI()
{
    // The queued call runs later in the thread this object lives in, so a setter called from
    // another thread does not touch the widgets itself. It is dropped if the controller is
    // destroyed first.
    QMetaObject::invokeMethod(this, [this] { updateAppFilterUI(); }, Qt::QueuedConnection);
}

void ApplicationFilterController::setShowDesktop(bool on)
{
    m_applicationFilter->setShowDesktop(on);
    postUpdateAppFilterUI();
    invalidateDisplay();
}

void ApplicationFilterController::setShowDock(bool on)
{
    m_applicationFilter->setShowDock(on);
    postUpdateAppFilterUI();
    invalidateDisplay();
}

void ApplicationFilterController::setShowSelfApplication(bool on)
{
    m_applicationFilter->setShowSelfApplication(on);
    postUpdateAppFilterUI();
    invalidateDisplay();
}

void ApplicationFilterController::setShowNewWindows(bool on)
{
    // Unlike the other three setters, this one leaves the display alone and just posts the refresh
    // of the check boxes.
    m_applicationFilter->setShowNewWindows(on);
    postUpdateAppFilterUI();
}

// The new value is the opposite of the filter's, not the state of the clicked box; the posted
// refresh then sets both areas' boxes to what the filter holds.
void ApplicationFilterController::shareDesktopClicked() { setShowDesktop(!m_applicationFilter->showDesktop()); }

void ApplicationFilterController::shareDockClicked() { setShowDock(!m_applicationFilter->showDock()); }

void ApplicationFilterController::shareSelfClicked()
{
    setShowSelfApplication(!m_applicationFilter->showSelfApplication());
}

void ApplicationFilterController::shareNewWindowsClicked(QCheckBox* sender)
{
    // Here the clicked box decides and a null sender counts as off. If the box and the filter had
    // drifted apart, say box on and filter already on, the mismatch is logged and the box's value
    // is applied all the same.
    const bool value = sender && sender->checkState() == Qt::Checked;
    const bool current = m_applicationFilter->showNewWindows();
    if (value != !current)
        CNSLog("AppFilter Share New Windowes invalid expected state: %d, should be: %d", int(!current), int(value));
    setShowNewWindows(value);
}

void ApplicationFilterController::updateAppFilterUI()
{
    const auto set = [](QCheckBox* box, bool on) {
        if (box)
            box->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    };
    const FOCApplicationFilter& filter = *m_applicationFilter;
    set(TabAreaShowDesktop, filter.showDesktop());
    set(AccessAreaShowDesktop, filter.showDesktop());
    set(TabAreaShowDock, filter.showDock());
    set(AccessAreaShowDock, filter.showDock());
    set(TabAreaShowSelf, filter.showSelfApplication());
    set(AccessAreaShowSelf, filter.showSelfApplication());
    set(TabAreaShowNewWindows, filter.showNewWindows());
    set(AccessAreaShowNewWindows, filter.showNewWindows());
}

void ApplicationFilterController::initUpdateWindowsTimer()
{
    // Repeated calls keep the running timer, so set_desktop_sharing may be called again without
    // restarting the interval.
    if (m_timer)
        return;
    // A QTimer also fires in the nested loops of menus and modal dialogs.
    m_timer = new QTimer(this);
    m_timer->setObjectName("theTimer");
    m_timer->setInterval(UpdateIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &ApplicationFilterController::updateWindows);
    m_timer->start();
}

void ApplicationFilterController::updateWindows()
{
    // Without an active timer a call does nothing, so the lists are not reloaded once the sharing
    // has been removed.
    if (m_timer && m_timer->isActive())
        reloadData();
}

void ApplicationFilterController::stopTimer()
{
    if (!onMainThread(this))
        CNSLog("WARNING! ApplicationFilterController stopTimer NOT on MAIN THREAD!!!");
    // Deleting the timer, rather than stopping it, lets initUpdateWindowsTimer see null and create
    // a new one for the next sharing. Deleting null is harmless, so repeated calls are fine.
    delete m_timer;
    m_timer = nullptr;
}

size_t ApplicationFilterController::numberOfChildrenOfItem(const Item& item) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (item.isRoot())
        return m_model->apps.size();
    // Applications are matched by pointer, so an Item kept from before a reload counts no children
    // if its entry is no longer in the snapshot. A window Item has no app and falls through to 0.
    if (item.app)
        for (size_t i = 0; i < m_model->apps.size(); ++i)
            if (m_model->apps[i] == item.app)
                return m_model->windows[i].size();
    return 0;
}

bool ApplicationFilterController::isItemExpandable(const Item& item) const { return item.isRoot() || item.app; }

// Follows the same order as numberOfChildrenOfItem: applications below the root, windows below an
// application. An index past the end gives the empty Item instead of failing.
ApplicationFilterController::Item ApplicationFilterController::childOfItem(size_t index, const Item& item) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (item.isRoot())
        return index < m_model->apps.size() ? Item{m_model->apps[index], nullptr} : Item{};
    if (item.app)
        for (size_t i = 0; i < m_model->apps.size(); ++i)
            if (m_model->apps[i] == item.app)
                return index < m_model->windows[i].size() ? Item{nullptr, m_model->windows[i][index]} : Item{};
    return {};
}

QVariant ApplicationFilterController::pictureOf(const FOCAppData& app) const
{
    if (!processRuns(app.processId()))
        return {};
    const auto list = m_applicationFilter->windowElements();
    if (!list)
        return {};
    // The first window that has an icon supplies the application's picture. If the process is
    // gone, the window list is missing or no window has an icon, the cell stays empty.
    for (size_t i = 0; i < app.count(); ++i) {
        const FOCAppWindowDataRef window = app.objectAtIndex(i);
        if (!window)
            continue;
        const std::optional<FOCWindowIcon> icon = list->copyWindowIcon(window->windowId(), PictureSide);
        if (!icon)
            continue;
        QImage image(int(icon->width), int(icon->height), QImage::Format_ARGB32);
        // Pixels are copied row by row to the address scanLine gives, so the image's own row
        // layout does not matter. In the source, row y starts at y * width: for a width of 32, row
        // 2 starts at pixel 64. The icon must therefore hold width * height values.
        for (uint32_t y = 0; y < icon->height; ++y)
            std::copy_n(icon->argb.begin() + std::ptrdiff_t(y) * icon->width, icon->width,
                        reinterpret_cast<uint32_t*>(image.scanLine(int(y))));
        return QIcon(QPixmap::fromImage(image));
    }
    return {};
}

QVariant ApplicationFilterController::objectValueForTableColumn(const std::string& identifier,
                                                                const Item& item) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (item.isRoot())
        return identifier == NameColumn ? QVariant(QString()) : QVariant();
    // An application's value is passed on as it is, so that data() can show the partial state; a
    // window's flag becomes 1 or 0.
    if (identifier == ShowColumn)
        return item.app ? item.app->show() : (item.window->show() ? 1 : 0);
    if (identifier == PictureColumn)
        return item.app ? pictureOf(*item.app) : QVariant();
    if (identifier == NameColumn)
        return QString::fromStdString(item.app ? item.app->processName() : item.window->windowName());
    return {};
}

void ApplicationFilterController::setObjectValue(const QVariant& value, const std::string& identifier,
                                                 const Item& item)
{
    {
        // The inner block limits the lock to the change of the entry. It is released before the
        // sharing is told to redraw and before the model signals the views.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (item.isRoot() || identifier != ShowColumn)
            return;
        if (item.app)
            item.app->setShow(value.toInt() != 0);
        else
            item.window->setShow(value.toInt() != 0);
    }
    invalidateDisplay();
    m_model->showStatesChanged();
}

void ApplicationFilterController::reloadData()
{
    // Held to the end of the reload, so no other thread sees a half-exchanged snapshot. The
    // model's methods, called from here and by the views during the reset, lock it again on this
    // thread, which is why the mutex has to be recursive.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // When the filter reports false, the snapshot, the expanded rows and the frames are all left
    // as they were.
    if (!m_applicationFilter->updateApplicationFilterItems())
        return;
    // A reload keeps the applications each list showed expanded.
    std::vector<std::set<int32_t>> expanded;
    const QTreeView* views[] = {outline_view, permission_outline_view};
    for (const QTreeView* view : views) {
        // Expansion is remembered by process id because rows may move between two snapshots. A
        // list that is not built yet adds an empty set, so expanded[v] still belongs to views[v].
        std::set<int32_t> pids;
        for (size_t i = 0; view && i < m_model->apps.size(); ++i)
            if (view->isExpanded(m_model->index(int(i), 0, {})))
                pids.insert(m_model->apps[i]->processId());
        expanded.push_back(std::move(pids));
    }
    std::vector<FOCAppDataRef> apps;
    for (size_t i = 0; i < m_applicationFilter->count(); ++i)
        if (FOCAppDataRef app = m_applicationFilter->objectAtIndex(i))
            apps.push_back(std::move(app));
    m_model->take(std::move(apps));
    for (size_t v = 0; v < std::size(views); ++v) {
        QTreeView* view = const_cast<QTreeView*>(views[v]);
        if (!view)
            continue;
        // Each expand() would otherwise emit expanded and measure the whole area again. With the
        // view's signals blocked, the single updateFilterAreaSize at the end does it once.
        const QSignalBlocker quiet(view);
        for (size_t i = 0; i < m_model->apps.size(); ++i)
            if (expanded[v].count(m_model->apps[i]->processId()))
                view->expand(m_model->index(int(i), 0, {}));
    }
    updateFilterAreaSize();
}

void ApplicationFilterController::updateFilterAreaSize()
{
    if (!outline_view || !fullUserArea)
        return;
    std::vector<FilterAppRow> rows;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (size_t i = 0; i < m_model->apps.size(); ++i)
            rows.push_back({m_model->windows[i].size(), outline_view->isExpanded(m_model->index(int(i), 0, {}))});
    }
    // A QTreeView has no spacing between its cells.
    const QModelIndex first = m_model->index(0, 0, {});
    // With no applications there is no first row to measure, and its position is taken as 0.
    const double firstRowY = first.isValid() ? outline_view->visualRect(first).y() : 0;
    const FilterAreaFrames frames =
        filterAreaFrames(filterRowCount(rows), RowHeight, 0, firstRowY, fullUserArea->width());
    // Kept in a member so that a mere resize can place the boxes again without counting rows.
    m_tableHeight = frames.appTableBox.height;
    fullUserArea->setContentHeight(frames.contentHeight);
    placeBoxes(true);
    if (sharingController)
        sharingController->updateView();
}

void ApplicationFilterController::placeBoxes(bool animate)
{
    if (!fullUserArea || !mainAppBox || !appTableBox)
        return;
    const double width = fullUserArea->width();
    const double content = m_tableHeight + FilterCheckBoxBoxHeight;
    // The rectangles are first written with the table at 0 and the check boxes starting at
    // m_tableHeight, then turned over within the whole content height for Qt, whose y axis points
    // down.
    const auto toQRect = [content](const SbRect& r) {
        const SbRect flipped = flipRectYAxis(content, r);
        return QRect(qRound(flipped.x), qRound(flipped.y), qRound(flipped.width), qRound(flipped.height));
    };
    const QRect box = toQRect({0, m_tableHeight, width, FilterCheckBoxBoxHeight});
    const QRect table = toQRect({0, 0, width, m_tableHeight});
    if (m_boxAnimation) {
        // A running animation is first brought to its end, so the comparison below sees the box at
        // its final place and not somewhere on the way.
        m_boxAnimation->setCurrentTime(m_boxAnimation->totalDuration());
        m_boxAnimation->stop();
    }
    const int duration = ResizeableScrollViewSubViewsController::animationDurationMs();
    // The move is animated if the caller asks for it, a duration is set, the box is visible and
    // its place really changes; in other cases the geometry is set at once. The table below is
    // never animated.
    if (animate && duration > 0 && mainAppBox->isVisible() && mainAppBox->geometry() != box) {
        auto* animation = new QPropertyAnimation(mainAppBox, "geometry", this);
        animation->setDuration(duration);
        animation->setEndValue(box);
        m_boxAnimation = animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        mainAppBox->setGeometry(box);
    }
    appTableBox->setGeometry(table);
}

bool ApplicationFilterController::eventFilter(QObject* watched, QEvent* event)
{
    // The boxes keep the content's width.
    if (watched == fullUserArea && event->type() == QEvent::Resize)
        placeBoxes(false);
    // The base implementation returns false, so the area still handles its own resize event after
    // the boxes have been placed.
    return QObject::eventFilter(watched, event);
}

}  // namespace FSpace::Client
