/*
 * Takes a snapshot of a folder tree and answers questions about it from memory. The constructor
 * does the disk work and fills an ordered map from relative path to entry. The queries read that
 * map, so later changes on disk do not show.
 */
#include "RootListing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace FSpace::Testing {

namespace {

char typeOf(mode_t mode)
{
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return 'd';
        case S_IFREG:
            return 'f';
        case S_IFLNK:
            return 'l';
        case S_IFSOCK:
            return 's';
        case S_IFIFO:
            return 'p';
        case S_IFCHR:
            return 'c';
        case S_IFBLK:
            return 'b';
        default:
            return '?';
    }
}

}  // namespace

RootListing::RootListing(const std::string& root)
{
    std::error_code code;
    std::filesystem::recursive_directory_iterator walk(root, std::filesystem::directory_options::none, code);
    // An error, such as a root that cannot be opened, ends the loop and keeps what was gathered so
    // far, possibly nothing.
    for (const std::filesystem::recursive_directory_iterator end; !code && walk != end; walk.increment(code)) {
        const std::string path = walk->path().string();
        struct stat status {};
        // An entry deleted since the walk saw it fails here and is left out.
        if (::lstat(path.c_str(), &status) != 0) {
            continue;
        }
        RootEntry entry;
        entry.type = typeOf(status.st_mode);
        entry.mode = status.st_mode & 07777;
        entry.owner = status.st_uid;
        entry.group = status.st_gid;
        if (entry.type == 'l') {
            std::error_code ignored;
            entry.link = std::filesystem::read_symlink(path, ignored).string();
        }
        // With root "/tmp/r", "/tmp/r/etc" becomes "/etc". Give root without a trailing slash, or
        // the keys lose their leading one.
        m_entries[path.substr(root.size())] = entry;
    }
}

std::vector<std::string> RootListing::paths() const
{
    std::vector<std::string> out;
    for (const auto& [path, entry] : m_entries) {
        out.push_back(path);
    }
    return out;
}

const RootEntry* RootListing::at(const std::string& path) const
{
    const auto found = m_entries.find(path);
    // The pointer leads into the map, so it must not outlive the listing.
    return found == m_entries.end() ? nullptr : &found->second;
}

std::vector<std::string> RootListing::withMode(mode_t mode) const
{
    std::vector<std::string> out;
    for (const auto& [path, entry] : m_entries) {
        // A link's own mode says nothing.
        if (entry.type != 'l' && (entry.mode & mode) == mode) {
            out.push_back(path);
        }
    }
    return out;
}

std::string RootListing::text() const
{
    std::string out;
    for (const auto& [path, entry] : m_entries) {
        char head[64];
        std::snprintf(head, sizeof head, "%c %04o %u:%u ", entry.type, static_cast<unsigned>(entry.mode),
                      static_cast<unsigned>(entry.owner), static_cast<unsigned>(entry.group));
        out += head;
        out += path;
        if (entry.type == 'l') {
            out += " -> " + entry.link;
        }
        out += "\n";
    }
    return out;
}

}  // namespace FSpace::Testing
