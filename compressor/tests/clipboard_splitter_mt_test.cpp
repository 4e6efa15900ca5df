/*
 * Checks that one splitter manager shared by four threads hands out each version number once. The
 * threads only collect numbers; the comparison waits until all are joined.
 */
#include "FClipboardSplitter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace FSpace;

// Splitters made on several threads at once get distinct versions.
TEST(ClipboardSplitterManagerThreads, VersionsAreDistinct)
{
    FClipboardSplitterManager manager(50000);
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::vector<unsigned int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends to its own vector, so the recording needs no lock.
            for (int i = 0; i < kEach; ++i)
                seen[static_cast<size_t>(t)].push_back(manager.createClipboardSplitter(L"CLIPBOARDBINARY")->ID());
        });
    for (std::thread& t : threads)
        t.join();
    std::set<unsigned int> all;
    for (const auto& v : seen)
        all.insert(v.begin(), v.end());
    // 800 distinct values with a maximum of 799 leave no gap from 0.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*all.rbegin(), static_cast<unsigned int>(kThreads * kEach - 1));
}
