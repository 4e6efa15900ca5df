// The invitation file shipped beside the client's language file
// ("joinv2.txt") and the record of the last one acted on ("AutoJoin.plist"),
// so that each such file starts one automatic join. Both are outside input:
// every reader bounds what it takes and says why it refuses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace FSpace::Client {

// The largest invitation file and record read.
constexpr size_t MaxJoinFileSize = 64 * 1024;
constexpr size_t MaxAutoJoinRecordSize = 64 * 1024;

struct JoinFile {
    std::string text;
    // Whole seconds since 1970 (UTC): the file's birth time, else its
    // modification time where the file system keeps no birth time.
    int64_t date = 0;
};

// The invitation text of a file's bytes: valid UTF-8 of at most
// MaxJoinFileSize bytes; none, with the reason in error, otherwise.
std::optional<std::string> joinFileText(const char* data, size_t length, std::string* error);
// Reads path: a regular file (a link to one counts), bounded and UTF-8, with
// its date. None, with the reason in error, otherwise; absent is true when
// there is no such file (nothing to tell the user).
std::optional<JoinFile> readJoinFile(const std::string& path, std::string* error, bool* absent = nullptr);

// A property-list <date> text ("2024-05-06T07:08:09Z") of whole seconds,
// and back; none for any other text or a date outside years 1..9999.
std::string plistDateText(int64_t seconds);
std::optional<int64_t> parsePlistDate(const std::string& text);

// The record's text: a dictionary whose "JoinFileDate" is the date.
std::string autoJoinRecordText(int64_t joinFileDate);
// "JoinFileDate" of a record's bytes; none (with the reason in error) for
// bytes beyond the bound, no dictionary, or no such <date>.
std::optional<int64_t> parseAutoJoinRecord(const char* data, size_t length, std::string* error);

// The product's folder of per-user data: "Kalmo" in $XDG_DATA_HOME, else in
// ~/.local/share, made (0700, with its parents) when missing; none, with
// the reason in error, when it cannot be made.
std::optional<std::string> kalmoAppSupportPath(std::string* error);

// Whether the invitation file of this date may start a join: not when the
// folder's "AutoJoin.plist" already holds the date. Either way the record is
// written anew with it (replaced by rename). Without a folder, always.
// Problems with the record (unreadable: counts as no date; unwritable) are
// described in note for the log; the answer stands.
bool canPerformAutoJoinForJoinFileDate(int64_t joinFileDate, const std::optional<std::string>& folder,
                                       std::string* note);

}  // namespace FSpace::Client
