// Archives come from servers and packages and are unpacked as root: any
// bytes must unpack, or fail, without a crash and without a single entry
// outside the destination folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ArchiveExtractor.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        std::abort();
    }
}

// <box>/out is the destination; nothing else may ever appear in <box>.
struct Box {
    Box()
    {
        char pattern[] = "/tmp/kmo-fuzz-archive-XXXXXX";
        check(::mkdtemp(pattern) != nullptr);
        path = pattern;
        out = path + "/out";
    }
    ~Box()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Box box;
    std::error_code ignored;
    std::filesystem::remove_all(box.out, ignored);
    check(::mkdir(box.out.c_str(), 0700) == 0);

    Tal::ArchiveLimits limits;
    limits.maxBytes = 1 << 20;
    limits.maxEntries = 256;
    const Tal::ArchiveOutcome outcome = Tal::extractArchiveBytes(data, size, box.out, limits);
    check(outcome.status == Tal::ArchiveOk || outcome.status == Tal::ArchiveRefusedEntry ||
          outcome.status == Tal::ArchiveDamaged || outcome.status == Tal::ArchiveCannotOpen ||
          outcome.status == Tal::ArchiveLimitOrWrite);
    check(outcome.ok() == outcome.detail.empty());
    check(outcome.bytes <= limits.maxBytes && outcome.entries <= limits.maxEntries + 1);

    size_t inBox = 0;
    for (const auto& entry : std::filesystem::directory_iterator(box.path)) {
        check(entry.path().filename() == "out");
        ++inBox;
    }
    check(inBox == 1);
    // Only files and folders, none with a set-id, sticky or group/other write bit.
    for (auto it = std::filesystem::recursive_directory_iterator(box.out);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        struct stat info {};
        check(::lstat(it->path().c_str(), &info) == 0);
        check(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
        check((info.st_mode & 07022) == 0);
        if (S_ISDIR(info.st_mode) && (info.st_mode & 0700) != 0700) {
            // A folder the archive made unreadable to its owner is not walked into.
            ::chmod(it->path().c_str(), 0700);
        }
    }
    return 0;
}
