/*
 * Places the chat's boxes by arithmetic on sizes the caller has measured. chatInputFrames divides
 * the input box, while chatContentFrames sets that box below the history.
 */
#include "ChatViewLayout.h"

#include <algorithm>

namespace FSpace::Client {

ChatInputFrames chatInputFrames(double w, double h, double ph, SbSize label, double minFieldHeight)
{
    constexpr double xp = ChatInputPadding::x;
    constexpr double yp = ChatInputPadding::y;
    ChatInputFrames f;
    // With h = 100 and ph = 20 the field gets 100 - 20 - 18 - 2 = 60, unless minFieldHeight is
    // larger.
    f.field = {xp - 2, 2 * yp + ph - 5, w - 2 * xp - 6, std::max(minFieldHeight, h - ph - 3 * yp - 2)};
    // Caps a long label so the pop-up keeps room: w = 200 allows (200 - 9 + 8) / 2 = 99.5.
    const double labelWidth = std::min(label.width, (w - 3 * xp + 8) / 2);
    f.label = {xp - 2, yp - 3, labelWidth, label.height};
    const double popupX = labelWidth + 2 * xp + 5;
    f.popup = {popupX, yp - 5, w - popupX - xp - 8, ph};
    return f;
}

double chatInputWantedHeight(double textHeight, double ph) { return 3 * ChatInputPadding::y + textHeight + 5 + ph; }

double chatHeaderTabStop(double containerWidth, double timeWidth, double padding)
{
    return containerWidth - timeWidth - 2 * padding - 1;
}

double chatResizedTabStop(double containerWidth, double padding) { return containerWidth - 2 * padding - 29; }

ChatContentFrames chatContentFrames(double w, double h, double inputHeight)
{
    return {{-1, 0, w + 2, inputHeight}, {0, inputHeight, w, h - inputHeight}};
}

}  // namespace FSpace::Client
