/*
 * Checks the exception type, the marker classes and the debug output functions that come in with
 * FType.h. The exception tests pin that FException hands back the very pointers it was built from,
 * so a thrower must pass texts that outlive the catch. The debug tests capture stdout and compare
 * whole lines, while the case that aborts runs as a death test in a child process.
 */
#include "FType.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <type_traits>

#include <unistd.h>

using namespace FSpace;

namespace {

TEST(FExceptionTest, MessageAloneLeavesWhereAndWhyNull)
{
    const FException e("Reading settings.xml failed");
    EXPECT_STREQ(e.what(), "Reading settings.xml failed");
    EXPECT_EQ(e.where(), nullptr);
    EXPECT_EQ(e.why(), nullptr);
    EXPECT_EQ(e.code(), 0);
}

TEST(FExceptionTest, AccessorsReturnTheGivenPointersUnchanged)
{
    // Static arrays give each text one fixed address. EXPECT_EQ on char pointers compares
    // addresses, so a class that copied its texts would fail here.
    static const char what[] = "not supported...";
    static const char where[] = "XMLNode2Value()";
    static const char why[] = "...and won't be on the future";

    const FException two(what, where);
    EXPECT_EQ(two.what(), what);
    EXPECT_EQ(two.where(), where);
    EXPECT_EQ(two.why(), nullptr);
    EXPECT_EQ(two.code(), 0);

    const FException three(what, where, why);
    EXPECT_EQ(three.what(), what);
    EXPECT_EQ(three.where(), where);
    EXPECT_EQ(three.why(), why);
    EXPECT_EQ(three.code(), 0);
}

TEST(FExceptionTest, ThrownByValueCaughtAsStdException)
{
    try {
        throw FException("Report file could not be opened", "FLogBookFile()");
    } catch (const std::exception& e) {
        // what() must dispatch to the override through the standard base.
        EXPECT_STREQ(e.what(), "Report file could not be opened");
        // The cast works because the catch is by reference; a catch by value would slice the
        // object down to std::exception and lose where().
        const auto* ours = dynamic_cast<const FException*>(&e);
        ASSERT_NE(ours, nullptr);
        EXPECT_STREQ(ours->where(), "FLogBookFile()");
    }
}

TEST(FExceptionTest, CopyKeepsTheTexts)
{
    const FException original("Index out of range");
    const FException copy = original;
    // Compares pointers, not characters: the copy must refer to the same text as the original.
    EXPECT_EQ(copy.what(), original.what());
    EXPECT_EQ(copy.where(), nullptr);
}

TEST(FExceptionTest, MarkerClassesAreEmptyAndDistinct)
{
    // These stop the build once a marker gains a data member or a virtual function, also through a
    // base class. Deriving one from std::exception would therefore fail, and a catch of
    // std::exception does not see a marker.
    static_assert(std::is_empty_v<FInvalidOperationException>);
    static_assert(std::is_empty_v<FOutOfBoundsException>);
    static_assert(std::is_empty_v<FNotImplementedException>);
    static_assert(!std::is_polymorphic_v<FInvalidOperationException>);

    // Each marker is caught by its own type only.
    int caught = 0;
    try {
        throw FOutOfBoundsException();
    } catch (const FInvalidOperationException&) {
        ADD_FAILURE() << "wrong marker";
    } catch (const FOutOfBoundsException&) {
        ++caught;
    }
    try {
        throw FNotImplementedException();
    } catch (const FNotImplementedException&) {
        ++caught;
    } catch (...) {
        ADD_FAILURE() << "wrong marker";
    }
    EXPECT_EQ(caught, 2);
}

// One call of f_dbg_error and the exact output it must give, newline included. The line number is
// unsigned: 4294967295 must not print as -1.
struct DbgErrorCase {
    const char* text;
    const char* file;
    uint32_t line;
    const char* expected;
};

class DbgErrorLine : public ::testing::TestWithParam<DbgErrorCase> {};

TEST_P(DbgErrorLine, PrintsOneExactLineAndReturns)
{
    const DbgErrorCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    f_dbg_error(c.text, c.file, c.line, false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DbgErrorLine,
    ::testing::Values(DbgErrorCase{"t", "f", 7, "t - File: f - Line: 7\n"},
                      DbgErrorCase{"false", "/src/core/FSysInfo.cpp", 0, "false - File: /src/core/FSysInfo.cpp - Line: 0\n"},
                      DbgErrorCase{"this->m_ptValue", "FTypeRef.h", 4294967295u,
                                   "this->m_ptValue - File: FTypeRef.h - Line: 4294967295\n"},
                      DbgErrorCase{"", "", 1, " - File:  - Line: 1\n"}));

TEST(DbgErrorTest, MacroPassesTheCallingFileAndLine)
{
    ::testing::internal::CaptureStdout();
    // The + 1 holds only while the macro call stands on the very next line, so put nothing between
    // the two.
    const uint32_t line = __LINE__ + 1;
    F_DBG_ERROR("check", false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("check - File: ") + __FILE__ + " - Line: " + std::to_string(line) + "\n");
}

TEST(DbgErrorDeathTest, AbortEndsTheProcessWithSigabrt)
{
    // The line goes to stdout; the death test reads stderr, so point one at the other.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            f_dbg_error("fatal", "x.cpp", 12, true);
        },
        ::testing::KilledBySignal(SIGABRT), "fatal - File: x.cpp - Line: 12");
}

TEST(DbgTraceTest, TraceAndBreakpointPrintNothing)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f_dbg_trace("anything");
    f_dbg_trace(nullptr);
    f_dbg_breakpoint();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
