// The encoder on arbitrary configurations and pictures. Input: the fields of one
// SEncAdvancedParam record, each taken whole from the bytes (so any int, double or
// flag, with the size drawn from -1..64 on each axis), a forceIDR flag per picture,
// then the samples of three pictures (the bytes left, repeated as needed). Init may
// refuse the record; an accepted one (CAVLC or CABAC, any band count, framing 0, 1 or
// 2) codes its three pictures without a crash or a sanitizer report, and its stream,
// fed to our decoder call by call (RTP packets through its depacketizer) with every
// end-of-frame signal as a flush, decodes to exactly the encoder's reconstructions.
// With rate control a picture may be skipped: it then sends only the end-of-frame call
// and is not described. The one refusal accepted from the decoder is its bound on the
// fragments of one unit, which tiny RTP packets of a large slice pass.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "H264DecodeOracle.h"
#include "H264EncodeRecorder.h"
#include "H264Exception.h"
#include "IFCodec.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

SEncAdvancedParam record(FuzzedDataProvider& in)
{
    SEncAdvancedParam p;
    p.nWidth = in.ConsumeIntegralInRange(-1, 64);
    p.nHeight = in.ConsumeIntegralInRange(-1, 64);
    p.nParamSetPeriod = in.ConsumeIntegral<int>();
    p.nPFrameNum = in.ConsumeIntegral<int>();
    p.bExtOptions = in.ConsumeIntegral<int>();
    p.nThreadNum = in.ConsumeIntegral<int>();
    p.nQPRegionNum = in.ConsumeIntegral<int>();
    p.dFrameRate = in.ConsumeFloatingPoint<double>();
    p.nBufferBits = in.ConsumeIntegral<int>();
    p.nQP = in.ConsumeIntegral<int>();
    p.nBitrate = in.ConsumeIntegral<int>();
    p.nSearchRange = in.ConsumeIntegral<int>();
    p.nRefFrameNum = in.ConsumeIntegral<uint16_t>();
    for (bool& b : p.abMBModes)
        b = in.ConsumeBool();
    p.nIntra16x16Check = in.ConsumeIntegral<int>();
    p.nIntra4x4Fast = in.ConsumeIntegral<int>();
    p.nIntra16x16Fast = in.ConsumeIntegral<int>();
    p.bRateControl = in.ConsumeIntegral<int>();
    p.nMinQP = in.ConsumeIntegral<int>();
    p.nMaxQP = in.ConsumeIntegral<int>();
    p.bCABAC = in.ConsumeBool();
    p.bTransform8x8 = in.ConsumeBool();
    p.bDeblocking = in.ConsumeBool();
    p.bConstrainedIntra = in.ConsumeBool();
    p.nMaxNALSize = in.ConsumeIntegral<int>();
    p.ePacketType = in.ConsumeIntegral<int>();
    p.nRTPMode = in.ConsumeIntegral<int>();
    p.nRTPPacketSize = in.ConsumeIntegral<int>();
    p.nTemporalLayers = in.ConsumeIntegral<int>();
    p.nIntraThreshold = in.ConsumeIntegral<int>();
    p.nMETermThreshold = in.ConsumeIntegral<int>();
    p.nIQPOffset = in.ConsumeIntegral<int>();
    p.bPerfFlag = in.ConsumeBool();
    p.bConstrainedIntraPred = in.ConsumeBool();
    for (SQPRegion& r : p.aQPRegions) {
        r.firstCol = in.ConsumeIntegral<int>();
        r.firstRow = in.ConsumeIntegral<int>();
        r.endCol = in.ConsumeIntegral<int>();
        r.endRow = in.ConsumeIntegral<int>();
        r.qpDecrement = in.ConsumeIntegral<int>();
    }
    return p;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "h264_encode: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    SEncAdvancedParam param = record(in);
    bool forceIdr[3];
    for (bool& f : forceIdr)
        f = in.ConsumeBool();
    const std::vector<uint8_t> samples = in.ConsumeRemainingBytes<uint8_t>();

    // The recorder decodes in the record's framing.
    const bool decodable = static_cast<unsigned>(param.ePacketType) <= 2u;
    H264EncodeRecorder recorder(decodable ? static_cast<EPacketType>(param.ePacketType) : ePacketNAL,
                                {.decode = decodable, .keepPictures = false});
    recorder.attach(param);
    IFEncoder* encoder = nullptr;
    if (IFEncoderCreate(&encoder) != 0)
        fail("no encoder");
    const int init = encoder->Init(&param);
    if (init != 0) {
        delete encoder;
        return 0;
    }
    // Accepted: the size is even and within 2..64 on both axes.
    const std::size_t lumaSize = std::size_t(param.nWidth) * param.nHeight;
    const std::size_t frameSize = lumaSize * 3 / 2;
    std::vector<unsigned char> picture(frameSize);
    std::size_t next = 0;
    for (int i = 0; i < 3; ++i) {
        for (unsigned char& s : picture) {
            s = samples.empty() ? 128 : samples[next % samples.size()];
            ++next;
        }
        const unsigned char* y = picture.data();
        const int code = encoder->encodeFrame(y, y + lumaSize, y + lumaSize + lumaSize / 4, static_cast<unsigned>(i),
                                              forceIdr[i]);
        if (code != 0)
            fail("picture " + std::to_string(i) + " of an accepted record returned code " + std::to_string(code));
    }
    delete encoder;

    // Each picture ends with one end-of-frame call; a skipped one sends nothing else.
    int ends = 0;
    int skipped = 0;
    bool unitsSinceEnd = false;
    for (const OutputCall& call : recorder.calls()) {
        if (!call.endOfFrame) {
            unitsSinceEnd = true;
            continue;
        }
        ++ends;
        skipped += unitsSinceEnd ? 0 : 1;
        unitsSinceEnd = false;
    }
    if (ends != 3 || unitsSinceEnd)
        fail(std::to_string(ends) + " end-of-frame calls for 3 pictures");
    if (skipped != 0 && param.bRateControl == 0)
        fail("a picture without units at a fixed QP");
    if (recorder.pictures().size() != static_cast<std::size_t>(3 - skipped))
        fail(std::to_string(recorder.pictures().size()) + " pictures described, " + std::to_string(skipped) +
             " skipped");
    if (decodable) {
        const int code = recorder.decoded().firstError();
        if (code == err::RtpTooManyFragments && param.ePacketType == ePacketRTP)
            return 0;
        if (code != 0)
            fail("our decoder returned code " + std::to_string(code));
        const std::string difference = compareMd5Lists(recorder.reconMd5(), recorder.decodedMd5(), "our decoder");
        if (!difference.empty())
            fail(difference);
    }
    return 0;
}
