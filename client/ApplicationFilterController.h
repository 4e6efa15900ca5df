#pragma once

// The application filter's pane: which applications and windows the
// viewers of this computer's desktop see, and four switches (desktop,
// panels, this client's own windows, windows opened later). One controller
// drives the session's sharing filter and shows it in two places at once:
// the sharing tab of the side bar and the application chooser of the
// access-request dialog. While a desktop sharing is attached a 1.5 s timer
// keeps the window list current; the lists are reloaded only when the filter
// reports a changed window list.
//
// Both lists share one model over a snapshot of the filter's entries, taken
// at each reload; the shared state of every row is read live from the
// filter. Rows: applications, with their windows as children.
//
// Threads: everything runs on the GUI thread; the setters may be called from
// any thread (they post the check boxes' update). m_lock guards the snapshot
// and every use of the filter's lists.

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Free of X11 headers: the filter's own header brings Xlib's macros.
#include "FOCSharingDefaults.h"

class QAbstractItemModel;
class QCheckBox;
class QModelIndex;
class QPropertyAnimation;
class QTimer;
class QTreeView;
class QWidget;

namespace FSpace {
class FOCAppData;
class FOCAppWindowData;
class FOCApplicationFilter;
class FOCDesktopSharing;
}

namespace FSpace::Client {

class ExpandableContentItem;
class SideBarSharingController;

class ApplicationFilterController : public QObject {
    Q_OBJECT
public:
    static constexpr int UpdateIntervalMs = 1500;
    // The lists' fixed row height; their cells have no spacing.
    static constexpr int RowHeight = 20;
    static constexpr int PictureSide = 16;
    // The lists' column identifiers, in column order.
    static constexpr const char* ShowColumn = "Show";
    static constexpr const char* PictureColumn = "Picture";
    static constexpr const char* NameColumn = "Name";

    // Makes the default filter.
    explicit ApplicationFilterController(QObject* parent = nullptr);
    ~ApplicationFilterController() override;

    // Builds the sharing tab's boxes into fullUserArea (the tab's content),
    // whose group sharingController lays out again after a size change.
    void awakeInSideBar(ExpandableContentItem* fullUserArea, SideBarSharingController* sharingController);
    // Builds the dialog's list and check boxes into area.
    void awakeInAccessDialog(QWidget* area);
    // The check box a window text names ("AppsShowDesktop",
    // "PermissionDialogShowDesktop", ...); null for other names.
    QObject* outletForWindowText(const std::string& name) const;

    // A session starts: the filter takes the switches from defaults (a
    // remote-client session shares panels, new windows and the desktop, but
    // not this client) and makes its window list on displayName (empty:
    // $DISPLAY); the check boxes follow.
    void initWithDefaultSettings(bool remoteClient, const FOCSharingDefaults& defaults,
                                 const std::string& displayName = "");
    const std::shared_ptr<FOCApplicationFilter>& getApplicationFilter() const { return m_applicationFilter; }
    // The session ends: the filter's markers go (for callers without the
    // filter's X11 header).
    void filterSessionWillTerminate();

    // Another sharing object is stored and handed to the filter; none stops
    // the timer, one starts it unless it runs.
    void set_desktop_sharing(const std::shared_ptr<FOCDesktopSharing>& sharing);
    const std::shared_ptr<FOCDesktopSharing>& the_desktop_sharing() const { return m_desktopSharing; }

    void activateAllWindows();
    void deactivateAllWindows();

    // Each sets one switch of the filter, posts updateAppFilterUI and (all
    // but the new windows') has the sharing grab the whole display again.
    void setShowDesktop(bool on);
    void setShowDock(bool on);
    void setShowSelfApplication(bool on);
    void setShowNewWindows(bool on);

    // Check-box actions: the first three toggle the filter's switch whatever
    // the box shows; the last follows the clicked box.
    void shareDesktopClicked();
    void shareDockClicked();
    void shareSelfClicked();
    void shareNewWindowsClicked(QCheckBox* sender);

    // The eight check boxes from the filter.
    void updateAppFilterUI();

    void initUpdateWindowsTimer();
    // The timer's target: reloads while the timer runs.
    void updateWindows();
    void stopTimer();
    QTimer* theTimer() const { return m_timer; }

    // The outline data source. item: null for the root, else an entry of
    // the snapshot (an FOCAppData or an FOCAppWindowData).
    struct Item {
        std::shared_ptr<FOCAppData> app;
        std::shared_ptr<FOCAppWindowData> window;
        bool isRoot() const { return !app && !window; }
    };
    size_t numberOfChildrenOfItem(const Item& item) const;
    bool isItemExpandable(const Item& item) const;
    Item childOfItem(size_t index, const Item& item) const;
    // "Show": 1, 0 or -1 (mixed); "Picture": a QIcon; "Name": the text.
    QVariant objectValueForTableColumn(const std::string& identifier, const Item& item) const;
    void setObjectValue(const QVariant& value, const std::string& identifier, const Item& item);

    // Reloads both lists when the filter's window list changed.
    void reloadData();
    // The table's rows and the two boxes after a change, an expansion or a
    // collapse.
    void updateFilterAreaSize();

    // Outlets; objectName is the outlet's name.
    QTreeView* outline_view = nullptr;
    QTreeView* permission_outline_view = nullptr;
    QCheckBox* TabAreaShowDesktop = nullptr;
    QCheckBox* AccessAreaShowDesktop = nullptr;
    QCheckBox* TabAreaShowDock = nullptr;
    QCheckBox* AccessAreaShowDock = nullptr;
    QCheckBox* TabAreaShowSelf = nullptr;
    QCheckBox* AccessAreaShowSelf = nullptr;
    QCheckBox* TabAreaShowNewWindows = nullptr;
    QCheckBox* AccessAreaShowNewWindows = nullptr;
    ExpandableContentItem* fullUserArea = nullptr;
    QWidget* mainAppBox = nullptr;
    QWidget* appTableBox = nullptr;
    SideBarSharingController* sharingController = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class OutlineModel;
    struct CheckBoxes {
        QCheckBox* desktop;
        QCheckBox* dock;
        QCheckBox* self;
        QCheckBox* newWindows;
    };
    CheckBoxes makeCheckBoxes(QWidget* box, const QString& prefix);
    QTreeView* makeOutlineView(QWidget* parent, const QString& name);
    void postUpdateAppFilterUI();
    void invalidateDisplay();
    // The sharing tab's boxes for the content's width, top-down.
    void placeBoxes(bool animate);
    // The row's pid when the process still runs; its windows' picture.
    QVariant pictureOf(const FOCAppData& app) const;

    mutable std::recursive_mutex m_lock;
    std::shared_ptr<FOCApplicationFilter> m_applicationFilter;
    std::shared_ptr<FOCDesktopSharing> m_desktopSharing;
    QTimer* m_timer = nullptr;
    OutlineModel* m_model = nullptr;
    double m_tableHeight = 1;
    QPointer<QPropertyAnimation> m_boxAnimation;
};

}  // namespace FSpace::Client
