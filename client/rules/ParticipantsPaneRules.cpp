/*
 * Works out the participants pane: box heights and their stacking, the presenter and controller
 * choosers, the group menus, a logger filter change and the invitation mail link. The presenter
 * chooser has to be built first, because the controller chooser takes its result. The group menu
 * table is shared by position: the item's enumeration value, its table row and its places in the
 * facts and state arrays must agree.
 */
#include "ParticipantsPaneRules.h"

#include <algorithm>

namespace FSpace::Client {

double participantListBoxHeight(long rows)
{
    // Negative counts become 0 and long lists stop growing at the maximum; an empty list still
    // takes 36, and one row takes 55.
    const long counted = std::clamp<long>(rows, 0, kListBoxMaxRows);
    return 36 + 19 * static_cast<double>(counted);
}

double choosersBoxHeight(bool localIsModerator, bool presenterChooserEnabled, bool controllerChooserEnabled)
{
    return localIsModerator || presenterChooserEnabled || controllerChooserEnabled ? kChoosersBoxHeight : 0;
}

double invitationBoxHeight(bool invitationAllowed) { return invitationAllowed ? kInvitationBoxHeight : 0; }

ParticipantsPaneFrames participantsPaneFrames(const ParticipantsPaneHeights& heights, double width)
{
    // This order is both the stacking from the top and the index in boxes. A box of height 0 takes
    // no room: heights 0, 55, 74 put the fourth box at y = 129.
    const double order[6] = {heights.choosers, heights.moderators, heights.active,
                             heights.passive,  heights.invitation, heights.divider};
    ParticipantsPaneFrames frames;
    double y = 0;
    for (size_t i = 0; i < 6; ++i) {
        frames.boxes[i] = SbRect{0, y, width, order[i]};
        y += order[i];
    }
    frames.total = y;
    return frames;
}

bool allParticipantsHave(const std::vector<bool>& flags)
{
    // all_of is true for an empty range, so the empty list is ruled out first.
    return !flags.empty() && std::all_of(flags.begin(), flags.end(), [](bool f) { return f; });
}

PresenterChooser presenterChooser(const std::vector<ChooserParticipant>& clients, const std::string& noneTitle,
                                  bool enabled)
{
    PresenterChooser out;
    out.chooser.items.push_back({0, noneTitle});
    for (const ChooserParticipant& c : clients) {
        // Skipped before the presents test, so such a client is not recorded as presenter even if
        // its flag is set.
        if (c.isPassive || c.isViewerOnly)
            continue;
        out.chooser.items.push_back({c.clientId, c.name});
        // If several clients have the flag, the last one in the list sets both fields.
        if (c.presents) {
            out.presenterId = c.clientId;
            out.presenterCanBeControlled = c.canBeControlled;
        }
    }
    out.chooser.enabled = enabled;
    out.chooser.selectedTag = enabled ? chooserTagFor(out.chooser, out.presenterId) : 0;
    return out;
}

ControllerChooser controllerChooser(const std::vector<ChooserParticipant>& clients, const std::string& noneTitle,
                                    const PresenterChooser& presenter, bool enabled)
{
    ControllerChooser out;
    out.chooser.items.push_back({0, noneTitle});
    // Without a presenter the list holds only the none entry.
    if (presenter.presenterId != 0) {
        for (const ChooserParticipant& c : clients) {
            if (c.isPassive || c.presents)
                continue;
            out.chooser.items.push_back({c.clientId, c.name});
            if (c.controls)
                out.controllerId = c.clientId;
        }
    }
    // Stricter than the test above: a negative presenter id fills the list but leaves the chooser
    // disabled, with the none entry selected.
    out.chooser.enabled = presenter.presenterCanBeControlled && presenter.presenterId > 0 && enabled;
    out.chooser.selectedTag = out.chooser.enabled ? chooserTagFor(out.chooser, out.controllerId) : 0;
    return out;
}

int32_t chooserTagFor(const ChooserState& chooser, int32_t clientId)
{
    // An id without an item falls back to 0, the none entry's tag, so the selection names an
    // existing item.
    for (const ChooserItem& item : chooser.items)
        if (item.tag == clientId)
            return clientId;
    return 0;
}

const char* participantGroupName(ParticipantGroup group)
{
    return group == ParticipantGroup::Active ? "ActiveUser" : "PassiveUser";
}

const std::array<GroupMenuItemInfo, kGroupMenuItems>& groupMenuItems()
{
    // Rows must stay in enumeration order, because groupMenuTitleKey indexes by the item's value.
    // An empty last string means the item needs no feature.
    static const std::array<GroupMenuItemInfo, kGroupMenuItems> items{{
        {GroupMenuItem::AllowChat, "BAR_SESSION_CTXMNU_ALLOWCHAT", "ChatAllowed", "ClientHasChat"},
        {GroupMenuItem::AllowFiles, "BAR_SESSION_CTXMNU_ALLOWFILEBOARD", "FileboardAllowed", "ClientHasFileboard"},
        {GroupMenuItem::AllowVideo, "BAR_SESSION_CTXMNU_ALLOWVIDEO", "VideoAllowed", "ClientHasVideo"},
        {GroupMenuItem::AllowAudio, "BAR_SESSION_CTXMNU_ALLOWAUDIO", "AudioAllowed", "ClientHasAudio"},
        {GroupMenuItem::AllowWhiteboard, "BAR_SESSION_CTXMNU_ALLOWWHITEBOARD", "WhiteboardAllowed",
         "ClientHasWhiteboard"},
        {GroupMenuItem::AllowDesktopSharing, "BAR_SESSION_CTXMNU_ALLOWSHOWCURSOR", "ShowcursorAllowed", ""},
        {GroupMenuItem::NewClientsJoin, "BAR_SESSION_CTXMNU_ADDNEWACTIVE", "NewClientsInGroup", ""},
        {GroupMenuItem::NewClientsMuted, "BAR_SESSION_CTXMNU_ADDNEWMUTED", "NewClientsMuted", ""},
        {GroupMenuItem::NewClientsParked, "BAR_SESSION_CTXMNU_ADDNEWPARKED", "NewClientsParked", ""},
    }};
    return items;
}

const char* groupMenuTitleKey(ParticipantGroup group, GroupMenuItem item)
{
    if (item == GroupMenuItem::NewClientsJoin && group == ParticipantGroup::Passive)
        return "BAR_SESSION_CTXMNU_ADDNEWPASSIVE";
    return groupMenuItems()[static_cast<size_t>(item)].titleKey;
}

GroupMenuState groupMenu(const GroupMenuFacts& facts)
{
    GroupMenuState menu;
    menu.closeAtOnce = !facts.localIsModerator;
    const auto& infos = groupMenuItems();
    for (size_t i = 0; i < infos.size(); ++i) {
        GroupMenuItemState& item = menu.items[i];
        item.shown = infos[i].feature[0] == '\0' || facts.feature[i];
        item.checked = facts.permission[i];
    }
    // Runs after the general loop to overwrite its result: the empty feature had already marked
    // these two as shown, whatever the audio permission.
    for (GroupMenuItem audio : {GroupMenuItem::NewClientsMuted, GroupMenuItem::NewClientsParked}) {
        const size_t i = static_cast<size_t>(audio);
        GroupMenuItemState& item = menu.items[i];
        item.shown = facts.audioControlsAllowed;
        item.disables = !facts.audioControlsAllowed;
        // The check shows the inverse of the new-clients permission.
        item.checked = !facts.permission[i];
    }
    return menu;
}

GroupMenuAction groupMenuAction(GroupMenuItem item, bool checked)
{
    GroupMenuAction action;
    switch (item) {
    case GroupMenuItem::NewClientsMuted:
    case GroupMenuItem::NewClientsParked:
        // These checks are inverted, so passing checked on unchanged still flips the permission: a
        // checked mute item means the permission is false, and choosing it writes true. Only that
        // direction is applied to the members, though memberKey is filled in both.
        action.value = checked;
        action.applyToMembers = checked;
        action.memberKey = item == GroupMenuItem::NewClientsMuted ? "ClientMuted" : "ClientParked";
        break;
    default:
        action.value = !checked;
        break;
    }
    return action;
}

LoggerFilterChange loggerFilterChange(bool showEverything, bool logFilterEnabled)
{
    if (showEverything || !logFilterEnabled)
        return {{0xFFFF}, {}};
    return {{0x200, 0x400}, {0xFFFF}};
}

std::string percentEncodedUtf8(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char from a UTF-8 byte would index outside hex. The bytes C3 A4
    // become %C3%A4. A percent sign is encoded too, so text already encoded gets encoded twice:
    // %20 turns into %2520.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::string invitationMailUrl(const std::string& link)
{
    static const std::string kPrefix = "mailto:?Subject=";
    static const std::string kBody = "&Body=";
    // A link without exactly this beginning gives an empty string.
    if (link.compare(0, kPrefix.size(), kPrefix) != 0)
        return {};
    const std::string rest = link.substr(kPrefix.size());
    // Splits at the first body marker only. Subject and body are encoded apart so that the
    // separator survives while an ampersand inside either does not end the field: "A b&Body=c&d"
    // becomes "A%20b&Body=c%26d".
    const size_t body = rest.find(kBody);
    if (body == std::string::npos)
        return kPrefix + percentEncodedUtf8(rest);
    return kPrefix + percentEncodedUtf8(rest.substr(0, body)) + kBody +
           percentEncodedUtf8(rest.substr(body + kBody.size()));
}

}  // namespace FSpace::Client
