// The user's defaults: integer and text settings kept as "key=value" lines in
// $XDG_CONFIG_HOME/com.kalmo.KalmoDesk/defaults (~/.config when unset).
// Every write replaces the file by rename, so a reader never sees half of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace FSpace::Platform {

class PlatUserDefaults {
public:
    explicit PlatUserDefaults(std::string folder);

    // The process-wide defaults in the standard folder (or the one set below).
    static PlatUserDefaults& standard();
    // Tests: the folder of standard() from now on; empty goes back to the
    // standard folder.
    static void setStandardFolder(const std::string& folder);

    // The stored integer; none when the key is absent or its value is not a
    // whole number that fits.
    std::optional<int64_t> integerForKey(const std::string& key) const;
    // False when the file could not be written. Keys hold no '=' or line break.
    bool setInteger(int64_t value, const std::string& key);

    // The stored text; none when the key is absent.
    std::optional<std::string> stringForKey(const std::string& key) const;
    // False when the file could not be written or the text holds a line break.
    bool setString(const std::string& value, const std::string& key);

    const std::string& folder() const { return m_folder; }

private:
    bool writeEntry(const std::string& key, const std::string& value);

    std::string m_folder;
    mutable std::mutex m_lock;  // serializes this object's reads and writes
};

}  // namespace FSpace::Platform
