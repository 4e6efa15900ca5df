#pragma once

// The status dialog's arithmetic without a toolkit: the rows' places and
// the four values' texts.

#include <array>
#include <functional>
#include <string>

#include "OKRObjects.h"

namespace FSpace {

// A control's place from the view's top-left corner, y downwards.
struct AgentRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const AgentRect& other) const = default;
};

struct AgentStatusLayout {
    std::array<AgentRect, 4> labels;
    std::array<AgentRect, 4> values;
};

// Rows: state, registration, client, version. labelWidths and
// labelHeights: the labels' fitted sizes; valueHeight: the value fields'.
AgentStatusLayout agentStatusLayout(int viewWidth, int viewHeight, const std::array<int, 4>& labelWidths,
                                    const std::array<int, 4>& labelHeights, int valueHeight);

// The values as shown; a fill without a record keeps version and
// registration.
struct AgentStatusTexts {
    std::string status;
    std::string registration;
    std::string client;
    std::string version;
};
// bundleText: the agent's own text of a key.
void agentFillStatus(AgentStatusTexts& texts, const std::string& statusText, const OKRServiceInfo* record,
                     const std::function<std::string(const std::string&)>& bundleText);

}  // namespace FSpace
