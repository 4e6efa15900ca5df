/*
 * Turns an archive path into the path of a runnable program. Both wide arguments become byte
 * strings, a new folder is made, the extractor fills it, and its top level is then searched for an
 * application name from which the program's path is built. Each step needs the one before it, and
 * a failure is logged and ends in an empty string, with the folder left in place.
 */
#include "UnzipApp.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "ArchiveExtractor.h"
#include "CNSLog.h"
#include "FTypeGuid.h"

namespace Tal {

namespace {

// Platform text is UTF-8 bytes, one byte per wide unit.
std::string bytesOf(const wchar_t* text)
{
    // A null text gives an empty string, which UnzipApp takes as "no destination given" when it is
    // the second argument.
    std::string out;
    for (const wchar_t* p = text; p != nullptr && *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

bool endsWith(const std::string& text, const char* tail)
{
    const size_t length = std::strlen(tail);
    return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

// The first name at the top of folder that is an application; empty for none.
std::string firstApplication(const std::string& folder)
{
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return std::string();
    }
    std::string found;
    // readdir gives names in no set order, so with two applications either may be taken.
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        if (!name.empty() && name[0] != '.' && endsWith(name, ".app")) {
            found = name;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

void makeExecutable(const std::string& path)
{
    if (::chmod(path.c_str(), 0755) != 0) {
        CNSLog("chmod failed for: %s, error:%d", path.c_str(), errno);
    }
}

}  // namespace

FSpace::FGStr<wchar_t> UnzipApp(const wchar_t* archive, const wchar_t* destination)
{
    const std::string archivePath = bytesOf(archive);
    std::string folder = bytesOf(destination);
    if (folder.empty()) {
        const size_t slash = archivePath.rfind('/');
        // "/tmp/a.zip" gives "/tmp", and a bare "a.zip" gives "."; the GUID text is then added
        // below that.
        folder = slash == std::string::npos ? std::string(".") : archivePath.substr(0, slash);
        FSpace::FGUID guid;
        guid.generate();
        folder += "/";
        folder += guid.toCString().c_str();
    }
    // mkdir also fails on a folder that exists, so the search below sees only what this archive
    // brought.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        CNSLog("Unzip task failed to create temp destination dir: %s", folder.c_str());
        return FSpace::FGStr<wchar_t>();
    }
    const ArchiveOutcome outcome = extractArchive(archivePath, folder);
    if (!outcome.ok()) {
        OCNSLog("unzip: %s: %s", archivePath.c_str(), outcome.detail.c_str());
        CNSLog("Unzip task failed with status code: %d", outcome.status);
        return FSpace::FGStr<wchar_t>();
    }
    const std::string application = firstApplication(folder);
    if (application.empty()) {
        CNSLog("Unzip task: no .app file found in archive");
        return FSpace::FGStr<wchar_t>();
    }
    const std::string bundle = folder + "/" + application;
    // "Kmo.app" has 7 characters; less the 4 of ".app" that leaves "Kmo", hence
    // Kmo.app/Contents/MacOS/Kmo.
    const std::string program =
        bundle + "/Contents/MacOS/" + application.substr(0, application.size() - std::strlen(".app"));
    makeExecutable(program);
    makeExecutable(bundle + "/Contents/Library/LaunchServices/com.kalmo.remote.DeployHelper");
    return FSpace::FGStr<wchar_t>(program.c_str());
}

}  // namespace Tal
