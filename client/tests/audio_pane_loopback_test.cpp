// The audio tab of a participant in a loopback meeting, wired to a real
// PulseAudioControl on a private PulseAudio server: the moderator's
// permission and mute reach the tab through the session's notices, and
// pactl sees the microphone come and go with them.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include "AudioOutputController.h"
#include "AudioSessionWiring.h"
#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "FComSettingsFile.h"
#include "FFLocalizedText.h"
#include "FOCNotificationCenter.h"
#include "LogCapture.h"
#include "PulseAudioControl.h"
#include "PulseNull.h"
#include "controller_meeting_kit.h"

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Testing::PulseNull;
using kmo_bridge_test::waitUntil;

namespace {

class AudioPaneMeeting : public kmo_bridge_test::ControllerMeeting {
protected:
    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
        Client::Testing::qtTestApp();
        ASSERT_TRUE(pulse.start()) << pulse.log();
        openConference({"bob"});
    }
    void TearDown() override
    {
        audio.reset();
        area.reset();
        lists.reset();
        ControllerMeeting::TearDown();
    }
    // The moderator sets a permission of bob and waits until bob's session has it.
    void setForBob(const char* key, bool value)
    {
        members[0].session->setPermission_withKey_forClient(value, key, members[1].id);
        ASSERT_TRUE(waitUntil(
            [&] { return members[1].session->getPermissionWithKey_forClient(key, members[1].id) == value; }));
    }
    bool microphone(const std::function<bool(const std::vector<PulseNull::Stream>&)>& check)
    {
        return FSpace::Testing::waitUntil(
            [&] {
                std::vector<PulseNull::Stream> ours;
                for (const auto& stream : pulse.streams("source-outputs"))
                    if (stream.application == PulseAudioControl::ClientName)
                        ours.push_back(stream);
                return check(ours);
            },
            60000, 20);
    }
    // Bob's audio tab, wired to his session and the private PulseAudio server.
    AudioOutputController* openBobsPane()
    {
        lists = std::make_unique<TalAudioDeviceLists>(TalAudioConnection{pulse.server(), 10000});
        area = std::make_unique<ExpandableContentItem>();
        auto* pane = new AudioOutputController(area.get(), area.get());
        audio = AudioSessionWiring::attachAudio(*pane, members[1].session, TalAudioConnection{pulse.server(), 10000},
                                                *lists);
        return pane;
    }
    static bool mutedOne(const std::vector<PulseNull::Stream>& s) { return s.size() == 1 && s[0].muted; }
    static bool noOne(const std::vector<PulseNull::Stream>& s) { return s.empty(); }

    PulseNull pulse;
    std::unique_ptr<TalAudioDeviceLists> lists;
    std::unique_ptr<ExpandableContentItem> area;
    std::shared_ptr<TalAudioControl> audio;
};

TEST_P(AudioPaneMeeting, PermissionAndOutsideMutingGiveAndTakeTheMicrophone)
{
    auto& bob = members[1];
    setForBob("AudioAllowed", true);
    setForBob("ClientMuted", false);
    ASSERT_TRUE(bob.session->isAudioControlsAllowed());

    FSpace::Testing::LogCapture log;
    auto* pane = openBobsPane();
    ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return pane->audioInputButton->count() > 0; }));
    EXPECT_EQ(pane->audioOutputButton->currentText(), "KmoNullSink");
    EXPECT_EQ(pane->audioInputButton->currentText(), "KmoMicrophone");
    // Started with the loudspeaker on and the microphone muted. (The set-up's
    // own permission notice may still arrive and show the mute button.)
    EXPECT_TRUE(pane->isAudioActive());
    EXPECT_TRUE(microphone(mutedOne));

    // The session's participant notice: bob may speak, starts muted.
    FOCNotificationCenter::post(AudioOutputController::ClientUpdatedNotification, bob.session);
    EXPECT_FALSE(pane->muteButton->isHidden());
    EXPECT_TRUE(pane->muteButton->isChecked());
    EXPECT_TRUE(log.contains("Audio allowed: 1, was active: 1, external muted: 0, moderator: 0"));
    EXPECT_FALSE(audio->isExternalMuted());
    QTest::mouseClick(pane->muteButton, Qt::LeftButton);
    EXPECT_TRUE(microphone([](const auto& s) { return s.size() == 1 && !s[0].muted; }));

    // The moderator mutes bob: the permission notice takes the microphone.
    setForBob("ClientMuted", true);
    EXPECT_TRUE(Client::Testing::processEventsUntil([&] { return pane->muteButton->isHidden(); }));
    EXPECT_TRUE(audio->isExternalMuted());
    EXPECT_TRUE(microphone(noOne));
    // Lifted: the mute button is back, muted.
    setForBob("ClientMuted", false);
    EXPECT_TRUE(Client::Testing::processEventsUntil([&] { return !pane->muteButton->isHidden(); }));
    EXPECT_TRUE(pane->muteButton->isChecked());
    EXPECT_TRUE(microphone(mutedOne));

    // The session removed: nothing plays and the tab holds nothing.
    AudioSessionWiring::detachAudio(*pane);
    EXPECT_EQ(pane->the_session(), nullptr);
    EXPECT_EQ(pane->the_audio(), nullptr);
    EXPECT_TRUE(FSpace::Testing::waitUntil(
        [&] {
            for (const auto& stream : pulse.streams("sink-inputs"))
                if (stream.application == PulseAudioControl::ClientName)
                    return false;
            return true;
        },
        60000, 20));
    EXPECT_TRUE(microphone(noOne));
}

// The moderator withdraws audio from bob's group: bob's own reading follows,
// the tab takes the microphone, and giving it back returns the mute button,
// muted.
TEST_P(AudioPaneMeeting, TheGroupsAudioAllowanceGivesAndTakesTheMicrophone)
{
    auto& moderator = members[0];
    auto& bob = members[1];
    setForBob("ClientMuted", false);
    const std::string group = moderator.session->isClientActive(bob.id) ? "ActiveUser" : "PassiveUser";
    auto allowBob = [&](bool allowed) {
        moderator.session->setPermission_forKey_forGroup(allowed, "AudioAllowed", group);
        return waitUntil([&] { return bob.session->getPermissionWithKey_forClient("AudioAllowed", bob.id) == allowed; });
    };
    ASSERT_TRUE(allowBob(true));

    FSpace::Testing::LogCapture log;
    auto* pane = openBobsPane();
    ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return pane->audioInputButton->count() > 0; }));
    FOCNotificationCenter::post(AudioOutputController::ClientUpdatedNotification, bob.session);
    ASSERT_FALSE(pane->muteButton->isHidden());
    QTest::mouseClick(pane->muteButton, Qt::LeftButton);
    EXPECT_TRUE(microphone([](const auto& s) { return s.size() == 1 && !s[0].muted; }));

    ASSERT_TRUE(allowBob(false));
    EXPECT_TRUE(Client::Testing::processEventsUntil([&] { return pane->muteButton->isHidden(); }));
    EXPECT_TRUE(log.contains("Audio allowed: 0, was active: 1, external muted: 0, moderator: 0"));
    EXPECT_FALSE(pane->micVolumeSlider->isEnabled());
    EXPECT_TRUE(microphone(noOne));

    ASSERT_TRUE(allowBob(true));
    EXPECT_TRUE(Client::Testing::processEventsUntil([&] { return !pane->muteButton->isHidden(); }));
    EXPECT_TRUE(pane->muteButton->isChecked());
    EXPECT_TRUE(microphone(mutedOne));
    AudioSessionWiring::detachAudio(*pane);
}

INSTANTIATE_TEST_SUITE_P(Tcp, AudioPaneMeeting, ::testing::Values(FSpace::Testing::ExtendedRoom::Way::Tcp));

}  // namespace
