/*
 * Narrows an interval, m_low and m_range, with each bin and writes its leading bits to the
 * H264BitWriter once they are settled. Decision and terminate bins widen it again through renorm,
 * bypass bins do so themselves. After a terminate bin of 1, restart must come before the next bin.
 */
#include "CabacTestEncoder.h"

#include "CabacEngineTables.h"

namespace com::morvane::h264::testkit {

void CabacTestEncoder::putBit(int b)
{
    // The first bit after a start is always 0, as low plus range begins at 510, so it is left out.
    if (m_first)
        m_first = false;
    else
        m_w.u(1, static_cast<uint64_t>(b));
    // Outstanding bits are the opposite of the bit that settles them: with two waiting, a 1 goes
    // out as 100.
    for (; m_outstanding > 0; --m_outstanding)
        m_w.u(1, static_cast<uint64_t>(1 - b));
}

void CabacTestEncoder::renorm()
{
    while (m_range < 256) {
        if (m_low < 256) {
            putBit(0);
        } else if (m_low >= 512) {
            m_low -= 512;
            putBit(1);
        } else {
            m_low -= 256;
            ++m_outstanding;
        }
        m_range <<= 1;
        m_low <<= 1;
    }
}

void CabacTestEncoder::encodeDecision(SContextVariable& c, int bin)
{
    const uint32_t lps = gcTable_rangeTabLPS[c.pStateIdx][(m_range >> 6) & 3];
    m_range -= lps;
    if (bin != c.valMPS) {
        m_low += m_range;
        m_range = lps;
        if (c.pStateIdx == 0)
            c.valMPS = static_cast<uint8_t>(1 - c.valMPS);
        c.pStateIdx = gcTable_StateTransition[c.pStateIdx][0];
    } else {
        c.pStateIdx = gcTable_StateTransition[c.pStateIdx][1];
    }
    renorm();
}

void CabacTestEncoder::encodeBypass(int bin)
{
    m_low <<= 1;
    if (bin)
        m_low += m_range;
    if (m_low >= 1024) {
        putBit(1);
        m_low -= 1024;
    } else if (m_low < 512) {
        putBit(0);
    } else {
        m_low -= 512;
        ++m_outstanding;
    }
}

void CabacTestEncoder::encodeTerminate(int bin)
{
    m_range -= 2;
    if (!bin) {
        renorm();
        return;
    }
    m_low += m_range;
    // A range of 2 makes renorm shift seven times, up to 256, which moves the last bits of low
    // out.
    m_range = 2;
    renorm();
    putBit((m_low >> 9) & 1);
    m_w.u(2, ((m_low >> 7) & 3) | 1);
}

void CabacTestEncoder::restart()
{
    m_low = 0;
    m_range = 510;
    m_outstanding = 0;
    m_first = true;
}

} // namespace com::morvane::h264::testkit
