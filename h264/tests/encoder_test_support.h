#pragma once

// Shared by the encoder suites: content made once per test program, an encoder run
// over it with every call recorded, and the slice headers and macroblock QPs of the
// recorded stream as our parser reads them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CEncoder.h"
#include "H264EncodeRecorder.h"
#include "H264ParseDriver.h"
#include "H264Streams.h"

namespace com::morvane::h264::tests {

// Raw I420 frames of a lavfi content at a size, made once per program.
inline const testkit::Bytes& content(const std::string& source, int width, int height, int frames)
{
    testkit::StreamRecipe r;
    r.source = source;
    r.width = width;
    r.height = height;
    r.frames = frames;
    return testkit::H264StreamMaker::shared().content(r);
}

inline std::size_t frameBytes(int width, int height)
{
    return static_cast<std::size_t>(width) * height + 2 * static_cast<std::size_t>(width / 2) * (height / 2);
}

// Encodes frame index of yuv (frames of width x height) through encodeFrame.
inline int encodeIndex(IFEncoder& enc, const testkit::Bytes& yuv, int width, int height, int index,
                       bool forceIDR = false, unsigned frameNumber = 0)
{
    const std::size_t fb = frameBytes(width, height);
    const std::size_t count = yuv.size() / fb;
    const unsigned char* y = yuv.data() + (index % count) * fb;
    const unsigned char* u = y + static_cast<std::size_t>(width) * height;
    const unsigned char* v = u + static_cast<std::size_t>(width / 2) * (height / 2);
    return enc.encodeFrame(y, u, v, frameNumber, forceIDR);
}

// The output calls grouped by picture: each group ends at an end-of-frame call.
inline std::vector<std::vector<testkit::Bytes>> unitsByPicture(const testkit::H264EncodeRecorder& rec)
{
    std::vector<std::vector<testkit::Bytes>> out(1);
    for (const auto& call : rec.calls()) {
        if (call.endOfFrame)
            out.emplace_back();
        else
            out.back().push_back(call.data);
    }
    out.pop_back();
    return out;
}

// nal_unit_type of a unit in the recorder's framing (a start code is skipped).
inline int nalType(const testkit::Bytes& unit)
{
    std::size_t i = 0;
    while (i + 1 < unit.size() && unit[i] == 0)
        ++i;
    if (i > 0 && i < unit.size() && unit[i] == 1)
        ++i;
    return i < unit.size() ? unit[i] & 0x1F : -1;
}

inline int nalRefIdc(const testkit::Bytes& unit)
{
    std::size_t i = 0;
    while (i + 1 < unit.size() && unit[i] == 0)
        ++i;
    if (i > 0 && unit[i] == 1)
        ++i;
    return i < unit.size() ? (unit[i] >> 5) & 3 : -1;
}

// Slice headers and macroblocks of a recorded stream as our parser reads them.
struct ParsedSlice {
    int nalType;
    int refIdc;
    uint32_t firstMb;
    uint32_t frameNum;
    uint32_t idrPicId;
    int sliceQP;
    int picture;  // index of the picture (end-of-frame groups) the slice belongs to
};
struct ParsedMacroblock {
    int picture;
    uint32_t mbX, mbY;
    int qp;
};
struct ParsedStream {
    std::vector<ParsedSlice> slices;
    std::vector<ParsedMacroblock> macroblocks;
    int firstError = 0;
};

inline ParsedStream parseRecorded(const testkit::H264EncodeRecorder& rec)
{
    ParsedStream out;
    testkit::H264ParseDriver driver(rec.framing());
    int picture = 0;
    int refIdc = 0;
    driver.onSliceHeader = [&](const CParamCenter& c, const CAnalyzer&) {
        out.slices.push_back({c.IdrPicFlag ? 5 : 1, refIdc, 0, c.frame_num, c.idr_pic_id, c.SliceQPY, picture});
    };
    driver.onMacroblock = [&](const MacroBlock& mb, int qp) {
        out.macroblocks.push_back({picture, mb.pos.mbX, mb.pos.mbY, qp});
    };
    for (const auto& call : rec.calls()) {
        if (call.endOfFrame) {
            ++picture;
            continue;
        }
        refIdc = nalRefIdc(call.data);
        const std::size_t before = driver.slices.size();
        const int code = driver.feed(call.data);
        if (code != 0 && out.firstError == 0)
            out.firstError = code;
        if (driver.slices.size() > before && !out.slices.empty())
            out.slices.back().firstMb = driver.slices.back().firstMb;
    }
    return out;
}

// A configured encoder with a recorder attached.
struct RecordedEncoder {
    explicit RecordedEncoder(EPacketType framing = ePacketNAL, testkit::H264EncodeRecorder::Options o = {})
        : recorder(framing, o)
    {
        param.ePacketType = framing;
        recorder.attach(param);
    }
    int init() { return encoder.Init(&param); }

    SEncAdvancedParam param;
    testkit::H264EncodeRecorder recorder;
    CEncoder encoder;
};

} // namespace com::morvane::h264::tests
