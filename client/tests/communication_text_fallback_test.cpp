// The chat pane and the file board with a language file that lacks their
// texts: the chat's header shows "(private)" for the private tag and "?" for
// a sender without a name, and the file board's alerts show the English
// sentences. A program of its own, since the process's language file is
// chosen once.

#include "ChatContentItem.h"
#include "ChatController.h"
#include "FOCChat.h"
#include "PeerProcess.h"
#include "file_board_kit.h"

#include <QTextEdit>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

using namespace FSpace;
using namespace FSpace::Client;

namespace {

// Only a tab title: every text of the two panes is missing.
constexpr const char* kLanguage = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LanguageFile>\n"
                                  "  <Language langKey=\"\"/>\n"
                                  "  <KeyPair key=\"BAR_TAB_CHAT\" value=\"Unterhaltung\"/>\n</LanguageFile>\n";

class CommunicationTextFallback : public kmo_file_board::FileBoardWindow {
protected:
    std::string languageFile() const override
    {
        static FSpace::Testing::TempDir dir("kmo-comm-lang");
        const std::string file = dir.file("language.xml");
        std::ofstream(file) << kLanguage;
        return file;
    }
    void SetUp() override
    {
        // The header's time is local: UTC makes it known.
        setenv("TZ", "UTC0", 1);
        tzset();
        FileBoardWindow::SetUp();
        ASSERT_EQ(FFLocalizedText::shared()->stringForKey("BAR_TAB_CHAT"), "Unterhaltung")
            << "the language file of this program was not the one read";
        for (const char* key : {"CHAT_PRIVATEMSG", "FILEBOARD_LBL_NOTAVAILABLE", "FILEBOARD_ERROR_NO_FILENAMES_PASTED"})
            ASSERT_EQ(FFLocalizedText::shared()->stringForKey(key), "") << key;
    }
};

TEST_F(CommunicationTextFallback, ChatHeadersShowTheEnglishPrivateTagAndAQuestionMarkForNoName)
{
    ChatContentItem item;
    ChatController controller;
    controller.fullChatArea = &item;
    controller.awakeFromNib();
    // Each message opens a block: another sender, another kind or over two
    // minutes later. 1,700,000,000 s is 22:13:20 UTC.
    struct Case {
        const char* name;
        int type;
        int after;  // seconds
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"bob", ChatMessage::ReceivedPrivate, 0, "psst", " bob (private) \t22:13\npsst\n"},
        {"", ChatMessage::ReceivedByAll, 130, "who?", " ? \t22:15\nwho?\n"},
        {"", ChatMessage::OwnPrivate, 260, "me", " ? (private) \t22:17\nme\n"},
        {"ann\tlee", ChatMessage::ReceivedByAll, 390, "hi", " ann  lee \t22:19\nhi\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        auto message = std::make_shared<ChatMessage>(c.text, c.type, 5, c.name);
        message->setTimeStamp(std::chrono::system_clock::from_time_t(1'700'000'000) + std::chrono::seconds(c.after));
        controller.appendChatItemMainThread(message);
        expected += c.shown;
        EXPECT_EQ(item.chatOutput->toPlainText().toStdString(), expected) << c.shown;
    }
}

TEST_F(CommunicationTextFallback, FileBoardAlertsShowTheEnglishSentences)
{
    struct Case {
        const char* what;
        std::function<void(QMimeData&)> fill;
        const char* alert;
    };
    const Case cases[] = {
        {"three files",
         [this](QMimeData& data) {
             data.setUrls({QUrl::fromLocalFile(file("a")), QUrl::fromLocalFile(file("b")),
                           QUrl::fromLocalFile(file("c"))});
         },
         "File transfer is not available in this client."},
        {"text", [](QMimeData& data) { data.setText(QStringLiteral("a.txt")); }, "Only files can be uploaded"},
        {"a web address", [](QMimeData& data) { data.setUrls({QUrl(QStringLiteral("https://example.org/a"))}); },
         "Only files can be uploaded"},
    };
    for (const Case& c : cases) {
        QMimeData data;
        c.fill(data);
        EXPECT_FALSE(drop(data, Qt::MoveAction)) << c.what;
        EXPECT_EQ(alertText().toStdString(), c.alert) << c.what;
        EXPECT_TRUE(noFurtherAlert()) << c.what;
    }
}

}  // namespace
