#pragma once

// What a temporary root holds: every path under it with its type, mode,
// owner and group and, for a symbolic link, its target. Links are listed,
// never followed.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace FSpace::Testing {

struct RootEntry {
    // 'd' folder, 'f' regular file, 'l' symbolic link, 's' socket, 'p' pipe,
    // 'c' or 'b' device, '?' anything else.
    char type = '?';
    mode_t mode = 0;  // permission bits with set-id and sticky bits (07777)
    uid_t owner = 0;
    gid_t group = 0;
    std::string link;  // a link's target as written
};

class RootListing {
public:
    // Walks root; the root folder itself is not listed.
    explicit RootListing(const std::string& root);

    // Paths relative to the root, beginning with "/", in byte order.
    const std::map<std::string, RootEntry>& entries() const { return m_entries; }
    std::vector<std::string> paths() const;
    // The entry at a path ("/etc/kalmo"); null when there is none.
    const RootEntry* at(const std::string& path) const;
    // Paths whose permissions include every bit of mode (0777: writable by all).
    std::vector<std::string> withMode(mode_t mode) const;
    // One line per entry, "d 0755 0:0 /etc", "l 0777 0:0 /x -> target".
    std::string text() const;

private:
    std::map<std::string, RootEntry> m_entries;
};

}  // namespace FSpace::Testing
