/*
 * Places the status dialog's four rows and fills their value texts, with no drawing of its own.
 * The two functions share no state: the layout depends on the sizes passed in, while the fill
 * changes a caller-owned set of texts that carries older values from one poll to the next.
 */
#include "AgentStatusView.h"

#include <algorithm>

namespace FSpace {

AgentStatusLayout agentStatusLayout(int viewWidth, int viewHeight, const std::array<int, 4>& labelWidths,
                                    const std::array<int, 4>& labelHeights, int valueHeight)
{
    // Worked out upwards from the bottom edge, as the dialog's numbers
    // are given, then turned to run from the top.
    const auto fromTop = [viewHeight](int x, int bottomUpY, int width, int height) {
        return AgentRect{x, viewHeight - bottomUpY - height, width, height};
    };
    const int widest = *std::max_element(labelWidths.begin(), labelWidths.end());
    AgentStatusLayout layout;
    // With a view 160 high and fields 17 high this is 131, which fromTop turns into a top of 160 -
    // 131 - 17 = 12.
    int labelY = viewHeight - 12 - valueHeight;
    int valueY = labelY;
    for (size_t row = 0; row < 4; ++row) {
        layout.labels[row] = fromTop(16, labelY, labelWidths[row], labelHeights[row]);
        // The widest label sets one left edge for all values: 90 gives x 122, and a 400 wide view
        // leaves 262, ending 16 short of the right edge.
        layout.values[row] = fromTop(widest + 32, valueY, viewWidth - widest - 48, valueHeight);
        labelY -= labelHeights[row] + 8;
        valueY -= valueHeight + 8;
    }
    return layout;
}

void agentFillStatus(AgentStatusTexts& texts, const std::string& statusText, const OKRServiceInfo* record,
                     const std::function<std::string(const std::string&)>& bundleText)
{
    texts.status = statusText;
    // Returning here leaves version and registration as the last record set them.
    if (record == nullptr) {
        texts.client = bundleText("StateNotRunning");
        return;
    }
    if (record->status == 0) {
        texts.status = statusText + "  (" + record->server + ")";
    }
    texts.version = record->version;
    texts.registration = record->registration;
    if (record->subProcessRunning) {
        texts.client = bundleText("StateRunning");
        if (!record->subProcessUser.empty() && record->subProcessUser != "root") {
            texts.client += " (" + record->subProcessUser + ")";
        }
    } else {
        texts.client = bundleText("StateNotRunning");
    }
}

}  // namespace FSpace
