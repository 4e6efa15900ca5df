// The settings dialog's content on an offscreen application, over the
// service's settings on a temporary root.

#include <gtest/gtest.h>

#include "agent_shipped_texts.h"
#include "ui_test_kit.h"
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "AgentPreferencesView.h"
#include "AgentSettingsView.h"
#include "LogCapture.h"
#include "RemoteServiceSettings.h"
#include "prefs_support.h"

namespace FSpace {
namespace {

using Testing::offscreenApp;

// Each case stores preferences and a settings.xml under a temporary root, builds
// RemoteServiceSettings on them, and passes that to updateControls to fill the view and to
// saveCurrentSettings to write it back. The settings file has to be in place before the settings
// object is built, so writeSettings comes first. The results are read from the preferences rather
// than from the view, which shows what was really stored. One case covers values the user may
// change, the other a session log fixed by the administrator.
class PreferencesView : public testing::Test {
protected:
    void SetUp() override
    {
        offscreenApp();
        made = std::make_unique<AgentPreferencesView>(Testing::shippedText,
                                                      [this] { ++advancedPresses; });
        std::filesystem::create_directories(root.root.file("/etc/kalmo/KalmoRemoteService"));
    }
    void writeSettings(const std::string& body)
    {
        ASSERT_TRUE(Testing::writeFile(root.root.file("/etc/kalmo/KalmoRemoteService/settings.xml"),
                                       "<?xml version=\"1.0\"?>\n<Settings>" + body + "</Settings>\n"));
    }

    // Declared before the preferences, so it exists before they are made and goes away after them.
    prefstest::PrefsRoot root;
    RemoteAppSuitePrefs prefs{"com.kalmo.remote"};
    Testing::LogCapture log;
    int advancedPresses = 0;
    std::unique_ptr<AgentPreferencesView> made;
    AgentPreferencesView& view() { return *made; }
};

TEST_F(PreferencesView, ShowsAndSavesTheUsersSettings)
{
    const std::string mine = root.path() + "/mine";
    prefs.setBool(false, "SessionLogEnabled");
    prefs.setString(mine, "SessionLogPath");
    prefs.setBool(true, "TransferLogEnabled");
    // An empty settings element fixes nothing, so the controls stay open to the user.
    writeSettings("");
    RemoteServiceSettings settings(prefs);
    view().updateControls(settings);
    EXPECT_EQ(view().size(), QSize(440, 178));
    EXPECT_FALSE(view().sessionLogBox()->isChecked());
    EXPECT_TRUE(view().sessionLogBox()->isEnabled());
    EXPECT_EQ(view().sessionLogPath(), mine);
    EXPECT_FALSE(view().sessionLogPathField()->isReadOnly());
    EXPECT_TRUE(view().transferLogBox()->isChecked());
    EXPECT_FALSE(view().statusBarBox()->isChecked());
    EXPECT_EQ(view().loggingLabel()->geometry().topLeft(), QPoint(16, 12));
    EXPECT_EQ(view().sessionLogBox()->geometry().x(), 32);
    EXPECT_EQ(view().advancedButton()->geometry().width(), 120);

    const std::string other = root.path() + "/other";
    view().sessionLogBox()->setChecked(true);
    view().sessionLogPathField()->setText(QString::fromStdString(other));
    view().transferLogBox()->setChecked(false);
    view().statusBarBox()->setChecked(true);
    view().saveCurrentSettings(settings);
    // Each value is the opposite of the one stored at the start, so a control that was not saved
    // would show up here.
    EXPECT_EQ(prefs.numberForKey("SessionLogEnabled")->integer, 1);
    EXPECT_EQ(prefs.stringForKey("SessionLogPath"), other);
    EXPECT_EQ(prefs.numberForKey("TransferLogEnabled")->integer, 0);
    EXPECT_EQ(prefs.numberForKey("ShowStatusBarMenu")->integer, 1);

    view().advancedButton()->click();
    EXPECT_EQ(advancedPresses, 1);
}

TEST_F(PreferencesView, ALockedSessionLogShowsOnGreyAndReadOnly)
{
    const std::string admin = root.path() + "/admin";
    const std::string mine = root.path() + "/mine";
    prefs.setString(admin, "AdminSessionLogPath");
    prefs.setString(mine, "SessionLogPath");
    prefs.setBool(false, "SessionLogEnabled");
    writeSettings("<EnableClientTransferLog>1</EnableClientTransferLog>");
    RemoteServiceSettings settings(prefs);
    view().updateControls(settings);
    // The user's own preference is off, so the tick comes from the administrator's settings.
    EXPECT_TRUE(view().sessionLogBox()->isChecked());
    EXPECT_FALSE(view().sessionLogBox()->isEnabled());
    EXPECT_TRUE(view().sessionLogPathField()->isReadOnly());
    EXPECT_EQ(view().sessionLogPath(), admin);
    // Qt does not grey a read-only line edit by itself, so the colour has to be set, and it must
    // match the view's disabled text.
    EXPECT_EQ(view().sessionLogPathField()->palette().color(QPalette::Text),
              view().palette().color(QPalette::Disabled, QPalette::WindowText));

    // Saved as shown: the locked values stay the administrator's.
    view().statusBarBox()->setChecked(true);
    view().saveCurrentSettings(settings);
    // The field shows the administrator's path, but it must not be copied into the user's
    // preference. The user's path and the 0 survive for the day the lock is lifted, while the
    // status bar choice is saved as usual.
    EXPECT_EQ(prefs.stringForKey("SessionLogPath"), mine);
    EXPECT_EQ(prefs.numberForKey("SessionLogEnabled")->integer, 0);
    EXPECT_EQ(prefs.numberForKey("ShowStatusBarMenu")->integer, 1);
}

}  // namespace
}  // namespace FSpace
