// Server lists as downloaded: the content test, then the reader; the
// writer's text must read back to the same ranges, less those with a
// negative bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FComSessionFinder.h"

using namespace FSpace;

namespace {

bool sameRange(const FComSessionFinder::ServerRange& a, const FComSessionFinder::ServerRange& b)
{
    if (a.from != b.from || a.to != b.to || a.hosts.getCount() != b.hosts.getCount()) {
        return false;
    }
    for (long i = 0; i < a.hosts.getCount(); ++i) {
        if (!(a.hosts[i] == b.hosts[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the text ends at the first zero byte
    (void)checkUpdateServerContent(text.c_str());

    const FGStr<wchar_t> wide(text.c_str());
    const FList<FComSessionFinder::ServerRange> ranges = FComSessionFinder::decodeServerList(wide.c_str());
    const FGStr<wchar_t> written = FComSessionFinder::encodeServerList(ranges);
    const FList<FComSessionFinder::ServerRange> again = FComSessionFinder::decodeServerList(written.c_str());

    long at = 0;
    for (const auto& range : ranges) {
        if (range.hosts.isEmpty()) {
            std::abort();  // every read line holds at least one host
        }
        if (range.from < 0 || range.to < 0) {
            continue;
        }
        if (at >= again.getCount() || !sameRange(range, again[at])) {
            std::abort();
        }
        ++at;
    }
    if (at != again.getCount()) {
        std::abort();
    }
    return 0;
}
