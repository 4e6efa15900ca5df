/*
 * Turns packets into pictures handed to the caller's callback. DecodePacket feeds the reader and
 * dispatches the NAL units one by one: a picture parameter set rebuilds the parser and the
 * macroblock map, while a slice goes through header parsing, new-picture detection, macroblock
 * decoding and, once the picture is full, delivery. The parsers, motion compensation and filter
 * work from one parameter centre and one current macroblock, so the order of calls matters.
 * m_expected and m_remaining track progress: a slice starting beyond the first reveals a loss to
 * conceal, and the second reaching zero triggers Deliver. Init must come before DecodePacket.
 */
#include "CDecoder.h"

#include <algorithm>
#include <cstring>

#include "CAnalyzerCABAC.h"
#include "CAnalyzerCAVLC.h"
#include "CDeblockFilter.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CPicManager_Dec.h"
#include "CPicture.h"
#include "H264Exception.h"

namespace com::morvane::h264 {

namespace {
constexpr int kConcealedQP = 40;
} // namespace

// The caller owns the new decoder. If construction throws, *out keeps its old value, because the
// assignment comes after the new expression.
int IFDecoderCreate(IFDecoder** out)
{
    if (out == nullptr)
        return err::DecoderState;
    return codecGuard([&] {
        *out = new CDecoder();
        return 0;
    });
}

CDecoder::CDecoder() { m_mb.mbQP = -1; }

CDecoder::~CDecoder()
{
    // The analyzers refer to the map, the reader and the centre: they go first.
    m_cavlc.reset();
    m_cabac.reset();
    m_analyzer = nullptr;
    m_picManager.reset();
    m_map.reset();
    // The centre holds plain pointers and is itself a member that outlives these objects, so they
    // are cleared rather than left dangling.
    m_center.mbMap = nullptr;
    m_center.picManager = nullptr;
    m_center.deblockFilter = nullptr;
}

int CDecoder::Init(void* user, PFNDecFrame callback, EPacketType packetType)
{
    if (callback == nullptr)
        return err::DecoderState;
    return codecGuard([&] {
        m_callback = callback;
        m_user = user;
        m_sliceCounter = 0;
        // A negative seq_parameter_set_id marks that nothing is active, which sends the first
        // slice into the activation branch of slicePath.
        m_center.seq_parameter_set_id = -1;
        m_center.pic_parameter_set_id = -1;
        m_center.frame_mbs_only_flag = true;
        // -1 matches no real size, so the first slice to get past the size check must belong to an
        // IDR picture.
        m_widthMbs = m_heightMbs = -1;
        m_savedRef = false;
        m_savedIdr = true;
        m_saved = SSliceId{};
        m_delivered = true;
        m_inProgress = false;
        allocateObjects(packetType);
        return 0;
    });
}

void CDecoder::allocateObjects(EPacketType packetType)
{
    switch (packetType) {
    case ePacketNAL: m_reader = std::make_unique<CNALReader>(); break;
    case ePacketAnnexB: m_reader = std::make_unique<CNALReader_AnnexB>(); break;
    case ePacketRTP: m_reader = std::make_unique<CNALReader_RTP>(); break;
    default: throwH264(err::DecoderPacketType);
    }
    m_deblock = std::make_unique<CDeblockFilter>();
    m_center.deblockFilter = m_deblock.get();
    m_picManager = std::make_unique<CPicManager_Dec>(&m_center);
    m_center.picManager = m_picManager.get();
    // On a repeated Init these would still refer to the previous reader. The CAVLC parser then
    // starts with a null map, which is enough for parameter sets.
    m_cabac.reset();
    m_map.reset();
    m_cavlc = std::make_unique<CAnalyzerCAVLC>(&m_center, m_reader.get(), m_map.get(), &m_mb);
    m_analyzer = m_cavlc.get();
}

void CDecoder::SetConcealmentMode(bool on)
{
    m_concealmentMode = on;
    m_packetLost = false;
}

void CDecoder::PacketLostEvent() { m_packetLost = true; }

// Stops at the first unit that fails and returns its code; the units behind it in the packet are
// dropped with the queue.
int CDecoder::DecodePacket(unsigned char* data, int length)
{
    if (m_reader == nullptr || m_callback == nullptr)
        return err::DecoderState;
    // Zero length is a flush: data is not looked at, and the waiting pictures come out from the
    // top of the stack down. A picture still being decoded is not among them.
    if (length == 0) {
        return codecGuard([&] {
            while (CPicture* pic = m_picManager->output.pop())
                handOver(pic);
            return 0;
        });
    }
    if (data == nullptr || length < 0)
        return err::Syntax;
    const int code = codecGuard([&] {
        m_reader->newPacket(data, static_cast<unsigned>(length), &m_center);
        while (m_reader->extractOneNALU()) {
            if (const int c = decodeOneNALU())
                return c;
        }
        return 0;
    });
    m_reader->clearQueue();
    return code;
}

int CDecoder::decodeOneNALU()
{
    CNALReader& r = *m_reader;
    // Set again for each unit, so a slice that waited behind its parameter sets gets its own
    // values back when its turn comes.
    m_center.IdrPicFlag = r.nal_unit_type == 5;
    m_center.refFlag = r.nal_ref_idc != 0;
    int code = 0;
    switch (r.nal_unit_type) {
    case 1:
    case 5:
        code = slicePath();
        if (code == -1)
            return 0;  // the slice waits behind its parameter sets
        break;
    // Supplemental information (6) and access unit delimiters (9) carry nothing needed for
    // decoding and are just removed.
    case 6:
    case 9:
        break;
    case 7:
        // m_analyzer is null after a PPS that failed, and the CAVLC parser without map then stands
        // in, so a later SPS can still be read.
        code = (m_analyzer != nullptr ? m_analyzer : m_cavlc.get())->readSPS();
        break;
    case 8:
        code = ppsPath();
        break;
    default:
        code = err::NalUnitType;
        break;
    }
    r.popNALU();
    return code;
}

// Rebuilds all that depends on the PPS. The old parsers go before the map because they hold its
// address, and the new parser comes after the map because it takes that address on construction.
// m_analyzer stays null on failure.
int CDecoder::ppsPath()
{
    m_analyzer = nullptr;
    m_center.mbMap = nullptr;
    m_cabac.reset();
    // Until a valid PPS builds the map and the parser of its kind, a parser without
    // map reads headers; slices give 0x4000.
    m_cavlc = std::make_unique<CAnalyzerCAVLC>(&m_center, m_reader.get(), nullptr, &m_mb);
    m_map.reset();
    int code = m_cavlc->readPPS();
    if (code == 0) {
        m_center.checkLimitation();
        if (m_center.num_slice_groups != 1) {
            code = err::SliceGroups;
        } else {
            m_map = std::make_unique<CMBMapAndHistory>();
            m_map->init(&m_center);
            m_center.mbMap = m_map.get();
            if (m_center.entropy_coding_mode_flag) {
                m_cabac = std::make_unique<CAnalyzerCABAC>(&m_center, m_reader.get(), m_map.get(), &m_mb);
                m_analyzer = m_cabac.get();
            } else {
                m_cavlc = std::make_unique<CAnalyzerCAVLC>(&m_center, m_reader.get(), m_map.get(), &m_mb);
                m_analyzer = m_cavlc.get();
            }
        }
    }
    // A picture interrupted by a parameter set is abandoned.
    m_delivered = true;
    m_inProgress = false;
    return code;
}

// Returns 0, an error, or -1 when parameter sets were queued ahead of the slice, which must then
// stay in the queue and be parsed again from its start.
int CDecoder::slicePath()
{
    CAnalyzer* headers = m_analyzer != nullptr ? m_analyzer : m_cavlc.get();
    // The header is read in two halves: how the rest is laid out depends on the parameter sets
    // that this first half names.
    if (int code = headers->readSliceHeader_PPSid())
        return code;
    // Parameter sets are (re)activated when the slice names another PPS, or when a
    // newly arrived SPS cleared the active one: an SPS resent alone before an IDR
    // picture with a new size must take effect.
    if (m_center.slice_pic_parameter_set_id != m_center.pic_parameter_set_id || m_center.seq_parameter_set_id < 0) {
        SNALU* pps = m_center.getPPS(m_center.slice_pic_parameter_set_id);
        SNALU* sps = m_center.getSPS(pps);
        if (pps == nullptr || sps == nullptr)
            return err::MissingParamSet;
        // Both go to the front, so the one added last is read first: the queue becomes SPS, PPS,
        // slice. The SPS must lead because the PPS is interpreted with it.
        m_reader->queue().add2Beginning(pps->data, pps->length);
        m_reader->queue().add2Beginning(sps->data, sps->length);
        return -1;
    }
    if (m_analyzer == nullptr || m_map == nullptr)
        return err::DecoderState;
    if (int code = m_analyzer->readSliceHeader_Rest())
        return code;
    if (static_cast<int32_t>(m_center.PicWidthInMbs) != m_widthMbs
        || static_cast<int32_t>(m_center.PicHeightInMbs) != m_heightMbs) {
        // Other pictures predict from references of the old size, so a new size is accepted only
        // with an IDR picture.
        if (!m_center.IdrPicFlag)
            return err::NeedIDR;
        m_widthMbs = static_cast<int32_t>(m_center.PicWidthInMbs);
        m_heightMbs = static_cast<int32_t>(m_center.PicHeightInMbs);
        // The unfinished picture of the old size is dropped, so checkNewPic neither conceals nor
        // delivers it with the new dimensions.
        m_inProgress = false;
    }
    m_mc.SetPicSize(&m_center);
    if (int code = checkNewPic())
        return code;
    const int code = decodeSliceData();
    // A full picture goes out at once, even if the slice ended in an error. An incomplete one
    // stays open until a slice of another picture arrives.
    if (m_remaining == 0 && m_inProgress)
        Deliver();
    return code;
}

CDecoder::SSliceId CDecoder::currentSliceId() const
{
    SSliceId id;
    id.pps = m_center.slice_pic_parameter_set_id;
    id.frame_num = m_center.frame_num;
    // Only zero against nonzero matters: slices with nal_ref_idc 1 and 3 may share a picture,
    // slices with 0 and 1 may not.
    id.refZero = !m_center.refFlag;
    id.pocType = m_center.pic_order_cnt_type;
    id.pocLsb = m_center.pic_order_cnt_lsb;
    id.deltaBottom = m_center.delta_pic_order_cnt_bottom;
    id.delta0 = m_center.delta_pic_order_cnt[0];
    id.delta1 = m_center.delta_pic_order_cnt[1];
    id.idr = m_center.IdrPicFlag;
    id.idrPicId = m_center.idr_pic_id;
    return id;
}

// Picture order count fields are compared only when both slices use the type they belong to.
// idrPicId separates two IDR pictures in a row, whose other fields can all be equal.
bool CDecoder::sameSlicePicture(const SSliceId& a, const SSliceId& b) const
{
    if (a.frame_num != b.frame_num || a.pps != b.pps || a.refZero != b.refZero || a.idr != b.idr)
        return false;
    if (a.pocType == 0 && b.pocType == 0 && (a.pocLsb != b.pocLsb || a.deltaBottom != b.deltaBottom))
        return false;
    if (a.pocType == 1 && b.pocType == 1 && (a.delta0 != b.delta0 || a.delta1 != b.delta1))
        return false;
    if (a.idr && a.idrPicId != b.idrPicId)
        return false;
    return true;
}

int CDecoder::checkNewPic()
{
    const SSliceId id = currentSliceId();
    // A start that fails leaves m_inProgress false, so the next slice of the same picture starts
    // it anew although m_saved already matches.
    const bool continues = m_inProgress && sameSlicePicture(id, m_saved);
    m_saved = id;
    if (!continues) {
        // Passing the picture size as the address makes the tail from m_expected onwards count as
        // lost. The size still fits the old picture, since slicePath drops an open picture when
        // the size changes.
        if (m_inProgress && !m_delivered)
            checkExpectedMBA(m_center.PicSizeInMbs);
        if (m_inProgress && !m_delivered) {
            if (m_concealmentMode && m_remaining != 0) {
                // Refused once: the old picture is abandoned (never delivered) and the
                // count starts afresh, so the next slice decodes and this one's
                // macroblocks are concealed.
                m_packetLost = true;
                m_inProgress = false;
                m_delivered = true;
                m_remaining = 0;
                return err::ConcealmentPending;
            }
            Deliver();
        }
        m_savedIdr = m_center.IdrPicFlag;
        m_savedRef = m_center.refFlag;
        CPicManager_Dec& store = *m_picManager;
        // An IDR picture needs no earlier picture. Any other is refused until a reference has been
        // decoded.
        if (m_center.IdrPicFlag) {
            store.setPrevRefFrameNum(m_center.frame_num);
        } else if (!store.referenceDecoded()) {
            m_inProgress = false;
            return err::NeedIDR;
        }
        if (store.isFrameGap()) {
            if (int code = store.markFrameGap()) {
                m_inProgress = false;
                return code;
            }
        }
        m_deblock->reset(&m_center);
        if (int code = store.newPic(false)) {
            m_inProgress = false;
            return code;
        }
        CPicture* pic = store.current();
        // The reconstruction gets this decoder as its owner and reports back through storeMBMotion
        // and finishMBRow.
        m_recon.bind(pic->Y, pic->U, pic->V, pic->lumaStride, pic->chromaStride, pic->width, pic->height, this,
                     pic->reference && pic->bCapable);
        m_lost = 0;
        m_inProgress = true;
        m_delivered = false;
        // For 80 x 45 macroblocks, m_expected starts at 0 and m_remaining at 3600; finishMB moves
        // both by one.
        m_expected = 0;
        m_sliceCounter = 0;
        m_remaining = static_cast<int32_t>(m_center.PicSizeInMbs);
    }
    if (m_map == nullptr || m_analyzer == nullptr)
        return err::DecoderState;
    const bool intra = m_center.slice_type == kSliceI;
    // -1 equals no slice QP, so the switch between intra and inter slices cannot pass for an
    // unchanged QP in the call below.
    if (intra != m_intraSlice)
        m_mb.mbQP = -1;
    m_intraSlice = intra;
    m_mb.setMBQP_Dec(m_center.SliceQPY, m_center);
    return 0;
}

// With a width of 80, address 165 gives column 5 and row 2. The address may be one past the last
// macroblock, which is how decodeSliceData sees the end of the picture.
void CDecoder::placeMB(unsigned address)
{
    const unsigned width = m_center.PicWidthInMbs;
    m_mb.pos.mbAddr = address;
    m_mb.pos.mbX = address % width;
    m_mb.pos.mbY = address / width;
    m_recon.setPosition(m_mb.pos.mbX, m_mb.pos.mbY);
}

// Hands the same pictures in the same order to motion compensation and to the filter, so a
// reference index means one picture to both. Entries beyond kMaxRefs are left out.
void CDecoder::bindReferences()
{
    CPicManager_Dec& store = *m_picManager;
    unsigned n[2] = {0, 0};
    for (int list = 0; list < 2; ++list) {
        const int count = std::min<int>(store.listCount(list), CMCDec::kMaxRefs);
        for (int i = 0; i < count; ++i)
            m_refs[list][i] = store.list(list)[i]->refView();
        n[list] = static_cast<unsigned>(count);
    }
    m_mc.ME_SetRefPic(m_refs[0], n[0], m_refs[1], n[1], store.current()->poc);
    for (int list = 0; list < 2; ++list) {
        uint32_t ids[CMCDec::kMaxRefs];
        for (unsigned i = 0; i < n[list]; ++i)
            ids[i] = m_refs[list][i].id;
        m_deblock->setRefPicIds(list, ids, static_cast<int>(n[list]));
    }
}

int CDecoder::decodeSliceData()
{
    const uint32_t first = m_analyzer->firstMbInSlice();
    // A slice that starts before the expected address repeats macroblocks; moving the count back
    // means that no gap is seen.
    if (first < m_expected)
        m_expected = first;
    if (first >= m_center.PicSizeInMbs)
        return err::FirstMb;
    bindReferences();
    // Concealment comes first because it moves the current position, takes a slice number and
    // writes to the map. The position, number and map reset below then belong to the real slice.
    checkExpectedMBA(first);
    placeMB(first);
    m_mb.sliceNum = static_cast<int>(m_sliceCounter);
    m_map->reset();
    const uint32_t picSize = m_center.PicSizeInMbs;
    // A slice never runs past the picture's last macroblock, even when overlapping
    // slices drove the remaining count below zero.
    auto more = [&] { return m_remaining > 0 && m_mb.pos.mbAddr < picSize; };
    const int code = codecGuard([&] {
        if (!more())
            return 0;
        CNALReader& r = *m_reader;
        if (m_center.entropy_coding_mode_flag) {
            CAnalyzerCABAC& cabac = *m_cabac;
            cabac.setRunningQP(m_center.SliceQPY);
            cabac.initNewSlice();
            for (;;) {
                m_map->determineLumaHistory(&m_mb);
                // With CABAC each macroblock of an inter slice has its own skip flag; intra slices
                // carry none.
                const bool skipped = !m_intraSlice && cabac.readMBSkipInfo() != 0;
                decodeMB(skipped);
                // The end-of-slice bin follows each macroblock, skipped ones included, and must be
                // read before the count is tested.
                if (cabac.decodeBin_276() != 0 || !more())
                    return 0;
            }
        }
        while (more() && r.moreData()) {
            if (!m_intraSlice) {
                // With CAVLC skipped macroblocks come as a run length before the next coded one.
                // With 10 remaining, a run of 10 is accepted and 11 is refused before any of it is
                // decoded.
                const uint32_t run = r.ue();
                if (run > static_cast<uint32_t>(m_remaining))
                    return static_cast<int>(err::SkipRun);
                for (uint32_t i = 0; i < run && more(); ++i) {
                    m_map->determineLumaHistory(&m_mb);
                    decodeMB(true);
                }
                // A slice may end in a skip run, with no coded macroblock behind it.
                if (!more() || !r.moreData())
                    break;
            }
            m_map->determineLumaHistory(&m_mb);
            decodeMB(false);
        }
        return 0;
    });
    // Counted after an error too, so the next slice does not share a number with macroblocks
    // already decoded.
    ++m_sliceCounter;
    return code;
}

void CDecoder::decodeMB(bool skipped)
{
    if (skipped) {
        m_analyzer->readMB_Skip();
        if (m_mb.histCur->mbType == mbtype::P_Skip)
            m_map->deriveMVAndRef_Skip();
        else
            m_map->derive_B_Skip(&m_mb);
        m_mc.MC_Skip();
    } else {
        m_analyzer->readMB();
        reconstructMB();
    }
    // The strengths are recorded while m_mb still describes this macroblock; finishMB moves the
    // position on.
    setBoundaryStrengths(skipped);
    finishMB(false);
}

void CDecoder::reconstructMB()
{
    // PCM samples are complete as parsed: there is no motion to derive and no residual to
    // transform.
    const int type = m_mb.histCur->mbType;
    if (type == mbtype::I_PCM) {
        m_mc.MC();
        return;
    }
    // The type values are ordered: P types lie below B_Direct_16x16 and the other B types above
    // it. Direct macroblocks share the derivation of skipped ones but still have a residual.
    if (type >= mbtype::P_First && type <= mbtype::B_Skip) {
        if (type < mbtype::B_Direct_16x16)
            m_map->derive_P_Pred(&m_mb);
        else if (type == mbtype::B_Direct_16x16)
            m_map->derive_B_Skip(&m_mb);
        else
            m_map->derive_B_Pred(&m_mb);
    }
    // The standard's scaling turns from a rounded right shift into a left shift where QP / 6
    // reaches 4: 23 / 6 is 3, 24 / 6 is 4.
    if (m_mb.mbQP >= 24)
        m_mb.InvMBTQ_GE4(true);
    else
        m_mb.InvMBTQ_LT4(true);
    m_mc.MC();
}

void CDecoder::storeMBMotion(uint32_t mbIndex, const SMBHistory& hist)
{
    CPicture* pic = m_picManager->current();
    if (pic == nullptr || pic->sideInfo == nullptr)
        return;
    SColMotion* col = pic->colMotion(mbIndex);
    // Only the first vector is written for an intra macroblock, so a reader must test it for the
    // marker before using the rest of the record.
    if (hist.isIntra)
        col->mvL0[0] = kColIntraMarker;
    else
        m_map->fillColMotion(col);
}

void CDecoder::finishMBRow(int top, int height, int y)
{
    if (CPicture* pic = m_picManager->current())
        pic->finishMBRow(top, height, y);
}

void CDecoder::setBoundaryStrengths(bool skipped)
{
    // Every macroblock leaves its record, whatever its slice's idc: the record keeps
    // that idc and the slice's offsets, so a row is filtered by each macroblock's own
    // slice settings when it is finished later.
    if (m_deblock == nullptr || m_mb.pos.mbX >= m_deblock->widthMbs() || m_mb.pos.mbY >= m_deblock->heightMbs())
        return;
    if (skipped)
        m_deblock->setMBBS_Skip(&m_mb);
    else
        m_deblock->setMBBS(&m_mb);
}

// The position moves last because the calls before it still work on the finished macroblock.
void CDecoder::finishMB(bool)
{
    m_recon.finishMB_Decoder(m_mb);
    m_map->checkMBH_EOL(&m_mb);
    --m_remaining;
    ++m_expected;
    placeMB(m_mb.pos.mbAddr + 1);
}

// Conceals from m_expected up to address and returns false, or returns true if there is no gap.
// With m_expected at 40 and a slice starting at 100, 60 macroblocks are concealed and added to
// m_lost, and m_expected ends at 100.
bool CDecoder::checkExpectedMBA(unsigned address)
{
    if (m_expected >= address || m_remaining <= 0)
        return true;
    const unsigned end = std::min<unsigned>(address, m_center.PicSizeInMbs);
    m_lost += end > m_expected ? end - m_expected : 0;
    // The run gets a slice number of its own, distinct from the slices on either side.
    m_mb.sliceNum = static_cast<int>(m_sliceCounter++);
    m_mb.mbQP = kConcealedQP;
    placeMB(m_expected);
    while (m_expected < end && m_remaining > 0) {
        m_map->setZero(&m_mb);
        m_picManager->concealment.concealMB(&m_recon, m_mb.pos.mbAddr);
        setBoundaryStrengths(false);
        finishMB(true);
    }
    return false;
}

void CDecoder::handOver(CPicture* pic)
{
    // The record lives on this stack frame, so the callback must copy what it wants to keep of it.
    SFrameInfo info;
    pic->getFrameInfo(info);
    m_callback(m_user, &info);
    pic->releasedFromOutput = true;
}

void CDecoder::Deliver()
{
    CPicManager_Dec& store = *m_picManager;
    CPicture* pic = store.current();
    if (pic == nullptr)
        return;
    pic->rtpSeqNum = m_reader->getRtpSeqNum();
    pic->rtpTimestamp = m_reader->getRtpTimeStamp();
    const double size = m_center.PicSizeInMbs == 0 ? 1.0 : double(m_center.PicSizeInMbs);
    double damage = double(m_lost) / size;
    // Damage is inherited through prediction: 90 of 3600 lost is 0.025, and with 0.05 on the first
    // reference it makes 0.075. An IDR picture counts only its own losses.
    if (!pic->idr && store.listCount(0) > 0)
        damage += store.list(0)[0]->damage;
    // The record handed over reports the damage, so it is set before.
    pic->damage = damage;
    CDeliveryStack& out = store.output;
    // memory_management_control_operation 5 ends the sequence as an IDR picture
    // does: everything waiting comes out first, and the POCs that follow start over.
    bool resets = false;
    if (m_center.refFlag && m_center.adaptive_ref_pic_marking_mode_flag) {
        for (int i = 0; i < m_center.mmco_count && i < CParamCenter::kMaxMarkingOps; ++i)
            resets |= m_center.mmco[i].memory_management_control_operation == 5;
    }
    if (pic->idr || resets) {
        while (CPicture* p = out.pop())
            handOver(p);
        handOver(pic);
    } else {
        // With decoding order 0, 8, 2, 4, 6, picture 8 is pushed and 2 goes on top of it. Picture
        // 4 brings out 2 and follows directly, as does 6, while 8 waits for a higher POC, a reset
        // or a flush.
        while (CPicture* p = out.pop(pic->poc))
            handOver(p);
        // A POC two above the previous picture's is taken as the next frame and skips the stack.
        // The 64-bit sum cannot overflow near the top of the int range.
        if (static_cast<int64_t>(pic->poc) == static_cast<int64_t>(m_lastOutputPoc) + 2) {
            handOver(pic);
        } else {
            if (out.size() >= CDeliveryStack::kMaxWaiting)
                handOver(out.pop());
            out.push(pic);
        }
    }
    // Updated even if the picture was only pushed, so the test above compares with the last
    // picture decoded.
    m_lastOutputPoc = pic->poc;
    // Marking follows the output decisions because it can change the POC on which they rest.
    store.markRefPic(damage);
    if (resets)
        m_lastOutputPoc = pic->poc;  // 0 once marked
    m_delivered = true;
    m_inProgress = false;
}

} // namespace com::morvane::h264
