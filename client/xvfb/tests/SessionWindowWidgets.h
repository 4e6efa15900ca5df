// The session window as a person meets it after scripts/run: a document
// joins kmo_loopback_server, run as a process with the run profile, first
// (so it moderates), under Xvfb with openbox. On each page the controls show
// their whole texts inside the side bar, in the fonts their neighbours use;
// the monitor page shows what is shared; the dial-in group offers the
// profile's places, the one of the person's country chosen; and the side bar
// goes back to the screen's right edge when the remote view closes. A
// program instantiates the cases for one screen size (one X server and one
// application a program).

#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AbstractSessionController.h"
#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "FFLocalizedText.h"
#include "FOCClient.h"
#include "FOCDesktopSharing.h"
#include "FOCSession.h"
#include "FOCSettings.h"
#include "LoopbackServerProcess.h"
#include "MainWindowLayout.h"
#include "MonitorController.h"
#include "MonitorSelectionView.h"
#include "MyDocument.h"
#include "PeerProcess.h"
#include "PermissionDialogController.h"
#include "PlatMainLoopQt.h"
#include "PlatUserDefaults.h"
#include "RoundedTextField.h"
#include "SideBarCommunicationController.h"
#include "SideBarInfoController.h"
#include "SideBarOnScreen.h"
#include "SideBarSharingController.h"

namespace kmo_session_window_widgets {

using namespace FSpace;
using namespace FSpace::Client;
using namespace kmo_side_bar_screen;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;
using FSpace::Testing::LoopbackServerProcess;
using FSpace::Testing::readFile;

// The screen a program's cases run on.
template <int W, int H>
struct Screen {
    static constexpr int width = W;
    static constexpr int height = H;
    static std::string name() { return std::to_string(W) + "x" + std::to_string(H); }
};

inline std::string shipped(const char* key) { return FFLocalizedText::shared()->stringForKey(key); }

inline std::string describe(const QRect& r)
{
    std::ostringstream out;
    out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    return out.str();
}

// The 8-connected shapes of pixels darker than mid grey that the last
// screenshot shows inside rect (global), as their bounding boxes.
inline std::vector<QRect> darkShapes(const FSpace::Testing::XvfbSession& x, const QRect& rect)
{
    const auto dark = [&](int px, int py) {
        const unsigned rgb = x.pixel(px, py);
        return qGray(int(rgb >> 16 & 0xFF), int(rgb >> 8 & 0xFF), int(rgb & 0xFF)) < 128;
    };
    std::vector<bool> seen(size_t(rect.width()) * size_t(rect.height()), false);
    const auto index = [&](int px, int py) { return size_t(py - rect.top()) * size_t(rect.width()) + size_t(px - rect.left()); };
    std::vector<QRect> shapes;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x0 = rect.left(); x0 <= rect.right(); ++x0) {
            if (seen[index(x0, y)] || !dark(x0, y))
                continue;
            QRect box(x0, y, 1, 1);
            std::vector<QPoint> open{{x0, y}};
            seen[index(x0, y)] = true;
            while (!open.empty()) {
                const QPoint p = open.back();
                open.pop_back();
                box = box.united(QRect(p, QSize(1, 1)));
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const QPoint n(p.x() + dx, p.y() + dy);
                        if (!rect.contains(n) || seen[index(n.x(), n.y())] || !dark(n.x(), n.y()))
                            continue;
                        seen[index(n.x(), n.y())] = true;
                        open.push_back(n);
                    }
            }
            shapes.push_back(box);
        }
    return shapes;
}

template <class S>
class SessionWindowWidgets : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_x = new QtOnXvfb;
        s_x->xvfb.setScreenSize(S::width, S::height);
        s_x->start(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        // Each session's controller makes its desktop sharing, as the
        // program's do.
        FOCDesktopSharing::registerAsAdapter();
    }
    static void TearDownTestSuite()
    {
        delete s_x;
        s_x = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_x->started) << s_x->xvfb.logs();
        ASSERT_EQ(s_x->xvfb.width(), S::width);
        ASSERT_TRUE(server.start(dir.file("server.txt"))) << server.lines() << readFile(dir.file("server.txt"));
        iv = std::make_unique<FSpace::Testing::ScopedEnv>("KMO_PACKAGER_IV", server.iv().c_str());
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        Platform::PlatUserDefaults::setStandardFolder(dir.path());
        // The monitor tab's view, as the program registers it.
        MonitorSelectionView::registerWithMonitorController();
        const std::string config = server.moduleConfig();
        settings = FOCSettings::fromData(config.data(), config.size());
        ASSERT_FALSE(settings.isNull());

        ClientCommandLine commandLine;
        commandLine.sessionId = std::to_string(LoopbackServerProcess::Session);
        commandLine.sessionClientName = "Ann Lee";
        document = std::make_unique<MyDocument>(commandLine);
        document->useSettings(settings);
        document->checkForAutoStartAction();
        ASSERT_TRUE(processEventsUntil([&] {
            const std::shared_ptr<FOCSession> session = this->session();
            return session && session->isOnline() && document->viewingMode() == 2 && document->isVisible();
        })) << "the session window did not show\n" << server.lines();
        // The first joiner moderates: the group menus are its own.
        ASSERT_TRUE(processEventsUntil([&] {
            const auto local = session()->getLocalClient();
            return local && local->isMaster();
        }));
        ASSERT_TRUE(processEventsUntil([&] { return atTheBorder(); })) << describe(document->frameGeometry());
        // The held profile turns every tab on.
        ASSERT_TRUE(processEventsUntil([&] { return everyProfileTabShown(*document); }))
            << "every tab the run profile turns on is in the side bar";
    }
    void TearDown() override
    {
        if (document)
            document->close();
        document.reset();
        EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        processPendingEvents();
        loop.reset();
        MonitorController::setSelectionViewCreator(nullptr);
        Platform::PlatUserDefaults::setStandardFolder("");
        server.process().stop();
    }

    std::shared_ptr<FOCSession> session() const
    {
        return document->sessionController() ? document->sessionController()->getSession() : nullptr;
    }
    QRect area() const { return document->screen()->availableGeometry(); }
    // The side bar alone, its frame at the work area's right edge and as tall as it.
    bool atTheBorder() const
    {
        const QRect frame = document->frameGeometry();
        return frame.right() == area().right() && frame.top() == area().top() && frame.height() == area().height() &&
               document->width() == int(MainWindowLayout::SideBarWidth);
    }
    void show(MyDocumentWidgets::Page page, SideBarGroupId group, const char* name)
    {
        showPage(*document, page, group, name);
    }
    QWidget* viewportOf(SideBarGroupId group) const
    {
        return sideBarGroup(document->widgets().groups, group)->scrollView()->viewport();
    }
    template <class T = QWidget>
    T* named(const char* name) const
    {
        return document->findChild<T*>(QString::fromLatin1(name));
    }
    // Where a control is wrong: outside its tab, outside the page's view,
    // or narrower than its whole text needs.
    std::string controlProblems(QWidget* control, QWidget* tab, QWidget* viewport) const
    {
        std::ostringstream problems;
        const std::string name = control->objectName().toStdString();
        const QRect own(control->mapTo(tab, QPoint(0, 0)), control->size());
        if (!tab->rect().contains(own))
            problems << name << " at " << describe(own) << " is outside its tab of " << tab->width() << "; ";
        const QRect shown(control->mapTo(viewport, QPoint(0, 0)), control->size());
        if (!viewport->rect().contains(shown))
            problems << name << " at " << describe(shown) << " is outside the page's view of " << viewport->width()
                     << "; ";
        if (control->width() < control->sizeHint().width())
            problems << name << " is " << control->width() << " wide, its text needs " << control->sizeHint().width()
                     << "; ";
        return problems.str();
    }

    static inline QtOnXvfb* s_x = nullptr;
    FSpace::Testing::TempDir dir{"kmo-session-widgets"};
    LoopbackServerProcess server;
    // The person's locale: Germany, German.
    FSpace::Testing::ScopedEnv locale{"LC_ALL", "de_DE.UTF-8"};
    std::unique_ptr<FSpace::Testing::ScopedEnv> iv;
    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    FRef<FOCSettings> settings;
    std::unique_ptr<MyDocument> document;
};

TYPED_TEST_SUITE_P(SessionWindowWidgets);

// The own-camera tab in the side bar, under the page's scroll bar as well:
// the camera menu, the quality menu and the send toggle each inside the tab
// and the view, each as wide as its text.
TYPED_TEST_P(SessionWindowWidgets, TheOwnCameraControlsShowTheirWholeTextsInsideTheTab)
{
    this->show(MyDocumentWidgets::Chat, SideBarGroupId::Communication, "chat");
    ASSERT_FALSE(this->HasFatalFailure());
    QWidget* tab = this->document->widgets().groups.communication->myVideoTabData->ContentView();
    ASSERT_TRUE(tab->isVisible());
    auto* quality = this->template named<QComboBox>("quality_settings");
    ASSERT_NE(quality, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return quality->isVisible(); })) << "quality choice not allowed";
    ASSERT_EQ(quality->currentText().toStdString(), shipped("WEBCAM_QUALITY_NORMAL"));
    QWidget* viewport = this->viewportOf(SideBarGroupId::Communication);
    std::string problems;
    for (const char* name : {"input_camera", "quality_settings", "videoActivateButton"}) {
        QWidget* control = this->named(name);
        ASSERT_NE(control, nullptr) << name;
        if (control->isVisible())
            problems += this->controlProblems(control, tab, viewport);
    }
    EXPECT_EQ(problems, "");
    expectOnScreen(this->s_x->xvfb, "session-widgets-camera-" + TypeParam::name(),
                   [&](QImage* diff) -> std::string {
                       const ScreenComparison compared =
                           compareWithScreen(*tab, QRect(viewport->mapToGlobal(QPoint(0, 0)), viewport->size()),
                                             this->s_x->xvfb);
                       if (diff && !compared.band.isNull())
                           *diff = compared.band;
                       return compared.differing == 0 ? std::string()
                                                      : std::to_string(compared.differing) + " pixels differ";
                   });
}

// The menu buttons in the captions of the active and passive lists: on the
// screen each shows one arrow, whole inside the button, and the button lies
// inside its list's box.
TYPED_TEST_P(SessionWindowWidgets, EachGroupMenuButtonShowsOneWholeArrow)
{
    this->show(MyDocumentWidgets::Users, SideBarGroupId::Management, "participants");
    ASSERT_FALSE(this->HasFatalFailure());
    std::vector<QToolButton*> buttons;
    for (const char* box : {"activeUserBox", "passiveUserBox"}) {
        QWidget* owner = this->named(box);
        ASSERT_NE(owner, nullptr) << box;
        auto* button = owner->findChild<QToolButton*>(QStringLiteral("titleMenuButton"));
        ASSERT_NE(button, nullptr) << box;
        ASSERT_TRUE(processEventsUntil([&] { return button->isVisible(); })) << box << ": the moderator's menu";
        EXPECT_TRUE(owner->rect().contains(QRect(button->mapTo(owner, QPoint(0, 0)), button->size())))
            << box << ": the button at " << describe(button->geometry()) << " in " << describe(owner->rect());
        buttons.push_back(button);
    }
    expectOnScreen(this->s_x->xvfb, "session-widgets-participants-" + TypeParam::name(),
                   [&](QImage*) -> std::string {
                       std::ostringstream problems;
                       for (QToolButton* button : buttons) {
                           const QRect rect(button->mapToGlobal(QPoint(0, 0)), button->size());
                           const std::vector<QRect> shapes = darkShapes(this->s_x->xvfb, rect);
                           const std::string box = button->parentWidget()->objectName().toStdString();
                           if (shapes.size() != 1) {
                               problems << box << ": " << shapes.size() << " shapes in the button at "
                                        << describe(rect) << "; ";
                           } else if (!rect.adjusted(1, 1, -1, -1).contains(shapes[0])) {
                               problems << box << ": the arrow at " << describe(shapes[0])
                                        << " touches the edge of the button at " << describe(rect) << "; ";
                           }
                       }
                       return problems.str();
                   });
}

// The chat's receiver label and pop-up in one small font, smaller than the
// message field's, as the dial-in group's captions are; the label whole.
TYPED_TEST_P(SessionWindowWidgets, TheChatsReceiverLabelIsInThePopUpsSmallFont)
{
    this->show(MyDocumentWidgets::Chat, SideBarGroupId::Communication, "chat");
    ASSERT_FALSE(this->HasFatalFailure());
    auto* label = this->template named<QLabel>("sendToLabel");
    auto* receivers = this->template named<QComboBox>("sendOptions");
    auto* field = this->document->template findChild<RoundedTextField*>();
    auto* caption = this->template named<QLabel>("localeLabel");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(receivers, nullptr);
    ASSERT_NE(field, nullptr);
    ASSERT_NE(caption, nullptr);
    ASSERT_TRUE(label->isVisible());
    const double size = QFontInfo(label->font()).pointSizeF();
    EXPECT_EQ(size, QFontInfo(receivers->font()).pointSizeF());
    EXPECT_EQ(size, QFontInfo(caption->font()).pointSizeF());
    EXPECT_LT(size, QFontInfo(field->font()).pointSizeF());
    EXPECT_EQ(label->text().toStdString(), shipped("CHAT_RECEIVER"));
    EXPECT_EQ(this->controlProblems(receivers, label->parentWidget(), this->viewportOf(SideBarGroupId::Communication)), "");
}

// The monitor page on a screen of one monitor. While the document shares
// nothing and views nothing, the tab shows no pop-up (nothing to choose);
// once it presents its screen, the view fills the tab, its monitor pop-up
// shows the one monitor, chosen and fixed, and its quality pop-up the three
// qualities, one chosen, each pop-up in its half of the view with its whole
// text.
TYPED_TEST_P(SessionWindowWidgets, TheMonitorPageShowsTheSharedMonitorAndTheQualities)
{
    this->show(MyDocumentWidgets::DesktopSharing, SideBarGroupId::Sharing, "sharing");
    ASSERT_FALSE(this->HasFatalFailure());
    QWidget* tab = this->document->widgets().groups.sharing->monitorTabData->ContentView();
    QWidget* view = this->named("MonitorSelectionView");
    auto* monitors = this->template named<QComboBox>("_monitorPopUp");
    auto* qualities = this->template named<QComboBox>("_qualityPopUp");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(monitors, nullptr);
    ASSERT_NE(qualities, nullptr);
    // What the tab leaves of a pop-up on the screen.
    const auto shownOf = [&](QWidget* popUp) {
        return QRect(popUp->mapTo(tab, QPoint(0, 0)), popUp->size()).intersected(tab->rect());
    };
    EXPECT_TRUE(processEventsUntil([&] { return shownOf(monitors).height() <= 1 && shownOf(qualities).height() <= 1; }))
        << "nothing shared: the pop-ups show " << describe(shownOf(monitors)) << " and "
        << describe(shownOf(qualities)) << " of the tab";

    // The moderator presents: the access dialog asks, and all is shared.
    auto* presenter = this->template named<QComboBox>("user_screen");
    ASSERT_NE(presenter, nullptr);
    const int own = int(this->session()->getLocalClientId());
    ASSERT_TRUE(processEventsUntil([&] { return presenter->findData(own) >= 0 && presenter->isEnabled(); }));
    const int item = presenter->findData(own);
    presenter->setCurrentIndex(item);
    Q_EMIT presenter->activated(item);
    PermissionDialogController& dialog = *this->document->permissionDialog();
    ASSERT_TRUE(processEventsUntil([&] { return dialog.numberOfRows() > 0 && dialog.permissionControl->isVisible(); }))
        << "no access request";
    dialog.shareAllClicked();

    ASSERT_TRUE(processEventsUntil([&] { return monitors->count() == 1 && qualities->count() == 3; }))
        << monitors->count() << " monitors, " << qualities->count() << " qualities";
    EXPECT_EQ(monitors->currentText().toStdString(), shipped("MONITOR_MONITOR") + " 1");
    EXPECT_FALSE(monitors->isEnabled()) << "the one monitor is the shared one";
    std::vector<std::string> titles;
    for (int i = 0; i < qualities->count(); ++i)
        titles.push_back(qualities->itemText(i).toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{shipped("DESKTOPCTRL_CBO_COLORNORMAL"),
                                                 shipped("DESKTOPCTRL_CBO_COLORHIGH"),
                                                 shipped("DESKTOPCTRL_CBO_LOSSLESS")}));
    EXPECT_GE(qualities->currentIndex(), 0);
    EXPECT_TRUE(qualities->isEnabled()) << "a sharer chooses its quality";
    ASSERT_TRUE(processEventsUntil([&] { return view->width() == tab->width() && tab->height() >= view->height(); }))
        << "the view at " << describe(view->geometry()) << " in a tab of " << describe(tab->rect());
    // Each pop-up in its half: the view's inset is 6.
    const int inset = 6;
    const QRect halves[] = {QRect(inset, inset, view->width() / 2 - 4 * inset, monitors->height()),
                            QRect(view->width() / 2 + inset, inset, view->width() / 2 - 4 * inset, qualities->height())};
    EXPECT_EQ(describe(monitors->geometry()), describe(halves[0]));
    EXPECT_EQ(describe(qualities->geometry()), describe(halves[1]));
    for (QComboBox* popUp : {monitors, qualities}) {
        EXPECT_EQ(describe(shownOf(popUp)), describe(QRect(popUp->mapTo(tab, QPoint(0, 0)), popUp->size())))
            << popUp->objectName().toStdString() << " is cut by the tab";
        EXPECT_GE(popUp->width(), popUp->sizeHint().width()) << popUp->objectName().toStdString() << ": its text is cut";
    }
}

// The dial-in group with the run profile's entries: each a place, the one
// of the person's country and language chosen, with its number and costs.
TYPED_TEST_P(SessionWindowWidgets, TheDialInGroupOffersTheProfilesPlacesWithThePersonsOneChosen)
{
    this->show(MyDocumentWidgets::Information, SideBarGroupId::Information, "information");
    ASSERT_FALSE(this->HasFatalFailure());
    auto* places = this->template named<QComboBox>("localeOptions");
    auto* number = this->template named<QLabel>("numberValue");
    auto* costs = this->template named<QLabel>("costValue");
    ASSERT_NE(places, nullptr);
    ASSERT_NE(number, nullptr);
    ASSERT_NE(costs, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return places->count() > 0; })) << "no dial-in entries";
    std::vector<std::string> titles;
    for (int i = 0; i < places->count(); ++i)
        titles.push_back(places->itemText(i).toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"English (United States)", "Deutsch (Deutschland)"}));
    EXPECT_EQ(places->currentText().toStdString(), "Deutsch (Deutschland)");
    EXPECT_EQ(number->text().toStdString(), "+49 30 555 0100");
    EXPECT_EQ(costs->text().toStdString(), "0,09 \xE2\x82\xAC/min");
    EXPECT_TRUE(places->isVisible());
}

// The remote view takes the work area and closes again: the side bar is back
// alone at the area's right edge, as tall as the area.
TYPED_TEST_P(SessionWindowWidgets, TheSideBarGoesBackToTheRightEdgeWhenTheRemoteViewCloses)
{
    this->document->showRemoteViewer();
    ASSERT_TRUE(processEventsUntil([&] {
        const QRect frame = this->document->frameGeometry();
        return frame.left() == this->area().left() && frame.right() == this->area().right();
    })) << describe(this->document->frameGeometry()) << " in " << describe(this->area());
    this->document->hideRemoteViewer();
    EXPECT_TRUE(processEventsUntil([&] { return this->atTheBorder(); }))
        << describe(this->document->frameGeometry()) << " content " << this->document->width() << " in "
        << describe(this->area());
}

REGISTER_TYPED_TEST_SUITE_P(SessionWindowWidgets,
                            TheOwnCameraControlsShowTheirWholeTextsInsideTheTab,
                            EachGroupMenuButtonShowsOneWholeArrow,
                            TheChatsReceiverLabelIsInThePopUpsSmallFont,
                            TheMonitorPageShowsTheSharedMonitorAndTheQualities,
                            TheDialInGroupOffersTheProfilesPlacesWithThePersonsOneChosen,
                            TheSideBarGoesBackToTheRightEdgeWhenTheRemoteViewCloses);

}  // namespace kmo_session_window_widgets
