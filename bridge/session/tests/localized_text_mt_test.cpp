// The shared instance: made once however many threads ask at the same time,
// and read by all of them afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FFLocalizedText.h"

using namespace FSpace;

namespace {

// Eight threads are lined up behind a flag and then ask for the shared text instance at once, so
// its first creation is contested. Each thread stores the pointer and one looked-up text in its
// own slot, and the main thread compares them after the joins. The language source and file are
// set beforehand because the instance is built from them.
TEST(LocalizedTextShared, EightThreadsGetOneInstance)
{
    FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"de-AT"}; });
    const std::string file = KMO_SOURCE_DIR "/bridge/session/tests/fixtures/language/three_languages.xml";
    FFLocalizedText::useLanguageFile(file);
    // Naming a file does not create the instance, so no file is reported until the first shared()
    // call.
    EXPECT_EQ(FFLocalizedText::sharedLanguageFile(), std::nullopt);

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<FFLocalizedText*> seen(kThreads, nullptr);
    std::vector<std::string> greetings(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = FFLocalizedText::shared();
            greetings[i] = seen[i]->stringForKey("GREETING");
        });
    }
    while (ready.load() < kThreads) {
        std::this_thread::yield();
    }
    // Opened only once all eight threads have counted themselves in, which makes their first calls
    // overlap.
    go.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], seen[0]) << i;
        EXPECT_EQ(greetings[i], "Hallo") << i;
    }
    // Later calls, and a later file, change nothing.
    FFLocalizedText::useLanguageFile("/nonexistent/language.xml");
    EXPECT_EQ(FFLocalizedText::shared(), seen[0]);
    EXPECT_EQ(FFLocalizedText::shared()->stringForKey("ONLY_ENGLISH"), "English only");
    EXPECT_EQ(FFLocalizedText::sharedLanguageFile(), file);
    FFLocalizedText::setPreferredLanguagesSource(nullptr);
}

}  // namespace
