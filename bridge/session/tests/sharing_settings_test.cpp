// The application filter's defaults as the session settings give them.

#include <gtest/gtest.h>

#include <functional>

#include "FOCSharingSettings.h"

using namespace FSpace;

namespace {

// The four flags sit side by side as plain bools, so a swapped pair still compiles; the order is
// task bar, new apps, desktop, side bar. EXPECT rather than ASSERT lets one run report every field
// that differs.
void expectDefaults(const FOCSharingDefaults& d, bool dock, bool newApps, bool desktop, bool own, uint32_t window,
                    uint32_t monitor, uint32_t size, double alpha)
{
    EXPECT_EQ(d.transmitTaskBar, dock);
    EXPECT_EQ(d.transmitNewApps, newApps);
    EXPECT_EQ(d.transmitDesktop, desktop);
    EXPECT_EQ(d.transmitSideBar, own);
    EXPECT_EQ(d.windowFrameColor, window);
    EXPECT_EQ(d.monitorFrameColor, monitor);
    EXPECT_EQ(d.windowFrameSize, size);
    EXPECT_DOUBLE_EQ(d.windowFrameTransparency, alpha);
}

TEST(SharingSettings, BuiltInSettingsGiveTheDefaults)
{
    // 65280 is 0x00FF00 and 255 is 0x0000FF.
    expectDefaults(FOCSharingDefaultsFromSettings(FOCSettings::defaultSettings()), true, false, true, false, 65280, 255,
                   10, 0.5);
    // A null reference must give the same values as the built-in settings, and so must a
    // default-constructed struct below, so a changed default has to change in all three places.
    expectDefaults(FOCSharingDefaultsFromSettings(FRef<FOCSettings>()), true, false, true, false, 65280, 255, 10, 0.5);
    expectDefaults(FOCSharingDefaults{}, true, false, true, false, 65280, 255, 10, 0.5);
}

TEST(SharingSettings, ConfiguredValuesAreTaken)
{
    const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
    // Held by reference, so the edits below reach the object that settings points to. Each value
    // differs from its default, which makes a field that is not carried over fail.
    Customization& c = settings->getSettingsClass();
    c.flagStdTransmitTaskbar = false;
    c.flagStdTransmitNewApps = true;
    c.flagStdTransmitDesktop = false;
    c.flagStdTransmitSidebar = true;
    c.clrDesktopSharingWindowFrames = 0x00123456;
    c.clrDesktopSharingMonitorFrames = 0x00654321;
    c.iDesktopSharingFrameBorderSize = 3;
    c.iDesktopSharingFrameTransparencyPercent = 25;
    expectDefaults(FOCSharingDefaultsFromSettings(settings), false, true, false, true, 0x00123456, 0x00654321, 3, 0.25);
}

TEST(SharingSettings, AlphaOutsideItsRangeIsClamped)
{
    struct Case {
        int percent;
        double alpha;
    };
    // 150 percent would be 1.5 and is cut to 1.0, and -10 is raised to 0.0; 0 and 100 check that
    // both ends of the range are themselves allowed.
    for (const Case c : {Case{150, 1.0}, Case{-10, 0.0}, Case{0, 0.0}, Case{100, 1.0}}) {
        SCOPED_TRACE(c.percent);
        const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
        settings->getSettingsClass().iDesktopSharingFrameTransparencyPercent = c.percent;
        EXPECT_DOUBLE_EQ(FOCSharingDefaultsFromSettings(settings).windowFrameTransparency, c.alpha);
    }
}

TEST(SharingSettings, SharedSettingsAreTheDefaultSource)
{
    const FRef<FOCSettings> settings = FOCSettings::defaultSettings();
    settings->getSettingsClass().flagStdTransmitNewApps = true;
    FOCSettings::useSharedSettings(settings);
    EXPECT_TRUE(FOCSharingDefaultsFromSettings().transmitNewApps);
    // The shared settings outlive this test, so they are cleared again before it ends. The check
    // above is an EXPECT, which does not return on failure, so this line is still reached.
    FOCSettings::useSharedSettings(FRef<FOCSettings>());
    EXPECT_FALSE(FOCSharingDefaultsFromSettings().transmitNewApps);
}

}  // namespace
