// The language file the client ships holds an English text for every key the
// engine's error mapping and the session bridge produce.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "FErrorController.h"
#include "FRecordingWindowManager.h"
#include "FFLocalizedText.h"

using namespace FSpace;

namespace {

// Collects the keys in a set, so one produced by many combinations is looked up once, then checks
// each against the English table of the shipped file.
TEST(ShippedLanguage, EveryProducedKeyHasAnEnglishText)
{
    std::set<std::string> keys = {
        "BAR_TAB_TELCO_INFO",    "BAR_CONFERENCE_LBL_INFO", "UM_USER_PASSWORDTOSHORT",
        "UM_ERROR_PW_CAPITAL",   "UM_ERROR_PW_NONCAPITAL",  "UM_ERROR_PW_NUMBER",
        "UM_ERROR_PW_SONDERZEICHEN", "LOG_DESKTOP_SHARING_WINDOW_STARTED", "LOG_DESKTOP_SHARING_WINDOW_STOPPED",
    };
    // Whatever the mapping produces for the actions, reasons and codes in use.
    for (int action = -1; action <= 4; ++action) {
        // With six actions, six reasons, 36 codes and both values of asked, the loops make 2592
        // calls.
        for (int reason : {-1, 0, 4, 14, 22, 23}) {
            for (int code = -5; code <= 30; ++code) {
                for (bool asked : {false, true}) {
                    // Declared inside the innermost loop so that no text from the previous
                    // combination is left in it.
                    FErrorController::sErrorDesc desc;
                    FErrorController::getErrorDescription(static_cast<FErrorController::ErrorAction>(action), reason,
                                                          code, desc, asked);
                    const std::string produced[] = {FTest::FRecordingWindowManager::narrow(desc.strDescription), FTest::FRecordingWindowManager::narrow(desc.strHint)};
                    for (const std::string& key : produced) {
                        // An empty string means that no key was produced for that field; inserting
                        // it would make the lookup below search for an empty key.
                        if (!key.empty()) {
                            keys.insert(key);
                        }
                    }
                }
            }
        }
    }
    // Shows that the loops really gathered keys from the mapping, since this one is not in the
    // hand-written list.
    EXPECT_TRUE(keys.count("ERROR_INTERNAL11"));

    // Set before the text object is constructed, so the choice of language does not depend on the
    // machine running the test.
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
    const FFLocalizedText text(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
    // Reset ahead of the ASSERT, whose early return would otherwise leave the source in place for
    // later tests.
    FFLocalizedText::setPreferredLanguagesSource(nullptr);
    ASSERT_EQ(text.currentLanguage(), "en");
    const auto& english = text.languageMap().at("en");
    for (const std::string& key : keys) {
        auto found = english.find(key);
        // A key with an empty text counts as missing too. The loop goes on after a failure, so one
        // run names all the keys that lack a text.
        EXPECT_TRUE(found != english.end() && !found->second.empty()) << key;
    }
}

}  // namespace
