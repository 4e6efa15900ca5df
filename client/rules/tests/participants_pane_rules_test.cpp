/*
 * Checks the rules of the participants pane: the heights and stacking of its boxes, the presenter
 * and controller choosers, the group menu, the log filter and the invitation mail link. The
 * chooser cases show the one fixed order: presenterChooser() runs first, and its result goes into
 * controllerChooser(), which needs to know who presents and whether that participant can be
 * controlled. In both, tag 0 is the "none" entry and the remaining tags are client ids, while an
 * id of -1 in the result means that nobody was found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParticipantsPaneRules.h"

namespace FSpace::Client {
namespace {

TEST(ParticipantsPaneBoxes, HeightsGrowToTwentyRows)
{
    struct Case {
        long rows;
        double height;
    };
    // The height is 36 plus 19 for each row, counted from 0 to 20: 3 rows give 36 + 57 = 93, 20
    // give 36 + 380 = 416, and 25 give no more. A negative count is treated as empty.
    const Case cases[] = {{0, 36}, {1, 55}, {3, 93}, {20, 416}, {25, 416}, {-1, 36}};
    for (const Case& c : cases)
        EXPECT_EQ(participantListBoxHeight(c.rows), c.height) << c.rows;
    // One of the three flags is enough for the full height; without any, the box collapses to 0.
    EXPECT_EQ(choosersBoxHeight(true, false, false), 69);
    EXPECT_EQ(choosersBoxHeight(false, true, false), 69);
    EXPECT_EQ(choosersBoxHeight(false, false, true), 69);
    EXPECT_EQ(choosersBoxHeight(false, false, false), 0);
    EXPECT_EQ(invitationBoxHeight(true), 35);
    EXPECT_EQ(invitationBoxHeight(false), 0);
}

TEST(ParticipantsPaneBoxes, StackFromTheTopInOrder)
{
    // Each box starts where the one above ends: 69, then 69 + 55 = 124, then 124 + 93 = 217, and
    // so on down to the total of 295.
    const ParticipantsPaneFrames f = participantsPaneFrames({69, 55, 93, 36, 35, 7}, 240);
    const SbRect expected[] = {{0, 0, 240, 69},   {0, 69, 240, 55},  {0, 124, 240, 93},
                               {0, 217, 240, 36}, {0, 253, 240, 35}, {0, 288, 240, 7}};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(f.boxes[i], expected[i]) << i;
    EXPECT_EQ(f.total, 295);

    // A box of height 0 keeps its index and its place in the stack, here y 108 after three boxes
    // of 36, so the boxes can be addressed by fixed numbers whether shown or not.
    const ParticipantsPaneFrames collapsed = participantsPaneFrames({0, 36, 36, 36, 0, 0}, 100);
    EXPECT_EQ(collapsed.boxes[1], (SbRect{0, 0, 100, 36}));
    EXPECT_EQ(collapsed.boxes[4], (SbRect{0, 108, 100, 0}));
    EXPECT_EQ(collapsed.total, 108);
}

TEST(ParticipantsPaneAllRule, EmptyAndMixedAreNo)
{
    // An empty list is a "no" here, unlike std::all_of, which returns true for an empty range.
    EXPECT_FALSE(allParticipantsHave({}));
    EXPECT_FALSE(allParticipantsHave({true, false}));
    EXPECT_FALSE(allParticipantsHave({false}));
    EXPECT_TRUE(allParticipantsHave({true}));
    EXPECT_TRUE(allParticipantsHave({true, true, true}));
}

// Sets only the id and the name. Each test switches on the flags it is about, so everything else
// stays at its default.
ChooserParticipant person(int32_t id, const char* name)
{
    ChooserParticipant p;
    p.clientId = id;
    p.name = name;
    return p;
}

// Keeps the chooser's order, so comparing the result checks which entries are listed as well as
// their sequence.
std::vector<int32_t> tags(const ChooserState& chooser)
{
    std::vector<int32_t> out;
    for (const ChooserItem& i : chooser.items)
        out.push_back(i.tag);
    return out;
}

TEST(ParticipantsPaneChoosers, PresenterListsNeitherPassiveNorViewerOnly)
{
    auto passive = person(3, "Pat");
    passive.isPassive = true;
    auto viewer = person(4, "Vic");
    viewer.isViewerOnly = true;
    auto presenter = person(2, "Ann");
    presenter.presents = true;
    presenter.canBeControlled = true;
    const std::vector<ChooserParticipant> clients{person(1, "Mo"), presenter, passive, viewer};

    const PresenterChooser p = presenterChooser(clients, "None", true);
    // 3 is passive and 4 is viewer-only, so neither can be chosen as presenter; the "none" entry
    // comes first.
    EXPECT_EQ(tags(p.chooser), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(p.chooser.items[0], (ChooserItem{0, "None"}));
    EXPECT_EQ(p.chooser.items[2], (ChooserItem{2, "Ann"}));
    EXPECT_EQ(p.presenterId, 2);
    EXPECT_TRUE(p.presenterCanBeControlled);
    EXPECT_TRUE(p.chooser.enabled);
    EXPECT_EQ(p.chooser.selectedTag, 2);

    // The viewer-only participant may still control the presenter.
    const ControllerChooser c = controllerChooser(clients, "None", p, true);
    // The presenter 2 and the passive 3 are missing, while 4 is back: being viewer-only bars a
    // participant from presenting, not from controlling.
    EXPECT_EQ(tags(c.chooser), (std::vector<int32_t>{0, 1, 4}));
    EXPECT_TRUE(c.chooser.enabled);
    // Nobody controls yet, so the id is -1 and the selection falls back to tag 0.
    EXPECT_EQ(c.chooser.selectedTag, 0);
    EXPECT_EQ(c.controllerId, -1);

    // A disabled chooser shows "none", yet presenterId still reports who presents. Code that needs
    // the presenter must read the id, not the selection.
    const PresenterChooser disabled = presenterChooser(clients, "None", false);
    EXPECT_FALSE(disabled.chooser.enabled);
    EXPECT_EQ(disabled.chooser.selectedTag, 0);
    EXPECT_EQ(disabled.presenterId, 2);
}

TEST(ParticipantsPaneChoosers, LastSharerAndLastControllerWin)
{
    auto a = person(1, "A");
    a.presents = true;
    auto b = person(2, "B");
    b.presents = true;
    b.canBeControlled = true;
    auto c = person(3, "C");
    c.controls = true;
    auto d = person(4, "D");
    d.controls = true;
    // Two participants present and two control. The last of each in list order wins, giving 2 and
    // 4.
    const std::vector<ChooserParticipant> clients{a, b, c, d};
    const PresenterChooser p = presenterChooser(clients, "", true);
    EXPECT_EQ(p.presenterId, 2);
    const ControllerChooser ctl = controllerChooser(clients, "", p, true);
    EXPECT_EQ(ctl.controllerId, 4);
    EXPECT_EQ(ctl.chooser.selectedTag, 4);
    // A is missing although presenterId is 2: whoever has the presents flag is left out of the
    // controllers, not just the presenter that was picked.
    EXPECT_EQ(tags(ctl.chooser), (std::vector<int32_t>{0, 3, 4}));
}

TEST(ParticipantsPaneChoosers, NoPresenterDisablesTheControllerOnTagZero)
{
    auto ctl = person(2, "B");
    ctl.controls = true;
    const std::vector<ChooserParticipant> clients{person(1, "A"), ctl};
    const PresenterChooser p = presenterChooser(clients, "", true);
    EXPECT_EQ(p.presenterId, -1);
    EXPECT_FALSE(p.presenterCanBeControlled);
    EXPECT_EQ(p.chooser.selectedTag, 0);
    const ControllerChooser c = controllerChooser(clients, "", p, true);
    // With presenterId -1 the participants are still listed, but the chooser is disabled and shows
    // "none". As with the presenter, the controller's id 2 is reported all the same.
    EXPECT_EQ(tags(c.chooser), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_FALSE(c.chooser.enabled);
    EXPECT_EQ(c.chooser.selectedTag, 0);
    EXPECT_EQ(c.controllerId, 2);
}

TEST(ParticipantsPaneChoosers, ControllerNeedsControllablePresenterAndFlag)
{
    auto pres = person(1, "A");
    pres.presents = true;
    auto ctl = person(2, "B");
    ctl.controls = true;
    std::vector<ChooserParticipant> clients{pres, ctl};
    const PresenterChooser notControllable = presenterChooser(clients, "", true);
    EXPECT_FALSE(controllerChooser(clients, "", notControllable, true).chooser.enabled);
    // Changes only this one fact, to show that it was the presenter's missing consent to control
    // that kept the chooser disabled. The presenter chooser has to be built again, since its
    // earlier result holds the old value.
    clients[0].canBeControlled = true;
    const PresenterChooser controllable = presenterChooser(clients, "", true);
    EXPECT_TRUE(controllerChooser(clients, "", controllable, true).chooser.enabled);
    const ControllerChooser flagOff = controllerChooser(clients, "", controllable, false);
    EXPECT_FALSE(flagOff.chooser.enabled);
    EXPECT_EQ(flagOff.chooser.selectedTag, 0);
    // A presenter with id 0 lists nobody.
    PresenterChooser zero = controllable;
    // Unlike -1 in the test above, an id of 0 empties the list down to the "none" entry.
    zero.presenterId = 0;
    EXPECT_EQ(tags(controllerChooser(clients, "", zero, true).chooser), (std::vector<int32_t>{0}));
}

TEST(ParticipantsPaneChoosers, AnnouncedIdOutsideTheChooserSelectsNone)
{
    ChooserState chooser;
    // The tags have a hole on purpose: 5 is found by its tag, not by its position, and 3, which
    // lies between two existing tags, falls back to 0.
    chooser.items = {{0, "None"}, {1, "A"}, {5, "E"}};
    EXPECT_EQ(chooserTagFor(chooser, 5), 5);
    EXPECT_EQ(chooserTagFor(chooser, 3), 0);
    EXPECT_EQ(chooserTagFor(chooser, -1), 0);
}

TEST(ParticipantsPaneGroupMenu, FeaturesHideAllowItemsAndAudioItemsShowInverse)
{
    GroupMenuFacts facts;
    facts.localIsModerator = true;
    facts.audioControlsAllowed = true;
    // Every feature starts as present, so the two switched off next are the only ones that could
    // hide an item.
    facts.feature.fill(true);
    facts.feature[static_cast<size_t>(GroupMenuItem::AllowVideo)] = false;
    facts.feature[static_cast<size_t>(GroupMenuItem::AllowDesktopSharing)] = false;  // never hidden
    facts.permission[static_cast<size_t>(GroupMenuItem::AllowChat)] = true;
    // The two audio items show the inverse of the stored value: false for muted gives a check
    // mark, true for parked gives none. The allow items show theirs directly.
    facts.permission[static_cast<size_t>(GroupMenuItem::NewClientsMuted)] = false;
    facts.permission[static_cast<size_t>(GroupMenuItem::NewClientsParked)] = true;
    const GroupMenuState menu = groupMenu(facts);
    auto item = [&](GroupMenuItem i) { return menu.items[static_cast<size_t>(i)]; };
    EXPECT_FALSE(menu.closeAtOnce);
    EXPECT_FALSE(item(GroupMenuItem::AllowVideo).shown);
    EXPECT_TRUE(item(GroupMenuItem::AllowDesktopSharing).shown);
    EXPECT_TRUE(item(GroupMenuItem::AllowChat).shown);
    EXPECT_TRUE(item(GroupMenuItem::AllowChat).checked);
    // The permission for files was never set, so the item is unchecked by default while still
    // being shown.
    EXPECT_FALSE(item(GroupMenuItem::AllowFiles).checked);
    EXPECT_TRUE(item(GroupMenuItem::NewClientsMuted).shown);
    EXPECT_TRUE(item(GroupMenuItem::NewClientsMuted).checked);
    EXPECT_FALSE(item(GroupMenuItem::NewClientsParked).checked);
    EXPECT_FALSE(item(GroupMenuItem::NewClientsMuted).disables);

    // Both facts go off together, so the checks below describe their joint result: the menu is to
    // close at once, and the audio items are hidden and marked as disabling.
    facts.audioControlsAllowed = false;
    facts.localIsModerator = false;
    const GroupMenuState noAudio = groupMenu(facts);
    EXPECT_TRUE(noAudio.closeAtOnce);
    for (GroupMenuItem i : {GroupMenuItem::NewClientsMuted, GroupMenuItem::NewClientsParked}) {
        EXPECT_FALSE(noAudio.items[static_cast<size_t>(i)].shown);
        EXPECT_TRUE(noAudio.items[static_cast<size_t>(i)].disables);
    }
    // Items are still brought up to date for a participant.
    EXPECT_TRUE(noAudio.items[static_cast<size_t>(GroupMenuItem::AllowChat)].checked);
}

TEST(ParticipantsPaneGroupMenu, ActionsSetInverseOrCheckAndMembersOnlyWhenSet)
{
    // The second argument is the item's present check mark. An allow item returns its inverse, so
    // a checked AllowChat gives false and an unchecked NewClientsJoin gives true. The two audio
    // items return the check mark itself, since they display the inverse of what is stored: a
    // check stands for false, and storing true clears it.
    const GroupMenuAction allow = groupMenuAction(GroupMenuItem::AllowChat, true);
    EXPECT_FALSE(allow.value);
    EXPECT_FALSE(allow.applyToMembers);
    EXPECT_TRUE(groupMenuAction(GroupMenuItem::NewClientsJoin, false).value);
    const GroupMenuAction mute = groupMenuAction(GroupMenuItem::NewClientsMuted, true);
    EXPECT_TRUE(mute.value);
    // The change reaches present members only when the value is true; for parking with false the
    // member key is still filled in, but applyToMembers stays off.
    EXPECT_TRUE(mute.applyToMembers);
    EXPECT_STREQ(mute.memberKey, "ClientMuted");
    const GroupMenuAction unpark = groupMenuAction(GroupMenuItem::NewClientsParked, false);
    EXPECT_FALSE(unpark.value);
    EXPECT_FALSE(unpark.applyToMembers);
    EXPECT_STREQ(unpark.memberKey, "ClientParked");
}

TEST(ParticipantsPaneGroupMenu, KeysAndGroups)
{
    EXPECT_STREQ(participantGroupName(ParticipantGroup::Active), "ActiveUser");
    EXPECT_STREQ(participantGroupName(ParticipantGroup::Passive), "PassiveUser");
    EXPECT_STREQ(groupMenuTitleKey(ParticipantGroup::Active, GroupMenuItem::NewClientsJoin),
                 "BAR_SESSION_CTXMNU_ADDNEWACTIVE");
    EXPECT_STREQ(groupMenuTitleKey(ParticipantGroup::Passive, GroupMenuItem::NewClientsJoin),
                 "BAR_SESSION_CTXMNU_ADDNEWPASSIVE");
    // Each entry must sit at the index of its own enum value, because the table is read with the
    // enum cast to an index, as in the checks below. A reordered enum or table would otherwise
    // pair an item with another one's keys.
    const auto& items = groupMenuItems();
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(static_cast<size_t>(items[i].item), i);
    EXPECT_STREQ(items[static_cast<size_t>(GroupMenuItem::AllowWhiteboard)].permission, "WhiteboardAllowed");
    EXPECT_STREQ(items[static_cast<size_t>(GroupMenuItem::AllowWhiteboard)].feature, "ClientHasWhiteboard");
    EXPECT_STREQ(items[static_cast<size_t>(GroupMenuItem::AllowDesktopSharing)].permission, "ShowcursorAllowed");
}

TEST(ParticipantsPaneLogger, ModeratorOrUnfilteredSessionSeesEverything)
{
    // The first argument makes the user a moderator, the second says that the session filters its
    // log. Either a true first or a false second leads to the full mask, with nothing to remove.
    const LoggerFilterChange all = loggerFilterChange(true, true);
    EXPECT_EQ(all.add, (std::vector<uint32_t>{0xFFFF}));
    EXPECT_TRUE(all.remove.empty());
    EXPECT_EQ(loggerFilterChange(false, false).add, (std::vector<uint32_t>{0xFFFF}));
    const LoggerFilterChange own = loggerFilterChange(false, true);
    // 0x200 and 0x400 both lie inside 0xFFFF. Whoever applies this to a bit mask must therefore
    // remove first and add afterwards, or the two would be cleared again.
    EXPECT_EQ(own.add, (std::vector<uint32_t>{0x200, 0x400}));
    EXPECT_EQ(own.remove, (std::vector<uint32_t>{0xFFFF}));
}

TEST(ParticipantsPaneInvitation, SubjectAndBodyEncodedApart)
{
    struct Case {
        const char* what;
        std::string link;
        std::string url;
    };
    // The link is split at the first "&Body=", not at the first ampersand, so "Q&A" stays whole in
    // the subject and a second marker becomes body text. Both parts are then percent-encoded byte
    // by byte: a space gives %20, a line break %0A, and the two UTF-8 bytes of the u umlaut
    // %C3%BC. Without a marker no body is added, while an empty body keeps its marker. The literal
    // is broken before the final "e" because a hex escape would otherwise take it as a further
    // digit.
    const Case cases[] = {
        {"empty opens nothing", "", ""},
        {"other form opens nothing", "https://example.org/?a=b", ""},
        {"ampersand in the subject stays in it", "mailto:?Subject=Q&A&Body=x", "mailto:?Subject=Q%26A&Body=x"},
        {"body with ampersand, hash, umlaut, line break",
         "mailto:?Subject=Join&Body=Go to https://h/?a=1&b=2#top\nGr\xC3\xBC\xC3\x9F" "e",
         "mailto:?Subject=Join&Body=Go%20to%20https%3A%2F%2Fh%2F%3Fa%3D1%26b%3D2%23top%0AGr%C3%BC%C3%9Fe"},
        {"second body marker belongs to the body", "mailto:?Subject=S&Body=a&Body=b",
         "mailto:?Subject=S&Body=a%26Body%3Db"},
        {"no body: everything is the subject", "mailto:?Subject=only #1", "mailto:?Subject=only%20%231"},
        {"unreserved kept", "mailto:?Subject=a-b.c_d~e&Body=", "mailto:?Subject=a-b.c_d~e&Body="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(invitationMailUrl(c.link), c.url) << c.what;
}

}  // namespace
}  // namespace FSpace::Client
