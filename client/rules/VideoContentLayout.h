// The video tab's sizes without Qt: its height in the side bar and the
// maximum its floating panel asks the grid for after streams changed.
#pragma once

#include <optional>

#include "SideBarLayout.h"

namespace FSpace::Client {

// The grid's height plus the margin on both sides; the label's instead
// while the grid wants none (no stream).
double videoItemContentHeight(double gridHeight, double labelHeight, double margin);

// In the panel after a change: a first preferred size P for the maximum
// (W + 2m, H + 2m); when a resize is asked and the item (W by H) is wider
// or higher than P, the maximum becomes (W + 2m, 2m + 2H), or the panel's
// initial size when that height stays below 100. None: P stands.
std::optional<SbSize> videoPanelRetryMaximum(SbSize item, double margin, SbSize preferred, bool resize,
                                             SbSize initial);

}  // namespace FSpace::Client
