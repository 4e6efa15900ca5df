/*
 * Lets a test drive the real finder against local hosts and read back what it reported. Hooks run
 * on the finder's own threads or on the caller's and put their calls into a HookRecord, where the
 * test waits for them by name and count. The fixture side answers by a script of rules and holds
 * single answers until a gate file is written, which fixes the order of events. The fixture
 * process, its request list and its gates live for a whole suite, so tests compare request counts
 * with an earlier value and use gate names of their own. Static finder settings are put back after
 * each test.
 */
#pragma once

// A server finder whose hooks record every call with its thread, and the
// fixture that serves the update list and the race hosts on 127.0.0.1,
// 127.0.0.2 and 127.0.0.3 at one port, scripted per address.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionFinder.h"
#include "HttpFixture.h"

namespace findertest {

using namespace FSpace;

// One shape for all hooks, where fields a hook does not set keep their defaults. The flag is
// "cancel" for AuthRequired and "failed" for ChallengeFinished. The number is the requested one
// for ChallengeInvalid and the native error for URLCheckFailed.
struct HookCall {
    std::string hook;
    std::thread::id thread;
    int code = 0;
    std::wstring text;
    std::string source;
    std::string description;
    bool flag = false;
    int number = 0;
};

// Outlives the finder, so calls after its end would still be seen.
class HookRecord {
public:
    void add(HookCall call)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }
    void log(const std::wstring& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_logs.push_back(line);
        m_changed.notify_all();
    }
    // Hands out a copy, so a test can walk through it while finder threads go on adding.
    std::vector<HookCall> calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    std::vector<std::wstring> logs() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_logs;
    }
    std::vector<HookCall> of(const std::string& hook) const
    {
        std::vector<HookCall> out;
        // The lock is held only while the copy is made, not during the loop.
        for (const auto& call : calls()) {
            if (call.hook == hook) {
                out.push_back(call);
            }
        }
        return out;
    }
    std::vector<std::string> hooks() const
    {
        std::vector<std::string> out;
        for (const auto& call : calls()) {
            out.push_back(call.hook);
        }
        return out;
    }
    // Waits until n calls of the hook were recorded.
    bool waitFor(const std::string& hook, size_t n = 1, int timeoutMs = 20000) const
    {
        // Counts from the beginning of the record, so a call made before the wait started is
        // counted too. The predicate reads m_calls directly, because calls() would lock the same
        // non-recursive mutex again.
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            size_t seen = 0;
            for (const auto& call : m_calls) {
                seen += call.hook == hook ? 1 : 0;
            }
            return seen >= n;
        });
    }
    // The line must match as a whole, and one logged before the wait began is enough.
    bool waitForLog(const std::wstring& line, int timeoutMs = 20000) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& l : m_logs) {
                if (l == line) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    // Mutable so that the const readers and waits can lock it.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<HookCall> m_calls;
    std::vector<std::wstring> m_logs;
};

class TestFinder : public FComSessionFinder {
public:
    // A test that deletes the finder passes its own record and keeps a share of it. Otherwise the
    // finder makes one for itself.
    explicit TestFinder(std::shared_ptr<HookRecord> record = std::make_shared<HookRecord>()) : record(record) {}
    // As the session does: the finder stops before this object's members go.
    ~TestFinder() override { stopFinder(); }

    void onServerAuthRequired(bool& cancel) override
    {
        // The handler runs before the call is recorded, so the recorded flag is the value the
        // handler left. While it blocks, the record shows nothing of this hook.
        if (authHandler) {
            authHandler(cancel);
        }
        HookCall c = call("AuthRequired");
        c.flag = cancel;
        add(c);
    }
    void onServerListRetrieved() override { add(call("ListRetrieved")); }
    void onServerListFailure(int code, const char* source, const char* description) override
    {
        HookCall c = call("ListFailure");
        c.code = code;
        // A std::string must not be built from null, so a null text is recorded as empty and the
        // two cannot be told apart afterwards.
        c.source = source ? source : "";
        c.description = description ? description : "";
        add(c);
    }
    void onServerListMissing() override { add(call("ListMissing")); }
    void onServerChallengeError(int code, const wchar_t* description, const char* source) override
    {
        // Runs on the reporting thread ahead of the record, like the auth handler.
        if (errorHandler) {
            errorHandler();
        }
        HookCall c = call("ChallengeError");
        c.code = code;
        c.text = description ? description : L"";
        c.source = source ? source : "";
        add(c);
    }
    void onServerChallengeFinished(bool failed, const wchar_t* text) override
    {
        HookCall c = call("ChallengeFinished");
        c.flag = failed;
        c.text = text ? text : L"";
        add(c);
    }
    void onServerChallengeInvalid(int number) override
    {
        HookCall c = call("ChallengeInvalid");
        c.number = number;
        add(c);
    }
    void onURLCheckFailed(FComSearch::SearchWarningArg& warning) override
    {
        HookCall c = call("URLCheckFailed");
        c.code = warning.code;
        c.number = warning.nativeError;
        c.text = warning.description.c_str();
        c.source = FGStr<char>(warning.source.str()).c_str();
        add(c);
    }
    void onURLCheckSucceeded() override { add(call("URLCheckSucceeded")); }
    void logFComSessionFinder(const FGStr<wchar_t>& line) override { record->log(line.c_str()); }

    // As the session replaces them: under the finder lock.
    void setRanges(const wchar_t* text)
    {
        // Search and worker threads read the ranges too, so they are replaced only with the
        // finder's lock held.
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(finderLock());
        m_serverRanges = decodeServerList(text);
    }
    std::wstring ranges()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(finderLock());
        // The ranges are encoded back to text, so a test compares them with a list as it would be
        // served. The result is copied into the returned string before the lock is let go.
        return encodeServerList(m_serverRanges).c_str();
    }
    void setUpdateList(const std::wstring& list)
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(finderLock());
        m_strUpdateServerList.assign(FStrToken<wchar_t>(list.c_str()));
    }
    std::wstring updateList()
    {
        FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(finderLock());
        return FGStr<wchar_t>(FStrToken<wchar_t>(m_strUpdateServerList)).c_str();
    }
    // Waits until none of the three searches runs.
    bool waitIdle(int timeoutMs = 20000)
    {
        // The three searches are asked one after another and not as one snapshot. The answer holds
        // only as long as no other thread starts a search meanwhile.
        return FSpace::Testing::waitUntil(
            [&] { return !updateServerSearch().Busy() && !bestServerSearch().Busy() && !urlCheckSearch().Busy(); },
            timeoutMs);
    }

    using FComSessionFinder::bestServerSearch;
    using FComSessionFinder::isStopping;
    using FComSessionFinder::updateServerSearch;
    using FComSessionFinder::urlCheckSearch;

    std::shared_ptr<HookRecord> record;
    // Both handlers are read without a lock, so they are set before the search that may call them
    // is started.
    std::function<void(bool&)> authHandler;
    std::function<void()> errorHandler;

private:
    static HookCall call(const char* hook)
    {
        HookCall c;
        c.hook = hook;
        // Takes the id of the running thread, so it has to be called within the hook itself. Tests
        // use it to tell reports on their own thread from those of finder threads.
        c.thread = std::this_thread::get_id();
        return c;
    }
    void add(HookCall c) { record->add(std::move(c)); }
};

inline std::wstring wide(const std::string& text)
{
    // Widens char by char, which is right for the ASCII hosts, URLs and lists used here but
    // decodes no multi-byte text.
    return std::wstring(text.begin(), text.end());
}

// Bodies go into the script as hex, so line breaks and zero bytes fit into a rule of one line.
// "1-" becomes "312d".
inline std::string hex(const std::string& bytes)
{
    std::string out;
    char digits[3];
    // Taken as unsigned char, because a negative char would be printed with more than two digits
    // and cut off by the three-byte buffer.
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// One fixture process listening on 127.0.0.1 to 127.0.0.3 at one port.
class HostsFixture {
public:
    bool start(const std::vector<std::string>& plugins = {"http_fixture_hosts"})
    {
        FSpace::Testing::HttpFixture::Options options;
        options.plugins = plugins;
        options.alsoListen = {"127.0.0.2", "127.0.0.3"};
        return m_server.start(options);
    }
    unsigned short port() const { return m_server.port(); }
    std::string host(int n) const { return "127.0.0." + std::to_string(n) + ":" + std::to_string(port()); }
    // Replaces the script at once (written aside, then renamed).
    void script(const std::vector<std::string>& rules)
    {
        // The new text takes the place of all earlier rules, so each call has to list everything
        // the test needs.
        std::string text;
        for (const auto& rule : rules) {
            text += rule + "\n";
        }
        const std::string path = m_server.controlFile("hosts.txt");
        FSpace::Testing::writeFile(path + ".new", text);
        std::rename((path + ".new").c_str(), path.c_str());
    }
    // Only names the file. The answer stays held until open() writes it, and nothing here removes
    // it again, so a name serves once per fixture.
    std::string gate(const std::string& name) const { return m_gates.file(name); }
    void open(const std::string& name) { FSpace::Testing::writeFile(m_gates.file(name), ""); }
    const FSpace::Testing::HttpFixture& server() const { return m_server; }
    // Counts since the fixture was started, over all tests of the suite.
    int requestsFor(const std::string& path) const
    {
        int n = 0;
        for (const auto& r : m_server.requests()) {
            n += r.target == path ? 1 : 0;
        }
        return n;
    }

private:
    FSpace::Testing::HttpFixture m_server;
    FSpace::Testing::TempDir m_gates{"kmo-finder-gates"};
};

// Test suites against one hosts fixture, started once per suite: the update
// list is looked up on its three addresses, and gates are named after the
// running test.
class HostsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Assigned before the start is checked, so the teardown can delete the fixture even when
        // it did not start.
        s_hosts = new HostsFixture;
        ASSERT_TRUE(s_hosts->start());
    }
    static void TearDownTestSuite()
    {
        delete s_hosts;
        s_hosts = nullptr;
    }
    void SetUp() override
    {
        // The %num% part is replaced by the number of each update host, which leads the built-in
        // list to the fixture's three addresses instead of public ones.
        FSpace::FComSessionFinder::setUpdateHostTemplate(
            wide("127.0.0.%num%:" + std::to_string(s_hosts->port())).c_str());
    }
    void TearDown() override
    {
        // These settings are static and would carry over into the next test. Zero and null put
        // them back to not configured.
        FSpace::FComSearchQuickestHttp::setRequestTimeOut(0);
        FSpace::FComSessionFinder::setUpdateHostTemplate(nullptr);
        FSpace::FComSessionFinder::setSearchMaxLength(0);
    }
    // Silent hosts fail after a second instead of seven.
    static void shortRequestTimeOut() { FSpace::FComSearchQuickestHttp::setRequestTimeOut(1); }

    // A gate file name unique to the running test.
    static std::string gateName(const std::string& tag)
    {
        // A parameterized test's name contains a slash, as in "Name/Empty", which would point into
        // a directory that does not exist. It becomes "Name_Empty" before it is used as a file
        // name.
        std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + tag;
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }
    static std::string gate(const std::string& tag) { return s_hosts->gate(gateName(tag)); }
    static void open(const std::string& tag) { s_hosts->open(gateName(tag)); }
    static std::string host(int n) { return s_hosts->host(n); }
    static std::wstring whost(int n) { return wide(host(n)); }
    // The semicolon at the end separates addresses in the update list, so several results can
    // simply be joined.
    static std::string listUrl(int n) { return "http://" + host(n) + "/serversv3.txt;"; }

    static inline HostsFixture* s_hosts = nullptr;
};

}  // namespace findertest
