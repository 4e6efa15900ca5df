#pragma once

// Writes hand-made bitstreams for the H.264 tests: fixed-length fields, Exp-Golomb
// codes, bit strings, and the framings around a finished NAL unit.

#include <cstdint>
#include <string>
#include <vector>

namespace com::morvane::h264::testkit {

using Bytes = std::vector<unsigned char>;

class H264BitWriter {
public:
    H264BitWriter& u(int n, uint64_t value);
    H264BitWriter& flag(bool b) { return u(1, b ? 1 : 0); }
    H264BitWriter& ue(uint64_t value);
    H264BitWriter& se(int64_t value);
    // A string of '0' and '1' (other characters ignored).
    H264BitWriter& bits(const std::string& pattern);
    // rbsp_trailing_bits(): a 1, then zeros up to the byte boundary.
    H264BitWriter& trailing();
    H264BitWriter& alignZero();
    bool aligned() const { return m_bits % 8 == 0; }
    std::size_t bitCount() const { return m_bits; }
    // The bytes written; a partial last byte is padded with zeros.
    Bytes bytes() const;

private:
    Bytes m_bytes;
    std::size_t m_bits = 0;
};

// A NAL unit: header byte, then the RBSP.
Bytes nalUnit(int nalRefIdc, int nalUnitType, const Bytes& rbsp);
// Adds emulation prevention bytes.
Bytes addEmulationPrevention(const Bytes& nal);
// 00 00 00 01 (or 00 00 01) + emulation-protected NAL unit.
Bytes annexB(const Bytes& nal, bool fourByteStartCode = true);
// A 12-byte RTP header (version 2, payload type 105) followed by the payload.
Bytes rtpPacket(uint16_t seq, uint32_t timestamp, const Bytes& payload, int csrcCount = 0, bool marker = false);

} // namespace com::morvane::h264::testkit
