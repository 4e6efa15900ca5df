/*
 * Places the notification panel on the screen: the height is worked out first and passed to the
 * resting frame, from which the slide start takes its x.
 */
#include "NotificationPanelLayout.h"

#include <cmath>

namespace FSpace::Client {

double notificationViewHeight(double messageWidth, double iconWidth, double messagePointSize)
{
    if (!std::isfinite(messageWidth) || !std::isfinite(iconWidth) || !std::isfinite(messagePointSize))
        return NotificationHeight;
    // With an icon 32 wide the limit is 264: a width of 265 at 13 points gives 65.
    return messageWidth <= NotificationWidth - iconWidth - 24 ? NotificationHeight : messagePointSize + 52;
}

SbRect notificationFrame(const SbRect& visible, double height)
{
    return {visible.x + (visible.width - NotificationWidth) / 2, visible.y + NotificationTopGap, NotificationWidth,
            height};
}

SbRect notificationSlideInStart(const SbRect& visible, const SbRect& target)
{
    return {target.x, visible.y, NotificationWidth, 0};
}

SbRect notificationSlideOutEnd(const SbRect& screen, const SbRect& current)
{
    return {current.x, screen.y - current.height, current.width, current.height};
}

}  // namespace FSpace::Client
