/*
 * Writes records as lines to a file opened for appending, and decides which file may be used for
 * that. FLogOpenFile opens and checks the file; the FLogBookFile constructor attaches the result
 * to its file member, and the destructor closes it. add composes the line first and holds the
 * logbook's mutex just for the write and flush.
 */
#include "FLogFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "FTypeTime.h"

namespace FSpace {

namespace {

constexpr int kModeAppend = 8;

[[noreturn]] void throwNotOpened()
{
    throw FException("Report file could not be opened", "FLogBookFile()");
}

}  // namespace

int FLogOpenFile(const wchar_t* path, bool truncate, FILE*& file) noexcept
{
    file = nullptr;
    if (path == nullptr) {
        return EINVAL;
    }
    std::string narrow;
    // push_back may throw for lack of memory; leaving a noexcept function that way would end the
    // process.
    try {
        for (const wchar_t* p = path; *p != 0; ++p) {
            narrow.push_back(static_cast<char>(static_cast<unsigned char>(*p)));
        }
    } catch (...) {
        return ENOMEM;
    }
    struct stat st;
    // Must come before the open, which may create the file. lstat looks at a link itself, so a
    // link counts as existing.
    const bool existed = ::lstat(narrow.c_str(), &st) == 0;
    // Log folders may be shared by all users: a planted link or another
    // user's file must not receive our lines.
    FILE* opened = nullptr;
    const int error = FSysFile::open(path, kModeAppend, true, opened);
    if (error != 0) {
        return error;
    }
    const int fd = fileno(opened);
    // Asks the descriptor, not the path, so the answer holds for the file actually opened even if
    // the name is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        std::fclose(opened);
        return EPERM;
    }
    // fchmod ignores the file-creation mask; a file that was there before keeps its mode.
    if (!existed) {
        ::fchmod(fd, 0644);
    }
    // Emptying waits until the checks have passed. errno is saved because fclose may change it,
    // and EIO keeps a failure from being returned as 0.
    if (truncate && ::ftruncate(fd, 0) != 0) {
        const int failed = errno != 0 ? errno : EIO;
        std::fclose(opened);
        return failed;
    }
    file = opened;
    return 0;
}

FLogBookFile::FLogBookFile(const wchar_t* path)
{
    FILE* opened = nullptr;
    if (FLogOpenFile(path, false, opened) != 0) {
        throwNotOpened();
    }
    file.attach(opened, kModeAppend);

    long written = 0;
    if (file.Size() < 1) {
        file.write(kHeader, static_cast<long>(std::strlen(kHeader)), written);
    } else {
        // Records end in a line feed, so two more leave two blank lines before the new session.
        file.moveEnd();
        file.write("\n\n", 2, written);
    }
    file.flush();
}

FLogBookFile::~FLogBookFile()
{
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    file.close();
}

void FLogBookFile::add(const FLogRecord& record)
{
    // Room for a typical line, so composing it rarely reallocates.
    FMStr<char> line(160);
    const FMStr<char> time = FTime(true).toCStringEx();
    line.append(time.c_str(), time.length());
    line.appendValueOf(" ");
    const FGStr<char> thread = FLoggable::getLogThreadId();
    line.append(thread.c_str(), thread.length());
    line.appendValueOf(":");
    for (const auto& item : record.Items()) {
        const FGStr<char> text = item->toCString();
        line.appendValueOf("\t");
        line.append(text.c_str(), text.length());
    }
    line.appendValueOf("\n");

    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(*this);
    long written = 0;
    file.write(line.c_str(), line.length(), written);
    file.flush();
}

void FLogBookFile::writeStream(unsigned char, int, const void*, long) {}

void FLogBookFile::setLastError(int op, const char* caller, const char* callee, int code, const char* text)
{
    FLogBook::setLastError(op, caller, callee, code, text);
    add(FLogSetLastErrorRecord(op, caller, callee, code, text));
}

bool FLogBookFile::getSessionTransferLog(FGStr<wchar_t>&) { return false; }

}  // namespace FSpace
