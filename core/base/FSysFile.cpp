/*
 * Opens, duplicates and writes C standard I/O files for the file stream, reporting errno values
 * instead of throwing. A path is opened with open(2) and only then wrapped by fdopen, because
 * descriptor flags such as O_CLOEXEC and O_NOFOLLOW are set there. stdioMode and openFlags must
 * therefore describe the same access for each mode. The wide open narrows its path and ends in the
 * narrow one.
 */
#include "FSysFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FUniqueFd.h"

namespace FSpace {
namespace FSysFile {

const char* stdioMode(int mode) noexcept
{
    switch (mode) {
    case 2:
        return "r";
    case 4:
        return "w";
    case 6:
        return "r+";
    case 8:
        return "a+";
    default:
        return nullptr;
    }
}

namespace {

// The open(2) flags that give the same file as fopen with the stdio mode.
int openFlags(int mode) noexcept
{
    switch (mode) {
    case 2:
        return O_RDONLY;
    case 4:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case 6:
        return O_RDWR;
    case 8:
        return O_RDWR | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

}  // namespace

int open(const char* path, int mode, bool noFollow, FILE*& file) noexcept
{
    file = nullptr;
    const char* stdio = stdioMode(mode);
    // This check also keeps the -1 of openFlags from ever being combined with the other flags
    // below.
    if (stdio == nullptr || path == nullptr)
        return EINVAL;
    const int flags = openFlags(mode) | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    FUniqueFd fd;
    // A signal can interrupt open before it finishes; EINTR is retried, any other error ends the
    // loop.
    do {
        fd.reset(::open(path, flags, 0666));
    } while (!fd && errno == EINTR);
    if (!fd)
        return errno != 0 ? errno : EIO;
    file = ::fdopen(fd.get(), stdio);
    if (file == nullptr)
        return errno != 0 ? errno : ENOMEM;
    // The stream owns the descriptor now.
    (void)fd.release();
    return 0;
}

int open(const wchar_t* path, int mode, bool noFollow, FILE*& file) noexcept
{
    file = nullptr;
    if (path == nullptr)
        return EINVAL;
    std::string narrow;
    try {
        for (const wchar_t* p = path; *p != 0; ++p) {
            // Only the low byte of a unit is kept: 0x0141 becomes 0x41, while 0x0100 becomes 0 and
            // is refused.
            const char byte = static_cast<char>(static_cast<unsigned char>(*p));
            if (byte == 0)
                return EINVAL;
            narrow.push_back(byte);
        }
    } catch (...) {
        return ENOMEM;
    }
    return open(narrow.c_str(), mode, noFollow, file);
}

FILE* duplicate(FILE* file, bool readable, bool writable) noexcept
{
    if (file == nullptr || !(readable || writable))
        return nullptr;
    const int fd = ::fileno(file);
    if (fd < 0)
        return nullptr;
    FUniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return nullptr;
    // Unlike fopen, fdopen does not truncate for "w", so the shared file keeps its contents.
    FILE* duplicate = ::fdopen(copy.get(), readable && writable ? "r+" : readable ? "r" : "w");
    if (duplicate != nullptr)
        (void)copy.release();
    return duplicate;
}

int write(FILE* file, const char* data, long length, long& count) noexcept
{
    // Cleared first, so that a short write cannot report an errno left by an earlier call.
    errno = 0;
    const size_t written = std::fwrite(data, 1, static_cast<size_t>(length), file);
    const int error = errno;
    count = static_cast<long>(written);
    if (written == static_cast<size_t>(length))
        return 0;
    return error != 0 ? error : EIO;
}

}  // namespace FSysFile
}  // namespace FSpace
