// The user database through a scripted session: chunks into the data layer,
// notices of saved records, replies, the bound on objects of one kind, the
// objects made from the server's records, and the password policy check.

#include <gtest/gtest.h>

#include "session_support.h"
#include "user_manager_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Layer = FUserManagerDataLayer;

// Waiting after the delivery lets the caller assert on the very next line, and has one header
// dealt with before the next is sent.
void deliverAndWait(ScriptedSession& s, const std::string& header)
{
    s.packager->deliver(makeFrame(header));
    s.packager->waitIdle();
}

// The member order matters: the session is built first, then the manager on it, then the listener
// on both. Destruction runs in reverse, so the listener unsubscribes while the manager and the
// session still exist.
struct Managed {
    ScriptedSession s = makeScriptedSession(shortTiming(600000));
    FUserManager manager{FReference<FComSession>(s.session.get())};
    UserManagerListener listener{manager, *s.session};
    const Layer& data() const { return *manager.DataLayer(); }
};

}  // namespace

// The cases together pin the rule for taking an item: its kind's total is above zero, sent differs
// from total, and the record has a GUID. Each kind is judged by its own pair of counts.
TEST(UserManagerChunks, WhichItemsAChunkAdds)
{
    const std::string all4 = userXml(1) + groupXml(2) + roleXml(3) + folderXml(4);
    struct Case {
        const char* name;
        ChunkSpec chunk;
        std::vector<long> counts;  // users, groups, roles, folders
    };
    // Sent 7 of 5 is the telling case: the counts differ and the total is positive, so the user is
    // added. A test for sent below total would drop it. With -2 of -1 the counts differ too, but
    // the negative total rules the item out.
    const std::vector<Case> cases = {
        {"every kind new: one of each", {0, 1, userXml(1), 0, 1, groupXml(2), 0, 1, roleXml(3), 0, 1, folderXml(4)},
         {1, 1, 1, 1}},
        {"sent equals total: nothing", {5, 5, userXml(1), 2, 2, groupXml(2), 1, 1, roleXml(3), 3, 3, folderXml(4)},
         {0, 0, 0, 0}},
        {"all totals 0: nothing", {0, 0, userXml(1), 0, 0, groupXml(2), 0, 0, roleXml(3), 0, 0, folderXml(4)},
         {0, 0, 0, 0}},
        {"negative totals: nothing", {-2, -1, userXml(1), 0, -1, groupXml(2), 0, -5, roleXml(3), 0, -1, folderXml(4)},
         {0, 0, 0, 0}},
        {"sent above total still adds", {7, 5, userXml(1), 0, 0, "", 0, 0, "", 0, 0, ""}, {1, 0, 0, 0}},
        {"no record: a cleared GUID is skipped", {0, 3, "", 0, 3, "<group/>", 0, 3, "", 0, 3, "<folder/>"},
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case starts the four counts at zero, so no case sees what an
        // earlier one added.
        Managed m;
        deliverAndWait(m.s, chunkXml(c.chunk));
        // All four counts are compared as one vector, so a failure prints them together. The outer
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ((std::vector<long>{m.data().Users().getCount(), m.data().Groups().getCount(),
                                     m.data().Roles().getCount(), m.data().Folders().getCount()}),
                  c.counts);
    }
}

// Follows the ids and the transfer state over two transfers on one manager. Each kind numbers its
// objects from 1 on its own, and the numbering runs on into the second transfer.
TEST(UserManagerChunks, IdsCountPerKindAcrossTransfersAndRepliesSetTheState)
{
    Managed m;
    EXPECT_EQ(m.manager.TransferState(), 0);
    // Three users, two groups, two roles, two folders; the last item of each
    // kind comes with sent = total - 1.
    deliverAndWait(m.s, chunkXml({0, 3, userXml(1), 0, 2, groupXml(11), 0, 2, roleXml(21), 0, 2, folderXml(31)}));
    // The groups, roles and folders finish here: sent 1 of 2 still differs from the total, so the
    // second item is taken.
    deliverAndWait(m.s, chunkXml({1, 3, userXml(2), 1, 2, groupXml(12), 1, 2, roleXml(22), 1, 2, folderXml(32)}));
    // Only the user is new. The other kinds stand at 2 of 2, so their repeated records add
    // nothing, and the lists below end at id 2.
    deliverAndWait(m.s, chunkXml({2, 3, userXml(3), 2, 2, groupXml(12), 2, 2, roleXml(22), 2, 2, folderXml(32)}));
    deliverAndWait(m.s, replyXml("GetUsersReply", true));
    // The chunks alone do not show the end of a transfer; the successful reply has put the state
    // at 2.
    EXPECT_EQ(m.manager.TransferState(), 2);
    EXPECT_EQ(idsAndNames(m.data().Users()), (std::vector<std::string>{"1:User 1", "2:User 2", "3:User 3"}));
    EXPECT_EQ(idsAndNames(m.data().Groups()), (std::vector<std::string>{"1:group11", "2:group12"}));
    EXPECT_EQ(idsAndNames(m.data().Roles()), (std::vector<std::string>{"1:role21", "2:role22"}));
    EXPECT_EQ(idsAndNames(m.data().Folders()), (std::vector<std::string>{"1:folder31", "2:folder32"}));
    // The parent GUID comes through the chunk as well: folder 32 was written with parent 32 + 100.
    EXPECT_EQ(m.data().Folders()[1].guidParentFolder, numberedGuid(132));

    // A second transfer appends copies with new ids; a failed end keeps them.
    deliverAndWait(m.s, chunkXml({0, 1, userXml(1), 0, 0, "", 0, 0, "", 0, 0, ""}));
    deliverAndWait(m.s, replyXml("GetUsersReply", false, 9));
    // A failed reply puts the state back to 0, the value it had before the first chunk, although
    // the lists keep their objects.
    EXPECT_EQ(m.manager.TransferState(), 0);
    // The record carries the same GUID as the first user, yet it is neither merged nor refused. It
    // becomes a fourth object, so a GUID is not unique in the list.
    EXPECT_EQ(idsAndNames(m.data().Users()).back(), "4:User 1");
    EXPECT_EQ(m.listener.lines.items(), (std::vector<std::string>{"GetUsersReply 1 0", "GetUsersReply 0 9"}));
}

TEST(UserManagerChunks, AFloodStopsAtTheBoundWithOneLogLinePerTransfer)
{
    // The bound is set through a free function and not on a manager, so it has to be in place
    // before the manager below receives anything and has to be put back afterwards for the tests
    // that follow.
    FComSetUserManagerMaxObjects(3);
    {
        Managed m;
        // Six users and six groups are offered against a bound of 3. Numbers 4 to 6 of both kinds
        // are dropped, six objects in all.
        for (unsigned int i = 1; i <= 6; ++i) {
            deliverAndWait(m.s, chunkXml({0, 100, userXml(i), 0, 100, groupXml(i), 0, 0, "", 0, 0, ""}));
        }
        EXPECT_EQ(m.data().Users().getCount(), 3);
        EXPECT_EQ(m.data().Groups().getCount(), 3);
        // The six drops leave one line between them: the notice is given once for a transfer, not
        // once for an object or for a kind.
        EXPECT_EQ(m.s.book->linesStarting("UserManager",
                                          "Objects past the bound of one kind are dropped for the rest of this "
                                          "transfer:")
                      .size(),
                  1u);
        // The reply ends the transfer and with it the silence. The lists are still full, so user 9
        // is dropped at once and a second line appears.
        deliverAndWait(m.s, replyXml("GetUsersReply", true));
        deliverAndWait(m.s, chunkXml({0, 100, userXml(9), 0, 0, "", 0, 0, "", 0, 0, ""}));
        EXPECT_EQ(m.s.book->linesStarting("UserManager",
                                          "Objects past the bound of one kind are dropped for the rest of this "
                                          "transfer:")
                      .size(),
                  2u);
        // Ids were given only to the objects kept.
        EXPECT_EQ(idsAndNames(m.data().Users()).back(), "3:User 3");
    }
    // Zero restores the default bound; it does not mean a bound of no objects. The inner block has
    // ended by now, so the manager is gone before the bound changes.
    FComSetUserManagerMaxObjects(0);
    EXPECT_EQ(FComGetUserManagerMaxObjects(), FComUserManagerDefaultMaxObjects);
}

// A record sent on its own, under a capitalised element name, raises a save notice and stays out
// of the data layer. The listener's lines check the order of all five events at the end.
TEST(UserManagerNotices, SavedRecordsAndRepliesRaiseTheirEvents)
{
    Managed m;
    deliverAndWait(m.s, "<User>" + guidXml("guidUser", numberedGuid(1)) + "<strRealname>Ann</strRealname></User>");
    EXPECT_EQ(narrowOf(m.listener.lastSaved.user.strRealname.c_str()), "Ann");
    // An id belongs to a place in a list. This user was never put in one, so it keeps -1.
    EXPECT_EQ(m.listener.lastSaved.user.iId, -1);
    // The argument has room for a record of each kind, and the kinds that were not saved stay
    // empty.
    EXPECT_FALSE(m.listener.lastSaved.group.isValid());
    deliverAndWait(m.s, "<Group>" + guidXml("guidGroup", numberedGuid(2)) + "</Group>");
    deliverAndWait(m.s, "<Role>" + guidXml("guidRole", numberedGuid(3)) + "</Role>");
    EXPECT_TRUE(m.listener.lastSaved.role.isValid());
    deliverAndWait(m.s, "<UserManagerSettings><iMinPWLen>3</iMinPWLen></UserManagerSettings>");
    deliverAndWait(m.s, replyXml("UserManagerSaveSettingsReply", false, 5));
    // Notices change no list.
    EXPECT_EQ(m.data().Users().getCount(), 0);
    // A save notice reports 1/1 for its own kind and 0/0 for the others. The settings notice reads
    // 0 0 although a policy did arrive, so its flag says nothing about success.
    EXPECT_EQ(m.listener.lines.items(),
              (std::vector<std::string>{"SaveUser 1/1 0/0 0/0 0/0", "SaveGroup 0/0 1/1 0/0 0/0",
                                        "SaveRole 0/0 0/0 1/1 0/0", "UMSettingsReceived 0 0",
                                        "SaveUMSettingsReply 0 5"}));
    // The session's own notice of the settings carries the record's values.
    const FComLoginManager::UserManagerSettingsArg policy = m.s.session->PasswordPolicy();
    // The record named only the minimum length. This true is the record's own default, not the
    // state before it, which the last policy test shows to be false.
    EXPECT_TRUE(policy.bAuthMandatory);
    EXPECT_FALSE(policy.bUseComplexPW);
    EXPECT_EQ(policy.iMinPWLen, 3);
    EXPECT_FALSE(policy.bUseSingleSignOn);
}

// Fills a user straight from a record, without a session, then fills it again and clears it. The
// fields get different values where possible, so two fields swapped in FillSelf would show.
TEST(UserManagerObjects, UserFromItsRecordFieldByField)
{
    Structs::User record;
    record.guidUser.Value() = numberedGuid(1);
    record.bFixed.Value() = true;
    record.strUsername.Value() = L"ann";
    record.strPassword.Value() = L"secret";
    // The full name is left empty on purpose while the user name is set, to show below that the
    // display name does not fall back to it.
    record.strRealname.Value() = L"";
    record.strDirectoryID.Value() = L"dir";
    record.guidGroup.Value() = numberedGuid(2);
    record.bCanLogon.Value() = false;
    record.bValidSet.Value() = true;
    record.dtValid.Value() = FTime(2024, 5, 6, 7, 8, 9, 0);
    record.dtCreated.Value() = FTime(2020, 1, 2, 3, 4, 5, 0);
    record.dtLastLogin.Value() = FTime(2023, 3, 4, 5, 6, 7, 0);
    record.guidAgent.Value() = numberedGuid(9);
    Layer::FUser user;
    ASSERT_TRUE(user.FillSelf(record));
    EXPECT_EQ(user.guidUser, numberedGuid(1));
    EXPECT_TRUE(user.bFixed);
    EXPECT_EQ(narrowOf(user.strUsername.c_str()), "ann");
    EXPECT_EQ(narrowOf(user.strPassword.c_str()), "secret");
    EXPECT_EQ(narrowOf(user.strDirectoryID.c_str()), "dir");
    EXPECT_EQ(user.guidGroup, numberedGuid(2));
    EXPECT_FALSE(user.bCanLogon);
    EXPECT_TRUE(user.bValidSet);
    EXPECT_EQ(user.dtValid.Year(), 2024);
    EXPECT_EQ(user.dtCreated.Year(), 2020);
    EXPECT_EQ(user.dtLastLogin.Year(), 2023);
    EXPECT_EQ(user.onGetObjectGUID(), numberedGuid(1));
    // The display name is the full name, empty here, never the user name.
    EXPECT_EQ(user.onGetDisplayName().str(), nullptr);
    EXPECT_TRUE(user.isValid());
    // An empty text in a later record empties the field.
    record.strUsername.Value() = L"";
    // The same object is filled twice: a field of the second record must replace the old value
    // even when its text is empty, otherwise "ann" would stay.
    user.FillSelf(record);
    EXPECT_EQ(user.strUsername.str(), nullptr);

    // The id is moved away from -1 first, so that the check after clear proves a reset.
    user.iId = 4;
    user.clear();
    EXPECT_EQ(user.iId, -1);
    EXPECT_FALSE(user.isValid());
    EXPECT_EQ(user.strPassword.str(), nullptr);
    EXPECT_TRUE(user.dtValid.isCleared());
    // As an empty record makes it.
    EXPECT_EQ(user.bCanLogon, Structs::User().bCanLogon.Value());
}

// Runs a group through fill, copy and clear for several node counts and time texts. An unreadable
// start time leaves the field cleared and does not make FillSelf fail.
TEST(UserManagerObjects, GroupTimesAndRootNodes)
{
    struct Case {
        const char* name;
        std::vector<unsigned int> nodes;
        const wchar_t* start;
        bool startSet;
    };
    const Case cases[] = {
        {"no root nodes", {}, L"", false},
        {"three in order", {7, 3, 9}, L"14:30", true},
        {"an unreadable time", {1}, L"soon", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Structs::Group record;
        record.guidGroup.Value() = numberedGuid(1);
        record.guidRole.Value() = numberedGuid(2);
        record.strGroupname.Value() = L"staff";
        record.bFixed.Value() = true;
        record.bCanLogon.Value() = false;
        record.bRestrictedAccess.Value() = true;
        // Each node is wrapped as a named array entry, the form in which the record holds its
        // list.
        for (unsigned int n : c.nodes) {
            Structs::RootnodeEntry entry;
            entry.guidRootnode.Value() = numberedGuid(n);
            record.listRootnodes.ArrayAdd(FValue<Structs::RootnodeEntry, FTypeIdOf<Structs::RootnodeEntry>::value>(
                "RootnodeEntry", entry));
        }
        record.strStartTimeUTC.Value() = c.start;
        record.strEndTimeUTC.Value() = L"";
        Layer::FGroup group;
        // The end time is assigned before the fill, so the check below concerns what FillSelf made
        // of the empty text and not what the constructor left.
        group.dtEnd = FTime(true);
        ASSERT_TRUE(group.FillSelf(record));
        EXPECT_EQ(narrowOf(group.onGetDisplayName().c_str()), "staff");
        EXPECT_EQ(group.guidRole, numberedGuid(2));
        EXPECT_TRUE(group.bFixed);
        EXPECT_FALSE(group.bCanLogon);
        EXPECT_TRUE(group.bRestrictedAccess);
        // This has to be an ASSERT: the loop after it indexes the node array up to this count, and
        // a shorter array would be read past its end.
        ASSERT_EQ(group.iRootnodeCount, static_cast<long>(c.nodes.size()));
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            // The nodes keep the order of the record: 7, 3, 9 is not sorted.
            EXPECT_EQ(group.guidRootnodes[i], numberedGuid(c.nodes[i]));
        }
        EXPECT_EQ(!group.dtStart.isCleared(), c.startSet);
        EXPECT_TRUE(group.dtEnd.isCleared());
        // Copies own their nodes.
        Layer::FGroup copy(group);
        // The source is cleared while its copy lives on. With a shared node array the copy would
        // now point at released memory, and the array would be released again when the copy goes.
        group.clear();
        EXPECT_EQ(group.iRootnodeCount, 0);
        EXPECT_EQ(group.iId, -1);
        EXPECT_FALSE(group.isValid());
        EXPECT_EQ(copy.iRootnodeCount, static_cast<long>(c.nodes.size()));
    }
}

// The role arrives as a saved notice, so the whole way from XML to object is covered. A maximum of
// -1 means that none is set, while 0 is a real maximum and sets the flag.
TEST(UserManagerObjects, RoleFlagsAndTheParallelSessionMaximum)
{
    Managed m;
    // bAllowCreateUser and bAllowRemote are left out of the text, and the loop expects both false.
    // A role that turned on every right would fail there.
    const std::string flags =
        "<bFixed>true</bFixed><bCanLogon>true</bCanLogon><bAllowUseUsermanager>true</bAllowUseUsermanager>"
        "<bAllowMoveRemoteComputers>true</bAllowMoveRemoteComputers><bAllowSupport>true</bAllowSupport>"
        "<bAllowShowConferencesOfOtherUsers>true</bAllowShowConferencesOfOtherUsers>"
        "<bAllowDeleteFolder>true</bAllowDeleteFolder><bAllowAutoupdate>true</bAllowAutoupdate>"
        "<bAllowWakeOnLan>true</bAllowWakeOnLan>";
    struct Case {
        int maximum;
        bool set;
    } cases[] = {{-1, false}, {0, true}, {12, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximum);
        deliverAndWait(m.s, "<Role>" + guidXml("guidRole", numberedGuid(3)) + flags + "<iMaxParallelSessions>" +
                                std::to_string(c.maximum) + "</iMaxParallelSessions></Role>");
        // This refers into the listener, whose record the next delivery overwrites, so it must not
        // be kept beyond this round.
        const Layer::FRole& role = m.listener.lastSaved.role;
        EXPECT_EQ(role.iMaxParallelSessions, c.maximum);
        EXPECT_EQ(role.bMaxParallelSessionsSet, c.set);
        EXPECT_TRUE(role.bFixed);
        EXPECT_TRUE(role.bAllowUseUsermanager);
        EXPECT_TRUE(role.bAllowMoveRemoteComputers);
        EXPECT_TRUE(role.bAllowSupport);
        EXPECT_TRUE(role.bAllowShowConferencesOfOtherUsers);
        EXPECT_TRUE(role.bAllowDeleteFolder);
        EXPECT_FALSE(role.bAllowCreateUser);
        EXPECT_FALSE(role.bAllowRemote);
    }
    // A copy, taken after the last case, so clearing it leaves the listener's record alone.
    Layer::FRole role = m.listener.lastSaved.role;
    role.clear();
    EXPECT_FALSE(role.isValid());
    EXPECT_FALSE(role.bAllowSupport);
    EXPECT_EQ(role.iId, -1);
    // A folder's clear keeps its data.
    Layer::FFolder folder(5);
    folder.strFoldername = L"kept";
    folder.guidFolder = numberedGuid(4);
    folder.clear();
    // Only the id is reset. The GUID stays, and the folder still counts as valid, unlike a user,
    // group or role after its clear.
    EXPECT_EQ(folder.iId, -1);
    EXPECT_EQ(narrowOf(folder.strFoldername.c_str()), "kept");
    EXPECT_TRUE(folder.isValid());
}

// The first argument of the Create methods for users, groups and roles decides ownership: with
// true the object joins the layer's list, with false it belongs to the caller.
TEST(UserManagerObjects, TheDataLayerOwnsWhatItAddsAndCreatesWithTheGivenId)
{
    Layer data;
    Layer::FUser* kept = data.CreateUser(true, 7);
    Layer::FUser* mine = data.CreateUser(false, 8);
    EXPECT_EQ(kept->iId, 7);
    EXPECT_EQ(mine->iId, 8);
    EXPECT_EQ(data.Users().getCount(), 1);
    // This user was made with false and is not in the list, so the test has to delete it. Deleting
    // the kept one would free an object that the layer still holds.
    delete mine;
    for (unsigned int i = 0; i < 100; ++i) {
        // Null with a count of 0 is a permitted way to say that there are no root nodes.
        data.CreateGroup(true, i)->setRootnodes(nullptr, 0);
    }
    // Addresses handed out stay valid as the list grows.
    EXPECT_EQ(kept, &data.Users()[0]);
    // The ids are the caller's here, from 0 to 99. The layer does not number objects itself, so
    // the last group has id 99 and not 100.
    EXPECT_EQ(data.Groups()[99].iId, 99);
    data.ClearGroups();
    EXPECT_EQ(data.Groups().getCount(), 0);
    EXPECT_EQ(data.CreateFolder(3)->iId, 3);
    EXPECT_EQ(data.CreateRole(true, 2)->iId, 2);
}

// The rules run in a fixed order: length, capital, small letter, digit, special character. The
// first one broken supplies the message, and the ones after it are not reported.
TEST(PasswordPolicy, TheFirstRuleBrokenDecides)
{
    struct Case {
        const char* settings;  // empty: no record received
        const wchar_t* password;
        bool passes;
        const char* message;  // what strMessage holds after the call
        const char* value;    // what strValue holds after the call
    };
    const char* complex7 = "<UserManagerSettings><bUseComplexPW>true</bUseComplexPW><iMinPWLen>7</iMinPWLen>"
                           "</UserManagerSettings>";
    const std::vector<Case> cases = {
        {"", L"", false, "UM_USER_PASSWORDTOSHORT", "1"},
        {"", L"a", true, "before", "kept"},
        {"<UserManagerSettings><iMinPWLen>0</iMinPWLen></UserManagerSettings>", L"x", true, "before", "kept"},
        {"<UserManagerSettings><iMinPWLen>-3</iMinPWLen></UserManagerSettings>", L"", false,
         "UM_USER_PASSWORDTOSHORT", "1"},
        {"<UserManagerSettings><iMinPWLen>7</iMinPWLen></UserManagerSettings>", L"abcdef", false,
         "UM_USER_PASSWORDTOSHORT", "7"},
        {"<UserManagerSettings><iMinPWLen>7</iMinPWLen></UserManagerSettings>", L"abcdefg", true, "before", "kept"},
        // A missing element keeps the record's default minimum of 7.
        {"<UserManagerSettings></UserManagerSettings>", L"abcdef", false, "UM_USER_PASSWORDTOSHORT", "7"},
        {complex7, L"Abc1!x", false, "UM_USER_PASSWORDTOSHORT", "7"},
        {complex7, L"abcdefgh", false, "UM_ERROR_PW_CAPITAL", "kept"},
        {complex7, L"ABCDEFGH", false, "UM_ERROR_PW_NONCAPITAL", "kept"},
        {complex7, L"Abcdefgh", false, "UM_ERROR_PW_NUMBER", "kept"},
        {complex7, L"Abcdefg1", false, "UM_ERROR_PW_SONDERZEICHEN", "kept"},
        {complex7, L"Abc def1", false, "UM_ERROR_PW_SONDERZEICHEN", "kept"},
        {complex7, L"\u00C9bcdef1!", false, "UM_ERROR_PW_CAPITAL", "kept"},
        {complex7, L"\u00C9BCDEF1!", false, "UM_ERROR_PW_NONCAPITAL", "kept"},
        {complex7, L"Abcdefg1!", true, "before", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrowOf(c.password) + " " + c.settings);
        Managed m;
        // Without settings nothing is delivered, and the check runs on the session's initial
        // minimum of -1.
        if (*c.settings != 0) {
            deliverAndWait(m.s, c.settings);
        }
        FUserInfoMsg message;
        // Both fields are filled beforehand, so the table can tell a field left alone from one
        // written with an empty text.
        message.strMessage = L"before";
        message.strValue = L"kept";
        EXPECT_EQ(m.manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(c.password), message), c.passes);
        EXPECT_EQ(narrowOf(message.strMessage.c_str()), c.message);
        EXPECT_EQ(narrowOf(message.strValue.c_str()), c.value);
    }
}

TEST(PasswordPolicy, EverySpecialCharacterCountsAndNoOther)
{
    Managed m;
    // A minimum of 1 takes the length out of play. "Ab1" already meets the rules for capital,
    // small letter and digit, so the fourth character alone decides.
    deliverAndWait(m.s, "<UserManagerSettings><bUseComplexPW>true</bUseComplexPW><iMinPWLen>1</iMinPWLen>"
                        "</UserManagerSettings>");
    const std::wstring specials = L"#?!,.+*@_\\/%()[]=-";
    EXPECT_EQ(specials.size(), 18u);
    // The range runs from the space up to 0x17E, so accented letters and signs beyond ASCII are
    // shown not to count as special.
    for (wchar_t c = 0x20; c < 0x17F; ++c) {
        const std::wstring password = std::wstring(L"Ab1") + c;
        FUserInfoMsg message;
        const bool passes = m.manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(password.c_str()), message);
        // The code is printed as a number because many of these characters would not be readable
        // in the output.
        EXPECT_EQ(passes, specials.find(c) != std::wstring::npos) << static_cast<int>(c);
    }
}

// The second record leaves out three of the four values. They fall to the record's defaults and do
// not keep what the first one set.
TEST(PasswordPolicy, ARecordReplacesThePolicyAsAWhole)
{
    Managed m;
    const FComLoginManager::UserManagerSettingsArg initial = m.s.session->PasswordPolicy();
    EXPECT_FALSE(initial.bAuthMandatory);
    EXPECT_FALSE(initial.bUseComplexPW);
    EXPECT_EQ(initial.iMinPWLen, -1);
    EXPECT_FALSE(initial.bUseSingleSignOn);
    // The values differ from a record's defaults, so that the fall back to them shows afterwards.
    deliverAndWait(m.s, "<UserManagerSettings><bAuthMandatory>false</bAuthMandatory><bUseComplexPW>true"
                        "</bUseComplexPW><iMinPWLen>9</iMinPWLen><bUseSingleSignOn>true</bUseSingleSignOn>"
                        "</UserManagerSettings>");
    FComLoginManager::UserManagerSettingsArg now = m.s.session->PasswordPolicy();
    EXPECT_FALSE(now.bAuthMandatory);
    EXPECT_TRUE(now.bUseComplexPW);
    EXPECT_EQ(now.iMinPWLen, 9);
    EXPECT_TRUE(now.bUseSingleSignOn);
    deliverAndWait(m.s, "<UserManagerSettings><iMinPWLen>2</iMinPWLen></UserManagerSettings>");
    // The policy was copied into a local variable and does not follow the session, so it has to be
    // fetched again after each record.
    now = m.s.session->PasswordPolicy();
    // The first record set this to false and the second did not name it: true comes from the
    // default. Merging the two records would have left false.
    EXPECT_TRUE(now.bAuthMandatory);
    EXPECT_FALSE(now.bUseComplexPW);
    EXPECT_EQ(now.iMinPWLen, 2);
    EXPECT_FALSE(now.bUseSingleSignOn);
}

// One manager takes all the texts in turn, so damage done by one would also meet the next. The
// checks at the end show that it still works.
TEST(UserManagerSafety, MalformedRecordsNeverCrash)
{
    Managed m;
    const std::vector<std::string> texts = {
        "<GetUsersChunk><iNumUsersTotal>x</iNumUsersTotal><user><guidUser>{zz}</guidUser></user></GetUsersChunk>",
        "<GetUsersChunk><iNumGroupsTotal>2147483647</iNumGroupsTotal><iNumGroupsSent>-2147483648</iNumGroupsSent>"
        "<group><guidGroup>{1-2-3-4-5}</guidGroup><listRootnodes><RootnodeEntry/><RootnodeEntry><guidRootnode>"
        "nonsense</guidRootnode></RootnodeEntry></listRootnodes><strStartTimeUTC>99:99</strStartTimeUTC></group>"
        "</GetUsersChunk>",
        "<Group><listRootnodes>" + std::string(20000, 'x') + "</listRootnodes></Group>",
        "<User><user><user/></user></User>",
        "<Role><iMaxParallelSessions>-99999999999</iMaxParallelSessions></Role>",
        "<UserManagerSettings><iMinPWLen>2147483647</iMinPWLen></UserManagerSettings>",
        "<GetUsersChunk",
    };
    for (const std::string& text : texts) {
        deliverAndWait(m.s, text);
    }
    FUserInfoMsg message;
    EXPECT_FALSE(m.manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(L"short"), message));
    // The largest int survives as a minimum: five letters fail against it, and it is printed
    // unchanged. It also shows that the cut-off text delivered last did not disturb the policy
    // before it.
    EXPECT_EQ(narrowOf(message.strValue.c_str()), "2147483647");
    // Whether the group with the odd GUID is taken is left open; at most that one may be in the
    // list, since a saved notice adds none.
    EXPECT_LE(m.data().Groups().getCount(), 1);
}
