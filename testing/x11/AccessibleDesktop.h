#pragma once

// One person's desktop for end-to-end tests of the programs a user runs: a
// private Xvfb with openbox, a session bus of its own and the accessibility
// bus on it, so that the widgets of the programs started there can be
// found by their role and text, read, and clicked and typed into with
// xdotool as a user would. Every process it starts is ended by its id.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "XvfbSession.h"

namespace FSpace::Testing {

// One accessible object as the accessibility bus reports it.
struct AccessibleWidget {
    int depth = 0;  // 0: an application
    std::string role;  // "push button", "check box", "table cell", "text", ...
    std::string name;
    std::string text;  // what a text object holds
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
    bool showing = false;

    bool onScreen() const { return showing && width > 0 && height > 0; }
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
};

// Parses the lines of atspi_widgets.py.
std::vector<AccessibleWidget> parseAccessibleWidgets(const std::string& output);

class AccessibleDesktop {
public:
    AccessibleDesktop() = default;
    ~AccessibleDesktop() { stop(); }
    AccessibleDesktop(const AccessibleDesktop&) = delete;
    AccessibleDesktop& operator=(const AccessibleDesktop&) = delete;

    // Starts the display, the session bus and the accessibility bus; false
    // (with the reason in logs()) when one of them does not come up.
    bool start();
    void stop();

    XvfbSession& x() { return m_x; }
    // argv run on this desktop: with its display and buses, and with
    // Qt's accessibility on; extra holds further NAME=VALUE entries.
    std::vector<std::string> command(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extra = {}) const;

    // Every accessible object of the programs on this desktop, in document
    // order; empty when none answers.
    std::vector<AccessibleWidget> widgets();
    // Reads the widgets until match finds one (at most timeoutMs); that
    // one, and in all the last reading.
    std::optional<AccessibleWidget> waitFor(
        const std::function<std::optional<AccessibleWidget>(const std::vector<AccessibleWidget>&)>& match,
        int timeoutMs = 60000, std::vector<AccessibleWidget>* all = nullptr);

    // A left click at the centre of the widget, or at (x, y) on the screen.
    bool click(const AccessibleWidget& widget);
    bool click(int x, int y);
    // Keys ("Return", "Down Down Return": one after the other) and text to the window that has the focus.
    bool key(const std::string& keys);
    bool type(const std::string& text);

    std::string logs() const;

private:
    TempDir m_dir{"kmo-desktop"};
    XvfbSession m_x;
    ChildProcess m_bus;
    ChildProcess m_accessibility;
    std::string m_address;
};

// The first widget of role whose name is name (any name when empty) that
// is on the screen, after the index from.
std::optional<AccessibleWidget> findWidget(const std::vector<AccessibleWidget>& widgets, const std::string& role,
                                           const std::string& name, size_t from = 0);
// The index of a widget in widgets; widgets.size() when it is not there.
size_t indexOf(const std::vector<AccessibleWidget>& widgets, const AccessibleWidget& widget);

}  // namespace FSpace::Testing
