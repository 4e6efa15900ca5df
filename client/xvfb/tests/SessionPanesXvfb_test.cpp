// The session panes of a moderator's window in a meeting with two real peers
// (ThreeClients), under Xvfb and openbox: the invitation button's mail link
// goes through Qt's desktop services and the real xdg-open to the URL
// recorder, and reads back, as a mail program parses it, as the subject and
// body the session composed; the participants, chat and information pages
// are kept as screenshots, and each pane shown on them is on the screen as
// it paints itself.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>
#include <QUrlQuery>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ActiveUsers.h"
#include "ChatContentItem.h"
#include "ExpandableContentItem.h"
#include "ExpandableTabElement.h"
#include "ExpandableTabItem.h"
#include "FOCChat.h"
#include "LoopbackSessionMeetings.h"
#include "ModeratorUsers.h"
#include "PassiveUsers.h"
#include "SideBarOnScreen.h"
#include "ThreeClients.h"
#include "UrlRecorder.h"
#include "UserController.h"
#include "XvfbSession.h"

namespace {

using namespace FSpace;
using namespace FSpace::Client;
using namespace kmo_side_bar_screen;
using FSpace::Client::Testing::processEventsUntil;

// The invitation's texts, added to the shipped language file: "&", "#",
// "ä" and line breaks in the subject, the body and the links, which hold
// no "%1" so that each stays as written.
const char* const kSubject = "Q&A #7 f\xC3\xBCr das Team";
const char* const kClientUrl = "https://get.kalmo.example/join?lang=de&src=mail#start";
const char* const kWebClientUrl = "https://web.kalmo.example/?a=1&b=2#now";
const char* const kInfoUrl = "https://info.kalmo.example/s?x=1&y=#top";
const char* const kBodyTemplate = "Hallo,\nbitte kommt zur Sitzung %1 (Kennwort: %2).\n"
                                  "Programm: [clienturl]\nIm Browser: [webclienturl]\n"
                                  "Info: [sessioninfourl]\nGr\xC3\xBC\xC3\x9F" "e & bis gleich #1";

std::string xmlAttribute(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

// The shipped language file with the invitation's keys added.
std::string writeLanguageFile(const std::string& path)
{
    std::ifstream in(KMO_SOURCE_DIR "/bridge/session/resources/language.xml", std::ios::binary);
    std::stringstream shipped;
    shipped << in.rdbuf();
    std::string text = shipped.str();
    const size_t end = text.rfind("</LanguageFile>");
    if (end == std::string::npos)
        return {};
    std::string added;
    const std::pair<const char*, std::string> keys[] = {
        {"VIEWER_INVITATION_SUBJECT", kSubject},  {"VIEWER_INVITATION_BODY", kBodyTemplate},
        {"INVITATION_URL_CLIENT", kClientUrl},    {"INVITATION_URL_WEBCLIENT", kWebClientUrl},
        {"INVITATION_URL_SESSIONINFO", kInfoUrl},
    };
    for (const auto& [key, value] : keys)
        added += "  <KeyPair key=\"" + std::string(key) + "\" value=\"" + xmlAttribute(value) + "\"/>\n";
    text.insert(end, added);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// The pages kept as screenshots, with the group each shows.
struct PageGroup {
    MyDocumentWidgets::Page page;
    SideBarGroupId group;
    const char* name;
};
const PageGroup kPages[] = {
    {MyDocumentWidgets::Users, SideBarGroupId::Management, "participants"},
    {MyDocumentWidgets::Chat, SideBarGroupId::Communication, "chat"},
    {MyDocumentWidgets::Information, SideBarGroupId::Information, "information"},
};

class SessionPanesUnderX : public FSpace::Testing::ThreeClients {
protected:
    static void SetUpTestSuite()
    {
        s_x = new QtOnXvfb;
        s_language = writeLanguageFile(s_x->folder.file("language.xml"));
        s_x->start(s_language);
    }
    static void TearDownTestSuite()
    {
        delete s_x;
        s_x = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_x->started) << s_x->xvfb.logs();
        ASSERT_FALSE(s_language.empty());
        ASSERT_EQ(FFLocalizedText::shared()->stringForKey("VIEWER_INVITATION_BODY"), kBodyTemplate);
        ThreeClients::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        settings->getSettingsClass().flagConferenceFnSendInvitationMaster = true;
        // No links from the server: the language file's links are used.
        FSpace::Server::LoopbackSessionMeetings::JoinScript script;
        script.clientUrl.clear();
        script.webclientUrl.clear();
        script.sessioninfoUrl.clear();
        room.meetings.setJoinScript(script);
    }

    UserController& pane() { return *document->widgets().groups.users; }

    // The meeting with the document as moderator, its window shown with
    // every side-bar tab on, and the pane listing all three.
    void openAndShow()
    {
        open(Role::Moderator);
        ASSERT_FALSE(HasFatalFailure());
        document->setWindowTitle(QStringLiteral("KalmoDesk panes test"));
        document->resize(900, 900);
        document->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(document.get(), 60000));
        slots.setEcho(true);
        for (const ProfileSetting& setting : everyTabProfile())
            ASSERT_TRUE(slots.writeAs(documentLink, settingSlot(setting.name, setting.on)));
        ASSERT_TRUE(processEventsUntil([&] { return everyProfileTabShown(*document); }))
            << "every tab the profile turns on is in the side bar";
        UserController& users = pane();
        ASSERT_TRUE(processEventsUntil([&] {
            return users.the_moderator_users->numberOfUsers() + users.the_active_users->numberOfUsers() +
                       users.the_passive_users->numberOfUsers() ==
                   3;
        }));
    }

    // What is wrong with the page now: each pane (the content of a tab that
    // is shown and open) against the screen inside the side bar's view.
    // compared: the panes compared.
    std::string panesProblems(SideBarGroupId id, QImage* diff, std::vector<std::string>* compared)
    {
        ResizeableScrollViewSubViewsController* group = sideBarGroup(document->widgets().groups, id);
        QWidget* viewport = group->scrollView()->viewport();
        const QRect viewportOnScreen(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
        std::ostringstream problems;
        std::vector<QImage> bands;
        compared->clear();
        for (ExpandableTabElement* element : group->subViews()) {
            auto* content = qobject_cast<ExpandableContentItem*>(element->ContentView());
            if (content == nullptr || !content->isVisible() || content->hideContent() || content->height() == 0)
                continue;
            const std::string name = element->TabView()->objectName().toStdString();
            const ScreenComparison result = compareWithScreen(*content, viewportOnScreen, s_x->xvfb);
            if (result.rect.isEmpty())
                continue;
            compared->push_back(name);
            if (result.differing != 0) {
                problems << name << ": " << result.differing << " of " << result.rect.width() * result.rect.height()
                         << " pixels differ from the screen at (" << result.rect.x() << ", " << result.rect.y()
                         << "); ";
                bands.push_back(result.band);
            }
        }
        if (diff != nullptr && !bands.empty())
            *diff = stackBands(bands);
        return problems.str();
    }

    static QtOnXvfb* s_x;
    static std::string s_language;
    const size_t documentLink = 0;  // the document opens the meeting on the first link
};

QtOnXvfb* SessionPanesUnderX::s_x = nullptr;
std::string SessionPanesUnderX::s_language;

TEST_F(SessionPanesUnderX, TheInvitationReachesTheMailHandlerWithSubjectAndBodyWhole)
{
    FSpace::Testing::UrlRecorder recorder;
    ASSERT_TRUE(recorder.ready()) << recorder.folder();
    openAndShow();
    ASSERT_FALSE(HasFatalFailure());
    showPage(*document, MyDocumentWidgets::Users, SideBarGroupId::Management, "participants");
    ASSERT_FALSE(HasFatalFailure());
    auto* invite = document->findChild<QPushButton*>(QStringLiteral("invite_users"));
    ASSERT_NE(invite, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return invite->isVisible(); })) << "the invitation button is shown";

    QTest::mouseClick(invite, Qt::LeftButton);
    ASSERT_TRUE(recorder.waitForUrls(1)) << recorder.folder();
    const std::vector<std::string> urls = recorder.urls();
    ASSERT_EQ(urls.size(), 1u);

    // The mail program's reading: a mailto URL whose query holds the two
    // fields, nothing cut off into a fragment or a third field.
    const QUrl url(QString::fromStdString(urls[0]), QUrl::StrictMode);
    ASSERT_TRUE(url.isValid()) << urls[0] << ": " << url.errorString().toStdString();
    EXPECT_EQ(url.scheme().toStdString(), "mailto");
    EXPECT_FALSE(url.hasFragment()) << urls[0];
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    ASSERT_EQ(items.size(), 2) << urls[0];
    EXPECT_EQ(items[0].first.toStdString(), "Subject");
    EXPECT_EQ(items[1].first.toStdString(), "Body");

    // The body as the session composes it from the template: its number
    // and password, and the links as written.
    const auto held = room.meetings.session(number);
    ASSERT_TRUE(held.has_value());
    std::string body = replaced(kBodyTemplate, "%1", std::to_string(number));
    body = replaced(body, "%2", FSpace::Testing::narrowOf(held->password.c_str()));
    body = replaced(body, "[clienturl]", kClientUrl);
    body = replaced(body, "[webclienturl]", kWebClientUrl);
    body = replaced(body, "[sessioninfourl]", kInfoUrl);
    EXPECT_EQ(items[0].second.toStdString(), kSubject);
    EXPECT_EQ(items[1].second.toStdString(), body);
}

TEST_F(SessionPanesUnderX, ThreePagesAreKeptAndEachPaneIsOnTheScreenAsItPaints)
{
    openAndShow();
    ASSERT_FALSE(HasFatalFailure());
    // Something in the chat: a public message and a private one to the document.
    auto* chat = document->findChild<ChatContentItem*>();
    ASSERT_NE(chat, nullptr);
    bob().controller->getChatAdapter()->sendText_toUser("Hallo zusammen", 0);
    carol().controller->getChatAdapter()->sendText_toUser("Nur f\xC3\xBCr Ann", ownId);
    ASSERT_TRUE(processEventsUntil([&] {
        const QString text = chat->chatOutput->toPlainText();
        return text.contains(QStringLiteral("Hallo zusammen")) && text.contains(QString::fromUtf8("Nur f\xC3\xBCr Ann"));
    })) << chat->chatOutput->toPlainText().toStdString();

    // The pane each page must show among those compared.
    const char* const required[] = {"userTabHeader", "chatTabHeader", "sessionTabHeader"};
    for (size_t i = 0; i < std::size(kPages); ++i) {
        const PageGroup& page = kPages[i];
        SCOPED_TRACE(page.name);
        showPage(*document, page.page, page.group, page.name);
        ASSERT_FALSE(HasFatalFailure());
        if (page.page == MyDocumentWidgets::Users) {
            // The side bar sized the pane after its first rebuild.
            UserController& users = pane();
            for (QWidget* box : {users.sharingRemoteBox, users.moderatorUserBox, users.activeUserBox,
                                 users.passiveUserBox, users.invitationBox})
                EXPECT_EQ(box->width(), users.fullUserArea->width()) << box->objectName().toStdString();
        }
        std::vector<std::string> compared;
        expectOnScreen(
            s_x->xvfb, std::string("session-panes-") + page.name,
            [&](QImage* diff) { return panesProblems(page.group, diff, &compared); });
        EXPECT_NE(std::find(compared.begin(), compared.end(), required[i]), compared.end())
            << "the page's pane was not on the screen";
    }
}

}  // namespace
