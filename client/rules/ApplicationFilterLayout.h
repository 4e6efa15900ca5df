// The application filter pane's arithmetic: how many rows its list shows and
// where its two boxes go. Frames run bottom-up (y = 0 at the bottom of the
// tab's content); the widget layer flips them with flipRectYAxis over the
// content height.
#pragma once

#include <cstddef>
#include <span>

#include "SideBarLayout.h"

namespace FSpace::Client {

// The box of the four check boxes is always this high.
inline constexpr double FilterCheckBoxBoxHeight = 89;

// One application row of the list as the layout reads it.
struct FilterAppRow {
    size_t windows = 0;
    bool expanded = false;
};

// Applications plus the windows of every expanded application.
size_t filterRowCount(std::span<const FilterAppRow> apps);

// Above 1, the first row's y gives the margin (y minus half the spacing,
// twice); otherwise it is 1.
double filterTableMargin(double firstRowY, double spacingHeight);

struct FilterAreaFrames {
    SbRect mainAppBox;     // the four check boxes, on top of the list
    SbRect appTableBox;    // the list
    double contentHeight = 0;
    bool operator==(const FilterAreaFrames&) const = default;
};

// rows of rowHeight plus spacingHeight each, plus the margin, in a content
// of the given width.
FilterAreaFrames filterAreaFrames(size_t rows, double rowHeight, double spacingHeight, double firstRowY,
                                  double width);

}  // namespace FSpace::Client
