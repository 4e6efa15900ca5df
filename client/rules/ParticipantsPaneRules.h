#pragma once

// The participants pane's decisions: the heights and stacking of its boxes,
// the two choosers (who presents, who controls the presenter), the group
// menus, the mute-all rule, the log filter of the session logger and the
// invitation mail link. Plain values in and out; the pane applies them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "SideBarLayout.h"

namespace FSpace::Client {

// --- Box heights and stacking (top-down, as the pane's widget runs) -------
constexpr double kChoosersBoxHeight = 69;
constexpr double kInvitationBoxHeight = 35;
constexpr int kListBoxMaxRows = 20;

// 36 points of caption plus 19 per row, growing up to 20 rows.
double participantListBoxHeight(long rows);
double choosersBoxHeight(bool localIsModerator, bool presenterChooserEnabled, bool controllerChooserEnabled);
double invitationBoxHeight(bool invitationAllowed);

struct ParticipantsPaneHeights {
    double choosers = 0;
    double moderators = 0;
    double active = 0;
    double passive = 0;
    double invitation = 0;
    double divider = 0;
};
struct ParticipantsPaneFrames {
    // choosers, moderators, active, passive, invitation, divider
    std::array<SbRect, 6> boxes{};
    double total = 0;
};
// Each box starts where the one above ends; all get x 0 and the width.
ParticipantsPaneFrames participantsPaneFrames(const ParticipantsPaneHeights& heights, double width);

// --- The all-rule -----------------------------------------------------------
// YES only for a non-empty group whose every member has the flag on.
bool allParticipantsHave(const std::vector<bool>& flags);

// --- Choosers --------------------------------------------------------------
struct ChooserParticipant {
    int32_t clientId = 0;
    std::string name;
    bool isPassive = false;
    bool isViewerOnly = false;
    bool canBeControlled = false;
    bool presents = false;   // isSharing
    bool controls = false;   // isRemoteControlling
};
struct ChooserItem {
    int32_t tag = 0;
    std::string title;
    bool operator==(const ChooserItem&) const = default;
};
struct ChooserState {
    std::vector<ChooserItem> items;  // the "none" item (tag 0) first
    bool enabled = false;
    int32_t selectedTag = 0;
};
struct PresenterChooser {
    ChooserState chooser;
    int32_t presenterId = -1;           // -1: nobody presents
    bool presenterCanBeControlled = false;
};
// Everyone neither passive nor viewer-only may present; the last one who
// shares is the presenter.
PresenterChooser presenterChooser(const std::vector<ChooserParticipant>& clients, const std::string& noneTitle,
                                  bool enabled);
struct ControllerChooser {
    ChooserState chooser;
    int32_t controllerId = -1;  // -1: nobody controls
};
// Everyone not passive and not presenting may control (viewer-only ones
// too), unless the presenter id is 0. Usable only with a presenter who can
// be controlled.
ControllerChooser controllerChooser(const std::vector<ChooserParticipant>& clients, const std::string& noneTitle,
                                    const PresenterChooser& presenter, bool enabled);
// The item to select for an announced id: its own item, else the "none" one.
int32_t chooserTagFor(const ChooserState& chooser, int32_t clientId);

// --- Group permission menus -------------------------------------------------
enum class ParticipantGroup { Active, Passive };
const char* participantGroupName(ParticipantGroup group);  // "ActiveUser" / "PassiveUser"

enum class GroupMenuItem {
    AllowChat,
    AllowFiles,
    AllowVideo,
    AllowAudio,
    AllowWhiteboard,
    AllowDesktopSharing,
    NewClientsJoin,
    NewClientsMuted,
    NewClientsParked,
};
constexpr int kGroupMenuItems = 9;

struct GroupMenuItemInfo {
    GroupMenuItem item;
    const char* titleKey;     // the active menu's title
    const char* permission;   // the group permission it carries
    const char* feature;      // "" when never hidden by a session feature
};
const std::array<GroupMenuItemInfo, kGroupMenuItems>& groupMenuItems();
// The title key of an item in a group's menu (the join item differs).
const char* groupMenuTitleKey(ParticipantGroup group, GroupMenuItem item);

struct GroupMenuItemState {
    bool shown = true;
    bool checked = false;
    // Only the muted and parked items change their enabled state: disabled
    // without audio controls, else left as they are.
    bool disables = false;
};
struct GroupMenuFacts {
    bool localIsModerator = false;
    bool audioControlsAllowed = false;
    std::array<bool, kGroupMenuItems> feature{};     // getPermissionForKey(feature) per item
    std::array<bool, kGroupMenuItems> permission{};  // getPermissionForKey:forGroup per item
};
struct GroupMenuState {
    bool closeAtOnce = false;  // the viewer is not moderator
    std::array<GroupMenuItemState, kGroupMenuItems> items{};
};
GroupMenuState groupMenu(const GroupMenuFacts& facts);

// The permission value an item's action sets: the inverse of the check for
// allow and join items; the check itself for muted and parked. When the
// muted or parked item was checked the group's members get the flag too.
struct GroupMenuAction {
    bool value = false;
    bool applyToMembers = false;
    const char* memberKey = "";  // "ClientMuted" / "ClientParked"
};
GroupMenuAction groupMenuAction(GroupMenuItem item, bool checked);

// --- Session logger filter ---------------------------------------------------
struct LoggerFilterChange {
    std::vector<uint32_t> add;
    std::vector<uint32_t> remove;
};
// Everything passes for a moderator or when the session filters nothing;
// else only the entries about the local participant.
LoggerFilterChange loggerFilterChange(bool showEverything, bool logFilterEnabled);

// --- Invitation mail ------------------------------------------------------------
// The link as the session composes it, "mailto:?Subject=<s>&Body=<b>" with
// nothing escaped, made into a URL: split at the first "&Body=", subject and
// body each percent-encoded as UTF-8 (unreserved characters kept), so "&",
// "#" and line breaks in the body do not cut the mail. "" for "" and for a
// link of any other form (nothing is opened then).
std::string invitationMailUrl(const std::string& link);
std::string percentEncodedUtf8(const std::string& text);

}  // namespace FSpace::Client
