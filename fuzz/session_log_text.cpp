// A session log entry from a peer on its way to the log pane: the flag
// filter, the text key and the one-pass text over arbitrary keys, flags,
// names and parameters, then the cut of the line. Texts are built from
// placeholder pieces as well as raw bytes, so that parameters full of "%1"
// and "%s" are common. The text must grow linearly, never re-expand what
// was put in, and the cut line must fit and stay whole UTF-8.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "SessionLogText.h"
#include "input_reader.h"
#include "stringconversion.h"

using namespace FSpace::Client;
using FSpace::Testing::Reader;

namespace {

const char* const Pieces[] = {"%1", "%2", "%3", "%4", "%5", "%s", "%t", "%", "%%", "\xC3\xA4", "\xE2\x80\xA6",
                              "\xF0\x9F\x98\x80", "\x80", "\n"};

std::string text(Reader& in)
{
    // Now and then a raw run of bytes, else pieces and letters.
    if (in.byte() % 4 == 0) {
        std::string raw;
        const int length = in.byte();
        for (int i = 0; i < length; ++i)
            raw.push_back(static_cast<char>(in.byte()));
        return raw;
    }
    return FSpace::Testing::joinedText(in, Pieces, 40, 160, 'a');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const auto filter = static_cast<uint32_t>(in.number());
    const auto flags = static_cast<uint32_t>(in.number());
    const bool passes = logEntryPasses(filter, flags);
    if ((filter & flags) != 0 && !passes)
        std::abort();
    if (flags == 0 && (filter == LogFilterAll || filter == 0) != passes)
        std::abort();

    const std::string key = text(in);
    const std::string textKey = logTextKey(key);
    if (textKey != key + "_SHORT")
        std::abort();

    const std::string pattern = text(in);
    const std::string sourceName = text(in);
    const std::string targetName = text(in);
    std::vector<std::string> parameters(in.byte() % 8);
    for (std::string& parameter : parameters)
        parameter = text(in);

    const std::string out = formatLogText(pattern, parameters, sourceName, targetName);
    // Each placeholder takes two bytes of the pattern and puts in at most the
    // longest value: anything beyond is re-expansion.
    size_t longest = std::max(sourceName.size(), targetName.size());
    for (size_t i = 0; i < parameters.size() && i < 5; ++i)
        longest = std::max(longest, parameters[i].size());
    if (out.size() > pattern.size() + (pattern.size() / 2) * longest)
        std::abort();
    // Without placeholders the pattern comes through as it is.
    if (pattern.find('%') == std::string::npos && out != pattern)
        std::abort();

    const std::string line = cutLogLine(out);
    if (line.size() > MaxLogLineBytes)
        std::abort();
    if (out.size() <= MaxLogLineBytes) {
        if (line != out)
            std::abort();
    } else {
        const std::string kept = line.substr(0, line.size() - 3);
        if (line.compare(line.size() - 3, 3, "\xE2\x80\xA6") != 0 || out.compare(0, kept.size(), kept) != 0)
            std::abort();
        if (isValidUtf8(out) && !isValidUtf8(line))
            std::abort();
    }
    return 0;
}
