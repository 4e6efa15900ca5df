// Packet sequences in framings 0, 1 and 2 into the NAL reader and the parameter-set
// stores; every queued unit is then read to its end.
// Input: one byte framing (mod 3), then packets as 16-bit big-endian length + bytes.
// Seeds (fuzz/corpus/h264_nal_reader) are written by hand: an SPS, a PPS and a slice in
// each framing; the RTP one with a STAP-A, a single packet and an FU-A pair.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264Exception.h"

using namespace com::morvane::h264;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::unique_ptr<CNALReader> reader;
    switch (data[0] % 3) {
    case 0: reader = std::make_unique<CNALReader>(); break;
    case 1: reader = std::make_unique<CNALReader_AnnexB>(); break;
    default: reader = std::make_unique<CNALReader_RTP>(); break;
    }
    CParamCenter center;
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        // An exact-size copy, so that the sanitizer sees any read beyond the packet.
        std::vector<unsigned char> packet(data + pos, data + pos + n);
        pos += n;
        try {
            reader->getNALInfo(packet.data(), static_cast<unsigned>(packet.size()));
            reader->newPacket(packet.data(), static_cast<unsigned>(packet.size()), &center);
        } catch (const H264Exception&) {
        }
        while (reader->extractOneNALU()) {
            try {
                for (int i = 0; i < 64 && reader->moreData(); ++i) {
                    reader->ue();
                    reader->se();
                    reader->u(1 + i % 32);
                }
            } catch (const H264Exception&) {
            }
            reader->popNALU();
        }
        for (int id = 0; id < 256; id += 17)
            center.getSPS(center.getPPS(id));
    }
    return 0;
}
