#pragma once

// The sampler of one reference picture: inter prediction blocks at any quarter
// luma / eighth chroma position, with vectors reaching anywhere outside the
// picture. An object bound to an encoder reference (state 3) also keeps a sliding
// cache of the three half-sample planes over the rows its band searches.
//
// What the caller supplies (SRefPicture): planes of 8-bit 4:2:0 samples whose
// luma plane has a 16-sample border on every side and whose chroma planes have 16
// border columns on each side (borders replicate the edge samples), complete
// before the picture is bound. Only the picture rows and those borders are read.
//
// One thread at a time. A returned block stays valid until the next call on the
// same object that writes the same buffer; chroma results reuse the full-sample
// buffer.

#include <cstdint>

#include "MacroBlock.h"

namespace com::morvane::h264 {

struct SColMotion;

// A reference picture as the samplers, motion compensation and direct prediction
// see it. Nothing is owned.
struct SRefPicture {
    const uint8_t* planeY = nullptr;   // sample (0, 0)
    const uint8_t* planeCb = nullptr;
    const uint8_t* planeCr = nullptr;
    int32_t strideY = 0;               // at least width + 32
    int32_t strideC = 0;               // at least width / 2 + 32
    int32_t width = 0;                 // luma samples, a multiple of 16
    int32_t height = 0;
    int32_t poc = 0;
    bool longTerm = false;
    int32_t state = 2;                 // 3: encoder reference in use (gets the half-sample cache)
    uint32_t id = 0;                   // not 0; the same for every list entry holding this picture
    const SColMotion* colMotion = nullptr;  // per macroblock, raster order; null when none
    uint32_t colMotionCount = 0;
};

class RefPicData_MT {
public:
    using LumaFn = const uint8_t* (RefPicData_MT::*)(int x, int y, int width, int height);
    using Luma16Fn = const uint8_t* (RefPicData_MT::*)(int x, int y, int height);

    RefPicData_MT() = default;
    ~RefPicData_MT();
    RefPicData_MT(const RefPicData_MT&) = delete;
    RefPicData_MT& operator=(const RefPicData_MT&) = delete;

    // Binds the object to pic; the decoder passes 0, 0, the encoder its band of
    // macroblock rows. 0x1000 when the work buffer cannot be allocated.
    void setPicData(unsigned firstMbRow, unsigned mbRowCount, const SRefPicture* pic);
    // Extends the cache by up to 16 rows; no effect without cache.
    void updateHalfpelPredBuffer();
    // Computes cache rows firstRow .. endRow - 1.
    void HalfPelInterpolate(int firstRow, int endRow);

    // Indexed by (yFrac << 2) | xFrac. fTab members produce width (4 or 8) samples
    // per row, fTab16 members 16; rows of 16 bytes.
    static const LumaFn fTab[16];
    static const Luma16Fn fTab16[16];

    const uint8_t* getLumaPredF_00(int x, int y, int width, int height);
    const uint8_t* getLumaPredHHor(int x, int y, int width, int height);
    const uint8_t* getLumaPredHVrt(int x, int y, int width, int height);
    const uint8_t* getLumaPredHDia(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_01(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_03(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_10(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_11(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_12(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_13(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_21(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_23(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_30(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_31(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_32(int x, int y, int width, int height);
    const uint8_t* getLumaPredQ_33(int x, int y, int width, int height);

    const uint8_t* getLumaPred16F_00(int x, int y, int height);
    const uint8_t* getLumaPred16HHor(int x, int y, int height);
    const uint8_t* getLumaPred16HVrt(int x, int y, int height);
    const uint8_t* getLumaPred16HDia(int x, int y, int height);
    const uint8_t* getLumaPred16Q_01(int x, int y, int height);
    const uint8_t* getLumaPred16Q_03(int x, int y, int height);
    const uint8_t* getLumaPred16Q_10(int x, int y, int height);
    const uint8_t* getLumaPred16Q_11(int x, int y, int height);
    const uint8_t* getLumaPred16Q_12(int x, int y, int height);
    const uint8_t* getLumaPred16Q_13(int x, int y, int height);
    const uint8_t* getLumaPred16Q_21(int x, int y, int height);
    const uint8_t* getLumaPred16Q_23(int x, int y, int height);
    const uint8_t* getLumaPred16Q_30(int x, int y, int height);
    const uint8_t* getLumaPred16Q_31(int x, int y, int height);
    const uint8_t* getLumaPred16Q_32(int x, int y, int height);
    const uint8_t* getLumaPred16Q_33(int x, int y, int height);

    // Pointers into the luma plane (row pitch strideY) at a clamped full-sample
    // position; the pair forms take quarter-sample units (multiples of 4).
    const uint8_t* getLumaPredSF_00(int x, int y) const;
    int lumaPitch() const { return strideY; }
    const uint8_t* getLumaPred16SF_00(pair16_t pos) const;
    const uint8_t* getLumaPred16SF_00(pair16_t a, pair16_t b) const;

    // Chroma of an 8-wide block of rows (2, 4 or 8) rows of both planes at the
    // eighth-sample position (cx, cy); returns the row pitch.
    int getChromaPredPtr(int cx, int cy, int rows, const uint8_t*& cb, const uint8_t*& cr);
    // The same for a block of cols (2, 4 or 8) meaningful samples per row.
    int chromaBlock(int cx, int cy, int rows, int cols, const uint8_t*& cb, const uint8_t*& cr);

    // The centre half sample from the six vertical intermediates of its columns,
    // in the 16-bit arithmetic shared with the encoder's reconstruction.
    static uint8_t centreSample(const int16_t t[6]);

    // Geometry and window, read by tests and the encoder's band loop.
    int32_t getWindowFirst() const { return windowFirst; }
    int32_t getWindowEnd() const { return windowEnd; }
    bool hasCache() const { return halfPelV != nullptr; }
    bool hasPicture() const { return planeY != nullptr && planeCb != nullptr && planeCr != nullptr; }

private:
    enum class Half { Hor, Vrt, Dia };
    // A half-sample block of width w (8 or 16) into its buffer.
    uint8_t* halfBlock(Half kind, int x, int y, int w, int h);
    // Block of quarter position idx (table index), w (8 or 16) samples per row.
    const uint8_t* quarter(int idx, int x, int y, int w, int h);
    // Full-sample block copy into predF.
    const uint8_t* fullBlock(int x, int y, int w, int h);
    // Averages q into p (both 16-byte pitch) for h rows of w samples.
    static const uint8_t* average(uint8_t* p, const uint8_t* q, int qPitch, int w, int h);
    uint8_t* buffer(Half kind) const;
    void computeHalfDirect(Half kind, int x, int y, int w, int h, uint8_t* out) const;
    template <int W>
    void chromaBlockOf(int xInt, int yInt, int xFrac, int yFrac, int rows);
    void computeCacheRow(int y);

    const uint8_t* planeY = nullptr;
    const uint8_t* planeCb = nullptr;
    const uint8_t* planeCr = nullptr;
    uint8_t* workBuffer = nullptr;
    uint8_t* halfPelV = nullptr;
    uint8_t* halfPelH = nullptr;
    uint8_t* halfPelC = nullptr;
    int16_t* filterRow = nullptr;
    uint8_t* predF = nullptr;
    uint8_t* predH = nullptr;
    uint8_t* predV = nullptr;
    uint8_t* predD = nullptr;
    uint32_t firstMbRow = 0;
    uint32_t mbRowCount = 0;
    int32_t strideY = 0;
    int32_t strideC = 0;
    int32_t lumaWidth = 0;
    int32_t lumaHeight = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t windowFirst = 0x7fffffff;
    int32_t windowEnd = 0;
    uint32_t windowSlack = 0;
    int32_t m_bufferStride = 0;  // the strideY the cache rings were sized for
};

} // namespace com::morvane::h264
