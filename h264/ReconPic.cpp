/*
 * Writes macroblock samples into the bound picture's planes, either by adding a residual to a
 * prediction and clipping, or by copying rows when there is nothing to add. The write methods take
 * their place from the current x and y, so bind comes first and the position second. In the
 * decoder finishMB_Decoder moves that position on, so it has to follow the macroblock's last
 * sample write.
 */
#include "ReconPic.h"

#include <algorithm>
#include <cstring>

namespace com::morvane::h264 {

namespace {

// A sum can leave the byte range: 250 + 20 is stored as 255, 3 - 10 as 0.
uint8_t clip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void addRows(uint8_t* dst, int stride, const uint8_t* pred, int predStride, const int16_t* res, int resStride,
             int w, int h)
{
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            dst[r * stride + c] = clip(pred[r * predStride + c] + res[r * resStride + c]);
}

void copyRows(uint8_t* dst, int stride, const uint8_t* src, int srcStride, int w, int h)
{
    for (int r = 0; r < h; ++r)
        std::memcpy(dst + r * stride, src + r * srcStride, static_cast<size_t>(w));
}

} // namespace

void ReconPic_MT::bind(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int32_t lumaStride, int32_t chromaStride,
                       int32_t w, int32_t h, IReconPictureOwner* pictureOwner, bool motion)
{
    planeY = yPlane;
    planeU = uPlane;
    planeV = vPlane;
    strideY = lumaStride;
    strideC = chromaStride;
    width = w;
    height = h;
    owner = pictureOwner;
    storeMotion = motion;
    // bind resets the position, so a user that starts elsewhere calls setPosition after it.
    x = y = 0;
}

void ReconPic_MT::reconstructMB_Zero(const uint8_t* lumaPred, const uint8_t* chromaPred)
{
    copyRows(planeY + y * strideY + x, strideY, lumaPred, 16, 16, 16);
    reconstructMBChroma_Zero(chromaPred);
}

void ReconPic_MT::reconstructMBChroma_Zero(const uint8_t* chromaPred)
{
    // Chroma has half the luma size both ways: luma x = 32, y = 16 becomes column 16, row 8.
    const int offset = (y / 2) * strideC + x / 2;
    copyRows(planeU + offset, strideC, chromaPred, 16, 8, 8);
    copyRows(planeV + offset, strideC, chromaPred + 8, 16, 8, 8);
}

void ReconPic_MT::reconstructMB(const uint8_t* lumaPred, const uint8_t* chromaPred, const int16_t* lumaRes,
                                const int16_t* chromaRes)
{
    addRows(planeY + y * strideY + x, strideY, lumaPred, 16, lumaRes, 16, 16, 16);
    reconstructMBChroma(chromaPred, chromaRes);
}

void ReconPic_MT::reconstructMBChroma(const uint8_t* chromaPred, const int16_t* chromaRes)
{
    const int offset = (y / 2) * strideC + x / 2;
    addRows(planeU + offset, strideC, chromaPred, 16, chromaRes, 16, 8, 8);
    addRows(planeV + offset, strideC, chromaPred + 8, 16, chromaRes + 8, 16, 8, 8);
}

void ReconPic_MT::reconstructLuma16Lines(int offset, const uint8_t* lumaPred, const int16_t* lumaRes)
{
    // offset moves only the destination; lumaPred and lumaRes already point at their own first
    // row.
    addRows(planeY + (y + offset) * strideY + x, strideY, lumaPred, 16, lumaRes, 16, 16, 16);
}

void ReconPic_MT::reconstructLuma8Lines_Zero(int offset, const uint8_t* pred)
{
    copyRows(planeY + (y + offset) * strideY + x, strideY, pred, 16, 16, 8);
}

void ReconPic_MT::reconstructMBCopy(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV)
{
    copyRows(planeY + y * strideY + x, strideY, srcY, strideY, 16, 16);
    const int offset = (y / 2) * strideC + x / 2;
    copyRows(planeU + offset, strideC, srcU, strideC, 8, 8);
    copyRows(planeV + offset, strideC, srcV, strideC, 8, 8);
}

void ReconPic_MT::finishMB_Decoder(const MacroBlock& mb)
{
    // The motion index comes from the macroblock's own position, not from x and y, so the two have
    // to agree.
    if (storeMotion && owner)
        owner->storeMBMotion(mb.pos.mbY * static_cast<uint32_t>(width / 16) + mb.pos.mbX, *mb.histCur);
    x += 16;
    if (x < width)
        return;
    // y still names the completed row here, so the call has to precede the step to the next one.
    if (owner)
        owner->finishMBRow(0, height, y);
    y += 16;
    x = 0;
}

} // namespace com::morvane::h264
