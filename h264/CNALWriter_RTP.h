#pragma once

// Framing 2: RTP packets with the RFC 6184 payload format, payload type 105 and a
// 90 kHz clock. A direct writer (band 0) sends each unit at once as a single NAL
// unit packet, inside an aggregation packet (STAP-A in packetization mode 1, MTAP24
// in mode 2) or as fragments (FU-A, FU-B in mode 2); no packet exceeds the maximum
// packet size. A collecting writer keeps each unit as one packet whose sequence
// number is filled in, or which is fragmented, when outputNALUs sends it.
// Threads: as every NAL writer, one band's thread only.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CNALWriter.h"

namespace com::morvane::h264 {

class CNALWriter_RTP : public CNALWriter {
public:
    static constexpr int kPayloadType = 105;
    static constexpr int kHeaderSize = 12;
    // What a callback that returned false makes of a fragmentation or a flush.
    static constexpr int kSendFailed = 0x20000;

    // mode: packetization mode 0..2; maxPacketSize: 32..65535 bytes, RTP header
    // included. Anything else: 0x2000. The SSRC is drawn here, once.
    CNALWriter_RTP(int mode, int maxPacketSize);

    // Collecting writer: numbers its units from *sequenceNumber on as it sends them.
    // Every writer: *sequenceNumber := the next number it would give.
    void outputNALUs(int collectFlag, unsigned short* sequenceNumber) override;
    void setPInf(unsigned short sequenceNumber) override { m_seq = sequenceNumber; }
    void init(int collectFlag, int maxSize, PFNOutput callback, void* user) override;
    // Returns the unit's length after emulation prevention plus 12.
    int finishNALU(bool firstOfPicture, bool marker, unsigned timestamp) override;
    // Sends the pending aggregation packet, if any: 0, or 0x20000 when the callback
    // returned false.
    int flush() override;

    uint32_t ssrc() const { return m_ssrc; }
    // The encoder's bands send one stream: the collecting writers take band 0's SSRC.
    void setSSRC(uint32_t ssrc) { m_ssrc = ssrc; }
    uint16_t don() const { return m_don; }

protected:
    void capacityChanged() override;
    void sendElement(NalElement& e) override;

private:
    // The 12 header bytes with sequence number 0.
    void writeHeader(unsigned char* p, bool marker, unsigned timestamp) const;
    // Puts the next sequence number into a packet's bytes 2 and 3.
    void stampSequence(unsigned char* p)
    {
        p[2] = static_cast<unsigned char>(m_seq >> 8);
        p[3] = static_cast<unsigned char>(m_seq);
        ++m_seq;
    }
    bool send(const unsigned char* p, std::size_t n) { return m_callback(m_user, p, static_cast<int>(n)); }
    // Sends unit (n bytes after emulation prevention, header byte first) as FU-A or
    // FU-B packets, each behind a copy of header (its sequence number stamped anew).
    int fragment(const unsigned char* header, const unsigned char* unit, std::size_t n, uint16_t don);
    void aggregate(const unsigned char* unit, std::size_t n, bool marker, unsigned timestamp, uint16_t don);

    std::unique_ptr<unsigned char[]> m_packet;  // aggregation packet and fragments
    std::unique_ptr<unsigned char[]> m_single;  // header plus the protected unit
    std::size_t m_singleSize = 0;
    uint32_t m_ssrc = 0;
    int m_mode = 0;
    int m_maxPacket = 0;
    int m_maxSingle = 0;      // largest unit of a single NAL unit packet
    int m_maxAggregated = 0;  // largest unit that is aggregated
    int m_pendingLength = 0;
    unsigned m_aggTimestamp = 0;
    uint16_t m_seq = 0;
    uint16_t m_don = 0;
    uint16_t m_donB = 0;
    uint8_t m_fuType = 28;
};

} // namespace com::morvane::h264
