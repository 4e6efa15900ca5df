#pragma once

// The encoder behind IFEncoder: its configuration, picture store and slice bands,
// and the frame loop that turns each encodeFrame call into one IDR or P picture
// (with SPS and PPS before selected IDR pictures) and an end-of-frame signal.
//
// One caller thread at a time. The bands of 1 and up run on threads of their own
// between the wake and completion signals of a picture; every output callback
// runs on the caller's thread.

#include <cstdint>
#include <memory>
#include <semaphore>

#include "CParamCenterEnc.h"
#include "IFCodec.h"

namespace com::morvane::h264 {

class CPicManager;
class CRateCtrl;
struct CEncThread;

class alignas(16) CEncoder : public IFEncoder {
public:
    // The temporal-layer pattern of P pictures: layer step and reference choice by
    // layer count (2..4) and position mod 8.
    static const int8_t LayerStep_[3][8];
    static const int8_t RefChoice_[3][8];

    CEncoder();
    ~CEncoder() override;

    int Init(const SEncAdvancedParam* param) override;
    int Init(int level, int width, int height, void* user, PFNOutput output, EPacketType packetType) override;
    void setQP(int qp) override;
    void getEncPerfParams(SEncPerfParams& out) const override;
    bool setEncPerfParams(const SEncPerfParams& params) override;
    bool setEncoderPerformLevel(unsigned level) override;
    void setPFrameNum(int frames) override;
    void updateTargetBitrate(int bitrate, int bufferBits) override;
    int encodeFrame(const unsigned char* Y, const unsigned char* U, const unsigned char* V, unsigned frameNumber,
                    bool forceIDR) override;
    int setSize(unsigned width, unsigned height) override;
    double calcFrameSNR(const unsigned char* a, int strideA, const unsigned char* b, int strideB, int width,
                        int height) const override;

    // Read by tests: the configuration as completed, the band split and counters.
    const CParamCenterEnc& params() const { return m_params; }
    int bandCount() const { return m_workerCount; }
    int bandRows(int band) const;
    bool initialised() const { return m_initialised; }
    const CRateCtrl* rateCtrl() const { return m_rateCtrl; }

private:
    int initCommon();
    // Frees workers, picture store, rate controller and the padded buffer.
    void release();
    void buildWorkers();
    // The rate controller when the parameters ask for one, initialised from them.
    void makeRateCtrl();
    // After a change of the GOP length from oldLength: the rate controller's P
    // pictures and budget follow.
    void moveGOP(int oldLength);
    void splitBands(int& bands, int& rowsPerBand) const;
    void codePicture(const unsigned char* Y, const unsigned char* U, const unsigned char* V, unsigned frameNumber);
    // The planes the bands read: the caller's, or the padded copy.
    void preparePlanes(const unsigned char* Y, const unsigned char* U, const unsigned char* V);
    // Hands changed mode switches, search range and constrained intra to every band.
    void updateWorkers();

    CParamCenterEnc m_params;
    unsigned char* m_paddedBlock = nullptr;
    std::size_t m_paddedSize = 0;
    const unsigned char* m_planes[3] = {};
    int m_refChoice = 0;
    CRateCtrl* m_rateCtrl = nullptr;
    CPicManager* m_picManager = nullptr;
    int m_idrCounter = 0;
    int m_gopPos = 0;
    int m_layerPos = 0;
    int m_gopLength = 1;
    int m_intraMBs = 0;
    int m_skippedMBs = 0;
    int m_picKind = 0;  // 2 IDR, 0 P
    int m_prevPoc = 0;
    CEncThread** m_workers = nullptr;
    int m_workerCount = 0;
    std::counting_semaphore<> m_done{0};
    uint16_t m_rtpSeq = 0;
    bool m_restart = false;
    bool m_initialised = false;
};

} // namespace com::morvane::h264
