// Damaged streams: seeded bit flips, truncated units, dropped slices, pictures and
// parameter sets never crash or leak (ASan, UBSan), every result is one of the
// codec's codes, a picture that lost a slice reports damage, and from the first
// intact IDR picture after the damage the output is ffmpeg's of the intact stream.
// KMO_H264_MUTATIONS raises the number of variants (1,000 by default).

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "H264DecodeOracle.h"
#include "H264Exception.h"
#include "H264Mutator.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

const std::set<int>& codecCodes()
{
    static const std::set<int> codes = {
        0, err::OutOfMemory, err::InvalidConfig, err::SliceGroups, err::InitQP, err::PicWidth, err::PicHeight,
        err::ChromaFormat, err::PPSId, err::Profile, err::CabacInitIdc, err::SliceTypeSPSI, err::RefCount,
        err::SliceQP, err::ModificationIdc, err::MarkingOp, err::Deblocking, err::ProfileTool, err::Cropping,
        err::DecoderState, err::Syntax, err::NeedIDR, err::FirstMb, err::ReorderMissing, err::MbType,
        err::CodedBlockPattern, err::RefIdxL0, err::RefIdxL1, err::SubMbType, err::MbTypeSlice,
        err::IntraModeUnavailable, err::LevelPrefix, err::IntraChromaPredMode, err::SkipRun, err::NalUnitType,
        err::ParamSetId, err::ParamSetLength, err::MissingParamSet, err::ConcealmentPending,
    };
    return codes;
}

int typeOf(const Bytes& u) { return u.empty() ? -1 : u[0] & 0x1f; }
bool startsPicture(const Bytes& u) { return (typeOf(u) == 1 || typeOf(u) == 5) && u.size() > 1 && (u[1] & 0x80); }

struct Stream {
    std::vector<Bytes> units;
    std::vector<std::string> md5;  // ffmpeg's frames of the intact stream
};

TEST(DecoderRobustness, DamagedStreamsStayWithinTheCodesAndRecoverAtTheNextIdr)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    H264StreamMaker maker;
    // Small pictures, an IDR picture every 4, each with its parameter sets again (x264 writes them before every IDR picture of a raw stream).
    const StreamRecipe recipes[] = {
        {"testsrc2", 96, 64, 8, "--profile baseline --keyint 4 --slices 3"},
        {"mandelbrot", 96, 64, 8, "--profile main --keyint 4 --bframes 1 --slices 2"},
        {"testsrc2", 96, 64, 8, "--profile high --no-cabac --keyint 4 --weightp 2"},
    };
    std::vector<Stream> streams;
    for (const StreamRecipe& r : recipes) {
        const std::string path = maker.make(r);
        ASSERT_FALSE(path.empty()) << maker.lastError();
        Stream s{packetsForFraming(path, ePacketNAL), ffmpegFrameMd5(path)};
        ASSERT_EQ(s.md5.size(), 8u);
        const DecodeRun intact = decodeStream(s.units, ePacketNAL);
        ASSERT_EQ(intact.frames.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i)
            ASSERT_EQ(intact.frames[i].md5, s.md5[i]) << r.x264Options << " frame " << i;
        streams.push_back(std::move(s));
    }
    const char* env = std::getenv("KMO_H264_MUTATIONS");
    const int variants = env != nullptr ? std::atoi(env) : 1000;
    int recoveries = 0;
    int damageReports = 0;
    for (int seed = 0; seed < variants; ++seed) {
        const Stream& s = streams[static_cast<std::size_t>(seed) % streams.size()];
        Mutation m;
        const std::vector<Bytes> damaged = mutateStream(s.units, static_cast<uint32_t>(seed), &m);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + m.describe());
        const DecodeRun run = decodeStream(damaged, ePacketNAL, false, seed % 2 == 1);
        for (int c : run.codes)
            ASSERT_TRUE(codecCodes().count(c)) << "code " << c;
        // A picture that lost a middle slice is concealed and reports it. (One that
        // lost its last slice before the parameter sets of an IDR picture is abandoned
        // by them, as every picture a parameter set interrupts.)
        const std::size_t next = m.firstUnit + 1;
        const bool middle = next < s.units.size() && (typeOf(s.units[next]) == 1 || typeOf(s.units[next]) == 5)
                            && !startsPicture(s.units[next]);
        if (m.kind == Mutation::DropSlice && !startsPicture(s.units[m.firstUnit]) && middle) {
            bool reported = false;
            for (const DecodedFrame& f : run.frames)
                reported |= f.status >= 1;
            EXPECT_TRUE(reported);
            damageReports += reported;
        }
        // The first IDR picture whose parameter sets and slices all follow the damage.
        std::size_t idr = s.units.size();
        for (std::size_t i = m.lastUnit + 1; i < s.units.size(); ++i) {
            if (typeOf(s.units[i]) == 7 && i + 2 < s.units.size() && typeOf(s.units[i + 2]) == 5) {
                idr = i + 2;
                break;
            }
        }
        if (idr == s.units.size())
            continue;
        std::size_t tail = 0;
        for (std::size_t i = idr; i < s.units.size(); ++i)
            tail += startsPicture(s.units[i]);
        ASSERT_GE(run.frames.size(), tail);
        for (std::size_t k = 0; k < tail; ++k)
            ASSERT_EQ(run.frames[run.frames.size() - tail + k].md5, s.md5[s.md5.size() - tail + k]) << "frame " << k;
        ++recoveries;
    }
    // The checks above ran on real cases, not on none.
    EXPECT_GT(recoveries, variants / 4);
    EXPECT_GT(damageReports, 0);
}

} // namespace
