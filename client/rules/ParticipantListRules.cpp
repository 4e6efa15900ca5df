/*
 * Turns facts about participants into list membership, picture names, click and edit decisions and
 * context menu states, keeping no session state. Audio availability is decided in one place and
 * used by both the row icons and the active list's menu. The menu state and the title keys are
 * separate switches over the same list and tag, so a changed item has to be changed in both.
 */
#include "ParticipantListRules.h"

namespace FSpace::Client {

namespace {

struct ColumnName {
    ParticipantColumn column;
    const char* identifier;
};
// Searched in both directions, identifier to column and back. Identifiers must match exactly,
// including case; a column without an entry here reads as Other or gives "".
constexpr ColumnName kColumns[] = {
    {ParticipantColumn::Name, "userName"},           {ParticipantColumn::Options, "userOptions"},
    {ParticipantColumn::Color, "userColor"},         {ParticipantColumn::Action, "userAction"},
    {ParticipantColumn::Telephone, "userTelephone"}, {ParticipantColumn::Microphone, "userMicrophone"},
};

// Ties the two flags together, so a menu item built here is not shown greyed out.
MenuItemState shownWhen(bool shown) { return {shown, shown}; }

}  // namespace

ParticipantColumn participantColumn(std::string_view identifier)
{
    for (const ColumnName& c : kColumns)
        if (identifier == c.identifier)
            return c.column;
    return ParticipantColumn::Other;
}

const char* participantColumnIdentifier(ParticipantColumn column)
{
    for (const ColumnName& c : kColumns)
        if (c.column == column)
            return c.identifier;
    return "";
}

bool participantBelongsTo(ParticipantList list, const ParticipantFacts& client)
{
    switch (list) {
    case ParticipantList::Moderators:
        return client.isMaster;
    case ParticipantList::Active:
        return client.isActive;
    case ParticipantList::Passive:
        return client.isPassive;
    }
    // Reached only by a value outside the enumeration, which belongs to no list.
    return false;
}

const std::array<const char*, 7>& participantColorPictures()
{
    // The order is the slot order, and the length has to equal the modulus in
    // participantColorSlot, whose result indexes this array unchecked.
    static const std::array<const char*, 7> pictures{
        "Tray_Participants_1_Red",  "Tray_Participants_2_Orange", "Tray_Participants_3_Green",
        "Tray_Participants_4_Cyan", "Tray_Participants_5_Blue",   "Tray_Participants_6_Pruple",
        "Tray_Participants_7_Pink",
    };
    return pictures;
}

size_t participantColorSlot(int32_t clientId)
{
    // Widened first: id - 1 overflows for the smallest id.
    int64_t index = (static_cast<int64_t>(clientId) - 1) % 7;
    // The remainder takes the dividend's sign: id 0 gives -1 and so slot 6, while id 8 gives slot
    // 0.
    if (index < 0)
        index += 7;
    return static_cast<size_t>(index);
}

const char* participantColorPicture(int32_t clientId)
{
    return participantColorPictures()[participantColorSlot(clientId)];
}

const char* participantActionPicture(bool presents, bool controls)
{
    if (presents)
        return "Tray_Participants_Icon_Screen";
    if (controls)
        return "Tray_Participants_Icon_Cursor";
    return "";
}

const char* participantTelephonePicture(bool parked)
{
    return parked ? "Tray_Participants_Icon_ParkedOn" : "Tray_Participants_Icon_ParkedOff";
}

const char* participantMicrophonePicture(bool muted)
{
    return muted ? "Tray_Participants_Icon_MuteOn" : "Tray_Participants_Icon_MuteOff";
}

bool audioControlsAvailable(const SessionAudioFacts& session, bool clientHasAudioControls)
{
    return session.external ? clientHasAudioControls : session.allowed;
}

bool audioControlsShown(const SessionAudioFacts& session, const ParticipantFacts& row, bool localIsModerator)
{
    if (!audioControlsAvailable(session, row.hasAudioControls))
        return false;
    return localIsModerator || row.isLocal;
}

bool participantOptionsArrowShown(bool localIsModerator, bool rowIsLocal)
{
    return localIsModerator || rowIsLocal;
}

ParticipantClick participantClick(int row, int column, int rowCount, int columnCount, ParticipantColumn kind,
                                  bool localIsModerator)
{
    // Indexes of -1, as Qt uses for no cell, fail here, and an empty table rejects every click.
    if (row < 0 || column < 0 || column >= columnCount || row >= rowCount || !localIsModerator)
        return ParticipantClick::None;
    if (kind == ParticipantColumn::Telephone)
        return ParticipantClick::ToggleParked;
    if (kind == ParticipantColumn::Microphone)
        return ParticipantClick::ToggleMuted;
    return ParticipantClick::None;
}

bool participantCellEditable(ParticipantColumn column, bool facadesSet, bool canRename)
{
    if (!facadesSet)
        return false;
    if (column == ParticipantColumn::Name)
        return canRename;
    return column == ParticipantColumn::Options;
}

bool participantRenameAccepted(ParticipantColumn column, const std::string& text, bool facadesSet, int row,
                               int rowCount)
{
    // Only an empty text is refused; one made of blanks passes.
    return facadesSet && column == ParticipantColumn::Name && !text.empty() && row >= 0 && row < rowCount;
}

ParticipantMenuState participantMenu(const ParticipantMenuInput& in)
{
    ParticipantMenuState menu;
    if (!in.hasSelection)
        return menu;
    // Compares ids and does not read the selected row's isLocal.
    const bool own = in.selected.clientId == in.local.clientId;
    // Set before the return below, so a participant who is not moderator still gets rename on his
    // own row.
    if (own || in.local.isMaster)
        menu.items[1] = shownWhen(in.canRename);
    // A moderator's own row stops here as well, so he cannot disconnect or move himself from this
    // menu.
    if (!in.local.isMaster || own)
        return menu;
    // Someone presenting or controlling is not offered the move to the passive list; the other
    // items stay available.
    const bool busy = in.selected.presents || in.selected.controls;
    menu.items[2] = shownWhen(true);
    switch (in.list) {
    case ParticipantList::Moderators:
        menu.items[3] = shownWhen(true);
        menu.items[4] = shownWhen(!busy);
        break;
    case ParticipantList::Active: {
        menu.items[3] = shownWhen(in.selected.canBeModerator);
        menu.items[4] = shownWhen(!busy);
        const bool audio = audioControlsAvailable(in.audio, in.selected.hasAudioControls);
        menu.items[5] = shownWhen(audio);
        menu.items[6] = shownWhen(audio);
        // Needs both the connection type 6 and a participant text that is not empty.
        menu.items[7] = shownWhen(in.selected.connectionType == 6 && !in.participantTextEmpty);
        break;
    }
    case ParticipantList::Passive:
        menu.items[3] = shownWhen(in.selected.canBeModerator);
        // No busy test, since tag 4 here moves the participant to the active list.
        menu.items[4] = shownWhen(true);
        break;
    }
    return menu;
}

const char* participantMenuTitleKey(ParticipantList list, int tag)
{
    if (tag == 1)
        return "BAR_SESSION_CTXMNU_RENAME";
    if (tag == 2)
        return "BAR_SESSION_CTXMNU_DISCONNECT";
    switch (list) {
    case ParticipantList::Moderators:
        // Tag 3 depends on the list: here it moves a moderator to the active list, while in the
        // other two it makes the participant moderator. A handler therefore needs the list along
        // with the tag.
        return tag == 3 ? "BAR_SESSION_CTXMNU_CHANGEACTIVE" : tag == 4 ? "BAR_SESSION_CTXMNU_CHANGEPASSIVE" : "";
    case ParticipantList::Active:
        switch (tag) {
        case 3:
            return "BAR_SESSION_CTXMNU_MASTER";
        case 4:
            return "BAR_SESSION_CTXMNU_CHANGEPASSIVE";
        case 5:
            return "BAR_SESSION_CTXMNU_MUTE";
        case 6:
            return "BAR_SESSION_CTXMNU_PARK";
        case 7:
            return "BAR_SESSION_CTXMENU_NATIVECLIENT";
        default:
            return "";
        }
    case ParticipantList::Passive:
        return tag == 3 ? "BAR_SESSION_CTXMNU_MASTER" : tag == 4 ? "BAR_SESSION_CTXMNU_CHANGEACTIVE" : "";
    }
    return "";
}

}  // namespace FSpace::Client
