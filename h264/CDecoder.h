#pragma once

// The decoder behind IFDecoder: splits packets into NAL units, activates
// parameter sets, finds the first slice of each picture, decodes slices macroblock
// by macroblock, conceals macroblocks that never arrived and hands finished
// pictures to the frame callback in output order, all inside DecodePacket on the
// caller's thread. One thread at a time; decoders on different threads share
// only constant tables.

#include <cstdint>
#include <memory>

#include "CMCDec.h"
#include "CParamCenter.h"
#include "IFCodec.h"
#include "MacroBlock.h"
#include "ReconPic.h"
#include "RefPicData.h"

namespace com::morvane::h264 {

class CAnalyzer;
class CDeblockFilter;
class CAnalyzerCABAC;
class CAnalyzerCAVLC;
class CMBMapAndHistory;
class CNALReader;
class CPicManager_Dec;
class CPicture;

class CDecoder : public IFDecoder, private IReconPictureOwner {
public:
    CDecoder();
    ~CDecoder() override;

    int Init(void* user, PFNDecFrame callback, EPacketType packetType) override;
    int DecodePacket(unsigned char* data, int length) override;
    void SetConcealmentMode(bool on) override;
    void PacketLostEvent() override;

    // For tests: the store, and whether the refusal state is held.
    CPicManager_Dec* picManager() const { return m_picManager.get(); }
    bool packetLost() const { return m_packetLost; }

private:
    // Identity of a picture's first slice, compared to detect a new picture.
    struct SSliceId {
        int32_t pps = -1;
        uint32_t frame_num = 0xffffffffu;
        bool refZero = false;
        int32_t pocType = 0;
        int32_t pocLsb = 0;
        int32_t deltaBottom = 0;
        int32_t delta0 = 0;
        int32_t delta1 = 0;
        bool idr = false;
        uint32_t idrPicId = 0;
    };

    void allocateObjects(EPacketType packetType);
    int decodeOneNALU();
    int slicePath();
    int ppsPath();
    int checkNewPic();
    int decodeSliceData();
    void decodeMB(bool skipped);
    bool checkExpectedMBA(unsigned address);
    void Deliver();
    // Calls the callback with pic and marks it released from output.
    void handOver(CPicture* pic);
    // The steps every finished or concealed macroblock takes.
    void finishMB(bool concealed);
    void setBoundaryStrengths(bool skipped);
    // Derives the motion of the coded macroblock just parsed and reconstructs it.
    void reconstructMB();
    // The reference lists of the slice as the samplers and direct prediction see them.
    void bindReferences();
    void storeMBMotion(uint32_t mbIndex, const SMBHistory& hist) override;
    void finishMBRow(int top, int height, int y) override;
    void placeMB(unsigned address);
    SSliceId currentSliceId() const;
    bool sameSlicePicture(const SSliceId& a, const SSliceId& b) const;

    MacroBlock m_mb;
    CParamCenter m_center;
    CMCDec m_mc{&m_mb};
    ReconPic_MT& m_recon = *m_mc.reconTarget;
    std::unique_ptr<CDeblockFilter> m_deblock;
    SRefPicture m_refs[2][CMCDec::kMaxRefs + 1];
    uint32_t m_sliceCounter = 0;
    PFNDecFrame m_callback = nullptr;
    void* m_user = nullptr;
    CAnalyzer* m_analyzer = nullptr;
    std::unique_ptr<CAnalyzerCAVLC> m_cavlc;
    std::unique_ptr<CAnalyzerCABAC> m_cabac;
    std::unique_ptr<CNALReader> m_reader;
    std::unique_ptr<CPicManager_Dec> m_picManager;
    std::unique_ptr<CMBMapAndHistory> m_map;
    SSliceId m_saved;
    uint32_t m_lost = 0;
    int32_t m_lastOutputPoc = 0;
    bool m_savedRef = false;
    bool m_savedIdr = true;
    bool m_delivered = true;
    bool m_inProgress = false;
    int32_t m_remaining = 0;
    uint32_t m_expected = 0;
    int32_t m_widthMbs = -1;
    int32_t m_heightMbs = -1;
    bool m_concealmentMode = false;
    bool m_packetLost = false;
    bool m_intraSlice = false;
};

} // namespace com::morvane::h264
