/*
 * Computes two video tab sizes from plain numbers, keeping no state between calls.
 */
#include "VideoContentLayout.h"

namespace FSpace::Client {

double videoItemContentHeight(double gridHeight, double labelHeight, double margin)
{
    return (gridHeight != 0 ? gridHeight : labelHeight) + 2 * margin;
}

std::optional<SbSize> videoPanelRetryMaximum(SbSize item, double margin, SbSize preferred, bool resize,
                                             SbSize initial)
{
    if (!resize || (item.width <= preferred.width && item.height <= preferred.height))
        return std::nullopt;
    const SbSize doubled{item.width + 2 * margin, 2 * margin + 2 * item.height};
    // An item 160 by 20 with margin 5 doubles to height 50, below 100, so the initial size is
    // returned.
    return doubled.height < 100 ? initial : doubled;
}

}  // namespace FSpace::Client
