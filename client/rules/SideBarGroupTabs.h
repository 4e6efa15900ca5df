#pragma once

// The four side-bar groups as data: which tabs each holds, in layout order
// (top to bottom), the internal labels it gives them, and which window type
// of the session's window manager belongs to each tab's hide switch.

#include <array>
#include <span>
#include <string_view>

namespace FSpace::Client {

struct SideBarTabSpec {
    std::string_view outlet;         // the element's outlet name, e.g. "chatTabData"
    std::string_view name;           // short tab name, stem of its widgets' names
    std::string_view headerLabel;    // internal label of the header ("" = none)
    std::string_view contentLabel;   // internal label of the content ("" = none)
    std::string_view titleOutlet;    // the header's title field, e.g. "chat_tab_title"
    std::string_view documentOutlet; // the main window's outlet to the element ("" = none)
};

struct SideBarGroupSpec {
    std::string_view className;
    std::span<const SideBarTabSpec> tabs;  // appended in this order
};

enum class SideBarGroupId { Communication = 0, Information, Management, Sharing };

// The groups in the order of SideBarGroupId.
std::span<const SideBarGroupSpec> sideBarGroupSpecs();
const SideBarGroupSpec& sideBarGroupSpec(SideBarGroupId id);

// The communication group's whiteboard element: built, never laid out.
const SideBarTabSpec& sideBarWhiteboardTab();

// Is the own-camera tab out of the side bar? Hidden and not torn out: a
// torn-out tab counts as visible.
bool sideBarTabHiddenInPlace(bool headerHidden, bool contentInPanel);

}  // namespace FSpace::Client
