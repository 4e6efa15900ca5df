#pragma once

#include "FLog.h"
#include "FSysFile.h"

namespace FSpace {

// Opens a log file for appending (with truncate: emptied once it has passed
// the checks) in a folder that all users may share: a final symbolic link is
// not followed, and the file must be a regular file owned by the calling
// user. A file this call creates is readable by all and writable by its owner
// alone, whatever the file-creation mask. 0, or an errno value (EPERM for a
// file that is not ours); file is null on failure.
int FLogOpenFile(const wchar_t* path, bool truncate, FILE*& file) noexcept;

// Writes every record as one time-stamped line to a file:
// "2024-03-01T09:05:07.042 Thread[1a03]:\titem\titem\n".
class FLogBookFile : public virtual FLogBook {
public:
    // Opens or creates the file for appending. The file must be a regular
    // file owned by the calling user (a link in its place is not followed);
    // otherwise, or when it cannot be opened, throws
    // FException("Report file could not be opened", "FLogBookFile()").
    explicit FLogBookFile(const wchar_t* path);
    ~FLogBookFile() override;

    // One line per record, written in one call and flushed.
    void add(const FLogRecord& record) override;
    void writeStream(unsigned char direction, int streamId, const void* data, long length) override;
    // Stores the error and writes it as two lines.
    void setLastError(int op, const char* caller, const char* callee, int code, const char* text) override;
    // A file logbook has no transfer-log text: false, out unchanged.
    bool getSessionTransferLog(FGStr<wchar_t>& out) override;

    static constexpr const char* kHeader = "---- Alle Zeiten in UTC / all times are UTC ----\n";

private:
    FIOGFile<FILE*, char, TFThreadSafeTransaction<FThreadPseudoLock_T<pthread_mutex_t>>> file;
};

}  // namespace FSpace
