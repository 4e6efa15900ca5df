/*
 * Checks the log text that FLogBookMem keeps in memory and how FTransferLog hands lines to
 * whichever logbook is attached. The size limit is tested with small numbers, because the decision
 * to accept a line is made on the text already stored and not on the new line's length.
 * FTransferLog holds its logbook in static state shared by the tests, so their fixture detaches it
 * before and after. Reference counts show who still owns a logbook or instance after a detach.
 */
#include "FLogMem.h"
#include "FTransferLog.h"

#include <gtest/gtest.h>

#include <string>

using namespace FSpace;

namespace {

std::string transferLog(FLogBook& book)
{
    FGStr<wchar_t> out;
    EXPECT_TRUE(book.getSessionTransferLog(out));
    std::string narrow;
    for (long i = 0; i < out.length(); ++i) {
        // Each wide character carries one byte, so the narrowing below loses nothing while this
        // holds.
        EXPECT_LT(static_cast<unsigned>(out.c_str()[i]), 256u);
        narrow.push_back(static_cast<char>(out.c_str()[i]));
    }
    return narrow;
}

// The record keeps the pointer and does not copy the text, so text must outlive the returned
// record.
FLogRecord line(const char* text)
{
    FLogRecord record;
    record << text;
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// FLogBookMem

TEST(LogBookMem, LinesAreTabLedItemsWithoutTime)
{
    FLogBookMem book(1000);
    FLogRecord record;
    record << "SessionManager" << "" << 17;
    book.add(record);
    book.add(FLogRecord());
    EXPECT_EQ(transferLog(book), "\tSessionManager\t\t17\n\n");
}

TEST(LogBookMem, LimitKeepsTheLastAcceptedLineWholeThenStopsForGood)
{
    FLogBookMem book(10);
    const std::string thirty(29, 'x');  // a tab and 29 characters
    // Stored whole although it takes 31 characters with the line feed: the text was 0 long before
    // it, below the limit of 10.
    book.add(line(thirty.c_str()));
    EXPECT_FALSE(book.isInactive());
    EXPECT_EQ(transferLog(book), "\t" + thirty + "\n");

    // 31 is not below 10, so this line is dropped and the logbook switches off.
    book.add(line("dropped"));
    EXPECT_TRUE(book.isInactive());
    book.setLastError(3, "c", "f", 1, nullptr);
    EXPECT_EQ(transferLog(book), "\t" + thirty + "\n");
    EXPECT_TRUE(book.hasLastError(3, pthread_t())) << "the store keeps working";
}

TEST(LogBookMem, TextBelowTheLimitStillTakesALine)
{
    FLogBookMem book(5);
    book.add(line("ab"));  // 4 characters
    book.add(line("cd"));  // text was 4 < 5: accepted
    // The text is now 8 and past the limit, but only a refused line makes the logbook inactive.
    EXPECT_FALSE(book.isInactive());
    book.add(line("ef"));  // text is 8: switches off
    EXPECT_TRUE(book.isInactive());
    EXPECT_EQ(transferLog(book), "\tab\n\tcd\n");
}

TEST(LogBookMem, ZeroLimitTakesNothing)
{
    FLogBookMem book(0);
    // 0 is not below 0, so even the first line is refused.
    book.add(line("first"));
    EXPECT_TRUE(book.isInactive());
    FGStr<wchar_t> out(L"pre");
    EXPECT_TRUE(book.getSessionTransferLog(out));
    EXPECT_TRUE(out == L"pre");
}

TEST(LogBookMem, SetLastErrorWritesTwoLines)
{
    FLogBookMem book(10000);
    book.setLastError(258, "thread_connect", "FComSocket::connect", 61, nullptr);
    book.setLastError(1, "a", "b", -2, "Connection refused");
    EXPECT_EQ(transferLog(book),
              "\tSetLastError(258): [thread_connect] has invoked [FComSocket::connect] which returned: 61\n"
              "\tSet LastError:\t4294967295\t258\tthread_connect\tFComSocket::connect\t61\t\n"
              "\tSetLastError(1): [a] has invoked [b] which returned: -2 - Connection refused\n"
              "\tSet LastError:\t4294967295\t1\ta\tb\t-2\tConnection refused\n");
    EXPECT_EQ(book.getLastErrors().getCount(), 2);
}

TEST(LogBookMem, TransferLogWidensBytes)
{
    FLogBookMem book(100);
    // Two bytes above 127: they must arrive as 0xc3 and 0xa4, neither joined to one character nor
    // sign-extended.
    book.add(line("\xc3\xa4"));
    FGStr<wchar_t> out;
    ASSERT_TRUE(book.getSessionTransferLog(out));
    const wchar_t expected[] = {L'\t', 0xc3, 0xa4, L'\n', 0};
    EXPECT_TRUE(out == expected);
}

// ---------------------------------------------------------------------------
// FTransferLog

class TransferLog : public ::testing::Test {
protected:
    void SetUp() override { FTransferLog::useLogBook(FRef<FLogBook>()); }
    void TearDown() override { FTransferLog::useLogBook(FRef<FLogBook>()); }
};

TEST_F(TransferLog, NoLogBeforeUseLogBook)
{
    EXPECT_TRUE(theLog().isNull());
    EXPECT_FALSE(FTransferLog::log("nowhere"));
    FTransferLog::useLogBook(FRef<FLogBook>());
    EXPECT_TRUE(theLog().isNull());
}

TEST_F(TransferLog, RoutesToTheAttachedLogBook)
{
    FRef<FLogBookMem> first(new FLogBookMem(1000));
    FTransferLog::useLogBook(first);
    const FRef<FTransferLog> log = theLog();
    ASSERT_FALSE(log.isNull());
    EXPECT_EQ(log->getLogBook().get(), first.get());
    EXPECT_TRUE(FTransferLog::log("one"));

    FRef<FLogBookMem> second(new FLogBookMem(1000));
    FTransferLog::useLogBook(second);
    EXPECT_EQ(theLog().get(), log.get()) << "the instance is kept, only its logbook changes";
    EXPECT_TRUE(FTransferLog::log("two"));

    EXPECT_EQ(transferLog(*first), "\tone\n");
    EXPECT_EQ(transferLog(*second), "\ttwo\n");
}

TEST_F(TransferLog, InactiveLogBookSendsLinesElsewhere)
{
    FRef<FLogBookMem> book(new FLogBookMem(3));
    FTransferLog::useLogBook(book);
    EXPECT_TRUE(FTransferLog::log("fills"));
    // Still returns true although the line is dropped, as the logbook turns inactive only while it
    // handles this one; the next call finds it so and returns false.
    EXPECT_TRUE(FTransferLog::log("switches off"));
    EXPECT_TRUE(book->isInactive());
    EXPECT_FALSE(FTransferLog::log("refused"));
    EXPECT_EQ(transferLog(*book), "\tfills\n");
}

TEST_F(TransferLog, EmptyReferenceDetachesAndDropsTheInstance)
{
    FRef<FLogBookMem> book(new FLogBookMem(1000));
    FTransferLog::useLogBook(book);
    const FRef<FTransferLog> held = theLog();

    FTransferLog::useLogBook(FRef<FLogBook>());
    EXPECT_TRUE(theLog().isNull());
    EXPECT_FALSE(FTransferLog::log("after"));
    // The detached instance lives on for whoever still uses it, without logbook.
    ASSERT_FALSE(held.isNull());
    EXPECT_TRUE(held->getLogBook().isNull());
    EXPECT_EQ(held.getRefCount(), 1);
    EXPECT_EQ(book.getRefCount(), 1) << "the logbook is released by the detach";

    FTransferLog::useLogBook(book);
    // held keeps the old instance alive, so its address cannot be reused and the comparison is
    // meaningful.
    EXPECT_NE(theLog().get(), held.get()) << "a new instance is made";
    EXPECT_TRUE(FTransferLog::log("again"));
    EXPECT_EQ(transferLog(*book), "\tagain\n");
}
