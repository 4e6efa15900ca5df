// Every text key the agent's windows and menu ask for has a text in the
// files the agent is shipped with: its own texts and the language file.
// The windows are built with a text function that notes each key, so a key
// added to a builder is checked without being listed here.

#include <gtest/gtest.h>

#include "agent_shipped_texts.h"
#include "ui_test_kit.h"
#include <set>
#include <string>

#include "AgentPermissionDialog.h"
#include "AgentPermissionRules.h"
#include "AgentPreferencesView.h"
#include "AgentServiceStatusView.h"
#include "AgentStatusItem.h"
#include "FFLocalizedText.h"
#include "OKRObjects.h"

namespace FSpace {
namespace {

using Testing::offscreenApp;
using Testing::shippedTexts;

class AgentShippedTexts : public testing::Test {
protected:
    void SetUp() override { offscreenApp(); }

    // The agent's own texts asked for by the windows.
    std::string bundle(const std::string& key)
    {
        bundleKeys.insert(key);
        return key;
    }
    std::string language(const std::string& key)
    {
        languageKeys.insert(key);
        return key;
    }

    std::set<std::string> bundleKeys;
    std::set<std::string> languageKeys;
};

TEST_F(AgentShippedTexts, EveryKeyOfTheWindowsAndTheMenuHasAShippedText)
{
    const auto bundleText = [this](const std::string& key) { return bundle(key); };
    {
        AgentServiceStatusView status(bundleText);
        status.showStatus("", nullptr);
        OKRServiceInfo record;
        record.status = 0;
        record.subProcessRunning = true;
        record.subProcessUser = "anna";
        status.showStatus("", &record);
    }
    {
        AgentPreferencesView settings(bundleText, [] {});
    }
    for (const bool wayland : {false, true}) {
        AgentPermissionDialog::Setup setup;
        setup.bundleText = bundleText;
        setup.wayland = wayland;
        AgentPermissionDialog dialog(std::move(setup));
    }
    // The rows' and states' texts, shown as the pre-login agent reports.
    for (size_t permission = 0; permission < AgentPermissionCount; ++permission)
        bundle(agentPermissionRowKey(static_cast<AgentPermission>(permission)));
    for (int state = PermissionNotGranted; state <= PermissionNotReported; ++state)
        bundle(agentPermissionStateKey(state));
    // The service states of the status dialog and the log.
    OKRServiceInfo::setLocalizedTextHandler(bundleText);
    for (int state = 0; state <= 4; ++state)
        OKRServiceInfo::serviceStateAsString(state);
    OKRServiceInfo::setLocalizedTextHandler(nullptr);
    // The titles and texts the program asks for around the windows.
    for (const char* key :
         {"PermissionsMenuItem", "StatusPending", "StatusDialogTitle", "SettingsDialogTitle", "ServiceCtrlAuthPromt"})
        bundle(key);
    AgentStatusItem item(
        KMO_SOURCE_DIR "/agent/resources", [this](const std::string& key) { return language(key); },
        shippedTexts().text("PermissionsMenuItem"), [](AgentStatusItem::Action) {}, false);

    // Each builder asked for its keys: the walk cannot pass by seeing none.
    for (const char* key : {"LabelServiceState", "LabelVersion", "StateRunning", "StateNotRunning",
                            "LogSettingsChangeInfo", "AdvancedButtonTitle", "PermissionsPanelTitle",
                            "WaylandNotSupported", "StatusOnline", "StatusOffline"})
        EXPECT_EQ(bundleKeys.count(key), 1u) << key;
    EXPECT_EQ(languageKeys.count("TRAY_STATUS_FRM_SERVICE"), 1u);
    EXPECT_EQ(languageKeys.count("LV_FORM_HIDE"), 1u);

    for (const std::string& key : bundleKeys)
        EXPECT_NE(shippedTexts().text(key), key) << "no agent text for " << key;
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
    const FFLocalizedText shippedLanguage(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    FFLocalizedText::setPreferredLanguagesSource(nullptr);
    for (const std::string& key : languageKeys)
        EXPECT_FALSE(shippedLanguage.stringForKey(key).empty()) << "no language text for " << key;
}

}  // namespace
}  // namespace FSpace
