// Every CAVLC slice of the corpus parses to its last macroblock: no error, the
// macroblock count reaching the next slice's first_mb_in_slice or the picture end,
// and more_rbsp_data() false right after the last macroblock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "H264ParseDriver.h"
#include "H264Streams.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// Every slice of the Annex B file uses the given entropy coding and parses without
// error to its last macroblock and its stop bit.
void expectSlicesParseToTheirEnd(const std::string& path, bool cabac)
{
    H264ParseDriver driver(ePacketAnnexB);
    for (const Bytes& p : splitAnnexB(readBinaryFile(path)))
        ASSERT_EQ(driver.feed(p), 0);
    const std::vector<SliceReport>& s = driver.slices;
    ASSERT_FALSE(s.empty());
    for (std::size_t i = 0; i < s.size(); ++i) {
        ASSERT_EQ(s[i].cabac, cabac);
        const bool continues = i + 1 < s.size() && s[i + 1].firstMb > s[i].firstMb;
        const uint32_t end = continues ? s[i + 1].firstMb : s[i].picSizeInMbs;
        EXPECT_EQ(s[i].code, 0) << "slice " << i;
        EXPECT_EQ(static_cast<uint32_t>(s[i].macroblocks), end - s[i].firstMb) << "slice " << i;
        EXPECT_TRUE(s[i].endedAtStopBit) << "slice " << i;
    }
}

} // namespace

TEST(CorpusParse, CabacSlicesParseToTheirEnd)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    H264StreamMaker maker;
    std::vector<CorpusEntry> corpus;
    for (const CorpusEntry& e : x264Corpus()) {
        const std::string& o = e.recipe.x264Options;
        if (o.find("--no-cabac") == std::string::npos && o.find("baseline") == std::string::npos)
            corpus.push_back(e);
    }
    for (const CorpusEntry& entry : corpus) {
        SCOPED_TRACE(entry.name);
        const std::string path = maker.make(entry.recipe);
        ASSERT_FALSE(path.empty()) << maker.lastError();
        expectSlicesParseToTheirEnd(path, true);
        if (HasFatalFailure())
            return;
    }
}

TEST(CorpusParse, CavlcSlicesParseToTheirEnd)
{
    if (!H264StreamMaker::toolsAvailable())
        GTEST_FAIL() << "ffmpeg and x264 are needed (scripts/test installs them)";
    H264StreamMaker maker;
    std::vector<std::pair<CorpusEntry, bool>> corpus;
    for (const CorpusEntry& e : x264Corpus()) {
        const std::string& o = e.recipe.x264Options;
        if (o.find("--no-cabac") != std::string::npos || o.find("baseline") != std::string::npos)
            corpus.emplace_back(e, false);
    }
    for (const CorpusEntry& e : openh264Corpus())
        corpus.emplace_back(e, true);
    ASSERT_GE(corpus.size(), 8u);

    for (const auto& [entry, openh264] : corpus) {
        SCOPED_TRACE(entry.name);
        const std::string path = openh264 ? maker.makeOpenH264(entry.recipe) : maker.make(entry.recipe);
        ASSERT_FALSE(path.empty()) << maker.lastError();
        expectSlicesParseToTheirEnd(path, false);
        if (HasFatalFailure())
            return;
    }
}
