// Folder listing with file attributes, as the log clean-up needs it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FSpace::Platform {

struct FolderEntry {
  std::string name;   // last path component
  std::string path;   // folder + "/" + name
  bool attributesRead = false;  // false when lstat failed
  bool regular = false;         // a regular file, not a link or anything else
  uid_t owner = 0;
  int64_t modifiedSeconds = 0;  // modification time, seconds since 1970 (UTC)
};

// The entries directly in `folder` ("." and ".." left out), links not followed.
// False when the folder cannot be listed.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& out);

// Removes one file; on failure returns false and the system error text in `error`.
bool removeFile(const std::string& path, std::string& error);

// The whole file fileName inside folder, when the folder and the file belong
// to root or the effective user and are writable by nobody else, neither is
// a symbolic link, and the file is a regular one of at most maxSize bytes
// (it may not grow while read). False otherwise, contents then undefined.
bool readTrustedFile(const std::string& folder, const std::string& fileName, size_t maxSize, std::string& contents);

}  // namespace FSpace::Platform
