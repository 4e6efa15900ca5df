/*
 * Describes what is on disk for the archive tests to compare: one function turns an unpacked
 * folder into a map of text lines, the other reads a single entry's permission bits.
 */
#pragma once

// The test archives of make_archive.py and a reader of unpacked trees.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "MakeArchive.h"
#include "PeerProcess.h"

namespace ArchiveTest {

using FSpace::Testing::TempDir;

using FSpace::Testing::makeArchive;

// Relative path -> "<type> <mode in octal> <content>" of every entry below root.
inline std::map<std::string, std::string> treeOf(const std::string& root)
{
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // lstat keeps a symbolic link from passing as its target: a link is listed as "other", a
        // regular file holding hi with mode 0644 as "file 644 hi".
        struct stat info {};
        const std::string path = it->path().string();
        if (::lstat(path.c_str(), &info) != 0) {
            continue;
        }
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
        std::string text = S_ISDIR(info.st_mode) ? "dir " : S_ISREG(info.st_mode) ? "file " : "other ";
        text += mode;
        if (S_ISREG(info.st_mode)) {
            text += " " + FSpace::Testing::readFile(path);
        }
        tree[std::filesystem::relative(it->path(), root).string()] = text;
    }
    return tree;
}

inline unsigned int modeOf(const std::string& path)
{
    struct stat info {};
    // 0xFFFF marks a failed lstat and can't be a real mode, since the mask 07777 ends at 0xFFF.
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<unsigned int>(info.st_mode & 07777) : 0xFFFFu;
}

}  // namespace ArchiveTest
