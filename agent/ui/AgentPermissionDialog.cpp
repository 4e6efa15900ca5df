/*
 * Tracks four permissions, offers a button to request each and re-checks while some are missing.
 * Control runs in a cycle: updateStatus() either redraws the rows or calls checkPermissions(),
 * which runs the pre-login agent's script, probes the agent's own permissions, redraws and then
 * may show the window or start a timer that leads back to updateStatus(). The script's answer
 * takes another way and arrives later as a bus signal in received(). The states and the pop-up
 * budget live in m_rules, which the methods here consult and change. begin() belongs before the
 * first check, so that reports are heard.
 */
#include "AgentPermissionDialog.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStringList>
#include <cstring>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CNSLog.h"
#include "AgentController.h"
#include "FSysRoot.h"
#include "KmoChildProcess.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

constexpr const char* ReportPath = "/com/kalmo/remote";
constexpr const char* ReportInterface = "com.kalmo.remote";
constexpr const char* ReportName = "Permissions";
constexpr const char* ReportNotification = "com.kalmo.remote.Permissions";
constexpr const char* ReportObject = "com.kalmo.remote.PermissionInfo";
// The script's error output kept for the log; the rest is read and dropped.
constexpr size_t MaxScriptErrors = 32768;
// The check script among the agent's resources: "verifyPermissions" of
// type "sh".
constexpr const char* CheckScript = "verifyPermissions.sh";
// Distance of the window from the screen's right and top edges.
constexpr int ScreenMargin = 100;

// The type is tested first because QVariant::toString() also converts numbers and other types to
// text.
bool isObject(const QVariant& value)
{
    return value.metaType() == QMetaType::fromType<QString>() && value.toString() == QLatin1String(ReportObject);
}

// The launched pre-login agent is reaped when it ends, on the main thread,
// so no thread waits for a program that may run long.
void reapWhenEnded(pid_t pid, QObject* owner)
{
    // The pidfd turns readable when the process ends, which lets the event loop watch it like a
    // socket.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) {
        CNSLog("PreLoginAgent %d cannot be watched, error: %s", static_cast<int>(pid), std::strerror(errno));
        return;
    }
    auto* ended = new QSocketNotifier(descriptor, QSocketNotifier::Read, owner);
    QObject::connect(ended, &QSocketNotifier::activated, ended, [ended, pid] {
        ::waitpid(pid, nullptr, WNOHANG);
        // An ended process leaves its pidfd readable, so without this the notifier would fire
        // again before it is deleted. Deletion is deferred because its own signal is still being
        // delivered.
        ended->setEnabled(false);
        ended->deleteLater();
    });
    // Tied to destroyed(), so the descriptor is closed both after the program ended and when owner
    // goes first, and not while the notifier still watches it.
    QObject::connect(ended, &QObject::destroyed, [descriptor] { ::close(descriptor); });
}

}  // namespace

// Both results are written only once the count and types of the three arguments fit; on false the
// caller's values stay as they were. An unsigned or 64-bit number fails too, since the type must
// be exactly int.
bool agentReadPermissionReport(const QList<QVariant>& arguments, int& accessibility, int& recording)
{
    const QMetaType int32 = QMetaType::fromType<int>();
    if (arguments.size() != 3 || !isObject(arguments[0]) || arguments[1].metaType() != int32 ||
        arguments[2].metaType() != int32) {
        return false;
    }
    accessibility = arguments[1].toInt();
    recording = arguments[2].toInt();
    return true;
}

// m_rules reads the timing from m_setup, since setup has been moved from by then; m_setup must
// therefore stay declared before m_rules.
AgentPermissionDialog::AgentPermissionDialog(Setup setup, QWidget* parent)
    : QWidget(parent), m_setup(std::move(setup)), m_rules(m_setup.timing)
{
    setWindowTitle(QString::fromStdString(text("PermissionsPanelTitle")));
    auto* grid = new QGridLayout(this);
    // Holds the window at its size hint, so it grows and shrinks as request buttons show and hide.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    const char* mainInfo = m_setup.wayland ? "WaylandNotSupported" : "PermissionsMainInfo";
    m_mainLabel = new QLabel(QString::fromStdString(text(mainInfo)), this);
    m_mainLabel->setWordWrap(true);
    grid->addWidget(m_mainLabel, 0, 0, 1, 2);

    // Indexed by AgentPermission: the order has to follow the enumeration, or a button would
    // request another row's permission.
    const std::array<void (AgentPermissionDialog::*)(), AgentPermissionCount> requests{
        &AgentPermissionDialog::requestPreLoginAccessibilityPermission,
        &AgentPermissionDialog::requestPreLoginRecordingPermission,
        &AgentPermissionDialog::requestGUIAccessibilityPermission,
        &AgentPermissionDialog::requestGUIRecordingPermission};
    // Row 0 holds the main text. From 1 on, a heading takes a row of its own before each pair:
    // heading 1, permissions 2 and 3, heading 4, permissions 5 and 6, which leaves row 7 for the
    // settings buttons.
    int row = 1;
    for (size_t permission = 0; permission < AgentPermissionCount; ++permission) {
        if (permission == PreLoginAccessibility || permission == AgentAccessibility) {
            const char* group = permission == PreLoginAccessibility ? "KmoPreLoginAgent:" : "KmoStatusAgent:";
            grid->addWidget(new QLabel(group, this), row++, 0, 1, 2);
        }
        m_infoLabels[permission] = new QLabel(this);
        m_requestButtons[permission] = new QPushButton(QString::fromStdString(text("RequestPermission")), this);
        connect(m_requestButtons[permission], &QPushButton::clicked, this, requests[permission]);
        grid->addWidget(m_infoLabels[permission], row, 0);
        grid->addWidget(m_requestButtons[permission], row++, 1);
    }
    m_accessibilitySettings = new QPushButton(QString::fromStdString(text("OpenAccessibilitySettings")), this);
    m_recordingSettings = new QPushButton(QString::fromStdString(text("OpenRecordingSettings")), this);
    connect(m_accessibilitySettings, &QPushButton::clicked, this, &AgentPermissionDialog::openAccessibilitySettings);
    connect(m_recordingSettings, &QPushButton::clicked, this, &AgentPermissionDialog::openScreenRecordingSettings);
    grid->addWidget(m_accessibilitySettings, row, 0);
    grid->addWidget(m_recordingSettings, row, 1);
    m_accessibilitySettings->hide();
    m_recordingSettings->hide();
    // Comes last because it writes to the labels and buttons created above.
    resetPermissions();
}

AgentPermissionDialog::~AgentPermissionDialog() = default;

std::string AgentPermissionDialog::preLoginAgentPath()
{
    return FSysRoot::path("/usr/libexec/kalmo/KmoPreLoginAgent").c_str();
}

AgentPermissionDialog::Clock::time_point AgentPermissionDialog::now() const
{
    return m_setup.now ? m_setup.now() : Clock::now();
}

std::string AgentPermissionDialog::text(const std::string& key) const
{
    // Without a lookup function the key itself serves as the text.
    return m_setup.bundleText ? m_setup.bundleText(key) : key;
}

bool AgentPermissionDialog::preLoginAgentPresent() const
{
    return KmoChildProcess::executable(preLoginAgentPath()) == 0;
}

bool AgentPermissionDialog::begin(QDBusConnection bus)
{
    // The rules start even if the bus then fails: false means that no reports will arrive, while
    // the agent's own probes still work.
    m_rules.begin(preLoginAgentPresent());
    updateControlsForPermissions();
    // Every signal of the interface: other names with the report's object
    // are told in the log.
    if (!bus.isConnected() ||
        !bus.connect(QString(), ReportPath, ReportInterface, QString(), this, SLOT(received(QDBusMessage)))) {
        CNSLog("Cannot listen for %s on the session bus", ReportName);
        return false;
    }
    return true;
}

void AgentPermissionDialog::resetPermissions()
{
    m_rules.reset(preLoginAgentPresent());
    updateControlsForPermissions();
}

void AgentPermissionDialog::updateControlsForPermissions()
{
    m_rules.normalise();
    for (size_t at = 0; at < AgentPermissionCount; ++at) {
        const auto permission = static_cast<AgentPermission>(at);
        const int state = m_rules.state(permission);
        m_infoLabels[at]->setText(QString::fromStdString(
            agentPermissionRowText(text(agentPermissionRowKey(permission)), text(agentPermissionStateKey(state)))));
        m_requestButtons[at]->setVisible(!m_setup.wayland && agentPermissionRequestShown(state));
    }
}

// The probes only add grants: a negative answer leaves the state as it is rather than recording a
// refusal.
void AgentPermissionDialog::verifyGUIPermissions()
{
    if (AgentController::haveAccessibilityPermission()) {
        m_rules.grant(AgentAccessibility);
    }
    if (AgentController::haveCaptureScreenPermission()) {
        m_rules.grant(AgentRecording);
    }
    CNSLog("Verified GUI permissions, accessibilty=%d, recordind=%d", m_rules.state(AgentAccessibility),
           m_rules.state(AgentRecording));
}

// Starts the pre-login agent's check but yields no result: the states come later through
// received(), once this thread is back in its event loop. The rules are given the current time and
// may skip the run, so a repeated check need not start the script again.
void AgentPermissionDialog::verifyPreLoginPermissions()
{
    switch (m_rules.preLoginRun(now())) {
    case AgentPermissionRules::PreLoginRun::Skip:
        return;
    case AgentPermissionRules::PreLoginRun::RunAfterNoAnswer:
        CNSLog("verifyPreLoginPermissions: received no answer for previous request");
        break;
    case AgentPermissionRules::PreLoginRun::Run:
        break;
    }
    const std::string script = m_setup.scriptFolder + "/" + CheckScript;
    KmoChildProcess task;
    if (const int error = task.start(script, {}, KmoChildProcess::Output::Error)) {
        CNSLog("verifyPreLoginPermissions: cannot run %s, error: %s", script.c_str(), std::strerror(error));
        return;
    }
    // Read on this thread until the script closes its error output.
    const std::string errors =
        QString::fromUtf8(QByteArray::fromStdString(task.readOutput(MaxScriptErrors, MaxScriptErrors))).toStdString();
    // The output is drained before this wait; the other way round, a script blocked on writing its
    // errors could never end.
    task.waitForEnd();
    // Success is judged by silence on the error output and only logged: neither outcome changes a
    // permission.
    if (!errors.empty()) {
        CNSLog("verifyPreLoginPermissions failed with error: %s", errors.c_str());
    } else {
        CNSLog("verifyPreLoginPermissions task successfully completed.");
    }
}

void AgentPermissionDialog::received(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (message.member() != QLatin1String(ReportName)) {
        if (!arguments.isEmpty() && isObject(arguments.front())) {
            QStringList info;
            for (const QVariant& argument : arguments) {
                info << argument.toString();
            }
            CNSLog("Ignoring notification: %s with info: (%s)",
                   (message.interface() + '.' + message.member()).toUtf8().constData(),
                   info.join(QStringLiteral(", ")).toUtf8().constData());
        }
        return;
    }
    int accessibility = PermissionNotReported;
    int recording = PermissionNotReported;
    if (!agentReadPermissionReport(arguments, accessibility, recording)) {
        CNSLog("Ignored %s of signature '%s'", ReportName, message.signature().toUtf8().constData());
        return;
    }
    // A valid report reaches the rules before updateStatus(), which decides from the new states
    // whether another check is needed.
    CNSLog("Received permission: %s, accessibility=%d, recording=%d", ReportNotification, accessibility, recording);
    m_rules.preLoginReport(accessibility, recording);
    m_rules.normalise();
    updateStatus();
}

// One round of the cycle. The window's visibility goes into the choice of follow-up: Show opens it
// and, through updateStatus(), runs a second check nested in this one if something is still
// missing, now with the window visible.
void AgentPermissionDialog::checkPermissions()
{
    CNSLog("Checking permissions: received all: %d, did check: %d, dialog visible: %d, max popup count: %d",
           m_rules.haveAll() ? 1 : 0, m_rules.didCheck() ? 1 : 0, isVisible() ? 1 : 0, m_rules.popupBudget());
    // Spares the script, which blocks this thread while it runs, once the pre-login permissions
    // are granted.
    if (!m_rules.preLoginGranted()) {
        verifyPreLoginPermissions();
    }
    verifyGUIPermissions();
    updateControlsForPermissions();
    switch (m_rules.followUp(isVisible())) {
    case AgentPermissionRules::FollowUp::Show:
        showPermissions(false);
        break;
    case AgentPermissionRules::FollowUp::Recheck:
        startUpdateTimer();
        break;
    case AgentPermissionRules::FollowUp::None:
        break;
    }
    // Marked after the follow-up is chosen, so the first round is decided while didCheck() is
    // still false.
    m_rules.markChecked();
}

void AgentPermissionDialog::updateStatus()
{
    CNSLog("Updating status, have all permissions: %s", m_rules.haveAll() ? "true" : "false");
    // With everything granted no new timer is started, and the cycle comes to rest.
    if (m_rules.haveAll()) {
        updateControlsForPermissions();
    } else {
        checkPermissions();
    }
}

// Starting again replaces the pending re-check instead of adding one. Say timer 1 waits and a
// button starts timer 2: m_pendingTimer is now 2, so callback 1 finds no match and does nothing,
// and callback 2 does the update. Each start takes a new number, so a late callback is not
// mistaken for a newer one.
void AgentPermissionDialog::startUpdateTimer()
{
    const uint64_t timer = ++m_lastTimer;
    m_pendingTimer = timer;
    // The posted callback may run after the window is destroyed; the QPointer then reads as null.
    QPointer<AgentPermissionDialog> self(this);
    Platform::PlatMainLoop::postAfter(std::chrono::milliseconds(m_setup.timing.permissionRecheck), [self, timer] {
        if (self && self->m_pendingTimer == timer) {
            // Cleared before updateStatus(), which may start a new timer whose number must not be
            // wiped.
            self->m_pendingTimer = 0;
            self->updateStatus();
        }
    });
}

void AgentPermissionDialog::placeOnScreen()
{
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shown == nullptr) {
        return;
    }
    // The size has to be current before the position is worked out from it. On a screen 1920 wide
    // at 0, 0, a window 400 wide goes to x 1920 - 400 - 100 = 1420, y 100.
    adjustSize();
    const QRect area = shown->geometry();
    move(area.x() + area.width() - width() - ScreenMargin, area.y() + ScreenMargin);
}

// show() comes before updateStatus() so that the check inside finds the window visible. Forgetting
// the last pre-login run and resetting the states makes that check start afresh instead of
// building on earlier answers.
void AgentPermissionDialog::showPermissions(bool resetCount)
{
    placeOnScreen();
    m_rules.shown(resetCount);
    CNSLog("Show permission dialog: reset count=%d, remaining=%d", resetCount ? 1 : 0, m_rules.popupBudget());
    show();
    raise();
    activateWindow();
    m_rules.forgetPreLoginRun();
    resetPermissions();
    updateStatus();
}

// The re-check is scheduled even when the launch fails. A launched program is not waited for:
// whether it obtained the permission shows only in a later report.
void AgentPermissionDialog::openPreLoginAgentWithCommand(const std::string& argument)
{
    const std::string program = preLoginAgentPath();
    KmoChildProcess agent;
    if (const int error = agent.start(program, {argument})) {
        CNSLog("Failed to launch PreLoginAgent, error: %s", std::strerror(error));
    } else {
        reapWhenEnded(agent.pid(), this);
    }
    startUpdateTimer();
}

void AgentPermissionDialog::requestPreLoginAccessibilityPermission()
{
    openPreLoginAgentWithCommand("-requestAccessibilityPermission");
    startUpdateTimer();
}

void AgentPermissionDialog::requestPreLoginRecordingPermission()
{
    openPreLoginAgentWithCommand("-requestRecordingPermission");
    startUpdateTimer();
}

// A request granted at once is recorded here; otherwise the re-check's probe picks up a grant that
// comes later.
void AgentPermissionDialog::requestGUIAccessibilityPermission()
{
    if (AgentController::requestAccessibilityPermission()) {
        m_rules.grant(AgentAccessibility);
    }
    startUpdateTimer();
}

void AgentPermissionDialog::requestGUIRecordingPermission()
{
    if (AgentController::requestCaptureScreenPermission()) {
        m_rules.grant(AgentRecording);
    }
    startUpdateTimer();
}

void AgentPermissionDialog::openAccessibilitySettings()
{
    // This mark is what closeEvent() looks at when it decides whether to end the agent.
    m_rules.openedSettings();
    startUpdateTimer();
}

void AgentPermissionDialog::openScreenRecordingSettings()
{
    m_rules.openedSettings();
    startUpdateTimer();
}

void AgentPermissionDialog::closeEvent(QCloseEvent* event)
{
    if (m_rules.didOpenSettings()) {
        // Copied because the posted call may run after the window and its m_setup are gone.
        // Posting lets the close event finish before the agent is ended.
        const std::function<void()> terminate = m_setup.terminate;
        Platform::PlatMainLoop::post([terminate] {
            CNSLog("Terminating Agent after permissions might have changed in System Preferences dialog.");
            if (terminate) {
                terminate();
            }
        });
    }
    event->accept();
}

}  // namespace FSpace
