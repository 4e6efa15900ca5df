/*
 * Turns packets into NAL units and reads them bit by bit. Each newPacket empties the queue and
 * passes the packet's units to addPacket, which gives parameter sets to the parameter centre and
 * queues the rest; fragmented RTP units are first collected in a buffer across calls.
 * extractOneNALU makes the queue's head current, and the bit reading methods consume it through a
 * 64-bit cache. Queued units point into the packet or that buffer, so read them before the next
 * newPacket.
 */
#include "CNALReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CParamCenter.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

CNALReader::~CNALReader() = default;

void CNALReader::newPacket(unsigned char* data, unsigned length, CParamCenter* center)
{
    m_queue.clear();
    if (data == nullptr || length == 0)
        throwH264(err::Syntax);
    addPacket(data, length, center);
}

int CNALReader::getNALInfo(const unsigned char*, unsigned) const { return 0; }

void CNALReader::addPacket(unsigned char* data, unsigned length, CParamCenter* center)
{
    if (length == 0)
        throwH264(err::Syntax);
    // A NAL unit never ends in 0x00; trailing zeros would make more_rbsp_data() misread.
    while (length > 1 && data[length - 1] == 0)
        --length;
    switch (data[0] & 0x1F) {
    case 8:
        center->addPPS(data, static_cast<int>(length));
        // Reset whatever id the new set carries, so the active set is dropped even when another
        // one was sent.
        center->pic_parameter_set_id = -1;
        break;
    case 7:
        center->addSPS(data, static_cast<int>(length));
        center->seq_parameter_set_id = -1;
        break;
    default:
        m_queue.add2End(data, static_cast<int>(length));
        break;
    }
}

void CNALReader::startNALU(const unsigned char* data, std::size_t length)
{
    m_data = data;
    m_len = length;
    m_pos = 0;
    m_bitsLeft = 0;
    m_cache = 0;
    nal_ref_idc = length > 0 ? (data[0] >> 5) & 3 : 0;
    nal_unit_type = length > 0 ? data[0] & 0x1F : 0;
    m_stopBit = 0;
    if (length > 0) {
        const unsigned last = data[length - 1];
        // A 3-byte unit ending in 0x90 has its stop bit at 2 * 8 + (7 - 4) = 19. With a zero last
        // byte m_stopBit stays 0 and moreData() returns false.
        if (last != 0)
            m_stopBit = (length - 1) * 8 + (7 - static_cast<std::size_t>(__builtin_ctz(last)));
        fetch();
        m_bitsLeft = 24;  // the header byte counts as read
    }
}

bool CNALReader::extractOneNALU()
{
    SNALU* head = m_queue.head();
    if (head == nullptr)
        return false;
    startNALU(head->data, static_cast<std::size_t>(head->length));
    return true;
}

void CNALReader::popNALU() { m_queue.deleteNALU(m_queue.pop()); }

void CNALReader::fetch()
{
    // m_pos moves on by 4 even when fewer bytes remain, so a 5-byte unit yields 24 zero bits after
    // its end before the next fetch raises.
    if (m_pos >= m_len)
        throwH264(err::Syntax);
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t at = m_pos + static_cast<std::size_t>(i);
        // The last fetch is bounded: bytes past the NAL unit read as zero.
        word = (word << 8) | (at < m_len ? m_data[at] : 0u);
    }
    m_pos += 4;
    m_cache = (m_cache << 32) | word;
    m_bitsLeft += 32;
}

void CNALReader::unread(int n)
{
    // The cache keeps the last bits read above the unread ones.
    if (m_bitsLeft + n <= 63) {
        m_bitsLeft += n;
        return;
    }
    // Reading restarts at the word that holds the target. For target 100, m_pos becomes 12,
    // fetch() loads bytes 12 to 15 and 32 - 4 = 28 bits stay unread.
    const std::size_t target = bitPosition() - static_cast<std::size_t>(n);
    m_pos = target / 32 * 4;
    m_cache = 0;
    m_bitsLeft = 0;
    if (target % 32 != 0) {
        fetch();
        m_bitsLeft -= static_cast<int>(target % 32);
    }
}

// Exp-Golomb: counts the leading zeros, skips the marker bit, then reads as many bits as there
// were zeros. For 00101, zeros is 2 and u(2) gives 1, so the result is (4 | 1) - 1 = 4.
uint32_t CNALReader::ue()
{
    int zeros = 0;
    for (;;) {
        if (m_bitsLeft == 0)
            fetch();
        const uint64_t unread = m_cache & ((uint64_t(1) << m_bitsLeft) - 1);
        if (unread == 0) {
            // The run of zeros may go on in the next word, so what the cache holds is counted and
            // used up before fetching.
            zeros += m_bitsLeft;
            m_bitsLeft = 0;
            if (zeros > 31)
                throwH264(err::Syntax);
            continue;
        }
        const int top = 63 - __builtin_clzll(unread);
        zeros += m_bitsLeft - 1 - top;
        m_bitsLeft = top;  // the zeros and the marker bit are consumed
        break;
    }
    if (zeros > 31)
        throwH264(err::Syntax);
    if (zeros == 0)
        return 0;
    return static_cast<uint32_t>(((uint64_t(1) << zeros) | u(zeros)) - 1);
}

// Odd codes are positive, even ones zero or negative: k = 3 gives 2, k = 4 gives -2.
int32_t CNALReader::se()
{
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k >> 1) + 1) : -static_cast<int32_t>(k >> 1);
}

// Each row serves one code length and is indexed by the value of the bits so far; 0xFF means the
// code goes on. The code 011 looks at entry 0, then 1, then 3 of the first three rows.
uint8_t CNALReader::readTabMatch(const uint8_t* table, unsigned width)
{
    // The generated tables end every walk within their rows: a symbol is found after
    // at most as many bits as the table has rows.
    unsigned state = 0;
    for (const uint8_t* row = table;; row += width) {
        state = ((state << 1) | u(1)) & 0xFF;
        if (state >= width)
            throwH264(err::Syntax);
        const uint8_t symbol = row[state];
        if (symbol != 0xFF)
            return symbol;
    }
}

bool CNALReader::moreData(bool) const { return bitPosition() < m_stopBit; }

// out never runs ahead of i, which is why dst may equal src. The zero count restarts after a
// dropped byte: 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
unsigned CNALReader::removeEmulationPrevention(unsigned char* dst, const unsigned char* src, unsigned n)
{
    unsigned out = 0;
    int zeros = 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char b = src[i];
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        dst[out++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// ---- Annex B ----

namespace {
// Decides on the third byte: 00 00 01 gives 3, 00 00 00 01 gives 4. Under 3 bytes, everything
// counts as start code.
unsigned startCodeLength(const unsigned char* data, unsigned length)
{
    if (length < 3)
        return length;
    return data[2] == 0 ? 4 : 3;
}
} // namespace

void CNALReader_AnnexB::newPacket(unsigned char* data, unsigned length, CParamCenter* center)
{
    queue().clear();
    if (data == nullptr)
        throwH264(err::Syntax);
    const unsigned sc = startCodeLength(data, length);
    if (length <= sc)
        throwH264(err::Syntax);  // nothing behind the start code
    // The unit moves to the front of the packet, over the start code. Its first byte is never
    // dropped, so n is at least 1.
    const unsigned n = removeEmulationPrevention(data, data + sc, length - sc);
    addPacket(data, n, center);
}

int CNALReader_AnnexB::getNALInfo(const unsigned char* data, unsigned length) const
{
    const unsigned sc = startCodeLength(data, length);
    return data != nullptr && length > sc ? data[sc] : 0;
}

// ---- RTP ----

namespace {
struct SAggregation {
    unsigned skip;        // header bytes before the first aggregation unit
    unsigned unitHeader;  // bytes of each unit's own header, size included
};
constexpr SAggregation kAggregation[4] = {{1, 2}, {3, 2}, {3, 5}, {3, 6}};  // STAP-A, STAP-B, MTAP16, MTAP24

unsigned rtpPayloadStart(const unsigned char* data) { return 12u + 4u * (data[0] & 0x0Fu); }
} // namespace

CNALReader_RTP::~CNALReader_RTP() { std::free(m_buffer); }

int CNALReader_RTP::getNALInfo(const unsigned char* data, unsigned length) const
{
    if (data == nullptr || length < 12)
        return 0;
    const unsigned payload = rtpPayloadStart(data);
    return payload < length ? data[payload] : 0;
}

void CNALReader_RTP::newPacket(unsigned char* data, unsigned length, CParamCenter* center)
{
    queue().clear();
    if (data == nullptr || length < 12)
        throwH264(err::RtpShort);
    const uint16_t previousSeq = m_seqNum;
    const bool hadPacket = m_havePacket;
    m_csrcCount = data[0] & 0x0F;
    m_seqNum = static_cast<uint16_t>((data[2] << 8) | data[3]);
    m_timestamp = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
    m_havePacket = true;
    const unsigned payload = rtpPayloadStart(data);
    if (payload >= length)
        throwH264(err::RtpShort);  // the CSRC list leaves no payload
    // The cast makes 0 the successor of 65535. A repeated number counts as a gap too.
    const bool gap = hadPacket && m_seqNum != static_cast<uint16_t>(previousSeq + 1);
    const int type = data[payload] & 0x1F;

    if (type <= 23) {
        // The open unit still lacks its end fragment. It is dropped before raising, so the next
        // packet meets a closed state; this one is not queued.
        if (m_unitOpen) {
            closeUnit();
            throwH264(err::RtpUnitOpen);
        }
        const unsigned n = removeEmulationPrevention(data + payload, data + payload, length - payload);
        addPacket(data + payload, n, center);
        return;
    }
    if (type <= 27) {
        if (m_unitOpen) {
            closeUnit();
            throwH264(err::RtpUnitOpen);
        }
        const SAggregation& agg = kAggregation[type - 24];
        unsigned pos = payload + agg.skip;
        if (pos > length)
            throwH264(err::RtpShort);
        while (length - pos >= 2) {
            const unsigned size = (unsigned(data[pos]) << 8) | data[pos + 1];
            const unsigned start = pos + agg.unitHeader;
            // start is tested first, because length - start would wrap if start were larger.
            if (start > length || size > length - start)
                throwH264(err::RtpAggregation);
            if (size == 0)
                throwH264(err::Syntax);  // an empty NAL unit
            const unsigned n = removeEmulationPrevention(data + start, data + start, size);
            addPacket(data + start, n, center);
            // Steps by the size in the packet, not by n. In a STAP-A with payload 12, pos is 13; a
            // size of 5 puts the unit at 15 and the next at 20.
            pos = start + size;
        }
        return;
    }
    if (type <= 29) {
        fragment(data, length, payload, gap, center);
        return;
    }
    throwH264(err::NalUnitType);
}

void CNALReader_RTP::fragment(unsigned char* data, unsigned length, unsigned payload, bool gap,
                              CParamCenter* center)
{
    const bool fuB = (data[payload] & 0x1F) == 29;
    if (length - payload < 3)
        throwH264(err::RtpFragmentEmpty);
    const unsigned char indicator = data[payload];
    const unsigned char header = data[payload + 1];
    const bool start = (header & 0x80) != 0;
    const bool end = (header & 0x40) != 0;
    unsigned body = payload + 2;
    if (start && fuB) {
        body += 2;  // decoding order number
        if (body >= length)
            throwH264(err::RtpFragmentEmpty);
    }

    // A lost packet inside an open unit leaves a hole: the unit is abandoned like one
    // whose start fragment was lost, and its remaining fragments are dropped.
    if (gap && m_unitOpen)
        closeUnit();
    if (start) {
        closeUnit();
        m_unitOpen = true;
        m_fragments = 0;
        m_unitTimestamp = m_timestamp;
    }
    if (!m_unitOpen)
        return;  // start fragment lost: dropped
    if (end)
        m_endFragment = true;
    // The 65th fragment of a unit raises, and the unit is lost.
    if (m_fragments >= kMaxFragments) {
        closeUnit();
        throwH264(err::RtpTooManyFragments);
    }
    ++m_fragments;
    if (m_timestamp != m_unitTimestamp) {
        closeUnit();
        throwH264(err::RtpTimestamp);
    }

    const unsigned bodyLength = length - body;
    const uint64_t needed = uint64_t(m_assembled) + bodyLength + (start ? 1 : 0) + 3;
    if (needed > m_capacity) {
        uint64_t capacity = std::max<uint64_t>(needed, uint64_t(m_capacity) * 2);
        // Moving the buffer leaves no queued unit dangling, since newPacket has emptied the queue.
        // On failure the old block stays valid, so m_buffer is replaced only after the check.
        auto* grown = static_cast<unsigned char*>(std::realloc(m_buffer, static_cast<std::size_t>(capacity)));
        if (grown == nullptr) {
            closeUnit();
            throw std::bad_alloc();
        }
        m_buffer = grown;
        m_capacity = static_cast<uint32_t>(capacity);
    }
    // Rebuilds the NAL header from both bytes: indicator 0x7C and header 0x85 give 0x60 | 0x05 =
    // 0x65.
    if (start)
        m_buffer[m_assembled++] = static_cast<unsigned char>((indicator & 0xE0) | (header & 0x1F));
    std::memcpy(m_buffer + m_assembled, data + body, bodyLength);
    m_assembled += bodyLength;

    if (m_endFragment) {
        // Removal waits for the whole unit because 00 00 03 may be split between fragments.
        // closeUnit() zeroes m_assembled but keeps the bytes, and runs before addPacket so that a
        // raise there leaves no unit open.
        const unsigned n = removeEmulationPrevention(m_buffer, m_buffer, m_assembled);
        closeUnit();
        addPacket(m_buffer, n, center);
    }
}

} // namespace com::morvane::h264
