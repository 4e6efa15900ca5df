#pragma once

// What the privileged-helper tests share: a temporary root with its run
// folder and the helpers' key files, a short timing profile, a delegate and
// an event handler that record what they hear, and the log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FSysRoot.h"
#include "PHAgentClient.h"
#include "PHProtocolHandler.h"
#include "PeerProcess.h"

namespace kmo_helper_test {

using FSpace::PHError;
using FSpace::PHMessage;

// KMO_ROOT_PREFIX at a fresh folder with "run" (mode 0755) for the sockets.
class HelperRoot {
public:
    HelperRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kmo-helper-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::chmod(m_root.c_str(), 0755);
        std::filesystem::create_directories(runFolder());
        ::chmod(runFolder().c_str(), 0755);
        ::setenv(FSpace::FSysRoot::EnvironmentVariable, m_root.c_str(), 1);
    }
    ~HelperRoot()
    {
        ::unsetenv(FSpace::FSysRoot::EnvironmentVariable);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    HelperRoot(const HelperRoot&) = delete;
    HelperRoot& operator=(const HelperRoot&) = delete;

    const std::string& root() const { return m_root; }
    std::string runFolder() const { return m_root + "/run"; }
    std::string file(const std::string& relative) const { return m_root + "/" + relative; }

    // The key file of the helper the application carries at agentPath.
    void carry(const std::string& agentPath, const std::string& bundleId, const std::string& version) const
    {
        writeKeys(file("usr/libexec/kalmo/" + agentPath + ".bundle"), bundleId, version);
    }
    // The key file the install command leaves for an installed helper.
    void installed(const std::string& label, const std::string& version) const
    {
        writeKeys(file("usr/lib/kalmo/helpers/" + label + ".bundle"), label, version);
    }

    static void writeKeys(const std::string& path, const std::string& bundleId, const std::string& version)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(FSpace::Testing::writeFile(
            path, "CFBundleIdentifier=" + bundleId + "\nCFBundleVersion=" + version + "\n"));
    }

private:
    std::string m_root;
};

// Short waits for one test's lifetime.
class ShortHelperTiming {
public:
    ShortHelperTiming() : m_saved(FSpace::PHGetTiming())
    {
        FSpace::PHTiming timing;
        timing.connectRetryWait = std::chrono::milliseconds(20);
        timing.versionReceiveTimeout = std::chrono::milliseconds(2000);
        timing.downgradeWait = std::chrono::milliseconds(10);
        timing.goodbyeCloseDelay = std::chrono::milliseconds(250);
        timing.commandCompletionWait = std::chrono::milliseconds(300);
        FSpace::PHSetTiming(timing);
    }
    ~ShortHelperTiming() { FSpace::PHSetTiming(m_saved); }

private:
    FSpace::PHTiming m_saved;
};

// What a handler's delegate hears, in order: "closed", or "<domain> <code>".
class RecordingDelegate : public FSpace::PHConnectionDelegate {
public:
    void connctionFailedWithError(FSpace::PHProtocolHandler&, const PHError& error) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_heard.push_back(error.domain + " " + std::to_string(error.code));
        m_reasons.push_back(error.reason);
    }
    void connectionClosed(FSpace::PHProtocolHandler&) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_heard.push_back("closed");
    }
    std::vector<std::string> heard() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_heard;
    }
    std::vector<std::string> reasons() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reasons;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_heard;
    std::vector<std::string> m_reasons;
};

// What an agent client's event handler receives: the events' dumps and the
// end ("end" for an orderly close, else "end <domain> <code>").
class RecordingEventHandler : public FSpace::PHAgentEventHandler {
public:
    struct Log {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> seen;

        bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
        {
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, timeout, [&] { return seen.size() >= count; });
        }
        std::vector<std::string> copy()
        {
            std::lock_guard<std::mutex> guard(lock);
            return seen;
        }
    };

    explicit RecordingEventHandler(std::shared_ptr<Log> log) : m_log(std::move(log)) {}

    bool processAgentEvent(const PHMessage& event) override
    {
        add(event.dump());
        return true;
    }
    void processErrorEvent(const std::optional<PHError>& error) override
    {
        add(error ? "end " + error->domain + " " + std::to_string(error->code) : "end");
    }

private:
    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_log->lock);
        m_log->seen.push_back(text);
        m_log->changed.notify_all();
    }
    std::shared_ptr<Log> m_log;
};

}  // namespace kmo_helper_test
