// The engine's slot router: values of "CURRENTSTREAM", "ENGINEDATA::..." and
// "RECORDING" (and other names) under arbitrary owners, as the session
// delivers other clients' slots. Each record is owner (1 byte: the local
// client, three others or one not in the session), name kind (1), a name
// suffix of up to 15 bytes (length 1 + bytes), value kind (1: binary or
// bool), value length (2) and the value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine_fuzz.h"

using namespace FSpace;
using namespace FSpace::Testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static EngineHarness h;
    static const int owners[] = {3, 2, 4, 5, 9, 2, 4, 5};
    static const char* const names[] = {"CURRENTSTREAM", "ENGINEDATA::", "RECORDING", "ENGINEDATA::IMG:",
                                        "ENGINEDATA::CLIPBOARDBINARY", "currentstream", "", "RECORDINGX"};
    while (size > 0) {
        const int owner = owners[takeBytes(data, size, 1) & 7];
        std::string name = names[takeBytes(data, size, 1) & 7];
        size_t suffix = takeBytes(data, size, 1) & 15;
        suffix = suffix < size ? suffix : size;
        for (size_t i = 0; i < suffix; ++i) {
            // Text that XML carries as it is.
            static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:*,_-";
            name.push_back(alphabet[data[i] % (sizeof alphabet - 1)]);
        }
        data += suffix;
        size -= suffix;
        const bool binary = (takeBytes(data, size, 1) & 1) == 0;
        size_t length = takeBytes(data, size, 2);
        length = length < size ? length : size;
        const std::string value(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        std::string header = "<SessionSlotData><iClientId>" + std::to_string(owner) +
                             "</iClientId><sKey>{a438add2-063c-4d3f-9daa-afb7f0595cd3}:" + name + "</sKey>";
        if (binary) {
            header += "<dataType>32</dataType><iBinaryDataLength>" + std::to_string(length) + "</iBinaryDataLength>";
        } else {
            header += std::string("<dataType>2</dataType><bBoolValue>") + (length % 2 != 0 ? "true" : "false") +
                      "</bBoolValue>";
        }
        header += "</SessionSlotData>";
        h.deliver(header, binary ? value : std::string());
    }
    return 0;
}
