// Clipboard part slots through the engine's router as the session delivers
// them: arbitrary names (a part header of chosen numbers, or raw text),
// owners, values and orders, with the clipboard allowed or not. Each record
// is owner (1 byte), kind (1: bit 0 raw name, bit 1 control withdrawn, bit 2
// a handler refuses control), then either a raw name (length 1 + bytes) or
// id (1), total (4), part size (3) and index (4, signed), then value length
// (2) and the value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_fuzz.h"

using namespace FSpace;
using namespace FSpace::Testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static GrantedEngineHarness h;
    static const int owners[] = {2, 3, 4, 9};
    static bool withdrawn = false;
    while (size > 0) {
        const int owner = owners[takeBytes(data, size, 1) & 3];
        const uint32_t kind = takeBytes(data, size, 1);
        const bool withdraw = (kind & 2) != 0;
        if (withdraw != withdrawn) {
            h.grant(L"CONTROL", 3, !withdraw);
            withdrawn = withdraw;
        }
        h.refuse = (kind & 4) != 0;
        std::string name = "ENGINEDATA::CLIPBOARDBINARY";
        if ((kind & 1) != 0) {
            size_t length = takeBytes(data, size, 1) & 31;
            length = length < size ? length : size;
            for (size_t i = 0; i < length; ++i) {
                // Text that XML carries as it is.
                static const char alphabet[] = "0123456789,-:ACK";
                name.push_back(alphabet[data[i] % (sizeof alphabet - 1)]);
            }
            data += length;
            size -= length;
        } else {
            const uint32_t id = takeBytes(data, size, 1) & 7;
            const int32_t total = static_cast<int32_t>(takeBytes(data, size, 4));
            const uint32_t partSize = takeBytes(data, size, 3);
            const int32_t index = static_cast<int32_t>(takeBytes(data, size, 4));
            name += "," + std::to_string(id) + "," + std::to_string(total) + "," + std::to_string(partSize) + "," +
                    std::to_string(index);
        }
        size_t length = takeBytes(data, size, 2);
        length = length < size ? length : size;
        const std::string value(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        h.deliver("<SessionSlotData><iClientId>" + std::to_string(owner) +
                      "</iClientId><sKey>{a438add2-063c-4d3f-9daa-afb7f0595cd3}:" + name +
                      "</sKey><dataType>32</dataType><iBinaryDataLength>" + std::to_string(length) +
                      "</iBinaryDataLength></SessionSlotData>",
                  value);
    }
    return 0;
}
