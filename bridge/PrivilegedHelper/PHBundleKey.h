// The key file beside a helper program ("<program>.bundle"): its identity,
// its version and, once installed, the hash of the one client it serves.
#pragma once
#include <optional>
#include <string>

namespace FSpace {

// "Key=Value" lines; none when the file cannot be read, is larger than a
// key file can be, or holds no such key.
std::optional<std::string> PHReadBundleKey(const std::string& path, const std::string& key);

}  // namespace FSpace
