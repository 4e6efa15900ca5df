/*
 * Connects an InstallerRun, which does the work, with an InstallerWindow, which may be absent.
 * applicationWillFinishLaunching has to come first: it settles the mode, creates the run and, with
 * a GUI, the window and its connections. applicationDidFinishLaunching then shows the window, or
 * starts the run's command at once when there is none. Clicks go from the window to the run, and
 * the run reports back through the InstallerView overrides, which do without the window where it
 * is missing. The run ends the program through quit, which calls the function given in the launch.
 */
#include "AppDelegate.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cmath>

#include "CNSLog.h"

namespace FSpace {

namespace {

const char* commandName(InstallerMode mode)
{
    // Update leaves the switch and shares the last return, so the function has a value on every
    // path without a default label that would hide a newly added mode from compiler warnings.
    switch (mode) {
    case InstallerMode::Install:
        return "install";
    case InstallerMode::Uninstall:
        return "uninstall";
    case InstallerMode::Update:
        break;
    }
    return "update";
}

}  // namespace

AppDelegate::AppDelegate(Launch launch) : m_launch(std::move(launch))
{
    if (!m_launch.quit) {
        m_launch.quit = [](int code) {
            // The zero timer puts the exit off until the event loop runs. QCoreApplication::exit
            // does nothing before the loop has started, so a quit during launching would be lost
            // without it.
            QTimer::singleShot(0, QCoreApplication::instance(), [code] { QCoreApplication::exit(code); });
        };
    }
}

AppDelegate::~AppDelegate()
{
    // The run holds this object as its view, so the delegate gives up its share first, while the
    // window and the launch functions still exist.
    m_run.reset();
}

std::string AppDelegate::text(const std::string& key) const
{
    // Without a text function the key itself is shown.
    return m_launch.text ? m_launch.text(key) : key;
}

std::string AppDelegate::buildPackageInfo(const std::string& key) const
{
    return installerPackageInfo(text(key));
}

void AppDelegate::applicationWillFinishLaunching()
{
    CNSLog("Launched: %s version: %s", m_launch.executableName.c_str(), installerVersionText().c_str());
    const InstallerMode mode = m_launch.switches.mode(m_launch.bundle);
    m_command = commandName(mode);
    InstallerSetup setup;
    setup.mode = mode;
    setup.gui = m_launch.switches.runWithGUI();
    // No folder at all for uninstalling; the other modes get a value in any case, an empty one
    // when the switch was not given.
    setup.folder = mode == InstallerMode::Uninstall ? std::nullopt
                                                     : std::optional<std::string>(m_launch.switches.folder.value_or(""));
    setup.place = DHHelperPlace::forBundle(m_launch.bundle, m_launch.asRoot);
    setup.text = m_launch.text;
    setup.english = m_launch.english;
    setup.storeUpdateError = m_launch.storeUpdateError;
    setup.retry = m_launch.retry;
    m_run = InstallerRun::create(std::move(setup), *this);
    // The setup was moved into the run above, so its values are read from the run from here on.
    if (!m_run->setup().gui) {
        return;
    }
    m_window = std::make_unique<InstallerWindow>();
    // The lambdas capture this without a context object. That holds because the senders belong to
    // the window and the window belongs to this delegate, so the connections go with it.
    QObject::connect(m_window->installButton(), &QPushButton::clicked, [this] { installButtonClicked(); });
    QObject::connect(m_window->uninstallButton(), &QPushButton::clicked, [this] { uninstallButtonClicked(); });
    QObject::connect(m_window->cancelButton(), &QPushButton::clicked, [this] { cancelButtonClicked(); });
    QObject::connect(m_window->quitAction(), &QAction::triggered, [this] { cancelButtonClicked(); });
    // The cancel button, the menu's quit action and closing the window share one handler, so the
    // run decides about ending in all three cases.
    m_window->setCloseHandler([this] { cancelButtonClicked(); });
    if (mode == InstallerMode::Uninstall) {
        initForUninstaller();
    } else {
        initForInstaller();
    }
}

void AppDelegate::initForInstaller()
{
    InstallerWindow& w = *m_window;
    // Without a package the installed program only removes.
    w.installButton()->setVisible(m_run->setup().place.hasPackage());
    w.installButton()->setText(installerQtText(text("Install")));
    // The default flag is set even when the button is hidden. The window's key handler skips a
    // hidden default, so Return then starts nothing.
    w.installButton()->setDefault(true);
    w.uninstallButton()->setVisible(false);
    w.removeBackupsButton()->setVisible(false);
    w.cancelButton()->setText(installerQtText(text("Cancel")));
    w.packageInfo()->setText(installerQtText(buildPackageInfo("InstallerPackageInfo")));
    w.progressInfolabel()->setText(QString());
    w.packageTitle()->setText(installerQtText(text("InstallerPackageTitle")));
    m_appName = text("KalmoRemotedInstaller");
    localizeMenus();
}

void AppDelegate::initForUninstaller()
{
    InstallerWindow& w = *m_window;
    w.installButton()->setVisible(false);
    w.uninstallButton()->setVisible(true);
    w.uninstallButton()->setText(installerQtText(text("Uninstall")));
    w.uninstallButton()->setDefault(true);
    w.removeBackupsButton()->setVisible(true);
    w.removeBackupsButton()->setText(installerQtText(text("UninstallerRemoveBackups")));
    w.cancelButton()->setText(installerQtText(text("Cancel")));
    w.packageInfo()->setText(installerQtText(buildPackageInfo("UninstallerPackageInfo")));
    w.progressInfolabel()->setText(QString());
    w.packageTitle()->setText(installerQtText(text("UninstallerPackageTitle")));
    m_appName = text("KalmoRemotedUninstaller");
    localizeMenus();
}

void AppDelegate::localizeMenus()
{
    // Needs m_appName, which both callers set just before. The menu's current titles serve as the
    // lookup keys, so a second call would look up titles that are already translated.
    m_window->setWindowTitle(installerQtText(m_appName));
    installerLocalizeMenu(*m_window->applicationMenu(), m_appName, [this](const std::string& key) { return text(key); });
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (!m_window) {
        m_run->startWithoutGUI(m_launch.loginUser);
        return;
    }
    InstallerWindow& w = *m_window;
    // Set before show(), because changing a window flag hides a widget that is already visible.
    w.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Without a primary screen the window is left where the window system puts it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect all = screen->geometry();
        const QRect available = screen->availableGeometry();
        const InstallerRect frame =
            installerWindowFrame({all.x(), all.y(), all.width(), all.height()},
                                 {available.x(), available.y(), available.width(), available.height()},
                                 InstallerWindow::Width, InstallerWindow::Height);
        w.move(frame.x, frame.y);
    }
    w.show();
    w.raise();
    w.activateWindow();
}

void AppDelegate::installButtonClicked()
{
    m_run->installAgentForUser(m_launch.loginUser);
}

void AppDelegate::uninstallButtonClicked()
{
    // Without a window there is no check box to ask, and the backups are not requested for
    // removal.
    m_run->uninstallPackageForUser(m_launch.loginUser, m_window && m_window->removeBackupsButton()->isChecked());
}

void AppDelegate::cancelButtonClicked()
{
    m_run->cancel();
}

void AppDelegate::setCommandEnabled(bool enabled)
{
    if (m_window) {
        // Both buttons are switched whatever the mode; the one that is hidden stays hidden.
        m_window->installButton()->setEnabled(enabled);
        m_window->uninstallButton()->setEnabled(enabled);
    }
}

void AppDelegate::setCancel(const std::string& title, bool enabled)
{
    if (!m_window) {
        return;
    }
    // An empty title means that the present one stays, so the run can switch the button without
    // naming it again.
    if (!title.empty()) {
        m_window->cancelButton()->setText(installerQtText(title));
    }
    m_window->cancelButton()->setEnabled(enabled);
    if (enabled) {
        // Return now ends the program.
        m_window->installButton()->setDefault(false);
        m_window->uninstallButton()->setDefault(false);
        // The key handler tries install, uninstall and cancel in this order and takes the first
        // usable default, so the other two give up the flag before cancel gets it.
        m_window->cancelButton()->setDefault(true);
    }
}

void AppDelegate::showProgress(double percent)
{
    if (m_window) {
        // Rounded to the nearest whole step, so 33.4 shows as 33 and 99.5 as 100. QProgressBar
        // ignores a value outside its range of 0 to 100.
        m_window->progressIndicator()->setValue(static_cast<int>(std::lround(percent)));
    }
}

void AppDelegate::showInfo(const std::string& shown)
{
    if (m_window) {
        m_window->progressInfolabel()->setText(installerQtText(shown));
    }
}

void AppDelegate::askForReboot(std::function<void(bool)> answer)
{
    if (!m_window) {
        // The answer is given inside this call here but later, from the event loop, when a prompt
        // is shown. The caller has to cope with both.
        answer(false);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, installerQtText(m_appName), installerQtText(text("MustRebootInfo")),
                                QMessageBox::NoButton, m_window.get());
    box->setObjectName("rebootPrompt");
    box->setInformativeText(installerQtText(text("RebootNowPrompt")));
    QPushButton* yes = box->addButton(installerQtText(text("YES")), QMessageBox::AcceptRole);
    yes->setObjectName("rebootNowButton");
    QPushButton* later = box->addButton(installerQtText(text("RebootLaterButton")), QMessageBox::RejectRole);
    later->setObjectName("rebootLaterButton");
    box->setDefaultButton(yes);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_rebootPrompt = box;
    QObject::connect(box, &QMessageBox::finished, [this, box, yes, answer] {
        // Whatever is not the "yes" button counts as "later", including closing the box with
        // Escape, which picks the button with the reject role.
        const bool reboot = box->clickedButton() == yes;
        // Cleared before the answer is passed on, so that code run by it no longer sees a prompt
        // that is about to be deleted.
        m_rebootPrompt = nullptr;
        answer(reboot);
    });
    // open() returns at once and blocks input to the parent window; a nested loop, as with exec(),
    // is avoided and the result comes through finished.
    box->open();
}

void AppDelegate::quit(int exitCode)
{
    m_launch.quit(exitCode);
}

}  // namespace FSpace
