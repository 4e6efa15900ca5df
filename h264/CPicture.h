#pragma once

// One decoded (or, in the encoder, reconstructed) frame: three sample planes in
// one counted block of CFrameBufferManager, the values reference management and
// output need, and the row finishing (deblocking one row behind, then border
// extension) that makes it usable as a reference. Single-threaded except that
// encoder slice threads write disjoint rows.

#include <atomic>
#include <cstdint>

#include "IFCodec.h"
#include "CMBMapAndHistory.h"
#include "MacroBlock.h"
#include "RefPicData.h"

namespace com::morvane::h264 {

class CParamCenter;

class CPicture {
public:
    static constexpr int kBorder = 16;

    explicit CPicture(CParamCenter* center);
    ~CPicture();
    CPicture(const CPicture&) = delete;
    CPicture& operator=(const CPicture&) = delete;

    // Lays the planes out for the centre's picture size and takes its crop, reusing
    // the block when the whole layout fits in it; raises 0x1000.
    void allocateFrameBuffers(bool encoder);
    void deallocateFrameBuffers();
    // Prepares the picture for a new frame from the centre's slice header.
    void initReconstPic(bool encoder);
    void getFrameInfo(SFrameInfo& info) const;
    // Border extension of the macroblock row at luma row y; reference pictures only.
    void storeBordersToReferenceFrame(int y);
    // After macroblock row y (luma) of the band [top, height) is reconstructed.
    void finishMBRow(int top, int height, int y);
    // Shares block, a picture of width x height, as a substitute or concealment copy.
    void duplicate(int width, int height, unsigned char* block);

    SColMotion* colMotion(unsigned mbAddr) const { return sideInfo + mbAddr; }
    // The picture as samplers and direct prediction see it.
    SRefPicture refView() const;
    unsigned char* frameBlock() const { return block; }

    // Pictures alive in the process, for the store's memory-bound tests.
    static int liveCount() { return s_live.load(std::memory_order_relaxed); }

    double damage = 0.0;
    CParamCenter* center;
    unsigned char* block = nullptr;
    unsigned char* Y = nullptr;
    unsigned char* U = nullptr;
    unsigned char* V = nullptr;
    CPicture* storeLink = nullptr;
    CPicture* outputLink = nullptr;
    SColMotion* sideInfo = nullptr;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    // Of the parameter set the picture was decoded with, in luma samples.
    int32_t cropLeft = 0;
    int32_t cropRight = 0;
    int32_t cropTop = 0;
    int32_t cropBottom = 0;
    int32_t poc = 0;
    int32_t PicOrderCntMsb = 0;
    int32_t pic_order_cnt_lsb = 0;
    int32_t TopFieldOrderCnt = 0;
    int32_t BottomFieldOrderCnt = 0;
    int32_t longTerm = 0;
    int32_t PicNum = 0;
    int32_t LongTermFrameIdx = 0;
    int32_t encRefCounter = 0;
    int32_t sliceType = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t rtpSeqNum = 0;
    int32_t state = 0;
    uint32_t frame_num = 0;
    int32_t FrameNumOffset = 0;
    bool mmco5 = false;
    bool idr = false;
    bool gap = false;
    bool releaseByDestroy = false;
    bool releasedFromOutput = false;
    bool reference = false;
    bool bCapable = false;
    // Identity of the frame this picture holds, given by the picture store; never
    // reused within a store, unlike the picture object itself.
    uint32_t uid = 0;

private:
    // Plane layout of a width x height picture; the block itself is left alone.
    void layout(int w, int h);
    unsigned blockSize(bool encoder) const;
    void setPlanes();
    void extendRows(unsigned char* plane, int stride, int w, int firstRow, int rows) const;
    // Deblocks the macroblock row at luma row rowY of the band starting at top.
    void filterRow(int top, int rowY);

    // Bytes of block laid out for this picture; 0 for a shared block, never reused.
    unsigned blockBytes = 0;

    static std::atomic<int> s_live;
};

} // namespace com::morvane::h264
