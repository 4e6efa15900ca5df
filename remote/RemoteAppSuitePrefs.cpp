/*
 * Keeps one property list in step between memory and disk. A read takes the lock, opens and checks
 * the file, reloads it under a shared flock if its modification time is later than the remembered
 * one, and answers from the cached dictionary. A change opens the same file for writing, takes the
 * exclusive flock, merges in newer content, applies one edit and rewrites the whole text in place.
 * Both paths share m_prefs and m_lastModified, so whatever touches these two must hold m_lock.
 */
#include "RemoteAppSuitePrefs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "CNSLog.h"
#include "FComCountSetting.h"
#include "FSysRoot.h"
#include "FUniqueFd.h"

namespace FSpace {

namespace {

FComCountSetting g_maxLength("KMO_PREFS_MAX_LENGTH", 1, 1ull << 30, RemoteAppSuitePrefs::DefaultMaxLength,
                             "a byte count");

// Hands back 0 or the error number itself, so a caller can log it without relying on errno. A
// signal that interrupts the wait for another process gives EINTR, which only means asking again.
// There is no unlocking counterpart, as a flock ends when its descriptor is closed.
int lockRetrying(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

unsigned long long RemoteAppSuitePrefs::maxLength()
{
    return g_maxLength.get();
}

RemoteAppSuitePrefs& RemoteAppSuitePrefs::sharedInstance()
{
    // Allocated once and never deleted, so no destructor runs at exit while another thread may
    // still hold the reference.
    static RemoteAppSuitePrefs* instance = new RemoteAppSuitePrefs("com.kalmo.remote");
    return *instance;
}

std::string RemoteAppSuitePrefs::pathForSuite(const std::string& suite)
{
    return std::string(FSysRoot::path("/var/lib/com.kalmo.remote/registry/").c_str()) + suite + ".plist";
}

RemoteAppSuitePrefs::RemoteAppSuitePrefs(const std::string& suite) : m_path(pathForSuite(suite))
{
    // readLocked expects the lock to be held. Its result is dropped: without a file the store
    // simply starts as an empty dictionary.
    std::lock_guard<std::mutex> guard(m_lock);
    readLocked();
}

FUniqueFd RemoteAppSuitePrefs::openChecked(bool forWriting)
{
    // Non-blocking, so that a FIFO put in the file's place cannot hold us.
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = ::open(m_path.c_str(), (forWriting ? O_RDWR : O_RDONLY) | flags);
    if (fd < 0 && forWriting && errno == ENOENT) {
        // O_EXCL makes sure that only the process that really created the file sets its mode. If
        // another one creates it between the two opens, EEXIST leads to a plain open of that file.
        fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0660);
        if (fd >= 0) {
            // Whatever the umask, the file is the group's (the folder's) to
            // share and nobody else's.
            ::fchmod(fd, 0660);
        } else if (errno == EEXIST) {
            fd = ::open(m_path.c_str(), O_RDWR | flags);
        }
    }
    const char* format = forWriting ? "Failed to open app suite prefs file for writing: %s, errno: %d"
                                    : "Failed to open app suite prefs file for reading: %s, errno: %d";
    if (fd < 0) {
        // Saved before logging, which may change errno; readLocked later tells a missing file from
        // a real failure by it.
        const int error = errno;
        if (!(error == ENOENT && !forWriting)) {
            OCNSLog(format, m_path.c_str(), error);
        }
        errno = error;
        return FUniqueFd();
    }
    FUniqueFd file(fd);
    struct stat status {};
    // The check looks at the open descriptor, not the path, so it judges the very file that will
    // be used. A regular file with two links, or with none because it was just deleted, gives
    // EMLINK; a FIFO or a directory gives EINVAL, as does a failed fstat, since status is then
    // still zeroed.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        const int error = S_ISREG(status.st_mode) ? EMLINK : EINVAL;
        OCNSLog(format, m_path.c_str(), error);
        file.reset();
        errno = error;
    }
    return file;
}

bool RemoteAppSuitePrefs::newer(const struct stat& status) const
{
    // Zero seconds means nothing was loaded yet, so whatever file is there counts as newer.
    // Otherwise seconds decide first, then nanoseconds: 100 s + 5 ns remembered against 100 s + 7
    // ns on disk is newer, an equal time is not.
    return m_lastModified.tv_sec == 0 || m_lastModified.tv_sec < status.st_mtim.tv_sec ||
           (m_lastModified.tv_sec == status.st_mtim.tv_sec && m_lastModified.tv_nsec < status.st_mtim.tv_nsec);
}

void RemoteAppSuitePrefs::loadFrom(int fd, const struct stat& status)
{
    const unsigned long long bound = maxLength();
    std::string bytes;
    char block[4096];
    bool tooLong = false;
    for (;;) {
        // Reads at the offset already collected, so the descriptor's own position plays no part.
        const ssize_t n = ::pread(fd, block, sizeof(block), static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Tested before appending, so the buffer never grows past the bound. A file of exactly
        // bound bytes is still accepted, one byte more is not.
        if (bytes.size() + static_cast<size_t>(n) > bound) {
            tooLong = true;
            break;
        }
        bytes.append(block, static_cast<size_t>(n));
    }
    PrefsValue parsed;
    std::string error;
    if (tooLong) {
        error = "file longer than " + std::to_string(bound) + " bytes";
    } else if (PrefsPlist::parse(bytes.data(), bytes.size(), parsed, error)) {
        // Cache and time move together and only after a successful parse. After a failure both
        // stay as they were, so the next access tries the file again.
        m_prefs = std::move(parsed);
        m_lastModified = status.st_mtim;
        return;
    }
    OCNSLog("Failed to deserialize prefs file, error: %s", error.c_str());
}

bool RemoteAppSuitePrefs::readLocked()
{
    const FUniqueFd file = openChecked(false);
    const int fd = file.get();
    if (fd < 0) {
        // No file is a normal state and counts as success; the cache is left alone.
        return errno == ENOENT;
    }
    bool ok = false;
    if (const int error = lockRetrying(fd, LOCK_SH); error != 0) {
        OCNSLog("Failed to lock app suite prefs file for reading: %s, errno: %d", m_path.c_str(), error);
    } else {
        // Taken again once the lock is held: a writer may have finished while we waited, and the
        // time must belong to the content read next.
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            OCNSLog("readPreferences: Failed to get last modification time of app suite prefs file: %s, errno: %d",
                    m_path.c_str(), errno);
        } else {
            if (newer(status)) {
                loadFrom(fd, status);
            }
            ok = true;
        }
    }
    return ok;
}

bool RemoteAppSuitePrefs::readPreferences()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return readLocked();
}

std::optional<PrefsValue> RemoteAppSuitePrefs::valueForKey(const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The result is ignored, so when the file cannot be read the answer comes from the last good
    // cache.
    readLocked();
    const PrefsValue* found = m_prefs.find(key);
    // Copied while the lock is held, because the pointer leads into m_prefs, which another thread
    // may replace afterwards.
    return found != nullptr ? std::optional<PrefsValue>(*found) : std::nullopt;
}

std::optional<PrefsNumber> RemoteAppSuitePrefs::numberForKey(const std::string& key)
{
    std::optional<PrefsValue> value = valueForKey(key);
    return value ? PrefsPlist::number(*value) : std::nullopt;
}

std::optional<std::string> RemoteAppSuitePrefs::stringForKey(const std::string& key)
{
    std::optional<PrefsValue> value = valueForKey(key);
    return value ? PrefsPlist::text(*value) : std::nullopt;
}

void RemoteAppSuitePrefs::setNumber(long long value, const std::string& key)
{
    setPreferenceValue(PrefsValue::integer(value), key);
}

void RemoteAppSuitePrefs::setBool(bool value, const std::string& key)
{
    setPreferenceValue(PrefsValue::boolean(value), key);
}

void RemoteAppSuitePrefs::setString(const std::string& value, const std::string& key)
{
    setPreferenceValue(PrefsValue::string(value), key);
}

void RemoteAppSuitePrefs::removeValueForKey(const std::string& key)
{
    setPreferenceValue(std::nullopt, key);
}

// The cache is edited only after the file has been opened, locked and examined. The exclusive lock
// spans reload, edit and write, so two processes changing different keys do not lose each other's
// change.
bool RemoteAppSuitePrefs::setPreferenceValue(const std::optional<PrefsValue>& value, const std::string& key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const FUniqueFd file = openChecked(true);
    const int fd = file.get();
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    struct stat status {};
    if (const int error = lockRetrying(fd, LOCK_EX); error != 0) {
        OCNSLog("Failed to lock app suite prefs file for writing: %s, errno: %d", m_path.c_str(), error);
    } else if (::fstat(fd, &status) != 0) {
        OCNSLog("writePreferences: Failed to get last modification time of app suite prefs file: %s, errno: %d",
                m_path.c_str(), errno);
    } else {
        // What other processes wrote since we last looked is kept.
        if (status.st_size > 0 && newer(status)) {
            // A file that openChecked has just created is empty and not a property list, hence the
            // size test before loading.
            loadFrom(fd, status);
        }
        if (value) {
            m_prefs.set(key, *value);
        } else {
            m_prefs.remove(key);
        }
        const std::string bytes = PrefsPlist::write(m_prefs);
        ssize_t written = -1;
        do {
            // Overwrites the same file instead of renaming a new one over it, so other processes
            // keep locking the same inode.
            written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(bytes.size())) {
            OCNSLog("Failed to write app suite prefs file, errno: %d", written < 0 ? errno : EIO);
        } else {
            // Cuts the tail of a longer predecessor: 420 new bytes over 500 old ones would leave
            // 80 behind the closing tag. The time is taken after the cut, which may move it too,
            // so our own write does not trigger a reload.
            if (::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fstat(fd, &status) == 0) {
                m_lastModified = status.st_mtim;
            }
            ok = true;
        }
    }
    return ok;
}

void RemoteAppSuitePrefs::removeAllValues()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_prefs = PrefsValue::dictionary();
        // Back to the "nothing loaded" state, so a file made later is read whatever its time.
        m_lastModified = timespec{0, 0};
    }
    // Runs without the lock, so the pauses do not hold up other threads. Ten failed attempts take
    // about 250 ms, then it gives up silently.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (::unlink(m_path.c_str()) == 0 || errno == ENOENT) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace FSpace
