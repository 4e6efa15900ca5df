/*
 * Checks the decisions behind the participant lists: which column, picture and list a participant
 * gets, when audio controls show, what a click or rename may do, and which context menu items
 * appear. Each rule is called with plain facts, so the cases are independent of one another. The
 * menu cases start from a moderator acting on someone else's row and change one or a few facts;
 * shownTags() turns each resulting menu into a string of digits that is compared with the expected
 * one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ParticipantListRules.h"

namespace FSpace::Client {
namespace {

TEST(ParticipantColumns, IdentifiersRoundTripAndUnknownShowsNothing)
{
    // Other is left out of the round trip because it is the answer for whatever text matches no
    // column, as the last two checks show.
    for (ParticipantColumn c : {ParticipantColumn::Name, ParticipantColumn::Options, ParticipantColumn::Color,
                                ParticipantColumn::Action, ParticipantColumn::Telephone, ParticipantColumn::Microphone})
        EXPECT_EQ(participantColumn(participantColumnIdentifier(c)), c) << participantColumnIdentifier(c);
    EXPECT_EQ(participantColumn("userName"), ParticipantColumn::Name);
    EXPECT_EQ(participantColumn("userMicrophone"), ParticipantColumn::Microphone);
    // The match is case-sensitive: "username" is not "userName".
    EXPECT_EQ(participantColumn("username"), ParticipantColumn::Other);
    EXPECT_EQ(participantColumn(""), ParticipantColumn::Other);
}

TEST(ParticipantColor, IdsPickDiscsByRemainderNonNegative)
{
    struct Case {
        int32_t id;
        const char* picture;
    };
    // The disc is the id's remainder by 7, brought into 1..7 with 0 counting as 7: 8 gives 1, 0
    // and -7 give 7, and -6 gives 1. INT32_MIN leaves -2 in C++, which becomes 5. Subtracting 1
    // from that id before dividing would overflow a 32-bit int, which is why it is in the table.
    const Case cases[] = {
        {1, "Tray_Participants_1_Red"},   {7, "Tray_Participants_7_Pink"},  {8, "Tray_Participants_1_Red"},
        {0, "Tray_Participants_7_Pink"},  {-6, "Tray_Participants_1_Red"},  {2, "Tray_Participants_2_Orange"},
        {6, "Tray_Participants_6_Pruple"}, {-7, "Tray_Participants_7_Pink"}, {INT32_MIN, "Tray_Participants_5_Blue"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(participantColorPicture(c.id), c.picture) << c.id;
}

TEST(ParticipantPictures, PresenterWinsOverControllerAndFlagsPickOnOff)
{
    EXPECT_STREQ(participantActionPicture(true, true), "Tray_Participants_Icon_Screen");
    EXPECT_STREQ(participantActionPicture(true, false), "Tray_Participants_Icon_Screen");
    EXPECT_STREQ(participantActionPicture(false, true), "Tray_Participants_Icon_Cursor");
    // Neither role gives an empty string, not a null pointer; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(participantActionPicture(false, false), "");
    EXPECT_STREQ(participantMicrophonePicture(true), "Tray_Participants_Icon_MuteOn");
    EXPECT_STREQ(participantMicrophonePicture(false), "Tray_Participants_Icon_MuteOff");
    EXPECT_STREQ(participantTelephonePicture(true), "Tray_Participants_Icon_ParkedOn");
    EXPECT_STREQ(participantTelephonePicture(false), "Tray_Participants_Icon_ParkedOff");
}

TEST(ParticipantLists, MembershipByFlags)
{
    // Each participant has one flag set and the rest at their defaults, so every check depends on
    // a single fact. A moderator is expected in neither of the other two lists.
    ParticipantFacts master;
    master.isMaster = true;
    ParticipantFacts active;
    active.isActive = true;
    ParticipantFacts passive;
    passive.isPassive = true;
    EXPECT_TRUE(participantBelongsTo(ParticipantList::Moderators, master));
    EXPECT_FALSE(participantBelongsTo(ParticipantList::Active, master));
    EXPECT_FALSE(participantBelongsTo(ParticipantList::Passive, master));
    EXPECT_TRUE(participantBelongsTo(ParticipantList::Active, active));
    EXPECT_FALSE(participantBelongsTo(ParticipantList::Moderators, active));
    EXPECT_TRUE(participantBelongsTo(ParticipantList::Passive, passive));
    EXPECT_FALSE(participantBelongsTo(ParticipantList::Active, passive));
}

TEST(ParticipantAudio, ExternalOrAllowedThenModeratorOrOwnRow)
{
    struct Case {
        const char* what;
        bool external, allowed, clientHas, localModerator, ownRow;
        bool available, shown;
    };
    // Two steps decide. Available is the client's own controls in an external session and the
    // session's permission otherwise; the other of the two facts is then ignored. Shown also needs
    // a local moderator or the participant's own row. In the sixth case the session allows audio
    // but is external and the client has no controls, so even a moderator on the own row sees
    // nothing.
    const Case cases[] = {
        {"allowed, moderator, other row", false, true, false, true, false, true, true},
        {"allowed, participant, own row", false, true, false, false, true, true, true},
        {"allowed, participant, other row", false, true, true, false, false, true, false},
        {"not allowed, moderator", false, false, true, true, true, false, false},
        {"external: client's own controls count", true, false, true, true, false, true, true},
        {"external: allowed alone is not enough", true, true, false, true, true, false, false},
        {"external, participant, own row", true, false, true, false, true, true, true},
        {"external, participant, other row", true, true, true, false, false, true, false},
    };
    for (const Case& c : cases) {
        const SessionAudioFacts session{c.external, c.allowed};
        ParticipantFacts row;
        row.hasAudioControls = c.clientHas;
        row.isLocal = c.ownRow;
        EXPECT_EQ(audioControlsAvailable(session, c.clientHas), c.available) << c.what;
        EXPECT_EQ(audioControlsShown(session, row, c.localModerator), c.shown) << c.what;
    }
}

TEST(ParticipantOptions, ArrowForModeratorOrOwnRow)
{
    // Either condition is enough; only a participant looking at someone else's row gets no arrow.
    EXPECT_TRUE(participantOptionsArrowShown(true, false));
    EXPECT_TRUE(participantOptionsArrowShown(false, true));
    EXPECT_FALSE(participantOptionsArrowShown(false, false));
}

TEST(ParticipantClicks, InsideTableAndModeratorOnly)
{
    struct Case {
        const char* what;
        int row, column, rows, columns;
        ParticipantColumn kind;
        bool moderator;
        ParticipantClick result;
    };
    using C = ParticipantColumn;
    using R = ParticipantClick;
    // Row and column are zero-based, so an index equal to its count is already outside: row 2 of 2
    // and column 6 of 6 give None. Each bad index comes with a column kind and a moderator that
    // would otherwise toggle, so the index alone must stop the click. Negative values must be
    // tested too, since a comparison with the count lets them through.
    const Case cases[] = {
        {"microphone toggles mute", 0, 5, 2, 6, C::Microphone, true, R::ToggleMuted},
        {"telephone toggles park", 1, 4, 2, 6, C::Telephone, true, R::ToggleParked},
        {"participant's click does nothing", 0, 5, 2, 6, C::Microphone, false, R::None},
        {"name column does nothing", 0, 0, 2, 6, C::Name, true, R::None},
        {"negative row", -1, 5, 2, 6, C::Microphone, true, R::None},
        {"negative column", 0, -1, 2, 6, C::Microphone, true, R::None},
        {"row past the rows", 2, 5, 2, 6, C::Microphone, true, R::None},
        {"column past the columns", 0, 6, 2, 6, C::Microphone, true, R::None},
        {"empty table", 0, 5, 0, 6, C::Microphone, true, R::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(participantClick(c.row, c.column, c.rows, c.columns, c.kind, c.moderator), c.result) << c.what;
}

TEST(ParticipantEditing, NameByRenameRightOptionsAlwaysOnlyWithFacades)
{
    // For the name both flags must be true. The options cell ignores the second flag and needs
    // only the first, and the colour and microphone cells stay read-only even with both.
    EXPECT_TRUE(participantCellEditable(ParticipantColumn::Name, true, true));
    EXPECT_FALSE(participantCellEditable(ParticipantColumn::Name, true, false));
    EXPECT_TRUE(participantCellEditable(ParticipantColumn::Options, true, false));
    EXPECT_FALSE(participantCellEditable(ParticipantColumn::Options, false, true));
    EXPECT_FALSE(participantCellEditable(ParticipantColumn::Name, false, true));
    EXPECT_FALSE(participantCellEditable(ParticipantColumn::Color, true, true));
    EXPECT_FALSE(participantCellEditable(ParticipantColumn::Microphone, true, true));

    // A valid rename, followed by calls that each break one condition: empty text, a false flag, a
    // row equal to the count, a negative row, and a column other than the name.
    EXPECT_TRUE(participantRenameAccepted(ParticipantColumn::Name, "Eve", true, 0, 1));
    EXPECT_FALSE(participantRenameAccepted(ParticipantColumn::Name, "", true, 0, 1));
    EXPECT_FALSE(participantRenameAccepted(ParticipantColumn::Name, "Eve", false, 0, 1));
    EXPECT_FALSE(participantRenameAccepted(ParticipantColumn::Name, "Eve", true, 1, 1));
    EXPECT_FALSE(participantRenameAccepted(ParticipantColumn::Name, "Eve", true, -1, 1));
    EXPECT_FALSE(participantRenameAccepted(ParticipantColumn::Options, "Eve", true, 0, 1));
}

// Menus: the shown tags of every list for the cases that decide them.
struct MenuCase {
    const char* what;
    ParticipantList list;
    // The defaults describe a moderator with id 1 on the row of participant 5, who neither
    // presents nor controls. A test case then names only what differs from this.
    bool selection = true;
    // Compared with localId to tell whether the row is the user's own, so changing either one can
    // turn a case into an own-row case.
    int32_t selectedId = 5;
    int32_t localId = 1;
    bool localMaster = true;
    bool canRename = true;
    bool presents = false;
    bool controls = false;
    bool canBeModerator = true;
    bool audioAllowed = true;
    // Only type 6 together with a non-empty participant text brings up tag 7 in the active list;
    // neither is enough alone.
    int32_t connectionType = 1;
    bool participantTextEmpty = true;
    const char* shownTags = nullptr;  // e.g. "1234": the tags shown, each enabled
};

// Lists the shown tags in ascending order as digits, so "124" means that tag 3 is hidden. On the
// way it checks that an item is enabled exactly when it is shown, which makes every menu case test
// that rule too. One digit per tag works only while tags stay below 10.
std::string shownTags(const ParticipantMenuState& menu)
{
    std::string tags;
    for (int t = 1; t <= 7; ++t) {
        EXPECT_EQ(menu.tag(t).shown, menu.tag(t).enabled) << "tag " << t;
        if (menu.tag(t).shown)
            tags += static_cast<char>('0' + t);
    }
    return tags;
}

TEST(ParticipantMenus, EveryRowAndList)
{
    using L = ParticipantList;
    // Cases, expected strings and the changes below are matched by index alone. A case inserted in
    // the middle shifts all that follow, so the expected list and the numbered assignments must
    // move with it.
    MenuCase cases[] = {
        {"moderators: moderator on another row", L::Moderators},
        {"moderators: own row rename only", L::Moderators},
        {"moderators: presenter keeps passive move hidden", L::Moderators},
        {"moderators: controller keeps passive move hidden", L::Moderators},
        {"active: everything with audio, no native item", L::Active},
        {"active: cannot be moderator, no audio", L::Active},
        {"active: presenter", L::Active},
        {"active: web client with participant text", L::Active},
        {"active: web client without participant text", L::Active},
        {"active: participant text but not a web client", L::Active},
        {"passive: moderator", L::Passive},
        {"passive: cannot be moderator", L::Passive},
        {"passive: presenter still movable to active", L::Passive},
        {"participant on own row: rename", L::Active},
        {"participant on own row without rename right", L::Active},
        {"participant on another row: nothing", L::Passive},
        {"no selection: nothing", L::Moderators},
        {"moderator, rename refused: others stay", L::Active},
        {"missing local participant counts as id 0, not moderator", L::Active},
    };
    // Same order as the cases. For example, case 6 is a presenter in the active list: "12356"
    // lacks tag 4, the move to passive. Case 12 is a presenter in the passive list and keeps
    // "1234", as tag 4 means the move to active there.
    const char* expected[] = {"1234", "1",    "123",  "123",  "123456", "124",  "12356", "1234567", "123456",
                              "123456", "1234", "124", "1234", "1",      "",     "",     "",        "23456", "1"};
    cases[1].selectedId = 1;
    cases[2].presents = true;
    cases[3].controls = true;
    // Two facts change here, and each hides its own items: tag 3 goes with the moderator right,
    // tags 5 and 6 with the audio permission, leaving "124".
    cases[5].canBeModerator = false;
    cases[5].audioAllowed = false;
    cases[6].presents = true;
    cases[7].connectionType = 6;
    cases[7].participantTextEmpty = false;
    cases[8].connectionType = 6;
    cases[9].participantTextEmpty = false;
    cases[11].canBeModerator = false;
    cases[12].presents = true;
    cases[13].localMaster = false;
    cases[13].selectedId = 1;
    cases[14].localMaster = false;
    cases[14].selectedId = 1;
    cases[14].canRename = false;
    cases[15].localMaster = false;
    cases[16].selection = false;
    // Refusing the rename removes only tag 1; the moderator's other items remain as "23456".
    cases[17].canRename = false;
    // Both ids are 0, so the row counts as the user's own and rename is still offered, but nothing
    // that needs a moderator.
    cases[18].localMaster = false;
    cases[18].localId = 0;
    cases[18].selectedId = 0;
    // Catches a case added without an expected string, or the reverse, at compile time; it cannot
    // catch two entries in the wrong order.
    static_assert(std::size(cases) == std::size(expected));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const MenuCase& c = cases[i];
        ParticipantMenuInput in;
        in.list = c.list;
        in.hasSelection = c.selection;
        in.selected.clientId = c.selectedId;
        in.selected.presents = c.presents;
        in.selected.controls = c.controls;
        in.selected.canBeModerator = c.canBeModerator;
        in.selected.connectionType = c.connectionType;
        in.local = {c.localId, c.localMaster};
        in.canRename = c.canRename;
        // Only the permission is set, and the external flag keeps its default, so these cases
        // cover the audio items of a session that is not external. The next test covers the
        // external one.
        in.audio.allowed = c.audioAllowed;
        in.participantTextEmpty = c.participantTextEmpty;
        EXPECT_EQ(shownTags(participantMenu(in)), expected[i]) << c.what;
    }
}

TEST(ParticipantMenus, ActiveAudioItemsFollowTheExternalRule)
{
    ParticipantMenuInput in;
    in.list = ParticipantList::Active;
    in.hasSelection = true;
    in.selected.clientId = 4;
    in.local = {1, true};
    // External and allowed at once: the permission must not count, so tags 5 and 6 stay hidden
    // until the client itself has controls. The second half then withdraws the permission, and
    // they must still show.
    in.audio = {true, true};
    in.selected.hasAudioControls = false;
    EXPECT_FALSE(participantMenu(in).tag(5).shown);
    EXPECT_FALSE(participantMenu(in).tag(6).shown);
    in.selected.hasAudioControls = true;
    in.audio.allowed = false;
    EXPECT_TRUE(participantMenu(in).tag(5).shown);
    EXPECT_TRUE(participantMenu(in).tag(6).shown);
}

TEST(ParticipantMenus, TitleKeys)
{
    using L = ParticipantList;
    // A tag's meaning depends on the list: 3 moves a moderator to active but makes an active or
    // passive participant moderator, and 4 leads to passive from the first two lists and to active
    // from the passive one. Code that acts on a tag must therefore know the list as well.
    EXPECT_STREQ(participantMenuTitleKey(L::Passive, 1), "BAR_SESSION_CTXMNU_RENAME");
    EXPECT_STREQ(participantMenuTitleKey(L::Moderators, 2), "BAR_SESSION_CTXMNU_DISCONNECT");
    EXPECT_STREQ(participantMenuTitleKey(L::Moderators, 3), "BAR_SESSION_CTXMNU_CHANGEACTIVE");
    EXPECT_STREQ(participantMenuTitleKey(L::Moderators, 4), "BAR_SESSION_CTXMNU_CHANGEPASSIVE");
    EXPECT_STREQ(participantMenuTitleKey(L::Active, 3), "BAR_SESSION_CTXMNU_MASTER");
    EXPECT_STREQ(participantMenuTitleKey(L::Active, 4), "BAR_SESSION_CTXMNU_CHANGEPASSIVE");
    EXPECT_STREQ(participantMenuTitleKey(L::Active, 5), "BAR_SESSION_CTXMNU_MUTE");
    EXPECT_STREQ(participantMenuTitleKey(L::Active, 6), "BAR_SESSION_CTXMNU_PARK");
    // This key has CTXMENU where the others have CTXMNU, so the keys cannot be built from one
    // common prefix.
    EXPECT_STREQ(participantMenuTitleKey(L::Active, 7), "BAR_SESSION_CTXMENU_NATIVECLIENT");
    EXPECT_STREQ(participantMenuTitleKey(L::Passive, 3), "BAR_SESSION_CTXMNU_MASTER");
    EXPECT_STREQ(participantMenuTitleKey(L::Passive, 4), "BAR_SESSION_CTXMNU_CHANGEACTIVE");
    // A tag that the list does not have gives an empty string rather than a null pointer.
    EXPECT_STREQ(participantMenuTitleKey(L::Passive, 5), "");
    EXPECT_STREQ(participantMenuTitleKey(L::Moderators, 7), "");
}

}  // namespace
}  // namespace FSpace::Client
