// The settings slot between real clients of a loopback meeting: the
// moderator publishes, every participant's slot handler reads it, and the
// Opus switch the policy publishes reaches each participant.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FOCSession.h"
#include "FOCSettings.h"
#include "RecordingSessionDelegate.h"
#include "SettingsSlot.h"
#include "policy_clients_support.h"
#include "settings_test_kit.h"

using namespace FSpace;

namespace {

// Hands every slot event of one core session to the settings handler, as
// the bridge's slot handler does.
class SlotFollower {
public:
    // Registers this object for the slot events of the core session. The session is held by
    // reference, so it has to outlive the follower.
    explicit SlotFollower(FComExtendedSession& core) : m_core(core)
    {
        m_core.SessionSlotUpdate.add(new FComSession::SessionSlotUpdateDelegate<SlotFollower>(this, &SlotFollower::on));
    }
    // The registration is removed by describing it again: a new delegate with the same object and
    // method as in the constructor. The two expressions must stay alike, or the session would keep
    // calling an object that is gone.
    ~SlotFollower()
    {
        m_core.SessionSlotUpdate.remove(new FComSession::SessionSlotUpdateDelegate<SlotFollower>(this, &SlotFollower::on));
    }
    // The session knows the follower by its address. A copy would not be registered, yet its
    // destructor would try to remove a registration.
    SlotFollower(const SlotFollower&) = delete;
    SlotFollower& operator=(const SlotFollower&) = delete;

    // Stands for the session towards the delegate: the recorded calls carry this pointer, so a
    // test can tell that the right follower was served.
    std::shared_ptr<FOCSession> facade = std::make_shared<FOCSession>();
    Testing::RecordingSessionDelegate delegate;

private:
    void on(FComSession*, FComSessionSlotKey& key) { settingsSlotUpdated(m_core, key, &m_core, facade, &delegate); }

    FComExtendedSession& m_core;
};

// Joins three clients over TCP and gives each a follower, so followers[i] belongs to members[i].
// Member 0 publishes in both tests and the others are checked as receivers.
class SettingsSlotOnline : public Testing::PolicyClientsTest {
protected:
    void SetUp() override
    {
        // The join has to come first because it fills members, over which the loop then runs.
        join({Way::Tcp, Way::Tcp, Way::Tcp});
        for (Testing::ExtendedMember* m : members) {
            followers.push_back(std::make_unique<SlotFollower>(*m->session));
        }
    }
    void TearDown() override
    {
        // The followers unregister from the sessions in their destructors, so they must go before
        // the base class takes the clients down.
        followers.clear();
        Testing::PolicyClientsTest::TearDown();
    }

    // Held by pointer so that a follower keeps its address when the vector grows.
    std::vector<std::unique_ptr<SlotFollower>> followers;
};

// Follows the data the whole way: settings file, record XML, slot of member 0, network, slot
// handler of each other member, delegate. The texts include UTF-8 letters to show that the bytes
// arrive unchanged.
TEST_F(SettingsSlotOnline, ParticipantsReceiveTheModeratorsTelephoneData)
{
    const std::string file =
        kmo_settings_test::readFile(KMO_SOURCE_DIR "/bridge/session/tests/fixtures/moduleconfig.xml");
    const FRef<FOCSettings> settings = FOCSettings::fromData(file.data(), file.size());
    ASSERT_FALSE(settings.isNull());
    const FOCLangTexts texts{{"", "Dial in"}, {"7", "Einwahl \xc3\xa4"}, {"22-01", "Discagem gr\xc3\xa1tis"}};
    const std::string xml = settingXmlForSlot(texts, {}, settings->getSettingsClass(), true, false);
    ASSERT_TRUE(members[0]->session->setSlotData(FComSessionSlotKey(SettingXmlSlotName, 0), settingXmlSlotValue(xml)));

    for (size_t i = 1; i < members.size(); ++i) {
        SCOPED_TRACE(i);
        // The slot arrives asynchronously, so the test waits for the first call. Being an ASSERT,
        // it also keeps front() from running on an empty list.
        ASSERT_TRUE(wait(i, [&] { return !followers[i]->delegate.telcoCalls().empty(); }));
        const auto call = followers[i]->delegate.telcoCalls().front();
        EXPECT_EQ(call.session, followers[i]->facade);
        EXPECT_EQ(call.texts, texts);
        ASSERT_EQ(call.entries.size(), 2u);
        EXPECT_EQ(call.entries[0].country(), "\xc3\x96sterreich");
        EXPECT_EQ(call.entries[1].langId(), "22-01");
        // The participant's own view of the slot holds the same bytes.
        const TFBinary<unsigned char> stored = members[i]->session->getSlotData(
            FComSessionSlotKey(SettingXmlSlotName, 0), TFBinary<unsigned char>());
        // The stored value is one byte longer than the XML because a zero byte ends it; the
        // comparison below leaves that byte out.
        ASSERT_EQ(stored.Size(), static_cast<long>(xml.size() + 1));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.Data()), xml.size()), xml);
    }
}

TEST_F(SettingsSlotOnline, ThePolicysOpusSwitchReachesEveryParticipant)
{
    // The name the policy publishes its session setting under.
    const FComSessionSlotKey opus(L"SETTING_BOOL_SETTING_CODECOPUS_ENABLED", 0);
    // The value is stored as a bool, the type the handler expects of a flag slot.
    ASSERT_TRUE(members[0]->session->setSlotData(opus, true));
    for (size_t i = 1; i < members.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait(i, [&] { return !followers[i]->delegate.flagCalls().empty(); }));
        const auto call = followers[i]->delegate.flagCalls().front();
        EXPECT_EQ(call.method, "opusCodecEnabled");
        EXPECT_TRUE(call.value);
    }
}

}  // namespace
