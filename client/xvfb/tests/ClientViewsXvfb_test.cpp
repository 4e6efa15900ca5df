// The planner, the monitor view and the chat on a real X display (Xvfb with
// openbox): what the server shows equals each one's own rendering, pixel
// for pixel; the planner's invitation reaches the desktop's mail handler
// with its subject and body whole, and a clicked chat link as a peer sent
// it. The notification panel has a screen of its own size in its own suite.

#include <gtest/gtest.h>

#include <QTableView>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ChatContentItem.h"
#include "ChatController.h"
#include "ChatTextView.h"
#include "FComSettingsFile.h"
#include "FOCReservation.h"
#include "FOCSession.h"
#include "FOCChat.h"
#include "FOCMonitor.h"
#include "FOCWindowManager.h"
#include "FWinDIBSurface.h"
#include "MonitorSelectionView.h"
#include "ModalSheet.h"
#include "PlannedConferences.h"
#include "PlatMainLoopQt.h"
#include "SideBarOnScreen.h"
#include "UrlRecorder.h"
#include "bridge_test_kit.h"

namespace {

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::processEventsUntil;
using kmo_side_bar_screen::compareWithScreen;

std::shared_ptr<FOCReservation> planned(const wchar_t* name, std::time_t begin, int minutes)
{
    FComSession::ReservationType r;
    FGUID id;
    id.generate();
    r.guidReservation = id;
    r.strName = name;
    r.strComments = L"agenda";
    r.strUsername = L"alice";
    r.dtBegin = coreTime(std::chrono::system_clock::from_time_t(begin));
    r.dtEnd = coreTime(std::chrono::system_clock::from_time_t(begin + minutes * 60));
    return std::make_shared<FOCReservation>(r, nullptr);
}

// A chat pane of its own size in a window of its own.
struct ChatOnScreen {
    explicit ChatOnScreen(const char* title)
    {
        item.setWindowTitle(title);
        item.resize(253, 320);
        controller.fullChatArea = &item;
        controller.awakeFromNib();
    }
    ChatContentItem item;
    ChatController controller;
};

class ClientViewsOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_x = new kmo_side_bar_screen::QtOnXvfb;
        s_started = s_x->start(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        if (s_started)
            s_loop = new PlatMainLoopQt::Installed;
    }
    static void TearDownTestSuite()
    {
        delete s_loop;
        delete s_x;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << s_x->xvfb.logs(); }

    // Waits until the screen shows the widget as it paints itself.
    static bool onScreenAsPainted(QWidget& widget, std::string* problem)
    {
        kmo_side_bar_screen::ScreenComparison result;
        const bool same = processEventsUntil([&] {
            if (!s_x->xvfb.screenshot())
                return false;
            const QRect screen(0, 0, s_x->xvfb.width(), s_x->xvfb.height());
            result = compareWithScreen(widget, screen, s_x->xvfb);
            return !result.rect.isEmpty() && result.differing == 0;
        });
        *problem = std::to_string(result.differing) + " pixels differ at (" + std::to_string(result.rect.x()) + ", " +
                   std::to_string(result.rect.y()) + ")";
        return same;
    }

    static kmo_side_bar_screen::QtOnXvfb* s_x;
    static PlatMainLoopQt::Installed* s_loop;
    static bool s_started;
};

kmo_side_bar_screen::QtOnXvfb* ClientViewsOnX::s_x = nullptr;
PlatMainLoopQt::Installed* ClientViewsOnX::s_loop = nullptr;
bool ClientViewsOnX::s_started = false;

TEST_F(ClientViewsOnX, ThePlannerWithThreeReservationsIsOnScreenAsItPaints)
{
    QWidget page;
    page.setWindowTitle("KalmoDesk planner test");
    page.resize(560, 420);
    auto* planner = new PlannedConferences(&page);
    const std::time_t now = std::time(nullptr);
    planner->addReservation(planned(L"Board", now + 2 * 86400, 60));
    planner->addReservation(planned(L"Review", now + 86400, 30));
    planner->addReservation(planned(L"Kick-off", now + 3 * 86400, 90));
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, 60000));
    ASSERT_TRUE(processEventsUntil([&] { return planner->rowCount() == 3; }));
    planner->theConferencesTableView->selectRow(1);
    std::string problem;
    EXPECT_TRUE(onScreenAsPainted(page, &problem)) << problem;
}

// Three local monitors and the virtual desktop, the second shared, its
// thumbnail shown: the monitor view is on screen as it paints.
TEST_F(ClientViewsOnX, TheMonitorViewWithItsThumbnailIsOnScreenAsItPaints)
{
    QWidget window;
    window.setWindowTitle("KalmoDesk monitor view test");
    window.resize(253, 220);
    auto* view = new MonitorSelectionView(&window);
    view->setFrame(FOCRect{0, 0, 253, 220});
    const FWinRect area(0, 0, 1279, 1023);
    view->setMonitors({FOCMonitor(7, area, false), FOCMonitor(3, area, false), FOCMonitor(0, area, true),
                       FOCMonitor(9, area, false)},
                      3, 1 | 2);
    view->showQualitySelectionControl();
    // Four pixels: red, green, blue, white, scaled smoothly.
    auto* pixels = new unsigned char[16]{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    view->updateMonitorThumb(FRef<FWinDIBSurface>(new FWinDIBSurface(2, 2, 32, pixels, true)));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 60000));
    std::string problem;
    EXPECT_TRUE(onScreenAsPainted(window, &problem)) << problem;
}

// Two peers' public and private messages under their headers, one with a
// link: the chat is on screen as it paints.
TEST_F(ClientViewsOnX, TheChatWithHeadersIsOnScreenAsItPaints)
{
    ChatOnScreen chat("KalmoDesk chat test");
    const auto start = std::chrono::system_clock::now();
    const struct {
        const char* text;
        int type;
        int sender;
        const char* name;
    } messages[] = {
        {"Good morning, the agenda is ready.", ChatMessage::ReceivedByAll, 2, "Ann"},
        {"Notes at https://example.org/notes", ChatMessage::ReceivedByAll, 2, "Ann"},
        {"Can you share your second screen?", ChatMessage::ReceivedPrivate, 3, "Ben"},
        {"Sure, one moment.", ChatMessage::ReceivedByAll, 4, "Cleo"},
    };
    int n = 0;
    for (const auto& m : messages) {
        auto message = std::make_shared<ChatMessage>(m.text, m.type, m.sender, m.name);
        message->setTimeStamp(start + std::chrono::seconds(n++));
        chat.controller.appendChatItemMainThread(message);
    }
    chat.item.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chat.item, 60000));
    std::string problem;
    EXPECT_TRUE(onScreenAsPainted(chat.item, &problem)) << problem;
}

// A click on a peer's https link hands it whole to the desktop's opener; the
// javascript: text beside it is no link, and a click there opens nothing.
TEST_F(ClientViewsOnX, AClickOnAChatLinkReachesTheDesktopsOpenerAndAScriptTextIsNoLink)
{
    FSpace::Testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready()) << recorder.folder();
    ChatOnScreen chat("KalmoDesk chat link test");
    const char* link = "https://example.org/a?b=1&c=2#x";
    chat.controller.appendChatItemMainThread(std::make_shared<ChatMessage>(
        std::string("javascript:alert(1) or ") + link, ChatMessage::ReceivedByAll, 2, "Ann"));
    chat.item.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chat.item, 60000));
    ChatTextView* view = chat.item.chatOutput;
    // A point inside the first characters of text in the history.
    const auto inside = [&](const char* text) {
        const QTextCursor found = view->document()->find(QString::fromUtf8(text));
        QTextCursor at(view->document());
        at.setPosition(found.selectionStart() + 2);
        return view->cursorRect(at).center();
    };
    const QPoint script = inside("javascript:");
    const QPoint web = inside(link);
    EXPECT_EQ(view->anchorAt(script), QString());
    ASSERT_EQ(view->anchorAt(web), QString::fromUtf8(link));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, script);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, web);
    ASSERT_TRUE(recorder.waitForUrls(1)) << recorder.folder();
    EXPECT_EQ(recorder.urls(), std::vector<std::string>{link});
}

// The conference's name carries "&" and "#", which a whole-link escape would
// leave to cut the mail: the recorded URL decodes to the whole texts.
TEST_F(ClientViewsOnX, AnInvitationReachesTheMailHandlerWithItsSubjectAndBodyWhole)
{
    FSpace::Testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready()) << recorder.folder();
    const FRef<FOCSettings> settings = kmo_bridge_test::fixtureSettings();
    ASSERT_FALSE(settings.isNull());
    const auto session = FOCSession::sessionAsMaster("moderator", "", settings, FOCWindowManager::windowManagerFor({}),
                                                     FComSettingsFile::SessionConference, "");
    ASSERT_TRUE(session);
    QWidget page;
    page.resize(560, 420);
    auto* planner = new PlannedConferences(&page);
    planner->set_session(session);
    planner->inviteToConference(planned(L"Plans & #2", std::time(nullptr) + 86400, 45));
    ASSERT_TRUE(recorder.waitForUrls(1)) << recorder.folder();
    const std::string url = recorder.urls().front();
    const std::smatch parts = [&] {
        std::smatch m;
        std::regex_match(url, m, std::regex("mailto:\\?Subject=([^&]*)&Body=([^&]*)"));
        return m;
    }();
    ASSERT_EQ(parts.size(), 3u) << url;
    const QString subject = QUrl::fromPercentEncoding(QByteArray::fromStdString(parts[1].str()));
    const QString body = QUrl::fromPercentEncoding(QByteArray::fromStdString(parts[2].str()));
    // The subject goes as the language file has it; the body is filled.
    EXPECT_EQ(subject, localizedText("PLANNER_MAILSUBJECT")) << url;
    EXPECT_TRUE(body.startsWith("You are invited to the session \"Plans & #2\" on ")) << body.toStdString();
    EXPECT_NE(body.indexOf("(45 minutes). agenda"), -1) << body.toStdString();
    planner->set_session(nullptr);
    session->closeSession(false);
    EXPECT_TRUE(FOCSession::waitForClosedSessions(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
}

}  // namespace
