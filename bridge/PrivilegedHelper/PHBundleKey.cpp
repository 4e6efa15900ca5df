/*
 * Looks up one value in a small text file of key and value lines, from the top down to the first
 * match.
 */
#include "PHBundleKey.h"

#include <fstream>

namespace FSpace {

namespace {

// A key file holds a few short lines; anything larger is not one.
constexpr std::streamoff MaxKeyFileSize = 64 * 1024;

// getline removes only the newline, so the carriage return of a CRLF line is cut off here.
std::string trimmedKeyText(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::optional<std::string> PHReadBundleKey(const std::string& path, const std::string& key)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 when the stream has failed.
    if (size < 0 || size > MaxKeyFileSize) {
        return std::nullopt;
    }
    in.seekg(0);
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trimmedKeyText(line);
        if (text.empty() || text[0] == '#' || text[0] == '[') {
            continue;
        }
        // Only the first "=" splits: "A = b=c" gives the key "A" and the value "b=c".
        const size_t equals = text.find('=');
        if (equals != std::string::npos && trimmedKeyText(text.substr(0, equals)) == key) {
            return trimmedKeyText(text.substr(equals + 1));
        }
    }
    return std::nullopt;
}

}  // namespace FSpace
