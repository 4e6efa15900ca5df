#pragma once

// The video grid's arithmetic: how many columns the others' pictures take in
// the side bar and in the torn-out panel, the size of one cell, the picture
// rectangle inside a cell, the sizes the grid answers to its container, and
// where each cell goes. Both grid widgets share these rules and differ only
// in their rounding (VideoGridRounding).
//
// Coordinates run bottom-up, as the grid's own frames do: the widget layer
// turns them over at its edge.
//
// Picture sizes come from other participants: every rule ends, and answers
// finite values, whatever sizes and rooms it is given. A picture or room
// that is not a positive finite size gives one column.

#include <cstddef>
#include <optional>
#include <vector>

namespace FSpace::Client {

struct VgSize {
    double width = 0;
    double height = 0;
    bool operator==(const VgSize&) const = default;
};

struct VgRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const VgRect&) const = default;
};

// wholeCells: cell sizes are rounded to floor(v + 0.49); pictureAddend: the
// addend e of the picture rectangle's floor(v + e).
struct VideoGridRounding {
    bool wholeCells = false;
    double pictureAddend = 0.5;
};
inline constexpr VideoGridRounding kVideoListViewRounding{true, 0.33};
inline constexpr VideoGridRounding kVideoViewRounding{false, 0.5};

// The gap between cells in both directions.
inline constexpr double kVideoViewPadding = 5.0;
// A picture is never drawn taller than this fraction of its width (9/11).
inline constexpr double kMaxVideoAspectRatio = 0.8181818181818182;
// Side-bar screens this high or higher show three pictures in one column.
inline constexpr double kTallScreenHeight = 1200.0;

// n ≤ 2 gives 1, n ≥ 4 gives 2; n = 3 gives 2 on a screen lower than 1200
// points or without a screen, else 1.
int videoColumnsInSideBar(std::size_t streams, std::optional<double> screenHeight);

// The panel's column count for n pictures of `picture` in `room`; always
// between 1 and n (1 for n < 2).
int videoColumnsInPanel(std::size_t streams, VgSize picture, VgSize room);

// The cell for the columns and rows; (0, 0) when a cell would be narrower or
// lower than 2 points, or the counts or the picture are unusable.
VgSize videoCellSize(int columns, int rows, VgSize picture, VgSize room, VideoGridRounding rounding);

// The picture's rectangle in a cell of width cellWidth, x centred, y 0;
// all zero when the picture or the width are unusable.
VgRect videoPictureRect(VgSize picture, double cellWidth, VideoGridRounding rounding);

// Size answers to the container. `first` is the picture size of the oldest
// cell; visibleHeight the height of the screen's visible frame, none without
// a screen.
VgSize videoInitialPanelSize(std::size_t streams, VgSize first, std::optional<double> visibleHeight);
VgSize videoPreferredPanelSize(std::size_t streams, VgSize first, VgSize maxSize, VideoGridRounding rounding);
double videoPreferredHeightForWidth(std::size_t streams, VgSize first, double width, int columns,
                                    VideoGridRounding rounding);

// The frames of the cells, one per picture size in `pictures` (the order the
// cells were made), within `view`. The newest cell comes first, `columns` a
// row from the left; the newest row is at the top when newestRowOnTop, else
// at the bottom. Empty when the cell size is (0, 0), there are no cells, or a
// frame would lie beyond the finite numbers.
std::vector<VgRect> videoCellFrames(const std::vector<VgSize>& pictures, VgSize view, int columns,
                                    VideoGridRounding rounding, bool newestRowOnTop);

}  // namespace FSpace::Client
