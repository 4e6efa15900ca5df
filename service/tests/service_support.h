/*
 * Puts scripts in place of the service's outward stages and reads back what it logged. A test
 * builds a service over the fixture's root, platform and host; the base class then calls the
 * overridden stages, which answer from fields the test has set and record their results under one
 * mutex, so the test can count or wait from its own thread. The log readers work from the files
 * rather than from the service: each call reads the file afresh and splits it at tabs. Scripts are
 * read without the mutex, so they must be set before the service's threads start.
 */
#pragma once

// A service whose stages the test scripts, on the test kit's platform and
// host, and readers of its log books.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FTransferLog.h"
#include "KmoHostService.h"
#include "RemoteBytes.h"
#include "ServiceTestKit.h"

namespace ServiceTest {

using namespace FSpace;
using namespace FSpace::Testing;

// The stages answer from scripts; the defaults are the pending forms'.
class ScriptedService : public KmoHostService {
public:
    ScriptedService(FServiceContainer& host, ServiceTestPlatform& platform, const KmoServiceTiming& timing = {})
        : KmoHostService(host, platform, timing)
    {
    }
    // Threads have to end in this body: the scripts, mutex and counters below are destroyed before
    // the base destructor runs, and a thread still calling an override would use them.
    ~ScriptedService() override { stopServiceThreads(); }

    std::function<std::string()> find = [] { return std::string(); };
    std::function<bool(const std::string&)> connect = [](const std::string&) { return false; };

    FGStr<wchar_t> findKmoServer() override { return widenBytes(find()); }
    bool runConnection(const FList<FGStr<wchar_t>>& servers, bool allTransports) override
    {
        // EXPECT rather than ASSERT, because ASSERT can't return from a function with a result;
        // hence the isEmpty() guard before servers[0] is read.
        EXPECT_EQ(servers.getCount(), 1);
        EXPECT_TRUE(allTransports);
        // The script runs before the lock is taken, so it may block or call connections() without
        // a deadlock. The count goes up only once it has returned.
        const bool stood = connect(servers.isEmpty() ? std::string() : narrowBytes(servers[0]));
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_connections;
        m_changed.notify_all();
        return stood;
    }
    bool updateServiceState(FGUID, bool online, const wchar_t* state, const wchar_t* error) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only null counts as not given: offline with a null state and some error text is recorded
        // as "offline error".
        m_stateReports.push_back(std::string(online ? "online" : "offline") + (state ? " state" : "") +
                                 (error ? " error" : ""));
        return false;
    }
    bool startMessenger() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_messengerStarts;
        return messengerStarts;
    }
    void stopMessenger() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_messengerStops;
    }
    void setPackager(const FRef<IFComPackager>& packager) { setCurrentPackager(packager); }
    void notifyActivity() override
    {
        ++activity;
        KmoHostService::notifyActivity();
    }
    std::atomic<int> activity{0};

    bool messengerStarts = true;
    int connections()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_connections;
    }
    // Counts finished attempts and gives false on time-out. The test is >= because several may
    // finish before the waiter wakes.
    bool waitForConnections(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return m_connections >= count; });
    }
    std::vector<std::string> stateReports()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stateReports;
    }
    int messengerStops()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messengerStops;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_connections = 0;
    int m_messengerStarts = 0;
    int m_messengerStops = 0;
    std::vector<std::string> m_stateReports;
};

// A file that can't be opened gives an empty text, not an error.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The items of each line of a log book file, the time and thread left out.
inline std::vector<std::vector<std::string>> logLines(const std::string& path)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream text(readText(path));
    std::string line;
    while (std::getline(text, line)) {
        std::vector<std::string> items;
        size_t at = line.find('\t');
        if (at == std::string::npos) {
            continue;
        }
        // Each item lies between two tabs or runs to the line's end, and empty ones are kept:
        // "T\tA\t" gives "A" and "".
        while (at != std::string::npos) {
            const size_t next = line.find('\t', at + 1);
            items.push_back(line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
            at = next;
        }
        lines.push_back(items);
    }
    return lines;
}

inline size_t countLines(const std::string& path, const std::vector<std::string>& items)
{
    size_t count = 0;
    for (const auto& line : logLines(path)) {
        count += line == items ? 1 : 0;
    }
    return count;
}

// Compares the whole first item, so "RemoteService" doesn't count lines that begin with
// "RemoteService Autoupdate:".
inline size_t countLinesStarting(const std::string& path, const std::string& first)
{
    size_t count = 0;
    for (const auto& line : logLines(path)) {
        count += !line.empty() && line[0] == first ? 1 : 0;
    }
    return count;
}

// The files of the root's log folder of that kind ("KmoRSUserLog_", "KmoRSTransferLog_").
inline std::vector<std::string> logFiles(const ServiceRoot& root, const std::string& prefix)
{
    std::vector<std::string> paths;
    for (const std::string& name : ServiceRoot::filesStartingWith(root.logFolder(), prefix)) {
        paths.push_back(root.logFolder() + name);
    }
    return paths;
}

// One root, platform and host per case; the process-wide log let go after.
struct ServiceFixture : ::testing::Test {
    // The body runs before the members are destroyed, so the book is dropped while the root still
    // exists.
    ~ServiceFixture() override { FTransferLog::useLogBook(FRef<FLogBook>()); }

    // A settings file of these children, with a client path unless told.
    void settings(const std::string& children, bool withClient = true)
    {
        ASSERT_TRUE(root.writeSettings(
            ServiceRoot::settingsText((withClient ? "<KalmoClient>/usr/bin/KalmoDesk</KalmoClient>\n" : "") + children)));
    }
    std::unique_ptr<ScriptedService> make(const KmoServiceTiming& timing = {})
    {
        return std::make_unique<ScriptedService>(host, platform, timing);
    }
    std::string userLog() const
    {
        const auto files = logFiles(root, "KmoRSUserLog_");
        // With no file yet the path is empty, and the readers above then find no lines.
        return files.empty() ? std::string() : files.back();
    }
    std::string transferLog() const
    {
        const auto files = logFiles(root, "KmoRSTransferLog_");
        return files.empty() ? std::string() : files.back();
    }

    // Declared first because host is built from it; members are destroyed in reverse order.
    ServiceRoot root;
    ServiceTestPlatform platform;
    ServiceTestContainer host{root};
};

}  // namespace ServiceTest
