#include "MyDocument.h"

#include "AbstractSessionController.h"
#include "ApplicationFilterController.h"
#include "AudioOutputController.h"
#include "CNSLog.h"
#include "DesktopSharingController.h"
#include "DesktopSharingViewQuartz.h"
#include "ChangePwdController.h"
#include "ChatController.h"
#include "CriticalDialogSync.h"
#include "stringconversion.h"
#include "FSysInfoPaths.h"
#include "FComSession.h"
#include "RemoteServiceSettings.h"
#include "DocumentSessionUIController.h"
#include "FOCSession.h"
#include "FDocumentController.h"
#include "FFLocalizedText.h"
#include "FOCChat.h"
#include "FOCDesktopSharing.h"
#include "FOCSharingSettings.h"
#include "PermissionDialogController.h"
#include "PlannedConferences.h"
#include "PinController.h"
#include "SessionErrorController.h"
#include "FSysRoot.h"
#include "LoginController.h"
#include "MediaSessionWiring.h"
#include "ModalSheet.h"
#include "MonitorController.h"
#include "VideoCaptureController.h"
#include "VideoContentItem.h"
#include "VideoPreviewContentItem.h"
#include "ProxyController.h"
#include "RebootConsentDialog.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "FFCSessionLogger.h"
#include "PlatMainLoop.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SideBarCommunicationController.h"
#include "SideBarInfoController.h"
#include "SideBarManagementController.h"
#include "SessionInfoController.h"
#include "SideBarSharingController.h"
#include "UILanguagePreparation.h"
#include "UserController.h"
#include "AutoStartRules.h"
#include "MainWindowLayout.h"
#include "KRFileSysWatcher.h"
#include "SbRectQt.h"

#include <QCloseEvent>
#include <QMoveEvent>
#include <QTimer>
#include <QToolBar>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWindow>
#include <QThread>

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <exception>
#include <vector>

#include <filesystem>
#include <system_error>

#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>
#include <QStackedWidget>

namespace FSpace::Client {

MyDocument::MyDocument(ClientCommandLine commandLine, QWidget* parent, std::shared_ptr<FxCameraSource> cameraSource)
    : QMainWindow(parent)
    , m_commandLine(std::move(commandLine))
    , m_settings(loadSettings(m_commandLine, programFolder()))
    , m_criticalDialogSync(std::make_shared<CriticalDialogSync>())
{
    CNSDbgLog("MyDocument init: %p", static_cast<void*>(this));
    for (const std::string& line : m_commandLine.logLines)
        CNSDbgLog("%s", line.c_str());
    // What reads the process's settings reads this document's.
    FOCSettings::useSharedSettings(m_settings);
    setObjectName("MyDocument");
    // The application's name; the window system's title adds the display
    // name only to other titles.
    setWindowTitle(QString::fromStdString(FFLocalizedText::shared()->stringForKey("APPTITLE")));
    m_widgets = MyDocumentWidgets::build(*this);
    if (m_widgets.groups.communication && m_widgets.groups.communication->audioTabData)
        m_audioController = new AudioOutputController(m_widgets.groups.communication->audioTabData->ContentView(), this);
    m_permissionDialog = PermissionDialogController::create(this);
    m_appFilter = new ApplicationFilterController(this);
    m_appFilter->setObjectName("the_table_data");
    if (SideBarSharingController* sharing = m_widgets.groups.sharing)
        m_appFilter->awakeInSideBar(qobject_cast<ExpandableContentItem*>(sharing->applicationTabData->ContentView()),
                                    sharing);
    m_appFilter->awakeInAccessDialog(m_permissionDialog->appsAreaView);
    m_permissionDialog->appFilter = m_appFilter;
    buildMediaPanes(std::move(cameraSource));
    UILanguagePreparation::awakeFromNib({this}, [this](const std::string& outlet) { return outletForWindowText(outlet); });
    m_loginController = new LoginController(this);
    // The login window: a title bar alone, at the size of its content.
    removeWindowButtons(*m_loginController->authorizationPasswordDialog);
    if (QLayout* layout = m_loginController->authorizationPasswordDialog->layout())
        layout->setSizeConstraint(QLayout::SetFixedSize);
    m_proxyController = new ProxyController(this);
    m_pinController = new PinController(this);
    m_changePwdController = new ChangePwdController(this);
    m_sessionErrorController = new SessionErrorController(this);
    // A peer's reboot request asks the user at this window, naming the peer.
    m_rebootConsent = new RebootConsentDialog(this, [this](int clientId) { return participantName(clientId); });
    // Only the remote-access client restarts when nobody answers.
    m_rebootConsent->setExpiryRestarts(m_commandLine.remoteAccess);
    m_rebootConsent->install();
    m_elevationController = new ElevationController(this);
    // The remote view takes the room beside the side bar while it is shown.
    if (auto* content = findChild<QWidget*>(QStringLiteral("sessionContent"))) {
        auto* layout = new QHBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
        m_desktopSharingView = new DesktopSharingViewQuartz(content);
        layout->addWidget(m_desktopSharingView);
        m_desktopSharingView->hide();
    }
    m_desktopSharingController = DesktopSharingController::create();
    m_desktopSharingController->the_document = this;
    m_desktopSharingController->setDesktopSharingView(m_desktopSharingView);
    m_monitorController = MonitorController::create();
    if (SideBarSharingController* sharing = m_widgets.groups.sharing) {
        m_monitorController->the_sharing_controller = sharing;
        m_monitorController->the_monitor_area_view =
            qobject_cast<ExpandableContentItem*>(sharing->monitorTabData->ContentView());
    }
    m_desktopSharingController->monitor_controller = m_monitorController;
    m_preLoginMode = geteuid() == 0;
    // The widgets are built and connected: the window's own set-up follows.
    CNSDbgLog("MyDocument awakeFromNib: %p", static_cast<void*>(this));
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        CNSLog("WARNING! NSDocument awakeFromNib NOT on MAIN THREAD!!!");
    checkForLogTypeModifier();
    buildDocumentMenus();
    wireViewerToolbar();
    awakePages();
    FDocumentController::sharedDocumentController().addDocument(this);
}

FRef<FOCSettings> MyDocument::loadSettings(const ClientCommandLine& commandLine, const std::string& programFolder)
{
    const std::string folder = commandLine.useConfigXml
                                   ? programFolder
                                   : std::string(FSysRoot::path("/etc/kalmo/KalmoDesk").c_str());
    FRef<FOCSettings> loaded;
    // Without a known program folder the loader would fall back to the
    // resources folder, which "-useconfigxml" does not name.
    if (!folder.empty())
        loaded = FOCSettings::objectForResource("moduleconfig", "xml", folder.c_str());
    if (loaded.isNull()) {
        CNSLog("Settings file not loaded, using defaults");
        loaded = FOCSettings::defaultSettings();
    } else {
        CNSLog("Document: module configuration from %s", folder.c_str());
    }
    // Only the client the service starts for a remote start shares without
    // asking: installing the service was the administrator's consent.
    loaded->isRemoteClient(commandLine.remoteAccess);
    return loaded;
}

void MyDocument::checkForLogTypeModifier()
{
    RemoteServiceSettings& service = RemoteServiceSettings::sharedSettings().updateSettings();
    // The path is asked for only when it counts: reading it checks its folder.
    const bool counts = service.changeSessionLogAllowed() && service.sessionLogEnabled();
    const char* home = std::getenv("HOME");
    const std::optional<std::string> folder =
        sessionLogFolder(counts, counts, counts ? service.sessionLogPath() : std::string(),
                         home != nullptr ? home : "", FSysRoot::path("/var/log/com.kalmo.remote").c_str());
    if (!folder)
        return;
    FComSession::setLogBookType(FComSession::LogBookTypeFile);
    FSysInfoPaths::setUserLogDirW(FWStringFromNSString(*folder).c_str());
}

void MyDocument::useSettings(const FRef<FOCSettings>& settings)
{
    if (settings.isNull())
        return;
    m_settings = settings;
    FOCSettings::useSharedSettings(m_settings);
    if (!m_sessionController)
        applySessionTypes();
}

std::string MyDocument::programFolder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string();
}

void MyDocument::showSessionLayout(int sessionNumber)
{
    // The session layout may grow to the whole display area.
    const QRect area = getMaxDisplayBounds();
    setMinimumSize(int(MainWindowLayout::SessionMinWidth), int(MainWindowLayout::SessionMinHeight));
    setMaximumSize(area.isEmpty() ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : area.size());
    m_widgets.windowPages->setCurrentWidget(m_widgets.sessionPage);
    m_widgets.pageButton[MyDocumentWidgets::DesktopSharing]->setChecked(true);
    m_widgets.sideBarPages->setCurrentIndex(MyDocumentWidgets::DesktopSharing);
    if (!isVisible())
        show();
    if (m_widgets.groups.sessionInfo && m_sessionController)
        m_widgets.groups.sessionInfo->set_session(m_sessionController->getSession());
    if (UserController* users = m_widgets.groups.users) {
        users->reloadClientList();
        users->updateUserLists_animated(false);
    }
    if (m_sessionController)
        m_media->attach(m_sessionController->getSession(),
                        std::dynamic_pointer_cast<FOCDesktopSharing>(m_sessionController->getDeskSharingAdapter()));
    // The groups scrolled to their documents' bottoms when they were made.
    for (ResizeableScrollViewSubViewsController* group : m_widgets.groups.all())
        group->scrollToTop();
    CNSLog("Session window shown: %d", sessionNumber);
}

MyDocument::~MyDocument()
{
    // Waiting session workers get no answer rather than a dialog that is going.
    m_loginController->close();
    m_proxyController->close();
    m_pinController->close();
    m_changePwdController->close();
    m_rebootConsent->close();
    m_elevationController->close();
    endSession();
    FDocumentController::sharedDocumentController().removeDocument(this);
    // The groups watch their scroll areas: they go before the widgets do.
    delete m_widgets.groups.sessionInfo;
    if (m_widgets.groups.users) {
        m_widgets.groups.users->stopTimer();
        m_widgets.groups.users->participantController = nullptr;
    }
    for (ResizeableScrollViewSubViewsController* group : m_widgets.groups.all())
        delete group;
    m_widgets.groups = {};
    CNSDbgLog("MyDocument dealloc: %p", static_cast<void*>(this));
}

void MyDocument::applicationWillTerminate()
{
    CNSLog("Document: Application will terminate");
    m_endingWithApplication = true;
}

void MyDocument::closeDocument()
{
    if (m_closed)
        return;
    m_closed = true;
    FDocumentController::sharedDocumentController().removeDocument(this);
    close();
}

QObject* MyDocument::tabElementForOutlet(const std::string& outlet) const
{
    // The whiteboard's element is built but never laid out, so the groups do not list it.
    if (outlet == "whiteboard_tab_data")
        return m_widgets.groups.communication ? m_widgets.groups.communication->whiteboardTabData : nullptr;
    return m_widgets.groups.elementForDocumentOutlet(outlet);
}

QObject* MyDocument::outletForWindowText(const std::string& outlet) const
{
    if (QObject* box = m_appFilter ? m_appFilter->outletForWindowText(outlet) : nullptr)
        return box;
    if (outlet == "audioTabMute")
        return m_audioController ? m_audioController->muteButton : nullptr;
    return tabElementForOutlet(outlet);
}

void MyDocument::changeTabWindow_visible(int32_t windowType, bool visible)
{
    QPointer<MyDocument> self(this);
    Platform::PlatMainLoop::post([self, windowType, visible] {
        if (self)
            self->applyTabWindow_visible(windowType, visible);
    });
}

void MyDocument::applyTabWindow_visible(int32_t windowType, bool visible)
{
    const SideBarGroups& groups = m_widgets.groups;
    if (!groups.communication || !groups.information || !groups.management || !groups.sharing)
        return;
    const bool hidden = !visible;
    switch (windowType) {
    case 1: groups.information->setSessionHidden(hidden); break;
    case 2: groups.communication->setChatHidden(hidden); break;
    case 3: groups.communication->setFilesHidden(hidden); break;
    case 4: groups.communication->setVideoHidden(hidden); break;
    case 5: groups.communication->setMyVideoHidden(hidden); break;
    case 6: groups.communication->setAudioHidden(hidden); break;
    case 7: groups.information->setInfoHidden(hidden); break;
    case 9: groups.sharing->setMonitorHidden(hidden); break;
    case 10: groups.management->setUsersHidden(hidden); break;
    case 11: groups.information->setTelephoneHidden(hidden); break;
    case 12: groups.information->setTelcoHidden(hidden); break;
    default: break;
    }
}

void MyDocument::buildMediaPanes(std::shared_ptr<FxCameraSource> cameraSource)
{
    SideBarCommunicationController* communication = m_widgets.groups.communication;
    m_camera = new VideoCaptureController(std::move(cameraSource), this);
    if (communication && communication->myVideoTabData) {
        if (auto* item = qobject_cast<VideoPreviewContentItem*>(communication->myVideoTabData->ContentView()))
            m_camera->buildInto(item);
        m_camera->comunicationController = communication;
    }
    if (communication && communication->videoTabData) {
        m_videoContent = qobject_cast<VideoContentItem*>(communication->videoTabData->ContentView());
        if (m_videoContent)
            m_videoContent->setSideBarGroup(communication);
    }
    m_media = std::make_unique<MediaSessionWiring>(m_camera, m_videoContent, m_audioController, m_appFilter);
}

void MyDocument::clientUpdated(const FOCClient& client, bool local)
{
    if (m_videoContent)
        m_videoContent->updateVideoClientName(client);
    if (local)
        m_media->localClientUpdated();
    updateWindowTitle();
}

void MyDocument::clientJoined(const FOCClient& client, bool localIsModerator)
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    if (!session)
        return;
    // A support session locks itself once its two parties are in.
    if (localIsModerator && session->getSessionType() == 1 && !m_settings.isNull() &&
        m_settings->autoLockSupportSession() && session->getClients().size() == 2) {
        CNSLog("Document: locking the support session of two");
        session->setSessionLocked(true);
        if (m_widgets.groups.sessionInfo)
            m_widgets.groups.sessionInfo->sessionLockChanged(true);
    }
    if (m_conferencePlannerActive && selectedPageIndex() == MyDocumentWidgets::PlannerIndex) {
        m_conferencePlannerActive = false;
        finalizeInitWithSessionAndShowSideBar();
    }
    if (client.connectionType() != SlowConnectionType)
        return;
    if (m_webClientsJoined++ == 0 && m_camera) {
        const FRef<FOCSettings> settings = session->settings();
        m_camera->setQualitySelectionAllowed(!settings.isNull() &&
                                             settings->videoQualitySelectionAllowedForSession(session.get()));
        m_camera->useReducedVideoQuality(settings);
    }
}

void MyDocument::clientLeft(const FOCClient& client)
{
    if (client.connectionType() == SlowConnectionType && m_webClientsJoined > 0)
        --m_webClientsJoined;
    if (m_videoContent)
        m_videoContent->clientLeft(client);
}

void MyDocument::updateTelcoInfo(const TelcoInfoUpdate& update)
{
    if (m_widgets.groups.information)
        m_widgets.groups.information->updateTelcoInfo(update);
}

void MyDocument::initWithSession(const std::shared_ptr<AbstractSessionController>& controller,
                                 const std::shared_ptr<FOCSession>& session)
{
    const std::shared_ptr<FOCSession> previous = m_sessionController ? m_sessionController->getSession() : nullptr;
    CNSDbgLog("initWithSession %p %s id: %d, previous: %p %s id: %d", static_cast<void*>(session.get()),
              session ? session->description().c_str() : "(null)", session ? session->sessionId() : 0,
              static_cast<void*>(previous.get()), previous ? previous->description().c_str() : "(null)",
              previous ? previous->sessionId() : 0);
    if (m_sessionController || !controller || !session)
        return;
    m_sessionUI = std::make_shared<DocumentSessionUIController>(this);
    m_sessionController = controller;
    m_monitorController->createMonitorSheetFor(m_monitorController.get());
    m_sessionUI->setSessionController(m_sessionController);
    m_sessionController->setUIController(m_sessionUI);
    FFCSessionLogger::attachNewLogger(*session, m_widgets.logController);
    // The remote-access client shares the whole desktop; a meeting client
    // what the settings share by default.
    m_appFilter->initWithDefaultSettings(m_commandLine.remoteAccess,
                                         FOCSharingDefaultsFromSettings(session->settings()));
    m_sessionController->setupSession_withAppFilter(session, m_appFilter->getApplicationFilter());
    if (ChatController* chat = m_widgets.chatController) {
        const std::shared_ptr<FOCChat> facade = m_sessionController->getChatAdapter();
        chat->set_session(session);
        chat->set_chat(facade);
        if (facade)
            facade->setDelegate(chat->chatDelegate());
    }
    m_criticalDialogSync->restartClock();
    // The stop key's label first: the rows of the first request name it.
    m_permissionDialog->updateWithSettings(session->settings());
    const auto sharing = std::dynamic_pointer_cast<FOCDesktopSharing>(m_sessionController->getDeskSharingAdapter());
    m_permissionDialog->setDesktopSharing(sharing);
    // Without the update timer: the monitor tab is read again on a change of
    // permissions or of the displays.
    m_monitorController->setDesktopSharing(sharing, false);
    m_desktopSharingController->set_session(session);
    // The document's view is where the remote picture shows: it stays held.
    if (m_desktopSharingView)
        m_desktopSharingView->setDesktopSharing(sharing);
    if (sharing)
        sharing->setDelegate(m_desktopSharingController);
    session->setAccessDelegate(m_permissionDialog);
    session->setAutoUpdateDelegate(autoUpdateDelegate());
    // Peers' restart requests reach the session controller, and through it
    // the reboot question.
    session->startRemoteCommandListener();
    if (UserController* users = m_widgets.groups.users) {
        users->set_settings(m_settings);
        users->set_session(session);
        users->set_desktop_sharing(sharing);
    }
    initSessionWindows(session);
    m_sessionController->startSession();
}

void MyDocument::showRemoteViewer()
{
    if (m_remoteViewerShown || !m_desktopSharingView)
        return;
    const auto sharing = m_desktopSharingView->desktopSharing();
    if (sharing && sharing->shouldDesktopSharingInitWithZoom())
        clickedOnZoomSize();
    else
        clickedOnOriginalSize();
    m_remoteViewerShown = true;
    m_atBorder = false;
    m_viewingMode = 1;
    updateWindowTitle();
    updateViewerToolbar();
    m_widgets.remoteToolbar->show();
    m_widgets.sideBarSeparator->show();
    m_desktopSharingView->show();
    const QRect area = getMaxDisplayBounds();
    if (!area.isEmpty()) {
        const QSize frame = frameGeometry().size() - geometry().size();
        setMaximumSize(area.size());
        move(area.topLeft());
        resize(area.size() - frame);
    }
    CNSLog("Document: remote viewer shown");
}

void MyDocument::hideRemoteViewer()
{
    if (!m_remoteViewerShown || !m_desktopSharingView)
        return;
    // Narrowed in place, the side bar would stay at the left edge of the
    // area the viewer took: it goes back where the session put it, alone at
    // the area's right edge. Asked before the maximum width narrows the
    // window, so that one request moves and narrows it.
    placeAtBorder(true);
    hideRemoteViewer_maximizeToBorder(false);
    m_atBorder = true;
    CNSLog("Document: remote viewer hidden");
}

void MyDocument::initRemoteViewer()
{
    if (m_viewingMode == 0)
        hideRemoteViewer_maximizeToBorder(true);
}

void MyDocument::hideRemoteViewer_maximizeToBorder(bool maximizeToBorder)
{
    if (m_viewingMode == 2)
        return;
    m_viewingMode = 2;
    m_remoteViewerShown = false;
    m_atBorder = maximizeToBorder;
    updateWindowTitle();
    m_widgets.remoteToolbar->hide();
    m_widgets.sideBarSeparator->hide();
    const QRect area = getMaxDisplayBounds();
    if (m_desktopSharingView) {
        m_desktopSharingView->hide();
        m_desktopSharingView->clearAndResetSize(area.isEmpty() ? m_desktopSharingView->size() : area.size());
    }
    if (maximizeToBorder) {
        placeAtBorder();
    } else if (!area.isEmpty()) {
        const QSize decorations = frameGeometry().size() - geometry().size();
        setMaximumSize(int(MainWindowLayout::SideBarWidth), area.height() - decorations.height());
    }
}

void MyDocument::placeAtBorder(bool inOneRequest)
{
    const QRect area = getMaxDisplayBounds();
    if (area.isEmpty())
        return;
    // The platform window's frame as the window manager reports it now (the
    // widget's own copy lags behind a change of decorations).
    QWindow* window = windowHandle();
    const QMargins margins = window ? window->frameMargins() : QMargins();
    const QSize decorations(margins.left() + margins.right(), margins.top() + margins.bottom());
    m_borderMargins = margins;
    const QRect frame = toQRect(sideBarOnlyFrame(toSbRect(area)));
    const QSize size(frame.width(), frame.height() - decorations.height());
    const QPoint corner(frame.x() - decorations.width(), frame.y());
    m_borderTarget = corner;
    m_borderCorrections = 0;
    if (inOneRequest && !margins.isNull()) {
        // Size and place asked apart, the window manager's answer to the
        // size may report the old place after it moved the frame, and the
        // move itself goes unreported: the window's idea of its place would
        // stay behind the screen's. One request is answered once, with both.
        m_borderRequest = corner;
        m_borderBefore = frameGeometry().topLeft();
        setGeometry(QRect(corner + QPoint(margins.left(), margins.top()), size));
        setMaximumSize(size);
        m_borderReached = frameGeometry().topLeft() == corner;
        return;
    }
    setMaximumSize(size);
    resize(size);
    // Already there: nothing is asked of the window manager, and no answer
    // is waited for.
    m_borderReached = frameGeometry().topLeft() == corner;
    requestBorderFrameAt(corner);
}

void MyDocument::requestBorderFrameAt(const QPoint& corner)
{
    m_borderRequest = corner;
    m_borderBefore = frameGeometry().topLeft();
    if (QWindow* window = windowHandle())
        window->setFramePosition(corner);
    else
        move(corner);
}

bool MyDocument::placingAtBorder() const
{
    return m_atBorder && m_viewingMode == 2 && !m_borderReached && m_borderCorrections < 3;
}

void MyDocument::updateMaxContentSize(bool keepWidth)
{
    const QRect area = getMaxDisplayBounds();
    QSize most = maximumSize();
    if (area.isEmpty() || area.height() <= most.height())
        return;
    most.setHeight(area.height());
    if (!keepWidth)
        most.setWidth(area.width());
    setMaximumSize(most);
}

void MyDocument::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    // On a taller display the session layout may grow to its height.
    if (m_viewingMode != 0)
        updateMaxContentSize(true);
    // Placed before the window manager framed it (a window shown straight
    // into the session): the place and size were worked out without the
    // decorations, and the frame would stand past the edge by their width.
    if (m_atBorder && m_viewingMode == 2 && m_borderMargins.isNull() && windowHandle() &&
        !windowHandle()->frameMargins().isNull()) {
        placeAtBorder();
        return;
    }
    if (!placingAtBorder())
        return;
    // There: a later move (the user's or the window manager's) is theirs.
    if (frameGeometry().topLeft() == m_borderTarget) {
        m_borderReached = true;
        if (m_borderSettle)
            m_borderSettle->stop();
        return;
    }
    // The window manager's moves come in bursts (a new frame moves the
    // window before the answer to the request does): the last one counts.
    if (!m_borderSettle) {
        m_borderSettle = new QTimer(this);
        m_borderSettle->setSingleShot(true);
        m_borderSettle->setInterval(50);
        connect(m_borderSettle, &QTimer::timeout, this, [this] { correctBorderPlacement(); });
    }
    m_borderSettle->start();
}

void MyDocument::correctBorderPlacement()
{
    if (!placingAtBorder() || !isVisible())
        return;
    const QPoint at = frameGeometry().topLeft();
    // Still where it was: the window manager has not answered yet.
    if (at == m_borderBefore)
        return;
    ++m_borderCorrections;
    // Off by no more than the frame: the window was framed between the
    // request and its answer, and the request moves by that much. Farther
    // off, the move was not the answer to the request, and the target is
    // asked again: a difference taken from it would send the window off the
    // screen.
    const QPoint off = m_borderTarget - at;
    const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const bool byTheFrame = std::abs(off.x()) <= margins.left() + margins.right() &&
                            std::abs(off.y()) <= margins.top() + margins.bottom();
    requestBorderFrameAt(byTheFrame ? m_borderRequest + off : m_borderTarget);
}

void MyDocument::updateWindowTitle()
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    const std::shared_ptr<FOCClient> local = session ? session->getLocalClient() : nullptr;
    const FFLocalizedText& texts = *FFLocalizedText::shared();
    setWindowTitle(QString::fromStdString(documentWindowTitle(
        session != nullptr, local && local->isMaster(), m_viewingMode, texts.stringForKey("APPTITLE"),
        texts.stringForKey("BAR_TAB_SESSION"), session ? session->sessionId() : 0)));
    if (m_widgets.thePlannedConferences)
        m_widgets.thePlannedConferences->updateStartedText();
}

void MyDocument::showRightsElevationDialogWith(const std::optional<FOCDictionary>& request)
{
    m_elevationController->showRightsElevationDialogFor_with(this, request);
}

void MyDocument::credentialsForRightsElevation(const std::optional<FOCDictionary>& credentials)
{
    if (!credentials || !m_sessionController)
        return;
    const auto text = [&](const char* key) {
        const auto found = credentials->find(key);
        const std::string* value = found == credentials->end() ? nullptr : std::get_if<std::string>(&found->second);
        return value ? *value : std::string();
    };
    m_sessionController->requestRemoteClientElevationAsUser_withPassword(text("userName"), text("password"));
}

std::string MyDocument::loginName()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

void MyDocument::setPIN(const std::string& pin)
{
    // A change of the window's access alone reports it visible again.
    if (m_pinController->isRunning())
        return;
    // The dialog runs a loop of its own, in which the document may go.
    const std::shared_ptr<CriticalDialogSync> sync = m_criticalDialogSync;
    const QPointer<MyDocument> self(this);
    std::optional<FOCDictionary> answer;
    {
        CriticalDialogSync::Bypass bypass(*sync);
        answer = m_pinController->setPIN(pin);
    }
    if (answer || !self)
        return;
    CNSLog("Document: the PIN entry was cancelled");
    if (m_sessionController && m_sessionController->getSession())
        m_sessionController->sessionObject_errorReason_description(m_sessionController->getSession(), 14,
                                                                   "The PIN entry was cancelled");
}

void MyDocument::queryLoginData(const std::optional<std::string>& error)
{
    if (m_loginController->isRunning() || m_changePwdController->isRunning() || !m_sessionController || !m_sessionUI)
        return;
    if (error)
        m_lastLoginData["error"] = *error;
    else
        m_lastLoginData.erase("error");
    const std::shared_ptr<AbstractSessionController> controller = m_sessionController;
    const std::shared_ptr<FOCSession> session = controller->getSession();
    // The dialog runs a loop of its own, in which the document may go.
    const std::shared_ptr<DocumentSessionUIController> ui = m_sessionUI;
    const QPointer<MyDocument> self(this);
    std::optional<FOCDictionary> answer = ui->session_getLoginAuthorizationForUserName(session, m_lastLoginData);
    if (!self)
        return;
    const auto take = [&](const char* key) {
        std::string value;
        if (answer) {
            const auto found = answer->find(key);
            if (auto* held = found == answer->end() ? nullptr : std::get_if<std::string>(&found->second))
                value.swap(*held);
        }
        return value;
    };
    const std::string user = take("userName");
    const std::string password = take("password");
    if (!user.empty() && session) {
        m_lastLoginData["userName"] = user;
        m_lastLoginData["password"] = password;
        CNSLog("Document: logging in as %s before the session opens", user.c_str());
        session->openSessionAfterMasterLogin_password_newPassword(user, password, "");
        return;
    }
    CNSLog("Document: the login was cancelled");
    if (session)
        controller->sessionObject_errorReason_description(session, 14, "The login was cancelled");
}

void MyDocument::queryLoginDataWithPasswordChange(const std::optional<std::string>& error)
{
    if (m_changePwdController->isRunning() || m_loginController->isRunning() || !m_sessionController)
        return;
    if (error)
        m_lastLoginData["error"] = *error;
    else
        m_lastLoginData.erase("error");
    const std::shared_ptr<AbstractSessionController> controller = m_sessionController;
    const std::shared_ptr<FOCSession> session = controller->getSession();
    // The dialog runs a loop of its own, in which the document may go.
    const QPointer<MyDocument> self(this);
    std::optional<FOCDictionary> answer =
        m_changePwdController->showChangePasswordDialogWithPreviousData_verifier(m_lastLoginData, this);
    if (!self)
        return;
    if (!answer) {
        CNSLog("Document: the login with a new password was cancelled");
        if (session)
            controller->sessionObject_errorReason_description(session, 14,
                                                              "The login with a new password was cancelled");
        return;
    }
    const auto text = [&](const char* key) {
        const auto found = answer->find(key);
        const std::string* value = found == answer->end() ? nullptr : std::get_if<std::string>(&found->second);
        return value ? *value : std::string();
    };
    const std::string user = text("userName");
    const std::string password = text("password");
    const std::string newPassword = text("newPassword");
    m_lastLoginData = std::move(*answer);
    answer.reset();
    if (user.empty() || password.empty() || !session)
        return;
    CNSLog("Document: logging in as %s with a new password before the session opens", user.c_str());
    session->openSessionAfterMasterLogin_password_newPassword(user, password, newPassword);
}

bool MyDocument::verifyPasswordStrength_errorMsg(const std::string& password, std::string* errorMsg)
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    return session && session->testStrengthOfPassword_errorMsg(password, errorMsg);
}

void MyDocument::pinWindowHidden()
{
    m_pinController->clickedOnContinue();
}

std::string MyDocument::participantName(int clientId) const
{
    const std::shared_ptr<FOCSession> session = m_sessionController ? m_sessionController->getSession() : nullptr;
    return session ? session->getDisplayNameOfClient(clientId).value_or("") : std::string();
}

void MyDocument::endSession()
{
    if (m_sessionUI)
        m_sessionUI->detachDocument();
    if (!m_sessionController)
        return;
    CNSLog("Document: closing the session");
    m_permissionDialog->close();
    m_media->detach();
    m_appFilter->filterSessionWillTerminate();
    m_desktopSharingController->set_session(nullptr);
    m_monitorController->setDesktopSharing(nullptr);
    hideRemoteViewer();
    if (m_desktopSharingView) {
        m_desktopSharingView->setDesktopSharing(nullptr);
        m_desktopSharingView->stop();
    }
    if (m_widgets.groups.sessionInfo)
        m_widgets.groups.sessionInfo->set_session(nullptr);
    if (UserController* users = m_widgets.groups.users) {
        users->set_session(nullptr);
        users->set_desktop_sharing(nullptr);
    }
    if (ChatController* chat = m_widgets.chatController) {
        chat->set_session(nullptr);
        chat->set_chat(nullptr);
    }
    m_sessionController->shutdownSession();
    m_sessionController.reset();
    m_webClientsJoined = 0;
}

void MyDocument::closeEvent(QCloseEvent* event)
{
    if (isMinimized())
        showNormal();
    // Closing the planner's window leaves the planner for the start page;
    // the document stays open.
    if (m_conferencePlannerActive && !m_endingWithApplication && !m_closed) {
        navigateToStartScreen();
        event->ignore();
        return;
    }
    CNSDbgLog("NSDocument close");
    // A session worker waiting for a login or proxy answer lets the session close.
    m_loginController->stopModal();
    m_proxyController->stopModal();
    m_appFilter->stopTimer();
    if (m_widgets.groups.users)
        m_widgets.groups.users->stopTimer();
    if (m_widgets.groups.sessionInfo)
        m_widgets.groups.sessionInfo->stopTimer();
    m_pinController->stopModal();
    m_changePwdController->stopModal();
    // Errors of the closing session are dropped before its dialog stops.
    if (m_sessionUI)
        m_sessionUI->detachDocument();
    m_sessionErrorController->stopModal();
    stopSessionTimer();
    m_camera->stop();
    if (m_desktopSharingView)
        m_desktopSharingView->stop();
    removeSession();
    QMainWindow::closeEvent(event);
    // Only a running application is ended; the terminating one already is.
    QList<QObject*> others = FDocumentController::sharedDocumentController().documents();
    others.removeAll(this);
    if (!m_endingWithApplication && others.isEmpty() && QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::quit();
    CNSDbgLog("NSDocument close done");
}

}  // namespace FSpace::Client
