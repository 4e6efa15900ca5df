/*
 * Builds a bitstream with the most significant bit first, then wraps the finished bytes for
 * transport. The other field writers go through u, which alone appends bytes and counts bits, and
 * they return the writer so that calls can be chained. The bytes go to nalUnit and its result to
 * annexB, which adds the emulation prevention itself, so its input must not have it yet.
 */
#include "H264BitWriter.h"

#include <algorithm>

namespace com::morvane::h264::testkit {

H264BitWriter& H264BitWriter::u(int n, uint64_t value)
{
    for (int i = n - 1; i >= 0; --i) {
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if ((value >> i) & 1)
            m_bytes.back() |= static_cast<unsigned char>(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    return *this;
}

H264BitWriter& H264BitWriter::ue(uint64_t value)
{
    // The code is value + 1 in binary, after as many zeros as there are bits below its top one: 3
    // gives 4, written as 00 and then 100.
    const uint64_t v = value + 1;
    int len = 0;
    while ((v >> len) > 1)
        ++len;
    u(len, 0);
    return u(len + 1, v);
}

H264BitWriter& H264BitWriter::se(int64_t value)
{
    // Positive values take the odd codes and the others the even ones: 2 becomes 3, -2 becomes 4.
    return ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
}

H264BitWriter& H264BitWriter::bits(const std::string& pattern)
{
    for (char c : pattern)
        if (c == '0' || c == '1')
            u(1, c == '1' ? 1 : 0);
    return *this;
}

H264BitWriter& H264BitWriter::trailing()
{
    u(1, 1);
    return alignZero();
}

H264BitWriter& H264BitWriter::alignZero()
{
    while (m_bits % 8 != 0)
        u(1, 0);
    return *this;
}

Bytes H264BitWriter::bytes() const { return m_bytes; }

Bytes nalUnit(int nalRefIdc, int nalUnitType, const Bytes& rbsp)
{
    Bytes out(rbsp.size() + 1);
    out[0] = static_cast<unsigned char>(((nalRefIdc & 3) << 5) | (nalUnitType & 0x1F));
    std::copy(rbsp.begin(), rbsp.end(), out.begin() + 1);
    return out;
}

Bytes addEmulationPrevention(const Bytes& nal)
{
    Bytes out;
    int zeros = 0;
    for (unsigned char b : nal) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The count starts again after an inserted 3, so 00 00 00 01 becomes 00 00 03 00 01.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes annexB(const Bytes& nal, bool fourByteStartCode)
{
    Bytes out = fourByteStartCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    const Bytes body = addEmulationPrevention(nal);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes rtpPacket(uint16_t seq, uint32_t timestamp, const Bytes& payload, int csrcCount, bool marker)
{
    Bytes out = {static_cast<unsigned char>(0x80 | (csrcCount & 0x0F)),
                 static_cast<unsigned char>((marker ? 0x80 : 0) | 105),
                 static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq),
                 static_cast<unsigned char>(timestamp >> 24), static_cast<unsigned char>(timestamp >> 16),
                 static_cast<unsigned char>(timestamp >> 8), static_cast<unsigned char>(timestamp),
                 0x12, 0x34, 0x56, 0x78};
    // Each CSRC takes four bytes, and the count field in the first header byte holds at most 15.
    for (int i = 0; i < csrcCount; ++i)
        out.insert(out.end(), {0, 0, 0, static_cast<unsigned char>(i)});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace com::morvane::h264::testkit
