#pragma once

#include <atomic>

#include "FLog.h"

namespace FSpace {

// Keeps a session's lines in memory for its transfer log. Once the text has
// reached the limit the logbook takes no further line, for good.
class FLogBookMem : public FLogBook {
public:
    explicit FLogBookMem(long maxLength);
    ~FLogBookMem() override;

    // One line: a tab and the text of each item, then a line feed; no time.
    void add(const FLogRecord& record) override;
    void writeStream(unsigned char direction, int streamId, const void* data, long length) override;
    // Stores the error and writes it as two lines.
    void setLastError(int op, const char* caller, const char* callee, int code, const char* text) override;
    bool isInactive() override;
    // Appends the kept text widened; true also when it is empty.
    bool getSessionTransferLog(FGStr<wchar_t>& out) override;

private:
    FMStr<char> text;
    long maxLength;
    std::atomic<bool> inactive{false};
};

}  // namespace FSpace
