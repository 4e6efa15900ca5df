// The log pane's pending lines between two ticks of its output timer. Core
// threads add lines as session log entries arrive; the pane's tick takes
// them all at once as one text, newest first, so the view gets one
// insertion per tick whatever the rate of entries.
//
// Each line is copied once on the way in and once into the text a tick
// takes. Only the newest maxLines lines are kept: the view keeps no more,
// and a peer's flood between two ticks must not grow without bound.
//
// Threads: every member from any thread; m_lock guards every member.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace FSpace::Client {

class FFLogBatch {
public:
    static constexpr size_t DefaultMaxLines = 10000;

    explicit FFLogBatch(size_t maxLines = DefaultMaxLines);
    FFLogBatch(const FFLogBatch&) = delete;
    FFLogBatch& operator=(const FFLogBatch&) = delete;

    // Adds one line as given (the caller ends it with its line break). True
    // only for the first line this batch ever took: its caller starts the
    // ticks.
    bool append(std::string line);
    // Everything added since the last take, newest line first; "" when
    // nothing was.
    std::string take();

private:
    const size_t m_maxLines;
    std::mutex m_lock;
    // A ring once full: m_oldest is where the oldest kept line sits.
    std::vector<std::string> m_lines;
    size_t m_oldest = 0;
    bool m_started = false;
};

}  // namespace FSpace::Client
