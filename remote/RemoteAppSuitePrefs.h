#pragma once

// The preference file every program of the system shares: one property list
// under the root prefix, read under a shared flock and rewritten whole under
// an exclusive one, with an in-memory copy refreshed when the file's
// modification time moves.
//
// The root service reads this file, so it is kept from other hands: the
// store never makes folders (the installer makes "registry", root:kalmo,
// mode 3770), creates the file 0660 without touching the umask, and refuses
// a link, anything but a regular file, or a file with more than one link.
//
// Threads: every member may be called from any thread; one lock serialises
// them. Between processes the flock protocol holds.

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FUniqueFd.h"
#include "PrefsPlist.h"

namespace FSpace {

class RemoteAppSuitePrefs {
public:
    // Longest file read; a longer one counts as unreadable. The environment
    // variable "KMO_PREFS_MAX_LENGTH" (decimal bytes), else 1 MiB.
    static constexpr unsigned long long DefaultMaxLength = 1024 * 1024;
    static unsigned long long maxLength();

    // The store of the suite "com.kalmo.remote", made on first use.
    static RemoteAppSuitePrefs& sharedInstance();
    // "<root>/var/lib/com.kalmo.remote/registry/<suite>.plist".
    static std::string pathForSuite(const std::string& suite);

    // Reads the file once.
    explicit RemoteAppSuitePrefs(const std::string& suite);
    RemoteAppSuitePrefs(const RemoteAppSuitePrefs&) = delete;
    RemoteAppSuitePrefs& operator=(const RemoteAppSuitePrefs&) = delete;

    std::optional<PrefsNumber> numberForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);
    void setNumber(long long value, const std::string& key);
    void setBool(bool value, const std::string& key);
    void setString(const std::string& value, const std::string& key);
    void removeValueForKey(const std::string& key);
    // With no value the key is removed. True when the file was written whole;
    // the cache keeps the change either way.
    bool setPreferenceValue(const std::optional<PrefsValue>& value, const std::string& key);
    // True when the cache is current or there is no file.
    bool readPreferences();
    // Deletes the file (retrying a failed delete) and empties the cache, so
    // that the next set does not write the removed values back.
    void removeAllValues();

    // A key's stored value as it is (tests, diagnostics).
    std::optional<PrefsValue> valueForKey(const std::string& key);
    const std::string& path() const { return m_path; }

private:
    bool readLocked();
    // Opens the file for reading or writing and checks what it is; empty
    // with the failure logged (errno kept).
    FUniqueFd openChecked(bool forWriting);
    bool newer(const struct stat& status) const;
    // Reads and parses the whole file at fd; on success the cache and the
    // time follow it.
    void loadFrom(int fd, const struct stat& status);

    std::mutex m_lock;  // guards everything below
    const std::string m_path;
    timespec m_lastModified{0, 0};
    PrefsValue m_prefs = PrefsValue::dictionary();
};

}  // namespace FSpace
