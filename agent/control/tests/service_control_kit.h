/*
 * Keeps each shell call as one line of text, such as "stop 3", so that a suite can compare a whole
 * list and check the order with it. The list is behind a mutex because the main loop adds to it
 * while the test thread polls. QuickRetries changes the shared connection timing for its scope and
 * puts the saved values back.
 */
#pragma once

// What the service control's suites share: a shell that records what it is
// told, short connection retries, and the file helpers.

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "AgentServiceControl.h"
#include "HelperTestKit.h"
#include "PHProtocolHandler.h"
#include "PeerProcess.h"
#include "ServiceCtrlClient.h"

namespace FSpace::Testing {

constexpr const char* Label = ServiceCtrlClient::HelperLabel;
constexpr const char* ServiceUnit = "com.kalmo.remote.KmoHostService.service";

class RecordingShell : public AgentServiceShell {
public:
    void startServiceCompletedWithStatus(int status) override { note("start", status); }
    void stopServiceCompletedWithStatus(int status) override { note("stop", status); }
    void restartServiceCompletedWithStatus(int status) override { note("restart", status); }
    void notifyRequestFailedWithError(const std::string& text, int code) override
    {
        note("failed " + text, code);
    }
    // Returns a copy, so the caller compares it without holding the lock.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    // Satisfied by count calls or more; a test that must rule out extra calls compares calls()
    // afterwards.
    bool waitFor(size_t count) const
    {
        return waitUntil([&] { return calls().size() >= count; }, 30000, 5);
    }

private:
    void note(const std::string& what, int status)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(what + " " + std::to_string(status));
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
};

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes behind each match, so overlaps are not counted: "aa" occurs twice in "aaaa".
// part must not be empty, or the position would never advance.
inline size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Connection retries without the second's wait.
class QuickRetries {
public:
    QuickRetries() : m_saved(PHGetTiming())
    {
        // Starts from the saved timing, so that only the retry wait differs.
        PHTiming quick = m_saved;
        quick.connectRetryWait = std::chrono::milliseconds(20);
        PHSetTiming(quick);
    }
    ~QuickRetries() { PHSetTiming(m_saved); }
    QuickRetries(const QuickRetries&) = delete;
    QuickRetries& operator=(const QuickRetries&) = delete;

private:
    const PHTiming m_saved;
};

}  // namespace FSpace::Testing
