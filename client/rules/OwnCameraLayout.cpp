/*
 * Computes the own-camera content's sizes and control frames from plain numbers, without state.
 * The right-aligned controls are placed first, because the camera menu's width depends on where
 * its neighbour starts.
 */
#include "OwnCameraLayout.h"

#include <algorithm>

namespace FSpace::Client {

CamSize OwnCameraSizes::initialHUDContentSize() const
{
    return hasVideoSize() ? video : item;
}

CamSize OwnCameraSizes::preferredHUDContentSizeForMaxWidth(double width) const
{
    if (!hasVideoSize())
        return item;
    // Item 253 x 220, preview 233 x 175 and video 640 x 480 at width 253: 45 around plus 233 * 480
    // / 640 gives 219.75.
    const double around = item.height - preview.height;
    const double previewWidth = width - (item.width - preview.width);
    return {width, around + previewWidth * video.height / video.width};
}

double OwnCameraSizes::fixHUDAspectRatio() const
{
    return video.height == 0 ? 0.0 : video.width / video.height;
}

double cameraMenuWidth(double cameraMenuX, double rightNeighbourX)
{
    return std::max(0.0, rightNeighbourX - 2 * cameraMenuX);
}

OwnCameraFrames ownCameraFrames(CamSize tab, double qualityWidth, double sendWidth, bool qualityShown)
{
    constexpr double Margin = 10;      // the preview's, left and right
    constexpr double MenuX = 20;       // the camera menu's and the on-air label's
    constexpr double RowHeight = 22;   // the menus'
    constexpr double ToggleWidth = 93;
    constexpr double ToggleHeight = 17;
    const double right = std::max(0.0, tab.width - Margin);
    const double bottomRow = std::max(0.0, tab.height - 18);
    OwnCameraFrames frames;
    // In a tab narrower than the menu, x stops at 0 and the width shrinks to the right margin.
    frames.qualityMenu = {std::max(0.0, right - qualityWidth), 2, std::min(qualityWidth, right), RowHeight};
    const double toggleWidth = std::max(ToggleWidth, sendWidth);
    frames.sendToggle = {std::max(0.0, right - toggleWidth), bottomRow, std::min(toggleWidth, right), ToggleHeight};
    const double neighbour = qualityShown ? frames.qualityMenu.x : frames.sendToggle.x;
    frames.cameraMenu = {MenuX, 2, cameraMenuWidth(MenuX, neighbour), RowHeight};
    // At height 220 the preview spans 26 to 201, one above the bottom row at 202.
    frames.preview = {Margin, 26, std::max(0.0, tab.width - 2 * Margin), std::max(0.0, tab.height - 45)};
    frames.onAir = {MenuX, bottomRow, 120, ToggleHeight};
    return frames;
}

}  // namespace FSpace::Client
