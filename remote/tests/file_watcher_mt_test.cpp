// The watcher's stop racing batches that are being delivered: once stop has
// returned, the handler is never called again.
// These cases also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "KRFileSysWatcher.h"
#include "TestMainLoop.h"
#include "remote_support.h"

using namespace FSpace;

// Each round makes a fresh watcher, keeps a thread writing to its file, and stops the watcher
// while batches are still arising.
TEST(WatcherThreads, StopRacingABatch)
{
    remotetest::RemoteRoot root;
    Testing::ScopedTestMainLoop loop;
    KRFileSysWatcher::setBatchPeriod(std::chrono::milliseconds(1));
    const std::string file = root.file("/busy");
    ASSERT_TRUE(Testing::writeFile(file, "x"));
    for (int round = 0; round < 20; ++round) {
        // Declared before the watcher, because its handler holds references to these counters
        // until the watcher is gone.
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0};
        std::atomic<int> calls{0};
        KRFileSysWatcher watcher(file, [&](const std::string&, uint32_t) {
            ++calls;
            if (stopped.load()) {
                ++late;
            }
        });
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            while (writing.load()) {
                std::FILE* out = std::fopen(file.c_str(), "a");
                if (out != nullptr) {
                    std::fputc('y', out);
                    std::fclose(out);
                }
            }
        });
        // Stop once batches are being delivered.
        const auto deadline = std::chrono::steady_clock::now() + remotetest::kWait;
        // Waiting for one call makes sure that stop meets a watcher already delivering.
        while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GT(calls.load(), 0);
        watcher.stop();
        // Set only after stop has returned, so late counts just the calls that came afterwards.
        // The writer keeps going until then, and the drain below runs deliveries still queued
        // before late is read.
        stopped = true;
        writing = false;
        writer.join();
        ASSERT_TRUE(loop->drain());
        EXPECT_EQ(late.load(), 0) << "round " << round;
        ASSERT_TRUE(Testing::writeFile(file, "x"));
    }
    // The period is a static setting that would otherwise stay at 1 ms for later tests.
    KRFileSysWatcher::setBatchPeriod(std::chrono::milliseconds(0));
}
