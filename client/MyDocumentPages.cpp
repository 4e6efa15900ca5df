// MyDocument: the window's pages and the moves between them.
#include "MyDocument.h"

#include "AbstractSessionController.h"
#include "CNSLog.h"
#include "FFDrawnImages.h"
#include "FOCVersion.h"
#include "MainWindowLayout.h"
#include "ModalSheet.h"
#include "PlannedConferences.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SbRectQt.h"

#include <QGuiApplication>
#include <QBrush>
#include <QLabel>
#include <QPalette>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QToolBar>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace FSpace::Client {

// Moves the main window between its stacked start, form, finish and planner pages and resets the
// shared widgets on the way. awakePages sets the texts, wires the buttons and ends in
// applySessionTypes, which lays out the start page or opens the join form directly. Creating and
// joining share one form, so both moves set its fields and m_sessionShouldJoin anew.
// m_conferencePlannerActive and m_remoteManagerStarting remember the chosen route, and
// navigateToStartScreen clears both. The start, form and finish moves fix the window at the
// content size, while showPlanner lifts the upper limit.
void MyDocument::selectMainTabViewWithIndex(int index)
{
    m_widgets.windowPages->setCurrentIndex(index);
}

int MyDocument::selectedPageIndex() const
{
    return m_widgets.windowPages->currentIndex();
}

std::string MyDocument::defaultUserName()
{
    // getpwuid_r keeps the strings of the entry in this buffer, so it must live until the name is
    // copied. If a record does not fit, the call returns an error and loginName() is used.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        std::string full = found->pw_gecos ? found->pw_gecos : "";
        // Only the part before the first comma is the name: "Full Name,Room 5" gives "Full Name".
        // Without a comma find returns npos and substr keeps everything; ",Room 5" gives an empty
        // name and falls through to loginName().
        full = full.substr(0, full.find(','));
        if (!full.empty())
            return full;
    }
    return loginName();
}

// Replaces whatever the name field held from an earlier visit. A name from the command line wins
// over the account's, and an empty result leaves the field alone.
void MyDocument::setDefaultUserName()
{
    const std::string name = m_commandLine.sessionClientName ? *m_commandLine.sessionClientName : defaultUserName();
    if (!name.empty())
        m_widgets.joinSessionClientName->setText(QString::fromStdString(name));
}

// Enabling matters as much as showing, because navigateToJoinConferenceView() both disables and
// hides the field; shown alone it would take no input.
void MyDocument::showPasswordTextField()
{
    m_widgets.joinSessionPassword->setEnabled(true);
    m_widgets.joinSessionPassword->show();
    m_widgets.joinSessionPasswordLabel->show();
}

void MyDocument::hideSessionIdTextField()
{
    m_widgets.joinSessionId->hide();
    m_widgets.joinSessionIdLabel->hide();
}

void MyDocument::navigateToCreateConferenceView()
{
    m_conferencePlannerActive = false;
    selectMainTabViewWithIndex(MyDocumentWidgets::FormIndex);
    m_widgets.joinSessionId->setEnabled(false);
    m_widgets.joinSessionClientName->setFocus();
    m_sessionShouldJoin = false;
    m_sessionCreateType = 3;
    setDefaultUserName();
    m_widgets.joinErrorMessage->clear();
    m_widgets.joinErrorHint->clear();
    m_widgets.joinSessionButton->setText(localizedText("VIEWERCLIENT_BTN_START"));
    m_widgets.joinSessionTitle->setText(localizedText("WINDOW_MASTER_BTN_CONFERENCE"));
    m_widgets.joinSessionPassword->setEnabled(true);
    m_widgets.joinSessionPassword->hide();
    m_widgets.joinSessionPasswordLabel->hide();
    hideSessionIdTextField();
    verifyDefaultMainWindowSize();
}

// The conference set-up has to run first: it writes its own create type and title, which would
// otherwise overwrite the support values.
void MyDocument::navigateToCreateSupportView()
{
    navigateToCreateConferenceView();
    m_sessionCreateType = 1;
    m_widgets.joinSessionTitle->setText(localizedText("WINDOW_MASTER_BTN_SUPPORT"));
}

// The password field stays hidden and disabled here until showPasswordTextField() brings it back.
// Without a session ID on the command line, the ID field keeps its earlier text.
void MyDocument::navigateToJoinConferenceView()
{
    m_conferencePlannerActive = false;
    selectMainTabViewWithIndex(MyDocumentWidgets::FormIndex);
    m_widgets.joinSessionId->setEnabled(true);
    m_widgets.joinSessionId->show();
    m_widgets.joinSessionIdLabel->show();
    m_widgets.joinSessionId->setFocus();
    m_sessionShouldJoin = true;
    setDefaultUserName();
    if (m_commandLine.sessionId)
        m_widgets.joinSessionId->setText(QString::fromStdString(*m_commandLine.sessionId));
    m_widgets.joinErrorMessage->clear();
    m_widgets.joinSessionButton->setText(localizedText("VIEWERCLIENT_BTN_START"));
    m_widgets.joinSessionTitle->clear();
    m_widgets.joinMessage->setText(localizedText("VIEWERCLIENT_LBL_STARTINFO"));
    m_widgets.joinMessage->show();
    m_widgets.joinErrorHint->hide();
    m_widgets.joinErrorMessage->hide();
    m_widgets.joinSessionPassword->setEnabled(false);
    m_widgets.joinSessionPassword->hide();
    m_widgets.joinSessionPasswordLabel->hide();
    verifyDefaultMainWindowSize();
}

void MyDocument::navigateToCreateConferencePlannerView()
{
    navigateToCreateConferenceView();
    // Set after the form move, which clears this flag, and before connecting, so that it already
    // holds when clickedOnConnectSession() runs.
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
        // Needs the flag as the planner route left it, so the reset further down must not move
        // above this test.
        if (m_conferencePlannerActive)
            removeSession();
    }
    m_conferencePlannerActive = false;
    m_remoteManagerStarting = false;
    selectMainTabViewWithIndex(MyDocumentWidgets::StartIndex);
    verifyDefaultMainWindowSize();
}

// Equal minimum and maximum sizes keep the user from resizing the window. This also undoes the
// larger frame showPlanner() may have set.
void MyDocument::verifyDefaultMainWindowSize()
{
    using L = MainWindowLayout;
    const QSize content{int(L::ContentWidth), int(L::ContentHeight)};
    setMinimumSize(content);
    setMaximumSize(content);
    if (size() != content)
        resize(content);
}

// Collects the candidate areas and leaves the choice to chooseDisplayArea(). Available geometry
// excludes space the system reserves, such as the menu bar. A missing screen leaves its optional
// empty.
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
    m_widgets.finishText->setText(localizedText("ENDDIALOG_LBL_ENDINFO"));
    m_widgets.finishText->show();
    for (ResizeableScrollViewSubViewsController* group : m_widgets.groups.all())
        group->closeHUDPanels();
    selectMainTabViewWithIndex(MyDocumentWidgets::FinishIndex);
    m_widgets.remoteToolbar->hide();
    removeWindowButtons(*this);
    setWindowTitle(QString());
    verifyDefaultMainWindowSize();
    // The size is already fixed, so only the corner of the computed frame is used. A null
    // rectangle, zero wide and zero high, leaves the window in place.
    const QRect frame = toQRect(finishFrame(toSbRect(getMaxDisplayBounds())));
    if (!frame.isNull())
        move(frame.topLeft());
}

void MyDocument::showPlanner()
{
    selectMainTabViewWithIndex(MyDocumentWidgets::PlannerIndex);
    m_widgets.thePlannedConferences->set_session(m_sessionController ? m_sessionController->getSession() : nullptr);
    m_widgets.thePlannedConferences->preparePlanner();
    const SbRect area = toSbRect(getMaxDisplayBounds());
    const SbRect frame = plannerFrame(toSbRect(geometry()), area);
    // Must precede setGeometry(), because Qt limits the new geometry to the maximum size. With the
    // fixed content size still in force the window could not grow for the planner.
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setGeometry(toQRect(frame));
}

void MyDocument::layoutStartViewWithConferenceButton_supportButton_planningButton(bool conference, bool support,
                                                                                  bool planning)
{
    StartPageView& view = *m_widgets.startView;
    const StartPageLayout layout = layoutStartView(
        conference, support, planning,
        {view.designedFrame(m_widgets.startJoinButton).height, view.designedFrame(m_widgets.startConferenceButton).height,
         view.designedFrame(m_widgets.startSupportButton).height});
    m_widgets.startConferenceButton->setVisible(layout.conferenceShown);
    m_widgets.startSupportButton->setVisible(layout.supportShown);
    m_widgets.startPlannedConferences->setVisible(layout.plannedShown);
    m_widgets.startViewSeparatorLine->setVisible(layout.separatorShown);
    const auto move = [&view](QWidget* child, const std::optional<double>& y) {
        if (y)
            view.moveTo(child, *y);
    };
    move(m_widgets.startConferenceButton, layout.conferenceY);
    move(m_widgets.startSupportButton, layout.supportY);
    move(m_widgets.startPlannedConferences, layout.plannedY);
    move(m_widgets.startJoinButton, layout.joinY);
    if (layout.separatorCentreY)
        view.moveTo(m_widgets.startViewSeparatorLine,
                    *layout.separatorCentreY - view.designedFrame(m_widgets.startViewSeparatorLine).height / 2);
}

// Needs the widgets built beforehand and must run once: a second run would connect the buttons
// again, and one click would then act twice.
void MyDocument::awakePages()
{
    const auto title = [](const char* key) { return QStringLiteral("  ") + localizedText(key); };
    m_widgets.startConferenceButton->setText(title("WINDOW_MAC_START_BTN_CONFERENCE_START"));
    m_widgets.startSupportButton->setText(title("WINDOW_MAC_START_BTN_SUPPORT_START"));
    m_widgets.startRemoteManagerBtn->setText(title("BAR_QUICK_BTN_REMOTED"));
    // The window's text table titles the join and planned-conferences buttons.
    m_widgets.joinSessionCancelButton->setText(localizedText("MESSAGEBOX_CANCEL"));
    m_widgets.backButton->setText(localizedText("WINDOW_MAC_START_BTN_BACK"));
    m_widgets.sessionQuitButton->setText(localizedText("WINDOW_MAC_START_BTN_QUIT"));
    m_widgets.joinSessionIdLabel->setText(localizedText("VIEWERCLIENT_LBL_SESSIONID"));
    m_widgets.joinSessionPasswordLabel->setText(localizedText("VIEWERCLIENT_LBL_PASSWORD"));
    // This label has no member, so it is found by the object name buildPages gives it. If the
    // names differ, the label silently stays untitled.
    if (auto* nameLabel = findChild<QLabel*>(QStringLiteral("joinSessionClientNameLabel")))
        nameLabel->setText(localizedText("VIEWERCLIENT_LBL_NAME"));
    const QString version = QString::fromStdString(FOCVersion::information().shortVersion);
    m_widgets.startVersion->setText(QStringLiteral("Version ") + version);
    m_widgets.joinVersion->setText(QStringLiteral("Version ") + version);
    m_widgets.plannerVersion->setText(QStringLiteral("Version ") + version);
    QPalette band = m_widgets.confPlannerLogoBG->palette();
    band.setBrush(QPalette::Window, QBrush(FFDrawnImages::imageNamed(QStringLiteral("SplashBG"), QStringLiteral("png"))));
    m_widgets.confPlannerLogoBG->setPalette(band);
    m_widgets.finishVersion->setText(version);
    // The keys follow the order of pageButton. The array is sized by PageCount, so raising that
    // count without adding keys would hand null keys to the loop.
    static const char* const tips[MyDocumentWidgets::PageCount] = {"BAR_TAB_USERS", "BAR_TAB_CHAT",
                                                                "BAR_TAB_DESKTOPSHARING", "WINDOW_TAB_INFORMATION"};
    for (int at = 0; at < MyDocumentWidgets::PageCount; ++at)
        m_widgets.pageButton[at]->setToolTip(localizedText(tips[at]));
    m_widgets.joinSessionConnectionStatus->hide();
    m_widgets.joinMessage->clear();
    m_widgets.joinMessage->hide();

    connect(m_widgets.startConferenceButton, &QPushButton::clicked, this, [this] { navigateToCreateConferenceView(); });
    connect(m_widgets.startSupportButton, &QPushButton::clicked, this, [this] { navigateToCreateSupportView(); });
    connect(m_widgets.startJoinButton, &QPushButton::clicked, this, [this] { navigateToJoinConferenceView(); });
    connect(m_widgets.startPlannedConferences, &QPushButton::clicked, this,
            [this] { navigateToCreateConferencePlannerView(); });
    connect(m_widgets.startRemoteManagerBtn, &QPushButton::clicked, this, [this] { clickedOnStartRemoteManager(); });
    connect(m_widgets.backButton, &QPushButton::clicked, this, [this] { navigateToStartScreen(); });
    connect(m_widgets.thePlannedConferences, &PlannedConferences::backToStartPage, this,
            [this] { navigateToStartScreen(); });
    connect(m_widgets.sessionQuitButton, &QPushButton::clicked, this, [this] { close(); });
    connect(m_widgets.joinSessionButton, &QPushButton::clicked, this, [this] { clickedOnConnectSession(); });
    connect(m_widgets.joinSessionCancelButton, &QPushButton::clicked, this,
            [this] { clickedOnCancelConnectingToSession(); });

    verifyDefaultMainWindowSize();
    // Has to come after the joinMessage reset above: if no session may be created, this opens the
    // join form, which fills and shows that message.
    applySessionTypes();
}

// The back and quit buttons exclude each other. If neither conference nor support is allowed,
// there is nothing to go back to: quit is shown, the join form opens, and the planning setting has
// no effect on the layout.
void MyDocument::applySessionTypes()
{
    const bool conference = m_settings->isConferenceAllowed();
    const bool support = m_settings->isSupportAllowed();
    const bool planning = m_settings->isConferencePlanningAllowed();
    m_widgets.backButton->setVisible(conference || support);
    m_widgets.sessionQuitButton->setVisible(!conference && !support);
    if (!conference && !support)
        navigateToJoinConferenceView();
    else
        layoutStartViewWithConferenceButton_supportButton_planningButton(conference, support, planning);
    m_widgets.startPlannedConferences->setEnabled(true);
}

}  // namespace FSpace::Client
