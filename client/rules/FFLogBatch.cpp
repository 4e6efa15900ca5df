/*
 * Collects lines under a lock and hands them out as one text, newest first. Once full, the vector
 * is used as a ring in which a new line overwrites the oldest.
 */
#include "FFLogBatch.h"

#include <algorithm>
#include <utility>

namespace FSpace::Client {

FFLogBatch::FFLogBatch(size_t maxLines)
    : m_maxLines(std::max<size_t>(maxLines, 1))
{
}

bool FFLogBatch::append(std::string line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const bool first = !m_started;
    m_started = true;
    if (m_lines.size() < m_maxLines) {
        m_lines.push_back(std::move(line));
    } else {
        m_lines[m_oldest] = std::move(line);
        m_oldest = (m_oldest + 1) % m_lines.size();
    }
    return first;
}

std::string FFLogBatch::take()
{
    std::vector<std::string> lines;
    size_t oldest = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        lines.swap(m_lines);
        // Belongs to the swapped-out lines, hence read and reset under the same lock.
        oldest = m_oldest;
        m_oldest = 0;
    }
    // Joined outside the lock: writers never wait for the copy.
    size_t bytes = 0;
    for (const std::string& line : lines)
        bytes += line.size();
    std::string text;
    text.reserve(bytes);
    const size_t count = lines.size();
    // With three lines and the oldest at 1, the order is 0, 2, 1.
    for (size_t i = 0; i < count; ++i)
        text += lines[(oldest + count - 1 - i) % count];
    return text;
}

}  // namespace FSpace::Client
