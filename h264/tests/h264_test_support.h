#pragma once

// Shared by the h264 suites: the error code a call throws, table checksums, and
// a macroblock at the picture's corner with a reader over hand-written bits.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CAnalyzerCAVLC.h"
#include "CMBMapAndHistory.h"
#include "CNALReader.h"
#include "CParamCenter.h"
#include "CavlcWalkTables.h"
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

// Every unit an encoder callback delivers, in order; the end-of-frame call (null, 0)
// adds nothing.
struct UnitSink {
    std::vector<testkit::Bytes> units;
    static bool receive(void* user, const unsigned char* data, int length)
    {
        if (data != nullptr)
            static_cast<UnitSink*>(user)->units.emplace_back(data, data + length);
        return true;
    }
};

// Walks a CAVLC walk table bit by bit over a string of '0' and '1'; returns the
// symbol (-1 outside the table, -2 when the string ends first) and the bits used.
inline std::pair<int, int> walk(const uint8_t* table, int width, int rows, const std::string& bits)
{
    unsigned state = 0;
    for (int d = 0; d < rows && d < static_cast<int>(bits.size()); ++d) {
        state = ((state << 1) | (bits[static_cast<std::size_t>(d)] == '1' ? 1u : 0u)) & 0xFF;
        if (state >= static_cast<unsigned>(width))
            return {-1, d + 1};
        const uint8_t e = table[d * width + static_cast<int>(state)];
        if (e != kWalkMore)
            return {e, d + 1};
    }
    return {-2, static_cast<int>(bits.size())};
}

} // namespace com::morvane::h264::tests
