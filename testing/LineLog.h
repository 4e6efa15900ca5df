#pragma once

// Lines recorded from any thread, read as a copy or taken with a wait.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace FSpace::Testing {

class LineLog {
public:
    void add(std::string line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(std::move(line));
        m_wake.notify_all();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    std::vector<std::string> starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }
    // Waits (at most timeoutMs) until count lines were seen, then hands over
    // every line seen so far and forgets them.
    std::vector<std::string> take(size_t count = 0, unsigned int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_wake.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_lines.size() >= count; });
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::string> m_lines;
};

}  // namespace FSpace::Testing
