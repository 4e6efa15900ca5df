// The session information pane's arithmetic: the stacking of the blocks of
// its session and info tabs, and the session number put into a dial-in text.
// Frames run bottom-up (y = 0 at the bottom of the tab's content); the widget
// layer flips them with flipRectYAxis over the content height.
#pragma once

#include <string>
#include <string_view>

namespace FSpace::Client {

// The session tab: the main block (number, count, dial-in text) over the
// moderator block (password, lock) over a separator.
struct SessionTabStack {
    double separatorY = 0;
    double moderatorY = 0;
    double mainY = 0;
    double contentHeight = 0;
    bool operator==(const SessionTabStack&) const = default;
};
// main, moderator and separator are the three blocks' heights. A participant's
// moderator block is tucked under the main block and left out of the height.
SessionTabStack sessionTabStack(double main, double moderator, double separator, bool isModerator);

// The info tab: the info block over the manual button's box over a separator.
struct InfoTabStack {
    double separatorY = 0;
    double buttonY = 0;
    double infoY = 0;
    double contentHeight = 0;
    bool operator==(const InfoTabStack&) const = default;
};
// Without the button its box goes below the visible area and out of the height.
InfoTabStack infoTabStack(double info, double button, double separator, bool withButton);

// text with every "[sessionid]" replaced by sessionId; the inserted text is
// not searched again.
std::string replaceSessionId(std::string_view text, std::string_view sessionId);

}  // namespace FSpace::Client
