#pragma once

// The process-wide log lines (CNSLog, CNSDbgLog and friends) in memory while
// it lives, debug lines included: the captured system log, read as one text.

#include <string>

#include "FLog.h"
#include "TransportTestKit.h"

namespace FSpace::Testing {

class LogCapture {
public:
    LogCapture() { LogSwitches::setDebugLogEnabled(true); }
    ~LogCapture() { LogSwitches::setDebugLogEnabled(false); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far: a tab before each item, a line feed after it.
    std::string text() const
    {
        std::string all;
        for (const std::string& line : m_log.book().lines()) {
            all += '\t';
            all += line;
            all += '\n';
        }
        return all;
    }
    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
    // How often piece occurs.
    size_t count(const std::string& piece) const
    {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + piece.size()))
            ++n;
        return n;
    }
    FTest::FTestLogBook& book() const { return m_log.book(); }
    // Every session attaches its own logbook to the process log when it is
    // made; the lines after that come here again from this call on.
    void routeHere() { m_log.routeHere(); }

private:
    mutable FTest::FCapturedSystemLog m_log;
};

}  // namespace FSpace::Testing
