#include "SessionLogText.h"

namespace FSpace::Client {

namespace {

constexpr std::string_view Ellipsis = "\xE2\x80\xA6";

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool logEntryPasses(uint32_t filter, uint32_t flags)
{
    if (filter == LogFilterAll || filter == 0)
        return flags == 0 || (filter & flags) != 0;
    return (filter & flags) != 0;
}

std::string logTextKey(std::string_view messageKey)
{
    std::string key(messageKey);
    key += "_SHORT";
    return key;
}

std::string formatLogText(std::string_view pattern, const std::vector<std::string>& parameters,
                          std::string_view sourceName, std::string_view targetName)
{
    std::string text;
    text.reserve(pattern.size());
    size_t i = 0;
    while (i < pattern.size()) {
        const size_t mark = pattern.find('%', i);
        if (mark == std::string_view::npos || mark + 1 >= pattern.size()) {
            text.append(pattern.substr(i));
            break;
        }
        text.append(pattern.substr(i, mark - i));
        const char code = pattern[mark + 1];
        if (code >= '1' && code <= '5' && size_t(code - '1') < parameters.size()) {
            text += parameters[size_t(code - '1')];
        } else if (code == 's') {
            text.append(sourceName);
        } else if (code == 't') {
            text.append(targetName);
        } else {
            // Not ours: the "%" stays and the next character is read again,
            // so "%%1" still fills its "%1".
            text += '%';
            i = mark + 1;
            continue;
        }
        i = mark + 2;
    }
    return text;
}

std::string cutLogLine(std::string line)
{
    if (line.size() <= MaxLogLineBytes)
        return line;
    size_t end = MaxLogLineBytes - Ellipsis.size();
    // Back to the first byte of the character that would be split; a
    // character takes at most four bytes, so a longer run of continuation
    // bytes is no text and is cut where it stands.
    for (int back = 0; back < 3 && end > 0 && isContinuationByte(line[end]); ++back)
        --end;
    line.resize(end);
    line.append(Ellipsis);
    return line;
}

}  // namespace FSpace::Client
