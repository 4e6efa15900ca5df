#pragma once

// The file stream on the C standard I/O library.

#include <cstdio>

#include "FTypeStream.h"

namespace FSpace {

// The file helpers behind FIOGFile; each returns 0 or an errno value.
namespace FSysFile {

// The stdio mode of an open mode (2 "r", 4 "w", 6 "r+", 8 "a+"), null for
// any other.
const char* stdioMode(int mode) noexcept;

// Opens through open(2) with O_CLOEXEC, so that no child process inherits the
// file, and optionally refusing a final symbolic link.
int open(const char* path, int mode, bool noFollow, FILE*& file) noexcept;

// The wide form of the path holds one byte per unit; a unit whose low byte is
// 0 would cut the path short, so such a path is refused (EINVAL).
int open(const wchar_t* path, int mode, bool noFollow, FILE*& file) noexcept;

// A second FILE* on a duplicate (F_DUPFD_CLOEXEC) of the file's descriptor,
// sharing its open file description and with it the position; null when it
// cannot be made.
FILE* duplicate(FILE* file, bool readable, bool writable) noexcept;

// fwrite of length bytes; count receives the bytes written. A write that
// falls short returns its errno, EIO when none is set.
int write(FILE* file, const char* data, long length, long& count) noexcept;

}  // namespace FSysFile

template <class H, class T, class Lock>
class FIOGFile;

// A file stream. Every operation but open returns -1 and does nothing else
// while no file is open (EOS true, BOS false, State 0, close 0). Like every
// stream it is used by one thread at a time; an asynchronous read or write
// runs on its worker, and the caller leaves the position alone meanwhile.
template <class Lock>
class FIOGFile<FILE*, char, Lock> : public FStreamEx<char, Lock> {
public:
    using Stream = FStream<char, Lock>;
    using Stream::read;
    using Stream::write;

    // The open modes.
    enum { ModeRead = 2, ModeWrite = 4, ModeReadWrite = 6, ModeAppend = 8 };
    // State() bits.
    enum { StateReadable = 2, StateWritable = 4 };

    FIOGFile() = default;

    // A read or write still running ends before the file is closed.
    ~FIOGFile() override
    {
        this->waitForWorkers();
        close();
    }

    int State() const override { return (m_bReadable ? StateReadable : 0) | (m_bWritable ? StateWritable : 0); }

    // 0, or the errno of the failed open (EINVAL for an unsupported mode);
    // the stream stays closed on failure. noFollow refuses a path whose last
    // part is a symbolic link.
    virtual int open(const wchar_t* path, int mode, bool noFollow = false)
    {
        close();
        return opened(FSysFile::open(path, mode, noFollow, m_pFile), mode);
    }

    virtual int open(const char* path, int mode, bool noFollow = false)
    {
        close();
        return opened(FSysFile::open(path, mode, noFollow, m_pFile), mode);
    }

    // Takes over a file opened elsewhere in the given open mode; it is
    // closed with this stream.
    void attach(FILE* file, int mode)
    {
        close();
        m_pFile = file;
        if (file != nullptr) {
            opened(0, mode);
        }
    }

    int close() override
    {
        if (m_pFile != nullptr) {
            std::fclose(m_pFile);
            m_pFile = nullptr;
        }
        m_bReadable = m_bWritable = false;
        return 0;
    }

    long long Size() override
    {
        if (m_pFile == nullptr)
            return -1;
        const long long position = Position();
        moveEnd();
        const long long size = Position();
        moveTo(position);
        return size;
    }

    bool BOS() override { return Position() == 0; }
    bool EOS() override { return m_pFile == nullptr || std::feof(m_pFile) != 0; }
    long long Position() override { return m_pFile != nullptr ? std::ftell(m_pFile) : -1; }
    int moveBegin() override { return seek(0, SEEK_SET); }
    int moveEnd() override { return seek(0, SEEK_END); }
    int moveTo(long long position) override { return seek(position, SEEK_SET); }
    int move(long long offset) override { return seek(offset, SEEK_CUR); }
    void beginTransaction() override {}
    void endTransaction() override {}

    // 0 when every byte was written. A negative length writes a zero-
    // terminated text; an empty text or a length of 0 writes nothing and
    // leaves count alone.
    int write(const char* data, long length, long& count) override
    {
        if (m_pFile == nullptr)
            return -1;
        if (length < 0)
            length = data != nullptr ? static_cast<long>(std::strlen(data)) : 0;
        if (data == nullptr || length == 0)
            return 0;
        return FSysFile::write(m_pFile, data, length, count);
    }

    virtual int flush() { return m_pFile != nullptr ? std::fflush(m_pFile) : -1; }

    // 0, or the file's error indicator; count receives the bytes read.
    int read(char* buffer, long length, long& count) override
    {
        if (m_pFile == nullptr)
            return -1;
        count = buffer != nullptr && length > 0
                    ? static_cast<long>(std::fread(buffer, 1, static_cast<size_t>(length), m_pFile))
                    : 0;
        return std::ferror(m_pFile);
    }

    // A stream on the same open file, sharing its position: closed when this
    // one is closed, null when the file cannot be duplicated.
    FIOGFile* clone() override
    {
        auto* copy = new FIOGFile;
        if (m_pFile == nullptr)
            return copy;
        // Bytes still buffered here belong before anything the clone writes.
        std::fflush(m_pFile);
        copy->m_pFile = FSysFile::duplicate(m_pFile, m_bReadable, m_bWritable);
        if (copy->m_pFile == nullptr) {
            delete copy;
            return nullptr;
        }
        copy->m_bReadable = m_bReadable;
        copy->m_bWritable = m_bWritable;
        return copy;
    }

    FILE* File() const { return m_pFile; }

private:
    int opened(int result, int mode)
    {
        if (result == 0) {
            m_bReadable = mode != ModeWrite;
            m_bWritable = mode != ModeRead;
        }
        return result;
    }

    int seek(long long offset, int whence)
    {
        return m_pFile != nullptr ? std::fseek(m_pFile, static_cast<long>(offset), whence) : -1;
    }

    FILE* m_pFile = nullptr;
    bool m_bReadable = false;
    bool m_bWritable = false;
};

// The file stream the system uses.
using FIOGCharFile = FIOGFile<FILE*, char, FStreamTransaction>;

}  // namespace FSpace
