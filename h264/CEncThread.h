#pragma once

// One horizontal band of whole macroblock rows of every picture, coded slice by
// slice. Band 0 runs on the encoder's caller thread; every other band owns a
// thread that the encoder wakes once per picture through the band's semaphore and
// that signals the encoder's completion semaphore when the band is coded.
//
// Threads: init, reinit and release run on the encoder's thread while no band
// codes. Between the wake and the completion signal the band's thread alone
// touches the band's members; the encoder reads them (statistics, collected NAL
// units, errorCode) only after the completion signal, which orders the accesses.
// Shared with the other bands, read only while they code: the parameter centre and
// the picture store; the deblocking filter and the current picture are written by
// each band in its own rows.

#include <cstdint>
#include <memory>
#include <semaphore>
#include <thread>

#include "IFCodec.h"
#include "MacroBlock.h"

namespace com::morvane::h264 {

class CMBMapAndHistory;
class CMCEnc;
class CNALWriter;
class CParamCenterEnc;
class CPicManager;
class CRateCtrl;
class CSyntaxGen;

struct alignas(16) CEncThread : public CAligned16 {
    // Lambda without rate control, by QP.
    static const uint8_t nQP2Quant_[52];

    CEncThread();
    ~CEncThread();
    CEncThread(const CEncThread&) = delete;
    CEncThread& operator=(const CEncThread&) = delete;

    // Builds the band's objects and, for bands 1 and up, starts its thread; 0x2000 for
    // an unsupported framing, 0x1000 when memory, a semaphore or the thread is missing.
    void init(int index, CParamCenterEnc* params, CPicManager* picManager, std::counting_semaphore<>* done,
              int rows, int widthMbs, CRateCtrl* rateCtrl);
    // Codes the band for the current picture; first: band 0 (its first slice opens the
    // access unit).
    void encode_slice(bool first);
    // Thread body of bands 1 and up.
    void encodeSlice_N();
    void encodeMB();
    // After a size change: new map, motion estimation and NAL writer for the new size,
    // at the band split given.
    void reinit(int rows, int firstMb, int widthMbs);
    // Encoder thread, after a failed picture: a new NAL writer, so that nothing the
    // band collected for that picture is sent with the next.
    void resetWriter();
    // Stops the thread and frees the band's objects.
    void release();

    // Encoder thread: the per-picture set-up of a band (slice number, position).
    void preparePicture(bool idr, int timestamp);
    // Encoder thread: wakes a band of 1 and up to code the current picture.
    void wake(bool idr, int timestamp);

    MacroBlock macroblock;
    int mbX = 0;
    int mbY = 0;
    int mbAddr = 0;
    int bandSliceNum = 0;
    int previousQP = -1;     // QPY of the previous macroblock of the slice (QPY,PRED)
    bool lastIDR = false;
    CParamCenterEnc* params = nullptr;
    CRateCtrl* rateCtrl = nullptr;
    CMCEnc* me = nullptr;
    CMBMapAndHistory* mbMap = nullptr;
    CPicManager* picManager = nullptr;
    std::thread thread;
    std::unique_ptr<std::counting_semaphore<>> wakeSem;
    std::counting_semaphore<>* doneSem = nullptr;
    int command = 0;         // 1 encode a picture, 2 quit
    int bandIndex = 0;
    int timestamp = 0;
    int widthMbs = 0;
    int firstMb = 0;
    int sliceQP = 0;
    int sliceBits = 0;
    bool idr = false;
    CNALWriter* nalWriter = nullptr;
    CSyntaxGen* syntax = nullptr;
    int rows = 0;
    int skippedMBs = 0;
    int intraMBs = 0;
    int sliceBytes = 0;
    bool lastBand = false;
    // The picture QP the encoder chose, and the code of an error that ended the
    // band's last picture (0 when none).
    int pictureQP = 0;
    int errorCode = 0;

private:
    void freeObjects();
    // mb_type as the type index from the decision and the coded pattern.
    int completeMBType(int mode);
    void startSlice(int qp, bool bandStart);
};

} // namespace com::morvane::h264
