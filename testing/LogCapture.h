#pragma once

// Routes the process-wide log lines (CNSLog and friends) into memory while
// it lives, for suites that check what was logged. One at a time per
// process: it replaces the transfer log's logbook.

#include <string>

#include "FLogMem.h"
#include "FTransferLog.h"
#include "FTypeRef.h"
#include "FTypeString.h"

namespace FSpace::Testing {

class LogCapture {
public:
    LogCapture() : m_book(new FLogBookMem(16 * 1024 * 1024)) { FTransferLog::useLogBook(m_book); }
    ~LogCapture() { FTransferLog::useLogBook(FRef<FLogBook>()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far: a tab before each item, a line feed after it.
    std::string text() const
    {
        FGStr<wchar_t> out;
        m_book->getSessionTransferLog(out);
        return FGStr<char>(out.c_str()).c_str();
    }
    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

private:
    FRef<FLogBook> m_book;
};

}  // namespace FSpace::Testing
