// The picture service under threads: a camera thread publishing while the
// ready-to-send thread flushes the cache and the draining thread reports
// jobs done (slot mode), and video and sound packages arriving on two
// channel threads while the camera sends and a reader polls the latest
// bytes (fast mode).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSessionSlots.h"
#include "fast_room.h"
#include "picture_support.h"

namespace FSpace::Testing {
namespace {

using Slots = LoopbackSessionSlots;

int seedOf(const FRef<TFBinary<unsigned char>>& bytes)
{
    if (!bytes || bytes->Size() != 5 + 3 + FComSessionPicture::GuidSize) {
        return -1;
    }
    return bytes->Data()[5];
}

std::wstring frameName(int n)
{
    return L"H264:FRAME" + std::to_wstring(n % 10);
}

// Clients of one session of the loopback server with its slot tables and
// fast relay, each with a picture service built in fast mode; per client,
// the seeds its handlers read, by event.
struct Party {
    struct Member {
        MeetingClient* client = nullptr;
        int id = 0;
        FReference<FComSessionPicture> service;
        Journal events;
        std::unique_ptr<PictureListener> listener;
        std::mutex lock;
        std::map<std::wstring, std::vector<int>> pictures;  // name -> decoded seeds in order
        std::vector<int> frames;                           // fast frame seeds in order
        size_t sounds = 0;
    };

    Party(size_t count, bool fastServer)
        : room(withEncryption(fastServer, true)), fast(room.server, room.meetings), slots(room.meetings)
    {
        slots.setUnpaced(Slots::Unpaced::AnnounceFirst);
        for (size_t i = 0; i < count; ++i) {
            MeetingClient& client = room.connect();
            room.layers[client.link]->useSlots(&slots);
            Member& m = members.emplace_back();
            m.client = &client;
            m.service = new FComSessionPicture(testCodecs(), true);
            m.listener = std::make_unique<PictureListener>(*m.service, m.events);
            Member* self = &m;
            m.listener->onPicture = [self](const std::string& event, int id, const std::wstring& name) {
                react(*self, event, id, name);
            };
            m.service->start();
            EXPECT_TRUE(client.session->attachService(m.service));
            EXPECT_TRUE(room.enter(client, sessionId));
            m.id = client.session->ClientId();
        }
        for (Member& one : members) {
            EXPECT_EQ(one.service->FastMode(), fastServer);
            for (Member& other : members) {
                EXPECT_TRUE(slots.waitFor([&] { return bool(one.service->getClient(other.id)); }));
            }
        }
    }
    ~Party()
    {
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        for (Member& m : members) {
            m.listener.reset();
            m.client->session->detachAllServices();
        }
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    static void react(Member& m, const std::string& event, int client, const std::wstring& name)
    {
        if (event == "notified") {
            m.service->requestPicture(client, name.c_str());
        } else if (event == "received") {
            const FRef<PictureCodec> picture = m.service->getPicture(client, name.c_str());
            Pixel first{};
            const int seed = picture && picture->get(0, 0, first) == 0 ? first.r : -1;
            std::lock_guard<std::mutex> guard(m.lock);
            m.pictures[name].push_back(seed);
        } else if (event == "unknown") {
            const int seed = seedOf(m.service->getBytes(client, name.c_str(), 0));
            std::lock_guard<std::mutex> guard(m.lock);
            m.frames.push_back(seed);
        } else if (event == "sound") {
            std::lock_guard<std::mutex> guard(m.lock);
            ++m.sounds;
        }
    }

    // Publishes count frames as fast as canSendPicture lets each name go;
    // the seed last sent per name.
    std::map<std::wstring, int> camera(Member& sender, int count)
    {
        std::map<std::wstring, int> last;
        for (int n = 0; n < count; ++n) {
            const std::wstring name = frameName(n);
            const bool free = slots.waitFor([&] { return sender.service->canSendPicture(name.c_str()); });
            EXPECT_TRUE(free) << n;
            if (!free) {
                break;
            }
            TFBinary<unsigned char> bytes = testPictureBytes(1, 1, static_cast<unsigned char>(n));
            sender.service->sendPicture(name.c_str(), bytes, testCodecGuid(0), n % 10);
            last[name] = n;
        }
        return last;
    }

    MeetingRoom room;
    LoopbackSessionFast fast;
    Slots slots;
    int sessionId = 0;
    std::deque<Member> members;
};

TEST(PictureMt, SlotModeCameraAgainstTheReadyToSendFlushesAndJobCompletions)
{
    Party p(3, false);
    Party::Member& sender = p.members[0];
    std::map<std::wstring, int> last;
    std::thread camera([&] { last = p.camera(sender, 200); });
    // Meanwhile a second publisher of other names flushes from this thread.
    for (int n = 0; n < 50; ++n) {
        TFBinary<unsigned char> bytes = testPictureBytes(1, 1, static_cast<unsigned char>(n));
        sender.service->sendPicture(L"still", bytes, testCodecGuid(0), 0);
        sender.service->sendCache();
    }
    camera.join();
    ASSERT_EQ(last.size(), 10u);
    last[L"still"] = 49;

    for (size_t r : {1u, 2u}) {
        Party::Member& receiver = p.members[r];
        SCOPED_TRACE("client " + std::to_string(receiver.id));
        for (const auto& [name, seed] : last) {
            EXPECT_TRUE(p.slots.waitFor([&, name = name, seed = seed] {
                std::lock_guard<std::mutex> guard(receiver.lock);
                const auto& seen = receiver.pictures[name];
                return !seen.empty() && seen.back() == seed;
            }, 60000)) << std::string(name.begin(), name.end());
        }
        std::lock_guard<std::mutex> guard(receiver.lock);
        for (const auto& [name, seeds] : receiver.pictures) {
            // Pictures of a name may be coalesced, never reordered or undecoded.
            EXPECT_TRUE(std::is_sorted(seeds.begin(), seeds.end())) << std::string(name.begin(), name.end()) << " "
                                                                    << ::testing::PrintToString(seeds);
            EXPECT_EQ(std::count(seeds.begin(), seeds.end(), -1), 0);
        }
    }
}

// Fast packages are lossy: the packager drops one that no ready transporter
// can take. So the senders end with a last frame and a last sound sent
// again until it has arrived, and the receiver's reads must be in order,
// each of something sent, none twice.
TEST(PictureMt, FastPackagesOnTwoChannelThreadsWhileTheCameraSendsAndAReaderPolls)
{
    Party p(3, true);
    Party::Member& sender = p.members[0];
    Party::Member& other = p.members[1];
    Party::Member& receiver = p.members[2];
    constexpr int Frames = 200;
    constexpr int Last = 250;  // the seed of the closing frame
    constexpr int Sounds = 200;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            for (Party::Member* m : {&p.members[1], &p.members[2]}) {
                seedOf(m->service->getBytes(sender.id, L"H264:FRAME#F", 0));
                m->service->getBytes(other.id, L"MIC", 0);
            }
            std::this_thread::yield();
        }
    });
    auto soundText = [](int n) { return "pcm" + std::to_string(n) + std::string(20, 's'); };
    auto lastSound = [&] {
        const FRef<TFBinary<unsigned char>> bytes = receiver.service->getBytes(other.id, L"MIC", 0);
        return bytes ? fastText(*bytes) : std::string();
    };
    std::thread sound([&] {
        for (int n = 0; n < Sounds; ++n) {
            sendSoundPackage(*other.client->session, soundText(n));
        }
        EXPECT_TRUE(p.slots.waitFor([&] {
            if (lastSound() == soundText(Sounds)) {
                return true;
            }
            sendSoundPackage(*other.client->session, soundText(Sounds));
            return false;
        }));
    });
    p.camera(sender, Frames);
    EXPECT_TRUE(p.slots.waitFor([&] {
        if (seedOf(receiver.service->getBytes(sender.id, L"H264:FRAME#F", 0)) == Last) {
            return true;
        }
        TFBinary<unsigned char> bytes = testPictureBytes(1, 1, Last);
        sender.service->sendPicture(L"H264:FRAME0", bytes, testCodecGuid(0), 0);
        return false;
    }));
    sound.join();
    stop.store(true);
    reader.join();

    std::lock_guard<std::mutex> guard(receiver.lock);
    ASSERT_FALSE(receiver.frames.empty());
    EXPECT_EQ(receiver.frames.back(), Last);
    const auto firstLast = std::find(receiver.frames.begin(), receiver.frames.end(), Last);
    EXPECT_TRUE(std::is_sorted(receiver.frames.begin(), firstLast));
    EXPECT_EQ(std::adjacent_find(receiver.frames.begin(), firstLast), firstLast) << "a frame came twice";
    EXPECT_EQ(std::count(receiver.frames.begin(), receiver.frames.end(), -1), 0);
    EXPECT_GE(receiver.sounds, 1u);
}

}  // namespace
}  // namespace FSpace::Testing
