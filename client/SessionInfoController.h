#pragma once

// Fills two tabs of the side bar's information group: the session tab
// (number, participant count, dial-in text and, for the moderator alone, the
// password and the lock) and the info tab (server, connection, rates and
// totals, running time, profile, version and the manual's button). While a
// session is set it refreshes them once a second from the session facade;
// the password goes to the session when its editing is committed (Return or
// focus out), after which the field shows the session's password again (the
// old one when the server refused the change); the lock goes when a segment
// is clicked.
//
// Threads: updateSessionInfoUI and updateSessionTabArea may be called from
// any thread (they queue the work on the GUI thread); everything else runs on
// the GUI thread.

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>
#include <optional>
#include <string>

class QButtonGroup;
class QFrame;
class QLabel;
class QLineEdit;
class QParallelAnimationGroup;
class QPushButton;
class QTimer;
class QWidget;

namespace FSpace {
class FFLocalizedText;
class FOCSession;
}  // namespace FSpace

namespace FSpace::Client {

class ExpandableContentItem;
class SideBarInfoController;

class SessionInfoController : public QObject {
    Q_OBJECT
public:
    static constexpr int RefreshIntervalMs = 1000;
    // The lock control's segment tags.
    static constexpr int LockedTag = 0;
    static constexpr int UnlockedTag = 1;

    explicit SessionInfoController(QObject* parent = nullptr);
    ~SessionInfoController() override;

    // A changed session is stored; none stops the refresh, a session starts it.
    void set_session(const std::shared_ptr<FOCSession>& session);
    const std::shared_ptr<FOCSession>& the_session() const { return m_session; }

    void startTimer();
    void stopTimer();
    bool isTimerRunning() const;

    // Queue the refresh (then the password display) and the session tab's
    // layout (then the password display).
    void updateSessionInfoUI();
    void updateSessionTabArea();

    // The password field's text to the session when the user edited it
    // since the last commit and it differs from the session's password.
    void set_password();
    // The lock segment's tag to the session: locked for LockedTag.
    void set_lock(int tag);
    // Selects the segment of the session's new lock state.
    void sessionLockChanged(bool locked);
    // Opens the manual's address with the desktop's opener.
    void clickedOnShowManual();

    // Builds both tabs' blocks into fullSessionArea and fullInfoArea (set
    // first) and lays out the info tab.
    void awakeFromNib();

    // The texts read at run time (placeholder, profile, manual address); the
    // shared ones unless set. The object must outlive the controller's use.
    void setTexts(const FFLocalizedText* texts) { m_texts = texts; }
    const FFLocalizedText& texts() const;

    // The manual's address: the text when it parses strictly as a URL with a
    // scheme; none otherwise.
    static std::optional<QUrl> manualUrl(const std::string& text);

    // The info tab's stacking; the layout pass of the group is left to the
    // caller.
    void updateInfoAreaSize();

    // Outlets.
    SideBarInfoController* infoController = nullptr;
    ExpandableContentItem* fullSessionArea = nullptr;
    ExpandableContentItem* fullInfoArea = nullptr;
    // Session tab.
    QWidget* mainInfoArea = nullptr;
    QWidget* moderatorInfoArea = nullptr;
    QFrame* separatorInfoBox = nullptr;
    QLabel* session_number = nullptr;
    QLabel* number_of_clients = nullptr;
    QLabel* telephone_pin_code = nullptr;
    QLineEdit* password = nullptr;
    // The titles of the password and the lock, named "session_area_password"
    // and "session_area_locked" after the window's text table.
    QLabel* passwordLabel = nullptr;
    QLabel* lockedLabel = nullptr;
    // The lock: two checkable segments in one exclusive group, ids = tags.
    QWidget* locked = nullptr;
    QButtonGroup* lockedSegments = nullptr;
    // Info tab.
    QWidget* infoBox = nullptr;
    QWidget* manualButtonBox = nullptr;
    QFrame* separatorBox = nullptr;
    QPushButton* manualButton = nullptr;
    QLabel* tunnel_info = nullptr;
    QLabel* connection_info = nullptr;
    QLabel* bytes_received_per_sec_info = nullptr;
    QLabel* bytes_sent_per_sec_info = nullptr;
    QLabel* total_bytes_received_info = nullptr;
    QLabel* total_bytes_sent_info = nullptr;
    QLabel* session_time_info = nullptr;
    QLabel* profile_info = nullptr;
    QLabel* version_info = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();
    void updateSessionInfoUIMainThread();
    void updateSessionPasswordUIOnMainThread();
    void updateSessionTabAreaMainThread();
    void buildSessionTab();
    void buildInfoTab();
    // Moves each block to its bottom-up y inside a content of height
    // contentHeight, keeping x, width and height; one animation group.
    struct Move {
        QWidget* block;
        double y;
    };
    void moveBlocks(std::initializer_list<Move> moves, double contentHeight);

    std::shared_ptr<FOCSession> m_session;
    QTimer* m_updateTimer = nullptr;
    // Typed into the password field and not yet committed: the refresh leaves
    // the field alone meanwhile.
    bool m_passwordEdited = false;
    const FFLocalizedText* m_texts = nullptr;
    QPointer<QParallelAnimationGroup> m_animation;
};

}  // namespace FSpace::Client
