// The engine's slot router: values of "CURRENTSTREAM", "ENGINEDATA::..." and
// "RECORDING" (and other names) under arbitrary owners, as the session
// delivers other clients' slots. Each record is owner (1 byte: the local
// client, three others or one not in the session), name kind (1), a name
// suffix of up to 15 bytes (length 1 + bytes), value kind (1: binary or
// bool; bit 1 set: its owner says on the engine channel first that the slot
// holds this value, as a current peer does), value length (2) and the value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComSessionEngineDataHeader.h"
#include "FEngineSlotProofs.h"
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
        const size_t kind = takeBytes(data, size, 1);
        const bool binary = (kind & 1) == 0;
        const bool proven = (kind & 2) != 0;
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
        if (proven) {
            TFComSessionSlot<FComSessionSlotKey> slot;
            if (binary) {
                slot.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(value.data()),
                                                       static_cast<long>(value.size())),
                               TFComSessionSlot<FComSessionSlotKey>::TypeBinary);
            } else {
                slot = length % 2 != 0;
            }
            const std::wstring wide(name.begin(), name.end());
            for (const TFBinary<unsigned char>& payload :
                 FEngineSlotProofs::encode({FEngineSlotProofs::Entry{wide, FEngineSlotProofs::digestOf(&slot)}})) {
                FComSessionEngineDataHeader proof;
                proof.iLength = static_cast<int32_t>(FComSessionEngineDataHeader::Size + payload.Size());
                proof.key = FEngineKey(owner, 0, 0);
                proof.iType = FComSessionEngineDataHeader::SlotProofs;
                unsigned char head[FComSessionEngineDataHeader::Size];
                proof.write(head);
                const std::string bytes = std::string(reinterpret_cast<const char*>(head), sizeof head) +
                                          std::string(reinterpret_cast<const char*>(payload.Data()),
                                                      static_cast<size_t>(payload.Size()));
                h.deliver("<SessionData><iSourceClientId>" + std::to_string(owner) +
                              "</iSourceClientId><iChannelId>4663</iChannelId><iDataLen>" +
                              std::to_string(bytes.size()) + "</iDataLen></SessionData>",
                          bytes);
            }
        }
        h.deliver(header, binary ? value : std::string());
    }
    return 0;
}
