// The chat's link finder over any text a peer sends: every link lies inside
// the text, in order, without overlap, starts with http://, https:// or
// mailto: (any case) followed by at least one byte, and holds only
// printable ASCII.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ChatLinks.h"
#include "input_reader.h"

using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t previousEnd = 0;
    for (const FSpace::Client::ChatLink& link : FSpace::Client::chatLinks(text)) {
        fuzzCheck(link.begin >= previousEnd);
        fuzzCheck(link.length > 0 && link.length <= text.size() - link.begin);
        const std::string url = text.substr(link.begin, link.length);
        fuzzCheck(FSpace::Client::isChatLinkScheme(url));
        // "mailto:" and "http://" are seven bytes, "https://" eight: something follows each.
        fuzzCheck(url.size() > 7 && !(url.size() == 8 && (url[4] == 's' || url[4] == 'S')));
        for (const char c : url)
            fuzzCheck(c > 0x20 && c < 0x7f);
        previousEnd = link.begin + link.length;
    }
    return 0;
}
