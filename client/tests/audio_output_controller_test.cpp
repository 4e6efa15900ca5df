// The audio tab over a real PulseAudioControl on a private PulseAudio server,
// with pactl as the independent reader: the menus, the start with the
// loudspeaker on, audio off and on again with the microphone's state kept,
// the volumes, device reports, and the tab without a server.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include "AudioOutputController.h"
#include "ClientTestKit.h"
#include "ExpandableContentItem.h"
#include "FFLocalizedText.h"
#include "LogCapture.h"
#include "MyDocument.h"
#include "SideBarCommunicationController.h"
#include "ExpandableTabElement.h"
#include "PulseAudioControl.h"
#include "PulseNull.h"

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Testing::PulseNull;

namespace {

// Works the audio pane through clicks, slider moves and device reports, then compares what the
// widgets show with the streams the sound server lists under the client's own name. AudioPane
// starts the server first and then builds the device lists, the widget area, the pane and the
// audio object on top of it. Its helpers poll the server until a condition holds or kWaitMs runs
// out, so a test need not know when a change arrives there. EnglishTexts does without a server and
// covers the failed connection and the pane inside a whole document. Both fixtures set the
// language source and file through static calls and clear the source again in TearDown.
constexpr int kWaitMs = 60000;

// Keeps menu order and repeats, so comparing with a whole list also catches duplicates and
// misplaced items.
QStringList titles(const QComboBox* menu)
{
    QStringList out;
    for (int i = 0; i < menu->count(); ++i)
        out << menu->itemText(i);
    return out;
}

class AudioPane : public ::testing::Test {
protected:
    // The pane gets its device lists and audio object before initUserInterface. A failed ASSERT
    // ends the set-up early; GoogleTest then skips the test body but still runs TearDown, where
    // resetting empty pointers does no harm.
    void SetUp() override
    {
        // The program's one language file: the marker texts, without the
        // audio pane's two messages, whose English fallbacks then show.
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml");
        Client::Testing::qtTestApp();
        ASSERT_TRUE(pulse.start()) << pulse.log();
        lists = std::make_unique<TalAudioDeviceLists>(TalAudioConnection{pulse.server(), 10000});
        area = std::make_unique<ExpandableContentItem>();
        area->resize(240, 200);
        area->show();
        // Nothing in the tests deletes the pane; it is handed the area, and the raw pointer must
        // not be used once TearDown has reset the area.
        pane = new AudioOutputController(area.get(), area.get());
        pane->useDeviceLists(*lists);
        audio = PulseAudioControl::create(TalAudioConnection{pulse.server(), 10000});
        pane->set_audio(audio);
        pane->initUserInterface();
        // The input menu may fill only while events are processed, so its first item is the sign
        // that the pane is ready.
        ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return pane->audioInputButton->count() > 0; }));
        // Sinks and default sink are handed over directly, so the tests need no second wait for
        // the output menu.
        pane->setOutputDevices(lists->outputDevices(), lists->copyDefaultOutputDevice());
    }
    void TearDown() override
    {
        // The pane refers to both the lists and the audio object, so the area goes first. The
        // lists are left to the fixture's own destruction, which comes later.
        area.reset();
        audio.reset();
        FFLocalizedText::setPreferredLanguagesSource(nullptr);
    }
    // Our streams of the kind once `check` holds on them.
    bool streamsUntil(const std::string& kind, const std::function<bool(const std::vector<PulseNull::Stream>&)>& check)
    {
        // Each poll asks the server afresh. The check also runs on an empty list, so it must test
        // the size before it reads s[0]. Running out of time gives false.
        return FSpace::Testing::waitUntil(
            [&] {
                // Streams of other applications are left out, so a size of 1 means exactly one
                // stream of the client.
                std::vector<PulseNull::Stream> ours;
                for (const auto& stream : pulse.streams(kind))
                    if (stream.application == PulseAudioControl::ClientName)
                        ours.push_back(stream);
                return check(ours);
            },
            kWaitMs, 20);
    }
    // A muted microphone still has a capture stream: microphone(true) wants one stream with its
    // mute flag set, while silent("source-outputs") wants no stream at all.
    bool microphone(bool muted)
    {
        return streamsUntil("source-outputs", [&](const auto& s) {
            return s.size() == 1 && s[0].device == "kmo_mic" && s[0].muted == muted;
        });
    }
    // Looks at neither mute nor volume, so an output turned down to 0 still counts as playing.
    bool playing()
    {
        return streamsUntil("sink-inputs", [](const auto& s) { return s.size() == 1 && s[0].device == "kmo_null"; });
    }
    // Holds at the first poll that finds no stream, so it shows that streams have ended, not that
    // none will start later.
    bool silent(const std::string& kind)
    {
        return streamsUntil(kind, [](const auto& s) { return s.empty(); });
    }
    // The state the rights leave when the participant may speak.
    void microphoneGiven()
    {
        // No session grants rights in this fixture, so the button is set by hand. A disabled
        // button would ignore the clicks the tests send.
        pane->muteButton->show();
        pane->muteButton->setEnabled(true);
    }

    // Declared first and therefore destroyed last, so the server outlives the lists and the audio
    // object that connect to it.
    PulseNull pulse;
    std::unique_ptr<TalAudioDeviceLists> lists;
    std::unique_ptr<ExpandableContentItem> area;
    AudioOutputController* pane = nullptr;
    std::shared_ptr<PulseAudioControl> audio;
};

TEST_F(AudioPane, MenusListNoneAndTheNullDevicesWithTheDefaultsSelected)
{
    EXPECT_TRUE(pane->capturingAuthorized());
    EXPECT_EQ(titles(pane->audioInputButton), QStringList({"none", "KmoMicrophone"})) << "the sink's monitor is no microphone";
    EXPECT_EQ(pane->audioInputButton->currentText(), "KmoMicrophone");
    // Item 0 is "none" and stands for no device, hence null; the devices follow from index 1.
    EXPECT_EQ(AudioOutputController::representedDevice(pane->audioInputButton, 0), nullptr);
    ASSERT_NE(AudioOutputController::representedDevice(pane->audioInputButton, 1), nullptr);
    EXPECT_EQ(AudioOutputController::representedDevice(pane->audioInputButton, 1)->serverName(), "kmo_mic");
    EXPECT_FALSE(pane->audioInputButton->itemIcon(1).isNull());
    EXPECT_EQ(titles(pane->audioOutputButton), QStringList({"KmoNullSink"}));
    EXPECT_EQ(pane->audioOutputButton->currentIndex(), 0);
    EXPECT_TRUE(pane->userAudioWarningText->isHidden());
    EXPECT_FALSE(pane->audioInputButton->isHidden());
    EXPECT_FALSE(pane->onOffButton->isHidden());
    // Laid out again: no duplicates, and a new default is what is selected.
    ASSERT_TRUE(pulse.addNullSource("kmo_mic_two", "SecondMicrophone"));
    std::vector<std::string> lines;
    ASSERT_TRUE(pulse.pactl({"set-default-source", "kmo_mic_two"}, lines));
    pane->updateInputDevicePopupMenu();
    EXPECT_EQ(titles(pane->audioInputButton), QStringList({"none", "KmoMicrophone"}))
        << "the list is read once; a device it lacks is not offered";
    // The server's default is now kmo_mic_two, which the list read at set-up lacks. With no item
    // to match it, the new layout falls back to "none" instead of keeping KmoMicrophone.
    EXPECT_EQ(pane->audioInputButton->currentText(), "none");
}

TEST_F(AudioPane, StartWithTheSpeakerOnLeavesTheMicrophoneMutedAndTheOutputPlaying)
{
    // Starting with the speaker off leaves audio inactive, and the later call with true must still
    // be able to start it.
    pane->startWithSpeakerOn(false);
    EXPECT_TRUE(silent("sink-inputs"));
    EXPECT_FALSE(pane->isAudioActive());
    pane->startWithSpeakerOn(true);
    EXPECT_TRUE(pane->isAudioActive());
    EXPECT_TRUE(pane->onOffSegments->button(AudioOutputController::OnTag)->isChecked());
    // Checked means muted. The capture stream is open all the same, which is why microphone(true)
    // is expected below.
    EXPECT_TRUE(pane->muteButton->isChecked());
    EXPECT_FALSE(pane->micVolumeSlider->isEnabled());
    EXPECT_TRUE(pane->outputVolumeSlider->isEnabled());
    EXPECT_TRUE(microphone(true));
    EXPECT_TRUE(playing());
    pane->stop();
    EXPECT_TRUE(silent("sink-inputs"));
    EXPECT_TRUE(silent("source-outputs"));
}

TEST_F(AudioPane, AudioOffAndOnAgainKeepsTheMicrophonesState)
{
    const struct {
        bool micOn;
    } cases[] = {{true}, {false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.micOn ? "microphone on" : "microphone muted");
        microphoneGiven();
        pane->startWithSpeakerOn(true);
        // The start leaves the button checked, so a single click unmutes; the muted case needs no
        // click.
        if (c.micOn)
            QTest::mouseClick(pane->muteButton, Qt::LeftButton);
        ASSERT_EQ(pane->muteButton->isChecked(), !c.micOn);
        ASSERT_TRUE(microphone(!c.micOn));

        QTest::mouseClick(pane->onOffSegments->button(AudioOutputController::OffTag), Qt::LeftButton);
        EXPECT_FALSE(pane->isAudioActive());
        // While audio is off the button shows checked in both cases, so only micWasOn tells them
        // apart. With micOn true it gives true here, and switching on again unchecks the button
        // and enables the slider.
        EXPECT_EQ(pane->micWasOn(), c.micOn);
        EXPECT_TRUE(pane->muteButton->isChecked());
        EXPECT_FALSE(pane->muteButton->isEnabled());
        EXPECT_FALSE(pane->outputVolumeSlider->isEnabled());
        EXPECT_TRUE(silent("source-outputs"));
        EXPECT_TRUE(silent("sink-inputs"));

        QTest::mouseClick(pane->onOffSegments->button(AudioOutputController::OnTag), Qt::LeftButton);
        EXPECT_TRUE(pane->isAudioActive());
        EXPECT_EQ(pane->muteButton->isChecked(), !c.micOn);
        EXPECT_EQ(pane->micVolumeSlider->isEnabled(), c.micOn);
        EXPECT_TRUE(microphone(!c.micOn));
        EXPECT_TRUE(playing());
        // Ends this round's streams and waits for them to go, so that the next case cannot mistake
        // them for its own.
        pane->stop();
        EXPECT_TRUE(silent("source-outputs"));
    }
}

TEST_F(AudioPane, SwitchingOnWhileTheMicrophoneIsTakenKeepsTheOwnMute)
{
    // Mute button hidden: the participant may not speak.
    pane->setMicrophoneControlsOn(false);
    // Nothing has called startWithSpeakerOn here, so the click on the segment alone has to start
    // the audio.
    QTest::mouseClick(pane->onOffSegments->button(AudioOutputController::OnTag), Qt::LeftButton);
    EXPECT_TRUE(pane->isAudioActive());
    EXPECT_FALSE(pane->micVolumeSlider->isEnabled());
    EXPECT_TRUE(microphone(true));
    EXPECT_TRUE(playing());
}

TEST_F(AudioPane, SlidersPassTheirValuesUnchanged)
{
    microphoneGiven();
    pane->startWithSpeakerOn(true);
    QTest::mouseClick(pane->muteButton, Qt::LeftButton);
    ASSERT_TRUE(microphone(false));
    const struct {
        QSlider* slider;
        const char* kind;
        int value;
        // The percentage the server should report for the slider value. The cases run in order on
        // the same two streams, so the output goes from 50 to 0 and the microphone from 50 to 100.
        int percent;
    } cases[] = {{pane->micVolumeSlider, "source-outputs", 50, 50},
                 {pane->outputVolumeSlider, "sink-inputs", 50, 50},
                 {pane->outputVolumeSlider, "sink-inputs", 0, 0},
                 {pane->micVolumeSlider, "source-outputs", 100, 100}};
    for (const auto& c : cases) {
        c.slider->setValue(c.value);
        EXPECT_TRUE(streamsUntil(c.kind, [&](const auto& s) { return s.size() == 1 && s[0].volumePercent == c.percent; }))
            << c.kind << " " << c.value;
    }
    // 0.5 reaches the audio object as 0.5.
    pane->micVolumeSlider->setValue(50);
    // Computed here from the slider, not read from the server: 50 gives 0.5 only if SliderSteps is
    // 100. The cast keeps the division from being done in integers.
    EXPECT_EQ(static_cast<float>(pane->micVolumeSlider->value()) / AudioOutputController::SliderSteps, 0.5f);
}

TEST_F(AudioPane, ADeviceReportSelectsItsItemOrChangesNothing)
{
    FSpace::Testing::LogCapture log;
    pane->startWithSpeakerOn(true);
    ASSERT_TRUE(microphone(true));
    // The user picks none: nothing records.
    pane->audioInputButton->setCurrentIndex(0);
    // Setting the index from code does not send the combo box's activated signal, so the handler
    // is called directly, as after a user's pick.
    pane->audioInputChanged();
    EXPECT_TRUE(log.contains("Using audio input device: "));
    EXPECT_TRUE(silent("source-outputs"));
    // A device not in the menu: the selection stays, nothing is switched.
    pane->audioObject_notificationForInputDevice_channels_state(*audio, "Elsewhere", 2, true);
    EXPECT_EQ(pane->audioInputButton->currentText(), "none");
    EXPECT_TRUE(log.contains("notificationForInputDevice Elsewhere channels: 2 state: YES"));
    // The log still holds the earlier lines, so this looks for the device's name and not just for
    // the prefix.
    EXPECT_FALSE(log.contains("Using audio input device: Elsewhere"));
    // A known device: selected, and capture goes on there.
    pane->audioObject_notificationForInputDevice_channels_state(*audio, "KmoMicrophone", 2, false);
    // The report's state is false this time, yet the item is selected. Capture resumes from "none"
    // and is still muted, as the start left it.
    EXPECT_EQ(pane->audioInputButton->currentText(), "KmoMicrophone");
    EXPECT_TRUE(log.contains("state: NO"));
    EXPECT_TRUE(log.contains("Using audio input device: KmoMicrophone"));
    EXPECT_TRUE(microphone(true));
    pane->audioObject_notificationForOutputDevice_channels_state(*audio, "KmoNullSink", 2, true);
    EXPECT_EQ(pane->audioOutputButton->currentText(), "KmoNullSink");
    EXPECT_TRUE(playing());
}

class EnglishTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        FFLocalizedText::setPreferredLanguagesSource([] { return FFLocalizedText::PreferredLanguages{"en"}; });
        FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/client/tests/fixtures/marker_language.xml");
        Client::Testing::qtTestApp();
    }
    void TearDown() override { FFLocalizedText::setPreferredLanguagesSource(nullptr); }
};

TEST_F(EnglishTexts, WithoutAServerTheControlsHideAndTheTextShows)
{
    // The program's language file lacks both messages: their English
    // fallbacks show, the same however often the menu is laid out.
    const QString warning = "Audio is not supported with this OSX Version";
    const QString denied = "No Microphone found or access denied in Privacy Settings";
    // With 1 only initUserInterface lays out the menu; with 3 the loop below adds two more
    // layouts, and the menu must still hold one item.
    for (const int layouts : {1, 3}) {
        FSpace::Testing::TempDir dir("kmo-nopulse");
        // The socket path lies in a new temporary directory where nothing listens, so connecting
        // fails.
        TalAudioConnection nowhere{"unix:" + dir.file("nothing"), 10000};
        // Declared before the area, so the lists are destroyed after it and the pane's reference
        // to them stays valid.
        TalAudioDeviceLists lists(nowhere);
        ExpandableContentItem area;
        auto* pane = new AudioOutputController(&area, &area);
        pane->useDeviceLists(lists);
        pane->set_audio(PulseAudioControl::create(nowhere));
        // Shown on purpose, so that finding it hidden later proves the pane hid it.
        pane->muteButton->show();
        pane->initUserInterface();
        ASSERT_TRUE(Client::Testing::processEventsUntil([&] { return !pane->userAudioWarningText->isHidden(); }));
        EXPECT_EQ(pane->userAudioWarningText->text(), warning);
        EXPECT_FALSE(pane->capturingAuthorized());
        // The braced list needs one common pointer type, hence the casts; onOffButton already has
        // it.
        for (QWidget* control : {static_cast<QWidget*>(pane->audioInputButton),
                                 static_cast<QWidget*>(pane->audioOutputButton), pane->onOffButton,
                                 static_cast<QWidget*>(pane->micVolumeSlider),
                                 static_cast<QWidget*>(pane->outputVolumeSlider),
                                 static_cast<QWidget*>(pane->muteButton)})
            EXPECT_TRUE(control->isHidden()) << control->objectName().toStdString();
        for (int i = 1; i < layouts; ++i)
            pane->updateInputDevicePopupMenu();
        EXPECT_EQ(titles(pane->audioInputButton), QStringList({denied}));
        // The message item carries the tag of "none", so it does not pass for a device.
        EXPECT_EQ(pane->audioInputButton->itemData(0, Qt::UserRole + 1).toInt(), AudioOutputController::NoneTag);
        // Rights changes need an audio object that supports audio.
        pane->updateNotification();
        EXPECT_TRUE(pane->muteButton->isHidden());
    }
}

TEST_F(EnglishTexts, TheAudioTabHoldsThePaneAndItsMuteButtonGetsItsText)
{
    {
        // The inner block destroys the document before TearDown clears the language source.
        MyDocument document;
        AudioOutputController* pane = document.audioController();
        ASSERT_NE(pane, nullptr);
        QWidget* content = document.widgets().groups.communication->audioTabData->ContentView();
        for (QWidget* control : {static_cast<QWidget*>(pane->audioInputButton), pane->onOffButton,
                                 static_cast<QWidget*>(pane->muteButton)})
            EXPECT_TRUE(content->isAncestorOf(control)) << control->objectName().toStdString();
        EXPECT_EQ(document.outletForWindowText("audioTabMute"), pane->muteButton);
        // This is the marker file's text, so the button was labelled from the language file and
        // not by a fallback.
        EXPECT_EQ(pane->muteButton->text(), "AUDIO_BTN_MUTEMIC:");
        EXPECT_GE(qobject_cast<ExpandableContentItem*>(content)->contentHeight(),
                  pane->micVolumeSlider->sizeHint().height() * 3);
        // No meeting has granted the right to speak, so the button stays hidden and audio is off.
        EXPECT_TRUE(pane->muteButton->isHidden());
        EXPECT_FALSE(pane->isAudioActive());
    }
}

}  // namespace
