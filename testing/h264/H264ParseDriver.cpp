/*
 * Runs the codec's unit readers and its CAVLC and CABAC parsers over one packet at a time and
 * records for each parsed slice how far it got, without reconstructing pictures. feed takes units
 * from the reader and decodeOne handles them by type: parameter sets fill the shared center,
 * slices go on to the macroblock loop of their entropy mode. A slice that names another PPS than
 * the active one puts its stored sets in front of itself and is then read again.
 */
#include "H264ParseDriver.h"

#include "H264Exception.h"
#include "IFCodec.h"

namespace com::morvane::h264::testkit {

// Any framing other than the two named gets the RTP reader.
H264ParseDriver::H264ParseDriver(EPacketType framing)
{
    switch (framing) {
    case ePacketNAL: m_reader = std::make_unique<CNALReader>(); break;
    case ePacketAnnexB: m_reader = std::make_unique<CNALReader_AnnexB>(); break;
    default: m_reader = std::make_unique<CNALReader_RTP>(); break;
    }
    m_map = std::make_unique<CMBMapAndHistory>();
    // Both parsers are built up front on the same center, reader, map and macroblock, because the
    // entropy mode can change with a PPS.
    m_analyzer = std::make_unique<CAnalyzerCAVLC>(&center, m_reader.get(), m_map.get(), &m_mb);
    m_cabac = std::make_unique<CAnalyzerCABAC>(&center, m_reader.get(), m_map.get(), &m_mb);
}

// The packet is moved into a member because the reader is given a pointer to its bytes. The first
// unit that returns an error ends the packet, and clearing the queue keeps its remaining units out
// of the next call.
int H264ParseDriver::feed(Bytes packet)
{
    m_packets.clear();
    m_packets.push_back(std::move(packet));
    Bytes& p = m_packets.back();
    int code = codecGuard([&] {
        m_reader->newPacket(p.data(), static_cast<unsigned>(p.size()), &center);
        while (m_reader->extractOneNALU()) {
            if (int c = decodeOne())
                return c;
        }
        return 0;
    });
    m_reader->clearQueue();
    return code;
}

int H264ParseDriver::decodeOne()
{
    CNALReader& r = *m_reader;
    center.IdrPicFlag = r.nal_unit_type == 5;
    center.refFlag = r.nal_ref_idc != 0;
    int code = 0;
    switch (r.nal_unit_type) {
    case 1:
    case 5: {
        SliceReport report;
        report.nalUnitType = r.nal_unit_type;
        // The header is read in two parts, since the fields after the PPS id can be parsed only
        // once that PPS is active.
        code = m_analyzer->readSliceHeader_PPSid();
        report.firstMb = m_analyzer->firstMbInSlice();
        if (code == 0 && center.slice_pic_parameter_set_id != center.pic_parameter_set_id) {
            SNALU* pps = center.getPPS(center.slice_pic_parameter_set_id);
            SNALU* sps = center.getSPS(pps);
            if (pps == nullptr || sps == nullptr) {
                code = err::MissingParamSet;
            } else {
                ++activations;
                // Each call adds at the front, so the PPS goes first to end up second: the queue
                // becomes SPS, PPS, slice. Returning without popNALU brings the slice back
                // afterwards, now with a matching id, and its report is made on that second pass.
                r.queue().add2Beginning(pps->data, pps->length);
                r.queue().add2Beginning(sps->data, sps->length);
                return 0;  // the slice stays queued behind its parameter sets
            }
        }
        // Catches a slice whose id matches although the last parameter set read was refused, or
        // was an SPS with no PPS after it.
        if (code == 0 && !m_ready)
            code = err::DecoderState;
        if (code == 0)
            code = m_analyzer->readSliceHeader_Rest();
        if (code == 0 && onSliceHeader)
            onSliceHeader(center, *m_analyzer);
        report.cabac = center.entropy_coding_mode_flag;
        report.picSizeInMbs = center.PicSizeInMbs;
        if (code == 0)
            code = report.cabac ? parseCabacSlice(report) : parseCavlcSlice(report);
        // A slice refused by its header or inside its data is reported too, with the code that
        // stopped it.
        report.code = code;
        slices.push_back(report);
        break;
    }
    case 6:
    case 9:
        break;
    case 7:
        // A new SPS makes the driver unready until a PPS has been read, because the limits are
        // checked and the map is sized only there.
        m_ready = false;
        code = m_analyzer->readSPS();
        break;
    case 8:
        m_ready = false;
        code = m_analyzer->readPPS();
        if (code == 0) {
            center.checkLimitation();
            m_map->init(&center);
            m_ready = true;
        }
        break;
    default:
        code = err::NalUnitType;
        break;
    }
    r.popNALU();
    return code;
}

int H264ParseDriver::beginSlice(uint32_t& addr, int& remaining)
{
    const uint32_t size = center.PicWidthInMbs * center.FrameHeightInMbs;
    addr = m_analyzer->firstMbInSlice();
    // Checked before the subtraction, so at least one macroblock remains: in a picture of 11 by 9,
    // a first macroblock of 90 leaves 9.
    if (addr >= size)
        return err::FirstMb;
    remaining = static_cast<int>(size - addr);
    m_mb.sliceNum = ++m_sliceCounter;
    m_map->reset();
    return 0;
}

int H264ParseDriver::parseCavlcSlice(SliceReport& report)
{
    const uint32_t width = center.PicWidthInMbs;
    uint32_t addr = 0;
    int remaining = 0;
    if (const int code = beginSlice(addr, remaining); code != 0)
        return code;
    CNALReader& r = *m_reader;
    // Address 25 at width 11 is column 3, row 2.
    auto at = [&](uint32_t a) { m_mb.pos = {a, a % width, a / width}; };
    auto finish = [&] {
        // The callback comes before the map update and the step to the next address, so it sees
        // the macroblock as just parsed.
        if (onMacroblock)
            onMacroblock(m_mb, m_analyzer->runningQP());
        m_map->checkMBH_EOL(&m_mb);
        ++report.macroblocks;
        --remaining;
        ++addr;
    };
    return codecGuard([&] {
        const bool intraSlice = center.slice_type == 2;
        while (remaining > 0 && r.moreData()) {
            if (!intraSlice) {
                const uint32_t run = r.ue();
                // A run equal to what remains is valid: the slice then ends in skipped
                // macroblocks.
                if (run > static_cast<uint32_t>(remaining))
                    return err::SkipRun;
                for (uint32_t i = 0; i < run && remaining > 0; ++i) {
                    at(addr);
                    m_map->determineLumaHistory(&m_mb);
                    m_analyzer->readMB_Skip();
                    finish();
                }
                // A slice may end with a skip run. Without this test the stop bit would be parsed
                // as a macroblock.
                if (remaining == 0 || !r.moreData())
                    break;
            }
            at(addr);
            m_map->determineLumaHistory(&m_mb);
            m_analyzer->readMB();
            finish();
        }
        // False when the picture is full but data is still left.
        report.endedAtStopBit = !r.moreData();
        return 0;
    });
}

int H264ParseDriver::parseCabacSlice(SliceReport& report)
{
    const uint32_t width = center.PicWidthInMbs;
    uint32_t addr = 0;
    int remaining = 0;
    if (const int code = beginSlice(addr, remaining); code != 0)
        return code;
    // The first QP delta of a slice is relative to the slice QP.
    m_cabac->setRunningQP(center.SliceQPY);
    CNALReader& r = *m_reader;
    return codecGuard([&] {
        m_cabac->initNewSlice();
        const bool intraSlice = center.slice_type == 2;
        for (;;) {
            m_mb.pos = {addr, addr % width, addr / width};
            m_map->determineLumaHistory(&m_mb);
            const bool skipped = !intraSlice && m_cabac->readMBSkipInfo() != 0;
            if (skipped)
                m_cabac->readMB_Skip();
            else
                m_cabac->readMB();
            if (onMacroblock)
                onMacroblock(m_mb, m_cabac->runningQP());
            m_map->checkMBH_EOL(&m_mb);
            ++report.macroblocks;
            --remaining;
            ++addr;
            // The end-of-slice flag follows each macroblock, skipped or not, and must be decoded
            // even after the picture's last one, hence before the test of remaining.
            const bool end = m_cabac->decodeBin_276() != 0;
            if (end) {
                // The encoder's flush may leave bits between the last one the engine
                // reads and the stop bit; nothing past the unit may have been read.
                report.endedAtStopBit = r.bitPosition() <= r.nalLength() * 8;
                return 0;
            }
            if (remaining == 0)
                return static_cast<int>(err::Syntax);  // data beyond the picture's last macroblock
        }
    });
}

} // namespace com::morvane::h264::testkit
