// The log pane's pending lines with eight core threads writing while the
// main loop's ticks drain them: every line arrives once, each writer's lines
// in the order written, and the first line alone starts the ticks.

#include "FFLogBatch.h"
#include "TestMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace::Client;
using FSpace::Testing::ScopedTestMainLoop;

namespace {

// Lines of one text, in the order written (a take hands them newest first).
std::vector<std::string> writtenOrder(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return {lines.rbegin(), lines.rend()};
}

TEST(LogBatchThreads, EightWritersWhileTicksDrainIt)
{
    constexpr int Writers = 8;
    // Together below the batch's bound, so that no line may be missing.
    constexpr int LinesEach = 1000;
    static_assert(Writers * LinesEach < int(FFLogBatch::DefaultMaxLines));

    ScopedTestMainLoop loop;
    FFLogBatch batch;
    std::atomic<bool> writing{true};
    std::atomic<int> starts{0};
    std::vector<std::string> taken;  // on the loop's thread only, read after done
    std::promise<void> done;
    std::function<void()> tick = [&] {
        std::string text = batch.take();
        const bool last = !writing.load() && text.empty();
        if (!text.empty())
            taken.push_back(std::move(text));
        if (last)
            done.set_value();
        else
            loop->postAfter(std::chrono::milliseconds(1), tick);
    };

    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < LinesEach; ++i) {
                if (batch.append(std::to_string(w) + ":" + std::to_string(i) + "\n")) {
                    starts.fetch_add(1);
                    loop->post(tick);
                }
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    writing.store(false);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(loop->drain());

    EXPECT_EQ(starts.load(), 1);
    std::vector<int> next(Writers, 0);
    size_t seen = 0;
    for (const std::string& text : taken) {
        for (const std::string& line : writtenOrder(text)) {
            const size_t colon = line.find(':');
            ASSERT_NE(colon, std::string::npos) << line;
            const int w = std::stoi(line.substr(0, colon));
            const int i = std::stoi(line.substr(colon + 1));
            ASSERT_TRUE(w >= 0 && w < Writers) << line;
            ASSERT_EQ(i, next[size_t(w)]) << "writer " << w;
            ++next[size_t(w)];
            ++seen;
        }
    }
    EXPECT_EQ(seen, size_t(Writers * LinesEach));
}

}  // namespace
