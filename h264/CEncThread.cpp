/*
 * Encodes one horizontal band of a picture, macroblock by macroblock, into one or more slices.
 * Band 0 gets no thread of its own; the others sleep on wakeSem, encode when woken and report
 * through doneSem. For each macroblock a QP is chosen, the search picks a mode, and the result is
 * quantised, written, reconstructed and recorded for the deblocking filter. The map, search,
 * writer and syntax generator hold pointers to one another, so replacing one means initialising
 * its users again.
 */
#include "CEncThread.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "CDeblockFilter.h"
#include "CMBMapAndHistory.h"
#include "CMCEnc.h"
#include "CNALWriter.h"
#include "CParamCenterEnc.h"
#include "CPicManager.h"
#include "CRateCtrl.h"
#include "CSyntaxGen.h"
#include "CSyntaxGenCABAC.h"
#include "CSyntaxGenCAVLC.h"

namespace com::morvane::h264 {

// Indexed by QP to give the lambda used without rate control, so the index must lie in 0 to 51; QP
// 28 gives 6.
const uint8_t CEncThread::nQP2Quant_[52] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,                 // QP 0-15
    2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14,  // 16-35
    16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91,  // 36-51
};

CEncThread::CEncThread() = default;

CEncThread::~CEncThread() { release(); }

void CEncThread::init(int index, CParamCenterEnc* p, CPicManager* store, std::counting_semaphore<>* done, int bandRows,
                      int mbWidth, CRateCtrl* rc)
{
    bandIndex = index;
    params = p;
    picManager = store;
    doneSem = done;
    rows = bandRows;
    widthMbs = mbWidth;
    rateCtrl = rc;
    firstMb = 0;
    lastBand = false;

    mbMap = new CMBMapAndHistory();
    me = new CMCEnc(store);
    nalWriter = createNALWriter(p->parameters);
    if (p->entropy_coding_mode_flag)
        syntax = new CSyntaxGenCABAC();
    else
        syntax = new CSyntaxGenCAVLC();
    mbMap->init(p);
    me->initParams(p, mbMap, &macroblock);
    me->setParams(p->parameters);
    nalWriter->init(index, p->parameters.nMaxNALSize, p->parameters.pfnOutput, p->parameters.pUserData);
    syntax->init(p, mbMap, &macroblock, nalWriter);
    // Baseline streams cannot express levels beyond what level_prefix 15 carries.
    macroblock.levelLimit = p->profile_idc == 66 ? 2063 : 32767;
    if (index == 0)
        return;
    // The semaphore must exist before the thread starts, since waiting on it is the first thing
    // the thread does.
    wakeSem = std::make_unique<std::counting_semaphore<>>(0);
    try {
        thread = std::thread(&CEncThread::encodeSlice_N, this);
    } catch (const std::system_error&) {
        throwH264(err::OutOfMemory);
    }
}

void CEncThread::reinit(int bandRows, int first, int mbWidth)
{
    rows = bandRows;
    firstMb = first;
    widthMbs = mbWidth;
    delete mbMap;
    // Cleared before the allocation: if that throws, freeObjects does not delete the old map a
    // second time.
    mbMap = nullptr;
    mbMap = new CMBMapAndHistory();
    mbMap->init(params);
    me->initParams(params, mbMap, &macroblock);
    me->setParams(params->parameters);
    nalWriter->init(bandIndex, params->parameters.nMaxNALSize, params->parameters.pfnOutput,
                    params->parameters.pUserData);
    syntax->init(params, mbMap, &macroblock, nalWriter);
}

void CEncThread::resetWriter()
{
    // The new writer is created before the old one goes, so a failed allocation leaves the band
    // with a working writer. The syntax generator is then pointed at the new one.
    CNALWriter* fresh = createNALWriter(params->parameters);
    delete nalWriter;
    nalWriter = fresh;
    nalWriter->init(bandIndex, params->parameters.nMaxNALSize, params->parameters.pfnOutput,
                    params->parameters.pUserData);
    syntax->init(params, mbMap, &macroblock, nalWriter);
}

void CEncThread::release()
{
    if (thread.joinable()) {
        // Any command other than 1 ends the thread's loop. The thread must be joined before the
        // objects it uses are freed; a second call finds nothing joinable and only null pointers.
        command = 2;
        idr = false;
        timestamp = 0;
        wakeSem->release();
        thread.join();
    }
    wakeSem.reset();
    freeObjects();
}

void CEncThread::freeObjects()
{
    delete syntax;
    syntax = nullptr;
    delete nalWriter;
    nalWriter = nullptr;
    delete me;
    me = nullptr;
    delete mbMap;
    mbMap = nullptr;
}

void CEncThread::preparePicture(bool isIDR, int ts)
{
    idr = isIDR;
    timestamp = ts;
    if (idr != lastIDR) {
        lastIDR = idr;
        previousQP = -1;
    }
    // Intra pictures quantise with the wider rounding; forcing a QP change makes the
    // macroblock refill its constants for the new picture type.
    const uint8_t intra = idr ? 1 : 0;
    if (macroblock.intraPic != intra) {
        macroblock.intraPic = intra;
        macroblock.mbQP = -1;
    }
    // Bands number their slices from separate hundreds: band 2 uses 200, 201 and so on, clear of
    // band 3 for up to 100 slices.
    bandSliceNum = bandIndex * 100;
    mbX = 0;
    mbAddr = firstMb;
    mbY = widthMbs > 0 ? firstMb / widthMbs : 0;
    errorCode = 0;
}

// Only for bands with a thread. The fields are written before the semaphore is released, which
// makes them visible to the thread once it has acquired it.
void CEncThread::wake(bool isIDR, int ts)
{
    idr = isIDR;
    timestamp = ts;
    command = 1;
    wakeSem->release();
}

void CEncThread::encodeSlice_N()
{
    for (;;) {
        wakeSem->acquire();
        if (command != 1)
            return;
        // An error ends this band's picture and is handed to the encoder; nothing may
        // escape the thread.
        try {
            // Must come first: it derives mbY from firstMb, and the reference setup below takes
            // that row.
            preparePicture(idr, timestamp);
            me->ME_SetRefPic(static_cast<unsigned>(mbY), static_cast<unsigned>(rows));
            nalWriter->setPInf(0);
            encode_slice(false);
        } catch (const H264Exception& e) {
            errorCode = e.code();
        } catch (...) {
            errorCode = err::OutOfMemory;
        }
        // Released after a failure as well, or whoever waits for the band would block. errorCode
        // is written before it and can be read after the wait.
        doneSem->release();
    }
}

void CEncThread::startSlice(int qp, bool bandStart)
{
    if (bandStart) {
        // No upper neighbours in the band's first row: the band above is coded at the
        // same time.
        SBlockPosInfo pos{static_cast<uint32_t>(mbAddr), static_cast<uint32_t>(mbX), static_cast<uint32_t>(mbY)};
        mbMap->reset(&pos);
    } else {
        // The rows above keep their records (the deblocking filter reads them); slice
        // numbers keep the new slice from predicting across its edge.
        const int bandFirstRow = mbMap->firstRow;
        mbMap->reset();
        mbMap->firstRow = bandFirstRow;
    }
    sliceQP = qp;
    previousQP = qp;
    // Keeps the bit count after the header as the baseline, so header bits are reported once here
    // and not charged to the first macroblock.
    sliceBits = syntax->writeSliceHeader(mbAddr, qp);
    if (rateCtrl != nullptr)
        rateCtrl->updateSlice(sliceBits);
}

void CEncThread::encode_slice(bool first)
{
    skippedMBs = intraMBs = sliceBytes = 0;
    startSlice(pictureQP, true);
    // Two rows of 80 from address 160 cover 160 to 319.
    const int end = firstMb + rows * widthMbs;
    const unsigned timestampU = static_cast<unsigned>(timestamp);
    for (int addr = firstMb; addr < end; ++addr) {
        // The limit is tested between macroblocks: the full slice is closed and the current
        // macroblock opens the next one. Otherwise the previous macroblock is marked as not the
        // last of its slice.
        if (nalWriter->reachedLimit()) {
            syntax->writeSliceEndInfo(true);
            sliceBytes += nalWriter->finishNALU(first, false, timestampU);
            ++bandSliceNum;
            startSlice(rateCtrl != nullptr ? rateCtrl->getSliceQP() : sliceQP, false);
            first = false;
        } else if (addr != firstMb) {
            syntax->writeSliceEndInfo(false);
        }
        encodeMB();
    }
    syntax->doEndOfFrame();
    sliceBytes += nalWriter->finishNALU(first, lastBand, timestampU);
}

// Must run after quantisation, because the Intra_16x16 types encode which coefficients remain:
// prediction mode 2, chroma pattern 1 and coded luma give 2 + 4 + 12 = 18 above I_16x16_First.
int CEncThread::completeMBType(int mode)
{
    const SMBHistory& h = *macroblock.histCur;
    switch (mode) {
    case mecode::I_NxN:
        return mbtype::I_NxN;
    case mecode::I_16x16: {
        // Table 7-11: the prediction mode, then the chroma pattern, then whether any
        // luma AC block is coded.
        const int luma = (h.codedBlockPattern & 15) != 0 ? 12 : 0;
        return mbtype::I_16x16_First + me->bestI16Mode + 4 * static_cast<int>(h.chromaPattern()) + luma;
    }
    case mecode::P_16x16:
        return mbtype::P_First;
    case mecode::P_16x8:
        return mbtype::P_First + 1;
    case mecode::P_8x16:
        return mbtype::P_First + 2;
    case mecode::P_8x8: {
        for (int s = 0; s < 4; ++s)
            macroblock.subMbType[s] = mbtype::SubP_First;
        // P_8x8ref0 spares the four ref_idx_l0 when they are all 0; CABAC has no such type.
        const bool allZero = h.refIdxL0[0] == 0 && h.refIdxL0[2] == 0 && h.refIdxL0[8] == 0 && h.refIdxL0[10] == 0;
        // Entries 0, 2, 8 and 10 are the top left 4x4 blocks of the four quarters in a grid four
        // blocks wide.
        return allZero && !params->entropy_coding_mode_flag ? mbtype::P_First + 4 : mbtype::P_First + 3;
    }
    default:
        throwH264(err::EncoderPictureType);
    }
}

void CEncThread::encodeMB()
{
    MacroBlock& mb = macroblock;
    mb.pos = {static_cast<uint32_t>(mbAddr), static_cast<uint32_t>(mbX), static_cast<uint32_t>(mbY)};
    mb.sliceNum = bandSliceNum;
    mbMap->determineLumaHistory(&mb);

    int qp = sliceQP;
    const SEncAdvancedParam& p = params->parameters;
    if (rateCtrl != nullptr) {
        qp = rateCtrl->getEstimatedMBQP();
        CParamCenterEnc::lambda = CRateCtrl::m_nRDOHRLambda[qp];
    } else if (p.bExtOptions) {
        int decrement = 0;
        const int regions = std::clamp(p.nQPRegionNum, 0, 4);
        // The end column and row are exclusive, so 2 to 5 covers columns 2, 3 and 4. Where regions
        // overlap, the last match wins.
        for (int i = 0; i < regions; ++i) {
            const SQPRegion& r = p.aQPRegions[i];
            if (r.firstCol <= mbX && mbX < r.endCol && r.firstRow <= mbY && mbY < r.endRow)
                decrement = r.qpDecrement;
        }
        // The subtraction is done in 64 bits so that an extreme decrement cannot overflow before
        // the clamp; QP 30 less 40 gives 0.
        qp = static_cast<int>(std::clamp<int64_t>(int64_t{qp} - decrement, 0, 51));
        CParamCenterEnc::lambda = nQP2Quant_[qp];
    } else {
        CParamCenterEnc::lambda = nQP2Quant_[qp];
    }
    mb.setMBQP(qp);

    const int mode = me->ME();
    SMBHistory& h = *mb.histCur;
    CDeblockFilter* filter = params->deblockFilter;
    if (mode != mecode::P_Skip) {
        if (rateCtrl != nullptr) {
            // Intra_NxN blocks were already quantised and reconstructed during the
            // search at the estimated QP: that macroblock keeps it.
            const int r = CRateCtrl::residualMagnitude(mb);
            mb.setMBQP(rateCtrl->getMBQP(mb.mbQP, mode == mecode::I_NxN, r));
        }
        // The order is fixed: quantising yields the coded block pattern, the type is built from
        // it, and the writer needs both.
        mb.MBTQ();
        h.mbType = completeMBType(mode);
        syntax->writeMB();
        me->reconstruct();
        if (h.isIntra)
            ++intraMBs;
    } else {
        h.mbFlags |= mbflag::P_Skip;
        if (rateCtrl != nullptr)
            rateCtrl->addSAD(CRateCtrl::residualMagnitude(mb));
        syntax->encodeMBType_Skip();
        me->reconstruct_Skip();
        ++skippedMBs;
    }
    // A macroblock without mb_qp_delta has QPY,PRED as its QP, for the decoder and so
    // for the deblocking filter too.
    if (syntax->previousQP() != mb.mbQP)
        mb.setMBQP(syntax->previousQP());
    previousQP = mb.mbQP;
    if (rateCtrl != nullptr) {
        // The bits since the last report: this macroblock's, and a skip run or slice
        // end it brought out.
        const int written = static_cast<int>(nalWriter->bitsWritten());
        // With a baseline of 120 bits and 310 written, this macroblock is charged 190.
        rateCtrl->updateMB(mb.mbQP, written - sliceBits);
        sliceBits = written;
    }
    // Recorded only now that the QP is final, since the filter's strength depends on it.
    if (filter != nullptr) {
        if (mode != mecode::P_Skip)
            filter->setMBBS(&mb);
        else
            filter->setMBBS_Skip(&mb);
    }
    mbMap->prevMB = mb.histCur;

    ++mbAddr;
    // At the end of a row the map changes lines and the search is told that the row is complete,
    // after its last macroblock has left its filter record.
    if (++mbX == widthMbs) {
        ++mbY;
        mbX = 0;
        mbMap->switchLines();
        me->finishMBRow();
    }
}

} // namespace com::morvane::h264
