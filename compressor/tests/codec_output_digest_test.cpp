// The exact bytes both screen codecs send for a scripted desktop session, and
// the picture the conference viewer draws from them, held as digests. A
// change meant only to make the codecs faster must leave every one of them as
// it is: a different palette order, index, colour cut, block choice, header
// or picture byte shows up here even where a round trip would still look
// right to a viewer.
//
// The digests belong to Debian 12's zlib, libpng, giflib and libjpeg-turbo:
// another version of one of them may produce other (equally valid) bytes, and
// then the digests are measured again with the codecs unchanged.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>

#include "screen_pair.h"

namespace kmo_test {

namespace {

// FNV-1a, 64 bits: enough to tell two byte streams apart here.
struct Digest {
    uint64_t value = 0xCBF29CE484222325ull;
    void add(const unsigned char* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            value ^= p[i];
            value *= 0x100000001B3ull;
        }
    }
    void add(const Bytes& b)
    {
        const uint32_t n = static_cast<uint32_t>(b.size());
        add(reinterpret_cast<const unsigned char*>(&n), 4);
        add(b.data(), b.size());
    }
    void add(const std::string& s) { add(Bytes(s.begin(), s.end())); }
    std::string hex() const
    {
        char text[24];
        std::snprintf(text, sizeof text, "%016" PRIx64, value);
        return text;
    }
};

struct ConferenceCase {
    int width, height;
    uint32_t seed;
    int mode;
    // Entry names and 56-byte headers (the codec's decisions), then every byte
    // sent, then the viewer's picture at the end.
    const char* decisions;
    const char* bytes;
    const char* picture;
};

// A session: the first full step, scripted changes, a change in every block of
// one row, a switch to the second monitor and back, a colour-mode change and a
// new video, each followed by send steps.
struct ConferenceRun {
    Digest decisions, bytes, picture;
    // Pictures sent by type (1 JPEG, 2 GIF, 4 PNG) and base or overlay, so that
    // the digests are known to cover every kind of block picture.
    std::map<std::pair<int, bool>, int> kinds;
    int overlaysOverJpeg = 0;
};

ConferenceRun runConference(const ConferenceCase& c)
{
    ConferencePair pair(c.width, c.height, c.seed, c.mode);
    ConferenceRun run;
    std::map<std::pair<int, int>, int> baseType;
    auto take = [&] {
        for (const auto& [name, value] : pair.step()) {
            run.decisions.add(name);
            run.bytes.add(name);
            run.bytes.add(value);
            if (name.rfind("IMG:", 0) == 0) {
                run.decisions.add(Bytes(value.begin(), value.begin() + std::min<size_t>(56, value.size())));
                const FEngineConferenceHeader h = conferenceHeaderOf(value);
                ++run.kinds[{h.pictureType, h.pictureIndex > 0}];
                const std::pair<int, int> cell(h.block.left, h.block.top);
                if (h.pictureIndex == 0)
                    baseType[cell] = h.pictureType;
                else if (baseType[cell] == 1)
                    ++run.overlaysOverJpeg;
            } else
                run.decisions.add(value);
        }
    };
    take();
    for (int i = 0; i < 24; ++i) {
        pair.grabberImpl->step();
        if (i % 3 == 0)
            pair.grabberImpl->step();
        take();
        pair.now += 5000;  // thumbnails at most every 12 s
    }
    for (int x = 0; x < c.width; x += 97)
        pair.grabberImpl->fillRect(FWinRect(x, 300, x + 40, 330), 0x00102030u + static_cast<uint32_t>(x));
    take();
    pair.compressor.setMonitorByExternalId(2);
    take();
    pair.grabberImpl->step();
    take();
    pair.compressor.setMonitorByExternalId(1);
    take();
    pair.compressor.ColorMode(static_cast<FEngineImageColorMode>(c.mode == 32 ? 16 : 32));
    pair.grabberImpl->step();
    take();
    pair.compressor.ColorMode(static_cast<FEngineImageColorMode>(c.mode));
    take();
    for (int i = 0; i < 8; ++i) {
        pair.grabberImpl->step();
        take();
    }
    pair.compressor.BeginNewVideo(-1);
    take();
    const std::vector<uint32_t> drawn = pair.rendererImpl->picture();
    run.picture.add(reinterpret_cast<const unsigned char*>(drawn.data()), drawn.size() * 4);
    return run;
}

}  // namespace

TEST(CodecOutputDigest, ConferenceSessionsSendTheSameBytes)
{
    const ConferenceCase cases[] = {
        {1366, 768, 11, 32, "d01d4cbde4fda130", "ee1e4b1ffa65069f", "42fd051aa0c19f7f"},
        {1366, 768, 12, 16, "e9279c0640a17a1e", "4f20779f9f70d9bd", "2ad51ad49ee70a2c"},
        {1366, 768, 13, 8, "3b40b4cc4e0a0d93", "d4064285b4bd46e0", "4392624b3368299e"},
        {1920, 1080, 14, 16, "8d2875d3e9e069c4", "458dc53bc375e6ce", "b6266bb246ea1ddb"},
    };
    for (const ConferenceCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " mode " + std::to_string(c.mode));
        const ConferenceRun run = runConference(c);
        EXPECT_EQ(run.decisions.hex(), c.decisions);
        EXPECT_EQ(run.bytes.hex(), c.bytes);
        EXPECT_EQ(run.picture.hex(), c.picture);
        const auto has = [&](int type, bool overlay) { return run.kinds.count({type, overlay}) > 0; };
        if (c.mode == 32) {
            EXPECT_TRUE(has(4, false) && has(4, true));
        } else {
            EXPECT_TRUE(has(1, false) && has(2, false) && has(2, true));
            EXPECT_GT(run.overlaysOverJpeg, 0);
        }
    }
}

TEST(CodecOutputDigest, SimpleCodecSessionSendsTheSameBytes)
{
    FRef<ScriptedGrabber> grabber(new ScriptedGrabber(1366, 768, 21));
    FEngineSimpleCompressor c{FRef<FEngineImageGrabber>(grabber), FRef<FClipboardSplitterManager>()};
    Digest d;
    int firstVideo = 0;
    for (int i = 0; i < 30; ++i) {
        if (i == 12)
            c.BeginNewVideo(c.videoId());
        if (i == 20)
            c.setMonitorByExternalId(2);
        Bytes payload = bytesOf(c.GetNextFrame());
        // Video ids come from a process-wide counter: held relative to the first.
        for (size_t at = 0; at + FEngineDataHeader::kSize <= payload.size();) {
            FEngineDataHeader h;
            h.read(&payload[at]);
            if (firstVideo == 0)
                firstVideo = h.videoId;
            fWriteLE32(&payload[at + 8], h.videoId - firstVideo);
            ASSERT_GE(h.totalSize, FEngineDataHeader::kSize);
            at += static_cast<size_t>(h.totalSize);
        }
        d.add(payload);
        grabber->step();
    }
    EXPECT_EQ(d.hex(), "b370cf3661f84b52");
}

}  // namespace kmo_test
