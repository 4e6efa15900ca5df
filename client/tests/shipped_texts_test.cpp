// Every text key the main window and its dialogs ask for has a text in the
// shipped language file: the keys of the window's text table, the keys the
// window's pages look up as a user walks them, and the keys the session
// messages, the login failures, the update page and the invitations name.
// A program of its own: the process keeps the first language file it reads.

#include "ClientTestKit.h"
#include "ConnectRules.h"
#include "FFLocalizedText.h"
#include "FSysRoot.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "MyDocumentWidgets.h"
#include "PeerProcess.h"
#include "UILanguagePreparation.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace FSpace;
using FSpace::Client::MyDocument;
using FSpace::Client::UILanguagePreparation;

namespace {

const char* shippedFile() { return KMO_SOURCE_DIR "/bridge/session/resources/language.xml"; }

class ShippedTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(shippedFile());
        const std::optional<std::string> loaded = FFLocalizedText::sharedLanguageFile();
        ASSERT_TRUE(!loaded || *loaded == shippedFile()) << "the texts come from " << *loaded;
        Client::Testing::qtTestApp();
        ASSERT_TRUE(m_root.ok());
    }
    void TearDown() override { FFLocalizedText::setPreferredLanguagesSource(nullptr); }

    // The keys without a text, one line each.
    static std::string missing(const std::set<std::string>& keys)
    {
        std::string out;
        for (const std::string& key : keys)
            if (FFLocalizedText::shared()->stringForKeyOrDefault(key).empty())
                out += key + "\n";
        return out;
    }

    Testing::TempDir m_root{"kmo-shipped-texts"};
};

TEST_F(ShippedTexts, EveryKeyOfTheWindowsTextTableHasAText)
{
    std::set<std::string> keys;
    for (const UILanguagePreparation::Row& row : UILanguagePreparation::rows())
        keys.insert(row.key);
    ASSERT_GT(keys.size(), 50u);
    EXPECT_EQ(missing(keys), "");
}

// A user's walk through the pages: start, join, the two create forms, the
// finish page; no page asks for a key the file lacks.
TEST_F(ShippedTexts, WalkingThePagesLooksUpNoMissingKey)
{
    const std::string folder = m_root.path() + "/etc/kalmo/KalmoDesk";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/moduleconfig.xml") << "<Customization><iButtonMask>5</iButtonMask></Customization>";
    Testing::ScopedEnv prefix(FSysRoot::EnvironmentVariable, m_root.path().c_str());
    Testing::LogCapture log;
    MyDocument document;
    document.setQuitHandler([] {});
    document.show();
    const Client::MyDocumentWidgets& widgets = document.widgets();
    widgets.startJoinButton->click();
    widgets.backButton->click();
    widgets.startConferenceButton->click();
    widgets.backButton->click();
    widgets.startSupportButton->click();
    widgets.backButton->click();
    document.navigateToFinishScreen();
    QTest::qWait(0);
    EXPECT_FALSE(log.contains("not found!")) << log.text();
}

// The keys the session's messages and the document's own lines name.
TEST_F(ShippedTexts, EveryKeyTheMessagesNameHasAText)
{
    std::set<std::string> keys;
    for (uint32_t reason = 0; reason <= 9; ++reason)
        keys.insert(Client::loginFailureKey(reason));
    for (const int32_t reason : {1, 2, 3, 5, 9, 14, 23, 25, 99})
        for (const bool typed : {false, true}) {
            const Client::ErrorReasonRow& row = Client::errorReasonRow(reason, typed);
            if (row.errorKey)
                keys.insert(row.errorKey);
            if (row.hintKey)
                keys.insert(row.hintKey);
        }
    for (const char* key :
         {// connecting, the form's checks and the reserved sessions
          "WINDOW_MAC_SESSION_STATE_CONNECTING", "SESSION_LIST_CLIENT_CONNTIME", "ERROR_NOUSERNAME",
          "ERROR_HINT_NOUSERNAME", "ERROR_CONNECTING", "ERROR_HINT_CONNECTING", "SESSIONPLANNER_NOTSTARTED_NOTIME",
          "SESSIONPLANNER_NOTSTARTED", "SESSIONPLANNER_DOESNOTEXIST", "VIEWERCLIENT_BTN_START",
          "WINDOW_MASTER_BTN_CONFERENCE", "WINDOW_MASTER_BTN_SUPPORT", "VIEWERCLIENT_LBL_STARTINFO",
          "ENDDIALOG_LBL_ENDINFO", "APPTITLE", "BAR_TAB_SESSION",
          // the remote-access confirmation and the update page
          "RE_CONFIRMATION_TEXT", "RE_CONFIRMATION_TITLE", "RE_CONFIRMATION_BTN_CONFIRM", "RE_CONFIRMATION_BTN_REJECT",
          "AUTOUPDATE_INFO",
          // the reboot question
          "MSGBOX_TITLE_REMOTED_REBOOT", "MSGBOX_TXT_REMOTED_REBOOT", "MSGBOX_TXT_REMOTED_AUTO_REBOOT_INFO",
          "MESSAGEBOX_CANCEL",
          // the planner and the invitations
          "PLANNER_CBX_CURRENTUSER", "PLANNER_TXT_STARTED", "PLANNER_MAILSUBJECT", "PLANNER_MAILTXT",
          "PLANNER_BTN_DELETE", "PLANNER_ASKFORDELETION", "MESSAGEBOX_NO", "MESSAGEBOX_YES", "INVITATION_URL_CLIENT",
          "INVITATION_URL_WEBCLIENT", "INVITATION_URL_SESSIONINFO", "VIEWER_INVITATION_SUBJECT",
          "VIEWER_INVITATION_BODY",
          // the login dialog
          "UM_LOGIN_INFO", "VIEWERCLIENT_LBL_NAME", "BAR_SESSION_LBL_PASSWORD", "UM_LOGIN_ACTION", "UM_CANCEL"})
        keys.insert(key);
    EXPECT_EQ(missing(keys), "");
    // The update page's line takes the address; the invitation links the
    // session's number.
    EXPECT_NE(FFLocalizedText::shared()->stringForKey("AUTOUPDATE_INFO").find("%1"), std::string::npos);
    // The countdown takes the seconds left.
    EXPECT_NE(FFLocalizedText::shared()->stringForKey("MSGBOX_TXT_REMOTED_AUTO_REBOOT_INFO").find("%1"),
              std::string::npos);
    for (const char* key : {"INVITATION_URL_CLIENT", "INVITATION_URL_WEBCLIENT", "INVITATION_URL_SESSIONINFO"})
        EXPECT_NE(FFLocalizedText::shared()->stringForKey(key).find("%1"), std::string::npos) << key;
    for (const char* key : {"PLANNER_MAILTXT", "VIEWER_INVITATION_BODY"})
        EXPECT_NE(FFLocalizedText::shared()->stringForKey(key).find("[clienturl]"), std::string::npos) << key;
}

}  // namespace
