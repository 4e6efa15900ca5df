/*
 * Asks the user to grant or refuse a peer's access requests. Requests and revocations change a
 * list under m_lock, then post an update to the main loop, where updateDialogUI sets the buttons,
 * reloads the table and shows or hides the window. Ticks in the table go back through setTicked
 * into the same list. The share buttons, Cancel and closing the window all end in answerAll, which
 * empties the list, gives consent where needed and answers each request. Code that holds m_lock
 * must not call methods that take it, as the mutex is not recursive.
 */
#include "PermissionDialogController.h"

#include "AccessDialogRules.h"
#include "ApplicationFilterController.h"
#include "CNSLog.h"
#include "FFLocalizedText.h"
#include "FOCAccessRequest.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "ModalSheet.h"
#include "PeerText.h"
#include "PlatMainLoop.h"
#include "SbRectQt.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace FSpace::Client {

// Column 0 is the tick ("state"), column 1 the row text ("accessName").
class PermissionDialogController::Model : public QAbstractTableModel {
public:
    explicit Model(PermissionDialogController* owner) : QAbstractTableModel(owner), m_owner(owner) {}
    // Flat table: a valid parent index has no children. Rows are counted afresh from the locked
    // list on each call.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_owner->numberOfRows(); }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Works on a copy. The list can shrink on another thread between rowCount and this call;
        // the row is then out of range and yields an empty value.
        const auto entry = m_owner->entryAt(index.row());
        if (!entry)
            return {};
        if (index.column() == 0 && role == Qt::CheckStateRole)
            return entry->state ? Qt::Checked : Qt::Unchecked;
        if (index.column() == 1 && role == Qt::DisplayRole)
            return PeerText::fromPeer(entry->accessName);
        return {};
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (index.column() != 0 || role != Qt::CheckStateRole)
            return false;
        // Only Qt::Checked, value 2, ticks the row; 0 and the partial state 1 untick it. No
        // dataChanged is emitted here, because setTicked ends in a model reset that makes the view
        // read everything again.
        m_owner->setTicked(index.row(), value.toInt() == Qt::Checked);
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        Qt::ItemFlags f = Qt::ItemIsEnabled;
        if (index.column() == 0)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }
    // Nothing changes between the two calls: the rows live in the controller and have changed
    // already. The reset only makes the view drop what it knew and ask again.
    void reload()
    {
        beginResetModel();
        endResetModel();
    }

private:
    PermissionDialogController* m_owner;
};

std::shared_ptr<PermissionDialogController> PermissionDialogController::create(QWidget* parent)
{
    // The session may drop its hold on a worker thread: the object then
    // ends later on the GUI thread.
    return std::shared_ptr<PermissionDialogController>(new PermissionDialogController(parent),
                                                       [](PermissionDialogController* controller) {
                                                           // Widgets may be destroyed only on the GUI thread,
                                                           // and the destructor deletes the dialog. On another
                                                           // thread deleteLater posts the deletion to the
                                                           // controller's own thread.
                                                           if (QThread::currentThread() == controller->thread())
                                                               delete controller;
                                                           else
                                                               controller->deleteLater();
                                                       });
}

PermissionDialogController::PermissionDialogController(QWidget* parent)
{
    m_requestedPermissions.reserve(32);
    permissionControl = new QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint);
    permissionControl->setObjectName("permissionControl");
    m_window = permissionControl;
    // A request that arrives while the user types elsewhere shows the window without taking the
    // keyboard focus.
    permissionControl->setAttribute(Qt::WA_ShowWithoutActivating);
    permissionControl->setWindowTitle(localizedText("PERMDLG_TITLE"));
    // Closing the window by its frame refuses like Cancel.
    connect(permissionControl, &QDialog::rejected, this, [this] { close(); });

    appsAreaView = new QWidget(permissionControl);
    appsAreaView->setObjectName("appsAreaView");
    appsAreaView->hide();
    requestAreaView = new QWidget(permissionControl);
    requestAreaView->setObjectName("requestAreaView");

    textLabel = new QLabel(localizedText("PERMDLG_LBL_TEXT"), requestAreaView);
    textLabel->setObjectName("textLabel");
    textLabel->setTextFormat(Qt::PlainText);
    textLabel->setWordWrap(true);

    // A child of the controller, not of the table: a view does not own its model. The destructor
    // deletes the dialog and its table first, and the model goes afterwards with the controller's
    // other children.
    m_model = new Model(this);
    permissionTable = new QTableView(requestAreaView);
    permissionTable->setObjectName("permissionTable");
    permissionTable->setModel(m_model);
    permissionTable->horizontalHeader()->hide();
    permissionTable->verticalHeader()->hide();
    permissionTable->horizontalHeader()->setStretchLastSection(true);
    permissionTable->setSelectionMode(QAbstractItemView::NoSelection);
    permissionTable->setMinimumSize(0, 0);

    auto makeButton = [this](const char* name, const char* key) {
        auto* button = new QPushButton(localizedText(key), requestAreaView);
        button->setObjectName(name);
        // Without auto-default, Return in the dialog does not press one of these buttons, so it
        // cannot grant access by itself.
        button->setAutoDefault(false);
        return button;
    };
    shareButton = makeButton("shareButton", "PERMDLG_BTN_CONFIRM");
    cancelButton = makeButton("cancelButton", "PERMDLG_BTN_CANCEL");
    shareAllButton = makeButton("shareAllButton", "PERMDLG_BTN_ALLAPPS");
    applicationButton = makeButton("applicationButton", "PERMDLG_BTN_APPLICATIONS");
    connect(shareButton, &QPushButton::clicked, this, [this] { shareClicked(); });
    connect(shareAllButton, &QPushButton::clicked, this, [this] { shareAllClicked(); });
    connect(applicationButton, &QPushButton::clicked, this, [this] { chooseApplicationsClicked(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancelClicked(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(applicationButton);
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(shareAllButton);
    buttons->addWidget(shareButton);
    auto* requestLayout = new QVBoxLayout(requestAreaView);
    requestLayout->addWidget(textLabel);
    requestLayout->addWidget(permissionTable, 1);
    requestLayout->addLayout(buttons);
    auto* windowLayout = new QHBoxLayout(permissionControl);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->addWidget(appsAreaView);
    // Stretch 1 gives the request area the width that the chooser beside it does not need.
    windowLayout->addWidget(requestAreaView, 1);
    // The frame's sizes are fixed by the window's rules, not by its contents.
    windowLayout->setSizeConstraint(QLayout::SetNoConstraint);
}

PermissionDialogController::~PermissionDialogController()
{
    // The dialog is a child of the parent widget, not of this object, so it is deleted here with
    // the widgets inside it. Where the pointer is already null, delete does nothing.
    delete m_window.data();
}

// The new label reaches only requests that arrive later: a row's text is put together once, when
// its request is listed. Null settings leave the old label in place.
void PermissionDialogController::updateWithSettings(const FRef<FOCSettings>& settings)
{
    if (settings.isNull())
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_customizedStopKeyLabel = stopKeyLabel(settings->stopKey(), settings->stopKeyModifiers());
}

std::optional<std::string> PermissionDialogController::customizedStopKeyLabel() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_customizedStopKeyLabel;
}

// Held weakly, so this object does not keep the sharing alive. giveConsent has to lock it for each
// use and copes with its being gone.
void PermissionDialogController::setDesktopSharing(const std::weak_ptr<FOCDesktopSharing>& sharing)
{
    m_desktopSharing = sharing;
}

// Lists a new request, ticked from the start, and posts a window update. A request equal to a
// listed one adds no second row but still triggers the update. Beyond MaxRequests the request is
// rejected at once and no update is posted.
void PermissionDialogController::sessionObject_accessRequest(const Session& session, const Request& request)
{
    if (!request)
        return;
    OCNSDbgLog("PermissionDialogController access request: %s", request->description().c_str());
    bool hadEntries = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_currentSession = session;
        // Becomes the animate flag: the first request of an empty list shows the window without
        // animation, later ones let a frame change glide.
        hadEntries = !m_requestedPermissions.empty();
        const bool listed = std::any_of(m_requestedPermissions.begin(), m_requestedPermissions.end(),
                                        [&](const Entry& e) { return *e.accessRequest == *request; });
        if (!listed) {
            if (m_requestedPermissions.size() >= MaxRequests) {
                refused = true;
            } else {
                // The language lookup only reads fixed tables: safe here.
                const std::string text = FFLocalizedText::shared()->stringForKey(request->name());
                m_requestedPermissions.push_back({request, accessRowText(text, m_customizedStopKeyLabel), true});
            }
        }
    }
    if (refused) {
        CNSLog("PermissionDialogController: %zu requests pending, refusing %s", MaxRequests,
               request->description().c_str());
        // Called after the lock is released, so the answer cannot block on, or come back into, a
        // held m_lock.
        request->reject();
        return;
    }
    postUpdate(hadEntries);
}

void PermissionDialogController::sessionObject_revokeRequest(const Session& session, const Request& request)
{
    if (!request)
        return;
    OCNSDbgLog("PermissionDialogController revoke request: %s", request->description().c_str());
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_currentSession = session;
        // Compares the requests by value, so a revocation carrying a different object still finds
        // its row. If none matches, the list stays as it is and the update is posted all the same.
        const auto found = std::find_if(m_requestedPermissions.begin(), m_requestedPermissions.end(),
                                        [&](const Entry& e) { return *e.accessRequest == *request; });
        if (found != m_requestedPermissions.end())
            m_requestedPermissions.erase(found);
    }
    postUpdate(true);
}

void PermissionDialogController::postUpdate(bool animate)
{
    // Through the client's main loop, not a queued Qt call, so that the
    // hand-off from the session's thread is one the thread checker sees.
    const std::weak_ptr<PermissionDialogController> weak = weak_from_this();
    // The weak pointer lets the controller end while the task waits; the task then does nothing.
    // weak_from_this needs an owning shared_ptr, which create provides.
    if (!Platform::PlatMainLoop::post([weak, animate] {
            if (const auto self = weak.lock())
                self->updateDialogUI(animate);
        }))
        CNSLog("PermissionDialogController: the main loop has stopped, the window is not updated");
}

SbRect PermissionDialogController::mainDisplay() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no primary screen, a display of 1920 by 1080 at the origin stands in, so the frame
    // rules still have a size to work with.
    return screen ? toSbRect(screen->geometry()) : SbRect{0, 0, 1920, 1080};
}

SbRect PermissionDialogController::targetFrame() const
{
    // A change made while the window moves starts from where it is going,
    // not from a frame halfway there.
    if (m_animation && m_animation->state() == QAbstractAnimation::Running)
        return toSbRect(m_animation->endValue().toRect());
    return toSbRect(permissionControl->geometry());
}

// Moves the window at once when it is hidden or no animation is wanted, otherwise over
// AnimationMilliseconds. Callers work out the new frame through targetFrame before this stops the
// running animation, so its end value can still be read.
void PermissionDialogController::setWindowFrame(const SbRect& frame, bool animate)
{
    if (m_animation)
        m_animation->stop();
    if (!animate || !permissionControl->isVisible()) {
        permissionControl->setGeometry(toQRect(frame));
        return;
    }
    auto* animation = new QPropertyAnimation(permissionControl, "geometry", this);
    animation->setDuration(AnimationMilliseconds);
    animation->setEndValue(toQRect(frame));
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Brings the window in line with the list, on the GUI thread. A hidden window first starts afresh,
// centred and with the chooser closed. Then the ticks are gathered under the lock,
// accessDialogButtons turns them into button states, and an empty list hides the window and drops
// the session.
void PermissionDialogController::updateDialogUI(bool animate)
{
    const SbRect display = mainDisplay();
    if (!permissionControl->isVisible()) {
        // An animation left running would go on writing the geometry and move the window away from
        // the centred frame set below.
        if (m_animation)
            m_animation->stop();
        m_showApplicationFilter = false;
        appsAreaView->hide();
        permissionControl->setGeometry(toQRect(accessDialogCentredFrame(display)));
        permissionControl->show();
        permissionControl->raise();
    }
    AccessTicks ticks;
    bool empty = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Entry& entry : m_requestedPermissions) {
            const std::string& name = entry.accessRequest->name();
            if (name == DesktopRequestName) {
                ticks.desktopRequested = true;
                ticks.desktopTicked = entry.state;
                ticks.anyTicked = ticks.anyTicked || entry.state;
            } else if (name == ControlRequestName) {
                // Only the desktop and control requests count towards anyTicked; a ticked request
                // of another name does not.
                ticks.anyTicked = ticks.anyTicked || entry.state;
            }
        }
        empty = m_requestedPermissions.empty();
    }
    ticks.chooserShown = m_showApplicationFilter;
    const AccessButtons buttons = accessDialogButtons(ticks);
    shareButton->setEnabled(buttons.shareEnabled);
    shareAllButton->setEnabled(buttons.shareEnabled);
    shareButton->setVisible(buttons.shareVisible);
    shareAllButton->setVisible(buttons.shareAllVisible);
    applicationButton->setVisible(buttons.applicationVisible);
    // The rules can close the chooser after a tick changes; the window then shrinks back from the
    // frame it is heading for.
    if (buttons.closeChooser) {
        m_showApplicationFilter = false;
        appsAreaView->hide();
        setWindowFrame(accessDialogNarrowedFrame(targetFrame(), display), animate);
    }
    // Outside the locked block above, because the reset makes the view call rowCount and data,
    // which take m_lock again.
    reloadTable();
    if (empty) {
        permissionControl->hide();
        setCurrentSession(nullptr);
    }
}

void PermissionDialogController::reloadTable()
{
    m_model->reload();
}

// Opens the chooser beside the requests and sets the buttons directly, without updateDialogUI.
// m_showApplicationFilter carries the state into the next update, where it reaches the button
// rules as chooserShown.
void PermissionDialogController::chooseApplicationsClicked()
{
    m_showApplicationFilter = true;
    // Nothing is shared until the user ticks applications.
    if (appFilter) {
        appFilter->deactivateAllWindows();
        appFilter->setShowDesktop(false);
        appFilter->setShowDock(false);
    }
    appsAreaView->show();
    setWindowFrame(accessDialogWidenedFrame(targetFrame(), mainDisplay()), true);
    applicationButton->hide();
    shareButton->show();
    shareAllButton->hide();
}

void PermissionDialogController::shareClicked()
{
    answerAll(Answer::Share);
}

void PermissionDialogController::shareAllClicked()
{
    // The windows are activated before the answer, so the filter already covers them when the
    // grant goes out.
    if (appFilter)
        appFilter->activateAllWindows();
    answerAll(Answer::ShareAll);
}

void PermissionDialogController::cancelClicked()
{
    close();
}

void PermissionDialogController::close()
{
    answerAll(Answer::Refuse);
}

// Consent is only ever added here. With control ticked, desktop unticked and sharing consent given
// earlier, share and control both become true. With neither ticked the call returns and changes
// nothing.
void PermissionDialogController::giveConsent(bool desktopTicked, bool controlTicked)
{
    if (!desktopTicked && !controlTicked)
        return;
    const auto sharing = m_desktopSharing.lock();
    if (!sharing) {
        // Only the consent is skipped: answerAll still sends its answers afterwards.
        CNSLog("PermissionDialogController: no desktop sharing attached, no consent given");
        return;
    }
    // An unticked kind keeps the consent it had.
    const bool share = desktopTicked || sharing->sharingConsent();
    const bool control = controlTicked || sharing->controlConsent();
    CNSLog("PermissionDialogController: consent sharing %d control %d", share, control);
    sharing->setShareConsent_control(share, control);
}

// Answers every pending request once and closes the window. With Share, a ticked desktop and an
// unticked control request, consent is given for the desktop, then the first is accepted and the
// second rejected. Refuse skips the consent and rejects all of them.
void PermissionDialogController::answerAll(Answer answer)
{
    std::vector<Entry> entries;
    Session session;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Swapping takes the whole list in one step under the lock. The answers below run
        // unlocked, and a second call finds nothing left to answer twice.
        entries.swap(m_requestedPermissions);
        session = m_currentSession;
    }
    if (answer != Answer::Refuse) {
        bool desktopTicked = false;
        bool controlTicked = false;
        for (const Entry& entry : entries) {
            desktopTicked = desktopTicked || (entry.state && entry.accessRequest->name() == DesktopRequestName);
            controlTicked = controlTicked || (entry.state && entry.accessRequest->name() == ControlRequestName);
        }
        // The sharing facade refuses every grant without consent: it comes first.
        giveConsent(desktopTicked, controlTicked);
    }
    if (answer == Answer::ShareAll) {
        // Read for the log line only; the setting does not change how the requests are answered.
        const bool alwaysConfirm = session && session->getPermissionForKey("SessionAlwaysConfirm");
        // Share-all consents to these requests only: a standing grant would
        // let the peer in again without asking the user.
        CNSLog("PermissionDialogController: share all, SessionAlwaysConfirm %d, accepting once", alwaysConfirm);
    }
    for (const Entry& entry : entries) {
        // ShareAll keeps to the ticks as well: it widens the set of windows, not the set of
        // requests, so an unticked row is still rejected.
        const bool accept = answer != Answer::Refuse && entry.state;
        OCNSDbgLog("PermissionDialogController: %s %s", accept ? "accept" : "reject",
                   entry.accessRequest->description().c_str());
        const bool ok = accept ? entry.accessRequest->accept() : entry.accessRequest->reject();
        if (!ok)
            OCNSDbgLog("PermissionDialogController: the answer to %s did not arrive",
                       entry.accessRequest->description().c_str());
    }
    // The list was emptied by the swap, so this clears the rows before the window hides; the
    // session is dropped last, after its use above.
    reloadTable();
    permissionControl->hide();
    setCurrentSession(nullptr);
}

int PermissionDialogController::numberOfRows() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_requestedPermissions.size());
}

// Returns a copy, since a reference into the list could dangle once the lock is released. A row
// below zero or past the end gives nullopt.
std::optional<PermissionDialogController::Entry> PermissionDialogController::entryAt(int row) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (row < 0 || static_cast<size_t>(row) >= m_requestedPermissions.size())
        return std::nullopt;
    return m_requestedPermissions[row];
}

// Stores the tick and refreshes the window. With desktop and control both ticked, unticking
// desktop clears both; ticking desktop again restores only its own row. A row that has gone in the
// meantime is ignored.
void PermissionDialogController::setTicked(int row, bool ticked)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (row < 0 || static_cast<size_t>(row) >= m_requestedPermissions.size())
            return;
        Entry& entry = m_requestedPermissions[row];
        entry.state = ticked;
        // Without the desktop nothing else can be shared.
        if (!ticked && entry.accessRequest->name() == DesktopRequestName) {
            for (Entry& other : m_requestedPermissions)
                other.state = false;
        }
    }
    // Called after the block has released m_lock, which updateDialogUI takes itself; inside the
    // block it would deadlock.
    updateDialogUI(true);
}

FOCSessionAccessDelegate::Session PermissionDialogController::currentSession() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_currentSession;
}

// Takes the lock itself, so callers must not hold it. A null session means that no request is
// being dealt with.
void PermissionDialogController::setCurrentSession(const Session& session)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_currentSession = session;
}

}  // namespace FSpace::Client
