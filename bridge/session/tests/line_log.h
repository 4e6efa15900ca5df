#pragma once

// Lines recorded from any thread, read as a copy.

#include <mutex>
#include <string>
#include <vector>

namespace FSpace::Testing {

class LineLog {
public:
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace FSpace::Testing
