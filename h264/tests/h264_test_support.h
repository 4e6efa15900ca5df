#pragma once

// Shared by the h264 suites: the error code a call throws, table checksums, and
// a macroblock at the picture's corner with a reader over hand-written bits.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "CAnalyzerCAVLC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "H264BitWriter.h"
#include "H264Exception.h"
#include "MacroBlock.h"

namespace com::morvane::h264::tests {

// The code of the H264Exception f throws; 0 when it returns.
inline int codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const H264Exception& e) {
        return e.code();
    }
    return 0;
}

// FNV-1a over a table's bytes.
template <class T>
uint32_t checksum(const T& table)
{
    uint32_t h = 2166136261u;
    const auto* p = reinterpret_cast<const unsigned char*>(&table);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Sets the map up for the picture center describes and makes mb its top-left
// macroblock, the first of slice 0.
inline void placeAtCorner(CParamCenter& center, CMBMapAndHistory& map, MacroBlock& mb)
{
    map.init(&center);
    map.reset();
    mb.pos = {0, 0, 0};
    mb.sliceNum = 0;
    map.determineLumaHistory(&mb);
}

// Starts reader on a non-reference slice NAL unit holding rbsp; data keeps its bytes.
inline void startOnSlice(CNALReader& reader, testkit::Bytes& data, const testkit::Bytes& rbsp)
{
    data = testkit::nalUnit(0, 1, rbsp);
    reader.startNALU(data.data(), data.size());
}

// One macroblock of a CAVLC slice and a reader over hand-written bits.
class CavlcMacroblockTest : public ::testing::Test {
protected:
    // What f writes, then 32 one bits (room behind it, and a marker of where
    // reading stopped), then the trailing bits.
    void write(const std::function<void(testkit::H264BitWriter&)>& f)
    {
        testkit::H264BitWriter w;
        f(w);
        w.u(32, 0xFFFFFFFF).trailing();
        startOnSlice(reader, data, w.bytes());
    }

    CParamCenter center;
    CMBMapAndHistory map;
    MacroBlock mb;
    CNALReader reader;
    CAnalyzerCAVLC cavlc{&center, &reader, &map, &mb};
    testkit::Bytes data;
};

} // namespace com::morvane::h264::tests
