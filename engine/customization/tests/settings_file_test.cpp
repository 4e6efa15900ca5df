// Session profile settings against the product policy bound to a scripted
// session: which record a master publishes for each kind of session, byte
// by byte, and what it writes beside it.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FComRecordingPermissionManager.h"
#include "FComSettingsFile.h"
#include "TransportTestKit.h"
#include "permission_policy_support.h"

namespace FSpace {
namespace {

using Testing::Policy;
using Type = FComSettingsFile::SessionType;

// One line of the hand-kept chain table: a cell per profile (support,
// conference, remote): a member name, "0", "1", or "-" for the built-in byte.
struct ChainRow {
    // Index of the byte in Policy::Defaults::flags that the row's cells describe.
    int byte = 0;
    std::string cell[3];
};

// Reads the table line by line, skipping empty lines and those starting with '#'. The fields are
// split at white space, so a cell cannot hold a blank and an unused one needs its "-". If the file
// is missing the result is empty, which the caller's check of the row count catches.
std::vector<ChainRow> chainTable()
{
    std::ifstream in(KMO_SOURCE_DIR "/engine/customization/tests/profile_chain_table.txt");
    EXPECT_TRUE(in.good());
    std::vector<ChainRow> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        ChainRow row;
        fields >> row.byte >> row.cell[0] >> row.cell[1] >> row.cell[2];
        out.push_back(row);
    }
    return out;
}

// The order has to match the columns of ChainRow::cell, because the tests use one index for both:
// cell[p] belongs to kProfiles[p].
const Type kProfiles[3] = {FComSettingsFile::SessionSupport, FComSettingsFile::SessionConference,
                           FComSettingsFile::SessionRemote};

// The member of that name, as a bool; the test fails on an unknown name.
FMemberOf<bool>* boolMember(Customization& record, const std::string& name)
{
    // Searches the live members by name, so the table can name members as plain text. The pointer
    // returned leads into the record passed in and is good only as long as that record lives.
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        if (name == record.Member(i).Name().c_str()) {
            EXPECT_EQ(record.Member(i).Type(), FTypeBool) << name;
            // The cast is valid only for a bool member. Another type has already failed the EXPECT
            // above and gives null, so callers check the pointer before they write through it.
            return record.Member(i).Type() == FTypeBool ? &static_cast<FMemberOf<bool>&>(record.Member(i)) : nullptr;
        }
    }
    ADD_FAILURE() << "no member " << name;
    return nullptr;
}

// Answers the indexes that differ, not just yes or no: compared with an empty list, a failure
// prints which bytes are wrong.
std::vector<int> differingBytes(const Policy::Defaults& a, const Policy::Defaults& b)
{
    std::vector<int> out;
    for (int i = 0; i < Policy::Defaults::Count; ++i) {
        if (a.flags[i] != b.flags[i]) {
            out.push_back(i);
        }
    }
    return out;
}

// A scripted session in session as client 7, whose online notification
// installed a clone of the given prototype; client 7 is a master or not.
struct ProfileRoom {
    // The default argument is evaluated for each room, so each one gets a new policy prototype.
    // The reference made from the raw pointer in the body takes it over, so a caller passes a
    // fresh object and does not delete it.
    explicit ProfileRoom(bool master = true, FComSessionPermissionManager* prototype = new Policy(false),
                         bool withParticipants = true)
    {
        s = Testing::makeScriptedSession(Testing::shortTiming(600000), TFBinary<unsigned char>(), FSessionSettings(),
                                         nullptr, FRef<FComSessionPermissionManager>(prototype));
        // The identity is set before the member list arrives, so that entry 7 in the list can be
        // recognised as the local participant. The state change and the online notification come
        // in between, and the notification is what installs the permission manager.
        s.session->setIdentity(11, 22, 7);
        s.session->updateState(FComSession::StateJoining);
        Testing::receive(s, "<SessionNotification><code>4</code></SessionNotification>");
        // Without the list the session is online but has no local participant, a case in which
        // nothing may be published.
        if (withParticipants) {
            Testing::receive(s, Testing::infoXml({Testing::member(7, master, true), Testing::member(5)}));
        }
    }

    FReference<FComSession> session() { return FReference<FComSession>(s.session.get()); }
    // A cast to a reference throws std::bad_cast when the manager is of another class. A room made
    // with a different manager therefore cannot use policy(), nor published() and prepare(), which
    // rely on it.
    Policy& policy() { return dynamic_cast<Policy&>(*s.session->PermissionManager()); }
    // Reads the record back from the policy. Where nothing was published it equals a
    // default-constructed Policy::Defaults, which is how the tests recognise that case.
    Policy::Defaults published()
    {
        Policy::Defaults record;
        policy().getDefaults(record);
        return record;
    }
    // Takes the type as an int so that tests can pass numbers that name no session type, such as 5
    // and -1; the enum has int as its underlying type, so the cast is well defined. The settings
    // object is gone on return, and the result is what the policy holds by then.
    Policy::Defaults prepare(const Customization& settings, int type)
    {
        FComSettingsFile file(settings);
        file.prepareSessionPermission(session(), static_cast<Type>(type));
        return published();
    }
    // The values written to the "DEFCOLORMODE" slot, in order.
    std::vector<std::string> colorModes()
    {
        std::vector<std::string> out;
        for (const auto& slot : s.session->writtenSlots()) {
            const FGStr<wchar_t> name = slot.Key().Name();
            // A std::wstring must not be made from a null pointer, so a slot without a name counts
            // as an empty one.
            if (std::wstring(name.c_str() ? name.c_str() : L"") == L"DEFCOLORMODE") {
                out.push_back(std::to_string(slot.Key().ClientId()) + ":" + std::to_string(slot.IntValue()));
            }
        }
        return out;
    }

    Testing::ScriptedSession s;
};

// The near misses show that the match is exact: a capital, a trailing blank or a longer word gives
// the user-defined type. So does "remote", which means that a remote session is never chosen
// through the text.
TEST(SettingsFile, ProfileTextSelectsTheSessionType)
{
    const std::pair<const wchar_t*, Type> cases[] = {
        {L"conference", FComSettingsFile::SessionConference},
        // Files in use rely on this one selecting the conference profile.
        {L"presentation", FComSettingsFile::SessionConference},
        {L"support", FComSettingsFile::SessionSupport},
        {L"Support", FComSettingsFile::SessionUserDefined},
        {L"support ", FComSettingsFile::SessionUserDefined},
        {L"supporter", FComSettingsFile::SessionUserDefined},
        {L"remote", FComSettingsFile::SessionUserDefined},
        {L"", FComSettingsFile::SessionUserDefined},
    };
    for (const auto& [text, type] : cases) {
        Customization settings;
        settings.strProfile = FGStr<wchar_t>(text);
        // Copying the wide characters one by one into a narrow string is enough for the label,
        // since the texts are plain ASCII.
        EXPECT_EQ(FComSettingsFile(settings).getSettingsSessionType(), type) << std::string(text, text + wcslen(text));
    }
    EXPECT_EQ(FComSettingsFile(Customization()).getSettingsSessionType(), FComSettingsFile::SessionUserDefined);
}

TEST(SettingsFile, SessionsWithoutAProfilePublishTheBuiltInRecordOnly)
{
    // The product's built-in record is compared with the one in the test support first, because
    // the tests below use the latter as their expectation.
    EXPECT_EQ(differingBytes(FComSettingsFile::builtInDefaults(), Testing::builtInDefaults()), std::vector<int>());
    // Presentation is type 2 here, whatever the profile text says.
    for (int type : {0, 2, 5, -1}) {
        SCOPED_TRACE(type);
        // A new room for each type, so that a record left from the pass before cannot stand in for
        // one that was not published.
        ProfileRoom room;
        Customization settings;
        settings.strProfile = FGStr<wchar_t>(L"presentation");
        EXPECT_EQ(differingBytes(room.prepare(settings, type), Testing::builtInDefaults()), std::vector<int>());
        EXPECT_EQ(room.colorModes(), std::vector<std::string>());
        EXPECT_FALSE(room.policy().AudioAllowed(true));
        EXPECT_FALSE(room.policy().WhiteboardAllowed(true));
        EXPECT_TRUE(room.policy().ChatAllowed(true));
    }
}

// With the default configuration, each profile's record is the built-in one
// with the table's bytes from the members' defaults and the constants; then
// each named member, set against its default, changes its byte alone.
TEST(SettingsFile, EachProfileCopiesExactlyItsChainOfMembers)
{
    const std::vector<ChainRow> chain = chainTable();
    // An empty or shortened table would make the loops below pass without checking much, so the
    // number of rows is fixed here.
    ASSERT_EQ(chain.size(), 95u);
    // One room serves all passes, because each call publishes a full record, the built-in one and
    // then the profile's, and so replaces what the call before left behind.
    ProfileRoom room;
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(kProfiles[p]);
        Customization defaults;
        const Policy::Defaults base = room.prepare(defaults, kProfiles[p]);
        // Starts from the built-in record; rows with "-" match neither branch below and leave its
        // byte as it is.
        Policy::Defaults expected = Testing::builtInDefaults();
        for (const ChainRow& row : chain) {
            const std::string& cell = row.cell[p];
            if (cell == "0" || cell == "1") {
                expected.flags[row.byte] = cell == "1" ? 1 : 0;
            } else if (cell != "-") {
                // The expected byte is taken from the member's own default, so the table needs no
                // second list of default values.
                expected.flags[row.byte] = boolMember(defaults, cell)->Value() ? 1 : 0;
            }
        }
        EXPECT_EQ(differingBytes(base, expected), std::vector<int>());

        for (const ChainRow& row : chain) {
            const std::string& cell = row.cell[p];
            if (cell == "0" || cell == "1" || cell == "-") {
                continue;
            }
            SCOPED_TRACE(cell);
            // Each row starts from a fresh configuration, so exactly one member differs from the
            // defaults behind base.
            Customization settings;
            FMemberOf<bool>* flag = boolMember(settings, cell);
            ASSERT_NE(flag, nullptr);
            *flag = !flag->Value();
            // The list has to hold this one index. An empty list would mean that the member is not
            // read for this profile, and a longer one that it reaches a second byte.
            EXPECT_EQ(differingBytes(room.prepare(settings, kProfiles[p]), base), std::vector<int>{row.byte});
        }
    }
}

// Members the chain leaves out of a profile change nothing there.
TEST(SettingsFile, MembersOutsideAProfilesChainChangeNothing)
{
    // One row for each profile, in the order of kProfiles. The support and conference rows begin
    // with a member of the profile itself that its chain skips, followed by three of other
    // profiles. The remote row consists of remote members only.
    const char* const outside[3][4] = {
        {"flagSupportBarActiveSpeakerMaster", "flagConferenceAllowZoomMaster", "flagRemoteAllowZoomMaster",
         "flagPresentationAllowZoomMaster"},
        {"flagConferenceBarWebBrowserMaster", "flagSupportAllowZoomMaster", "flagRemoteAllowZoomMaster",
         "flagUserdefinedAllowZoomMaster"},
        {"flagRemoteAlwaysConfirm", "flagRemoteResetClipboardMaster", "flagRemoteBarTelcoMaster",
         "flagRemoteCodecOpusEnabled"},
    };
    ProfileRoom room;
    for (int p = 0; p < 3; ++p) {
        const Policy::Defaults base = room.prepare(Customization(), kProfiles[p]);
        for (const char* name : outside[p]) {
            SCOPED_TRACE(name);
            Customization settings;
            FMemberOf<bool>* flag = boolMember(settings, name);
            // A misspelt name would change nothing and so seem to pass; boolMember() reports it
            // and the null ends the test here.
            ASSERT_NE(flag, nullptr);
            *flag = !flag->Value();
            // The same profile is published with and without the change, so an empty list means
            // that the member has no influence on the record.
            EXPECT_EQ(differingBytes(room.prepare(settings, kProfiles[p]), base), std::vector<int>());
        }
    }
}

// The desktop-state and transmit bytes and the three allowances are fixed
// per profile, whatever the transmit-desktop members say; the member moves
// between INITTRANSMITDESKTOP (support) and FILTERTRANSMITDESKTOP.
TEST(SettingsFile, ConstantBytesPerProfile)
{
    struct Case {
        Type type;
        bool transmit;
        int bytes[7];  // 28, 29, 30, 31, 106, 107, 108
    };
    // With the support member off, only byte 30 falls to 0 and byte 31 stays 1. For conference and
    // remote it is the other way round: byte 30 stays 1 and byte 31 follows the member. The other
    // five bytes are the same in both lines of a profile.
    const Case cases[] = {
        {FComSettingsFile::SessionSupport, true, {1, 0, 1, 1, 1, 1, 1}},
        {FComSettingsFile::SessionSupport, false, {1, 0, 0, 1, 1, 1, 1}},
        {FComSettingsFile::SessionConference, true, {0, 0, 1, 1, 1, 1, 1}},
        {FComSettingsFile::SessionConference, false, {0, 0, 1, 0, 1, 1, 1}},
        {FComSettingsFile::SessionRemote, true, {0, 0, 1, 1, 1, 1, 1}},
        {FComSettingsFile::SessionRemote, false, {0, 0, 1, 0, 1, 1, 1}},
    };
    // The byte indexes that belong to the seven columns of Case::bytes; the two arrays have to
    // keep the same order.
    const int at[7] = {28, 29, 30, 31, 106, 107, 108};
    ProfileRoom room;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.transmit ? " transmit" : " no transmit"));
        Customization settings;
        // All three profiles' members get the same value, so a case does not have to pick the
        // member that its type reads.
        settings.flagSupportTransmitDesktop = c.transmit;
        settings.flagConferenceTransmitDesktop = c.transmit;
        settings.flagRemoteTransmitDesktop = c.transmit;
        const Policy::Defaults record = room.prepare(settings, c.type);
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(record.flags[at[i]], c.bytes[i]) << at[i];
        }
        // The allowances are asked of the policy as well, to show that the bytes take effect. In a
        // session with only the built-in record, audio and whiteboard are refused.
        EXPECT_TRUE(room.policy().AudioAllowed(true));
        EXPECT_TRUE(room.policy().WhiteboardAllowed(true));
        EXPECT_TRUE(room.policy().ShowcursorAllowed(true));
    }
}

TEST(SettingsFile, NewUsersActiveAndColourModeComeFromSupportAndConferenceOnly)
{
    struct Case {
        Type type;
        bool active;
        int colour;
        std::vector<std::string> written;
    };
    // The colours differ from case to case within support and conference, so a fixed value would
    // not pass. The remote cases set 4 and expect no write at all.
    const Case cases[] = {
        {FComSettingsFile::SessionSupport, true, 8, {"0:8"}},
        {FComSettingsFile::SessionSupport, false, 24, {"0:24"}},
        {FComSettingsFile::SessionConference, true, 32, {"0:32"}},
        {FComSettingsFile::SessionConference, false, 16, {"0:16"}},
        {FComSettingsFile::SessionRemote, false, 4, {}},
        {FComSettingsFile::SessionRemote, true, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.active ? " active" : " passive"));
        // A new room for each case starts with an empty list of colour-mode writes and a flag that
        // no earlier case has touched.
        ProfileRoom room;
        // What was there before: the opposite, so that a write shows.
        room.policy().DefaultActive(!c.active);
        Customization settings;
        settings.flagSupportNewUsersActive = c.active;
        settings.flagConferenceNewUsersActive = c.active;
        settings.flagRemoteNewUsersActive = c.active;
        settings.iSupportDefaultColorMode = c.colour;
        settings.iConferenceDefaultColorMode = c.colour;
        settings.iRemoteDefaultColorMode = c.colour;
        room.prepare(settings, c.type);
        const bool written = c.type != FComSettingsFile::SessionRemote;
        // Support and conference replace the opposite value set above, while a remote session
        // leaves it. With remote and c.active false, for example, the flag was set to true before
        // and has to be true still.
        EXPECT_EQ(room.policy().DefaultActive(), written ? c.active : !c.active);
        EXPECT_EQ(room.colorModes(), c.written);
    }
    // The defaults of the configuration: support 8, conference 32.
    for (const auto& [type, colour] : {std::pair{FComSettingsFile::SessionSupport, "0:8"},
                                       std::pair{FComSettingsFile::SessionConference, "0:32"}}) {
        ProfileRoom room;
        // An untouched configuration goes through the same path, so the values expected here are
        // the record's own defaults.
        room.prepare(Customization(), type);
        EXPECT_EQ(room.colorModes(), std::vector<std::string>{colour});
        EXPECT_TRUE(room.policy().DefaultActive());
    }
}

TEST(SettingsFile, AParticipantOrASessionWithoutItPublishesNothing)
{
    // All five session types are tried, because the built-in record, which types 0 and 2 publish
    // alone, needs the master permission as much as a profile does.
    for (int type : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(type);
        ProfileRoom participant(false);
        // Drops the writes recorded while the room was set up, so that the list afterwards holds
        // only what the call under test wrote.
        participant.s.session->clearSlotRecords();
        EXPECT_EQ(differingBytes(participant.prepare(Customization(), type), Policy::Defaults()), std::vector<int>());
        EXPECT_TRUE(participant.s.session->writtenSlots().empty());

        // The static function can be called without a settings object, so its own check of the
        // master permission is tested apart from prepareSessionPermission().
        FComSettingsFile::prepareDefaultSettings(participant.session(),
                                                 FRef<Policy>::dynamicFrom(participant.s.session->PermissionManager()));
        EXPECT_TRUE(participant.s.session->writtenSlots().empty());

        // No local participant yet.
        ProfileRoom alone(true, new Policy(false), false);
        alone.s.session->clearSlotRecords();
        // The policy is installed here and the session is online; the local participant is what is
        // lacking, and the record has to stay untouched.
        EXPECT_EQ(differingBytes(alone.prepare(Customization(), type), Policy::Defaults()), std::vector<int>());
        EXPECT_TRUE(alone.s.session->writtenSlots().empty());
    }
    // No session at all.
    FComSettingsFile(Customization()).prepareSessionPermission(FReference<FComSession>(), FComSettingsFile::SessionSupport);
}

TEST(SettingsFile, AManagerThatIsNotThePolicyPublishesNothingAndSaysSo)
{
    // This manager is not a Policy, so the room's policy() and prepare() would throw; the test
    // makes the settings object itself and looks at the slots.
    ProfileRoom room(true, new Testing::FComRecordingPermissionManager());
    // After the room: attaching the session's log book takes the system log.
    FTest::FCapturedSystemLog log;
    room.s.session->clearSlotRecords();
    // With parentheses in place of the braces this line would declare a function and not an
    // object.
    FComSettingsFile file{Customization()};
    file.prepareSessionPermission(room.session(), FComSettingsFile::SessionConference);
    EXPECT_TRUE(room.s.session->writtenSlots().empty());
    // Counts the matching lines instead of stopping at the first, so that a message logged twice
    // fails too.
    size_t lines = 0;
    for (const std::string& line : log.book().lines()) {
        lines += line.find("not the product policy") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
}

TEST(SettingsFile, TheDirectBuiltInPublicationNeedsTheMaster)
{
    ProfileRoom room;
    // The cast gives the call its typed reference to the manager that the session installed, the
    // same one that published() reads afterwards.
    FComSettingsFile::prepareDefaultSettings(room.session(),
                                             FRef<Policy>::dynamicFrom(room.s.session->PermissionManager()));
    EXPECT_EQ(differingBytes(room.published(), Testing::builtInDefaults()), std::vector<int>());
    // Without a policy nothing happens.
    FComSettingsFile::prepareDefaultSettings(room.session(), FRef<Policy>());
}

TEST(SettingsFile, LaterChangesToTheApplicationsRecordDoNotReachTheSession)
{
    ProfileRoom room;
    // The expectation comes from a default configuration in the same room, which is also what the
    // settings object below is made from.
    const Policy::Defaults expected = room.prepare(Customization(), FComSettingsFile::SessionConference);
    // Clears the first publication's writes. The policy already holds the expected record, so the
    // single "0:32" found at the end is what proves that the second call published.
    room.s.session->clearSlotRecords();

    Customization application;
    // Made before the changes below, so the defaults are what its copy holds. Each change would
    // show if it got through: two bytes of the record, a colour of 4 in place of 32, a passive
    // start and the support type.
    FComSettingsFile file(application);
    application.flagConferenceAllowZoomMaster = !application.flagConferenceAllowZoomMaster.Value();
    application.flagConferenceTransmitDesktop = false;
    application.iConferenceDefaultColorMode = 4;
    application.flagConferenceNewUsersActive = false;
    application.strProfile = FGStr<wchar_t>(L"support");
    // The copy still has no profile text, hence user-defined; the application's record would give
    // support by now.
    EXPECT_EQ(file.getSettingsSessionType(), FComSettingsFile::SessionUserDefined);
    file.prepareSessionPermission(room.session(), FComSettingsFile::SessionConference);
    EXPECT_EQ(differingBytes(room.published(), expected), std::vector<int>());
    EXPECT_EQ(room.colorModes(), std::vector<std::string>{"0:32"});
    EXPECT_TRUE(room.policy().DefaultActive());
}

// Outside the in-session state the slot writes are lost, but the steps run
// and the policy keeps the record.
TEST(SettingsFile, OutsideTheSessionStateTheWritesAreLost)
{
    ProfileRoom room;
    // The session leaves the in-session state only after the room has its members and its policy,
    // so the master check still passes and just the slot writes are affected.
    room.s.session->updateState(FComSession::StateDisconnected);
    room.s.session->clearSlotRecords();
    Customization settings;
    // 16 differs from the default of 32 and from the -1 used as fallback below, so each of the
    // three outcomes could be told apart.
    settings.iConferenceDefaultColorMode = 16;
    const Policy::Defaults record = room.prepare(settings, FComSettingsFile::SessionConference);
    // A conference record has 1 in this byte whatever the configuration says, which shows that the
    // policy took the record.
    EXPECT_EQ(record.flags[106], 1);
    // The second argument is what getSlotData() answers when the slot has no value, so -1 means
    // that the colour mode never arrived.
    EXPECT_EQ(room.s.session->getSlotData(FComSessionSlotKey(L"DEFCOLORMODE", 0), -1), -1);
}

}  // namespace
}  // namespace FSpace
