// The notification panel's geometry without Qt, top-down in screen
// coordinates: its height for a message and where it stands, slides in
// from and slides out to.
#pragma once

#include "SideBarLayout.h"

namespace FSpace::Client {

inline constexpr double NotificationWidth = 320;
inline constexpr double NotificationHeight = 48;
// Below the top of the screen's visible area.
inline constexpr double NotificationTopGap = 7;

// 48 while the message's one-line width fits beside the icon (320 − icon
// width − 24), else the message font's size + 52. Not finite: 48.
double notificationViewHeight(double messageWidth, double iconWidth, double messagePointSize);

// Centred on the visible area, 7 below its top, h high.
SbRect notificationFrame(const SbRect& visible, double height);
// Where a slide in starts: the target's x on the visible area's top edge,
// no height.
SbRect notificationSlideInStart(const SbRect& visible, const SbRect& target);
// Where a slide out ends: the current frame moved up until its bottom edge
// is the screen's top.
SbRect notificationSlideOutEnd(const SbRect& screen, const SbRect& current);

}  // namespace FSpace::Client
