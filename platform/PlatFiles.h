// Folder listing with file attributes, as the log clean-up needs it.
#pragma once
#include <sys/types.h>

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

}  // namespace FSpace::Platform
