#include "PlatFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace FSpace::Platform {

bool listFolder(const std::string& folder, std::vector<FolderEntry>& out) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  std::string base = folder;
  if (base.empty() || base.back() != '/') base.push_back('/');
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FolderEntry entry;
    entry.name = e->d_name;
    entry.path = base + entry.name;
    struct stat st;
    if (lstat(entry.path.c_str(), &st) == 0) {
      entry.attributesRead = true;
      entry.regular = S_ISREG(st.st_mode);
      entry.owner = st.st_uid;
      entry.modifiedSeconds = st.st_mtim.tv_sec;
    }
    out.push_back(std::move(entry));
  }
  closedir(dir);
  return true;
}

bool removeFile(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) == 0) return true;
  error = std::strerror(errno);
  return false;
}

}  // namespace FSpace::Platform
