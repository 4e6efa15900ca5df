// The rate meter against hand-made callback sequences: it must call out a skip
// the buffer did not ask for, a picture coded over a full buffer, units sent for a
// skipped picture and frame bits the units do not hold, and follow restarts and
// new targets as the encoder does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "H264RateMeter.h"

using namespace com::morvane::h264;
using namespace com::morvane::h264::testkit;

namespace {

// 250 kbit/s at 25 fps: frame budget 10000 bits; a buffer of 15000.
struct Fixture {
    Fixture()
    {
        param.nBitrate = 250000;
        param.dFrameRate = 25.0;
        param.nBufferBits = 15000;
        param.pfnOutput = &Fixture::forwarded;
        param.pUserData = this;
        meter.attach(param);
    }
    // A coded picture: one slice unit of bytes (a start code and an IDR slice
    // header byte), its description claiming claimedBits, the end of frame.
    void coded(int bytes, int claimedBits)
    {
        std::vector<unsigned char> unit(static_cast<std::size_t>(bytes), 0x11);
        unit[0] = 0;
        unit[1] = 0;
        unit[2] = 1;
        unit[3] = 0x65;
        param.pfnOutput(param.pUserData, unit.data(), bytes);
        SFrameInfo info;
        info.frameType = 2;
        info.frameBits = claimedBits;
        param.pfnFrameInfo(param.pUserData, &info);
        param.pfnOutput(param.pUserData, nullptr, 0);
    }
    void skipped(bool withUnit = false)
    {
        if (withUnit) {
            const unsigned char unit[] = {0, 0, 1, 0x41, 0x9a};
            param.pfnOutput(param.pUserData, unit, 5);
        }
        param.pfnOutput(param.pUserData, nullptr, 0);
    }
    static bool forwarded(void* user, const unsigned char*, int)
    {
        ++static_cast<Fixture*>(user)->calls;
        return true;
    }

    SEncAdvancedParam param;
    H264RateMeter meter;
    int calls = 0;
};

} // namespace

TEST(KitRateMeter, FollowsTheBufferAndCallsOutEveryWrongDecision)
{
    const struct {
        const char* name;
        std::vector<int> pictures;  // bytes of a coded picture, 0 for a skipped one
        std::size_t faults;
        long long fullness;
    } cases[] = {
        // 30000 bits: fullness 20000 > 15000, so the next is skipped: -> 10000.
        {"skip when over", {3750, 0, 1250}, 0, 10000},
        {"coded over a full buffer", {3750, 1250}, 1, 20000},
        {"skipped without need", {1250, 0}, 1, 0},
        {"fullness never below 0", {100, 100, 0}, 1, 0},
        {"exactly at the buffer is coded", {3125, 1250}, 0, 15000},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (int bytes : c.pictures) {
            if (bytes == 0)
                f.skipped();
            else
                f.coded(bytes, 8 * bytes);
        }
        EXPECT_EQ(f.meter.faults().size(), c.faults) << c.name;
        EXPECT_EQ(f.meter.fullness(), c.fullness) << c.name;
        EXPECT_EQ(f.meter.pictures().size(), c.pictures.size()) << c.name;
        // Every call reached the callback behind the meter.
        EXPECT_GE(f.calls, static_cast<int>(c.pictures.size())) << c.name;
    }
}

TEST(KitRateMeter, CallsOutUnitsOfASkippedPictureAndWrongFrameBits)
{
    Fixture f;
    f.coded(4000, 32000);
    f.skipped(true);  // due, but a unit came
    f.coded(1000, 8000 + 8);
    ASSERT_EQ(f.meter.faults().size(), 2u);
    EXPECT_NE(f.meter.faults()[0].find("units were sent"), std::string::npos);
    EXPECT_NE(f.meter.faults()[1].find("frame bits"), std::string::npos);
}

TEST(KitRateMeter, RestartsAndNewTargets)
{
    Fixture f;
    f.coded(3750, 30000);  // fullness 20000
    // A forced IDR request on a skipped call lapses: the fullness goes on.
    f.meter.restartWithNextPicture(true);
    f.skipped();  // 10000
    f.coded(2500, 20000);  // 20000, same run
    EXPECT_EQ(f.meter.pictures().back().run, 0);
    // A restart that waits for the next coded picture: the skip is still decided on
    // the old fullness, then the run starts at 0.
    f.meter.restartWithNextPicture(false);
    f.skipped();  // 10000
    f.coded(1875, 15000);  // new run: 0 + 15000 - 10000
    EXPECT_EQ(f.meter.pictures().back().run, 1);
    EXPECT_EQ(f.meter.fullness(), 5000);
    // A new target keeps the fullness and drains by the new budget.
    f.meter.newTarget(500000, 30000);
    f.coded(5000, 40000);  // 5000 + 40000 - 20000
    EXPECT_EQ(f.meter.fullness(), 25000);
    EXPECT_EQ(f.meter.pictures().back().run, 2);
    EXPECT_EQ(f.meter.runPictures(), 1);
    EXPECT_EQ(f.meter.bitsFrom(5), 40000);
    EXPECT_TRUE(f.meter.faults().empty()) << f.meter.faults()[0];
}
