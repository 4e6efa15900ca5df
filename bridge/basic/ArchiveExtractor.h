#pragma once

// Unpacks an archive into a folder in this process, with libarchive, for
// programs that run as root on archives that came from elsewhere. Every
// entry is checked before anything of it is written:
//
// - its name must stay below the destination: an absolute name, a ".."
//   component, an empty name, a component longer than 255 bytes or a name
//   longer than 4096 bytes refuses the archive; "." and empty components
//   ("a//b", "./a") are passed over;
// - only regular files and folders are written: a symbolic link, a hard
//   link, a device, a FIFO or a socket refuses the archive;
// - every folder on the way is opened without following links
//   (O_NOFOLLOW | O_DIRECTORY), so a link planted inside the destination
//   leads nowhere; files are created new (O_CREAT | O_EXCL | O_NOFOLLOW):
//   a name that exists already is a write error;
// - modes are the archive's masked with 0755 (set-id, sticky and the group's
//   and others' write bits dropped); folders get theirs once everything is
//   written, folders the archive does not list get 0755. Owners are not
//   taken from the archive: everything belongs to the caller;
// - at most limits.maxBytes are written, counted as written (a sparse
//   file's holes count), and at most limits.maxEntries entries are read,
//   each folder made for a name that the archive itself does not list
//   counting as one entry too.
//
// Formats: zip, tar (ustar, pax, GNU), cpio and 7-Zip, plain or compressed
// with gzip, bzip2 or xz; never libarchive's external-program filters or
// formats that read other files of the machine (mtree).
//
// An archive refused half way leaves what was written before the refusal
// in the destination; nothing is ever written outside it. Nothing is
// removed, neither the archive nor the destination.
//
// Threads: any thread; calls share no state (several may run at once on
// different destinations). Each call blocks until the archive is read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tal {

// The result codes. They are the exit statuses of the unzip tool for the
// same situations, so that callers that reported unzip's status keep their
// numbers.
enum ArchiveStatus : int {
    ArchiveOk = 0,
    // An entry was refused (name, type or link): see above.
    ArchiveRefusedEntry = 2,
    // The archive is damaged or truncated, or an entry's data cannot be read.
    ArchiveDamaged = 3,
    // The archive cannot be opened or is no archive of a known format.
    ArchiveCannotOpen = 9,
    // A limit was reached, or the destination could not be written.
    ArchiveLimitOrWrite = 50,
};

struct ArchiveLimits {
    static constexpr uint64_t DefaultMaxBytes = 2ull << 30;
    static constexpr uint64_t DefaultMaxEntries = 100000;
    // The environment variable that overrides DefaultMaxBytes (a positive
    // decimal count of bytes; anything else leaves the default).
    static constexpr const char* MaxBytesVariable = "KMO_ARCHIVE_MAX_LENGTH";

    uint64_t maxBytes = DefaultMaxBytes;
    uint64_t maxEntries = DefaultMaxEntries;

    // The defaults, maxBytes from the environment variable when it is set;
    // read at each call.
    static ArchiveLimits standard();
};

struct ArchiveOutcome {
    int status = ArchiveOk;
    // For a log when status is not ArchiveOk: what failed and, where there
    // is one, the entry's name. Empty on success.
    std::string detail;
    // Entries read (with the folders made for them) and bytes written, also
    // when the extraction failed.
    uint64_t entries = 0;
    uint64_t bytes = 0;

    bool ok() const noexcept { return status == ArchiveOk; }
};

// Unpacks the archive file into destination, an existing folder (followed
// if it is a link: the caller names it). Blocks until done.
ArchiveOutcome extractArchive(const std::string& archive, const std::string& destination,
                              const ArchiveLimits& limits = ArchiveLimits::standard());

// The same for an archive held in memory (size bytes at data).
ArchiveOutcome extractArchiveBytes(const void* data, size_t size, const std::string& destination,
                                   const ArchiveLimits& limits = ArchiveLimits::standard());

// The name rule above on one entry name: true with the components to write
// below the destination (views into name, "." and empty ones left out; none
// for a name that means the destination itself, such as "./"), false for a
// refused name (components then undefined).
bool splitArchiveEntryName(std::string_view name, std::vector<std::string_view>& components);

}  // namespace Tal
