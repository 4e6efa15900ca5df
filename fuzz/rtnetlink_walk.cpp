// A buffer of rtnetlink messages of any bytes: the walk stays inside it and
// reports only IPv4 addresses with a prefix and default routes; the known
// set it feeds stays bounded and gives a key only for a real change.

#include <cstddef>
#include <cstdint>
#include <string>

#include "SystemConfigMonitor.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NetlinkConfigSource source;
    NetlinkConfigSource::walk(data, size, [&](const NetlinkConfigSource::Change& change) {
        fuzzCheck(change.route || change.value.find('/') != std::string::npos);
        fuzzCheck(change.interfaceName.size() < 16);
        std::string key;
        const bool counted = source.apply(change, key);
        fuzzCheck(!counted || (key.rfind("State:/Network/Service/", 0) == 0 && key.size() > 28));
        // The same change again is never a second one.
        std::string again;
        fuzzCheck(!counted || !source.apply(change, again));
    });
    return 0;
}
