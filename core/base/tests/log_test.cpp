/*
 * Tests the logging core from the bottom up: the typed items of a record, the text of a single
 * error, the store of last errors inside a logbook, and FLoggable, which passes calls on to the
 * attached logbook. RecordingBook replaces the virtual add, so the lines that the base class
 * produces while storing or clearing errors land in a vector the tests can compare. Component
 * counts the attach and detach hooks. In searches and clears, operation 0 and a default pthread_t
 * stand for any operation and any thread, while getLastOpErrors takes 0 literally.
 */
#include "FLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace FSpace;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

std::string textOf(const FLogRecord::Item& item) { return item->toCString().c_str(); }

std::vector<std::string> textsOf(const FLogRecord& record)
{
    std::vector<std::string> texts;
    for (const auto& item : record.Items()) {
        texts.push_back(item->toCString().c_str());
    }
    return texts;
}

// Keeps the item texts of every record it is given.
class RecordingBook : public FLogBook {
public:
    void add(const FLogRecord& record) override
    {
        // Errors are also recorded from worker threads. The tests join a worker before they read
        // lines, so reading needs no lock.
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(textsOf(record));
    }
    void writeStream(unsigned char, int, const void*, long length) override { streamed += length; }
    bool getSessionTransferLog(FGStr<wchar_t>&) override { return false; }

    std::vector<std::vector<std::string>> lines;
    long streamed = 0;
    std::mutex lock;
};

// Counts the hook calls and what they were given.
class Component : public FLoggable {
public:
    void onLogBookAttached(FRef<FLogBook> book) override
    {
        ++attached;
        // A plain pointer for comparing identity; it adds no reference that would disturb the
        // counts a test checks.
        lastAttached = book.get();
    }
    void onLogBookDetached() override { ++detached; }
    void setOpId(int op) { logOpId = op; }

    int attached = 0;
    int detached = 0;
    FLogBook* lastAttached = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// FLogRecord

TEST(LogRecord, AppendedItemsKeepTypeOrderAndSize)
{
    const char* text = "narrow";
    const wchar_t* wide = L"wide";
    FGUID guid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    FLogRecord record;
    record << 7u << -3 << true << text << 5ull << static_cast<unsigned short>(9) << wide << FGStr<char>("copy")
           << FGStr<wchar_t>(L"wcopy") << guid;

    // Size is that of the stored value and not of its text: "copy" has 4 characters but reports 8.
    // The pointer sizes hold for 64-bit builds.
    struct Expected {
        FTypeId type;
        uint32_t size;
    } expected[] = {
        {FTypeUInt, 4},  {FTypeInt, 4},     {FTypeBool, 1},    {FTypeCString, 8},  {FTypeUInt64, 8},
        {FTypeUShort, 2}, {FTypeWCString, 8}, {FTypeString, 8}, {FTypeWString, 8}, {FTypeGUID, 16},
    };
    // Must stop here on a mismatch, because the loop indexes expected by the record's count and a
    // longer record would read past the array.
    ASSERT_EQ(record.Count(), static_cast<long>(std::size(expected)));
    for (long i = 0; i < record.Count(); ++i) {
        EXPECT_EQ(record.itemAt(i)->Type(), expected[i].type) << i;
        EXPECT_EQ(record.itemAt(i)->Size(), expected[i].size) << i;
    }
    // The narrow text item holds the pointer itself.
    EXPECT_EQ(*static_cast<const char* const*>(record.itemAt(3)->Payload()), text);
    EXPECT_EQ(textOf(record.itemAt(0)), "7");
    EXPECT_EQ(textOf(record.itemAt(1)), "-3");
    EXPECT_EQ(textOf(record.itemAt(3)), "narrow");
    EXPECT_EQ(textOf(record.itemAt(7)), "copy");
}

TEST(LogRecord, FourItemsAndTheLastByNegativeIndex)
{
    FLogRecord record;
    record << 1u << 2 << false << "last";
    ASSERT_EQ(record.Count(), 4);
    EXPECT_EQ(record.itemAt(0)->Type(), FTypeUInt);
    EXPECT_EQ(record.itemAt(1)->Type(), FTypeInt);
    EXPECT_EQ(record.itemAt(2)->Type(), FTypeBool);
    EXPECT_EQ(record.itemAt(3)->Type(), FTypeCString);
    // -1 counts from the end: 4 - 1 gives index 3, and the same item comes back, not a copy.
    EXPECT_EQ(record.itemAt(-1).get(), record.itemAt(3).get());
}

TEST(LogRecord, IndexOutOfRangeMovesToTheNearestEnd)
{
    FLogRecord record;
    record << "a" << "b" << "c";
    // With three items, -3 is the first and 2 the last; -4 and 3 lie just outside and land on the
    // same ends.
    struct Case {
        long index;
        const char* text;
    } cases[] = {{0, "a"}, {2, "c"}, {3, "c"}, {100, "c"}, {-1, "c"}, {-3, "a"}, {-4, "a"}, {-100, "a"}};
    for (const auto& c : cases) {
        EXPECT_EQ(textOf(record.itemAt(c.index)), c.text) << c.index;
    }
    // Without items there is no end to move to, so the reference is null.
    EXPECT_TRUE(FLogRecord().itemAt(0).isNull());
}

TEST(LogRecord, ValueItemIsADeepCopyOfItsOwnType)
{
    // The item keeps the type held at run time, FTypeWString, and has its own payload, so the
    // record does not depend on value afterwards.
    TFValueBase<FTypeId> value(FGStr<wchar_t>(L"source"));
    FLogRecord record;
    record << value;
    ASSERT_EQ(record.Count(), 1);
    EXPECT_EQ(record.itemAt(0)->Type(), FTypeWString);
    EXPECT_NE(record.itemAt(0)->Payload(), value.Payload());
    EXPECT_EQ(textOf(record.itemAt(0)), "source");
}

TEST(LogRecord, CopiesShareTheItems)
{
    FLogRecord record;
    record << 1 << "two";
    const FLogRecord::Item first = record.itemAt(0);
    // first holds a reference of its own, so the counts are compared with this start value instead
    // of fixed numbers.
    const int64_t before = first.getRefCount();

    FLogRecord copy(record);
    EXPECT_EQ(copy.itemAt(0).get(), record.itemAt(0).get());
    EXPECT_EQ(copy.itemAt(1).get(), record.itemAt(1).get());
    EXPECT_EQ(first.getRefCount(), before + 1);

    FLogRecord assigned;
    // Three items beforehand show that assignment replaces: the count ends at 2 and not at 5.
    assigned << 99 << 98 << 97;
    assigned = record;
    EXPECT_EQ(assigned.Count(), 2);
    EXPECT_EQ(assigned.itemAt(1).get(), record.itemAt(1).get());
    EXPECT_EQ(first.getRefCount(), before + 2);
}

// ---------------------------------------------------------------------------
// FLogLastError

TEST(LogLastError, TextForm)
{
    // The callee stands before its caller. A null or empty text drops the square brackets after
    // the code, operation 0 drops the Op part, and null names print as nothing.
    struct Case {
        int op;
        const char* caller;
        const char* callee;
        int code;
        const char* text;
        const char* expected;
    } cases[] = {
        {258, "thread_connect", "FComSocket::connect", 61, "Connection refused",
         "Error #61[Connection refused] in [FComSocket::connect < thread_connect]  Thread=1 Op=258"},
        {0, "caller", "callee", -5, nullptr, "Error #-5 in [callee < caller]  Thread=1"},
        {0, "caller", "callee", 0, "", "Error #0 in [callee < caller]  Thread=1"},
        {-7, nullptr, nullptr, 1, "t", "Error #1[t] in [ < ]  Thread=1 Op=-7"},
    };
    for (const auto& c : cases) {
        FLogLastError error(c.op, c.caller, c.callee, c.code, c.text);
        EXPECT_STREQ(error.toString().c_str(), c.expected);
    }
}

TEST(LogLastError, CopiesTextsAndTakesTheCallingThread)
{
    char caller[] = "caller";
    FLogLastError error(3, caller, "callee", 4, nullptr);
    // Changing the buffer afterwards would show through if the error had kept the pointer.
    caller[0] = 'X';
    EXPECT_STREQ(error.caller.c_str(), "caller");
    // Null stays null here and does not become an empty text, although toString prints both alike.
    EXPECT_TRUE(error.text.str() == nullptr);
    EXPECT_TRUE(pthread_equal(error.thread, pthread_self()));
    EXPECT_EQ(error.opId, 3);
    EXPECT_EQ(error.code, 4);
}

// ---------------------------------------------------------------------------
// Last-error store

class LogLastErrorStore : public ::testing::Test {
protected:
    // Records an error on another thread and returns that thread's handle.
    pthread_t recordOnOtherThread(int op, int code)
    {
        // The error takes its thread from whoever calls setLastError, so another thread has to
        // make the call. After the join the handle serves only for comparison with stored entries.
        pthread_t handle{};
        std::thread worker([&] {
            handle = pthread_self();
            book->setLastError(op, "worker", "call", code, nullptr);
        });
        worker.join();
        return handle;
    }

    FRef<RecordingBook> book{new RecordingBook()};
};

TEST_F(LogLastErrorStore, SetLastErrorStoresAndLogsOneLine)
{
    book->setLastError(258, "thread_connect", "FComSocket::connect", 61, nullptr);
    book->setLastError(258, "thread_connect", "FComSocket::connect", 61, "Connection refused");
    EXPECT_THAT(book->lines,
                ElementsAre(ElementsAre("SetLastError(258): [thread_connect] has invoked [FComSocket::connect] which "
                                        "returned: 61"),
                            ElementsAre("SetLastError(258): [thread_connect] has invoked [FComSocket::connect] which "
                                        "returned: 61 - Connection refused")));
    EXPECT_EQ(book->getLastErrors().getCount(), 2);
    EXPECT_EQ(book->getLastErrors()[0]->text.str(), nullptr);
}

TEST_F(LogLastErrorStore, MatchingTable)
{
    // Four errors in order of time, codes 1 to 4: main on 7, worker on 7, main on 9, worker on 0.
    book->setLastError(7, "main", "a", 1, nullptr);
    const pthread_t other = recordOnOtherThread(7, 2);
    book->setLastError(9, "main", "b", 3, nullptr);
    // The system may reuse the first worker's handle for this thread, so the table asks nothing
    // that would depend on it, such as operation 0 with other.
    recordOnOtherThread(0, 4);
    const pthread_t self = pthread_self();

    // The newest match wins: operation 7 on any thread gives code 2 from the worker, on the main
    // thread alone it gives 1.
    struct Case {
        int op;
        pthread_t thread;
        bool found;
        int code;  // of the newest match
    } cases[] = {
        {0, pthread_t(), true, 4},  // newest of all
        {7, pthread_t(), true, 2},  {9, pthread_t(), true, 3}, {8, pthread_t(), false, 0},
        {0, self, true, 3},         {7, self, true, 1},        {7, other, true, 2},
        {9, other, false, 0},
    };
    for (const auto& c : cases) {
        FRef<FLogLastError> out(new FLogLastError(0, "", "", -99, nullptr));
        FLogLastError* before = out.get();
        EXPECT_EQ(book->getLastError(out, c.op, c.thread), c.found) << c.op;
        EXPECT_EQ(book->hasLastError(c.op, c.thread), c.found) << c.op;
        if (c.found) {
            EXPECT_EQ(out->code, c.code) << c.op;
        } else {
            EXPECT_EQ(out.get(), before) << "out must stay unchanged";
        }
    }
}

TEST_F(LogLastErrorStore, SameOpTwiceKeepsBothAndAnswersTheSecond)
{
    book->setLastError(5, "c", "f", 1, nullptr);
    book->setLastError(5, "c", "f", 2, nullptr);
    EXPECT_EQ(book->getLastOpErrors(5).getCount(), 2);
    FRef<FLogLastError> out;
    ASSERT_TRUE(book->getLastError(out, 5, pthread_t()));
    EXPECT_EQ(out->code, 2);
}

TEST_F(LogLastErrorStore, OpAndThreadListsHaveNoWildcard)
{
    // Operation 0 is an ordinary value to getLastOpErrors, which gives codes 1 and 4 for it, while
    // hasLastError at the end takes it as matching any operation.
    book->setLastError(0, "c", "f", 1, nullptr);
    book->setLastError(3, "c", "f", 2, nullptr);
    const pthread_t other = recordOnOtherThread(3, 5);
    book->setLastError(0, "c", "f", 4, nullptr);

    auto codes = [](const FLogLastErrors& list) {
        std::vector<int> out;
        for (const auto& e : list) {
            out.push_back(e->code);
        }
        return out;
    };
    EXPECT_THAT(codes(book->getLastOpErrors(0)), ElementsAre(1, 4));
    EXPECT_THAT(codes(book->getLastOpErrors(3)), ElementsAre(2, 5));
    EXPECT_THAT(codes(book->getLastThreadErrors(pthread_self())), ElementsAre(1, 2, 4));
    EXPECT_THAT(codes(book->getLastThreadErrors(other)), ElementsAre(5));
    EXPECT_THAT(codes(book->getLastErrors()), ElementsAre(1, 2, 5, 4));
    EXPECT_TRUE(book->hasLastError(0, pthread_t()));
}

TEST_F(LogLastErrorStore, ReturnedListOutlivesAClear)
{
    book->setLastError(1, "c", "f", 11, "kept");
    // The returned list keeps its errors alive by itself, so they survive the store dropping them.
    const FLogLastErrors copy = book->getLastErrors();
    book->clearLastError(0, pthread_t());
    EXPECT_FALSE(book->hasLastError(0, pthread_t()));
    ASSERT_EQ(copy.getCount(), 1);
    EXPECT_STREQ(copy[0]->text.c_str(), "kept");
}

TEST_F(LogLastErrorStore, ClearLogsOnlyWhenSomethingWasRemoved)
{
    book->setLastError(3, "c", "f", 1, nullptr);
    // setLastError logs too, so its lines are removed to leave only what the clear writes.
    book->lines.clear();

    book->clearLastError(7, pthread_t());
    EXPECT_TRUE(book->lines.empty());

    book->setLastError(7, "c", "f", 2, nullptr);
    book->setLastError(4, "c", "f", 3, nullptr);
    book->setLastError(7, "c", "f", 4, nullptr);
    book->lines.clear();
    book->clearLastError(7, pthread_t());
    // Two entries went, codes 2 and 4, but the call logs one line.
    EXPECT_THAT(book->lines, ElementsAre(ElementsAre("ClearLastError(7)")));
    std::vector<int> left;
    for (const auto& e : book->getLastErrors()) {
        left.push_back(e->code);
    }
    EXPECT_THAT(left, ElementsAre(1, 3));

    // A thread with no entries removes nothing and logs nothing.
    book->lines.clear();
    // The argument is evaluated first: the worker stores an error for operation 8 and logs its
    // line, then the clear looks for operation 3 on that thread and finds nothing.
    book->clearLastError(3, recordOnOtherThread(8, 9));
    ASSERT_EQ(book->lines.size(), 1u);  // only the other thread's SetLastError line
    EXPECT_EQ(book->getLastOpErrors(3).getCount(), 1);

    book->lines.clear();
    book->clearLastError(0, pthread_t());
    EXPECT_THAT(book->lines, ElementsAre(ElementsAre("ClearLastError(0)")));
    EXPECT_EQ(book->getLastErrors().getCount(), 0);

    book->lines.clear();
    book->clearLastError(0, pthread_t());
    EXPECT_TRUE(book->lines.empty());
}

TEST_F(LogLastErrorStore, AtMost64EntriesPerOperation)
{
    book->setLastError(3, "c", "f", -1, nullptr);
    // One more than the limit of 64, so code 1 is dropped and codes 2 to 65 remain. The older
    // error of operation 3 stays, as the limit is counted per operation.
    for (int code = 1; code <= 65; ++code) {
        book->setLastError(9, "c", "f", code, nullptr);
    }
    book->setLastError(3, "c", "f", -2, nullptr);

    const FLogLastErrors nine = book->getLastOpErrors(9);
    ASSERT_EQ(nine.getCount(), FLogBook::kMaxLastErrorsPerOp);
    EXPECT_EQ(nine[0]->code, 2);  // the oldest of op 9 went
    EXPECT_EQ(nine[63]->code, 65);
    EXPECT_EQ(book->getLastOpErrors(3).getCount(), 2);
    // Every call still wrote its line.
    EXPECT_EQ(book->lines.size(), 67u);
}

TEST_F(LogLastErrorStore, LastErrorStringWidensEveryTextWithLineEnds)
{
    // The texts are appended, so the earlier content stays in front; with an empty store nothing
    // is touched and the answer is false.
    FGStr<wchar_t> out(L"keep");
    EXPECT_FALSE(book->getLastErrorString(out));
    EXPECT_TRUE(out == L"keep");

    book->setLastError(1, "c", "f", 1, "first");
    // A null text adds only its line end.
    book->setLastError(2, "c", "f", 2, nullptr);
    book->setLastError(3, "c", "f", 3, "\xc3\xa4");
    EXPECT_TRUE(book->getLastErrorString(out));
    const wchar_t expected[] = {L'k', L'e', L'e', L'p', L'f', L'i', L'r', L's', L't', L'\r', L'\n',
                                L'\r', L'\n', 0xc3, 0xa4, L'\r', L'\n', 0};
    EXPECT_TRUE(out == expected);
}

TEST(LogBookDummy, DropsLinesAndKeepsLastErrors)
{
    FLogBookDummy book;
    FGStr<wchar_t> log(L"x");
    EXPECT_FALSE(book.getSessionTransferLog(log));
    EXPECT_TRUE(log == L"x");
    EXPECT_FALSE(book.isInactive());
    book.setLastError(4, "c", "f", 1, "t");
    EXPECT_TRUE(book.hasLastError(4, pthread_t()));
}

// ---------------------------------------------------------------------------
// FLoggable

TEST(Loggable, StartsWithADummyThatKeepsLastErrors)
{
    Component component;
    FRef<FLogBook> first = component.getLogBook();
    ASSERT_FALSE(first.isNull());
    EXPECT_NE(dynamic_cast<FLogBookDummy*>(first.get()), nullptr);
    component.setLastError(5, "c", "f", 1, nullptr);
    EXPECT_TRUE(first->hasLastError(5, pthread_t()));
    component.addLogRecord(FLogRecord() << "silent");
}

TEST(Loggable, FourArgumentSetLastErrorUsesTheLogOpId)
{
    Component component;
    FRef<RecordingBook> book(new RecordingBook());
    component.attachLogBook(book);

    // Without an operation id set, the short form neither stores nor logs, although a logbook
    // accepts operation 0 when called directly.
    component.setLastError("c", "f", 1, nullptr);
    EXPECT_FALSE(book->hasLastError(0, pthread_t()));
    EXPECT_TRUE(book->lines.empty());

    // 65536 is the first value that needs more than 16 bits; an id cut to 16 bits would become 0.
    component.setOpId(65536);
    component.setLastError("c", "f", 2, "t");
    FRef<FLogLastError> out;
    ASSERT_TRUE(book->getLastError(out, 65536, pthread_t()));
    EXPECT_EQ(out->code, 2);
}

TEST(Loggable, AttachAndDetachCallTheirHooksEveryTime)
{
    Component component;
    // Kept so that its count can be read after the attach; 1 then means the component let go of
    // it.
    FRef<FLogBook> dummy = component.getLogBook();
    FRef<RecordingBook> book(new RecordingBook());

    component.attachLogBook(book);
    EXPECT_EQ(component.attached, 1);
    EXPECT_EQ(component.lastAttached, book.get());
    EXPECT_EQ(component.getLogBook().get(), book.get());
    EXPECT_EQ(dummy.getRefCount(), 1) << "the dummy is released on attach";

    component.attachLogBook(book);
    EXPECT_EQ(component.attached, 2) << "the same logbook still calls the hook";

    component.detachLogBook();
    EXPECT_EQ(component.detached, 1);
    // Detaching leaves no logbook at all; the dummy does not come back.
    EXPECT_TRUE(component.getLogBook().isNull());
    component.detachLogBook();
    EXPECT_EQ(component.detached, 2);

    // Without logbook every forwarding call does nothing.
    component.addLogRecord(FLogRecord() << "nowhere");
    component.setLastError(1, "c", "f", 1, nullptr);
    component.clearLastError(0, pthread_t());
    component.writeStream(0, 1, "x", 1);

    // An empty reference still runs the attach hook, so a hook must expect a null logbook.
    component.attachLogBook(FRef<FLogBook>());
    EXPECT_EQ(component.attached, 3);
    EXPECT_EQ(component.lastAttached, nullptr);
    EXPECT_TRUE(component.getLogBook().isNull());
}

TEST(Loggable, ForwardsToTheAttachedLogBook)
{
    Component component;
    FRef<RecordingBook> book(new RecordingBook());
    component.attachLogBook(book);

    component.addLogRecord(FLogRecord() << "one" << 2);
    component.writeStream(1, 3, "abc", 3);
    component.setLastError(7, "c", "f", 1, nullptr);
    component.clearLastError(7, pthread_t());
    EXPECT_EQ(book->streamed, 3);
    ASSERT_EQ(book->lines.size(), 3u);
    EXPECT_THAT(book->lines[0], ElementsAre("one", "2"));
    EXPECT_THAT(book->lines[2], ElementsAre("ClearLastError(7)"));
}

TEST(Loggable, LogThreadIdIsTheKernelThreadNumberInHex)
{
    char expected[64];
    std::snprintf(expected, sizeof expected, "Thread[%lx]", static_cast<unsigned long>(syscall(SYS_gettid)));
    EXPECT_STREQ(FLoggable::getLogThreadId().c_str(), expected);
    std::string other;
    // The join completes before other is read. The main thread is alive the whole time, so the
    // kernel cannot give both the same number.
    std::thread([&] { other = FLoggable::getLogThreadId().c_str(); }).join();
    EXPECT_NE(other, expected);
    EXPECT_THAT(other, MatchesRegex("Thread\\[[0-9a-f]+\\]"));
}

// ---------------------------------------------------------------------------
// Debug mirror and system-log output

class LogDebugMirror : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The switches are global and would carry over to later tests, so they are reset here,
        // which also happens after a failed assertion.
        LogSwitches::setDebugLogEnabled(false);
        LogSwitches::setGeneralLogDisabled(false);
    }
};

TEST_F(LogDebugMirror, AddLogRecordMirrorsNonEmptyItemsWhileDebugIsOn)
{
    Component component;
    FRef<RecordingBook> book(new RecordingBook());
    component.attachLogBook(book);
    FLogRecord record;
    // The mirror skips the empty item and puts a tab after each item it prints, giving alpha, tab,
    // 42, tab; in the file and memory logbooks the tab leads.
    record << "alpha" << "" << 42;

    LogSwitches::setDebugLogEnabled(false);
    ::testing::internal::CaptureStderr();
    component.addLogRecord(record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    LogSwitches::setDebugLogEnabled(true);
    EXPECT_TRUE(CNSDbgLogEnabled());
    ::testing::internal::CaptureStderr();
    component.addLogRecord(record);
    const std::string mirrored = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(mirrored, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                       "Thread\\[[0-9a-f]+\\]: alpha\t42\t\n"));
    EXPECT_NE(mirrored.find(FLoggable::getLogThreadId().c_str()), std::string::npos);
    EXPECT_EQ(book->lines.size(), 2u) << "the logbook gets the line either way";
}

TEST_F(LogDebugMirror, SysLogMsgFallsBackToStandardErrorUnlessSwitchedOff)
{
    ::testing::internal::CaptureStderr();
    // A null message writes nothing, as the captured text below holds a single line.
    CNSSysLogMsg(nullptr);
    CNSSysLogMsg("to the fallback");
    LogSwitches::setGeneralLogDisabled(true);
    CNSSysLogMsg("dropped");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to the fallback\n");
}
