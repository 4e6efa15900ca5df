/*
 * Keeps the planes of one frame in a single counted block and turns freshly reconstructed rows
 * into usable reference samples. initReconstPic takes over the slice header values and has the
 * block allocated or reused; layout must set sizes and strides first, since the block size and
 * plane pointers are worked out from them. During reconstruction finishMBRow drives filterRow and
 * then storeBordersToReferenceFrame, both trailing the row just built. refView and getFrameInfo
 * hand out pointers into the block without copying, so these hold only as long as the block does.
 */
#include "CPicture.h"

#include <cstring>

#include "CDeblockFilter.h"
#include "CFrameBufferManager.h"
#include "CParamCenter.h"

namespace com::morvane::h264 {

std::atomic<int> CPicture::s_live{0};

// The counter orders no other memory access, so relaxed increments are enough.
CPicture::CPicture(CParamCenter* c) : center(c) { s_live.fetch_add(1, std::memory_order_relaxed); }

CPicture::~CPicture()
{
    deallocateFrameBuffers();
    s_live.fetch_sub(1, std::memory_order_relaxed);
}

void CPicture::deallocateFrameBuffers()
{
    CFrameBufferManager::decRef(block);
    block = nullptr;
    // With 0 here the next allocateFrameBuffers cannot mistake the dropped block for one it may
    // reuse.
    blockBytes = 0;
    Y = U = V = nullptr;
    sideInfo = nullptr;
}

void CPicture::layout(int w, int h)
{
    width = w;
    height = h;
    chromaWidth = w / 2;
    chromaHeight = h / 2;
    // Width plus a 16-sample border on both sides, rounded up to a multiple of 64, with a luma
    // minimum of 192. A width of 1920 gives 1984, and its chroma width of 960 gives 1024.
    lumaStride = ((w < 128 ? 223 : w + 95) / 64) * 64;
    chromaStride = ((chromaWidth + 95) / 64) * 64;
    // Crop is cleared with every new layout, so a caller that needs one has to set it afterwards.
    cropLeft = cropRight = cropTop = cropBottom = 0;
}

unsigned CPicture::blockSize(bool encoder) const
{
    // Only luma has border rows above and below the picture; chroma has side borders alone, which
    // lie within its stride.
    unsigned size = unsigned(lumaStride) * unsigned(height + 2 * kBorder) + 2u * unsigned(chromaStride) * unsigned(chromaHeight);
    if (!encoder)
        size += unsigned(height / 16) * unsigned(width / 16) * unsigned(sizeof(SColMotion));
    return size;
}

void CPicture::setPlanes()
{
    Y = block + kBorder * lumaStride + kBorder;
    U = block + lumaStride * (height + 2 * kBorder) + kBorder;
    V = U + chromaStride * chromaHeight;
    // U and V start kBorder samples into their first row. Taking kBorder off again puts the motion
    // data directly behind the last V row, where blockSize reserved room for it.
    sideInfo = reinterpret_cast<SColMotion*>(V + chromaStride * chromaHeight - kBorder);
}

void CPicture::allocateFrameBuffers(bool encoder)
{
    layout(static_cast<int>(center->PicWidthInMbs * 16), static_cast<int>(center->PicHeightInMbs * 16));
    // Equal height and luma stride are not enough: widths sharing a luma stride
    // still differ in chroma stride and motion area.
    const unsigned size = blockSize(encoder);
    // A large enough block is kept even for a smaller picture. A block taken over in duplicate
    // leaves blockBytes at 0, so it is replaced here instead of being overwritten under its other
    // holders.
    if (block == nullptr || size > blockBytes) {
        deallocateFrameBuffers();
        block = CFrameBufferManager::allocate(size, 64);
        blockBytes = size;
    }
    setPlanes();
    // Output may come after the next parameter set: the picture keeps its own crop.
    cropLeft = center->crop_left;
    cropRight = center->crop_right;
    cropTop = center->crop_top;
    cropBottom = center->crop_bottom;
    // The encoder's block has no motion area, so setPlanes has just pointed sideInfo past its end.
    if (encoder)
        sideInfo = nullptr;
}

void CPicture::initReconstPic(bool encoder)
{
    state = 1;
    allocateFrameBuffers(encoder);
    damage = 0.0;
    storeLink = nullptr;
    gap = false;
    mmco5 = false;
    releaseByDestroy = false;
    longTerm = 0;
    idr = center->IdrPicFlag;
    reference = center->refFlag;
    // Baseline is profile_idc 66 and has no B slices.
    bCapable = center->profile_idc > 66;
    frame_num = center->frame_num;
    sliceType = center->slice_type;
    pic_order_cnt_lsb = center->pic_order_cnt_lsb;
    PicNum = static_cast<int32_t>(center->CurrPicNum);
    encRefCounter = static_cast<int32_t>(center->refCounter);
}

SRefPicture CPicture::refView() const
{
    SRefPicture r;
    r.planeY = Y;
    r.planeCb = U;
    r.planeCr = V;
    r.strideY = lumaStride;
    r.strideC = chromaStride;
    r.width = width;
    r.height = height;
    r.poc = poc;
    r.longTerm = longTerm != 0;
    r.state = state;
    r.id = uid;
    r.colMotion = sideInfo;
    r.colMotionCount = sideInfo == nullptr ? 0u : unsigned(width / 16) * unsigned(height / 16);
    return r;
}

void CPicture::getFrameInfo(SFrameInfo& info) const
{
    switch (sliceType) {
    case 0: info.frameType = 3; break;
    case 1: info.frameType = 4; break;
    case 2: info.frameType = 2; break;
    default: info.frameType = 7; break;
    }
    if (damage == 0.0) {
        info.status = 0;
    } else {
        const double perMille = 1000.0 * damage;
        // Damage 0.25 becomes 250. Tiny damage such as 0.0004 is raised to 1, because 0 means
        // undamaged, and the upper cap keeps the conversion within an int.
        info.status = perMille < 1.0 ? 1 : perMille > 2.0e9 ? 2000000000 : static_cast<int>(perMille);
    }
    // All four crop offsets apply: a sender's left or top crop moves the origin.
    const int left = cropLeft;
    const int top = cropTop;
    // Offsets are in luma samples, so chroma moves by half. A 1920x1088 picture with a bottom crop
    // of 8 is handed out as 1920x1080 with its origin unmoved.
    info.Y = Y + top * lumaStride + left;
    info.U = U + (top / 2) * chromaStride + left / 2;
    info.V = V + (top / 2) * chromaStride + left / 2;
    info.lumaStride = lumaStride;
    info.chromaStride = chromaStride;
    info.width = width - left - cropRight;
    info.height = height - top - cropBottom;
    info.lumaSize = info.width * info.height;
    info.chromaWidth = info.width / 2;
    info.chromaHeight = info.height / 2;
    info.chromaSize = info.lumaSize / 4;
    info.poc = poc;
    info.timestamp = static_cast<int>(rtpTimestamp);
    info.seqNum = static_cast<int>(rtpSeqNum);
}

void CPicture::extendRows(unsigned char* plane, int stride, int w, int firstRow, int rows) const
{
    for (int r = firstRow; r < firstRow + rows; ++r) {
        unsigned char* row = plane + r * stride;
        std::memset(row - kBorder, row[0], kBorder);
        std::memset(row + w, row[w - 1], kBorder);
    }
}

void CPicture::storeBordersToReferenceFrame(int y)
{
    if (!reference || block == nullptr || y < 0 || y >= height)
        return;
    const int rows = y + 16 <= height ? 16 : height - y;
    extendRows(Y, lumaStride, width, y, rows);
    extendRows(U, chromaStride, chromaWidth, y / 2, rows / 2);
    extendRows(V, chromaStride, chromaWidth, y / 2, rows / 2);
    const int rowBytes = width + 2 * kBorder;
    // The side borders of this row are already filled, so copying width plus both borders also
    // fills the corners.
    if (y == 0) {
        for (int r = 1; r <= kBorder; ++r)
            std::memcpy(Y - kBorder - r * lumaStride, Y - kBorder, rowBytes);
    }
    if (y + 16 >= height) {
        const unsigned char* last = Y - kBorder + (height - 1) * lumaStride;
        for (int r = 0; r < kBorder; ++r)
            std::memcpy(Y - kBorder + (height + r) * lumaStride, last, rowBytes);
    }
}

void CPicture::finishMBRow(int top, int h, int y)
{
    if (y >= h)
        return;
    // Rows are filtered one macroblock row late, because intra prediction of row y
    // still reads the unfiltered bottom samples of the row above; a row is final
    // once the row below it is filtered. Whether a macroblock is filtered at all is
    // decided by the filter from the macroblock's own slice.
    if (y >= top + 16)
        filterRow(top, y - 16);
    if (y >= top + 32)
        storeBordersToReferenceFrame(y - 32);
    // No later call comes for this band, so its last row catches up on everything outstanding. For
    // top 0 and h 48, y 16 filters row 0; y 32 filters row 16 and extends row 0, then filters row
    // 32 and extends rows 16 and 32.
    if (y + 16 >= h) {
        filterRow(top, y);
        if (y >= top + 16)
            storeBordersToReferenceFrame(y - 16);
        storeBordersToReferenceFrame(y);
    }
}

void CPicture::filterRow(int top, int rowY)
{
    const CDeblockFilter* filter = center->deblockFilter;
    if (filter == nullptr || block == nullptr || rowY < top || rowY + 16 > height)
        return;
    uint8_t* luma[20];
    uint8_t* cb[10];
    uint8_t* cr[10];
    // Rows above the band's first row are never filtered; their pointers stay in
    // the block (the border rows above the picture).
    for (int r = -4; r < 16; ++r)
        luma[r + 4] = Y + (rowY + r) * lumaStride;
    for (int r = -2; r < 8; ++r) {
        // Chroma has no rows above the picture: a negative row would point into luma from U, or
        // into U from V. Row 0 stands in.
        const int row = rowY / 2 + r < 0 ? 0 : rowY / 2 + r;
        cb[r + 2] = U + row * chromaStride;
        cr[r + 2] = V + row * chromaStride;
    }
    filter->deblockRow(top, rowY, luma + 4, cb + 2, cr + 2);
}

void CPicture::duplicate(int w, int h, unsigned char* shared)
{
    releaseByDestroy = true;
    longTerm = 0;
    state = 2;
    gap = center->gaps_in_frame_num_value_allowed_flag;
    const int oldWidth = width;
    const int oldHeight = height;
    layout(w, h);
    // This block is already held at this size; another addRef would leave a count that nobody
    // drops.
    if (shared == block && block != nullptr && oldWidth == width && oldHeight == height)
        return;
    deallocateFrameBuffers();
    block = shared;
    CFrameBufferManager::addRef(block);
    if (block != nullptr)
        setPlanes();
}

} // namespace com::morvane::h264
