/*
 * Keeps the side-bar groups as constant tables and hands out views of them. Each group row pairs a
 * class name with a span over one tab array, and the accessors give the whole table, the row for
 * an enum value, or the whiteboard entry, which belongs to no group row. The tables have static
 * storage, so the returned spans and references stay valid while the program runs.
 */
#include "SideBarGroupTabs.h"

namespace FSpace::Client {

namespace {

constexpr SideBarTabSpec communicationTabs[] = {
    {"chatTabData", "chat", "", "", "chat_tab_title", "chat_tab_data"},
    {"filesTabData", "files", "", "", "files_tab_title", "files_tab_data"},
    {"myVideoTabData", "myVideo", "", "MyVideo", "my_video_tab_title", "my_video_tab_data"},
    {"audioTabData", "audio", "", "", "audio_tab_title", "audio_tab_data"},
    {"videoTabData", "video", "", "Video", "video_tab_title", "video_tab_data"},
};

constexpr SideBarTabSpec informationTabs[] = {
    {"sessionTabData", "session", "Session", "", "session_tab_title", "session_tab_data"},
    {"logTabData", "log", "Log", "", "log_tab_title", "log_tab_data"},
    {"infoTabData", "info", "Info", "", "info_tab_title", "info_tab_data"},
    {"telephoneTabData", "telephone", "Phone", "", "telephone_tab_title", "telephone_tab_data"},
    {"telcoTabData", "telco", "Telco", "", "telco_tab_title", ""},
};

constexpr SideBarTabSpec managementTabs[] = {
    {"userTabData", "user", "", "", "user_tab_title", "user_tab_data"},
};

constexpr SideBarTabSpec sharingTabs[] = {
    {"applicationTabData", "application", "", "", "app_tab_title", "app_tab_data"},
    {"monitorTabData", "monitor", "", "", "monitor_tab_title", "monitor_tab_data"},
};

constexpr SideBarTabSpec whiteboardTab{"whiteboardTabData", "whiteboard", "", "", "whiteboard_tab_title", ""};

// The row order must follow SideBarGroupId, because sideBarGroupSpec uses the enum value as the
// index: Management is 2 and picks the third row. A new group needs its enumerator and its row at
// the same position.
const SideBarGroupSpec groups[] = {
    {"SideBarCommunicationController", communicationTabs},
    {"SideBarInfoController", informationTabs},
    {"SideBarManagementController", managementTabs},
    {"SideBarSharingController", sharingTabs},
};

}  // namespace

std::span<const SideBarGroupSpec> sideBarGroupSpecs() { return groups; }

const SideBarGroupSpec& sideBarGroupSpec(SideBarGroupId id) { return groups[static_cast<int>(id)]; }

const SideBarTabSpec& sideBarWhiteboardTab() { return whiteboardTab; }

bool sideBarTabHiddenInPlace(bool headerHidden, bool contentInPanel) { return headerHidden && !contentInPanel; }

}  // namespace FSpace::Client
