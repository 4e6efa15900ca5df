/*
 * Codes each picture the caller hands in as one IDR or P picture, split into horizontal bands that
 * code in parallel. Init and setSize settle the parameters, then build the picture store, the rate
 * controller and the bands, which hold pointers to both. encodeFrame picks the kind of picture
 * from the GOP position and puts the numbering back when coding throws. codePicture fixes what the
 * bands share, wakes them, codes band 0 itself, waits for the rest and sends their units in band
 * order. Changes that need new parameter sets go through m_restart, which makes the next coded
 * picture an IDR picture.
 */
#include "CEncoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CEncThread.h"
#include "CMBMapAndHistory.h"
#include "CMCEnc.h"
#include "CNALWriter.h"
#include "CNALWriter_RTP.h"
#include "CPicManager.h"
#include "CPicture.h"
#include "CRateCtrl.h"
#include "CSyntaxGen.h"

namespace com::morvane::h264 {

// Rows are for 2, 3 and 4 layers. codePicture takes the layer as the layer count minus the step,
// and step 0 marks a picture no other refers to. With 3 layers, position 1 has step 0 (layer 3,
// not a reference) and position 4 has step 2 (layer 1).
const int8_t CEncoder::LayerStep_[3][8] = {
    {1, 0, 1, 0, 1, 0, 1, 0},
    {2, 0, 1, 0, 2, 0, 1, 0},
    {3, 0, 1, 0, 2, 0, 1, 0},
};
// Indexed one position behind LayerStep_: position 4 reads entry 3, so with 3 layers it gets
// choice 1. codePicture caps the choice by the references held.
const int8_t CEncoder::RefChoice_[3][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 1, 0, 0, 0, 1},
    {0, 0, 0, 1, 0, 0, 0, 3},
};

namespace {

// Takes a long long so that unsigned and int sizes compare by value. Odd sizes are refused because
// the chroma planes have half the width and height.
bool sizeAccepted(long long v)
{
    return v >= CParamCenterEnc::kMinSize && v <= CParamCenterEnc::kMaxSize && (v & 1) == 0;
}
} // namespace

CEncoder::CEncoder() = default;

CEncoder::~CEncoder() { release(); }

int CEncoder::Init(const SEncAdvancedParam* param)
{
    if (param == nullptr)
        return err::InvalidConfig;
    m_params.parameters = *param;
    return initCommon();
}

int CEncoder::Init(int level, int width, int height, void* user, PFNOutput output, EPacketType packetType)
{
    // A negative level becomes 0 first; converted directly it would turn into a huge unsigned
    // value.
    m_params.parameters.setValuesSimple(static_cast<unsigned>(std::max(level, 0)), width, height, user, output,
                                        packetType);
    return initCommon();
}

// Starts from nothing, so Init may be called again on a running encoder. m_initialised turns true
// only after the last step, and a failure on the way frees whatever was already built.
int CEncoder::initCommon()
{
    release();
    m_initialised = false;
    const int code = codecGuard([&] {
        CParamCenterEnc& c = m_params;
        c.checkEncParam();
        c.loadDefaultPS();
        c.checkLimitation();
        c.frame_num = 0;
        c.idr_pic_id = 0;
        // The GOP counts its IDR picture: 29 P pictures make a length of 30.
        m_gopLength = c.parameters.nPFrameNum + 1;
        if (c.parameters.bDeblocking)
            c.initDeblockingFilter();
        else
            c.releaseDeblockingFilter();
        m_picManager = new CPicManager(&c);
        c.picManager = m_picManager;
        // Must come before buildWorkers, which hands the controller's pointer to each band;
        // without rate control that pointer is null.
        makeRateCtrl();
        m_rtpSeq = 0;
        buildWorkers();
        m_gopPos = 0;
        m_layerPos = 0;
        m_prevPoc = 0;
        // A counter equal to the period makes the next IDR picture carry the parameter sets.
        m_idrCounter = c.parameters.nParamSetPeriod;
        m_restart = true;
        return 0;
    });
    if (code != 0) {
        release();
        return code;
    }
    m_initialised = true;
    return 0;
}

// Bands go first, since they hold pointers to the picture store and the rate controller. Pointers
// and counts are reset, so a second call finds nothing to free, and a half-built encoder can be
// released too.
void CEncoder::release()
{
    if (m_workers != nullptr) {
        for (int i = 0; i < m_workerCount; ++i)
            delete m_workers[i];
        delete[] m_workers;
    }
    m_workers = nullptr;
    m_workerCount = 0;
    delete m_picManager;
    m_picManager = nullptr;
    m_params.picManager = nullptr;
    delete m_rateCtrl;
    m_rateCtrl = nullptr;
    m_params.releaseDeblockingFilter();
    std::free(m_paddedBlock);
    m_paddedBlock = nullptr;
    m_paddedSize = 0;
}

void CEncoder::makeRateCtrl()
{
    if (m_params.parameters.bRateControl == 0)
        return;
    m_rateCtrl = new CRateCtrl();
    m_rateCtrl->Init(m_params.parameters);
}

void CEncoder::moveGOP(int oldLength)
{
    // Only a GOP that goes on with P pictures moves; a restart or the next IDR
    // picture sets the budget anew. A GOP cut below the position ends: its remaining
    // P pictures and their budget go.
    if (m_rateCtrl == nullptr || m_restart || m_gopPos == 0)
        return;
    // Pictures already coded stay in the count. Going from length 30 to 10 at position 15 moves
    // the budget by 15 - 30 = -15 pictures, not -20.
    m_rateCtrl->moveGOP(std::max(m_gopLength, m_gopPos) - oldLength);
}

// nThreadNum counts only with bExtOptions set. 68 macroblock rows over 8 threads give 8 bands of
// 68 / 8 = 8 rows, with the remainder left to buildWorkers; 3 rows over 8 threads give 3 bands of
// 1 row.
void CEncoder::splitBands(int& bands, int& rowsPerBand) const
{
    const SEncAdvancedParam& p = m_params.parameters;
    const int height = static_cast<int>(m_params.PicHeightInMbs);
    bands = p.bExtOptions ? std::max(p.nThreadNum, 1) : 1;
    // A band without rows would write a slice without macroblocks.
    bands = std::min(bands, height);
    rowsPerBand = height / bands;
}

int CEncoder::bandRows(int band) const
{
    return band >= 0 && band < m_workerCount ? m_workers[band]->rows : 0;
}

void CEncoder::buildWorkers()
{
    int bands = 1, rowsPerBand = 0;
    splitBands(bands, rowsPerBand);
    const int width = static_cast<int>(m_params.PicWidthInMbs);
    const int height = static_cast<int>(m_params.PicHeightInMbs);
    // The array starts out as null pointers and the count is set before the loop, so release can
    // delete a partly filled array when a later band fails to start.
    m_workers = new CEncThread*[bands]();
    m_workerCount = bands;
    for (int i = 0; i < bands; ++i) {
        // The last band takes the remainder: 68 rows in 8 bands leave it 68 - 7 * 8 = 12 rows.
        const int rows = i == bands - 1 ? height - (bands - 1) * rowsPerBand : rowsPerBand;
        m_workers[i] = new CEncThread();
        // The band's first macroblock is set before its thread is first woken; the
        // last band may be taller than the others.
        m_workers[i]->firstMb = i * rowsPerBand * width;
        m_workers[i]->init(i, &m_params, m_picManager, &m_done, rows, width, m_rateCtrl);
        m_workers[i]->firstMb = i * rowsPerBand * width;
    }
    m_workers[bands - 1]->lastBand = true;
}

void CEncoder::setQP(int qp) { m_params.setQP(qp); }

void CEncoder::getEncPerfParams(SEncPerfParams& out) const { m_params.getPerfParams(out); }

// Writes into members the band threads use, so it may run only between pictures, when those
// threads wait for their wake signal.
void CEncoder::updateWorkers()
{
    for (int i = 0; i < m_workerCount; ++i) {
        m_workers[i]->me->setParams(m_params.parameters);
        m_workers[i]->mbMap->unconstrainedIntra = m_params.constrained_intra_pred_flag ? 0 : 1;
    }
}

bool CEncoder::setEncPerfParams(const SEncPerfParams& p)
{
    if (!m_initialised || !p.check())
        return false;
    const int code = codecGuard([&] {
        // A decoder holding the old parameter sets would misparse every slice header.
        if (m_params.setPerfParams(p))
            m_restart = true;
        const int oldLength = m_gopLength;
        m_gopLength = m_params.parameters.nPFrameNum + 1;
        moveGOP(oldLength);
        updateWorkers();
        return 0;
    });
    return code == 0;
}

bool CEncoder::setEncoderPerformLevel(unsigned level)
{
    if (!m_initialised)
        return false;
    const int code = codecGuard([&] {
        if (m_params.setPerfParams(level))
            m_restart = true;
        updateWorkers();
        return 0;
    });
    return code == 0;
}

void CEncoder::setPFrameNum(int frames)
{
    // A negative count becomes 0, which gives a GOP length of 1: IDR pictures only.
    const unsigned n = static_cast<unsigned>(std::max(frames, 0));
    if (m_params.setPFrameNum(n))
        m_restart = true;
    const int oldLength = m_gopLength;
    m_gopLength = m_params.parameters.nPFrameNum + 1;
    moveGOP(oldLength);
}

void CEncoder::updateTargetBitrate(int bitrate, int bufferBits)
{
    if (m_rateCtrl == nullptr)
        return;
    SEncAdvancedParam& p = m_params.parameters;
    // Init's rules: a rate below 50000 (negative included) becomes 50000, and a buffer
    // of 0 or less a frame's budget; a negative limit would skip every picture.
    p.nBitrate = std::max(bitrate, 50000);
    // Uses the rate after its lower limit was applied: 600000 bit/s at 30 pictures a second gives
    // a buffer of 20000 bits.
    p.nBufferBits = bufferBits > 0 ? bufferBits : static_cast<int>(p.nBitrate / p.dFrameRate + 0.5);
    m_rateCtrl->changeBitrate(p);
}

double CEncoder::calcFrameSNR(const unsigned char*, int, const unsigned char*, int, int, int) const { return 0.0; }

// Rebuilds everything that depends on the size. A refused size leaves the encoder as it was, while
// a failure after release leaves it uninitialised until Init succeeds. m_rtpSeq is not reset here,
// unlike in Init, so packet numbers run on across the change.
int CEncoder::setSize(unsigned width, unsigned height)
{
    if (!m_initialised)
        return err::DecoderState;
    if (!sizeAccepted(width) || !sizeAccepted(height))
        return err::BadEncoderSize;
    const int code = codecGuard([&] {
        release();
        m_params.parameters.nWidth = static_cast<int>(width);
        m_params.parameters.nHeight = static_cast<int>(height);
        m_params.loadDefaultPS();
        m_params.checkLimitation();
        if (m_params.parameters.bDeblocking)
            m_params.initDeblockingFilter();
        m_picManager = new CPicManager(&m_params);
        m_params.picManager = m_picManager;
        makeRateCtrl();
        buildWorkers();
        m_gopPos = 0;
        m_layerPos = 0;
        m_idrCounter = m_params.parameters.nParamSetPeriod;
        m_restart = true;
        return 0;
    });
    if (code != 0) {
        // Nothing of the old size is left to code with.
        release();
        m_initialised = false;
    }
    return code;
}

int CEncoder::encodeFrame(const unsigned char* Y, const unsigned char* U, const unsigned char* V, unsigned frameNumber,
                          bool forceIDR)
{
    // A missing plane is not an error: the call returns 0, sends nothing and moves no counter.
    if (Y == nullptr || U == nullptr || V == nullptr)
        return 0;
    if (!m_initialised)
        return err::DecoderState;
    return codecGuard([&] {
        CParamCenterEnc& c = m_params;
        // A skipped picture leaves everything else as it was, a forced IDR request
        // included.
        if (m_rateCtrl != nullptr && m_rateCtrl->skipFrame()) {
            // The end-of-frame signal goes out although no picture was coded, so the caller still
            // gets one for this call.
            m_workers[0]->nalWriter->writeDummyPacket();
            return 0;
        }
        if (forceIDR)
            m_restart = true;
        // m_restart stays set until codePicture has taken up the parameter sets, so a restart
        // gives an IDR picture with SPS and PPS in front.
        if (m_restart) {
            m_gopPos = 0;
            if (m_rateCtrl != nullptr)
                m_rateCtrl->Init(c.parameters);
        }
        // A GOP shortened below the position ends here.
        if (m_gopPos >= m_gopLength)
            m_gopPos = 0;
        if (m_gopPos == 0) {
            c.slice_type = kSliceI;
            m_picKind = 2;
            c.pic_order_cnt_lsb = 0;
        } else {
            c.slice_type = kSliceP;
            m_picKind = 0;
            // The order count rises by 2 per picture and wraps: with MaxPicOrderCntLsb 16, 14 is
            // followed by 0. m_prevPoc moves only after success, so a retry gets the same count.
            c.pic_order_cnt_lsb = static_cast<int32_t>((static_cast<uint32_t>(m_prevPoc) + 2) % c.MaxPicOrderCntLsb);
        }
        // A failed picture leaves the numbering as it was, so that the retry codes the
        // same numbers instead of a frame_num gap.
        const uint32_t frameNum = c.frame_num;
        const uint32_t idrPicId = c.idr_pic_id;
        const int layerPos = m_layerPos;
        const int idrCounter = m_idrCounter;
        // Read after forceIDR was merged in, so a forced IDR picture that fails is still due on
        // the next call.
        const bool restart = m_restart;
        try {
            codePicture(Y, U, V, frameNumber);
        } catch (...) {
            c.frame_num = frameNum;
            c.idr_pic_id = idrPicId;
            m_layerPos = layerPos;
            m_idrCounter = idrCounter;
            m_restart = restart;
            throw;
        }
        m_prevPoc = c.pic_order_cnt_lsb;
        if (++m_gopPos >= m_gopLength)
            m_gopPos = 0;
        m_workers[0]->nalWriter->writeDummyPacket();
        return 0;
    });
}

// Expects planes without gaps between rows: a stride of nWidth for luma and half of it for chroma.
// When the size already fills whole macroblocks, the caller's memory is read directly and must
// stay unchanged until the picture is coded.
void CEncoder::preparePlanes(const unsigned char* Y, const unsigned char* U, const unsigned char* V)
{
    const int w = m_params.parameters.nWidth;
    const int h = m_params.parameters.nHeight;
    const int W = static_cast<int>(m_params.PicWidthInSamples);
    const int H = static_cast<int>(m_params.PicHeightInSamples);
    if (w == W && h == H) {
        m_planes[0] = Y;
        m_planes[1] = U;
        m_planes[2] = V;
        return;
    }
    // 4:2:0 takes one and a half bytes per pixel: 1920x1080 padded to 1920x1088 needs 3133440
    // bytes. The buffer is kept from picture to picture while the size stays the same.
    const std::size_t need = static_cast<std::size_t>(W) * H * 3 / 2;
    if (m_paddedBlock == nullptr || m_paddedSize != need) {
        std::free(m_paddedBlock);
        // Cleared before the new allocation, so that a failure does not leave release a pointer
        // already freed.
        m_paddedBlock = nullptr;
        void* p = nullptr;
        if (posix_memalign(&p, 16, need) != 0)
            throwH264(err::OutOfMemory);
        m_paddedBlock = static_cast<unsigned char*>(p);
        m_paddedSize = need;
    }
    unsigned char* dst[3] = {m_paddedBlock, m_paddedBlock + W * H, m_paddedBlock + W * H + (W / 2) * (H / 2)};
    const unsigned char* src[3] = {Y, U, V};
    for (int k = 0; k < 3; ++k) {
        const int pw = k == 0 ? W : W / 2;
        const int ph = k == 0 ? H : H / 2;
        const int sw = k == 0 ? w : w / 2;
        const int sh = k == 0 ? h : h / 2;
        // Padding columns and rows repeat the last picture column and row; they are
        // cropped away, and a copy of the edge costs the fewest bits.
        for (int y = 0; y < sh; ++y) {
            unsigned char* d = dst[k] + static_cast<std::size_t>(y) * pw;
            std::memcpy(d, src[k] + static_cast<std::size_t>(y) * sw, sw);
            std::memset(d + sw, d[sw - 1], pw - sw);
        }
        // Copies a row that is already padded to the right, so the bottom right corner is filled
        // too.
        for (int y = sh; y < ph; ++y)
            std::memcpy(dst[k] + static_cast<std::size_t>(y) * pw, dst[k] + static_cast<std::size_t>(sh - 1) * pw, pw);
        m_planes[k] = dst[k];
    }
}

// Relies on encodeFrame for slice_type, m_picKind and the order count. Shared picture state is
// written before the first wake and read back after the last completion signal; moving a write
// between the two would race with the bands.
void CEncoder::codePicture(const unsigned char* Y, const unsigned char* U, const unsigned char* V, unsigned frameNumber)
{
    CParamCenterEnc& c = m_params;
    const SEncAdvancedParam& p = c.parameters;
    const uint32_t ticks = frameNumber * 90000u;
    const int timestamp = static_cast<int>(static_cast<uint32_t>(ticks / p.dFrameRate));
    const bool idr = m_picKind == 2;
    bool writeParamSets = false;
    int layer = 1;
    if (idr) {
        c.IdrPicFlag = true;
        c.refFlag = true;
        // Consecutive IDR pictures must differ in this number. P pictures set it to 0, so an IDR
        // picture after them gets 1, while a stream of IDR pictures counts 1, 2, 3 and so on.
        c.idr_pic_id = (c.idr_pic_id + 1) & 0xFFFF;
        c.frame_num = 0;
        // The counter restarts at 0 and is raised right below, so with a period of 3 the sets go
        // out with the first, fourth and seventh IDR picture.
        if (m_restart || m_idrCounter == p.nParamSetPeriod) {
            writeParamSets = true;
            m_idrCounter = 0;
            m_restart = false;
        }
        ++m_idrCounter;
        m_layerPos = 0;
        m_refChoice = 0;
        if (m_rateCtrl != nullptr)
            m_rateCtrl->startGOP(p.nPFrameNum);
    } else {
        c.IdrPicFlag = false;
        c.idr_pic_id = 0;
        // Raised before the tables are read: the first P picture after an IDR picture is position
        // 1.
        ++m_layerPos;
        const int n = p.nTemporalLayers;
        if (n <= 1) {
            c.refFlag = true;
            m_refChoice = 0;
        } else {
            const int d = LayerStep_[n - 2][m_layerPos % 8];
            layer = n - d;
            c.refFlag = d != 0;
            m_refChoice = RefChoice_[n - 2][(m_layerPos - 1) % 8];
        }
        c.frame_num = (c.frame_num + 1) % c.MaxFrameNum;
    }

    preparePlanes(Y, U, V);
    CEncThread& band0 = *m_workers[0];
    band0.nalWriter->setPInf(m_rtpSeq);
    // One stream has one SSRC: every band sends under band 0's.
    if (p.ePacketType == ePacketRTP) {
        const uint32_t ssrc = static_cast<CNALWriter_RTP*>(band0.nalWriter)->ssrc();
        for (int i = 1; i < m_workerCount; ++i)
            static_cast<CNALWriter_RTP*>(m_workers[i]->nalWriter)->setSSRC(ssrc);
    }
    if (writeParamSets) {
        band0.syntax->writeSPS(static_cast<unsigned>(timestamp));
        band0.syntax->writePPS(static_cast<unsigned>(timestamp));
    }

    // The reference range motion estimation searches, within the references held.
    c.num_ref_idx_l0_active = c.num_ref_idx_l0_default_active;
    c.num_ref_idx_l1_active = c.num_ref_idx_l1_default_active;
    if (!idr) {
        // Right after an IDR picture only few references exist, so the table's choice may lie
        // beyond them; the cap picks the last one held.
        const int held = std::max(1, std::min<int>(m_picManager->shortTerm().count, c.num_ref_idx_l0_active));
        m_refChoice = std::min(m_refChoice, held - 1);
    }
    c.referenceChoice = m_refChoice;
    int first = 0, end = 1;
    c.getRefPicIdx(first, end);
    m_picManager->encRangeFirst = static_cast<uint32_t>(std::max(first, 0));
    // getRefPicIdx gives an exclusive end, the picture store takes the last index itself: 0 and 1
    // become the range 0 to 0.
    m_picManager->encRangeLast = static_cast<uint32_t>(std::max(end - 1, 0));
    if (const int code = m_picManager->newPic(true)) {
        band0.nalWriter->outputNALUs(0, &m_rtpSeq);  // the parameter sets may have left
        throwH264(code);
    }
    c.num_ref_idx_l0_active = static_cast<uint16_t>(m_picManager->listCount(0));
    c.num_ref_idx_l1_active = static_cast<uint16_t>(m_picManager->listCount(1));

    // Without rate control, higher layers get a coarser QP: layer 3 adds 4 to nQP. An IDR picture
    // subtracts its offset, so 28 with offset 6 gives 22, but a QP of 10 or less is kept. The
    // subtraction is done in 64 bits so that an extreme offset cannot overflow.
    int qp = p.nQP;
    if (m_rateCtrl != nullptr)
        qp = m_rateCtrl->getFrameQP(idr ? CRateCtrl::kKindIDR : CRateCtrl::kKindP);
    else if (!idr)
        qp += 2 * (layer - 1);
    else if (qp > 10)
        qp = static_cast<int>(std::clamp<int64_t>(int64_t{qp} - p.nIQPOffset, 0, 51));
    // The IDR offset is unchecked: a negative QP would index outside every table.
    qp = std::clamp(qp, 0, 51);
    // What every band's slice headers record, set while no band runs.
    c.SliceQPY = qp;
    c.slice_qp_delta = qp - c.pic_init_qp;
    // Tells the decoder the real list length when it is not the PPS default, as when fewer
    // references are held than the default asks for.
    c.num_ref_idx_active_override_flag = !idr && c.num_ref_idx_l0_active != c.num_ref_idx_l0_default_active;

    for (int i = 0; i < m_workerCount; ++i) {
        CEncThread& b = *m_workers[i];
        b.pictureQP = qp;
        b.me->setSource(m_planes[0], m_planes[1], m_planes[2]);
    }
    // Woken before band 0 starts, so that all bands code at the same time.
    for (int i = 1; i < m_workerCount; ++i)
        m_workers[i]->wake(idr, timestamp);
    int code = 0;
    // An exception is kept as a code here; leaving at once would let the other bands go on using a
    // picture the caller believes finished.
    try {
        band0.preparePicture(idr, timestamp);
        band0.me->ME_SetRefPic(static_cast<unsigned>(band0.mbY), static_cast<unsigned>(band0.rows));
        band0.encode_slice(true);
        // The picture's last aggregation packet leaves before the other bands' units
        // and the end-of-frame call, with its units' marker.
        band0.nalWriter->flush();
    } catch (const H264Exception& e) {
        code = e.code();
    } catch (...) {
        code = err::OutOfMemory;
    }
    // Every band is waited for, also when band 0 failed: they use the picture.
    for (int i = 1; i < m_workerCount; ++i)
        m_done.acquire();
    // Read only after the waits, which order these accesses. The error of the lowest band is the
    // one reported.
    for (int i = 1; i < m_workerCount && code == 0; ++i)
        code = m_workers[i]->errorCode;
    if (code != 0) {
        for (int i = 1; i < m_workerCount; ++i)
            m_workers[i]->resetWriter();
        // Band 0 may have sent packets already: their numbers are spent.
        band0.nalWriter->outputNALUs(0, &m_rtpSeq);
        throwH264(code);
    }

    // A picture that is not a reference gives its number back, so the next picture adds 1 to the
    // same base and gets the same frame_num. Adding MaxFrameNum first keeps the unsigned value
    // from going below zero: with 16, 0 steps back to 15.
    if (!c.refFlag)
        c.frame_num = (c.frame_num + c.MaxFrameNum - 1) % c.MaxFrameNum;

    int bytes = 0;
    m_intraMBs = m_skippedMBs = 0;
    // Units leave in band order, which is macroblock order, and m_rtpSeq is passed from writer to
    // writer so that the packet numbers run on across bands.
    band0.nalWriter->outputNALUs(0, &m_rtpSeq);
    for (int i = 0; i < m_workerCount; ++i) {
        CEncThread& b = *m_workers[i];
        if (i > 0)
            b.nalWriter->outputNALUs(i, &m_rtpSeq);
        m_intraMBs += b.intraMBs;
        m_skippedMBs += b.skippedMBs;
        bytes += b.sliceBytes;
    }
    int status = m_rateCtrl != nullptr ? m_rateCtrl->updateFrame(8 * bytes) : 0;
    if (p.pfnFrameInfo != nullptr) {
        // A local object: the callback must copy what it wants to keep. The plane pointers in it
        // are the caller's own, not the padded copy.
        SFrameInfo info;
        m_picManager->current()->getFrameInfo(info);
        if (m_picKind == 2) {
            info.frameType = 2;
        } else if (m_picKind == 0) {
            info.frameType = 3;
        } else {
            info.frameType = 7;
            status |= err::EncoderPictureType;
        }
        info.status = status;
        info.intraMBs = m_intraMBs;
        info.skippedMBs = m_skippedMBs;
        info.frameBits = 8 * bytes;
        info.srcY = Y;
        info.srcU = U;
        info.srcV = V;
        p.pfnFrameInfo(p.pUserData, &info);
    }
    status += m_picManager->markRefPic();
    if (status != 0)
        throwH264(status);
}

// The output pointer is null unless creation succeeds, so the caller can tell by it whether there
// is an encoder.
int IFEncoderCreate(IFEncoder** out)
{
    if (out == nullptr)
        return err::InvalidConfig;
    *out = nullptr;
    return codecGuard([&] {
        *out = new CEncoder();
        return 0;
    });
}

} // namespace com::morvane::h264

// When Init fails, *out still holds the new encoder and the caller still owns it. Levels above 9
// are cut to 9, which also keeps the conversion to int from going negative.
int H264EncInitSimple(com::morvane::h264::IFEncoder** out, unsigned level, int width, int height, void* user,
                      com::morvane::h264::PFNOutput output, com::morvane::h264::EPacketType packetType)
{
    using namespace com::morvane::h264;
    if (const int code = IFEncoderCreate(out))
        return code;
    return (*out)->Init(static_cast<int>(std::min(level, 9u)), width, height, user, output, packetType);
}

int H264EncEncodeFrame(com::morvane::h264::IFEncoder* encoder, const unsigned char* Y, const unsigned char* U,
                       const unsigned char* V, unsigned frameNumber, bool forceIDR)
{
    if (encoder == nullptr)
        return com::morvane::h264::err::DecoderState;
    return encoder->encodeFrame(Y, U, V, frameNumber, forceIDR);
}
