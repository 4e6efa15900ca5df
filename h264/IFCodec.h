#pragma once

// The codec's boundary: packet framings, the encoder's parameter records, the
// picture description, the two interfaces in slot order and the entry functions.
// Errors never cross it as exceptions: every entry and operation that can fail
// returns 0 or one of the codes of H264Exception.h.

#include <cstddef>
#include <cstdint>
#include <new>

#include "H264Exception.h"

namespace com::morvane::h264 {

enum EPacketType : int {
    ePacketNAL = 0,     // one bare NAL unit, no start code, no emulation prevention
    ePacketAnnexB = 1,  // start code before each NAL unit, emulation prevention applied
    ePacketRTP = 2,     // RTP with the RFC 6184 payload format, payload type 105, 90 kHz
};

struct SFrameInfo {
    int frameType = 0;      // 2 I, 3 P, 4 B, 7 other
    int status = 0;         // decoder: damaged share in per mille; encoder: rate-control bits
    unsigned char* Y = nullptr;
    unsigned char* U = nullptr;
    unsigned char* V = nullptr;
    int lumaStride = 0;
    int chromaStride = 0;
    int width = 0;
    int height = 0;
    int lumaSize = 0;
    int chromaWidth = 0;
    int chromaHeight = 0;
    int chromaSize = 0;
    int poc = 0;
    int timestamp = 0;
    int intraMBs = 0;
    int skippedMBs = 0;
    int frameBits = 0;
    const unsigned char* srcY = nullptr;
    const unsigned char* srcU = nullptr;
    const unsigned char* srcV = nullptr;
    int seqNum = 0;
};

using PFNOutput = bool (*)(void* user, const unsigned char* data, int length);
using PFNEncFrameInfo = void (*)(void* user, SFrameInfo* info);
using PFNDecFrame = bool (*)(void* user, const SFrameInfo* info);

struct SQPRegion {
    int firstCol = 0;
    int firstRow = 0;
    int endCol = 0;   // exclusive
    int endRow = 0;   // exclusive
    int qpDecrement = 0;
};

// The encoder's whole configuration; the initialisers are the values an
// encoder holds before any Init.
struct SEncAdvancedParam {
    int nWidth = 176;
    int nHeight = 144;
    int nParamSetPeriod = 1;
    int nPFrameNum = 500;
    int bExtOptions = 1;
    int nThreadNum = 1;
    int nQPRegionNum = 0;
    double dFrameRate = 25.0;
    int nBufferBits = 20000;
    int nQP = 26;
    int nBitrate = 500000;
    int nSearchRange = 64;
    uint16_t nRefFrameNum = 1;
    bool abMBModes[10] = {true, true, true, true, true, true, true, true, true, true};
    int nIntra16x16Check = 0;
    int nIntra4x4Fast = 0;
    int nIntra16x16Fast = 0;
    int bRateControl = 0;
    int nMinQP = 1;
    int nMaxQP = 51;
    bool bCABAC = false;
    bool bTransform8x8 = false;
    bool bDeblocking = false;
    bool bConstrainedIntra = false;
    int nMaxNALSize = 1250;
    int ePacketType = ePacketAnnexB;
    int nRTPMode = 0;
    int nRTPPacketSize = 1400;
    PFNOutput pfnOutput = nullptr;
    PFNEncFrameInfo pfnFrameInfo = nullptr;
    void* pUserData = nullptr;
    int nTemporalLayers = 1;
    int nIntraThreshold = 0;
    int nMETermThreshold = -1;
    int nIQPOffset = 0;
    bool bPerfFlag = false;
    bool bConstrainedIntraPred = false;
    SQPRegion aQPRegions[4] = {};

    // The simple set-up: size, callback and framing, parameter sets before every
    // fifth IDR picture, and the whole performance-level preset min(level, 9)
    // (deblocking included). Every other field keeps its value.
    void setValuesSimple(unsigned level, int width, int height, void* user, PFNOutput output, int packetType);
};

// The run-time tunable subset of SEncAdvancedParam.
struct SEncPerfParams {
    int nMETermThreshold = 0;
    int nIQPOffset = 0;
    int nParamSetPeriod = 0;
    int nPFrameNum = 0;
    int nQP = 0;
    int nTemporalLayers = 0;
    int nSearchRange = 0;
    int nIntraThreshold = 0;
    uint16_t nRefFrameNum = 0;
    bool abMBModes[10] = {};
    bool bIntra16x16Check = false;
    bool bIntra4x4Fast = false;
    bool bIntra16x16Fast = false;
    bool bDeblocking = false;
    bool bUnused = false;
    bool bPerfFlag = false;

    bool check() const
    {
        return static_cast<unsigned>(nQP) <= 51 && nIQPOffset >= -6 && nIQPOffset <= 6
            && nRefFrameNum <= 4 && static_cast<unsigned>(nTemporalLayers) <= 4
            && nMETermThreshold >= -1;
    }
};

// Codec objects carry vector data: they come 16-byte aligned from posix_memalign,
// also through the deleting destructors of the interfaces.
struct CAligned16 {
    static void* operator new(std::size_t size);
    static void operator delete(void* p) noexcept;
};

class IFEncoder : public CAligned16 {
public:
    virtual ~IFEncoder() = default;                                                  // slots 0, 1
    virtual int Init(const SEncAdvancedParam* param) = 0;                            // 2
    virtual int Init(int level, int width, int height, void* user, PFNOutput output,
                     EPacketType packetType) = 0;                                    // 3
    virtual void setQP(int qp) = 0;                                                  // 4
    virtual void getEncPerfParams(SEncPerfParams& out) const = 0;                   // 5
    virtual bool setEncPerfParams(const SEncPerfParams& params) = 0;                 // 6
    virtual bool setEncoderPerformLevel(unsigned level) = 0;                         // 7
    virtual void setPFrameNum(int frames) = 0;                                       // 8
    virtual void updateTargetBitrate(int bitrate, int bufferBits) = 0;               // 9
    virtual int encodeFrame(const unsigned char* Y, const unsigned char* U, const unsigned char* V,
                            unsigned frameNumber, bool forceIDR) = 0;                // 10
    virtual int setSize(unsigned width, unsigned height) = 0;                        // 11
    virtual double calcFrameSNR(const unsigned char* a, int strideA, const unsigned char* b,
                                int strideB, int width, int height) const = 0;       // 12
};

class IFDecoder : public CAligned16 {
public:
    virtual ~IFDecoder() = default;                                                  // slots 0, 1
    virtual int Init(void* user, PFNDecFrame callback, EPacketType packetType) = 0;  // 2
    virtual int DecodePacket(unsigned char* data, int length) = 0;                   // 3
    virtual void SetConcealmentMode(bool on) = 0;                                    // 4
    virtual void PacketLostEvent() = 0;                                              // 5
};

// Entry functions. The encoder and decoder objects behind the create entries are
// defined with the encoder and decoder themselves.
int IFEncoderCreate(IFEncoder** out);
int IFDecoderCreate(IFDecoder** out);

} // namespace com::morvane::h264

int H264EncInitSimple(com::morvane::h264::IFEncoder** out, unsigned level, int width, int height,
                      void* user, com::morvane::h264::PFNOutput output,
                      com::morvane::h264::EPacketType packetType);
int H264EncEncodeFrame(com::morvane::h264::IFEncoder* encoder, const unsigned char* Y,
                       const unsigned char* U, const unsigned char* V, unsigned frameNumber,
                       bool forceIDR);
int H264DecInit(com::morvane::h264::IFDecoder** out, void* user,
                com::morvane::h264::PFNDecFrame callback, com::morvane::h264::EPacketType packetType);
int H264DecDecodePacket(com::morvane::h264::IFDecoder* decoder, unsigned char* data, int length);
void H264DecRelease(com::morvane::h264::IFDecoder** handle);

namespace com::morvane::h264 {

// The guard at every entry and interface operation: a codec error becomes its code,
// exhausted memory 0x1000, and nothing escapes. Any other exception can only come
// from the standard library's allocation paths (length errors of containers), so it
// is reported as exhausted memory too.
template <class F>
int codecGuard(F&& body) noexcept
{
    try {
        return body();
    } catch (const H264Exception& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return err::OutOfMemory;
    } catch (...) {
        return err::OutOfMemory;
    }
}

} // namespace com::morvane::h264
