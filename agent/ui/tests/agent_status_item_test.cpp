// The status item and its menu on an offscreen application, with the
// shipped language file, texts and icons.

#include <gtest/gtest.h>

#include <QAction>
#include "ui_test_kit.h"
#include <QMenu>
#include <QToolButton>
#include <QWidget>
#include <vector>

#include "AgentLanguageTexts.h"
#include "AgentStatusItem.h"
#include "FFLocalizedText.h"

namespace FSpace {
namespace {

using Testing::offscreenApp;

// Runs the real status item against the shipped texts and icons and reads back what its menu,
// image and window hold. The fixture loads the texts, then builds the item with two callbacks into
// itself: one looks up menu texts in language, the other appends the chosen action to heard. The
// tests then trigger entries, pass a Shown state to apply, or show and hide the item. States come
// from agentMenuEnabling and agentIconFor, so those rules are checked together with the item that
// carries them out.
class StatusItem : public testing::Test {
protected:
    void SetUp() override
    {
        offscreenApp();
        // English is forced just while the two text objects are built and the source is reset
        // right after, so the titles expected below do not depend on the language of the machine.
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        language = std::make_unique<FFLocalizedText>(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        texts = std::make_unique<AgentLanguageTexts>(KMO_AGENT_RESOURCES);
        FFLocalizedText::setPreferredLanguagesSource(nullptr);
        // Made after the texts: the permissions title is read from texts here, and the lookup
        // callback goes through language.
        item = std::make_unique<AgentStatusItem>(
            KMO_AGENT_RESOURCES, [this](const std::string& key) { return language->stringForKey(key); },
            texts->text("PermissionsMenuItem"), [this](AgentStatusItem::Action action) { heard.push_back(action); },
            false);
    }

    std::unique_ptr<FFLocalizedText> language;
    std::unique_ptr<AgentLanguageTexts> texts;
    std::vector<AgentStatusItem::Action> heard;
    // Declared last so that it is destroyed first: its callbacks reach into language and heard,
    // which must still exist as long as the item does.
    std::unique_ptr<AgentStatusItem> item;
};

TEST_F(StatusItem, MenuEntriesInOrderWithTheShippedTexts)
{
    std::vector<std::string> titles;
    for (QAction* entry : item->menu()->actions()) {
        // Separators become "-", so one comparison covers the titles, their order and the
        // grouping.
        titles.push_back(entry->isSeparator() ? "-" : entry->text().toStdString());
        EXPECT_TRUE(entry->shortcut().isEmpty());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Service Status…", "Show Log Files", "-", "Settings…", "-",
                                                "Permissions…", "-", "Start Service", "Stop Service", "-", "Hide"}));
    // Each entry tells its own action.
    using A = AgentStatusItem::Action;
    const std::vector<A> all = {A::Status, A::LogFiles, A::Settings, A::Permissions, A::Start, A::Stop, A::Hide};
    for (A action : all) {
        item->action(action)->trigger();
    }
    // Comparing the whole list also catches an entry that reports twice or reports another entry's
    // action.
    EXPECT_EQ(heard, all);
}

TEST_F(StatusItem, MissingTextsShowTheirKeys)
{
    const AgentLanguageTexts none("/nonexistent");
    // A folder that does not exist gives an object whose lookups return the key, the same result
    // as an unknown key in the loaded texts.
    EXPECT_EQ(none.text("PermissionsMenuItem"), "PermissionsMenuItem");
    EXPECT_EQ(texts->text("NoSuchText"), "NoSuchText");
    EXPECT_EQ(texts->text("StatusPending"), "Waiting for the service…");
}

TEST_F(StatusItem, EnablingFollowsTheShownState)
{
    using A = AgentStatusItem::Action;
    struct Case {
        int state;
        bool failed;
        bool start;
        bool stop;
    };
    // The columns are state, failed, start, stop. State 1 appears twice: without a failure it
    // offers Start, with one it offers Stop instead. States 2 and 3 offer neither.
    for (const Case& c : std::vector<Case>{{0, false, false, true},
                                           {1, false, true, false},
                                           {2, false, false, false},
                                           {3, false, false, false},
                                           {4, true, false, true},
                                           {1, true, false, true}}) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " failed " << c.failed);
        AgentStateRules::Shown shown;
        shown.state = c.state;
        shown.menu = agentMenuEnabling(c.state, c.failed);
        item->apply(shown);
        EXPECT_EQ(item->action(A::Start)->isEnabled(), c.start);
        EXPECT_EQ(item->action(A::Stop)->isEnabled(), c.stop);
        // These five must stay usable in all the rows, so apply may switch off nothing but Start
        // and Stop.
        for (A always : {A::Status, A::LogFiles, A::Settings, A::Permissions, A::Hide}) {
            EXPECT_TRUE(item->action(always)->isEnabled());
        }
    }
}

TEST_F(StatusItem, IconsByApplicationStateAndTheGreyCopy)
{
    // Converted because QImage's comparison takes the pixel format into account: the same picture
    // in another format would not compare equal to the item's image.
    const QImage connected = QImage(KMO_AGENT_RESOURCES "/ConnectedStatusIcon.png").convertToFormat(QImage::Format_RGBA8888);
    const QImage controlled =
        QImage(KMO_AGENT_RESOURCES "/ControlledStatusIcon.png").convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(connected.size(), QSize(22, 22));
    ASSERT_EQ(controlled.size(), QSize(22, 22));
    // Application states 0 and 2 show a shipped picture unchanged; state 1, below, shows a
    // recoloured one.
    for (const auto& [appState, expected] : std::vector<std::pair<int, QImage>>{{0, connected}, {2, controlled}}) {
        AgentStateRules::Shown shown;
        shown.icon = agentIconFor(appState);
        item->apply(shown);
        EXPECT_EQ(item->image(), expected) << appState;
    }
    AgentStateRules::Shown shown;
    shown.icon = agentIconFor(1);
    item->apply(shown);
    const QImage& grey = item->image();
    // Equal sizes are required first, since the loop reads both images at the same coordinates.
    ASSERT_EQ(grey.size(), connected.size());
    size_t drawn = 0;
    for (int y = 0; y < grey.height(); ++y) {
        for (int x = 0; x < grey.width(); ++x) {
            const QColor was = connected.pixelColor(x, y);
            const QColor now = grey.pixelColor(x, y);
            ASSERT_EQ(now.alpha(), was.alpha()) << x << "," << y;
            // Fully transparent pixels are left out of the colour check, as their colour cannot be
            // seen; their alpha has been compared already.
            if (was.alpha() != 0) {
                ++drawn;
                EXPECT_EQ(now.red(), 170);
                EXPECT_EQ(now.green(), 170);
                EXPECT_EQ(now.blue(), 170);
            }
        }
    }
    // Guards against an empty pass: if the icon were blank, the colour checks above would never
    // run. Of the 22 x 22 = 484 pixels, more than 50 must be visible.
    EXPECT_GT(drawn, 50u);
}

TEST_F(StatusItem, WithoutATrayAPlainWindowOpensTheSameMenu)
{
    EXPECT_FALSE(item->isShown());
    item->showStatusBarItem();
    ASSERT_TRUE(item->isShown());
    EXPECT_EQ(item->trayIcon(), nullptr);
    // Fatal, unlike most checks here, because the next lines dereference the pointer.
    ASSERT_NE(item->window(), nullptr);
    EXPECT_EQ(item->window()->windowTitle(), "KmoStatusAgent");
    EXPECT_TRUE(item->window()->isVisible());
    ASSERT_NE(item->windowButton(), nullptr);
    EXPECT_EQ(item->windowButton()->menu(), item->menu());

    // A new state's icon reaches the shown button.
    AgentStateRules::Shown shown;
    shown.icon = AgentIcon::Controlled;
    item->apply(shown);
    // Compared as the pixmap holds it: premultiplied.
    EXPECT_EQ(item->windowButton()->icon().pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              item->imageOf(AgentIcon::Controlled).convertToFormat(QImage::Format_ARGB32_Premultiplied));

    item->hideStatusItem();
    EXPECT_FALSE(item->isShown());
    EXPECT_EQ(item->window(), nullptr);
    // The menu stays for the next item.
    item->showStatusBarItem();
    // Hiding dropped the window, so this is looked up afresh; a button pointer kept from before
    // must not be used.
    ASSERT_NE(item->windowButton(), nullptr);
    EXPECT_EQ(item->windowButton()->menu(), item->menu());
}

}  // namespace
}  // namespace FSpace
