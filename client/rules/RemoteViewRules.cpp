/*
 * Converts between a remote picture and the view showing it, and supplies the numbers for input
 * events, the arrow window and participant colours. The rectangle from remotePictureRect() is what
 * remotePicturePixel() needs to turn a view point back into a picture pixel. Unusable sizes give
 * an empty rectangle or no pixel.
 */
#include "RemoteViewRules.h"

#include "ParticipantListRules.h"

#include <algorithm>
#include <cmath>

namespace FSpace::Client {
namespace {

bool positiveFinite(RvSize size)
{
    return std::isfinite(size.width) && std::isfinite(size.height) && size.width > 0 && size.height > 0;
}

}  // namespace

RvRect remotePictureRect(RvSize picture, RvSize view, bool zoom)
{
    if (!positiveFinite(picture))
        return {};
    if (!zoom)
        return {0, 0, picture.width, picture.height};
    if (!positiveFinite(view))
        return {};
    // The smaller ratio fits both sides: 1600x900 in 800x600 scales by 0.5 to 800x450, centred at
    // y 75.
    const double scale = std::min(view.width / picture.width, view.height / picture.height);
    const double width = picture.width * scale;
    const double height = picture.height * scale;
    // Finite sizes can still overflow or shrink to zero in the division and products above.
    if (!std::isfinite(scale) || !(width > 0) || !(height > 0))
        return {};
    return {(view.width - width) / 2, (view.height - height) / 2, width, height};
}

std::optional<RvPixel> remotePicturePixel(RvRect painted, RvSize picture, RvPoint viewPoint)
{
    if (!positiveFinite(picture) || !positiveFinite({painted.width, painted.height}) || !std::isfinite(painted.x) ||
        !std::isfinite(painted.y) || !std::isfinite(viewPoint.x) || !std::isfinite(viewPoint.y))
        return std::nullopt;
    // With that picture painted at (0, 75), view point (400, 300) gives pixel (800, 450).
    const double x = (viewPoint.x - painted.x) * picture.width / painted.width;
    const double y = (viewPoint.y - painted.y) * picture.height / painted.height;
    // Bounded well inside int64 so that the truncation is defined.
    constexpr double kLimit = 9.0e15;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kLimit || std::fabs(y) > kLimit)
        return std::nullopt;
    // Points outside the picture are not refused: view y 65 gives -20 there, so callers must
    // expect values out of range.
    return RvPixel{static_cast<int64_t>(x), static_cast<int64_t>(y)};
}

uint64_t remoteMouseEventType(RemoteButton button, bool down)
{
    switch (button) {
    case RemoteButton::Left: return down ? 1 : 2;
    case RemoteButton::Right: return down ? 3 : 4;
    case RemoteButton::Other: break;
    }
    return down ? 25 : 26;
}

uint64_t remoteKeyModifiers(bool shift, bool control, bool alt, bool super)
{
    // Each modifier has its own bit, so they combine: shift with alt gives 0xA0000.
    return (shift ? 0x20000u : 0u) | (control ? 0x40000u : 0u) | (alt ? 0x80000u : 0u) | (super ? 0x100000u : 0u);
}

RvPoint arrowCursorOffset(int trigger)
{
    if (trigger == 1)
        return {0, 0};
    return {12, -36};
}

RvPoint arrowWindowTopLeft(RvPoint point, int trigger, bool firstShowing)
{
    const RvPoint offset = arrowCursorOffset(trigger);
    const double step = firstShowing ? 0 : 1;
    // The x offset is subtracted but y is added. For trigger 0, point (100, 100) gives (88, 64) at
    // first showing and (87, 63) later.
    return {point.x - offset.x - step, point.y + offset.y - step};
}

double arrowWindowContentWidth(double labelWidth)
{
    // An unusable label width counts as 0, leaving room for the arrow and margin.
    if (!std::isfinite(labelWidth) || labelWidth < 0)
        labelWidth = 0;
    return std::ceil(labelWidth + kArrowViewWidth + kArrowNameMargin);
}

const std::array<Rgb8, 7>& participantColors()
{
    static const std::array<Rgb8, 7> colors{{
        {224, 0, 21},
        {255, 114, 0},
        {100, 203, 0},
        {0, 188, 195},
        {0, 103, 230},
        {181, 21, 255},
        {245, 0, 127},
    }};
    return colors;
}

// The slot must lie in 0 to 6, as the array index is unchecked.
Rgb8 participantColor(int32_t clientId) { return participantColors()[participantColorSlot(clientId)]; }

}  // namespace FSpace::Client
