// Arbitrary bytes as the kernel's TCP tables: the IPv4 table read into
// records and the LISTEN records of the IPv6 one. Every record lies within
// the bound the reader allocated, and a listener is LISTEN.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FSysInfoNetstat.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    unsigned int count = 0;
    const std::unique_ptr<FSysInfoNetstatData[]> table(FSysInfoNetstat::parseTable(text, size, count));
    if ((table == nullptr) != (size == 0) || count > size / 11 + 1) {
        std::abort();
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (table[i].state > FSysInfoNetstat::StateTimeWait) {
            std::abort();
        }
    }
    FList<FSysInfoNetstatData> listeners;
    FSysInfoNetstat::appendListeners6(text, size, listeners);
    for (const FSysInfoNetstatData& record : listeners) {
        if (record.state != FSysInfoNetstat::StateListen) {
            std::abort();
        }
    }
    return 0;
}
