/*
 * Checks the device lists, defaults and name lookups of TalAudioDeviceLists against a real
 * PulseAudio server that the fixture starts for each of its tests. What the lists report is
 * compared with a second reading of the same server, the text pactl prints, parsed into
 * PactlDevice records. A list is made on first use and then kept, so the point at which a test
 * first asks for it decides what it can contain. The last two tests do without the fixture: they
 * point the lists at a socket path where nobody listens, or at a bare listener that stays silent
 * or hangs up.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "FUniqueFd.h"
#include "LogCapture.h"
#include "PulseNull.h"
#include "TalAudioDevice.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// One device as pactl lists it.
struct PactlDevice {
    uint32_t index = 0;
    std::string name;
    std::string description;
    uint64_t channels = 0;
    bool monitor = false;
};

// Parses `pactl list sinks` or `pactl list sources`.
std::vector<PactlDevice> pactlDevices(PulseNull& pulse, const std::string& kind)
{
    std::vector<std::string> lines;
    EXPECT_TRUE(pulse.pactl({"list", kind}, lines));
    std::vector<PactlDevice> out;
    for (std::string line : lines) {
        // pactl indents the fields under each heading, so leading blanks go first and the prefixes
        // can be matched at the start of the line.
        line.erase(0, line.find_first_not_of(" \t"));
        // Leaves value untouched when the prefix does not match, so the chain below can try one
        // prefix after another on the same line.
        auto after = [&](const std::string& prefix, std::string& value) {
            if (line.rfind(prefix, 0) != 0)
                return false;
            value = line.substr(prefix.size());
            return true;
        };
        std::string value;
        if (after("Sink #", value) || after("Source #", value)) {
            // A heading opens a new record and the fields after it go to the last one: "Sink #3"
            // gives a record with index 3.
            out.emplace_back();
            out.back().index = static_cast<uint32_t>(std::stoul(value));
        } else if (out.empty()) {
            // A line before the first heading belongs to no device, and out.back() needs a record
            // to exist.
            continue;
        } else if (after("Name: ", value)) {
            out.back().name = value;
        } else if (after("Description: ", value)) {
            out.back().description = value;
        } else if (after("Sample Specification: ", value)) {
            // In a value such as "s16le 2ch 44100Hz" the text after the first blank starts with
            // "2ch", from which stoul reads 2 and stops at the letter.
            out.back().channels = std::stoul(value.substr(value.find(' ') + 1));
        } else if (after("Monitor of Sink: ", value)) {
            // A source that is no monitor shows n/a here; a sink has no such line and keeps false.
            out.back().monitor = value != "n/a";
        }
    }
    return out;
}

std::map<std::string, TalAudioDeviceRef> byName(const std::vector<TalAudioDeviceRef>& devices)
{
    std::map<std::string, TalAudioDeviceRef> out;
    for (const auto& d : devices)
        out[d->name()] = d;
    return out;
}

struct PulseDevices : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(pulse.start()) << pulse.log(); }
    // Must stay declared before lists, whose initializer calls pulse.server(). Both are built
    // before SetUp runs, so the address is taken before the server is started.
    PulseNull pulse;
    TalAudioDeviceLists lists{TalAudioConnection{pulse.server(), 10000}};
};

}  // namespace

TEST_F(PulseDevices, ListsMatchWhatPactlReads)
{
    const auto inputs = lists.inputDevices();
    const auto outputs = lists.outputDevices();

    std::vector<PactlDevice> sources = pactlDevices(pulse, "sources");
    // pactl counts the null sink's monitor among the sources while inputDevices leaves monitors
    // out, so they are dropped before the comparison.
    sources.erase(std::remove_if(sources.begin(), sources.end(), [](const PactlDevice& d) { return d.monitor; }),
                  sources.end());
    const std::vector<PactlDevice> sinks = pactlDevices(pulse, "sinks");
    ASSERT_EQ(sources.size(), 1u) << "the null source; the sink's monitor is no input";
    ASSERT_EQ(sinks.size(), 1u);

    // One pass for each direction. The flag picks the channel count to compare and which of
    // isInputDevice and isOutputDevice must hold. The sizes asserted above make expected[0] valid.
    for (const auto& [devices, expected, input] :
         {std::tuple{inputs, sources, true}, std::tuple{outputs, sinks, false}}) {
        ASSERT_EQ(devices.size(), expected.size());
        const PactlDevice& want = expected[0];
        const TalAudioDevice& got = *devices[0];
        EXPECT_EQ(got.deviceID(), want.index);
        EXPECT_EQ(got.name(), want.description);
        EXPECT_EQ(got.serverName(), want.name);
        EXPECT_EQ(input ? got.inputChannels() : got.outputChannels(), want.channels);
        EXPECT_EQ(got.isInputDevice(), input);
        EXPECT_EQ(got.isOutputDevice(), !input);
        EXPECT_NE(got.description().find("{ id=" + std::to_string(want.index)), std::string::npos);
    }
    EXPECT_EQ(inputs[0]->name(), "KmoMicrophone");
    EXPECT_EQ(outputs[0]->name(), "KmoNullSink");
}

TEST_F(PulseDevices, SameDescriptionGivesOneEntryAndChannelsAreTheSinks)
{
    // With the sink the server starts with there are now four sinks but three descriptions, and
    // the list is keyed by description: KmoNullSink, Twin and Surround remain.
    ASSERT_TRUE(pulse.addNullSink("kmo_twin_a", "Twin", 2));
    ASSERT_TRUE(pulse.addNullSink("kmo_twin_b", "Twin", 2));
    ASSERT_TRUE(pulse.addNullSink("kmo_surround", "Surround", 6));
    const auto outputs = byName(lists.outputDevices());
    EXPECT_EQ(outputs.size(), 3u);
    ASSERT_TRUE(outputs.count("Twin"));
    EXPECT_EQ(outputs.at("Twin")->serverName(), "kmo_twin_b") << "a later device replaces an earlier";
    ASSERT_TRUE(outputs.count("Surround"));
    EXPECT_EQ(outputs.at("Surround")->outputChannels(), 6u);
    EXPECT_EQ(outputs.at("Surround")->inputChannels(), 0u);
}

TEST_F(PulseDevices, NamedLookupNeedsTheListAndTheListIsMadeOnce)
{
    const std::string speaker = "KmoNullSink";
    // The server has both devices, yet the lookups give null: a name is searched only in a list
    // made before, and neither list has been asked for yet.
    EXPECT_EQ(lists.getOutputDeviceWithName(&speaker), nullptr);
    const std::string microphone = "KmoMicrophone";
    EXPECT_EQ(lists.getInputDeviceWithName(&microphone), nullptr);

    EXPECT_EQ(lists.outputDevices().size(), 1u);
    ASSERT_NE(lists.getOutputDeviceWithName(&speaker), nullptr);
    EXPECT_EQ(lists.getOutputDeviceWithName(&speaker)->serverName(), "kmo_null");
    const std::string missing = "Nothing";
    EXPECT_EQ(lists.getOutputDeviceWithName(&missing), nullptr);

    // Devices added later are not seen by the list once it is made.
    ASSERT_TRUE(pulse.addNullSink("kmo_late", "Late", 2));
    EXPECT_EQ(lists.outputDevices().size(), 1u);
    const std::string late = "Late";
    EXPECT_EQ(lists.getOutputDeviceWithName(&late), nullptr);
}

TEST_F(PulseDevices, NoNameGivesTheDefaultAndASetDefaultIsWhatPactlReports)
{
    const TalAudioDeviceRef input = lists.getInputDeviceWithName(nullptr);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->serverName(), pulse.info("Default Source"));
    const TalAudioDeviceRef output = lists.getOutputDeviceWithName(nullptr);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->serverName(), pulse.info("Default Sink"));

    ASSERT_TRUE(pulse.addNullSink("kmo_other", "Other", 2));
    const std::string other = "Other";
    // Makes the list that the lookup by name needs. It has to come after addNullSink, since a list
    // made earlier would be kept without "Other".
    lists.outputDevices();
    const TalAudioDeviceRef chosen = lists.getOutputDeviceWithName(&other);
    ASSERT_NE(chosen, nullptr);
    EXPECT_TRUE(lists.setDefaultOutputDevice(*chosen));
    EXPECT_EQ(pulse.info("Default Sink"), "kmo_other");
    // The default is asked afresh, so it shows the change although the list was made before it.
    EXPECT_EQ(lists.copyDefaultOutputDevice()->name(), "Other");

    // A device the server does not know is refused and logged.
    LogCapture log;
    // Carries a server name that no sink has; the 2 in the expected message is Scope::Output.
    TalAudioDevice gone(99, "Gone", "kmo_gone", 0, 2);
    EXPECT_FALSE(lists.setDefaultOutputDevice(gone));
    EXPECT_EQ(pulse.info("Default Sink"), "kmo_other");
    EXPECT_NE(log.text().find("Failed to set default device of type: 2, error "), std::string::npos) << log.text();
}

TEST_F(PulseDevices, ServerEndedBeforeTheCallGivesEmptyAndNil)
{
    // Stopped before the first call, because a list already made would still be returned without a
    // server.
    pulse.stop();
    LogCapture log;
    EXPECT_TRUE(lists.inputDevices().empty());
    EXPECT_TRUE(lists.outputDevices().empty());
    EXPECT_EQ(lists.copyDefaultInputDevice(), nullptr);
    EXPECT_EQ(lists.getOutputDeviceWithName(nullptr), nullptr);
    EXPECT_NE(log.text().find("Failed to get audio device list for scope: 1, error "), std::string::npos);
    EXPECT_NE(log.text().find("Failed to get id default device of type: 1, error "), std::string::npos);
}

TEST(PulseDevicesNoServer, AbsentServerGivesEmptyAndNil)
{
    TempDir dir("kmo-nopulse");
    // Nothing is bound to this path, so there is no server to connect to.
    TalAudioDeviceLists lists{TalAudioConnection{"unix:" + dir.file("native"), 2000}};
    EXPECT_TRUE(lists.inputDevices().empty());
    EXPECT_TRUE(lists.outputDevices().empty());
    EXPECT_EQ(lists.getInputDeviceWithName(nullptr), nullptr);
    const std::string name = "KmoMicrophone";
    EXPECT_EQ(lists.getInputDeviceWithName(&name), nullptr);
    TalAudioDevice device(0, "x", "x", 1, 0);
    EXPECT_FALSE(lists.setDefaultInputDevice(device));
}

// A server that never answers, or one that ends every connection as soon as
// it comes: each call ends (at its time-out at the latest) with nothing.
TEST(PulseDevicesNoServer, SilentOrVanishingServerGivesNothing)
{
    for (bool hangUp : {false, true}) {
        TempDir dir("kmo-mutepulse");
        const std::string path = dir.file("native");
        // Non-blocking, so that accept returns at once if the client has gone between poll and
        // accept.
        const FSpace::FUniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ASSERT_GE(listener.get(), 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less leaves room for the terminating zero, which the zeroed address already
        // holds.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener.get(), 8), 0);
        std::atomic<bool> stop{false};
        // In the silent round the loop ends at once and connections wait in the listen queue
        // unanswered. In the other round each is accepted and closed, and the 20 ms poll lets the
        // thread notice stop.
        std::thread server([&] {
            while (hangUp && !stop.load()) {
                pollfd p{listener.get(), POLLIN, 0};
                if (poll(&p, 1, 20) > 0) {
                    const int connection = accept(listener.get(), nullptr, nullptr);
                    if (connection >= 0)
                        close(connection);
                }
            }
        });
        // With 300 ms per call the silent round, which has to wait for its time-outs, stays short.
        TalAudioDeviceLists lists{TalAudioConnection{"unix:" + path, 300}};
        EXPECT_TRUE(lists.outputDevices().empty()) << hangUp;
        EXPECT_EQ(lists.copyDefaultOutputDevice(), nullptr) << hangUp;
        TalAudioDevice device(0, "x", "x", 0, 2);
        EXPECT_FALSE(lists.setDefaultOutputDevice(device)) << hangUp;
        // The thread uses listener and stop, so it is joined before they go out of scope. Checks
        // made while it runs are EXPECT, as an ASSERT would return past the join and destroy a
        // running thread.
        stop = true;
        server.join();
    }
}
