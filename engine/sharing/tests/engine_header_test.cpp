// The engine header's bytes and its reading from a buffer.

#include <gtest/gtest.h>

#include <vector>

#include "FComSessionEngineDataHeader.h"

using namespace FSpace;

namespace {

TEST(EngineDataHeader, GoldenBytesOfAFrameHeader)
{
    FComSessionEngineDataHeader header;
    // Written as given: append does not compute the length, so 124 goes out although the buffer
    // holds just the 24 header bytes.
    header.iLength = 124;
    header.key = FEngineKey(7, 1, 12);
    header.iType = FComSessionEngineDataHeader::FrameData;
    TFBinary<unsigned char> out;
    ASSERT_TRUE(out.append(header));
    // Six 32-bit fields, lowest byte first: length, the three key numbers, type, parameter.
    // FrameData goes out as 3, and the parameter left unset as 0.
    const std::vector<unsigned char> expected = {124, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0,
                                                 12,  0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(out.Size(), 24);
    EXPECT_EQ(std::vector<unsigned char>(out.Data(), out.Data() + out.Size()), expected);
}

TEST(EngineDataHeader, DeserializeTakesTheHeaderOffOwnedAndViewedBuffers)
{
    // The four 0xFF bytes read as a signed -1, and 0x78 0x56 0x34 0x12 as 0x12345678. The two
    // bytes after the header are the payload that must be left over.
    std::vector<unsigned char> bytes = {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0,    0, 0, 0, 0x78, 0x56, 0x34, 0x12,
                                        2,    0,    0,    0,    9, 0, 0, 0, 0xAB, 0xCD};
    for (const bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned" : "view");
        TFBinary<unsigned char> buffer;
        if (owned) {
            buffer.assign(bytes.data(), static_cast<long>(bytes.size()));
        } else {
            buffer.setData(bytes.data(), static_cast<long>(bytes.size()), false);
        }
        FComSessionEngineDataHeader header;
        ASSERT_TRUE(header.Deserialize(buffer));
        EXPECT_EQ(header.iLength, -1);
        EXPECT_EQ(header.key, FEngineKey(2, 0, 0x12345678));
        EXPECT_EQ(header.iType, 2);
        EXPECT_EQ(header.iParameter, 9);
        ASSERT_EQ(buffer.Size(), 2);
        EXPECT_EQ(buffer.Data()[0], 0xAB);
        EXPECT_EQ(buffer.Data()[1], 0xCD);
        // Taking the header off must not turn a view into an owner, or the buffer would free the
        // vector's memory.
        EXPECT_EQ(buffer.OwnsData(), owned);
    }
}

TEST(EngineDataHeader, TwentyThreeBytesAreNoHeader)
{
    std::vector<unsigned char> bytes(23, 0x11);
    TFBinary<unsigned char> buffer(bytes.data(), 23);
    FComSessionEngineDataHeader header;
    header.iType = 77;
    EXPECT_FALSE(header.Deserialize(buffer));
    // One byte short: the type set beforehand and the buffer's size show that a failed read
    // changes neither.
    EXPECT_EQ(header.iType, 77);
    EXPECT_EQ(buffer.Size(), 23);
    TFBinary<unsigned char> empty;
    EXPECT_FALSE(header.Deserialize(empty));
}

TEST(EngineDataHeader, DefaultKeysTakeSuccessiveInstanceIds)
{
    const FEngineKey a;
    const FEngineKey b;
    // Holds as long as no other default key is made between the two.
    EXPECT_EQ(b.iInstanceId, a.iInstanceId + 1);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(FEngineKey(1, 1, 5) == FEngineKey(1, 0, 5));
    EXPECT_FALSE(FEngineKey(2, 1, 5) == FEngineKey(1, 1, 5));
}

}  // namespace
