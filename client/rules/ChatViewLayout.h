// The chat views' geometry without Qt: the input box's parts, the heights
// it wants, the header's tab stop, and the content item's split. Frames are
// bottom-up, in the box's own space; the widgets flip them at their edge.
#pragma once

#include "SideBarLayout.h"

namespace FSpace::Client {

struct ChatInputPadding {
    static constexpr double x = 3;
    static constexpr double y = 6;
};

struct ChatInputFrames {
    SbRect field;
    SbRect label;
    SbRect popup;
};

// The box's parts for an inner width w (the box's width − 2) and height h,
// ph the pop-up's height, the receiver label's fitted size, and the message
// field's least height.
ChatInputFrames chatInputFrames(double w, double h, double ph, SbSize label, double minFieldHeight);

// The box's height for a message text textHeight high: 3 y-paddings, the
// text, 5, and the pop-up, before chatInputBoxHeight bounds it.
double chatInputWantedHeight(double textHeight, double ph);

// The header's one left tab stop: the time column ("04:56" wide) at the
// right edge of a container w wide with padding on both sides.
double chatHeaderTabStop(double containerWidth, double timeWidth, double padding);
// The tab stop after a resize of the text view.
double chatResizedTabStop(double containerWidth, double padding);

// The content item W by H with the input box h high: box (−1, 0, W + 2, h),
// history (0, h, W, H − h).
struct ChatContentFrames {
    SbRect input;
    SbRect output;
};
ChatContentFrames chatContentFrames(double w, double h, double inputHeight);

}  // namespace FSpace::Client
