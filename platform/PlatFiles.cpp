#include "PlatFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace FSpace::Platform {

bool listFolder(const std::string& folder, std::vector<FolderEntry>& out) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  std::string base = folder;
  if (base.empty() || base.back() != '/') base.push_back('/');
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FolderEntry entry;
    entry.name = e->d_name;
    entry.path = base + entry.name;
    struct stat st;
    if (lstat(entry.path.c_str(), &st) == 0) {
      entry.attributesRead = true;
      entry.regular = S_ISREG(st.st_mode);
      entry.owner = st.st_uid;
      entry.modifiedSeconds = st.st_mtim.tv_sec;
    }
    out.push_back(std::move(entry));
  }
  closedir(dir);
  return true;
}

bool removeFile(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) == 0) return true;
  error = std::strerror(errno);
  return false;
}

namespace {

// A descriptor closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// Settings that decide what the programs allow: only root or the user the
// program runs as may be able to change them.
bool trustedOwnerAndMode(const struct stat& st) noexcept
{
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool readTrustedFile(const std::string& folder, const std::string& fileName, size_t maxSize, std::string& contents)
{
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !trustedOwnerAndMode(st)) {
        return false;
    }
    // Non-blocking, so that a FIFO put in the file's place cannot hang us.
    const FileDescriptor file(
        ::openat(dir.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trustedOwnerAndMode(st) ||
        st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxSize) {
        return false;
    }
    // One byte past the size fstat gave notices a file that grows meanwhile.
    contents.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    while (have < contents.size()) {
        const ssize_t got = ::read(file.get(), contents.data() + have, contents.size() - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    if (have == contents.size()) {
        return false;
    }
    contents.resize(have);
    return true;
}

}  // namespace FSpace::Platform
