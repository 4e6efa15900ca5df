// The picture service under threads: a camera thread publishing while the
// ready-to-send thread flushes the cache and the draining thread reports
// jobs done (slot mode), and video and sound packages arriving on two
// channel threads while the camera sends and a reader polls the latest
// bytes (fast mode).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "picture_room.h"

namespace FSpace::Testing {
namespace {

// "<what> <client> <name> <seed>" lines of one kind -> the seeds by name,
// in order.
std::map<std::string, std::vector<int>> seedsByName(const Journal& reactions, const std::string& what)
{
    std::map<std::string, std::vector<int>> out;
    for (const std::string& line : reactions.starting(what + " ")) {
        std::istringstream in(line);
        std::string kind, client, name, seed;
        in >> kind >> client >> name >> seed;
        out[name].push_back(seed == "undecoded" ? -1 : std::stoi(seed));
    }
    return out;
}

TEST(PictureMt, SlotModeCameraAgainstTheReadyToSendFlushesAndJobCompletions)
{
    PictureRoom r(3, {true, false, Slots::Unpaced::AnnounceFirst});
    PictureMember& sender = r.members[0];
    std::thread camera([&] { EXPECT_TRUE(r.burst(*sender.service, 0, 200, testCodecGuid(0))); });
    // Meanwhile pictures of another name, flushed from this thread too.
    for (int n = 0; n < 50; ++n) {
        TFBinary<unsigned char> bytes = testPictureBytes(1, 1, static_cast<unsigned char>(n));
        sender.service->sendPicture(L"still", bytes, testCodecGuid(0), 0);
        sender.service->sendCache();
    }
    camera.join();
    std::map<std::string, int> last = {{"still", 49}};
    for (int n = 190; n < 200; ++n) {
        last[frameName(n % 10)] = n;
    }
    const std::string id = std::to_string(sender.id);
    for (size_t i : {1u, 2u}) {
        PictureMember& receiver = r.members[i];
        SCOPED_TRACE("client " + std::to_string(receiver.id));
        for (const auto& [name, seed] : last) {
            // The newest picture of every name arrives in the end.
            EXPECT_TRUE(r.slots.waitFor([&, name = name, seed = seed] {
                const auto seeds = seedsByName(receiver.reactions, "picture");
                const auto it = seeds.find(name);
                return it != seeds.end() && it->second.back() == seed;
            })) << name;
        }
        for (const auto& [name, seeds] : seedsByName(receiver.reactions, "picture")) {
            // Pictures of a name may be coalesced, never reordered or undecodable.
            EXPECT_TRUE(std::is_sorted(seeds.begin(), seeds.end())) << name << " " << ::testing::PrintToString(seeds);
            EXPECT_EQ(std::count(seeds.begin(), seeds.end(), -1), 0) << name;
        }
    }
}

// Fast packages are lossy: the packager drops one that no ready transporter
// can take. So the senders end with a last frame and a last sound sent
// again until it has arrived, and each of the receiver's reads must be a
// whole frame that was sent, none twice.
TEST(PictureMt, FastPackagesOnTwoChannelThreadsWhileTheCameraSendsAndAReaderPolls)
{
    PictureRoom r(3, {true, true, Slots::Unpaced::Bytes});
    PictureMember& sender = r.members[0];
    PictureMember& other = r.members[1];
    PictureMember& receiver = r.members[2];
    constexpr int Frames = 200;
    constexpr int Last = 250;  // the seed of the closing frame
    constexpr int Sounds = 200;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            for (PictureMember* m : {&other, &receiver}) {
                seedOf(m->service->getBytes(sender.id, L"H264:FRAME#F", 0).get());
                m->service->getBytes(other.id, L"MIC", 0);
            }
            std::this_thread::yield();
        }
    });
    auto soundText = [](int n) { return "pcm" + std::to_string(n) + std::string(20, 's'); };
    std::thread sound([&] {
        for (int n = 0; n < Sounds; ++n) {
            sendSoundPackage(other.session(), soundText(n));
        }
        EXPECT_TRUE(r.slots.waitFor([&] {
            const FRef<TFBinary<unsigned char>> bytes = receiver.service->getBytes(other.id, L"MIC", 0);
            if (bytes && fastText(*bytes) == soundText(Sounds)) {
                return true;
            }
            sendSoundPackage(other.session(), soundText(Sounds));
            return false;
        }));
    });
    EXPECT_TRUE(r.burst(*sender.service, 0, Frames, testCodecGuid(0)));
    EXPECT_TRUE(r.slots.waitFor([&] {
        if (seedOf(receiver.service->getBytes(sender.id, L"H264:FRAME#F", 0).get()) == Last) {
            return true;
        }
        TFBinary<unsigned char> bytes = testPictureBytes(1, 1, Last);
        sender.service->sendPicture(L"H264:FRAME0", bytes, testCodecGuid(0), 0);
        return false;
    }));
    sound.join();
    stop.store(true);
    reader.join();

    std::vector<int> frames = seedsByName(receiver.reactions, "bytes")["H264:FRAME#F"];
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), Last);
    // Each read is a whole frame that was sent, none twice. (The order is
    // the packager's: a frame goes on the main connection while the video
    // channel's is busy, so two may swap.)
    std::vector<int> sent(frames.begin(), std::find(frames.begin(), frames.end(), Last));
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << "a frame came twice";
    EXPECT_TRUE(sent.empty() || (sent.front() >= 0 && sent.back() < Frames)) << ::testing::PrintToString(sent);
    EXPECT_FALSE(receiver.reactions.starting("sound " + std::to_string(other.id) + " MIC ").empty());
}

}  // namespace
}  // namespace FSpace::Testing
