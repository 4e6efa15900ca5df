// The preference store from four threads of one process beside a second
// writer process: every value of every writer ends up in the file.
// These cases also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PrefsPlist.h"
#include "RemoteAppSuitePrefs.h"
#include "prefs_support.h"

using namespace FSpace;

TEST(PrefsStoreThreads, FourThreadsAndASecondProcessLoseNoWrite)
{
    prefstest::PrefsRoot root;
    constexpr int kThreads = 4;
    constexpr int kKeys = 100;
    RemoteAppSuitePrefs prefs("com.kalmo.remote");
    Testing::ChildProcess peer;
    ASSERT_TRUE(peer.start({KMO_PREFS_PEER, "set", "peer", std::to_string(kKeys)}, false));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
                if (!prefs.setPreferenceValue(PrefsValue::integer(i), key)) {
                    ++failures;
                }
                // Reads on the same object in between.
                if (!prefs.numberForKey(key)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(peer.wait(240000), 0);
    EXPECT_EQ(failures.load(), 0);

    // A fresh reader sees every key of every writer.
    RemoteAppSuitePrefs check("com.kalmo.remote");
    for (int i = 0; i < kKeys; ++i) {
        for (int t = 0; t < kThreads; ++t) {
            const auto value = check.numberForKey("t" + std::to_string(t) + "_" + std::to_string(i));
            ASSERT_TRUE(value) << t << " " << i;
            EXPECT_EQ(value->integer, i);
        }
        const auto value = check.numberForKey("peer" + std::to_string(i));
        ASSERT_TRUE(value) << i;
        EXPECT_EQ(value->integer, i);
    }
}
