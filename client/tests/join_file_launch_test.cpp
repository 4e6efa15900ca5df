// A client started with neither a session number nor an invitation in its
// name joins from the invitation file beside its language file, once per
// file date, against the loopback session server.
#include "JoinFile.h"
#include "MyDocument.h"
#include "PeerProcess.h"
#include "document_join_kit.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <filesystem>

using namespace FSpace;
using FSpace::Client::MyDocument;
using FSpace::Client::Testing::processEventsUntil;

namespace {

// The language file in use lies in a folder of this run's own, where the
// invitation file goes.
Testing::TempDir& languageFolder()
{
    static Testing::TempDir folder("kmo-join-file-language");
    static const bool copied = [] {
        std::filesystem::copy_file(KMO_SOURCE_DIR "/bridge/session/resources/language.xml",
                                   folder.file("language.xml"));
        return true;
    }();
    (void)copied;
    return folder;
}

// An invitation text for a session number: the number and its check digits.
std::string invitationFor(int number)
{
    const std::string text = std::to_string(number);
    unsigned sum = 63;
    for (unsigned char c : text)
        sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", sum % 256);
    return text + digits;
}

class JoinFileLaunch : public kmo_client_test::DocumentJoinTest {
protected:
    JoinFileLaunch() : DocumentJoinTest(languageFolder().file("language.xml")) {}

    void SetUp() override
    {
        DocumentJoinTest::SetUp();
        ASSERT_TRUE(m_data.ok());
        ASSERT_EQ(FFLocalizedText::shared()->path(), languageFolder().file("language.xml"));
    }
    void TearDown() override
    {
        std::filesystem::remove(joinFile());
        DocumentJoinTest::TearDown();
    }
    std::string joinFile() const { return languageFolder().file("joinv2.txt"); }
    std::string record() const { return m_data.file("Kalmo/AutoJoin.plist"); }
    std::optional<int64_t> recordedDate() const
    {
        const std::string text = Testing::readFile(record());
        return Client::parseAutoJoinRecord(text.data(), text.size(), nullptr);
    }
    // A client started without options; every question it asks is counted
    // and refused.
    std::unique_ptr<MyDocument> launch(const Client::DocumentTiming& timing = {})
    {
        auto document = std::make_unique<MyDocument>(Client::ClientCommandLine{});
        document->setTiming(timing);
        document->setQuitHandler([this] { ++quits; });
        document->setPreLoginMode(false);
        document->useSettings(settings);
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [this] {
            if (auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                if (alert->objectName() == "confirmationAlert") {
                    ++questions;
                    alert->findChild<QPushButton*>("rejectButton")->click();
                }
            }
        });
        watch.start();
        document->checkForAutoStartAction();
        log.routeHere();
        return document;
    }
    static bool firstFileItemsHidden(const MyDocument& document)
    {
        const QList<QAction*> items = document.menus().file->actions();
        return items.size() >= 3 && !items[0]->isVisible() && !items[1]->isVisible() && items[2]->isVisible();
    }

    Testing::TempDir m_data{"kmo-join-file-data"};
    Testing::ScopedEnv m_xdg{"XDG_DATA_HOME", m_data.path().c_str()};
    int quits = 0;
    int questions = 0;
};

// The first start with a file joins the session it names and records the
// file's date; the next start with the same file neither asks nor joins.
// A record of another date (an earlier file) lets the file join again.
TEST_F(JoinFileLaunch, EachInvitationFileDateStartsOneJoin)
{
    number = room.meetings.openSession(L"");
    ASSERT_GT(number, 0);
    ASSERT_TRUE(Testing::writeFile(joinFile(), invitationFor(number)));
    const auto file = Client::readJoinFile(joinFile(), nullptr);
    ASSERT_TRUE(file);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) {
            ASSERT_TRUE(Testing::writeFile(record(), Client::autoJoinRecordText(file->date - 3600)));
            // The server side of the second join's link.
            kmo_bridge_test::addLink(room);
        }
        const bool joins = round != 1;
        const auto document = launch();
        EXPECT_EQ(questions, 0);
        EXPECT_EQ(recordedDate(), file->date);
        EXPECT_EQ(document->startedToJoin(), joins);
        EXPECT_EQ(firstFileItemsHidden(*document), joins);
        const size_t joined = round == 0 ? 1 : 2;
        if (joins) {
            ASSERT_TRUE(processEventsUntil([&] { return log.count(shownLine()) == joined; })) << log.text();
        } else {
            EXPECT_EQ(document->sessionController(), nullptr);
            EXPECT_EQ(document->selectedPageIndex(), Client::MyDocumentWidgets::StartIndex);
            EXPECT_EQ(log.count("was acted on before"), 1u) << log.text();
        }
        document->close();
    }
    EXPECT_EQ(log.count(shownLine()), 2u);
    EXPECT_EQ(quits, 0);
}

// With the user's confirmation required, a file the date check allows asks
// first (the refusal ends the client, without a join); one it refuses asks
// nothing. An empty file hides the two items but joins nothing.
TEST_F(JoinFileLaunch, TheConfirmationIsAskedOnlyForAFileThatWillJoin)
{
    settings->getSettingsClass().iREConfirmationTimeout = 30;
    Client::DocumentTiming timing;
    timing.quitAfterRefusedAccess = std::chrono::milliseconds(20);
    number = room.meetings.openSession(L"");
    ASSERT_TRUE(Testing::writeFile(joinFile(), invitationFor(number)));
    const auto asked = launch(timing);
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(asked->sessionController(), nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return quits == 1; }));
    asked->close();

    const auto again = launch();
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(again->sessionController(), nullptr);
    again->close();

    ASSERT_TRUE(Testing::writeFile(joinFile(), ""));
    ASSERT_TRUE(Testing::writeFile(record(), Client::autoJoinRecordText(1)));
    const auto empty = launch();
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(empty->startedToJoin());
    EXPECT_TRUE(firstFileItemsHidden(*empty));
    EXPECT_TRUE(log.contains("the invitation file is empty")) << log.text();
    empty->close();
}

// A file that is no UTF-8 text is not used (logged) and its date is not
// recorded; no file at all is no join.
TEST_F(JoinFileLaunch, AnUnusableFileJoinsNothing)
{
    ASSERT_TRUE(Testing::writeFile(joinFile(), "12345\xff"));
    const auto refused = launch();
    EXPECT_FALSE(refused->startedToJoin());
    EXPECT_FALSE(firstFileItemsHidden(*refused));
    EXPECT_FALSE(std::filesystem::exists(record()));
    EXPECT_TRUE(log.contains("invitation file not used")) << log.text();
    EXPECT_TRUE(log.contains("not UTF-8 text")) << log.text();
    refused->close();

    std::filesystem::remove(joinFile());
    const auto none = launch();
    EXPECT_FALSE(none->startedToJoin());
    EXPECT_TRUE(log.contains("no session to join")) << log.text();
    none->close();
    EXPECT_EQ(questions, 0);
}

}  // namespace
