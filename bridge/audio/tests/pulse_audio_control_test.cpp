// The session audio on a private PulseAudio server, read back with pactl:
// streams open on the chosen devices with the volumes and mute as set,
// device switches follow the on/off rules, a stream moved by another
// program is reported on the main loop, and a server that is missing or
// ends leaves every call harmless.
//
// Not a thread-checker suite: Debian's libpulse is not instrumented, and its
// lock-free free lists reusing memory across its threads show there as races.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "PulseAudioControl.h"
#include "PulseNull.h"
#include "TestMainLoop.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

constexpr int kWaitMs = 60000;

struct Report {
    bool input;
    std::string name;
    int channels;
    bool state;
    std::thread::id thread;
};

class RecordingDelegate : public TalAudioControlDelegate {
public:
    void audioObject_notificationForInputDevice_channels_state(TalAudioControl&, const std::string& name,
                                                              int channels, bool state) override
    {
        add({true, name, channels, state, std::this_thread::get_id()});
    }
    void audioObject_notificationForOutputDevice_channels_state(TalAudioControl&, const std::string& name,
                                                               int channels, bool state) override
    {
        add({false, name, channels, state, std::this_thread::get_id()});
    }
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reports;
    }

private:
    void add(Report report)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.push_back(std::move(report));
    }
    mutable std::mutex m_lock;
    std::vector<Report> m_reports;
};

class PulseAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.start()) << pulse.log();
        control = PulseAudioControl::create(TalAudioConnection{pulse.server(), 10000}, [this] { return outsideMute.load(); });
        ASSERT_TRUE(control->systemSupportsAudio());
        control->setDelegate(&delegate);
    }
    void TearDown() override
    {
        control->setDelegate(nullptr);
        control.reset();
        EXPECT_TRUE(loop->drain());
    }
    // Our streams of the kind, waited for until `check` holds on them.
    bool streamsUntil(const std::string& kind, const std::function<bool(const std::vector<PulseNull::Stream>&)>& check,
                      std::vector<PulseNull::Stream>* last = nullptr)
    {
        std::vector<PulseNull::Stream> ours;
        const bool held = waitUntil(
            [&] {
                ours.clear();
                for (const auto& stream : pulse.streams(kind))
                    if (stream.application == PulseAudioControl::ClientName)
                        ours.push_back(stream);
                return check(ours);
            },
            kWaitMs, 20);
        if (last)
            *last = ours;
        return held;
    }
    bool oneOn(const std::string& kind, const std::string& device, std::vector<PulseNull::Stream>* last = nullptr)
    {
        return streamsUntil(
            kind, [&](const auto& s) { return s.size() == 1 && s[0].device == device; }, last);
    }
    bool none(const std::string& kind)
    {
        return streamsUntil(kind, [](const auto& s) { return s.empty(); });
    }

    ScopedTestMainLoop loop;
    PulseNull pulse;
    RecordingDelegate delegate;
    std::atomic<bool> outsideMute{false};
    std::shared_ptr<PulseAudioControl> control;
};

TEST_F(PulseAudio, StreamsOpenOnTheDefaultsWithVolumeAndMuteAsSet)
{
    EXPECT_TRUE(none("source-outputs"));
    control->setInputVolume(0.5f);
    control->startInputAudio();
    control->startOutputAudio();
    std::vector<PulseNull::Stream> got;
    ASSERT_TRUE(oneOn("source-outputs", "kmo_mic", &got)) << got.size();
    EXPECT_TRUE(streamsUntil("source-outputs", [](const auto& s) { return s.size() == 1 && s[0].volumePercent == 50; }));
    EXPECT_FALSE(got[0].muted);
    ASSERT_TRUE(oneOn("sink-inputs", "kmo_null", &got));
    EXPECT_EQ(got[0].volumePercent, 100);

    // Volumes as set on the running streams; out of range is clamped, a
    // non-number changes nothing.
    const struct {
        float set;
        int percent;
    } volumes[] = {{0.25f, 25}, {1.5f, 100}, {-1.0f, 0}, {std::nanf(""), 0}, {0.75f, 75}};
    for (const auto& v : volumes) {
        control->setOutputVolume(v.set);
        EXPECT_TRUE(streamsUntil("sink-inputs", [&](const auto& s) { return s.size() == 1 && s[0].volumePercent == v.percent; }))
            << v.set;
    }
    control->setManualMuted(true);
    EXPECT_TRUE(streamsUntil("source-outputs", [](const auto& s) { return s.size() == 1 && s[0].muted; }));
    // Stopped and started again: the new stream keeps the mute and volume.
    control->stopInputAudio();
    EXPECT_TRUE(none("source-outputs"));
    control->stopInputAudio();
    control->startInputAudio();
    EXPECT_TRUE(streamsUntil("source-outputs",
                             [](const auto& s) { return s.size() == 1 && s[0].muted && s[0].volumePercent == 50; }));
    control->setManualMuted(false);
    EXPECT_TRUE(streamsUntil("source-outputs", [](const auto& s) { return s.size() == 1 && !s[0].muted; }));
    control->stopOutputAudio();
    EXPECT_TRUE(none("sink-inputs"));
    EXPECT_TRUE(oneOn("source-outputs", "kmo_mic"));
}

TEST_F(PulseAudio, DeviceSwitchesFollowTheOnOffRules)
{
    ASSERT_TRUE(pulse.addNullSource("kmo_mic_two", "SecondMicrophone"));
    ASSERT_TRUE(pulse.addNullSink("kmo_null_two", "SecondSink", 2));
    LogCapture log;

    // Running and active: capture goes on on the new device.
    control->startInputAudio();
    ASSERT_TRUE(oneOn("source-outputs", "kmo_mic"));
    control->setInputDeviceWithName_inputActive("SecondMicrophone", true);
    EXPECT_TRUE(oneOn("source-outputs", "kmo_mic_two"));
    // A name no device has changes nothing.
    control->setInputDeviceWithName_inputActive("NoSuchMicrophone", true);
    EXPECT_TRUE(log.contains("no input device named \"NoSuchMicrophone\""));
    EXPECT_TRUE(oneOn("source-outputs", "kmo_mic_two"));
    // None: nothing records, though capture is still on.
    control->setInputDeviceWithName_inputActive("", true);
    EXPECT_TRUE(none("source-outputs"));
    control->setInputDeviceWithName("KmoMicrophone");
    EXPECT_TRUE(oneOn("source-outputs", "kmo_mic"));
    // Running but not active: it stops, and the choice is kept for the next start.
    control->setInputDeviceWithName_inputActive("SecondMicrophone", false);
    EXPECT_TRUE(none("source-outputs"));
    control->startInputAudio();
    EXPECT_TRUE(oneOn("source-outputs", "kmo_mic_two"));

    // Stopped: a switch keeps it stopped whatever the flag.
    control->setOutputDeviceWithName_outputActive("SecondSink", true);
    control->setOutputDeviceWithName("KmoNullSink");
    EXPECT_TRUE(none("sink-inputs"));
    control->startOutputAudio();
    EXPECT_TRUE(oneOn("sink-inputs", "kmo_null"));
    control->setOutputDeviceWithName("SecondSink");
    EXPECT_TRUE(oneOn("sink-inputs", "kmo_null_two"));
    // The loudspeaker has no "none": the empty name is a missing device.
    control->setOutputDeviceWithName_outputActive("", true);
    EXPECT_TRUE(oneOn("sink-inputs", "kmo_null_two"));
}

TEST_F(PulseAudio, AStreamMovedElsewhereIsReportedOnTheMainLoop)
{
    ASSERT_TRUE(pulse.addNullSource("kmo_mic_two", "SecondMicrophone"));
    control->startInputAudio();
    std::vector<PulseNull::Stream> got;
    ASSERT_TRUE(oneOn("source-outputs", "kmo_mic", &got));
    std::vector<std::string> lines;
    ASSERT_TRUE(pulse.pactl({"move-source-output", std::to_string(got[0].index), "kmo_mic_two"}, lines));
    ASSERT_TRUE(waitUntil([&] { return !delegate.reports().empty(); }, kWaitMs));
    ASSERT_TRUE(loop->drain());
    const auto reports = delegate.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].input);
    EXPECT_EQ(reports[0].name, "SecondMicrophone");
    EXPECT_EQ(reports[0].channels, 2);
    EXPECT_TRUE(reports[0].state);
    EXPECT_EQ(reports[0].thread, loop->threadId());
}

TEST_F(PulseAudio, TheServerEndingStopsTheStreamsAndLeavesCallsHarmless)
{
    LogCapture log;
    control->startInputAudio();
    control->startOutputAudio();
    ASSERT_TRUE(oneOn("source-outputs", "kmo_mic"));
    ASSERT_TRUE(oneOn("sink-inputs", "kmo_null"));
    pulse.stop();
    ASSERT_TRUE(waitUntil([&] { return !control->systemSupportsAudio(); }, kWaitMs));
    ASSERT_TRUE(waitUntil([&] { return delegate.reports().size() == 2; }, kWaitMs));
    ASSERT_TRUE(loop->drain());
    for (const Report& report : delegate.reports())
        EXPECT_FALSE(report.state);
    EXPECT_TRUE(log.contains("the sound server connection ended"));
    control->startInputAudio();
    control->setInputVolume(0.3f);
    control->setManualMuted(true);
    control->setInputDeviceWithName_inputActive("KmoMicrophone", true);
    control->stopOutputAudio();
    EXPECT_FALSE(control->systemSupportsAudio());
}

TEST(PulseAudioMissing, NoServerSupportsNoAudioAndEveryCallIsHarmless)
{
    TempDir dir("kmo-nopulse");
    LogCapture log;
    auto control = PulseAudioControl::create(TalAudioConnection{"unix:" + dir.file("nothing"), 10000});
    EXPECT_FALSE(control->systemSupportsAudio());
    EXPECT_FALSE(control->isExternalMuted());
    EXPECT_TRUE(log.contains("Audio: no sound server"));
    control->startInputAudio();
    control->startOutputAudio();
    control->setOutputVolume(0.5f);
    control->setManualMuted(true);
    control->setInputDeviceWithName("KmoMicrophone");
    control->stopInputAudio();
    control->stopOutputAudio();
}

TEST_F(PulseAudio, ExternalMutingIsAskedAtTheSource)
{
    EXPECT_FALSE(control->isExternalMuted());
    outsideMute = true;
    EXPECT_TRUE(control->isExternalMuted());
}

}  // namespace
