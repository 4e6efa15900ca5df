/*
 * Unpacks an archive, from a file or from memory, below a destination folder that must already
 * exist, and reports a status with a detail text. Both entry points open a libarchive reader,
 * count central directory signatures and hand over to extractWith, which checks the count, opens
 * the destination and runs an Extraction. That loop takes one entry after another: it splits the
 * name, walks to the folder by descriptor without following links, and counts entries and bytes
 * against ArchiveLimits. Folder modes come last, once the files are in place. The first failure
 * ends the run.
 */
#include "ArchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "FUniqueFd.h"

namespace Tal {

namespace {

using FSpace::FUniqueFd;

// Both limits count bytes and are inclusive: a name of exactly 4096 bytes passes
// splitArchiveEntryName.
constexpr size_t MaxNameLength = 4096;
constexpr size_t MaxComponentLength = 255;
// Drops setuid, setgid, sticky and the write bits of group and others: 04777 becomes 0755 and 0666
// becomes 0644.
constexpr mode_t KeptModeBits = 0755;

struct ArchiveDeleter {
    void operator()(struct archive* reader) const noexcept { archive_read_free(reader); }
};
using Reader = std::unique_ptr<struct archive, ArchiveDeleter>;

// Enables formats and filters one by one, so anything not named here is not recognised. An empty
// Reader means libarchive could not allocate one, and the callers then return noReader().
Reader makeReader()
{
    Reader reader(archive_read_new());
    if (!reader) {
        return reader;
    }
    struct archive* a = reader.get();
    archive_read_support_format_zip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_7zip(a);
    // Only the decompressors built into the library: without one, the
    // library would run an outside program on the bytes.
    archive_read_support_filter_gzip(a);
    // The version call gives null when the library was built without bzip2, and the filter then
    // stays off; xz is handled the same way below.
    if (archive_bzlib_version() != nullptr) {
        archive_read_support_filter_bzip2(a);
    }
    if (archive_liblzma_version() != nullptr) {
        archive_read_support_filter_xz(a);
    }
    return reader;
}

// The message belongs to the reader, so it is copied while the reader is still alive. Without a
// message the text is what alone.
std::string errorText(const char* what, struct archive* reader)
{
    std::string text(what);
    const char* message = reader != nullptr ? archive_error_string(reader) : nullptr;
    if (message != nullptr && *message != 0) {
        text += ": ";
        text += message;
    }
    return text;
}

std::string withErrno(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// A folder below parent, made when missing (created then says so), opened
// without following a link.
FUniqueFd openFolder(int parent, const std::string& name, bool& created, int& error)
{
    // Making first and accepting EEXIST needs no separate test for existence. Mode 0700 lets the
    // owner write inside until applyFolderModes sets the final mode.
    created = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        error = errno;
        return FUniqueFd();
    }
    // O_NOFOLLOW and O_DIRECTORY make this fail when the name is a symbolic link or a file,
    // including one that was there before the run.
    FUniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        error = errno;
    }
    return folder;
}

// The folder that holds the last component, every step below root made or
// opened without following links. count: how many components to walk;
// made: called with the number of components of each folder it made.
template <class Made>
FUniqueFd walk(int root, const std::vector<std::string_view>& components, size_t count, int& error, Made&& made)
{
    // Works on a duplicate, so that root stays open for the caller. With count 0 the duplicate
    // itself is the result.
    FUniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        error = errno;
        return current;
    }
    for (size_t i = 0; i < count; ++i) {
        bool created = false;
        FUniqueFd next = openFolder(current.get(), std::string(components[i]), created, error);
        if (!next) {
            return next;
        }
        // For a/b/c where only b was missing, made is called with 2. When it returns false the
        // walk ends with EDQUOT, but failWalk looks at the entry count before it uses that error.
        if (created && !made(i + 1)) {
            error = EDQUOT;
            return FUniqueFd();
        }
        current = std::move(next);
    }
    return current;
}

// Owns its components as strings: the views they come from point into the name of one entry, which
// is gone when the modes are applied.
struct FolderMode {
    std::vector<std::string> components;
    mode_t mode;
};

// Joins the first count components: a, b, c with count 2 give "a/b". As the parts are already
// split, "a//b" and "./a/b/" lead to the same key in m_folders.
std::string joined(const std::vector<std::string_view>& components, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        path += i == 0 ? "" : "/";
        path += components[i];
    }
    return path;
}

// One pass over one reader. The reader and the root descriptor are borrowed and must outlive it.
// The steps return false on failure, having put the reason into m_outcome through fail().
class Extraction {
public:
    Extraction(struct archive* reader, int root, const ArchiveLimits& limits)
        : m_reader(reader), m_root(root), m_limits(limits)
    {
    }

    ArchiveOutcome run()
    {
        for (;;) {
            struct archive_entry* entry = nullptr;
            const int read = archive_read_next_header(m_reader, &entry);
            if (read == ARCHIVE_EOF) {
                break;
            }
            // ARCHIVE_WARN still delivers a usable entry, so only the other results end the run.
            if ((read != ARCHIVE_OK && read != ARCHIVE_WARN) || entry == nullptr) {
                // Before the first entry: not an archive of a known format.
                const bool unknown = m_outcome.entries == 0 && archive_format(m_reader) == 0;
                return fail(unknown ? ArchiveCannotOpen : ArchiveDamaged,
                            errorText(unknown ? "not an archive" : "damaged archive", m_reader));
            }
            // Counted before the entry is examined: with maxEntries 2 the third header fails.
            // Folders made on the way to an entry raise the same counter.
            if (++m_outcome.entries > m_limits.maxEntries) {
                return fail(ArchiveLimitOrWrite, "more than " + std::to_string(m_limits.maxEntries) + " entries");
            }
            // The reason is already in m_outcome. Returning here skips applyFolderModes, so
            // folders made so far keep their working mode.
            if (!writeEntry(entry)) {
                return m_outcome;
            }
        }
        // The result can be ignored, since a failure is recorded in m_outcome, which is returned
        // next.
        applyFolderModes();
        return m_outcome;
    }

private:
    ArchiveOutcome& fail(int status, std::string detail)
    {
        m_outcome.status = status;
        m_outcome.detail = std::move(detail);
        return m_outcome;
    }

    bool refuse(const std::string& name, const char* why)
    {
        fail(ArchiveRefusedEntry, std::string(why) + ": " + name);
        return false;
    }

    bool writeEntry(struct archive_entry* entry)
    {
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) {
            // The first call can give null when the name cannot be expressed in the current
            // locale, so the UTF-8 form is tried too.
            raw = archive_entry_pathname_utf8(entry);
        }
        const std::string name(raw != nullptr ? raw : "");
        if (raw == nullptr) {
            return refuse(name, "entry without a readable name");
        }
        // These views point into name, which therefore has to live until writeFolder or writeFile
        // returns.
        std::vector<std::string_view> components;
        if (!splitArchiveEntryName(name, components)) {
            return refuse(name, "name outside the destination");
        }
        // Tested before the type, because a hard link can be marked as a regular file.
        if (archive_entry_hardlink(entry) != nullptr) {
            return refuse(name, "hard link");
        }
        const mode_t type = archive_entry_filetype(entry);
        const mode_t mode = archive_entry_perm(entry) & KeptModeBits;
        if (type == AE_IFDIR) {
            return writeFolder(name, components, mode);
        }
        if (type != AE_IFREG) {
            return refuse(name, type == AE_IFLNK ? "symbolic link" : "neither file nor folder");
        }
        if (components.empty()) {
            return refuse(name, "file without a name");
        }
        // An unset or negative size becomes 0, and the data blocks alone then decide the length.
        const uint64_t size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                  ? static_cast<uint64_t>(archive_entry_size(entry))
                                  : 0;
        return writeFile(name, components, mode, size);
    }

    bool writeFolder(const std::string& name, const std::vector<std::string_view>& components, mode_t mode)
    {
        // A name such as "./" means the destination itself, whose mode is left alone.
        if (components.empty()) {
            return true;
        }
        int error = 0;
        // Walks only to the parent. The last folder is opened separately and not passed to made,
        // since run() has already counted it as an entry.
        FUniqueFd parent = walk(m_root, components, components.size() - 1, error, made(components));
        bool created = false;
        FUniqueFd folder =
            parent ? openFolder(parent.get(), std::string(components.back()), created, error) : FUniqueFd();
        if (!folder) {
            return failWalk("cannot make folder " + name, error);
        }
        // The archive's own mode wins over the one a file's folder got.
        m_folders[joined(components, components.size())] =
            FolderMode{{components.begin(), components.end()}, mode};
        return true;
    }

    // Records each folder a walk makes for a name the archive has not
    // listed (mode 0755 unless the archive lists it later); each counts as
    // an entry, so deep names cannot make folders without bound.
    std::function<bool(size_t)> made(const std::vector<std::string_view>& components)
    {
        // Holds components by reference, so the function may be used only during the walk it is
        // made for.
        return [this, &components](size_t count) {
            if (++m_outcome.entries > m_limits.maxEntries) {
                return false;
            }
            // try_emplace keeps a mode that is already recorded, while writeFolder overwrites: a
            // folder's listed mode wins over 0755.
            m_folders.try_emplace(joined(components, count),
                                  FolderMode{{components.begin(), components.begin() + count}, 0755});
            return true;
        };
    }

    bool failWalk(const std::string& what, int error)
    {
        // When made() stopped the walk, the counter is past the limit and that is the reason to
        // report, not the error the walk returned.
        if (m_outcome.entries > m_limits.maxEntries) {
            fail(ArchiveLimitOrWrite, "more than " + std::to_string(m_limits.maxEntries) + " entries");
        } else {
            fail(ArchiveLimitOrWrite, withErrno(what, error));
        }
        return false;
    }

    // Counts the bytes up to newEnd beyond end against the bound.
    bool grow(const std::string& name, uint64_t& end, uint64_t newEnd)
    {
        // end is the highest offset counted so far, so a block that lies wholly below it costs
        // nothing more.
        if (newEnd <= end) {
            return true;
        }
        // Holes count as if written: a sparse map may not dodge the bound.
        const uint64_t grown = newEnd - end;
        // Subtracting avoids an overflow in bytes + grown, and min keeps the difference from going
        // below zero. With maxBytes 100 and 90 bytes used, 10 more pass and 11 fail.
        if (grown > m_limits.maxBytes - std::min(m_outcome.bytes, m_limits.maxBytes)) {
            fail(ArchiveLimitOrWrite, "more than " + std::to_string(m_limits.maxBytes) + " bytes at " + name);
            return false;
        }
        m_outcome.bytes += grown;
        end = newEnd;
        return true;
    }

    // declared: the entry's size, which a sparse file's last hole reaches.
    bool writeFile(const std::string& name, const std::vector<std::string_view>& components, mode_t mode,
                   uint64_t declared)
    {
        int error = 0;
        FUniqueFd parent = walk(m_root, components, components.size() - 1, error, made(components));
        if (!parent) {
            return failWalk("cannot make folder for " + name, error);
        }
        const std::string leaf(components.back());
        // O_EXCL makes an existing path an error, so a second entry of the same name, or a file
        // already in the destination, ends the run instead of being overwritten.
        FUniqueFd file(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 0600));
        if (!file) {
            fail(ArchiveLimitOrWrite, withErrno("cannot create " + name, errno));
            return false;
        }
        uint64_t end = 0;
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(m_reader, &block, &size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            // A warning here is a checksum that does not match.
            if (read != ARCHIVE_OK || offset < 0) {
                fail(ArchiveDamaged, errorText(("cannot read " + name).c_str(), m_reader));
                return false;
            }
            // The sum is unsigned: past 64 bits it wraps to a value below offset, which the next
            // test catches.
            const uint64_t blockEnd = static_cast<uint64_t>(offset) + size;
            if (blockEnd < static_cast<uint64_t>(offset)) {
                fail(ArchiveDamaged, "entry past any size: " + name);
                return false;
            }
            // Counted before writing, so a block that passes the limit is not written.
            if (!grow(name, end, blockEnd)) {
                return false;
            }
            if (!writeAt(file.get(), static_cast<const char*>(block), size, static_cast<off_t>(offset))) {
                fail(ArchiveLimitOrWrite, withErrno("cannot write " + name, errno));
                return false;
            }
        }
        // A hole at the end brings no block, so the declared size closes the gap: data up to 10
        // with a declared size of 100 counts 90 more. A smaller size changes nothing.
        if (!grow(name, end, declared)) {
            return false;
        }
        // ftruncate extends the file over a final hole that no write reached. The close is checked
        // as well, because some file systems report a failed write only then.
        if (::ftruncate(file.get(), static_cast<off_t>(end)) != 0 || ::fchmod(file.get(), mode) != 0 ||
            file.close() != 0) {
            fail(ArchiveLimitOrWrite, withErrno("cannot write " + name, errno));
            return false;
        }
        return true;
    }

    static bool writeAt(int fd, const char* data, size_t size, off_t offset)
    {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, data, size, offset);
            // An interrupted write moved nothing, so it is tried again with the same data and
            // offset.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    // A return of 0 sets no errno, yet the caller builds its message from errno,
                    // so one is supplied.
                    errno = ENOSPC;
                }
                return false;
            }
            // A short write is normal: the loop goes on with the rest, at the offset that follows.
            data += n;
            size -= static_cast<size_t>(n);
            offset += n;
        }
        return true;
    }

    // Deepest first, so that a folder that loses its owner's bits does not
    // stop the walk to the folders inside it.
    bool applyFolderModes()
    {
        // The pointers stay valid because the map does not change below. Sorting by component
        // count gives a/b/c, then a/b, then a, where the map's own order puts parents first.
        std::vector<const FolderMode*> folders;
        folders.reserve(m_folders.size());
        for (const auto& entry : m_folders) {
            folders.push_back(&entry.second);
        }
        std::stable_sort(folders.begin(), folders.end(), [](const FolderMode* a, const FolderMode* b) {
            return a->components.size() > b->components.size();
        });
        for (const FolderMode* each : folders) {
            const FolderMode& folder = *each;
            std::vector<std::string_view> components(folder.components.begin(), folder.components.end());
            int error = 0;
            // Every folder exists by now: none is made here.
            FUniqueFd opened = walk(m_root, components, components.size(), error, [](size_t) { return false; });
            // The mode is set through the opened descriptor, so it applies to the very folder the
            // walk reached.
            if (!opened || ::fchmod(opened.get(), folder.mode) != 0) {
                // A failed walk leaves its reason in error; after a successful one the reason is
                // the errno of fchmod.
                fail(ArchiveLimitOrWrite, withErrno("cannot set the mode of " + folder.components.back(),
                                                    opened ? errno : error));
                return false;
            }
        }
        return true;
    }

    struct archive* m_reader;
    int m_root;
    ArchiveLimits m_limits;
    ArchiveOutcome m_outcome;
    // By path below the destination.
    std::map<std::string, FolderMode> m_folders;
};

// libarchive's zip reader keeps a record of some 160 bytes for every record
// of the central directory before it hands out the first entry, however
// many the end record claims: a 1 GiB directory costs about 3.5 GiB. Every
// record begins with this signature, so their count bounds what it keeps.
constexpr char DirectoryRecordSignature[4] = {'P', 'K', 1, 2};
// Room for the signature's bytes inside stored members: an archive within
// the entry limit is never refused by this count.
constexpr uint64_t DirectoryRecordsPerEntry = 2;

// Each search resumes behind the last match and stops when fewer than four bytes remain, so input
// shorter than a signature gives 0.
uint64_t signaturesIn(const char* data, size_t size)
{
    uint64_t count = 0;
    const char* end = data + size;
    for (const char* at = data; end - at >= 4;) {
        const void* found = ::memmem(at, static_cast<size_t>(end - at), DirectoryRecordSignature, 4);
        if (found == nullptr) {
            break;
        }
        ++count;
        at = static_cast<const char*>(found) + 4;
    }
    return count;
}

// The signatures in the file, the last three bytes of each piece read again
// with the next; a file that cannot be read counts none (the open reports it).
uint64_t signaturesInFile(const std::string& path)
{
    FUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return 0;
    }
    constexpr size_t Piece = 1 << 20;
    // Room for a full piece behind the up to three bytes carried over from the one before.
    std::unique_ptr<char[]> buffer(new char[Piece + 3]);
    size_t kept = 0;
    uint64_t count = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.get() + kept, Piece);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of the file and a failed read both stop here, with the count reached so far.
        if (n <= 0) {
            break;
        }
        const size_t filled = kept + static_cast<size_t>(n);
        count += signaturesIn(buffer.get(), filled);
        // Three bytes hold no whole signature: none is counted twice.
        kept = std::min<size_t>(3, filled);
        // A signature whose "PK" ends one piece is found whole once the next is read in behind it.
        // It is memmove because source and target overlap when fewer than six bytes are filled.
        std::memmove(buffer.get(), buffer.get() + filled - kept, kept);
    }
    return count;
}

// Shared end of both entry points. The open result is judged first, as the reader holds the error
// text, and the destination is opened only when the record count is acceptable.
ArchiveOutcome extractWith(Reader reader, int opened, const std::string& destination, const ArchiveLimits& limits,
                           uint64_t directoryRecords)
{
    ArchiveOutcome outcome;
    if (opened != ARCHIVE_OK) {
        outcome.status = ArchiveCannotOpen;
        outcome.detail = errorText("cannot open the archive", reader.get());
        return outcome;
    }
    // Doubles the limit but stops at UINT64_MAX instead of wrapping: 1000 entries allow 2000
    // records.
    const uint64_t maxRecords = limits.maxEntries > UINT64_MAX / DirectoryRecordsPerEntry
                                    ? UINT64_MAX
                                    : limits.maxEntries * DirectoryRecordsPerEntry;
    // Has to come before the first header is read, since that is when the library would load the
    // whole directory.
    if (directoryRecords > maxRecords) {
        outcome.status = ArchiveLimitOrWrite;
        outcome.detail = "more than " + std::to_string(maxRecords) + " central directory records";
        return outcome;
    }
    // Not created when missing. A link at the destination path itself is followed, unlike links
    // below it.
    FUniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        outcome.status = ArchiveLimitOrWrite;
        outcome.detail = withErrno("cannot open the destination " + destination, errno);
        return outcome;
    }
    Extraction extraction(reader.get(), root.get(), limits);
    return extraction.run();
}

ArchiveOutcome noReader()
{
    ArchiveOutcome outcome;
    outcome.status = ArchiveCannotOpen;
    outcome.detail = "no archive reader";
    return outcome;
}

}  // namespace

// The default byte limit can be replaced through an environment variable; a value that is not a
// plain positive number leaves the default in force.
ArchiveLimits ArchiveLimits::standard()
{
    ArchiveLimits limits;
    const char* text = std::getenv(MaxBytesVariable);
    // strtoull would also take leading blanks and a sign, and would turn "-1" into a huge number,
    // so the first character must be a digit.
    if (text != nullptr && *text >= '0' && *text <= '9') {
        char* end = nullptr;
        // Cleared first, because strtoull reports a value out of range only through errno.
        // Trailing text as in "12k" is caught by the test of *end.
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (errno == 0 && end != nullptr && *end == 0 && value != 0) {
            limits.maxBytes = value;
        }
    }
    return limits;
}

// Splits at slashes and drops empty parts and ".": "a/./b//c/" gives a, b, c. "./" succeeds with
// no components, which callers must expect. The views point into name, and after a false return
// the list may be partly filled.
bool splitArchiveEntryName(std::string_view name, std::vector<std::string_view>& components)
{
    components.clear();
    if (name.empty() || name.size() > MaxNameLength || name.front() == '/' ||
        name.find('\0') != std::string_view::npos) {
        return false;
    }
    size_t start = 0;
    // Runs once more when start equals the size, for the empty part after a final slash; start
    // then passes the size and ends the loop.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(start, end - start);
        // Refused anywhere, even where the path would stay inside, as in "a/../b".
        if (part == "..") {
            return false;
        }
        if (part.size() > MaxComponentLength) {
            return false;
        }
        if (!part.empty() && part != ".") {
            components.push_back(part);
        }
        start = end + 1;
    }
    return true;
}

ArchiveOutcome extractArchive(const std::string& archive, const std::string& destination,
                              const ArchiveLimits& limits)
{
    Reader reader = makeReader();
    if (!reader) {
        return noReader();
    }
    const int opened = archive_read_open_filename(reader.get(), archive.c_str(), 1 << 16);
    // Reads the file a second time through its own descriptor, so the reader's position is not
    // disturbed.
    const uint64_t records = opened == ARCHIVE_OK ? signaturesInFile(archive) : 0;
    return extractWith(std::move(reader), opened, destination, limits, records);
}

ArchiveOutcome extractArchiveBytes(const void* data, size_t size, const std::string& destination,
                                   const ArchiveLimits& limits)
{
    Reader reader = makeReader();
    if (!reader) {
        return noReader();
    }
    // The reader works on the caller's memory directly, so data must stay valid until this
    // returns.
    const int opened = archive_read_open_memory(reader.get(), data, size);
    const uint64_t records = opened == ARCHIVE_OK ? signaturesIn(static_cast<const char*>(data), size) : 0;
    return extractWith(std::move(reader), opened, destination, limits, records);
}

}  // namespace Tal
