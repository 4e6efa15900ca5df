// Every row of the client's text table, applied to a tree holding one control
// of the row's kind under the row's outlet name, shows the marker text of
// its key ("<key>:") with the row's prefix, colons removed where asked.

#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "MyAppDelegate.h"
#include "SessionLogText.h"
#include "ClientTestKit.h"
#include "UILanguagePreparation.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace FSpace;
using FSpace::Client::UILanguagePreparation;
using Kind = UILanguagePreparation::Kind;

namespace {

// The filter check box test tells its two fixture files apart by comparing pointers to these
// arrays, so both must stay single named objects and not become repeated literals.
const char kMarkers[] = KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml";
const char kMarkersNoFilter[] = KMO_SOURCE_DIR "/client/tests/fixtures/marker_language_no_filter.xml";

// Parses the XML with English as the one preferred language, so the result does not depend on the
// language settings of the machine running the test. The language source is shared by the whole
// process, hence it is set just for the parse and put back to nullptr straight after. The caller
// owns the returned texts.
std::unique_ptr<FFLocalizedText> englishTexts(const std::string& xml)
{
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
    auto texts = FFLocalizedText::fromData(xml.data(), xml.size());
    FFLocalizedText::setPreferredLanguagesSource(nullptr);
    return texts;
}

// Reads the whole file through the stream buffer, with line breaks kept as they are. A path that
// cannot be opened raises no error here: the result is an empty string, and the parse that follows
// has to show the failure.
std::string fileText(const char* path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// One control per row, of the kind its row sets, each named by its outlet.
struct Window {
    // Owns everything else in the struct through Qt's parent links, so the raw pointers below need
    // no delete and are valid as long as the Window lives.
    QWidget root;
    QMenu* menu = nullptr;
    QTreeWidget* table = nullptr;

    Window()
    {
        menu = new QMenu(&root);
        table = new QTreeWidget(&root);
        // Header rows are numbered from 0 in table order, so five columns give room for header
        // rows 0 to 4.
        table->setColumnCount(5);
        int column = 0;
        for (const auto& row : UILanguagePreparation::rows()) {
            const QString name = QString::fromLatin1(row.outlet);
            // The search goes through all descendants, including actions inside the menu and
            // objects under the table. If an outlet name came twice, the first row would decide
            // the kind of control and the second would share it.
            if (root.findChild<QObject*>(name))
                continue;
            QObject* made = nullptr;
            switch (row.kind) {
            case Kind::Title:
                // A title can belong to three sorts of control, told apart by the outlet's name.
                // The menu test comes first, so a name that holds "Menu" and also ends in "Window"
                // becomes an action. A name such as startJoinButton matches neither test and
                // becomes a push button.
                if (name.contains("_menu_") || name.contains("Menu"))
                    made = menu->addAction("nib title");
                else if (name.endsWith("Window"))
                    made = new QWidget(&root, Qt::Window);
                else
                    made = new QPushButton("nib title", &root);
                break;
            case Kind::TitleIfNotEmpty:
                // Starts with a title of its own, so a test can tell a text that was left alone
                // from one that was replaced.
                made = new QCheckBox("nib title", &root);
                break;
            case Kind::Value:
            case Kind::ValueWithoutColons:
                made = new QLabel("nib value", &root);
                break;
            case Kind::Panel:
                // A plain object is enough here, because the panel's title is read back from its
                // "panelTitle" property and not from a widget.
                made = new QObject(&root);
                break;
            case Kind::Header:
                made = new QObject(table);
                made->setProperty("column", column++);
                break;
            case Kind::Placeholder:
                made = new QLineEdit(&root);
                break;
            case Kind::Link:
                made = new QTextEdit(&root);
                break;
            }
            // Naming comes last because it is common to all kinds. A new kind needs its own case
            // above, as the pointer would still be null here.
            made->setObjectName(name);
        }
    }
};

// The counterpart of Window: reads the text back from the place where a control of this kind shows
// it. The casts after the button and action tests are not checked, so the outlet must be of the
// class that Window makes for the kind.
QString shown(QObject* outlet, Kind kind, QTreeWidget* table)
{
    switch (kind) {
    case Kind::Title:
    case Kind::TitleIfNotEmpty:
        // Buttons must be tried before the window title: a push button is a QWidget too, and its
        // window title would be empty. The cast to the abstract class covers push buttons and
        // check boxes alike.
        if (auto* button = qobject_cast<QAbstractButton*>(outlet))
            return button->text();
        if (auto* action = qobject_cast<QAction*>(outlet))
            return action->text();
        return qobject_cast<QWidget*>(outlet)->windowTitle();
    case Kind::Value:
    case Kind::ValueWithoutColons:
        return qobject_cast<QLabel*>(outlet)->text();
    case Kind::Panel:
        return outlet->property("panelTitle").toString();
    case Kind::Header:
        return table->headerItem()->text(outlet->property("column").toInt());
    case Kind::Placeholder:
        return qobject_cast<QLineEdit*>(outlet)->placeholderText();
    case Kind::Link:
        return qobject_cast<QTextEdit*>(outlet)->toPlainText();
    }
    return {};
}

class UILanguagePreparationTest : public ::testing::Test {
protected:
    // Qt needs an application object before the first widget is constructed, and every test here
    // builds widgets or shares this fixture.
    void SetUp() override { Client::Testing::qtTestApp(); }
};

TEST_F(UILanguagePreparationTest, EveryRowShowsItsKeysMarkerText)
{
    auto texts = englishTexts(fileText(kMarkers));
    ASSERT_TRUE(texts);
    Window window;
    const auto missing = UILanguagePreparation::apply({&window.root}, *texts);
    // The streamed part is evaluated just when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(missing.empty()) << missing.front();

    for (const auto& row : UILanguagePreparation::rows()) {
        QObject* outlet = window.root.findChild<QObject*>(QString::fromLatin1(row.outlet));
        ASSERT_TRUE(outlet) << row.outlet;
        // For the start screen's join button this gives two blanks, the key and a colon: "
        // WINDOW_MAC_START_BTN_JOINSESSION:". For a row without colons the removal below takes out
        // every colon, leaving the prefix and the bare key.
        QString expected = QString::fromLatin1(row.prefix) + QString::fromLatin1(row.key) + ":";
        if (row.kind == Kind::ValueWithoutColons)
            expected.remove(':');
        if (row.kind == Kind::Link)
            continue;  // checked on its own below
        EXPECT_EQ(shown(outlet, row.kind, window.table).toStdString(), expected.toStdString()) << row.outlet;
    }
}

TEST_F(UILanguagePreparationTest, TableHoldsEachOutletOnce)
{
    // Outlets go into a multiset so that a repeated name raises its count above 1. Keys go into a
    // plain set, since several controls may show the same text.
    std::multiset<std::string> outlets;
    std::set<std::string> keys;
    for (const auto& row : UILanguagePreparation::rows()) {
        outlets.insert(row.outlet);
        keys.insert(row.key);
    }
    for (const std::string& outlet : outlets)
        EXPECT_EQ(outlets.count(outlet), 1u) << outlet;
    // 14 tab titles with 13 panels, then 117 rows of the other tables.
    EXPECT_EQ(UILanguagePreparation::rows().size(), 144u);
    EXPECT_TRUE(keys.count("BAR_QUICK_BTN_WHITEBOARD"));
}

TEST_F(UILanguagePreparationTest, StartScreenButtonsBeginWithTwoBlanks)
{
    auto texts = englishTexts(fileText(kMarkers));
    QWidget root;
    auto* join = new QPushButton(&root);
    join->setObjectName("startJoinButton");
    auto* planned = new QPushButton(&root);
    planned->setObjectName("startPlannedConferences");
    // The tree holds two controls, so most rows find no outlet. The returned list is ignored on
    // purpose: the test looks at the prefix alone.
    UILanguagePreparation::apply({&root}, *texts);
    EXPECT_EQ(join->text(), "  WINDOW_MAC_START_BTN_JOINSESSION:");
    EXPECT_EQ(planned->text(), "  PLANNER_TAB_GEPLANT:");
}

TEST_F(UILanguagePreparationTest, AMissingKeyGivesAnEmptyTextAndOneLogLine)
{
    std::string xml = fileText(kMarkers);
    const std::string pair = "<KeyPair key=\"BAR_TAB_TELCO\" value=\"BAR_TAB_TELCO:\"/>";
    // The pair is removed from the text in memory, so its spelling must match the fixture exactly.
    // This check stops the test if it does not, as erase() throws when given npos.
    ASSERT_NE(xml.find(pair), std::string::npos);
    xml.erase(xml.find(pair), pair.size());
    auto texts = englishTexts(xml);
    QWidget root;
    auto* telco = new QLabel("nib value", &root);
    telco->setObjectName("telco_tab_title");
    // Starts after the texts are parsed, so the counts below are about applying them.
    Testing::LogCapture log;
    UILanguagePreparation::apply({&root}, *texts);
    EXPECT_EQ(telco->text(), "");
    EXPECT_EQ(log.count("Language Value \"BAR_TAB_TELCO\" not found!"), 1u);
    // Together with the line above this shows that the one "not found!" line is the one for the
    // removed key. The many outlets absent from this small tree add no line with that wording.
    EXPECT_EQ(log.count("not found!"), 1u);
}

TEST_F(UILanguagePreparationTest, FilterCheckBoxesKeepTheirTitlesWithoutAText)
{
    const char* boxes[] = {"PermissionDialogAppsNewWindow", "AppsNewWindow", "PermissionDialogShowDesktop",
                           "AppsShowDesktop", "PermissionDialogShowDock", "AppsShowDock",
                           "PermissionDialogShowSideBar", "AppsShowSideBar"};
    // The same eight boxes go through both files. Without filter texts they must keep "nib title";
    // with them the title must be replaced, which shows that the first result is not just a row
    // that does nothing.
    for (const char* file : {kMarkersNoFilter, kMarkers}) {
        auto texts = englishTexts(fileText(file));
        QWidget root;
        for (const char* name : boxes) {
            auto* box = new QCheckBox("nib title", &root);
            box->setObjectName(name);
        }
        UILanguagePreparation::apply({&root}, *texts);
        for (const char* name : boxes) {
            const QString title = root.findChild<QCheckBox*>(name)->text();
            // Compares addresses, not characters. This works because the loop's list holds
            // pointers to the two named arrays.
            if (file == kMarkersNoFilter)
                EXPECT_EQ(title, "nib title") << name;
            else
                EXPECT_TRUE(title.startsWith("APPFILTER_")) << name;
        }
    }
}

TEST_F(UILanguagePreparationTest, TheFinishLinkIsCentredReadOnlyAndPointsAtItsText)
{
    auto texts = englishTexts(fileText(kMarkers));
    QWidget root;
    auto* view = new QTextEdit(&root);
    view->setObjectName("finishDialogWeblinkTextView");
    // Old content is put in first, so the exact comparison below proves that the link text
    // replaces it and is not appended to it.
    view->setPlainText("nib content that goes");
    UILanguagePreparation::apply({&root}, *texts);
    EXPECT_EQ(view->toPlainText(), "ENDDIALOG_LBL_URL:");
    EXPECT_TRUE(view->isReadOnly());
    // The mask drops vertical alignment flags, which may be set alongside the horizontal one.
    EXPECT_EQ(view->document()->begin().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    const QString html = view->toHtml();
    EXPECT_TRUE(html.contains("href=\"http://ENDDIALOG_LBL_URL:\"")) << html.toStdString();
    EXPECT_TRUE(html.contains("underline")) << html.toStdString();
}

TEST_F(UILanguagePreparationTest, OutletsOutsideTheTreeAreReportedMissing)
{
    auto texts = englishTexts(fileText(kMarkers));
    QWidget root;
    auto* label = new QLabel(&root);
    label->setObjectName("log_tab_title");
    // A null root beside a real one must be tolerated. It must not change the count either: with
    // 144 rows and one outlet present, 143 are reported, each once and not once per root.
    const auto missing = UILanguagePreparation::apply({&root, nullptr}, *texts);
    EXPECT_EQ(missing.size(), UILanguagePreparation::rows().size() - 1);
    EXPECT_EQ(label->text(), "BAR_TAB_LOG:");
}

TEST_F(UILanguagePreparationTest, TheShippedFileHasAnEnglishTextForEveryKeyTheClientShows)
{
    auto texts = englishTexts(fileText(KMO_SOURCE_DIR "/bridge/session/resources/language.xml"));
    ASSERT_EQ(texts->currentLanguage(), "en");
    // A reference into the map held by texts, which must therefore outlive all the lookups below.
    const auto& english = texts->languageMap().at("en");
    // Starts with keys listed by hand and then takes in those of the table, the information panes
    // and the menu. As a set it drops repeats, so a key used in several places is checked once.
    std::set<std::string> keys = {"APPTITLE", "BAR_TAB_USERS", "BAR_TAB_CHAT", "BAR_TAB_DESKTOPSHARING",
                                  "WINDOW_TAB_INFORMATION"};
    for (const auto& row : UILanguagePreparation::rows())
        keys.insert(row.key);
    // The information panes' own texts.
    keys.insert({"BAR_MAC_SESSION_LBL_SETPASSWORD", "BAR_CONNECTION_LBL_PROFILENAME", "BAR_TAB_TELCO_LBL_LOCATION",
                 "BAR_TAB_TELCO_LBL_NUMBER", "BAR_TAB_TELCO_LBL_COSTS"});
    // No manual is shipped: the key is there, empty, so the button stays hidden.
    EXPECT_EQ(english.count("BAR_MAC_CONNECTION_URL_MANUALURL"), 1u);
    for (const auto& [title, key] : Client::MyAppDelegate::mapWithKalmoMenuItems())
        keys.insert(key);
    for (const std::string& key : keys) {
        auto found = english.find(key);
        // An expectation and not an assertion, so a single run names all the keys that lack a
        // text. The comparison with end() must come first, as it guards the access to the text.
        EXPECT_TRUE(found != english.end() && !found->second.empty()) << key;
    }
    EXPECT_EQ(english.at("APPTITLE"), "KalmoDesk");
}

// The log pane reads "<key>_SHORT": every entry the engine and the session
// bridge write reads as an English line with its parameters in it and no
// placeholder left over.
TEST_F(UILanguagePreparationTest, TheShippedFileHasAShortEnglishTextForEveryLogEntryTheEngineWrites)
{
    auto texts = englishTexts(fileText(KMO_SOURCE_DIR "/bridge/session/resources/language.xml"));
    const auto& english = texts->languageMap().at("en");
    const struct {
        const char* key;
        // Values for the entry's placeholders, empty where the entry has none. The file name
        // contains a non-ASCII letter, so its bytes must also come through the formatting
        // unchanged.
        std::vector<std::string> parameters;
    } entries[] = {
        {"LOG_DESKTOP_SHARING_REQUESTED", {}},
        {"LOG_DESKTOP_SHARING_ACCEPTED", {}},
        {"LOG_DESKTOP_SHARING_REJECTED", {}},
        {"LOG_DESKTOP_SHARING_STOPPED", {}},
        {"LOG_DESKTOP_CONTROLLING_REQUESTED", {}},
        {"LOG_DESKTOP_CONTROLLING_ACCEPTED", {}},
        {"LOG_DESKTOP_CONTROLLING_REJECTED", {}},
        {"LOG_DESKTOP_CONTROLLING_STOPPED", {}},
        {"LOG_DESKTOP_CONTROLLER_SET", {}},
        {"LOG_DESKTOP_SHARING_WINDOW_STARTED", {"Notes \u00e4.txt"}},
        {"LOG_DESKTOP_SHARING_WINDOW_STOPPED", {"Notes \u00e4.txt"}},
        {"LOG_FILE_ACCESSING_ACCEPTED", {}},
    };
    for (const auto& entry : entries) {
        const auto found = english.find(Client::logTextKey(entry.key));
        // Has to be an assertion, because the iterator is dereferenced on the next line.
        ASSERT_TRUE(found != english.end()) << entry.key;
        const std::string line = Client::formatLogText(found->second, entry.parameters, "ann", "bob");
        EXPECT_FALSE(line.empty()) << entry.key;
        // Looks for any percent sign at all, so a short text with a literal one would fail here
        // too.
        EXPECT_EQ(line.find('%'), std::string::npos) << entry.key << ": " << line;
        for (const std::string& parameter : entry.parameters)
            EXPECT_NE(line.find(parameter), std::string::npos) << entry.key << ": " << line;
    }
}

}  // namespace
