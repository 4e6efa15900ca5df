#pragma once

// ReconPic_MT writes a macroblock's final samples into the picture under
// reconstruction: prediction plus residual, clipped to 0..255, or the prediction
// alone. It knows the picture's planes and the current macroblock position; in the
// decoder it also finishes macroblocks and rows through the picture's owner.
//
// Layouts: luma prediction 16 rows of 16 bytes; chroma prediction 8 rows of 16
// bytes, Cb in bytes 0-7 and Cr in 8-15; luma residual 16 x 16 int16 (lumaCoeff
// after the inverse transform); chroma residual 8 rows of 16 int16, Cb then Cr.
//
// Each encoder slice thread owns one and writes only its own rows; the decoder owns
// one. Not thread-safe otherwise.

#include <cstdint>

#include "MacroBlock.h"

namespace com::morvane::h264 {

// What the decoder's picture store supplies for finishMB_Decoder. Called on the
// decoding thread.
class IReconPictureOwner {
public:
    virtual ~IReconPictureOwner() = default;
    // The macroblock at raster index mbIndex is finished; called only when the
    // binding asked for motion storage (a reference picture of a stream whose
    // profile_idc is above 66). The owner keeps the record fillColMotion describes.
    virtual void storeMBMotion(uint32_t mbIndex, const SMBHistory& hist) = 0;
    // The macroblock row at luma row y of the band [top, height) is complete:
    // deblocking and border extension.
    virtual void finishMBRow(int top, int height, int y) = 0;
};

// The co-located motion later direct prediction reads: an intra macroblock leaves
// only the marker (32767, 32767) in mvL0[0] and the rest as it was; any other copies
// both lists' vectors and reference indices. Rec has mvL0/mvL1[16] and refIdxL0/L1[16].
template <class Rec>
void fillColMotion(Rec& rec, const SMBHistory& hist)
{
    if (hist.isIntra) {
        rec.mvL0[0] = pair16_t{32767, 32767};
        return;
    }
    for (int k = 0; k < 16; ++k) {
        rec.mvL0[k] = hist.mvL0[k];
        rec.mvL1[k] = hist.mvL1[k];
        rec.refIdxL0[k] = hist.refIdxL0[k];
        rec.refIdxL1[k] = hist.refIdxL1[k];
    }
}

struct ReconPic_MT {
    // The picture: sample (0, 0) of each plane, strides, luma size (multiples of 16).
    uint8_t* planeY = nullptr;
    uint8_t* planeU = nullptr;
    uint8_t* planeV = nullptr;
    int32_t strideY = 0;
    int32_t strideC = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Decoder only: who finishes macroblocks and rows, and whether motion is stored.
    IReconPictureOwner* owner = nullptr;
    bool storeMotion = false;
    // Luma position of the current macroblock's top-left sample.
    int32_t x = 0;
    int32_t y = 0;

    // Points at a new picture (not owned) and its first macroblock.
    void bind(uint8_t* y, uint8_t* u, uint8_t* v, int32_t strideY, int32_t strideC, int32_t width, int32_t height,
              IReconPictureOwner* owner = nullptr, bool storeMotion = false);
    void setPosition(uint32_t mbX, uint32_t mbY)
    {
        x = static_cast<int32_t>(16 * mbX);
        y = static_cast<int32_t>(16 * mbY);
    }

    void reconstructMB_Zero(const uint8_t* lumaPred, const uint8_t* chromaPred);
    void reconstructMBChroma_Zero(const uint8_t* chromaPred);
    void reconstructMB(const uint8_t* lumaPred, const uint8_t* chromaPred, const int16_t* lumaRes,
                       const int16_t* chromaRes);
    void reconstructMBChroma(const uint8_t* chromaPred, const int16_t* chromaRes);
    // 16 luma rows from row y + offset: prediction plus residual.
    void reconstructLuma16Lines(int offset, const uint8_t* lumaPred, const int16_t* lumaRes);
    // 8 luma rows (pred: those 8 rows of 16) copied to rows y + offset ...
    void reconstructLuma8Lines_Zero(int offset, const uint8_t* pred);
    // Sources laid out with this picture's strides: 16 x 16 luma, 8 x 8 Cb and Cr.
    void reconstructMBCopy(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV);
    // Decoder: stores the macroblock's motion when asked to, moves to the next
    // macroblock and finishes each completed row.
    void finishMB_Decoder(const MacroBlock& mb);
};

} // namespace com::morvane::h264
