/*
 * Packs syntax elements into a NAL unit and hands the finished unit to the output callback or to a
 * list kept for later. Bits gather in the accumulator and move to the buffer as 32-bit big-endian
 * words; closing the unit drains the rest byte by byte. The order is init, then startNALU, putBits
 * and finishNALU for a unit. Collected elements go from the pool to the pending list and, once
 * outputNALUs has sent them, back to the pool, so their buffers are reused.
 */
#include "CNALWriter.h"

#include <algorithm>
#include <cstring>

#include "CNALWriter_RTP.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

CNALWriter::~CNALWriter()
{
    freeList(m_pending);
    freeList(m_pool);
}

void CNALWriter::freeList(NalElement*& head)
{
    while (head != nullptr) {
        NalElement* next = head->next;
        delete head;
        head = next;
    }
}

void CNALWriter::init(int collectFlag, int maxSize, PFNOutput callback, void* user)
{
    if (maxSize <= 0 || callback == nullptr)
        throwH264(err::InvalidConfig);
    m_collectFlag = collectFlag;
    m_maxSize = maxSize;
    m_callback = callback;
    m_user = user;
    // The start size follows the slice size up to kMaxInitialSize: a maxSize of 1400 gives 1400 +
    // 512 = 1912 bytes.
    allocate(static_cast<std::size_t>(std::min(maxSize, kMaxInitialSize)) + kReserve);
}

void CNALWriter::allocate(std::size_t capacity)
{
    m_buffer = std::make_unique<unsigned char[]>(capacity);
    m_capacity = static_cast<int>(capacity);
    m_writePos = m_buffer.get();
    m_acc = 0;
    m_bitCount = 0;
    capacityChanged();
}

void CNALWriter::grow()
{
    const std::size_t used = static_cast<std::size_t>(m_writePos - m_buffer.get());
    const std::size_t capacity = static_cast<std::size_t>(m_capacity) * 2;
    auto bigger = std::make_unique<unsigned char[]>(capacity);
    std::memcpy(bigger.get(), m_buffer.get(), used);
    m_buffer = std::move(bigger);
    m_capacity = static_cast<int>(capacity);
    // The old position points into the freed buffer, so it is rebuilt from its offset.
    m_writePos = m_buffer.get() + used;
    capacityChanged();
}

void CNALWriter::storeWord()
{
    if (m_buffer.get() + m_capacity - m_writePos < 4)
        grow();
    // The oldest 32 pending bits leave first: with 40 pending the shift is 8 and the low 8 stay
    // for the next word. Fewer than 32 are pending before a putBits, which adds at most 32, so the
    // 64-bit accumulator loses none.
    const uint32_t word = static_cast<uint32_t>(m_acc >> (m_bitCount - 32));
    m_writePos[0] = static_cast<unsigned char>(word >> 24);
    m_writePos[1] = static_cast<unsigned char>(word >> 16);
    m_writePos[2] = static_cast<unsigned char>(word >> 8);
    m_writePos[3] = static_cast<unsigned char>(word);
    m_writePos += 4;
    m_bitCount -= 32;
}

void CNALWriter::startNALU(uint8_t header)
{
    m_writePos = m_buffer.get();
    m_buffer[0] = header;
    // The header also waits in the accumulator and is stored again with the first word, so
    // m_writePos stays at the buffer start.
    m_acc = header;
    m_bitCount = 8;
}

std::size_t CNALWriter::closeUnit()
{
    putBits(1, 1);  // rbsp_stop_one_bit
    if ((m_bitCount & 7) != 0)
        putBits(8 - static_cast<unsigned>(m_bitCount & 7), 0);
    // At most 24 bits remain here, in whole bytes; m_bitCount ends at 0.
    while (m_bitCount >= 8) {
        if (m_writePos == m_buffer.get() + m_capacity)
            grow();
        *m_writePos++ = static_cast<unsigned char>(m_acc >> (m_bitCount - 8));
        m_bitCount -= 8;
    }
    return static_cast<std::size_t>(m_writePos - m_buffer.get());
}

std::size_t CNALWriter::emulationPrevention(unsigned char* dst, const unsigned char* src, std::size_t n)
{
    std::size_t out = 0;
    int zeros = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = src[i];
        if (zeros >= 2 && b <= 3) {
            dst[out++] = 3;
            // The inserted 3 breaks the run, and b itself may start a new one: 00 00 00 00 00
            // becomes 00 00 03 00 00 03 00.
            zeros = 0;
        }
        dst[out++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

NalElement* CNALWriter::takeElement(std::size_t size)
{
    NalElement* e = m_pool;
    if (e != nullptr) {
        m_pool = e->next;
    } else {
        e = new NalElement;
    }
    e->next = nullptr;
    e->length = 0;
    if (e->capacity < size) {
        try {
            e->buffer = std::make_unique<unsigned char[]>(size);
        } catch (...) {
            // Back to the pool with its old buffer, so that a failed allocation does not lose the
            // element.
            e->next = m_pool;
            m_pool = e;
            throw;
        }
        e->capacity = size;
    }
    return e;
}

void CNALWriter::appendPending(NalElement* e)
{
    e->next = nullptr;
    if (m_pendingTail != nullptr)
        m_pendingTail->next = e;
    else
        m_pending = e;
    m_pendingTail = e;
}

void CNALWriter::sendPending()
{
    while (m_pending != nullptr) {
        NalElement* e = m_pending;
        m_pending = e->next;
        sendElement(*e);
        e->next = m_pool;
        m_pool = e;
    }
    // The old tail is in the pool by now; appendPending must not link behind it.
    m_pendingTail = nullptr;
}

void CNALWriter::outputNALUs(int collectFlag, unsigned short*)
{
    if (collectFlag != 0)
        sendPending();
}

int CNALWriter::finishNALU(bool, bool, unsigned)
{
    const std::size_t n = closeUnit();
    if (m_collectFlag == 0) {
        m_callback(m_user, unit(), static_cast<int>(n));
    } else {
        NalElement* e = takeElement(n);
        std::memcpy(e->buffer.get(), unit(), n);
        e->length = static_cast<int>(n);
        appendPending(e);
    }
    return static_cast<int>(n);
}

void CNALWriter::writeDummyPacket()
{
    if (m_callback != nullptr)
        m_callback(m_user, nullptr, 0);
}

// ---- Annex B ----

// The output buffer follows the NAL buffer, so the protected unit always fits.

void CNALWriter_AnnexB::capacityChanged()
{
    m_outputSize = protectedSize(static_cast<std::size_t>(capacity()));
    m_output = std::make_unique<unsigned char[]>(m_outputSize);
}

int CNALWriter_AnnexB::finishNALU(bool firstOfPicture, bool, unsigned)
{
    // closeUnit comes before m_output is read, because it may grow the NAL buffer and so replace
    // m_output.
    const std::size_t n = closeUnit();
    const int type = unit()[0] & 0x1F;
    // A picture's first unit and the listed types, among them SEI, SPS and PPS, get 00 00 00 01;
    // the others get 00 00 01.
    const bool longCode = firstOfPicture || (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
    const std::size_t startCode = longCode ? 4 : 3;
    const std::size_t need = protectedSize(n);
    unsigned char* out = nullptr;
    NalElement* e = nullptr;
    if (collectFlag() == 0) {
        out = m_output.get();
    } else {
        e = takeElement(need);
        out = e->buffer.get();
    }
    std::memset(out, 0, startCode - 1);
    out[startCode - 1] = 1;
    const std::size_t total = startCode + emulationPrevention(out + startCode, unit(), n);
    if (e == nullptr) {
        m_callback(m_user, out, static_cast<int>(total));
    } else {
        e->length = static_cast<int>(total);
        appendPending(e);
    }
    return static_cast<int>(total);
}

// The caller owns the writer and has to call init before starting a unit.
CNALWriter* createNALWriter(const SEncAdvancedParam& p)
{
    switch (p.ePacketType) {
    case ePacketNAL:
        return new CNALWriter();
    case ePacketAnnexB:
        return new CNALWriter_AnnexB();
    case ePacketRTP:
        return new CNALWriter_RTP(p.nRTPMode, p.nRTPPacketSize);
    default:
        throwH264(err::InvalidConfig);
    }
}

} // namespace com::morvane::h264
