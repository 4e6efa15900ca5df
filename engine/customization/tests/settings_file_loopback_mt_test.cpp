// Session profile settings between real clients of the loopback server: a
// moderator over TCP publishes its profile from a loaded configuration
// file, and a participant over plain HTTP reads every setting, allowance and
// the colour-mode slot back, with its observable flags following.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FComSettingsFile.h"
#include "FEncStruct.h"
#include "permission_policy_support.h"
#include "policy_clients_support.h"

namespace FSpace {
namespace {

using Testing::Policy;
using Type = FComSettingsFile::SessionType;

Customization loadedFixture()
{
    std::ifstream file(KMO_SOURCE_DIR "/engine/customization/tests/fixtures/remote_profile.xml", std::ios::binary);
    EXPECT_TRUE(file.good());
    std::ostringstream text;
    text << file.rdbuf();
    Customization record;
    EXPECT_TRUE(FEncXmlTools<char>::deserializeStructure(record, text.str().c_str()));
    EXPECT_TRUE(record.flagRemoteAlwaysConfirm.Value());
    return record;
}

class ProfileClients : public Testing::PolicyClientsTest {
protected:
    void SetUp() override { join({Way::Tcp, Way::Http}); }

    // The moderator's profile settings, made from the loaded file, publish
    // for type; answers the record the moderator's policy then holds.
    Policy::Defaults publish(Type type)
    {
        FComSettingsFile file(config);
        file.prepareSessionPermission(FReference<FComSession>(members[0]->session.get()), type);
        Policy::Defaults record;
        policy(0).getDefaults(record);
        return record;
    }

    // Whether the participant's settings, allowances and flags all read as
    // the record gives them.
    bool participantHas(const Policy::Defaults& record)
    {
        Policy& p = policy(1);
        for (const auto& row : Testing::defaultsTable()) {
            const bool want = record.flags[row.byte] != 0;
            if (!row.key.empty() && p.getSettingBool(Testing::wideName(row.key), 0) != want) {
                return false;
            }
            const FMStr<wchar_t> feature = Testing::wideName(row.allowance);
            if (!row.allowance.empty() && p.isAllowed(true, feature.c_str()) != want) {
                return false;
            }
        }
        return Testing::bindableValues(p) == Testing::expectedBindables(record, false);
    }
    bool setting(const char* name) { return policy(1).getSettingBool(Testing::wideName(name), 0); }
    int colorMode() { return members[1]->session->getSlotData(FComSessionSlotKey(L"DEFCOLORMODE", 0), -1); }

    Customization config = loadedFixture();
};

TEST_F(ProfileClients, ConferenceAndSupportPublishTheirTransmitWiringAndColourMode)
{
    struct Case {
        Type type;
        bool changeDesktopState;
        int colour;
    };
    // Conference first: the support record then changes the desktop-state
    // byte and the colour mode, which the participant must see move.
    for (const Case& c : {Case{FComSettingsFile::SessionConference, false, 32},
                          Case{FComSettingsFile::SessionSupport, true, 8}}) {
        SCOPED_TRACE(c.type);
        const Policy::Defaults record = publish(c.type);
        EXPECT_TRUE(wait(1, [&] { return participantHas(record) && colorMode() == c.colour; }));
        EXPECT_TRUE(setting("SETTING_DESKTOPSHARING_INITTRANSMITDESKTOP"));
        EXPECT_TRUE(setting("SETTING_DESKTOPSHARING_FILTERTRANSMITDESKTOP"));
        EXPECT_EQ(setting("SETTING_DESKTOPSHARING_ALLOWCHANGEDESKTOPSTATE_MASTER"), c.changeDesktopState);
        EXPECT_TRUE(policy(1).AudioAllowed(true));
        EXPECT_TRUE(policy(1).WhiteboardAllowed(true));
        EXPECT_TRUE(policy(1).DefaultActive());
    }
}

TEST_F(ProfileClients, RemoteTakesItsVideoMembersButNeverTheAlwaysConfirmOrColourMode)
{
    // The file's remote new-users flag is false, but a remote session does
    // not write the key: the earlier value stays.
    policy(0).DefaultActive(true);
    const Policy::Defaults record = publish(FComSettingsFile::SessionRemote);
    EXPECT_TRUE(wait(1, [&] { return participantHas(record); }));
    fence(L"remote");
    EXPECT_TRUE(setting("SETTING_VIDEO_AUTOSHARE_MASTER"));
    EXPECT_TRUE(setting("SETTING_VIDEO_AUTOSHARE_CLIENT"));
    EXPECT_TRUE(setting("SETTING_VIDEO_SELECTQUALITYALLOWED"));
    EXPECT_TRUE(policy(1).bindableVideo_AutoShare()->Value());
    EXPECT_FALSE(setting("SETTING_ALWAYSCONFIRM"));
    EXPECT_FALSE(policy(1).bindableAlwaysConfirm()->Value());
    EXPECT_EQ(colorMode(), -1);
    EXPECT_TRUE(policy(1).DefaultActive());
}

TEST_F(ProfileClients, PresentationPublishesTheBuiltInRecordOnly)
{
    const Policy::Defaults record = publish(FComSettingsFile::SessionPresentation);
    const Policy::Defaults builtIn = FComSettingsFile::builtInDefaults();
    EXPECT_EQ(std::vector<unsigned char>(record.flags, record.flags + Policy::Defaults::Count),
              std::vector<unsigned char>(builtIn.flags, builtIn.flags + Policy::Defaults::Count));
    EXPECT_TRUE(wait(1, [&] { return participantHas(record); }));
    fence(L"presentation");
    EXPECT_FALSE(policy(1).AudioAllowed(true));
    EXPECT_FALSE(policy(1).WhiteboardAllowed(true));
    EXPECT_TRUE(policy(1).ChatAllowed(true));
    EXPECT_EQ(colorMode(), -1);
}

TEST_F(ProfileClients, TheParticipantsOwnCallPublishesNothing)
{
    FComSettingsFile file(config);
    file.prepareSessionPermission(FReference<FComSession>(members[1]->session.get()),
                                  FComSettingsFile::SessionConference);
    fence(L"participant");
    Policy::Defaults none;
    policy(1).getDefaults(none);
    EXPECT_EQ(std::vector<unsigned char>(none.flags, none.flags + Policy::Defaults::Count),
              std::vector<unsigned char>(Policy::Defaults::Count, 0));
    EXPECT_FALSE(setting("SETTING_DESKTOPSHARING_INITTRANSMITDESKTOP"));
    EXPECT_FALSE(policy(0).getSettingBool(Testing::wideName("SETTING_DESKTOPSHARING_INITTRANSMITDESKTOP"), 0));
    EXPECT_EQ(members[0]->session->getSlotData(FComSessionSlotKey(L"DEFCOLORMODE", 0), -1), -1);
}

}  // namespace
}  // namespace FSpace
