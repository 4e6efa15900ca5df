#pragma once

// NAL unit readers and the bit reader. A reader turns each packet of its framing
// into NAL units: parameter sets go to the parameter centre's stores, everything
// else to the queue. The same object then reads the current NAL unit bit by bit.
// One reader belongs to one decoder; nothing here is thread-safe.

#include <cstddef>
#include <cstdint>

#include "CNALUContainer.h"

namespace com::morvane::h264 {

class CParamCenter;

class CNALReader {
public:
    CNALReader() = default;
    virtual ~CNALReader();
    CNALReader(const CNALReader&) = delete;
    CNALReader& operator=(const CNALReader&) = delete;

    // Splits one packet into NAL units; the packet is one bare NAL unit here.
    // May rewrite the packet in place (emulation prevention); queued units point
    // into it, so it must stay valid until the queue is drained. Raises H264Exception.
    virtual void newPacket(unsigned char* data, unsigned length, CParamCenter* center);
    // The NAL header byte of a packet of this framing, without consuming it; 0 here.
    virtual int getNALInfo(const unsigned char* data, unsigned length) const;
    virtual uint32_t getRtpTimeStamp() const { return 0; }
    virtual uint16_t getRtpSeqNum() const { return 0; }

    // Stores a parameter set (deactivating the active one of its kind) or queues the unit.
    void addPacket(unsigned char* data, unsigned length, CParamCenter* center);
    // Makes the queue's head the current NAL unit, leaving it queued; false when empty.
    bool extractOneNALU();
    // Drops the queue's head.
    void popNALU();
    void clearQueue() { m_queue.clear(); }
    CNALUContainer& queue() { return m_queue; }

    // Bit reading of the current NAL unit. Reading past its end raises 0x4001.
    uint32_t u(int n)  // 0 <= n <= 32; 0 reads nothing and returns 0
    {
        if (m_bitsLeft < n)
            fetch();
        m_bitsLeft -= n;
        return static_cast<uint32_t>((m_cache >> m_bitsLeft) & ((uint64_t(1) << n) - 1));
    }
    bool u1() { return u(1) != 0; }
    // For a decoding loop that holds bits ahead in registers: takes up to n (<= 32)
    // bits, as far as u() could read without raising, and says how many; unread()
    // hands back the ones the loop did not use.
    uint32_t take(int n, int& count)
    {
        const std::size_t limit = ((m_len + 3) & ~std::size_t(3)) * 8;
        const std::size_t pos = bitPosition();
        const std::size_t left = limit > pos ? limit - pos : 0;
        count = left < static_cast<std::size_t>(n) ? static_cast<int>(left) : n;
        return u(count);
    }
    void unread(int n);
    uint32_t ue();      // more than 31 leading zeros raise 0x4001
    int32_t se();
    // Walks a CAVLC tree table (CavlcWalkTables.h) one bit at a time; returns the symbol.
    uint8_t readTabMatch16(const uint8_t* table) { return readTabMatch(table, 16); }
    uint8_t readTabMatch8(const uint8_t* table) { return readTabMatch(table, 8); }
    // more_rbsp_data(): true while a bit other than the rbsp_stop_one_bit remains.
    bool moreData(bool = false) const;
    bool byteAligned() const { return (bitPosition() & 7) == 0; }
    // Bits consumed since the NAL header's first bit.
    std::size_t bitPosition() const { return m_pos * 8 - static_cast<std::size_t>(m_bitsLeft); }
    std::size_t nalLength() const { return m_len; }
    const unsigned char* nalData() const { return m_data; }
    // Makes the given buffer the current NAL unit (header byte first) without a queue.
    void startNALU(const unsigned char* data, std::size_t length);

    // Copies n bytes dropping each 0x03 that follows two zero bytes of output; returns
    // the new length. Works in place (dst == src).
    static unsigned removeEmulationPrevention(unsigned char* dst, const unsigned char* src, unsigned n);

    int32_t nal_ref_idc = 0;
    int32_t nal_unit_type = 0;

private:
    void fetch();
    uint8_t readTabMatch(const uint8_t* table, unsigned width);

    CNALUContainer m_queue{false};
    const unsigned char* m_data = nullptr;
    std::size_t m_len = 0;
    std::size_t m_pos = 0;        // next byte to fetch
    std::size_t m_stopBit = 0;    // bit position of the rbsp_stop_one_bit
    uint64_t m_cache = 0;         // unread bits are the low m_bitsLeft ones
    int m_bitsLeft = 0;
};

// One NAL unit per packet behind a 3- or 4-byte start code.
class CNALReader_AnnexB : public CNALReader {
public:
    void newPacket(unsigned char* data, unsigned length, CParamCenter* center) override;
    int getNALInfo(const unsigned char* data, unsigned length) const override;
};

// RTP packets with the RFC 6184 payload format.
class CNALReader_RTP : public CNALReader {
public:
    ~CNALReader_RTP() override;
    void newPacket(unsigned char* data, unsigned length, CParamCenter* center) override;
    int getNALInfo(const unsigned char* data, unsigned length) const override;
    uint32_t getRtpTimeStamp() const override { return m_timestamp; }
    uint16_t getRtpSeqNum() const override { return m_seqNum; }

    static constexpr int kMaxFragments = 64;

private:
    void closeUnit() { m_unitOpen = false; m_endFragment = false; m_assembled = 0; }
    void fragment(unsigned char* data, unsigned length, unsigned payload, bool gap, CParamCenter* center);

    uint8_t m_csrcCount = 0;
    uint16_t m_seqNum = 0;
    uint32_t m_timestamp = 0;
    bool m_havePacket = false;
    unsigned char* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_assembled = 0;
    int32_t m_fragments = 0;
    bool m_unitOpen = false;
    bool m_endFragment = false;
    uint32_t m_unitTimestamp = 0;
};

} // namespace com::morvane::h264
