#include "FOCSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CNSLog.h"
#include "FComHttp.h"
#include "FEncStruct.h"
#include "FSysRoot.h"

namespace FSpace {

std::mutex FOCSettings::s_sharedLock;
FRef<FOCSettings> FOCSettings::s_sharedSettings;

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

// The file decides whether remote access asks the user, so only root or
// the user the client runs as may be able to change it.
bool trustedOwnerAndMode(const struct stat& st) noexcept
{
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The whole file fileName inside folder, when both pass the checks above,
// neither is a symbolic link and the file is a regular one of at most
// FOCSettings::MaxFileSize bytes.
bool readTrustedFile(const std::string& folder, const std::string& fileName, std::string& contents)
{
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !trustedOwnerAndMode(st)) {
        return false;
    }
    // Non-blocking, so that a FIFO put in the file's place cannot hang the start.
    const FileDescriptor file(
        ::openat(dir.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trustedOwnerAndMode(st) ||
        st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > FOCSettings::MaxFileSize) {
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

// The folder of the resources that ship with the client.
std::string resourcesFolder(const char* directory)
{
    std::string folder = FSysRoot::path("/usr/share/kalmo").c_str();
    if (directory) {
        const char* sub = directory;
        while (*sub == '/') {
            ++sub;
        }
        if (*sub) {
            folder += '/';
            folder += sub;
        }
    }
    return folder;
}

bool isDirectory(const char* path)
{
    struct stat st {};
    return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char* orNull(const char* text)
{
    return text ? text : "(null)";
}

}  // namespace

FOCSettings::FOCSettings() = default;
FOCSettings::~FOCSettings() = default;

FRef<FOCSettings> FOCSettings::objectForResource(const char* name, const char* type, const char* directory)
{
    // An existing folder is used as it is, without falling back to the
    // resources: a site's folder without the file means the defaults.
    const std::string folder = isDirectory(directory) ? std::string(directory) : resourcesFolder(directory);
    const std::string fileName = std::string(name ? name : "") + "." + (type ? type : "");
    std::string contents;
    if (!readTrustedFile(folder, fileName, contents) || contents.empty()) {
        CNSLog("Failed to load settings bundle:%s.%s from directory:%s", orNull(name), orNull(type),
               orNull(directory));
        return FRef<FOCSettings>();
    }
    return fromData(contents.data(), contents.size());
}

FRef<FOCSettings> FOCSettings::fromData(const void* data, size_t length)
{
    FRef<FOCSettings> settings(new FOCSettings());
    if (!data || length == 0) {
        return settings;
    }
    // The text ends at the first NUL byte; bytes are taken as they are.
    const char* bytes = static_cast<const char*>(data);
    const std::string text(bytes, ::strnlen(bytes, length));
    bool parsed = false;
    try {
        parsed = FEncXmlTools<char>::deserializeStructure(settings->m_oSettingClass, text.c_str());
    } catch (...) {
        parsed = false;
    }
    if (!parsed) {
        CNSLog("Failed to parse settings file");
        return FRef<FOCSettings>();
    }
    return settings;
}

FRef<FOCSettings> FOCSettings::defaultSettings()
{
    return FRef<FOCSettings>(new FOCSettings());
}

void FOCSettings::useSharedSettings(const FRef<FOCSettings>& settings)
{
    // The former instance is released outside the lock.
    FRef<FOCSettings> former;
    {
        const std::lock_guard<std::mutex> lock(s_sharedLock);
        former = s_sharedSettings;
        s_sharedSettings = settings;
    }
}

FRef<FOCSettings> FOCSettings::sharedSettings()
{
    const std::lock_guard<std::mutex> lock(s_sharedLock);
    return s_sharedSettings;
}

void FOCSettings::enableVerboseTransportLog()
{
    m_oSettingClass.flagTransporterLogVerbose = true;
    FComHttpBase::RedirectLogsToFile = true;
}

}  // namespace FSpace
