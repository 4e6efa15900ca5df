#pragma once

// The status dialog's content: four rows of a label and a read-only value
// (state, registration, client, version), laid out by the agent's rules
// with each control at its size hint.
//
// Threads: the main (Qt) thread only.

#include "DialogContentView.h"
#include <array>
#include <functional>
#include <string>

#include "AgentStatusView.h"

class QLabel;

namespace FSpace {

class AgentServiceStatusView : public DialogContentView {
public:
    static constexpr int Width = 400;
    static constexpr int Height = 160;
    using BundleText = std::function<std::string(const std::string&)>;

    explicit AgentServiceStatusView(BundleText bundleText, QWidget* parent = nullptr);

    // record: the last status reply, or null when none could be had.
    void showStatus(const std::string& statusText, const OKRServiceInfo* record);
    const AgentStatusTexts& texts() const { return m_texts; }
    QLabel* label(size_t row) const { return m_labels.at(row); }
    QLabel* value(size_t row) const { return m_values.at(row); }
    void layOut();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    const BundleText m_bundleText;
    std::array<QLabel*, 4> m_labels{};
    std::array<QLabel*, 4> m_values{};
    AgentStatusTexts m_texts;
};

// Puts content into the dialog window, sized to it, centred horizontally in
// the screen's available area 32 px below its top, titled, raised and
// activated. The window takes the content; a previous content is hidden
// and kept by its owner.
void agentShowInDialogWindow(QWidget& window, QWidget& content, const std::string& title);

}  // namespace FSpace
