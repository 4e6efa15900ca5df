// The log pane's pending lines: one text per tick, newest first, and only
// the newest lines kept through a flood.

#include "FFLogBatch.h"

#include <gtest/gtest.h>

#include <string>

using namespace FSpace::Client;

namespace {

TEST(LogBatch, ATickTakesEveryLineNewestFirstOnce)
{
    FFLogBatch batch;
    EXPECT_EQ(batch.take(), "");
    EXPECT_TRUE(batch.append("one\n"));
    EXPECT_FALSE(batch.append("two\n"));
    EXPECT_FALSE(batch.append("three\n"));
    EXPECT_EQ(batch.take(), "three\ntwo\none\n");
    EXPECT_EQ(batch.take(), "");
    // The ticks run on: only the very first line starts them.
    EXPECT_FALSE(batch.append("four\n"));
    EXPECT_EQ(batch.take(), "four\n");
}

TEST(LogBatch, ThroughAFloodTheNewestLinesAreKept)
{
    FFLogBatch batch(3);
    for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n"})
        batch.append(line);
    EXPECT_EQ(batch.take(), "5\n4\n3\n");
    // Emptied, the batch fills from the start again.
    batch.append("6\n");
    batch.append("7\n");
    EXPECT_EQ(batch.take(), "7\n6\n");

    FFLogBatch full;
    for (int i = 0; i < 25000; ++i)
        full.append(std::to_string(i) + "\n");
    const std::string text = full.take();
    std::string expected;
    for (int i = 24999; i >= 25000 - int(FFLogBatch::DefaultMaxLines); --i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(text, expected);
}

TEST(LogBatch, ABatchKeepsAtLeastOneLine)
{
    FFLogBatch batch(0);
    batch.append("a\n");
    batch.append("b\n");
    EXPECT_EQ(batch.take(), "b\n");
}

}  // namespace
