#pragma once

// The process-wide log lines (CNSLog, CNSDbgLog and friends) in memory while
// it lives, debug lines included.

#include <string>

#include "FLog.h"
#include "FLogMem.h"
#include "FTransferLog.h"

namespace FSpace::Testing {

class LogCapture {
public:
    LogCapture()
    {
        LogSwitches::setDebugLogEnabled(true);
        FTransferLog::useLogBook(m_book);
    }
    ~LogCapture()
    {
        FTransferLog::useLogBook(FRef<FLogBook>());
        LogSwitches::setDebugLogEnabled(false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        FGStr<wchar_t> out;
        m_book->getSessionTransferLog(out);
        return FGStr<char>(out.c_str()).c_str();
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

private:
    FRef<FLogBookMem> m_book{new FLogBookMem(16 * 1024 * 1024)};
};

}  // namespace FSpace::Testing
