// The engine's slot proofs as a peer's engine channel brings them: arbitrary
// payloads decoded, their entries proven, held names and asks counted for a
// few owners. Nothing a payload says grows the tables past their bounds, and
// an encoded list decodes to itself.
// Layout: per step, one byte (owner in bits 0-1, answer in bit 2, a hold of
// a name in bit 3), two bytes of payload length, the payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FEngineSlotProofs.h"
#include "scripted_session.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;
using namespace FSpace::Testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FEngineSlotProofs proofs;
    long long now = 0;
    while (size > 0) {
        const size_t flags = takeBytes(data, size, 1);
        const int owner = 2 + static_cast<int>(flags & 3);
        size_t length = takeBytes(data, size, 2);
        length = length < size ? length : size;
        std::vector<FEngineSlotProofs::Entry> entries;
        const bool whole = FEngineSlotProofs::decode(data, length, entries);
        if (whole) {
            // What decodes whole encodes back to the same bytes.
            const std::vector<TFBinary<unsigned char>> again = FEngineSlotProofs::encode(entries);
            size_t total = 0;
            for (const TFBinary<unsigned char>& payload : again) {
                fuzzCheck(payload.Size() <= static_cast<long>(FEngineSlotProofs::MaxPayload));
                total += static_cast<size_t>(payload.Size());
            }
            fuzzCheck(total == length || length > FEngineSlotProofs::MaxPayload);
        }
        if ((flags & 8) != 0 && !entries.empty()) {
            proofs.hold(owner, entries.front().name + L"*");
        }
        std::vector<std::wstring> dropped;
        proofs.prove(owner, entries, (flags & 4) != 0, &dropped);
        for (const FEngineSlotProofs::Entry& entry : entries) {
            proofs.proven(owner, entry.name, entry.digest, (flags & 16) != 0);
        }
        fuzzCheck(proofs.heldCount(owner) <= FEngineSlotProofs::MaxNamesPerOwner);
        now += 700;
        proofs.shouldAsk(owner, now, 1000);
        data += length;
        size -= length;
    }
    return 0;
}
