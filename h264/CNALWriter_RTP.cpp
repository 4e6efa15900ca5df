/*
 * Turns closed NAL units into RTP packets. finishNALU applies emulation prevention and then picks
 * by the resulting length: fragments, aggregation, or a packet of its own. A collecting writer
 * instead stores header and unit in an element that sendElement numbers or splits later. Sequence
 * numbers are stamped when a packet goes out, so they follow the sending order. m_packet holds
 * either the open aggregation packet or a fragment, which is why a direct writer flushes before
 * fragmenting; its owner must also call flush after the last unit.
 */
#include "CNALWriter_RTP.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "H264Exception.h"

namespace com::morvane::h264 {

namespace {
constexpr uint8_t kStapA = 24;
constexpr uint8_t kMtap24 = 27;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuB = 29;

void put16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
} // namespace

CNALWriter_RTP::CNALWriter_RTP(int mode, int maxPacketSize)
{
    if (mode < 0 || mode > 2 || maxPacketSize < 32 || maxPacketSize > 65535)
        throwH264(err::InvalidConfig);
    m_mode = mode;
    m_maxPacket = maxPacketSize;
    m_maxSingle = maxPacketSize - kHeaderSize;
    // The 21 bytes are the mode 2 overhead: RTP header 12, type 1, DONB 2, and 6 for size, DOND
    // and timestamp offset. A unit of this length therefore fits an empty aggregation packet in
    // mode 1 or 2.
    m_maxAggregated = maxPacketSize - 21;
    m_fuType = mode == 2 ? kFuB : kFuA;
    std::random_device rd;
    m_ssrc = static_cast<uint32_t>(rd());
}

void CNALWriter_RTP::init(int collectFlag, int maxSize, PFNOutput callback, void* user)
{
    // The base call validates the arguments and, through capacityChanged, sizes m_single.
    CNALWriter::init(collectFlag, maxSize, callback, user);
    m_packet = std::make_unique<unsigned char[]>(static_cast<std::size_t>(m_maxPacket));
    m_pendingLength = 0;
}

void CNALWriter_RTP::capacityChanged()
{
    m_singleSize = protectedSize(static_cast<std::size_t>(capacity())) + kHeaderSize;
    m_single = std::make_unique<unsigned char[]>(m_singleSize);
}

void CNALWriter_RTP::writeHeader(unsigned char* p, bool marker, unsigned timestamp) const
{
    p[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    p[1] = static_cast<unsigned char>((marker ? 0x80 : 0) | kPayloadType);
    p[2] = p[3] = 0;
    p[4] = static_cast<unsigned char>(timestamp >> 24);
    p[5] = static_cast<unsigned char>(timestamp >> 16);
    p[6] = static_cast<unsigned char>(timestamp >> 8);
    p[7] = static_cast<unsigned char>(timestamp);
    p[8] = static_cast<unsigned char>(m_ssrc >> 24);
    p[9] = static_cast<unsigned char>(m_ssrc >> 16);
    p[10] = static_cast<unsigned char>(m_ssrc >> 8);
    p[11] = static_cast<unsigned char>(m_ssrc);
}

int CNALWriter_RTP::finishNALU(bool, bool marker, unsigned timestamp)
{
    const std::size_t n = closeUnit();
    // One number per finished unit, wrapping from 65535 to 0, also taken in modes that do not
    // transmit it.
    const uint16_t don = m_don++;
    if (collectFlag() != 0) {
        NalElement* e = takeElement(protectedSize(n) + kHeaderSize);
        writeHeader(e->buffer.get(), marker, timestamp);
        const std::size_t length = emulationPrevention(e->buffer.get() + kHeaderSize, unit(), n);
        e->length = static_cast<int>(length + kHeaderSize);
        e->don = don;
        appendPending(e);
        return e->length;
    }

    // Read after closeUnit, which may have grown the NAL buffer and replaced m_single.
    unsigned char* packet = m_single.get();
    const std::size_t length = emulationPrevention(packet + kHeaderSize, unit(), n);
    const unsigned char* u = packet + kHeaderSize;
    writeHeader(packet, marker, timestamp);
    // With packets of 1400 bytes, units above 1388 are fragmented, those up to 1379 aggregated in
    // modes 1 and 2, and those between sent alone. Flushing before a lone packet keeps earlier
    // units ahead of it.
    if (length > static_cast<std::size_t>(m_maxSingle)) {
        flush();
        fragment(packet, u, length, don);
    } else if (m_mode != 0 && length <= static_cast<std::size_t>(m_maxAggregated)) {
        aggregate(u, length, marker, timestamp, don);
    } else {
        flush();
        stampSequence(packet);
        send(packet, length + kHeaderSize);
    }
    return static_cast<int>(length + kHeaderSize);
}

int CNALWriter_RTP::fragment(const unsigned char* header, const unsigned char* unit, std::size_t n, uint16_t don)
{
    if (n < 2)
        return 0;
    int result = 0;
    // Keeps the unit's top three bits, nal_ref_idc among them; its own type goes into the FU
    // header.
    const unsigned char indicator = static_cast<unsigned char>((unit[0] & 0xE0) | m_fuType);
    const unsigned char type = unit[0] & 0x1F;
    unsigned char* p = m_packet.get();
    std::size_t pos = 1;  // the NAL header travels in the FU indicator and header
    bool first = true;
    while (pos < n) {
        std::memcpy(p, header, kHeaderSize);
        stampSequence(p);
        p[kHeaderSize] = indicator;
        std::size_t body = kHeaderSize + 2;
        if (first && m_fuType == kFuB) {
            put16(p + body, don);
            body += 2;
        }
        const std::size_t room = static_cast<std::size_t>(m_maxPacket) - body;
        const std::size_t remaining = n - pos;
        // For FU-A and 1400-byte packets room is 1386, so a 3000-byte unit, 2999 without its
        // header, goes out as 1386, 1386 and 227. Callers pass units too long for a single packet,
        // so the first fragment is never the last.
        const bool last = remaining <= room;
        const std::size_t chunk = last ? remaining : room;
        p[kHeaderSize + 1] = static_cast<unsigned char>(type | (first ? 0x80 : 0) | (last ? 0x40 : 0));
        std::memcpy(p + body, unit + pos, chunk);
        if (!send(p, body + chunk))
            result = kSendFailed;
        pos += chunk;
        first = false;
    }
    return result;
}

void CNALWriter_RTP::aggregate(const unsigned char* unit, std::size_t n, bool marker, unsigned timestamp,
                               uint16_t don)
{
    unsigned char* p = m_packet.get();
    const std::size_t unitHeader = m_mode == 1 ? 2 : 6;
    // A STAP-A packet has one timestamp, so a unit of another time closes it. The DON distance is
    // taken in 16 bits and survives wrapping: from 65534 to 3 it is 5.
    if (m_pendingLength > 0) {
        const bool otherTime = m_mode == 1 && timestamp != m_aggTimestamp;
        // DOND has 8 bits: a unit 256 or more after DONB starts a new packet.
        const bool donOutOfReach = m_mode == 2 && static_cast<uint16_t>(don - m_donB) > 255;
        // In mode 1 with 1400 bytes, units of 600 and 700 bring the length to 13 + 602 + 702 =
        // 1317; a third of 100 would make 1419, so the packet is flushed first.
        if (otherTime || donOutOfReach
            || static_cast<std::size_t>(m_pendingLength) + n + unitHeader > static_cast<std::size_t>(m_maxPacket))
            flush();
    }
    if (m_pendingLength == 0) {
        writeHeader(p, marker, timestamp);
        m_aggTimestamp = timestamp;
        if (m_mode == 1) {
            p[kHeaderSize] = kStapA;
            m_pendingLength = kHeaderSize + 1;
        } else {
            p[kHeaderSize] = kMtap24;
            put16(p + kHeaderSize + 1, don);
            // The first unit sets the bases, so its own DOND and timestamp offset are 0.
            m_donB = don;
            m_pendingLength = kHeaderSize + 3;
        }
    }
    // The aggregation header's nal_ref_idc is the highest of its units'; the marker
    // is the packet's when any unit carries it (the last unit of a picture).
    if ((unit[0] & 0x60) > (p[kHeaderSize] & 0x60))
        p[kHeaderSize] = static_cast<unsigned char>((p[kHeaderSize] & 0x9F) | (unit[0] & 0x60));
    if (marker)
        p[1] |= 0x80;
    unsigned char* at = p + m_pendingLength;
    put16(at, static_cast<unsigned>(n));
    if (m_mode == 2) {
        at[2] = static_cast<unsigned char>(don - m_donB);
        const unsigned offset = timestamp - m_aggTimestamp;
        at[3] = static_cast<unsigned char>(offset >> 16);
        at[4] = static_cast<unsigned char>(offset >> 8);
        at[5] = static_cast<unsigned char>(offset);
    }
    std::memcpy(at + unitHeader, unit, n);
    m_pendingLength += static_cast<int>(unitHeader + n);
    if (m_mode == 1)
        m_aggTimestamp = timestamp;
}

int CNALWriter_RTP::flush()
{
    if (m_pendingLength == 0)
        return 0;
    unsigned char* p = m_packet.get();
    stampSequence(p);
    const std::size_t n = static_cast<std::size_t>(m_pendingLength);
    // Cleared before sending, so a packet the callback refuses is not sent again.
    m_pendingLength = 0;
    return send(p, n) ? 0 : kSendFailed;
}

void CNALWriter_RTP::sendElement(NalElement& e)
{
    unsigned char* p = e.buffer.get();
    if (e.length > m_maxPacket) {
        fragment(p, p + kHeaderSize, static_cast<std::size_t>(e.length) - kHeaderSize, e.don);
        return;
    }
    stampSequence(p);
    send(p, static_cast<std::size_t>(e.length));
}

void CNALWriter_RTP::outputNALUs(int collectFlag, unsigned short* sequenceNumber)
{
    if (collectFlag != 0) {
        // Starting at 100, three unfragmented units bring the counter to 103; fragments take one
        // number apiece. A direct writer has to be flushed before this call, as an open
        // aggregation packet has not taken its number yet.
        if (sequenceNumber != nullptr)
            m_seq = *sequenceNumber;
        sendPending();
    }
    if (sequenceNumber != nullptr)
        *sequenceNumber = m_seq;
}

} // namespace com::morvane::h264
