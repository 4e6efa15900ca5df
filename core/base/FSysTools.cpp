#include "FSysTools.h"

#include <ctime>
#include <string>
#include <vector>

#include "PlatFiles.h"

namespace FSpace {

namespace {

std::string folderBytes(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; p != nullptr && *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

bool endsWithTxt(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
}

}  // namespace

int FSysTools::deleteOldLogAndDumps(const wchar_t* folder, int64_t now)
{
    std::vector<Platform::FolderEntry> entries;
    if (folder == nullptr || *folder == 0 || !Platform::listFolder(folderBytes(folder), entries)) {
        return 0;
    }
    int removed = 0;
    for (const Platform::FolderEntry& entry : entries) {
        if (!entry.attributesRead || !entry.regular || !endsWithTxt(entry.name) ||
            now - entry.modifiedSeconds <= MaxLogAgeSeconds) {
            continue;
        }
        std::string error;
        if (Platform::removeFile(entry.path, error)) {
            ++removed;
        }
    }
    return removed;
}

int FSysTools::deleteOldLogAndDumps(const wchar_t* folder)
{
    return deleteOldLogAndDumps(folder, static_cast<int64_t>(::time(nullptr)));
}

}  // namespace FSpace
