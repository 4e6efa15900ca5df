/*
 * Builds and refreshes two side bar tabs, one for the session and one for connection details.
 * awakeFromNib creates the widgets inside content areas that must have been set beforehand;
 * set_session then starts a timer whose ticks queue the label and password updates. Typing and
 * clicks go the other way, from the widgets to the session. In both tabs a stack rule computes the
 * content height and the position of each block, and moveBlocks converts the positions and moves
 * the blocks, while the event filter keeps their width equal to the content's.
 */
#include "SessionInfoController.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <map>
#include <utility>

#include "ClientText.h"
#include "ExpandableContentItem.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "FOCVersion.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SessionInfoLayout.h"
#include "SideBarInfoController.h"

namespace FSpace::Client {

namespace {

// Language key of the manual's address; an empty text under it hides the manual button.
constexpr const char* ManualUrlKey = "BAR_MAC_CONNECTION_URL_MANUALURL";
constexpr int SeparatorHeight = 10;

QLabel* valueLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // Server and session texts are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* titleLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFrame* separator(QWidget* parent, const char* name)
{
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    // The stack rules read the separators' height() before a layout pass has run, so the height
    // has to be fixed at creation.
    line->setFixedHeight(SeparatorHeight);
    return line;
}

// A padlock drawn in code, shut or open.
QIcon padlock(bool shut)
{
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(60, 60, 60), 1.6));
    painter.setBrush(Qt::NoBrush);
    // Shut, the shackle spans x 4.5 to 11.5, centred at 8 like the body, which spans 2.5 to 13.5.
    // Open, it sits 4 to the right and 1 higher.
    const QRectF shackle = shut ? QRectF(4.5, 1.5, 7, 9) : QRectF(8.5, 0.5, 7, 9);
    // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the upper half of the
    // ellipse.
    painter.drawArc(shackle, 0, 180 * 16);
    painter.drawLine(QPointF(shackle.left(), shackle.center().y()), QPointF(shackle.left(), 8));
    // The right leg of the open lock ends at y 6, above the body's top edge at 7.5 and outside its
    // right edge, so it hangs free.
    painter.drawLine(QPointF(shackle.right(), shackle.center().y()), QPointF(shackle.right(), shut ? 8 : 6));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(60, 60, 60));
    // Drawn after the legs, so the body covers their lower ends.
    painter.drawRoundedRect(QRectF(2.5, 7.5, 11, 8), 1.5, 1.5);
    return QIcon(picture);
}

// A block of the tab: its grid's height, the content's width.
void fixBlockHeight(QWidget* block)
{
    // The size hint comes from the block's layout, so this must run after its rows are added. The
    // stack rules later read the fixed height; it is not computed again when texts change.
    block->setFixedHeight(block->sizeHint().height());
}

}  // namespace

SessionInfoController::SessionInfoController(QObject* parent) : QObject(parent) {}

SessionInfoController::~SessionInfoController() { stopTimer(); }

// A table set on this object goes before the shared one.
const FFLocalizedText& SessionInfoController::texts() const
{
    return m_texts ? *m_texts : *FFLocalizedText::shared();
}

// Setting the same session again changes nothing. Going from one session to another keeps the
// running timer, and its next tick reads the new session. With null the timer stops and the labels
// keep their last texts, since the updates return early without a session.
void SessionInfoController::set_session(const std::shared_ptr<FOCSession>& session)
{
    if (session == m_session)
        return;
    m_session = session;
    if (m_session)
        startTimer();
    else
        stopTimer();
}

void SessionInfoController::startTimer()
{
    if (m_updateTimer)
        return;
    // A QTimer also fires in the nested loops of menus and modal dialogs.
    m_updateTimer = new QTimer(this);
    // The first refresh comes one interval after the start, not at once.
    m_updateTimer->setInterval(RefreshIntervalMs);
    connect(m_updateTimer, &QTimer::timeout, this, &SessionInfoController::update);
    m_updateTimer->start();
}

// The pointer is cleared because startTimer takes a non-null one as a timer already running.
// Calling this without a timer is harmless.
void SessionInfoController::stopTimer()
{
    delete m_updateTimer;
    m_updateTimer = nullptr;
}

bool SessionInfoController::isTimerRunning() const { return m_updateTimer && m_updateTimer->isActive(); }

// Refreshes solely while the timer is active; a direct call without a session's timer does
// nothing.
void SessionInfoController::update()
{
    if (m_updateTimer && m_updateTimer->isActive())
        updateSessionInfoUI();
}

// Returns before anything is updated: both steps are queued to this object's thread, labels first
// and password second. Qt drops them if the object is destroyed before they run.
void SessionInfoController::updateSessionInfoUI()
{
    QMetaObject::invokeMethod(this, [this] { updateSessionInfoUIMainThread(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, [this] { updateSessionPasswordUIOnMainThread(); }, Qt::QueuedConnection);
}

// Queued like the label refresh. The password follows the layout step, so the field is filled
// after the moderator block has been shown or hidden.
void SessionInfoController::updateSessionTabArea()
{
    QMetaObject::invokeMethod(this, [this] { updateSessionTabAreaMainThread(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, [this] { updateSessionPasswordUIOnMainThread(); }, Qt::QueuedConnection);
}

// Writes labels of both tabs, so both must have been built. Runs on the GUI thread through
// updateSessionInfoUI.
void SessionInfoController::updateSessionInfoUIMainThread()
{
    if (!m_session || !session_number)
        return;
    const std::map<std::string, std::string> info = m_session->getSessionInformation();
    const auto id = info.find("SessionID");
    // Without a session ID nothing is touched, so the labels keep what they showed before.
    if (id == info.end())
        return;
    // A key missing from the map gives an empty label. The keys below must match the map's
    // spelling exactly, "ServerAdress" included, or the value would silently go blank.
    const auto text = [&info](const char* key) {
        const auto found = info.find(key);
        return found == info.end() ? QString() : QString::fromStdString(found->second);
    };
    session_number->setText(QString::fromStdString(id->second));
    const std::string dialIn = infoController ? infoController->phoneConferenceInfo().toStdString() : std::string();
    // The dial-in text is a template into which the current ID is put; without an infoController
    // it is empty.
    telephone_pin_code->setText(QString::fromStdString(replaceSessionId(dialIn, id->second)));
    number_of_clients->setText(QString::number(m_session->numberOfClients()));
    // Set while still empty, so later refreshes skip the lookup.
    if (password->placeholderText().isEmpty())
        password->setPlaceholderText(QString::fromStdString(texts().stringForKey("BAR_MAC_SESSION_LBL_SETPASSWORD")));
    tunnel_info->setText(text("ServerAdress"));
    connection_info->setText(text("ConnectionType"));
    bytes_received_per_sec_info->setText(text("BytesReceivedPerSec"));
    bytes_sent_per_sec_info->setText(text("BytesSentPerSec"));
    total_bytes_received_info->setText(text("BytesReceived"));
    total_bytes_sent_info->setText(text("BytesSent"));
    session_time_info->setText(text("SessionRunningTime"));
    profile_info->setText(QString::fromStdString(texts().stringForKey("BAR_CONNECTION_LBL_PROFILENAME")));
    version_info->setText(QString::fromStdString(FOCVersion::fullVersionInfo()));
}

void SessionInfoController::updateSessionPasswordUIOnMainThread()
{
    // While the user types, the field is his: a refresh would erase the
    // typing. Once committed it shows the session's password again, focused
    // or not, so a change the server refused goes back to the one in force.
    if (!m_session || !password || m_passwordEdited)
        return;
    const QString current = QString::fromStdString(m_session->sessionPassword());
    // Writing an equal text would move the cursor to the end and drop a selection at every tick.
    // setText does not emit textEdited, so a refresh never marks the field as edited.
    if (password->text() != current)
        password->setText(current);
}

void SessionInfoController::set_password()
{
    // Only new typing is sent: leaving the field after Return, before the
    // refresh has shown a refusal, would send the refused password again.
    const bool edited = std::exchange(m_passwordEdited, false);
    // The edited flag is already cleared at this point, so even if nothing is sent the next
    // refresh may write the field again.
    if (!edited || !m_session || !password)
        return;
    const std::string typed = password->text().toStdString();
    // Typing that ends up at the password in force is not sent.
    if (typed != m_session->sessionPassword())
        m_session->setSessionPassword(typed);
}

void SessionInfoController::set_lock(int tag)
{
    if (m_session)
        m_session->setSessionLocked(tag == LockedTag);
}

// Brings the segments in line with the session. setChecked does not emit idClicked, so this does
// not call set_lock and send the state back. The exclusive group unchecks the other segment.
void SessionInfoController::sessionLockChanged(bool isLocked)
{
    if (!lockedSegments)
        return;
    if (QAbstractButton* segment = lockedSegments->button(isLocked ? LockedTag : UnlockedTag))
        segment->setChecked(true);
}

// Returns an address that can be opened, or nothing. Strict mode rejects malformed text instead of
// repairing it, and a scheme is required: "manual.pdf" parses as a relative URL but has no scheme,
// so it gives nothing.
std::optional<QUrl> SessionInfoController::manualUrl(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

void SessionInfoController::clickedOnShowManual()
{
    if (const std::optional<QUrl> url = manualUrl(texts().stringForKey(ManualUrlKey)))
        QDesktopServices::openUrl(*url);
}

// Each tab is built once, when its content area is set and its first block does not exist yet. A
// repeated call just lays out the info tab again.
void SessionInfoController::awakeFromNib()
{
    if (fullSessionArea && !mainInfoArea)
        buildSessionTab();
    if (fullInfoArea && !infoBox)
        buildInfoTab();
    updateInfoAreaSize();
}

void SessionInfoController::buildSessionTab()
{
    QWidget* area = fullSessionArea;
    // The filter has to be on the area before its width changes, as nothing else carries a new
    // width to the blocks.
    area->installEventFilter(this);

    mainInfoArea = new QWidget(area);
    mainInfoArea->setObjectName("mainInfoArea");
    auto* main = new QGridLayout(mainInfoArea);
    main->setContentsMargins(6, 4, 6, 4);
    main->addWidget(titleLabel(mainInfoArea, "session_area_session_id"), 0, 0);
    session_number = valueLabel(mainInfoArea, "session_number");
    main->addWidget(session_number, 0, 1);
    main->addWidget(titleLabel(mainInfoArea, "session_area_client_count"), 1, 0);
    number_of_clients = valueLabel(mainInfoArea, "number_of_clients");
    main->addWidget(number_of_clients, 1, 1);
    telephone_pin_code = valueLabel(mainInfoArea, "telephone_pin_code");
    telephone_pin_code->setWordWrap(true);
    telephone_pin_code->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Room for a dial-in text of three lines.
    telephone_pin_code->setMinimumHeight(3 * telephone_pin_code->fontMetrics().lineSpacing());
    main->addWidget(telephone_pin_code, 2, 0, 1, 2);
    main->setColumnStretch(1, 1);
    // Taken while the value labels are still empty, which is why the dial-in label needs its
    // minimum height beforehand.
    fixBlockHeight(mainInfoArea);

    moderatorInfoArea = new QWidget(area);
    moderatorInfoArea->setObjectName("moderatorInfoArea");
    auto* moderator = new QGridLayout(moderatorInfoArea);
    moderator->setContentsMargins(6, 4, 6, 4);
    passwordLabel = titleLabel(moderatorInfoArea, "session_area_password");
    moderator->addWidget(passwordLabel, 0, 0);
    password = new QLineEdit(moderatorInfoArea);
    password->setObjectName("password");
    // Sent once the editing is done: a joiner never meets half a password.
    connect(password, &QLineEdit::textEdited, this, [this] { m_passwordEdited = true; });
    // Fires on Return and again when the field loses focus; set_password tells the two apart by
    // m_passwordEdited.
    connect(password, &QLineEdit::editingFinished, this, &SessionInfoController::set_password);
    moderator->addWidget(password, 0, 1);
    lockedLabel = titleLabel(moderatorInfoArea, "session_area_locked");
    moderator->addWidget(lockedLabel, 1, 0);
    locked = new QWidget(moderatorInfoArea);
    locked->setObjectName("locked");
    auto* segments = new QHBoxLayout(locked);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    lockedSegments = new QButtonGroup(locked);
    lockedSegments->setExclusive(true);
    for (int tag : {LockedTag, UnlockedTag}) {
        auto* segment = new QToolButton(locked);
        segment->setObjectName(tag == LockedTag ? "lockedSegmentLocked" : "lockedSegmentUnlocked");
        segment->setCheckable(true);
        segment->setIcon(padlock(tag == LockedTag));
        segments->addWidget(segment);
        // The tag becomes the button's id, which idClicked hands to set_lock and
        // sessionLockChanged uses to find the segment.
        lockedSegments->addButton(segment, tag);
    }
    segments->addStretch(1);
    // Shown as unlocked until sessionLockChanged or a click says otherwise.
    lockedSegments->button(UnlockedTag)->setChecked(true);
    connect(lockedSegments, &QButtonGroup::idClicked, this, &SessionInfoController::set_lock);
    moderator->addWidget(locked, 1, 1);
    moderator->setColumnStretch(1, 1);
    fixBlockHeight(moderatorInfoArea);

    separatorInfoBox = separator(area, "separatorInfoBox");

    // Until the first layout the tab shows what a participant sees.
    const SessionTabStack stack = sessionTabStack(mainInfoArea->height(), moderatorInfoArea->height(),
                                                  separatorInfoBox->height(), false);
    moderatorInfoArea->setVisible(false);
    fullSessionArea->setContentHeight(stack.contentHeight);
    const int width = area->width();
    // The area may have got its size before the filter was installed, so the blocks take its
    // present width here.
    for (QWidget* block : {mainInfoArea, moderatorInfoArea, static_cast<QWidget*>(separatorInfoBox)})
        block->resize(width, block->height());
    moveBlocks({{separatorInfoBox, stack.separatorY}, {moderatorInfoArea, stack.moderatorY}, {mainInfoArea, stack.mainY}},
               stack.contentHeight);
}

void SessionInfoController::buildInfoTab()
{
    QWidget* area = fullInfoArea;
    area->installEventFilter(this);

    infoBox = new QWidget(area);
    infoBox->setObjectName("infoBox");
    auto* grid = new QGridLayout(infoBox);
    grid->setContentsMargins(6, 4, 6, 4);
    struct Row {
        const char* title;
        const char* value;
        // Address of the member that receives the new label, so the loop can create it and store
        // it in one place.
        QLabel** outlet;
    };
    const Row rows[] = {
        {"info_area_server_title", "tunnel_info", &tunnel_info},
        {"info_area_connection_title", "connection_info", &connection_info},
        {"info_area_received_title", "bytes_received_per_sec_info", &bytes_received_per_sec_info},
        {"info_area_sent_title", "bytes_sent_per_sec_info", &bytes_sent_per_sec_info},
        {"info_area_total_received_title", "total_bytes_received_info", &total_bytes_received_info},
        {"info_area_total_sent_title", "total_bytes_sent_info", &total_bytes_sent_info},
        {"info_area_duration_title", "session_time_info", &session_time_info},
        {"info_area_profile_title", "profile_info", &profile_info},
        {"info_area_version_title", "version_info", &version_info},
    };
    // The grid row follows the order of the table, so moving an entry moves its line in the tab.
    int at = 0;
    for (const Row& row : rows) {
        grid->addWidget(titleLabel(infoBox, row.title), at, 0);
        *row.outlet = valueLabel(infoBox, row.value);
        grid->addWidget(*row.outlet, at, 1);
        ++at;
    }
    grid->setColumnStretch(1, 1);
    fixBlockHeight(infoBox);

    manualButtonBox = new QWidget(area);
    manualButtonBox->setObjectName("manualButtonBox");
    auto* buttonRow = new QHBoxLayout(manualButtonBox);
    buttonRow->setContentsMargins(6, 2, 6, 2);
    manualButton = new QPushButton(manualButtonBox);
    manualButton->setObjectName("manualButton");
    connect(manualButton, &QPushButton::clicked, this, &SessionInfoController::clickedOnShowManual);
    buttonRow->addStretch(1);
    buttonRow->addWidget(manualButton);
    fixBlockHeight(manualButtonBox);

    separatorBox = separator(area, "separatorBox");
    // Only widths are set here. The blocks get their positions from updateInfoAreaSize, which
    // awakeFromNib calls straight after building.
    const int width = area->width();
    for (QWidget* block : {infoBox, manualButtonBox, static_cast<QWidget*>(separatorBox)})
        block->resize(width, block->height());
}

void SessionInfoController::updateSessionTabAreaMainThread()
{
    if (!fullSessionArea || !mainInfoArea)
        return;
    const std::shared_ptr<FOCClient> local = m_session ? m_session->getLocalClient() : nullptr;
    // Without a session or a local client the user counts as a participant.
    const bool isModerator = local && local->isMaster();
    const SessionTabStack stack = sessionTabStack(mainInfoArea->height(), moderatorInfoArea->height(),
                                                  separatorInfoBox->height(), isModerator);
    // A participant has no password or lock controls at all.
    moderatorInfoArea->setVisible(isModerator);
    // The same content height goes to the area and to moveBlocks, which converts the positions
    // against it; two different heights would shift the blocks.
    fullSessionArea->setContentHeight(stack.contentHeight);
    moveBlocks({{separatorInfoBox, stack.separatorY}, {moderatorInfoArea, stack.moderatorY}, {mainInfoArea, stack.mainY}},
               stack.contentHeight);
    // Told last, so that it finds the new content height in place.
    if (infoController)
        infoController->updateView();
}

// Needs the built info tab and does nothing before that. The button's visibility and the stack
// come from the same flag, so the layout matches what is shown.
void SessionInfoController::updateInfoAreaSize()
{
    if (!fullInfoArea || !infoBox)
        return;
    const bool withButton = !texts().stringForKey(ManualUrlKey).empty();
    const InfoTabStack stack =
        infoTabStack(infoBox->height(), manualButtonBox->height(), separatorBox->height(), withButton);
    manualButtonBox->setVisible(withButton);
    fullInfoArea->setContentHeight(stack.contentHeight);
    moveBlocks({{separatorBox, stack.separatorY}, {manualButtonBox, stack.buttonY}, {infoBox, stack.infoY}},
               stack.contentHeight);
}

// Takes a target y for each block, in the stack rules' direction, together with the content height
// needed to convert it. The blocks must already have their final heights, since the conversion
// uses them.
void SessionInfoController::moveBlocks(std::initializer_list<Move> moves, double contentHeight)
{
    // A new pass starts from where the last one was going.
    if (m_animation) {
        // Jumping to the end puts the blocks at their targets. A plain stop would leave them half
        // way, and the new pass would start from there.
        m_animation->setCurrentTime(m_animation->totalDuration());
        m_animation->stop();
        delete m_animation;
    }
    // The duration is shared with the side bar groups. At 0 no group is made and the blocks are
    // placed directly.
    const int duration = ResizeableScrollViewSubViewsController::animationDurationMs();
    auto* group = duration > 0 ? new QParallelAnimationGroup(this) : nullptr;
    for (const Move& move : moves) {
        // Only the position moves: the width is the content's, which the
        // resize filter keeps. An animated width would put back, at its end,
        // whatever width the block had when the move began - the 100 pixels
        // of a tab built before its window had a size.
        if (QWidget* area = move.block->parentWidget())
            move.block->resize(area->width(), move.block->height());
        const QRect now = move.block->geometry();
        const SbRect flipped = flipRectYAxis(contentHeight, {double(now.x()), move.y, double(now.width()),
                                                             double(now.height())});
        // The converted y is rounded to whole pixels, 29.6 becoming 30; x stays as it is.
        const QPoint target(now.x(), qRound(flipped.y));
        if (!group) {
            move.block->move(target);
            continue;
        }
        // No start value is given, so the animation starts from the block's position at the moment
        // the group starts.
        auto* animation = new QPropertyAnimation(move.block, "pos", group);
        animation->setDuration(duration);
        animation->setEndValue(target);
        group->addAnimation(animation);
    }
    if (group) {
        m_animation = group;
        // The group deletes itself after a normal end, and its animations go with it as children.
        group->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

bool SessionInfoController::eventFilter(QObject* watched, QEvent* event)
{
    // The blocks keep the content's width.
    if (event->type() == QEvent::Resize && (watched == fullSessionArea || watched == fullInfoArea)) {
        // The new width goes to the area's direct child widgets and their heights stay. Children
        // that are not widgets are passed over by the cast.
        const int width = static_cast<QWidget*>(watched)->width();
        for (QObject* child : watched->children())
            if (auto* block = qobject_cast<QWidget*>(child))
                block->resize(width, block->height());
    }
    // The event is passed on, so the area still handles its own resize.
    return QObject::eventFilter(watched, event);
}

}  // namespace FSpace::Client
