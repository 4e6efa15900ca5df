// Arbitrary texts as a participant's IPv4 address: every byte becomes one
// wide character (with the high bit set, a multi-byte one). The dotted text
// of the result reads back to the same address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FComIpAddress.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring text;
    for (size_t i = 0; i < size; ++i) {
        wchar_t c = static_cast<wchar_t>(data[i]);
        if ((data[i] & 0x80) != 0 && i + 1 < size) {
            c = static_cast<wchar_t>(0x100 * data[i + 1] + data[i]);
            ++i;
        }
        text.push_back(c);
    }
    const FComIpAddress4 address(text.c_str());
    const FMStr<wchar_t> dotted = address;
    const FComIpAddress4 again(dotted.c_str());
    if (!(again == address) || dotted.length() < 7 || dotted.length() > 15) {
        std::abort();
    }
    return 0;
}
