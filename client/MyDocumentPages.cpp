// MyDocument: the window's pages and the moves between them.
#include "MyDocument.h"

#include "AbstractSessionController.h"
#include "CNSLog.h"
#include "FOCVersion.h"
#include "MainWindowLayout.h"
#include "ModalSheet.h"
#include "PlannedConferences.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SbRectQt.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace FSpace::Client {

void MyDocument::selectMainTabViewWithIndex(int index)
{
    m_nib.windowPages->setCurrentIndex(index);
}

int MyDocument::selectedPageIndex() const
{
    return m_nib.windowPages->currentIndex();
}

std::string MyDocument::defaultUserName()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        std::string full = found->pw_gecos ? found->pw_gecos : "";
        full = full.substr(0, full.find(','));
        if (!full.empty())
            return full;
    }
    return loginName();
}

void MyDocument::setDefaultUserName()
{
    const std::string name = m_commandLine.sessionClientName ? *m_commandLine.sessionClientName : defaultUserName();
    if (!name.empty())
        m_nib.joinSessionClientName->setText(QString::fromStdString(name));
}

void MyDocument::showPasswordTextField()
{
    m_nib.joinSessionPassword->setEnabled(true);
    m_nib.joinSessionPassword->show();
    m_nib.joinSessionPasswordLabel->show();
}

void MyDocument::hideSessionIdTextField()
{
    m_nib.joinSessionId->hide();
    m_nib.joinSessionIdLabel->hide();
}

void MyDocument::navigateToCreateConferenceView()
{
    m_conferencePlannerActive = false;
    selectMainTabViewWithIndex(MyDocumentNib::FormIndex);
    m_nib.joinSessionId->setEnabled(false);
    m_nib.joinSessionClientName->setFocus();
    m_sessionShouldJoin = false;
    m_sessionCreateType = 3;
    setDefaultUserName();
    m_nib.joinErrorMessage->clear();
    m_nib.joinErrorHint->clear();
    m_nib.joinSessionButton->setText(localizedText("VIEWERCLIENT_BTN_START"));
    m_nib.joinSessionTitle->setText(localizedText("WINDOW_MASTER_BTN_CONFERENCE"));
    m_nib.joinSessionPassword->setEnabled(true);
    m_nib.joinSessionPassword->hide();
    m_nib.joinSessionPasswordLabel->hide();
    hideSessionIdTextField();
    verifyDefaultMainWindowSize();
}

void MyDocument::navigateToCreateSupportView()
{
    navigateToCreateConferenceView();
    m_sessionCreateType = 1;
    m_nib.joinSessionTitle->setText(localizedText("WINDOW_MASTER_BTN_SUPPORT"));
}

void MyDocument::navigateToJoinConferenceView()
{
    m_conferencePlannerActive = false;
    selectMainTabViewWithIndex(MyDocumentNib::FormIndex);
    m_nib.joinSessionId->setEnabled(true);
    m_nib.joinSessionId->show();
    m_nib.joinSessionIdLabel->show();
    m_nib.joinSessionId->setFocus();
    m_sessionShouldJoin = true;
    setDefaultUserName();
    if (m_commandLine.sessionId)
        m_nib.joinSessionId->setText(QString::fromStdString(*m_commandLine.sessionId));
    m_nib.joinErrorMessage->clear();
    m_nib.joinSessionButton->setText(localizedText("VIEWERCLIENT_BTN_START"));
    m_nib.joinSessionTitle->clear();
    m_nib.joinMessage->setText(localizedText("VIEWERCLIENT_LBL_STARTINFO"));
    m_nib.joinMessage->show();
    m_nib.joinErrorHint->hide();
    m_nib.joinErrorMessage->hide();
    m_nib.joinSessionPassword->setEnabled(false);
    m_nib.joinSessionPassword->hide();
    m_nib.joinSessionPasswordLabel->hide();
    verifyDefaultMainWindowSize();
}

void MyDocument::navigateToCreateConferencePlannerView()
{
    navigateToCreateConferenceView();
    m_conferencePlannerActive = true;
    clickedOnConnectSession();
}

void MyDocument::clickedOnStartRemoteManager()
{
    m_remoteManagerStarting = true;
    navigateToCreateConferenceView();
}

void MyDocument::navigateToStartScreen()
{
    if (m_sessionController && m_sessionController->getSession()) {
        cancelConnectionWithReason(std::nullopt);
        if (m_conferencePlannerActive)
            removeSession();
    }
    m_conferencePlannerActive = false;
    m_remoteManagerStarting = false;
    selectMainTabViewWithIndex(MyDocumentNib::StartIndex);
    verifyDefaultMainWindowSize();
}

void MyDocument::verifyDefaultMainWindowSize()
{
    using L = MainWindowLayout;
    const QSize content{int(L::ContentWidth), int(L::ContentHeight)};
    setMinimumSize(content);
    setMaximumSize(content);
    if (size() != content)
        resize(content);
}

QRect MyDocument::getMaxDisplayBounds() const
{
    std::optional<SbRect> own;
    std::optional<SbRect> primary;
    std::vector<SbRect> all;
    if (QScreen* screen = this->screen())
        own = toSbRect(screen->availableGeometry());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        primary = toSbRect(screen->availableGeometry());
    for (QScreen* screen : QGuiApplication::screens())
        all.push_back(toSbRect(screen->availableGeometry()));
    return toQRect(chooseDisplayArea(own, primary, all));
}

void MyDocument::navigateToFinishScreen()
{
    if (m_endingWithApplication) {
        CNSLog("navigateToFinishScreen: application will terminate");
        return;
    }
    m_nib.finishText->setText(localizedText("ENDDIALOG_LBL_ENDINFO"));
    m_nib.finishText->show();
    for (ResizeableScrollViewSubViewsController* group : m_nib.groups.all())
        group->closeHUDPanels();
    selectMainTabViewWithIndex(MyDocumentNib::FinishIndex);
    setWindowTitle(QString());
    verifyDefaultMainWindowSize();
    const QRect frame = toQRect(finishFrame(toSbRect(getMaxDisplayBounds())));
    if (!frame.isNull())
        move(frame.topLeft());
}

void MyDocument::showPlanner()
{
    selectMainTabViewWithIndex(MyDocumentNib::PlannerIndex);
    m_nib.thePlannedConferences->set_session(m_sessionController ? m_sessionController->getSession() : nullptr);
    m_nib.thePlannedConferences->preparePlanner();
    const SbRect area = toSbRect(getMaxDisplayBounds());
    const SbRect frame = plannerFrame(toSbRect(geometry()), area);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setGeometry(toQRect(frame));
}

void MyDocument::layoutStartViewWithConferenceButton_supportButton_planningButton(bool conference, bool support,
                                                                                  bool planning)
{
    StartPageView& view = *m_nib.startView;
    const StartPageLayout layout = layoutStartView(
        conference, support, planning,
        {view.designedFrame(m_nib.startJoinButton).height, view.designedFrame(m_nib.startConferenceButton).height,
         view.designedFrame(m_nib.startSupportButton).height});
    m_nib.startConferenceButton->setVisible(layout.conferenceShown);
    m_nib.startSupportButton->setVisible(layout.supportShown);
    m_nib.startPlannedConferences->setVisible(layout.plannedShown);
    m_nib.startViewSeparatorLine->setVisible(layout.separatorShown);
    const auto move = [&view](QWidget* child, const std::optional<double>& y) {
        if (y)
            view.moveTo(child, *y);
    };
    move(m_nib.startConferenceButton, layout.conferenceY);
    move(m_nib.startSupportButton, layout.supportY);
    move(m_nib.startPlannedConferences, layout.plannedY);
    move(m_nib.startJoinButton, layout.joinY);
    if (layout.separatorCentreY)
        view.moveTo(m_nib.startViewSeparatorLine,
                    *layout.separatorCentreY - view.designedFrame(m_nib.startViewSeparatorLine).height / 2);
}

void MyDocument::awakePages()
{
    const auto title = [](const char* key) { return QStringLiteral("  ") + localizedText(key); };
    m_nib.startConferenceButton->setText(title("WINDOW_MAC_START_BTN_CONFERENCE_START"));
    m_nib.startSupportButton->setText(title("WINDOW_MAC_START_BTN_SUPPORT_START"));
    m_nib.startRemoteManagerBtn->setText(title("BAR_QUICK_BTN_REMOTED"));
    // The window's text table titles the join and planned-conferences buttons.
    m_nib.joinSessionCancelButton->setText(localizedText("MESSAGEBOX_CANCEL"));
    m_nib.backButton->setText(localizedText("WINDOW_MAC_START_BTN_BACK"));
    m_nib.sessionQuitButton->setText(localizedText("WINDOW_MAC_START_BTN_QUIT"));
    m_nib.joinSessionIdLabel->setText(localizedText("VIEWERCLIENT_LBL_SESSIONID"));
    m_nib.joinSessionPasswordLabel->setText(localizedText("VIEWERCLIENT_LBL_PASSWORD"));
    if (auto* nameLabel = findChild<QLabel*>(QStringLiteral("joinSessionClientNameLabel")))
        nameLabel->setText(localizedText("VIEWERCLIENT_LBL_NAME"));
    const QString version = QString::fromStdString(FOCVersion::information().shortVersion);
    m_nib.startVersion->setText(QStringLiteral("Version ") + version);
    m_nib.joinVersion->setText(QStringLiteral("Version ") + version);
    m_nib.finishVersion->setText(version);
    static const char* const tips[MyDocumentNib::PageCount] = {"BAR_TAB_USERS", "BAR_TAB_CHAT",
                                                                "BAR_TAB_DESKTOPSHARING", "WINDOW_TAB_INFORMATION"};
    for (int at = 0; at < MyDocumentNib::PageCount; ++at)
        m_nib.pageButton[at]->setToolTip(localizedText(tips[at]));
    m_nib.joinSessionConnectionStatus->hide();
    m_nib.joinMessage->clear();
    m_nib.joinMessage->hide();

    connect(m_nib.startConferenceButton, &QPushButton::clicked, this, [this] { navigateToCreateConferenceView(); });
    connect(m_nib.startSupportButton, &QPushButton::clicked, this, [this] { navigateToCreateSupportView(); });
    connect(m_nib.startJoinButton, &QPushButton::clicked, this, [this] { navigateToJoinConferenceView(); });
    connect(m_nib.startPlannedConferences, &QPushButton::clicked, this,
            [this] { navigateToCreateConferencePlannerView(); });
    connect(m_nib.startRemoteManagerBtn, &QPushButton::clicked, this, [this] { clickedOnStartRemoteManager(); });
    connect(m_nib.backButton, &QPushButton::clicked, this, [this] { navigateToStartScreen(); });
    connect(m_nib.thePlannedConferences, &PlannedConferences::backToStartPage, this,
            [this] { navigateToStartScreen(); });
    connect(m_nib.sessionQuitButton, &QPushButton::clicked, this, [this] { close(); });
    connect(m_nib.joinSessionButton, &QPushButton::clicked, this, [this] { clickedOnConnectSession(); });
    connect(m_nib.joinSessionCancelButton, &QPushButton::clicked, this,
            [this] { clickedOnCancelConnectingToSession(); });

    verifyDefaultMainWindowSize();
    applySessionTypes();
}

void MyDocument::applySessionTypes()
{
    const bool conference = m_settings->isConferenceAllowed();
    const bool support = m_settings->isSupportAllowed();
    const bool planning = m_settings->isConferencePlanningAllowed();
    m_nib.backButton->setVisible(conference || support);
    m_nib.sessionQuitButton->setVisible(!conference && !support);
    if (!conference && !support)
        navigateToJoinConferenceView();
    else
        layoutStartViewWithConferenceButton_supportButton_planningButton(conference, support, planning);
    m_nib.startPlannedConferences->setEnabled(true);
}

}  // namespace FSpace::Client
