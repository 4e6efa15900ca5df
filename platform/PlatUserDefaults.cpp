/*
 * Keeps settings in one small text file that is parsed afresh on each lookup and rewritten whole
 * on each change, so nothing is cached between calls. The getters take the object's lock, load the
 * file into a map and look up one key. Both setters end in writeEntry, which merges a single entry
 * into what the file holds and swaps the result in. A separate global lock guards only which
 * object standard() hands out.
 */
#include "PlatUserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace FSpace::Platform {

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;  // a larger file is not ours

// A relative XDG_CONFIG_HOME counts as unset, so with HOME=/home/u the base is then
// /home/u/.config.
std::string standardFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.config";
    }
    return base + "/com.kalmo.KalmoDesk";
}

// A file that cannot be opened gives an empty map, so the first use needs no setup. The split is
// at the first '=': "a=b=c" stores "b=c" under "a". A repeated key keeps its last value.
std::map<std::string, std::string> readEntries(const std::string& path)
{
    std::map<std::string, std::string> entries;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return entries;
    }
    std::string line;
    size_t total = 0;
    while (std::getline(in, line)) {
        total += line.size() + 1;
        if (total > kMaxFileBytes) {
            break;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            continue;
        }
        entries[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return entries;
}

// Creates the levels from the top down: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps the
// leading slash from yielding an empty path.
bool makeFolder(const std::string& folder)
{
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') {
            const std::string part = folder.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}

std::mutex g_standardLock;  // leaf
// The reference is to the shared slot itself, so callers hold g_standardLock for as long as they
// use it.
std::unique_ptr<PlatUserDefaults>& standardSlot()
{
    static std::unique_ptr<PlatUserDefaults> slot;
    return slot;
}

}  // namespace

PlatUserDefaults::PlatUserDefaults(std::string folder) : m_folder(std::move(folder)) {}

PlatUserDefaults& PlatUserDefaults::standard()
{
    std::lock_guard<std::mutex> guard(g_standardLock);
    auto& slot = standardSlot();
    if (!slot) {
        slot = std::make_unique<PlatUserDefaults>(standardFolder());
    }
    return *slot;
}

void PlatUserDefaults::setStandardFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(g_standardLock);
    // The old object stays reachable: a caller may still hold a reference.
    static auto* retired = new std::vector<std::unique_ptr<PlatUserDefaults>>();
    auto& slot = standardSlot();
    if (slot) {
        // Only the owning pointer moves; the object keeps its address and its old folder, and
        // earlier references go on using that folder.
        retired->push_back(std::move(slot));
    }
    slot = std::make_unique<PlatUserDefaults>(folder.empty() ? standardFolder() : folder);
}

std::optional<int64_t> PlatUserDefaults::integerForKey(const std::string& key) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto entries = readEntries(m_folder + "/defaults");
    const auto it = entries.find(key);
    if (it == entries.end() || it->second.empty()) {
        return std::nullopt;
    }
    // strtoll sets errno on overflow but does not clear it on success, so a stale error would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    // Overflow shows in errno, text without digits leaves end at the start, and "12x" leaves end
    // at the 'x'.
    if (errno != 0 || end == it->second.c_str() || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

bool PlatUserDefaults::setInteger(int64_t value, const std::string& key)
{
    return writeEntry(key, std::to_string(value));
}

std::optional<std::string> PlatUserDefaults::stringForKey(const std::string& key) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto entries = readEntries(m_folder + "/defaults");
    const auto it = entries.find(key);
    // Unlike integerForKey, an entry with an empty value is found here and comes back as an empty
    // string.
    if (it == entries.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool PlatUserDefaults::setString(const std::string& value, const std::string& key)
{
    // A line break would start an entry of its own.
    if (value.find_first_of("\n\r") != std::string::npos) {
        return false;
    }
    return writeEntry(key, value);
}

bool PlatUserDefaults::writeEntry(const std::string& key, const std::string& value)
{
    // A key "a=b" with value "c" would be read back as key "a" with value "b=c".
    if (key.empty() || key.find_first_of("=\n\r") != std::string::npos) {
        return false;
    }
    // Held from the read to the rename, so two threads setting different keys through this object
    // cannot undo each other's change.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!makeFolder(m_folder)) {
        return false;
    }
    const std::string path = m_folder + "/defaults";
    auto entries = readEntries(path);
    entries[key] = value;
    std::ostringstream text;
    for (const auto& [k, v] : entries) {
        text << k << '=' << v << '\n';
    }
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text.str();
        out.flush();
        // The flush comes first because a full disk may show only when the buffered text is really
        // written.
        if (!out) {
            unlink(temp.c_str());
            return false;
        }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace FSpace::Platform
