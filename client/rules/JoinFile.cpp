/*
 * Reads the invitation file with its date and remembers that date, so that the same file does not
 * start a second automatic join. readJoinFile supplies text and date; kalmoAppSupportPath supplies
 * the folder; canPerformAutoJoinForJoinFileDate compares the date with the stored record and
 * rewrites the record. Dates pass through the property list as UTC text of whole seconds, which is
 * why writer and parser must agree on one exact form. Failures come back as an empty result plus a
 * reason string, which most callers may decline by passing null.
 */
#include "JoinFile.h"

#include "FUniqueFd.h"
#include "PrefsPlist.h"
#include "PrivateFiles.h"
#include "stringconversion.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace FSpace::Client {

namespace {

constexpr const char* JoinFileDateKey = "JoinFileDate";
constexpr const char* RecordName = "/AutoJoin.plist";

// mkdir -p with 0700 for what it makes.
bool makeFolders(const std::string& path, std::string* error)
{
    // Starts at 1 to step over the leading slash and runs to size() to include the last part:
    // "/a/b" makes "/a", then "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = errnoText(part);
            return false;
        }
    }
    // EEXIST above also covers a plain file of that name, so the end result is checked. stat
    // follows links, so a link to a folder is accepted.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + ": not a folder";
        return false;
    }
    return true;
}

// The caller guarantees that at + count lies within the text. Signs and blanks are refused, which
// a library conversion might let through; value is meaningful only when the result is true.
bool digits(const std::string& text, size_t at, size_t count, int& value)
{
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::string> joinFileText(const char* data, size_t length, std::string* error)
{
    const auto fail = [error](const char* reason) -> std::optional<std::string> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    // Checked before the bytes are copied.
    if (length > MaxJoinFileSize)
        return fail("larger than 65536 bytes");
    std::string text(data, length);
    if (!isValidUtf8(text))
        return fail("not UTF-8 text");
    return text;
}

std::optional<JoinFile> readJoinFile(const std::string& path, std::string* error, bool* absent)
{
    if (absent)
        *absent = false;
    // Not blocking on a pipe planted under the name; the check below refuses it.
    const FUniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = opened.get();
    if (fd < 0) {
        // A missing file alone counts as absent; one that exists but may not be opened is reported
        // as an ordinary error.
        if (absent)
            *absent = errno == ENOENT;
        if (error)
            *error = errnoText(path);
        return std::nullopt;
    }
    std::string reason;
    std::optional<std::string> bytes = readRegularFile(fd, path, MaxJoinFileSize, &reason);
    std::optional<JoinFile> file;
    if (bytes) {
        struct statx times {};
        // Asks the open descriptor, not the path, so the date belongs to the file whose bytes were
        // read even if the name has been replaced meanwhile.
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &times) != 0) {
            reason = errnoText(path);
        } else if (const std::optional<std::string> text = joinFileText(bytes->data(), bytes->size(), &reason)) {
            // The mask tells which times the file system really delivered; without the birth-time
            // bit, stx_btime must not be used.
            file = JoinFile{*text, (times.stx_mask & STATX_BTIME) ? int64_t(times.stx_btime.tv_sec)
                                                                  : int64_t(times.stx_mtime.tv_sec)};
        } else {
            reason = path + ": " + reason;
        }
    }
    if (!file && error)
        *error = reason;
    return file;
}

// 0 gives "1970-01-01T00:00:00Z"; a value whose year does not fit struct tm gives "".
std::string plistDateText(int64_t seconds)
{
    const time_t value = static_cast<time_t>(seconds);
    struct tm fields {};
    if (::gmtime_r(&value, &fields) == nullptr)
        return {};
    char text[80];  // room for every int the fields may hold, so nothing is ever cut
    // Four digits are a minimum: a year from 10000 on makes the text longer, and parsePlistDate
    // then refuses it by its length.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

std::optional<int64_t> parsePlistDate(const std::string& text)
{
    // YYYY-MM-DDTHH:MM:SSZ, nothing else.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length check above keeps these fixed positions inside the text.
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
        return std::nullopt;
    // Second 60 is refused, so a leap second is no valid date here. Days are limited to 31 for
    // now; the month's real length is tested after timegm.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm normalises the fields in place, which the next check relies on: 31 April turns into 1
    // May, so tm_mday is 1 instead of 31. The result is not tested for -1, because that is also
    // the valid date 1969-12-31T23:59:59Z.
    const int64_t seconds = ::timegm(&fields);
    // A day the month lacks (31 April) comes back as another day.
    if (fields.tm_mday != day || fields.tm_mon != month - 1)
        return std::nullopt;
    return seconds;
}

std::string autoJoinRecordText(int64_t joinFileDate)
{
    PrefsValue root = PrefsValue::dictionary();
    PrefsValue date;
    date.type = PrefsValue::Date;
    date.text = plistDateText(joinFileDate);
    root.set(JoinFileDateKey, date);
    return PrefsPlist::write(root);
}

std::optional<int64_t> parseAutoJoinRecord(const char* data, size_t length, std::string* error)
{
    std::string reason;
    std::optional<int64_t> date;
    PrefsValue root;
    if (length > MaxAutoJoinRecordSize) {
        reason = "larger than 65536 bytes";
    } else if (PrefsPlist::parse(data, length, root, reason)) {
        const PrefsValue* value = root.find(JoinFileDateKey);
        if (value && value->type == PrefsValue::Date)
            date = parsePlistDate(value->text);
        // A missing key, a value of another type and a malformed date all end in this one reason.
        if (!date)
            reason = "no JoinFileDate date";
    }
    if (!date && error)
        *error = reason;
    return date;
}

std::optional<std::string> kalmoAppSupportPath(std::string* error)
{
    std::string base;
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative path is ignored as if the variable were unset, since it would depend on the
    // working directory.
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        std::string folder = home && *home == '/' ? home : "";
        if (folder.empty()) {
            // Without an absolute HOME, the password database names the home folder of the
            // effective user.
            const passwd* entry = ::getpwuid(::geteuid());
            folder = entry && entry->pw_dir ? entry->pw_dir : "";
        }
        if (folder.empty()) {
            if (error)
                *error = "no home folder";
            return std::nullopt;
        }
        base = folder + "/.local/share";
    }
    const std::string path = base + "/Kalmo";
    std::string reason;
    if (!makeFolders(path, &reason)) {
        if (error)
            *error = reason;
        return std::nullopt;
    }
    return path;
}

// The answer rests on the date read before the record is rewritten. With 100 stored, date 100
// gives false; date 200 gives true and stores 200, so asking again with 200 gives false.
bool canPerformAutoJoinForJoinFileDate(int64_t joinFileDate, const std::optional<std::string>& folder,
                                       std::string* note)
{
    if (!folder)
        return true;
    const std::string path = *folder + RecordName;
    std::string reason;
    std::optional<int64_t> stored;
    // O_NOFOLLOW makes a symbolic link in the record's place fail to open; that counts as no
    // stored date and is mentioned in the note.
    FUniqueFd record(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (record) {
        const std::optional<std::string> bytes = readRegularFile(record.get(), path, MaxAutoJoinRecordSize, &reason);
        record.reset();
        if (bytes) {
            stored = parseAutoJoinRecord(bytes->data(), bytes->size(), &reason);
            if (!stored)
                reason = path + ": " + reason;
        }
    } else if (errno != ENOENT) {
        // A record that does not exist yet is the normal first run and leaves no note.
        reason = errnoText(path);
    }
    std::string written;
    const std::string text = autoJoinRecordText(joinFileDate);
    // Written even when reading failed, so a damaged record is replaced by a good one. A write
    // failure is appended to the read failure, separated by "; ".
    if (!replaceFileByRename(path, text.data(), text.size(), 0600, &written))
        reason += (reason.empty() ? "" : "; ") + written;
    if (note)
        *note = reason;
    return !stored || *stored != joinFileDate;
}

}  // namespace FSpace::Client
