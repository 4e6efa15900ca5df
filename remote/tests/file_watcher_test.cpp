// The file-system watcher on real files: its modes, batches delivered on the
// main loop, a file replaced by rename, missing paths and folders, stop, and
// the login records it is made for.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FSysInfoSession.h"
#include "KRFileSysWatcher.h"
#include "LogCapture.h"
#include "TestMainLoop.h"
#include "remote_support.h"

using namespace FSpace;
using W = KRFileSysWatcher;

namespace {

struct Seen {
    std::string path;
    uint32_t flags;
};

// Collects events from the loop's thread for a case to read on its own. The handler captures this
// recorder, so the recorder must outlive the watcher; the cases declare the watcher later or stop
// it first.
class Recorder {
public:
    W::EventHandler handler()
    {
        return [this](const std::string& path, uint32_t flags) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_seen.push_back({path, flags});
        };
    }
    // Returns a copy made under the lock, so the caller can walk it while more events arrive.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }
    // One single event must carry the path and all the wanted flags. With FlagItemCreated and
    // FlagItemIsFile, 0x10100 is wanted: an event with 0x100 and another with 0x10000 do not add
    // up to a match.
    bool any(const std::string& path, uint32_t flags)
    {
        for (const Seen& s : seen()) {
            if (s.path == path && (s.flags & flags) == flags) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

// Checks a condition until it holds or a generous time has passed.
bool eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + remotetest::kWait;
    // The condition is checked before the time, so one that turns true during the last sleep still
    // counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Each call makes two inotify events for a watched file, one for the write and one for closing it.
void append(const std::string& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

class Watcher : public ::testing::Test {
protected:
    // Batches are delivered by delayed jobs, so holding those keeps changes pending until a case
    // fires them.
    void SetUp() override { loop->holdDelayed(true); }
    // Delivers what arrives until done holds (a change may reach the
    // watcher in more than one read).
    bool deliverUntil(const std::function<bool()>& done)
    {
        // Fires and drains again on each attempt, because a change read after one delivery is
        // queued for the next. The condition is checked after the drain, when the handler has run.
        return eventually([&] {
            loop->fireHeld();
            return loop->drain() && done();
        });
    }

    remotetest::RemoteRoot root;
    Testing::ScopedTestMainLoop loop;
    Recorder events;
};

}  // namespace

// The expected flags are built from an action and a kind: IN_CREATE gives 0x100 and 0x10000,
// together 0x10100, and with IN_ISDIR the kind becomes 0x20000. Masks without IN_ISDIR count as
// files. A queue overflow belongs to no item, so it has neither action nor kind.
TEST(WatcherFlags, MasksMapByTable)
{
    struct Case {
        uint32_t mask;
        uint32_t flags;
    };
    const Case cases[] = {
        {IN_CREATE, W::FlagItemCreated | W::FlagItemIsFile},
        {IN_CREATE | IN_ISDIR, W::FlagItemCreated | W::FlagItemIsDir},
        {IN_DELETE, W::FlagItemRemoved | W::FlagItemIsFile},
        {IN_DELETE_SELF, W::FlagItemRemoved | W::FlagItemIsFile},
        {IN_ATTRIB, W::FlagItemInodeMetaMod | W::FlagItemIsFile},
        {IN_MOVED_FROM, W::FlagItemRenamed | W::FlagItemIsFile},
        {IN_MOVED_TO | IN_ISDIR, W::FlagItemRenamed | W::FlagItemIsDir},
        {IN_MOVE_SELF, W::FlagItemRenamed | W::FlagItemIsFile},
        {IN_MODIFY, W::FlagItemModified | W::FlagItemIsFile},
        {IN_CLOSE_WRITE, W::FlagItemModified | W::FlagItemIsFile},
        {IN_Q_OVERFLOW, W::FlagMustScanSubDirs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(W::flagsForMask(c.mask), c.flags) << std::hex << c.mask;
    }
    // The table compares names with names and would pass if a constant changed, so the numbers are
    // pinned here.
    EXPECT_EQ(W::FlagItemCreated, 0x100u);
    EXPECT_EQ(W::FlagItemRemoved, 0x200u);
    EXPECT_EQ(W::FlagItemInodeMetaMod, 0x400u);
    EXPECT_EQ(W::FlagItemRenamed, 0x800u);
    EXPECT_EQ(W::FlagItemModified, 0x1000u);
    EXPECT_EQ(W::FlagItemIsFile, 0x10000u);
    EXPECT_EQ(W::FlagItemIsDir, 0x20000u);
}

TEST_F(Watcher, ModesAndOneBatchForSeveralChanges)
{
    const std::string file = root.file("/watched");
    ASSERT_TRUE(Testing::writeFile(file, "a"));
    // These two watchers only show their mode, so they need no handler. A folder and a missing
    // path both give 0x1, while the existing file below gives 0x11.
    W folderWatcher(root.path(), nullptr);
    W missingWatcher(root.file("/missing"), nullptr);
    EXPECT_EQ(folderWatcher.mode(), 0x1u);
    EXPECT_EQ(missingWatcher.mode(), 0x1u);
    folderWatcher.stop();
    missingWatcher.stop();

    W watcher(file, events.handler());
    EXPECT_EQ(watcher.mode(), 0x11u);
    append(file, "b");
    append(file, "c");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // Two appends make a write and a close event each, which is four, and the chmod adds a change
    // of attributes, which makes five.
    ASSERT_TRUE(eventually([&] { return watcher.pendingCount() >= 5; }));
    // Everything so far waits for one delivery.
    EXPECT_EQ(loop->heldCount(), 1u);
    EXPECT_TRUE(events.seen().empty());
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    const auto seen = events.seen();
    // At least five and not exactly five, as further events would be no fault. What counts is that
    // one firing delivers them together.
    EXPECT_GE(seen.size(), 5u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.path, file);
        EXPECT_NE(s.flags & W::FlagItemIsFile, 0u);
    }
    EXPECT_TRUE(events.any(file, W::FlagItemModified));
    EXPECT_TRUE(events.any(file, W::FlagItemInodeMetaMod));
}

TEST_F(Watcher, FileReplacedByRenameStaysWatched)
{
    const std::string file = root.file("/watched");
    ASSERT_TRUE(Testing::writeFile(file, "old"));
    W watcher(file, events.handler());
    // Written beside the watched file under another name, so the rename puts a complete file in
    // its place in one step.
    ASSERT_TRUE(Testing::writeFile(file + ".new", "new"));
    std::filesystem::rename(file + ".new", file);
    EXPECT_TRUE(deliverUntil([&] { return events.any(file, W::FlagItemRenamed | W::FlagItemIsFile); }));

    // The new file's own changes are reported.
    append(file, "more");
    // An inotify watch belongs to the inode and not to the name. A watch left on the replaced file
    // would never see this append.
    EXPECT_TRUE(deliverUntil([&] { return events.any(file, W::FlagItemModified); }));
}

TEST_F(Watcher, MissingPathAndFolder)
{
    const std::string missing = root.file("/later");
    // The path does not exist yet, so its creation can only be noticed through the folder around
    // it.
    W watcher(missing, events.handler());
    ASSERT_TRUE(Testing::writeFile(root.file("/other"), "x"));  // another name: not reported
    ASSERT_TRUE(Testing::writeFile(missing, "x"));
    EXPECT_TRUE(deliverUntil([&] { return events.any(missing, W::FlagItemCreated | W::FlagItemIsFile); }));
    for (const Seen& s : events.seen()) {
        EXPECT_EQ(s.path, missing);
    }
    watcher.stop();

    Recorder inFolder;
    const std::string folder = root.file("/box");
    std::filesystem::create_directories(folder);
    W folderWatcher(folder, inFolder.handler());
    std::filesystem::create_directories(folder + "/sub");
    // The event names the watched folder, not the new folder inside it; the flags tell that a
    // folder was created.
    EXPECT_TRUE(deliverUntil([&] { return inFolder.any(folder, W::FlagItemCreated | W::FlagItemIsDir); }));
}

TEST_F(Watcher, WithoutHandlerAndAfterStopNothingIsCalled)
{
    Testing::LogCapture log;
    const std::string file = root.file("/watched");
    ASSERT_TRUE(Testing::writeFile(file, "a"));
    {
        // A watcher without a handler still collects and delivers, but the delivery ends in a log
        // line. The block destroys it before the next watcher on the same file is made.
        W quiet(file, nullptr);
        append(file, "b");
        EXPECT_TRUE(deliverUntil([&] { return log.contains("No event handler defined for KRFileSysWatcher"); }));
    }

    W watcher(file, events.handler());
    append(file, "c");
    // Stopping before a change has been read would prove nothing, so the case waits until
    // something is pending for stop to discard.
    ASSERT_TRUE(eventually([&] { return watcher.pendingCount() >= 1; }));
    watcher.stop();
    watcher.stop();  // harmless
    // Runs delayed jobs that are still held after the stop; they must not reach the handler.
    loop->fireHeld();
    ASSERT_TRUE(loop->drain());
    EXPECT_TRUE(events.seen().empty());
}

// The client's use: a new graphical login written to the records reaches
// the handler, and the records then name it.
TEST(WatcherLoginRecords, NewGraphicalLoginIsReported)
{
    remotetest::RemoteRoot root;
    Testing::ScopedTestMainLoop loop;
    // Delayed jobs are not held here, so the batch arrives on its own after 20 ms.
    W::setBatchPeriod(std::chrono::milliseconds(20));
    const std::string records = root.file("/var/run/utmp");
    const std::string first = remotetest::loginRecord(7, 1111, ":0", "alice", ":0", "2026-12-17T05:00:00,000000+00:00");
    ASSERT_TRUE(remotetest::writeLoginRecords(records, first));

    // The lock, the condition variable and newest are used by the handler and are therefore
    // declared before the watcher.
    std::mutex lock;
    std::condition_variable changed;
    std::string newest;
    W watcher(records, [&](const std::string&, uint32_t) {
        // The event says only that the records changed; who logged in is read afresh from the
        // records.
        FRef<FSysInfoSession> session = FOSXSysInfoSession::getLastLoginSession();
        std::lock_guard<std::mutex> guard(lock);
        if (session) {
            FGStr<char> id;
            id.appendValueOf(session->Id().c_str());
            newest = id.c_str();
        }
        changed.notify_all();
    });
    ASSERT_TRUE(remotetest::writeLoginRecords(
        records, first + remotetest::loginRecord(7, 2222, ":1", "bob", ":1", "2026-12-17T06:00:00,000000+00:00")));
    std::unique_lock<std::mutex> guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, remotetest::kWait, [&] { return newest == "2222"; })) << newest;
    // The handler takes this lock too. If stop waits for a running call, holding the lock here
    // would deadlock.
    guard.unlock();
    watcher.stop();
    // Sets the static period back for the tests that follow.
    W::setBatchPeriod(std::chrono::milliseconds(0));
}
