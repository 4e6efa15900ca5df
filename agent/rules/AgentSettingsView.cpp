/*
 * Computes the dialog's rectangles as a chain from the top row down, each placed from an earlier
 * one, and resolves the link behind the tools folder. Changing one row's height or gap therefore
 * moves all rows below it.
 */
#include "AgentSettingsView.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "CNSLog.h"

namespace FSpace {

AgentSettingsLayout agentSettingsLayout(int viewWidth, int viewHeight, const AgentSettingsSizes& sizes)
{
    // Upwards from the bottom edge first, each row below the one before.
    struct BottomUp {
        int x, y, width, height;
    };
    // In BottomUp, y is the distance from the view's bottom to the control's lower edge. With a
    // view height of 400 and a label height of 20, label.y is 368 and the flip gives 400 - 368 -
    // 20 = 12 from the top.
    const auto fromTop = [viewHeight](const BottomUp& r) {
        return AgentRect{r.x, viewHeight - r.y - r.height, r.width, r.height};
    };
    const BottomUp label{16, viewHeight - 12 - sizes.loggingLabelHeight, sizes.loggingLabelWidth,
                         sizes.loggingLabelHeight};
    const BottomUp box{32, label.y - (sizes.sessionBoxHeight + 10), sizes.sessionBoxWidth, sizes.sessionBoxHeight};
    const int pathX = box.x + box.width + 16;
    const BottomUp path{pathX, box.y - 2, viewWidth - pathX - 32, sizes.pathFieldHeight};
    const BottomUp transfer{32, path.y - (sizes.transferBoxHeight + 8), viewWidth - 32, sizes.transferBoxHeight};
    const BottomUp info{32, transfer.y - (8 + 2 * sizes.infoLabelHeight), viewWidth - 96, 2 * sizes.infoLabelHeight};
    const BottomUp separator{16, info.y - 12, viewWidth - 32, 1};
    const BottomUp statusBar{16, separator.y - (sizes.statusBarBoxHeight + 12), viewWidth - 152,
                             sizes.statusBarBoxHeight};
    // Starts 4 to the right of the status bar box, which ends at viewWidth - 136, and leaves a
    // margin of 12 at the right edge.
    const BottomUp button{viewWidth - 132, statusBar.y - 6, 120, sizes.buttonHeight + 2};
    return AgentSettingsLayout{fromTop(label),    fromTop(box),       fromTop(path),      fromTop(transfer),
                               fromTop(info),     fromTop(separator), fromTop(statusBar), fromTop(button)};
}

std::string agentToolsFolderToOpen(const std::string& home)
{
    const std::string folder = home + "/Applications";
    const std::string link = folder + "/KmoRemotedTools";
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        CNSLog("Can't get destination of symbolic link to tools directory, error: %s", std::strerror(errno));
        return link;
    }
    // readlink writes no terminator, so the string is built from the length, which the test above
    // has shown to be positive; front() below relies on that.
    const std::string resolved(target, static_cast<size_t>(length));
    return resolved.front() == '/' ? resolved : folder + "/" + resolved;
}

}  // namespace FSpace
