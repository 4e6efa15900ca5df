/*
 * Reads and writes small files through descriptors and reports failures as text built from errno.
 * replaceFileByRename() fills a temporary file with writeAll() and renames it only once every
 * earlier step has succeeded. Descriptors passed in stay open and belong to the caller.
 */
#include "PrivateFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FUniqueFd.h"

namespace FSpace::Client {

// Call it straight after the failing call, before anything else can change errno.
std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; retrying without progress could loop forever.
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

std::optional<std::string> readRegularFile(int fd, const std::string& path, size_t bound, std::string* error)
{
    const auto fail = [error](std::string reason) -> std::optional<std::string> {
        if (error)
            *error = std::move(reason);
        return std::nullopt;
    };
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the one read.
    if (::fstat(fd, &info) != 0)
        return fail(errnoText(path));
    if (!S_ISREG(info.st_mode))
        return fail(path + ": not a regular file");
    if (info.st_size < 0 || static_cast<size_t>(info.st_size) > bound)
        return fail(path + ": larger than " + std::to_string(bound) + " bytes");
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(errnoText(path));
        if (got == 0)
            return bytes;
        // The file may grow after the size check. With a bound of 5000, 4096 bytes held and 1000
        // more read make 5096, which fails before the append.
        if (bytes.size() + static_cast<size_t>(got) > bound)
            return fail(path + ": grew past " + std::to_string(bound) + " bytes");
        bytes.append(chunk, static_cast<size_t>(got));
    }
}

bool replaceFileByRename(const std::string& path, const char* data, size_t length, mode_t mode, std::string* error)
{
    const size_t slash = path.find_last_of('/');
    // The temporary file shares the target's folder because rename cannot cross file systems:
    // "/a/b" gives "/a/.b-XXXXXX", and a bare "b" gives "./.b-XXXXXX".
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "/." + name + "-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    FUniqueFd file(::mkstemp(buffer.data()));
    const int fd = file.get();
    if (fd < 0) {
        if (error)
            *error = errnoText(folder);
        return false;
    }
    const std::string temporary(buffer.data());
    // The chain stops at the first failure, leaving its errno for the reason. Syncing before the
    // rename keeps a crash from exposing the new name with unwritten contents.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data, length) && ::fsync(fd) == 0;
    std::string reason = ok ? std::string() : errnoText(temporary);
    // Closing can report a late write error; an earlier reason is kept.
    if (file.close() != 0 && ok) {
        ok = false;
        reason = errnoText(temporary);
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        reason = errnoText(path);
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        if (error)
            *error = reason;
    }
    return ok;
}

}  // namespace FSpace::Client
