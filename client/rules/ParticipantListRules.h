#pragma once

// The participant lists' decisions: which list holds whom, what each cell of
// a row shows, who may see and use the audio controls, what a click and an
// edit do, and which items of a list's context menu show. Plain facts in,
// plain answers out, so the widgets only read the session and apply them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace FSpace::Client {

// The three participant tables of the participants pane.
enum class ParticipantList { Moderators, Active, Passive };

// A table column, found by its identifier; Other shows nothing.
enum class ParticipantColumn { Name, Options, Color, Action, Telephone, Microphone, Other };
ParticipantColumn participantColumn(std::string_view identifier);
const char* participantColumnIdentifier(ParticipantColumn column);

// One participant as the lists read it from the session.
struct ParticipantFacts {
    int32_t clientId = 0;
    bool isMaster = false;
    bool isActive = false;
    bool isPassive = false;  // the session's isClientPassive for the id
    bool isLocal = false;
    bool canBeModerator = false;
    bool hasAudioControls = false;
    int32_t connectionType = 0;
    bool presents = false;   // desktop sharing's isSharing
    bool controls = false;   // desktop sharing's isRemoteControlling
    bool muted = false;      // "ClientMuted"
    bool parked = false;     // "ClientParked"
};

// Whether a list holds the participant.
bool participantBelongsTo(ParticipantList list, const ParticipantFacts& client);

// The colour disc of a participant: seven pictures by (id - 1) mod 7, the
// remainder taken non-negative so that ids 0 and below still pick a disc.
const char* participantColorPicture(int32_t clientId);
// The colour slot 0 to 6 of a participant, (id - 1) mod 7 taken non-negative.
size_t participantColorSlot(int32_t clientId);
// The seven colour pictures in their order.
const std::array<const char*, 7>& participantColorPictures();

// The presenter's screen wins over the controller's cursor; "" for neither.
const char* participantActionPicture(bool presents, bool controls);
const char* participantTelephonePicture(bool parked);
const char* participantMicrophonePicture(bool muted);

// The session's audio control facts.
struct SessionAudioFacts {
    bool external = false;  // isAudioControlsExternal
    bool allowed = false;   // isAudioControlsAllowed
};
// Available for a participant: its own controls when the session's audio
// is external, else the session's permission.
bool audioControlsAvailable(const SessionAudioFacts& session, bool clientHasAudioControls);
// Shown in a row: available, and the viewer is moderator or it is his row.
bool audioControlsShown(const SessionAudioFacts& session, const ParticipantFacts& row, bool localIsModerator);

// The options column shows its arrow for a moderator, or on one's own row.
bool participantOptionsArrowShown(bool localIsModerator, bool rowIsLocal);

// What a click on a cell changes: nothing, or the row's mute or park flag
// (to be negated). The click must lie inside the table and the viewer must
// be moderator; it acts whether or not the cell shows an icon.
enum class ParticipantClick { None, ToggleParked, ToggleMuted };
ParticipantClick participantClick(int row, int column, int rowCount, int columnCount, ParticipantColumn kind,
                                  bool localIsModerator);

// Whether a cell may be edited: only with both facades; the name when the
// session lets the participant be renamed, the options column always.
bool participantCellEditable(ParticipantColumn column, bool facadesSet, bool canRename);
// Whether an edit renames: the name column, a non-empty text, facades set,
// a row inside the list.
bool participantRenameAccepted(ParticipantColumn column, const std::string& text, bool facadesSet, int row,
                               int rowCount);

// The context menus' items by tag (1 rename, 2 disconnect, 3..7 by list).
struct MenuItemState {
    bool shown = false;
    bool enabled = false;
    bool operator==(const MenuItemState&) const = default;
};
struct ParticipantMenuState {
    // Index = tag; index 0 is unused.
    std::array<MenuItemState, 8> items{};
    const MenuItemState& tag(int t) const { return items.at(static_cast<size_t>(t)); }
};
// The local participant: a missing one counts as id 0 and not moderator.
struct LocalParticipant {
    int32_t clientId = 0;
    bool isMaster = false;
};
struct ParticipantMenuInput {
    ParticipantList list = ParticipantList::Moderators;
    bool hasSelection = false;     // no row selected: every item hidden
    ParticipantFacts selected;
    LocalParticipant local;
    bool canRename = false;        // the session's canRenameClient for S
    SessionAudioFacts audio;
    bool participantTextEmpty = true;  // the session's participant text
};
ParticipantMenuState participantMenu(const ParticipantMenuInput& in);

// The title keys of the context menus' items, "" where a list has no item.
const char* participantMenuTitleKey(ParticipantList list, int tag);

}  // namespace FSpace::Client
