// The elevation dialog's error title when the language file has no text for
// it: a program of its own, since the language file is read once per process.
#include "ClientTestKit.h"
#include "DialogDriver.h"
#include "ElevationController.h"
#include "FFLocalizedText.h"
#include "ModalSheet.h"
#include "PlatMainLoopQt.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;

namespace {

// Stands in for whoever asked for the rights and counts how often credentials are handed over.
// Both dialogs in the test are cancelled, so the count has to stay at 0.
class NoRequestor : public ElevationControllerDelegate {
public:
    void credentialsForRightsElevation(const std::optional<FOCDictionary>&) override { ++told; }
    int told = 0;
};

TEST(ElevationTitle, FallsBackToAFixedTextWithoutALanguageText)
{
    // The process id in the name keeps test programs running at the same time from overwriting
    // each other's file.
    const std::string path = ::testing::TempDir() + "elevation_language_" + std::to_string(getpid()) + ".xml";
    {
        std::ofstream file(path);
        // The file holds the normal title only, so the error title can come from nowhere but the
        // program's built-in text.
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LanguageFile>\n  <Language langKey=\"\"/>\n"
                "  <KeyPair key=\"MAC_RC_ELEVATIONDLG_TITLE\" value=\"Rights\"/>\n</LanguageFile>\n";
    }
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
    FFLocalizedText::useLanguageFile(path);
    Client::Testing::qtTestApp();
    PlatMainLoopQt::Installed loop;
    QMainWindow window;
    ElevationController elevation(&window);
    EXPECT_EQ(elevation.titleLabel->text(), "Rights");
    NoRequestor requestor;
    DialogDriver driver;
    int ran = 0;
    // The two handlers share a dialog name and are used up in order, one dialog each: the first
    // sees the error title, the second the normal one.
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        EXPECT_EQ(elevation.titleLabel->text(), "Elevation request failed. Please try again");
        ++ran;
        DialogDriver::click(dialog, "cancelButton");
    });
    driver.onDialog("authorizeElevationDialog", [&](QDialog& dialog) {
        EXPECT_EQ(elevation.titleLabel->text(), "Rights");
        ++ran;
        DialogDriver::click(dialog, "cancelButton");
    });
    // The previousError entry is what selects the error title.
    elevation.showRightsElevationDialogFor_with(&requestor, FOCDictionary{{"previousError", int64_t{3}}});
    // Checked between Qt's event rounds, so the dialog's own loop has ended.
    ASSERT_TRUE(processEventsUntil([&] { return ran == 1; }));
    EXPECT_FALSE(elevation.isRunning());
    // The same controller is shown again without a dictionary, so an error title left over from
    // the first round would be caught.
    elevation.showRightsElevationDialogFor_with(&requestor, std::nullopt);
    ASSERT_TRUE(driver.waitDone());
    EXPECT_FALSE(elevation.isRunning());
    EXPECT_EQ(requestor.told, 0);
    // The preferred languages source is static, so it is reset and does not outlast the test.
    FFLocalizedText::setPreferredLanguagesSource(nullptr);
    std::filesystem::remove(path);
}

}  // namespace
