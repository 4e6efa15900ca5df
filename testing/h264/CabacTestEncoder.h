#pragma once

// The arithmetic encoder of clause 9.3.4, written from the standard for hand-made
// CABAC test bitstreams: decisions over a context store, bypass and terminate bins,
// and the flush that ends with the stop bit.

#include "CabacBase.h"
#include "H264BitWriter.h"

namespace com::morvane::h264::testkit {

class CabacTestEncoder {
public:
    explicit CabacTestEncoder(H264BitWriter& w) : m_w(w) {}
    void encodeDecision(SContextVariable& c, int bin);
    void encodeBypass(int bin);
    // A terminate bin; 1 flushes the engine (end of slice, or before I_PCM samples).
    void encodeTerminate(int bin);
    // Starts a new engine (after I_PCM samples).
    void restart();

private:
    void putBit(int b);
    void renorm();

    H264BitWriter& m_w;
    uint32_t m_low = 0;
    uint32_t m_range = 510;
    int m_outstanding = 0;
    bool m_first = true;
};

} // namespace com::morvane::h264::testkit
