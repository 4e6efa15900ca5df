// A block handed to a transporter while its writer still fills it: the
// reader waits for its own mark, the writer's publishing never goes back,
// and an abandoned block wakes its reader at once.

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FComFillingBlock.h"

using namespace FSpace;

namespace {

// Long enough that a wait which returns before it did so for its mark.
constexpr unsigned int kNever = 60000;

std::shared_ptr<FComFillingBlock> blockOf(long size, long ready)
{
    return std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(static_cast<size_t>(size)), size,
                                              ready);
}

}  // namespace

// The writer publishes in small steps and writes each byte before it
// publishes it; the reader asks for marks ahead of it and must find every
// byte up to what it was told is ready.
TEST(FillingBlock, AReaderWokenAtItsMarkFindsTheBytesWritten)
{
    constexpr long kSize = 200000;
    auto block = blockOf(kSize, 0);
    unsigned char* const bytes = const_cast<unsigned char*>(block->data());
    std::thread writer([&] {
        for (long at = 0; at < kSize; ++at) {
            bytes[at] = static_cast<unsigned char>(at * 7 + at / 251);
            if ((at + 1) % 1000 == 0) {
                block->publish(at + 1);
            }
        }
        block->finish();
    });
    long seen = 0;
    std::vector<long> marks;
    while (seen < kSize) {
        const long want = std::min(kSize, seen + 30000);
        const long ready = block->waitReady(want, kNever);
        ASSERT_GE(ready, want);
        for (long at = seen; at < ready; ++at) {
            ASSERT_EQ(bytes[at], static_cast<unsigned char>(at * 7 + at / 251)) << at;
        }
        marks.push_back(ready);
        seen = ready;
    }
    writer.join();
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
    EXPECT_FALSE(block->abandoned());
}

TEST(FillingBlock, PublishingNeverGoesBackOrBeyondTheSize)
{
    auto block = blockOf(100, 10);
    const struct {
        long published;
        long ready;
    } steps[] = {{5, 10}, {50, 50}, {40, 50}, {150, 100}, {99, 100}};
    for (const auto& step : steps) {
        block->publish(step.published);
        EXPECT_EQ(block->ready(), step.ready) << step.published;
    }
    EXPECT_EQ(blockOf(100, 500)->ready(), 100);
    EXPECT_EQ(blockOf(100, -3)->ready(), 0);
    // A mark already reached returns at once.
    EXPECT_EQ(block->waitReady(60, kNever), 100);
}

TEST(FillingBlock, AbandoningWakesTheReaderBeforeItsMark)
{
    auto block = blockOf(1000, 100);
    std::atomic<bool> waiting{false};
    long ready = -1;
    std::thread reader([&] {
        waiting = true;
        ready = block->waitReady(1000, kNever);
    });
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    block->publish(300);
    block->abandon();
    reader.join();
    EXPECT_GE(ready, 100);
    EXPECT_LT(ready, 1000);
    EXPECT_TRUE(block->abandoned());
}

// The writer gets its bytes back only from a block nobody else holds.
TEST(FillingBlock, TakeBackOnlyWhenUnshared)
{
    auto block = blockOf(64, 0);
    const unsigned char* const bytes = block->data();
    auto held = block;
    EXPECT_EQ(FComFillingBlock::takeBack(block), nullptr);
    EXPECT_NE(block, nullptr);
    held.reset();
    const std::unique_ptr<unsigned char[]> back = FComFillingBlock::takeBack(block);
    EXPECT_EQ(back.get(), bytes);
    EXPECT_EQ(block, nullptr);
    std::shared_ptr<FComFillingBlock> none;
    EXPECT_EQ(FComFillingBlock::takeBack(none), nullptr);
}
