#pragma once

// The NAL writers: the bit sink of one encoder slice band and the last stage before
// the caller's output callback. The syntax writer stores a NAL unit's bits here;
// finishNALU closes the unit and sends it in the writer's framing, or, for a
// collecting writer (band index non-zero), keeps it until outputNALUs.
// A writer belongs to one band and is used by that band's thread only; collected
// units are read by the caller's thread after the band has signalled completion.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "IFCodec.h"

namespace com::morvane::h264 {

// One collected NAL unit (or packet) waiting for outputNALUs.
struct NalElement {
    int length = 0;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t capacity = 0;
    uint16_t don = 0;  // RTP decoding order number given when collected
    NalElement* next = nullptr;
};

// Framing 0: the bare NAL unit, no start code and no emulation prevention.
class CNALWriter : public CAligned16 {
public:
    // The NAL buffer never starts larger than this plus the reserve, whatever the
    // slice size: it grows when a unit needs more.
    static constexpr int kMaxInitialSize = 1 << 20;
    // Room beyond the slice size for the macroblock that fills the slice.
    static constexpr int kReserve = 512;

    CNALWriter() = default;
    virtual ~CNALWriter();                                                         // slots 0, 1
    CNALWriter(const CNALWriter&) = delete;
    CNALWriter& operator=(const CNALWriter&) = delete;

    // Sends every collected unit in order (when collectFlag is non-zero) and pools
    // the elements. sequenceNumber is for the RTP writer.
    virtual void outputNALUs(int collectFlag, unsigned short* sequenceNumber);      // 2
    virtual void setPInf(unsigned short) {}                                          // 3
    // maxSize <= 0 or a null callback: 0x2000. Replaces the NAL buffer.
    virtual void init(int collectFlag, int maxSize, PFNOutput callback, void* user); // 4
    // Closes the unit (rbsp_trailing_bits) and sends or collects it; returns the
    // bytes produced.
    virtual int finishNALU(bool firstOfPicture, bool marker, unsigned timestamp);    // 5
    virtual int flush() { return 0; }                                                // 6

    // End of frame: the callback with (null, 0).
    void writeDummyPacket();

    // Starts a NAL unit with its header byte.
    void startNALU(uint8_t header);
    // Appends the n low bits of v (0 <= n <= 32), most significant first.
    void putBits(unsigned n, uint32_t v)
    {
        m_acc = (m_acc << n) | (v & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u));
        m_bitCount += static_cast<int>(n);
        if (m_bitCount >= 32)
            storeWord();
    }
    // Bits written into the current unit so far, header byte included.
    std::size_t bitsWritten() const
    {
        return static_cast<std::size_t>(m_writePos - m_buffer.get()) * 8 + static_cast<std::size_t>(m_bitCount);
    }
    // The unit has reached the slice size: the slice loop starts a new slice.
    bool reachedLimit() const { return m_writePos - m_buffer.get() >= m_maxSize; }
    int maxSize() const { return m_maxSize; }
    int capacity() const { return m_capacity; }
    int collectFlag() const { return m_collectFlag; }

    // Copies n bytes inserting an 0x03 wherever two zero bytes of output would be
    // followed by a byte 00-03 (clause 7.4.1); dst needs room for n * 3 / 2 + 1
    // bytes. Returns the bytes written.
    static std::size_t emulationPrevention(unsigned char* dst, const unsigned char* src, std::size_t n);
    // Worst case of emulation prevention plus a start code.
    static std::size_t protectedSize(std::size_t n) { return n * 3 / 2 + 4; }

protected:
    // Writes the stop bit and alignment and returns the unit's bytes (header byte first).
    std::size_t closeUnit();
    const unsigned char* unit() const { return m_buffer.get(); }
    // An element with room for at least size bytes, from the pool or new.
    NalElement* takeElement(std::size_t size);
    void appendPending(NalElement* e);
    // Sends the pending elements in order and returns them to the pool.
    void sendPending();
    // Called when the NAL buffer was replaced or grew to the new capacity.
    virtual void capacityChanged() {}
    // Sends one collected element; the RTP writer numbers or fragments it here.
    virtual void sendElement(NalElement& e) { m_callback(m_user, e.buffer.get(), e.length); }

    PFNOutput m_callback = nullptr;
    void* m_user = nullptr;

private:
    void storeWord();
    void grow();
    void allocate(std::size_t capacity);
    void freeList(NalElement*& head);

    NalElement* m_pending = nullptr;
    NalElement* m_pool = nullptr;
    NalElement* m_pendingTail = nullptr;
    std::unique_ptr<unsigned char[]> m_buffer;
    int m_capacity = 0;
    int m_maxSize = 0;
    unsigned char* m_writePos = nullptr;  // next 32-bit word of the unit
    uint64_t m_acc = 0;
    int m_bitCount = 0;
    int m_collectFlag = 0;
};

// Framing 1: the Annex B byte stream, a start code and emulation prevention before
// each unit.
class CNALWriter_AnnexB : public CNALWriter {
public:
    int finishNALU(bool firstOfPicture, bool marker, unsigned timestamp) override;

protected:
    void capacityChanged() override;

private:
    std::unique_ptr<unsigned char[]> m_output;
    std::size_t m_outputSize = 0;
};

// The writer of an encoder's framing (ePacketType 0, 1 or 2, with the RTP mode and
// packet size for 2); 0x2000 for anything else.
CNALWriter* createNALWriter(const SEncAdvancedParam& p);

} // namespace com::morvane::h264
