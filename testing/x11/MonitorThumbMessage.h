// A sharer's monitor-thumbnail message as the tests send it: the monitor
// header followed by a serialized 32-bit surface whose pixel (x, y), top row
// 0, is colour(x, y) as 0x00RRGGBB.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "FEngineMonitorHeader.h"
#include "FWinDIBSurface.h"

namespace FSpace::Testing {

struct ThumbMonitor {
    int32_t id;
    bool wholeDesktop;
    FWinRect rect;
};

inline FRef<TFBinary<unsigned char>> monitorThumbMessage(const std::vector<ThumbMonitor>& monitors, int32_t shared,
                                                         int width, int height,
                                                         const std::function<uint32_t(int, int)>& colour,
                                                         short depth = 32)
{
    FEngineMonitorHeader header;
    header.width = width;
    header.height = height;
    header.count = static_cast<int32_t>(monitors.size());
    for (size_t i = 0; i < monitors.size() && i < FEngineMonitorHeader::kMaxMonitors; ++i) {
        header.monitors[i].externalId = monitors[i].id;
        header.monitors[i].wholeDesktop = monitors[i].wholeDesktop;
        header.monitors[i].rect = monitors[i].rect;
    }
    header.sharedMonitor = shared;
    FWinDIBSurface surface(width, height, depth, true, nullptr);
    std::vector<TFEncColorRgba<unsigned char>> pixels;
    // setRange writes memory rows, which the surface keeps bottom-up.
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            const uint32_t c = colour(x, height - 1 - row);
            pixels.push_back({static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
                              static_cast<unsigned char>(c), 0xFF});
        }
    }
    surface.setRange(0, 0, width - 1, height - 1, pixels.data());
    FRef<TFBinary<unsigned char>> bytes(new TFBinary<unsigned char>());
    surface.serialize(*bytes);
    return header.MergeWithData(bytes);
}

}  // namespace FSpace::Testing
