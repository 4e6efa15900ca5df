#pragma once

// The in-loop deblocking filter of 8-bit 4:2:0 frame pictures, in two stages:
// setMBBS / setMBBS_Skip record each finished macroblock's boundary strengths, QP,
// slice and filter settings; deblockRow filters one macroblock row from those
// records, one row behind reconstruction so that intra prediction of the next row
// still reads unfiltered samples.
//
// What the caller supplies:
// - reset(centre) at every picture (decoder) or at creation and size changes
//   (encoder), before the picture's first setMBBS.
// - setMBBS or setMBBS_Skip for every macroblock of the picture, whatever its
//   slice's disable_deblocking_filter_idc, concealed ones included (after
//   CMBMapAndHistory::setZero): each record keeps its own slice's idc, filter offsets
//   and chroma QP offsets from the centre at that moment, and neighbours read it.
// - The identity of the picture each reference index of the current slice denotes
//   (setRefPicIds at each slice start, any non-zero value unique per picture), so
//   that blocks are compared by picture, not by index. Without it, index i is taken
//   as picture i + 1 (the encoder, with one list).
// - deblockRow's row pointers: luma rows -4..15 and chroma rows -2..7 around the
//   macroblock row, so that the edge towards the row above can be filtered.
//
// Encoder slice threads share one filter, each writing and filtering only its own
// rows; reset and setRefPicIds must not run while rows are filtered.

#include <cstdint>
#include <memory>

#include "MacroBlock.h"

namespace com::morvane::h264 {

class CParamCenter;

struct SDeblockMBInfo {
    uint8_t bsV[4][4];         // [edge at x = 4e][segment of rows 4k..4k+3]
    uint8_t bsH[4][4];         // [edge at y = 4e][segment of columns 4k..4k+3]
    int qp;                    // QPY; 0 for I_PCM
    int sliceNum;
    uint32_t refPic[2][4];     // per list and 8x8 block: the referenced picture, 0 for none
    uint8_t idc;               // disable_deblocking_filter_idc of the macroblock's slice
    int8_t filterOffsetA;
    int8_t filterOffsetB;
    int8_t chromaQPOffset[2];  // Cb, Cr
};

class CDeblockFilter {
public:
    CDeblockFilter();
    ~CDeblockFilter() = default;
    CDeblockFilter(const CDeblockFilter&) = delete;
    CDeblockFilter& operator=(const CDeblockFilter&) = delete;

    // Takes the centre for the settings of later setMBBS calls and sizes the records
    // for its picture; 0x1000 when memory runs out (the filter then holds none).
    void reset(const CParamCenter* center);
    // ids[i] is the picture reference index i of list denotes in the current slice.
    void setRefPicIds(int list, const uint32_t* ids, int count);

    void setMBBS(const MacroBlock* mb);
    void setMBBS_Skip(const MacroBlock* mb);

    // Filters macroblock row rowY / 16; firstRowY is the luma row of the picture's
    // (or encoder band's) first macroblock row, whose top edge is never filtered.
    // luma[r] is luma row rowY + r, r = -4..15; cb[r] and cr[r] chroma row rowY / 2 + r,
    // r = -2..7. Returns at once for a row outside the records.
    void deblockRow(int firstRowY, int rowY, uint8_t* const* luma, uint8_t* const* cb, uint8_t* const* cr) const;

    const SDeblockMBInfo* record(uint32_t mbX, uint32_t mbY) const { return &m_records[mbY * m_widthMbs + mbX]; }
    uint32_t widthMbs() const { return m_widthMbs; }
    uint32_t heightMbs() const { return m_heightMbs; }

private:
    void store(const MacroBlock* mb, bool skipped);

    std::unique_ptr<SDeblockMBInfo[]> m_records;
    uint32_t m_widthMbs = 0;
    uint32_t m_heightMbs = 0;
    const CParamCenter* m_center = nullptr;
    uint32_t m_refPicIds[2][32] = {};
};

} // namespace com::morvane::h264
