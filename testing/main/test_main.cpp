// The main of every test program. A failure outside any test (a suite's
// set-up or tear-down, such as a fixture server that did not start) ends the
// program at once with a non-zero status: left to itself, the framework would
// report the suite's tests as skipped, which ctest counts as a pass.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace {

// The framework holds its own lock while it reports a result, so whether a test
// runs is tracked here rather than asked of it.
class FailOutsideTests : public ::testing::EmptyTestEventListener {
    std::atomic<bool> inTest_{false}; // results may come from a test's own threads

    void OnTestStart(const ::testing::TestInfo&) override { inTest_ = true; }
    void OnTestEnd(const ::testing::TestInfo&) override { inTest_ = false; }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed() || inTest_) {
            return;
        }
        std::fprintf(stderr, "%s:%d: failure outside any test:\n%s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
        std::fflush(nullptr);
        _exit(1);
    }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailOutsideTests);
    return RUN_ALL_TESTS();
}
