// Small file operations the client's own records share: whole writes, a
// bounded read of a regular file, and a file replaced by rename.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace FSpace::Client {

// "<what>: <errno's text>".
std::string errnoText(const std::string& what);
// Writes every byte, retrying short writes; false on an error.
bool writeAll(int fd, const char* data, size_t length);
// The bytes of an open descriptor that must be a regular file of at most
// bound bytes (checked before and while reading); none, with the reason
// (naming path) in error, otherwise.
std::optional<std::string> readRegularFile(int fd, const std::string& path, size_t bound, std::string* error);
// Replaces path with the bytes through a new file beside it (".<name>-"
// and a unique end; the mode given, synced) renamed over it: a reader never
// sees half a file, and a running program keeps its old one. False, path
// unchanged, with the reason in error.
bool replaceFileByRename(const std::string& path, const char* data, size_t length, mode_t mode, std::string* error);

}  // namespace FSpace::Client
