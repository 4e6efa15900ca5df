/*
 * Runs writer threads against logbooks that are swapped, dropped or shared at the same time, then
 * joins the threads and inspects what was kept. Where logbooks are swapped, a line may find none
 * attached, so those tests bound the line count from above; the file test swaps nothing and
 * demands the exact number. The text checks catch torn or interleaved lines, and the reference
 * counts catch a logbook still held after the last detach.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FLogFile.h"
#include "FLogMem.h"
#include "FTransferLog.h"

using namespace FSpace;

namespace {

// Every kept line must be whole: a plain "\tline <n>" (counted) or one of
// the two lines of a recorded error.
long countWholeLines(FLogBook& book)
{
    FGStr<wchar_t> out;
    book.getSessionTransferLog(out);
    const std::string text = FGStr<char>(out.c_str()).c_str();
    std::istringstream in(text);
    std::string line;
    long count = 0;
    static const std::regex plain("\tline [0-9]+");
    // Operation 1 to 4 is the writer's t + 1. With its null text the first form ends at the code
    // and the second at a tab.
    static const std::regex error(
        "\tSetLastError\\([1-4]\\): \\[writer\\] has invoked \\[call\\] which returned: [0-9]+|"
        "\tSet LastError:\t4294967295\t[1-4]\twriter\tcall\t[0-9]+\t");
    while (std::getline(in, line)) {
        if (std::regex_match(line, plain)) {
            ++count;
        } else {
            EXPECT_TRUE(std::regex_match(line, error)) << line;
        }
    }
    return count;
}

}  // namespace

TEST(LogSwap, LoggableLogBookReplacedWhileThreadsLog)
{
    FLoggable component;
    std::vector<FRef<FLogBookMem>> books;
    for (int i = 0; i < 4; ++i) {
        // A logbook that filled up would not break the upper bound, as refused lines only lower
        // the count.
        books.emplace_back(new FLogBookMem(1 << 24));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> logged{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Runs until the swapper is done, but at least 200 rounds even if it finishes first.
            for (int i = 0; !stop.load() || i < 200; ++i) {
                // The factor keeps the numbers of the four threads apart while i stays below
                // 1000000. The record holds only the pointer, so the string must live through the
                // call.
                const std::string text = "line " + std::to_string(t * 1000000 + i);
                component.addLogRecord(FLogRecord() << text.c_str());
                component.setLastError(t + 1, "writer", "call", i, nullptr);
                // Counts attempts, including those made while no logbook was attached.
                logged.fetch_add(1);
            }
        });
    }
    std::thread swapper([&] {
        for (int i = 0; i < 400; ++i) {
            // Steps 4, 9, 14 and so on detach; the others attach logbook i modulo 4.
            if (i % 5 == 4) {
                component.detachLogBook();
            } else {
                component.attachLogBook(books[static_cast<size_t>(i) % books.size()]);
            }
        }
        stop.store(true);
    });
    swapper.join();
    for (auto& w : writers) {
        w.join();
    }
    // Adds one line after the threads are gone, so the lower bound does not depend on timing; it
    // is also the 1 added to the upper bound.
    component.attachLogBook(books[0]);
    component.addLogRecord(FLogRecord() << "line 1");

    long lines = 0;
    for (auto& book : books) {
        lines += countWholeLines(*book);
        for (int op = 1; op <= 4; ++op) {
            EXPECT_LE(book->getLastOpErrors(op).getCount(), FLogBook::kMaxLastErrorsPerOp);
        }
    }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, logged.load() + 1) << "no line is written twice";
}

TEST(LogSwap, TransferLogReplacedAndDroppedWhileThreadsLog)
{
    FRef<FLogBookMem> first(new FLogBookMem(1 << 24));
    FRef<FLogBookMem> second(new FLogBookMem(1 << 24));
    std::atomic<bool> stop{false};
    std::atomic<long> accepted{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string text = "line " + std::to_string(t * 1000000 + i);
                if (FTransferLog::log(text.c_str())) {
                    accepted.fetch_add(1);
                }
            }
        });
    }
    std::thread swapper([&] {
        for (int i = 0; i < 600; ++i) {
            switch (i % 3) {
            case 0:
                FTransferLog::useLogBook(first);
                break;
            case 1:
                FTransferLog::useLogBook(second);
                break;
            // The last step is i = 599, and 599 % 3 is 2, so the loop ends detached; the null and
            // reference-count checks below need that.
            default:
                FTransferLog::useLogBook(FRef<FLogBook>());
                break;
            }
        }
        stop.store(true);
    });
    swapper.join();
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_TRUE(theLog().isNull());
    const long lines = countWholeLines(*first) + countWholeLines(*second);
    // A line accepted just before its logbook was detached may be lost, never doubled.
    EXPECT_LE(lines, accepted.load());
    EXPECT_EQ(first.getRefCount(), 1);
    EXPECT_EQ(second.getRefCount(), 1);
}

TEST(LogSwap, FileLogBookLinesNeverInterleave)
{
    char pattern[] = "/tmp/kmo-logmt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/log.txt";
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    {
        // The block holds the last reference, so the file is closed before it is read.
        FRef<FLogBook> book(new FLogBookFile(FGStr<wchar_t>(path.c_str()).c_str()));
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    FLogRecord record;
                    record << "writer" << t << i;
                    book->add(record);
                }
            });
        }
        for (auto& w : writers) {
            w.join();
        }
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "---- Alle Zeiten in UTC / all times are UTC ----");
    const std::regex shape(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} Thread\\[[0-9a-f]+\\]:\twriter\t[0-7]\t[0-9]+");
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++count;
    }
    // 8 threads with 200 lines each make 1600, header not included.
    EXPECT_EQ(count, kThreads * kLines);
    std::filesystem::remove_all(dir);
}

TEST(LogSwap, LastErrorStoreUnderConcurrentUse)
{
    // Limit 0 keeps no log text, leaving only the error store under test.
    FRef<FLogBookMem> book(new FLogBookMem(0));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                book->setLastError(t % 2, "c", "f", i, "text");
                // The last clear comes at i = 450, so each thread still adds 49 errors after it. A
                // clear touches just the caller's own entries, so the store cannot end up empty.
                if (i % 50 == 0) {
                    book->clearLastError(t % 2, pthread_self());
                }
                FGStr<wchar_t> out;
                book->getLastErrorString(out);
                book->hasLastError(0, pthread_t());
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_LE(book->getLastOpErrors(0).getCount(), FLogBook::kMaxLastErrorsPerOp);
    EXPECT_LE(book->getLastOpErrors(1).getCount(), FLogBook::kMaxLastErrorsPerOp);
    EXPECT_GT(book->getLastErrors().getCount(), 0);
}
