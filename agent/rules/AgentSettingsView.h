#pragma once

// The settings dialog's arithmetic without a toolkit: its controls'
// places and the tools-folder button's target.

#include <string>

#include "AgentStatusView.h"

namespace FSpace {

// The controls' fitted heights (and the two widths the rows need).
struct AgentSettingsSizes {
    int loggingLabelWidth = 0;
    int loggingLabelHeight = 0;
    int sessionBoxWidth = 0;
    int sessionBoxHeight = 0;
    int pathFieldHeight = 0;
    int transferBoxHeight = 0;
    int infoLabelHeight = 0;
    int statusBarBoxHeight = 0;
    int buttonHeight = 0;
};

struct AgentSettingsLayout {
    AgentRect loggingLabel;
    AgentRect sessionBox;
    AgentRect pathField;
    AgentRect transferBox;
    AgentRect infoLabel;
    AgentRect separator;
    AgentRect statusBarBox;
    AgentRect advancedButton;
};

AgentSettingsLayout agentSettingsLayout(int viewWidth, int viewHeight, const AgentSettingsSizes& sizes);

// The folder the advanced button opens: the tools link's target (a
// relative one from the link's folder), else, logged, the link itself.
std::string agentToolsFolderToOpen(const std::string& home);

}  // namespace FSpace
