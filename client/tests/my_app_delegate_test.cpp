// The application delegate: the launch and termination paths over the open
// documents, and the menu-title translation.

#include "FDocumentController.h"
#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "MyAppDelegate.h"
#include "MyDocument.h"
#include "ClientTestKit.h"

#include "../../bridge/session/tests/settings_test_kit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <memory>

using namespace FSpace;
using FSpace::Client::FDocumentController;
using FSpace::Client::MyAppDelegate;
using FSpace::Client::MyDocument;

// A document of another kind: it answers the start-up call but is no
// MyDocument.
class OtherDocument : public QObject {
    Q_OBJECT
public:
    // Registers itself for exactly its own lifetime, so a document on the stack leaves the shared
    // list empty again for the next test.
    OtherDocument() { FDocumentController::sharedDocumentController().addDocument(this); }
    ~OtherDocument() override { FDocumentController::sharedDocumentController().removeDocument(this); }
    int autoStarts = 0;
public Q_SLOTS:
    // Being a slot, it can be called by name through the meta-object, the one way for a delegate
    // that does not know this class.
    void checkForAutoStartAction() { ++autoStarts; }
};

namespace {

// Builds a language file around the given key pairs and parses it. The language source is set to
// English just for the parsing and reset afterwards, so the returned texts must already have
// settled on their language by then.
std::unique_ptr<FFLocalizedText> englishTexts(const std::string& pairs)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LanguageFile>\n<Language langKey=\"\"/>\n"
        + pairs + "</LanguageFile>\n";
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
    auto texts = FFLocalizedText::fromData(xml.data(), xml.size());
    FFLocalizedText::setPreferredLanguagesSource(nullptr);
    return texts;
}

class MyAppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Client::Testing::qtTestApp();
        // The document controller is shared by the whole process. A document left over from
        // another test would change the counts and which document is last, so the test stops here.
        ASSERT_TRUE(FDocumentController::sharedDocumentController().documents().isEmpty());
    }
};

TEST_F(MyAppDelegateTest, LaunchWithoutADocumentOnlyCounts)
{
    Testing::LogCapture log;
    MyAppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(log.count("MyDocument count: 0"), 1u);
    // One line break in total means that the count was the only thing logged.
    EXPECT_EQ(log.count("\n"), 1u) << log.text();
}

TEST_F(MyAppDelegateTest, LaunchStartsTheLastDocumentsAutomatics)
{
    OtherDocument first;
    // Documents are listed in the order they are made, so this one is the last and the only one
    // whose start-up call is expected.
    OtherDocument last;
    Testing::LogCapture log;
    MyAppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(log.contains("MyDocument count: 2"));
    EXPECT_EQ(first.autoStarts, 0);
    EXPECT_EQ(last.autoStarts, 1);
}

TEST_F(MyAppDelegateTest, TerminationTellsAndClosesOnlyMyDocuments)
{
    OtherDocument other;
    auto* mine = new MyDocument;
    // Without this the close would delete the document, and the checks after it would read freed
    // memory. The test therefore deletes it itself at the end.
    mine->setAttribute(Qt::WA_DeleteOnClose, false);
    // Shown first, so that being invisible afterwards really is an effect of the close.
    mine->show();
    Testing::LogCapture log;
    MyAppDelegate delegate;
    delegate.applicationWillTerminate();

    const std::string text = log.text();
    const size_t received = text.find("Received applicationWillTerminate notification");
    const size_t told = text.find("Document: Application will terminate");
    ASSERT_NE(received, std::string::npos);
    ASSERT_NE(told, std::string::npos);
    // The notification has to be logged before any document is told, so the positions in the text
    // are compared.
    EXPECT_LT(received, told);
    EXPECT_EQ(log.count("Document: Application will terminate"), 1u);
    EXPECT_TRUE(mine->isEndingWithApplication());
    EXPECT_TRUE(mine->isClosed());
    EXPECT_FALSE(mine->isVisible());
    // The other document is still open and was never asked anything.
    EXPECT_EQ(FDocumentController::sharedDocumentController().documents(), QList<QObject*>{&other});
    EXPECT_EQ(other.autoStarts, 0);
    delete mine;
}

TEST_F(MyAppDelegateTest, TheApplicationOutlivesItsLastWindow)
{
    EXPECT_FALSE(MyAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(MyAppDelegateTest, MenuMapHoldsTwentyThreeTitles)
{
    const auto& map = MyAppDelegate::mapWithKalmoMenuItems();
    EXPECT_EQ(map.size(), 23u);
    // A sample of the rows; the size check above covers the number of entries. Reading with at()
    // makes a missing title fail instead of passing as an empty key.
    const std::pair<const char*, const char*> rows[] = {
        {"New Session", "WINDOW_TAB_NEWSESSION"},
        {"Participant list", "BAR_TAB_USERS"},
        {"Protocol/Log", "WINDOW_INFO_BTN_TRANSFERLOG"},
        {"Elevate Remote Control Rights", "MAC_RC_ELEVATION_MNU"},
    };
    for (const auto& [title, key] : rows)
        EXPECT_EQ(map.at(title), key) << title;
}

TEST_F(MyAppDelegateTest, TitlesComeFromTheMapElseTheSystemTexts)
{
    // Holds the system texts for this test in a folder of its own and has to live until the last
    // lookup.
    kmo_settings_test::TemporaryRoot root;
    kmo_settings_test::writeFile(root.resourcesFolder() + "/en.lproj/Localizable.strings",
                                 "\"Quit Kalmo\" = \"End Kalmo now\";\n\"Kalmo\" = \"Kalmo Desk\";\n"
                                 "\"Invite\" = \"system invite\";\n");
    auto texts = englishTexts("<KeyPair key=\"WINDOW_TAB_NEWSESSION\" value=\"Start a Kalmo session\"/>\n"
                              "<KeyPair key=\"PLANNER_BTN_INVITE\" value=\"\"/>\n");
    const auto& map = MyAppDelegate::mapWithKalmoMenuItems();
    // Without a custom name the texts keep "Kalmo"; with one, the name is put in its place. An
    // expected value of nullopt means that there is no translation to apply.
    struct Case {
        const char* title;
        std::optional<std::string> custom;
        std::optional<std::string> expected;
    };
    // With "Acme Kalmo", "End Kalmo now" becomes "End Acme Kalmo now": the inserted name contains
    // the old one but is not replaced again. The title "Kalmo" has a system text, yet gives
    // nothing once a custom name is set. An unknown title gives nothing either way.
    const Case cases[] = {
        {"New Session", std::nullopt, "Start a Kalmo session"},
        {"New Session", "Acme", "Start a Acme session"},
        // An empty language text falls back to the system text of the title.
        {"Invite", std::nullopt, "system invite"},
        {"Quit Kalmo", std::nullopt, "End Kalmo now"},
        {"Quit Kalmo", "Acme Kalmo", "End Acme Kalmo now"},
        {"Kalmo", std::nullopt, "Kalmo Desk"},
        {"Kalmo", "Acme", std::nullopt},
        {"Unknown", std::nullopt, std::nullopt},
        {"Unknown", "Acme", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MyAppDelegate::localizedMenuTitle(c.title, map, c.custom, *texts), c.expected)
            << c.title << " / " << c.custom.value_or("-");
}

TEST_F(MyAppDelegateTest, MenusAreTranslatedDownToSubmenusSkippingSeparators)
{
    auto texts = englishTexts("<KeyPair key=\"BAR_TAB_SESSION\" value=\"Meeting\"/>\n"
                              "<KeyPair key=\"WINDOW_TAB_NEWSESSION\" value=\"New meeting\"/>\n"
                              "<KeyPair key=\"BAR_TAB_USERS\" value=\"People\"/>\n"
                              "<KeyPair key=\"UM_USER_DEL\" value=\"Remove person\"/>\n");
    QMenuBar bar;
    QMenu* session = bar.addMenu("Session");
    QAction* create = session->addAction("New Session");
    QAction* separator = session->addSeparator();
    // The separator gets a title that the map does translate, as the submenu below shows. Keeping
    // its text therefore proves that it was skipped, not that its title was unknown.
    separator->setText("Participants");
    QMenu* people = session->addMenu("Participants");
    QAction* remove = people->addAction("Remove Participant");
    QAction* plain = people->addAction("Not in the map");

    // No custom name is passed, so the texts are applied as they stand.
    MyAppDelegate::localizeMenuBar(&bar, MyAppDelegate::mapWithKalmoMenuItems(), std::nullopt, *texts);
    EXPECT_EQ(session->title(), "Meeting");
    EXPECT_EQ(create->text(), "New meeting");
    EXPECT_EQ(separator->text(), "Participants");
    EXPECT_EQ(people->title(), "People");
    // This item sits one level down, so its new text shows that the translation goes into submenus
    // as well as renaming them.
    EXPECT_EQ(remove->text(), "Remove person");
    // A title without a translation keeps its text instead of being emptied.
    EXPECT_EQ(plain->text(), "Not in the map");
}

}  // namespace

#include "my_app_delegate_test.moc"
