// Conference sharing between real clients (FComExtendedSession with its own
// transporters) that reach the loopback session server straight over TCP,
// over plain HTTP through the HTTP relay or over Fast HTTPS through the TLS
// relay, with client-to-client encryption on and off.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "FEngineConferenceCompressor.h"
#include "HttpRelay.h"
#include "LoopbackSessionChannels.h"
#include "engine_room_common.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using Way = ExtendedRoom::Way;

struct RoutedSharer {
    ExtendedMember* member = nullptr;
    int id = 0;
    FReference<TestSessionEngine> engine;
};

struct SharedScreen {
    FEngineKey key{0, 0, 0};
    ScriptedGrabber* screen = nullptr;
};

// One session of the server whose members each come their own way.
class RoutedEngineRoom {
public:
    RoutedEngineRoom(bool encrypted, int width, int height)
        : caps(encrypted ? "" : "kmo.server.semiencryption=true;"), width(width), height(height),
          channels(room.meetings.channels()), slots(room.meetings)
    {
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 1 << 20;
        script.useDirect = false;
        room.meetings.setJoinScript(script);
        EXPECT_TRUE(plain.start(false));
        EXPECT_TRUE(plain.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address() + "&poll_ms=100"));
        EXPECT_TRUE(secure.start(true));
        EXPECT_TRUE(secure.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address()));
        sessionId = room.meetings.openSession(L"pw");
    }

    ~RoutedEngineRoom()
    {
        for (RoutedSharer& member : members) {
            member.engine->stop();
            member.member->session->detachAllServices();
        }
        EXPECT_EQ(channels.violations(), std::vector<std::string>());
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
            layer->useSlots(nullptr);
        }
        FComHttpBase::setCaFile("");
    }

    RoutedSharer& add(Way way)
    {
        FSessionSettings settings = room.settings();
        std::wstring list;
        room.route(way, settings, list, plain.port(), secure.port());
        ExtendedMember& m = room.add(true, settings, list);
        room.layers[m.link]->answerHandshake("12.0.1", caps);
        room.layers[m.link]->useSlots(&slots);
        RoutedSharer& member = members.emplace_back();
        member.member = &m;
        FComSessionEngine::Timing timing;
        timing.readyWaitMs = 100;
        member.engine = new TestSessionEngine(
            timing, TestSessionEngine::scriptedGrabbers(width, height, 40 + static_cast<uint32_t>(members.size())));
        // Attached before it joins: the table the server sends a joiner
        // reaches the engine.
        member.engine->start();
        m.session->attachService(member.engine);
        m.session->ID(sessionId);
        m.session->ClientName(L"member");
        m.session->ClientPassword(L"pw");
        EXPECT_TRUE(m.session->initConnection());
        EXPECT_TRUE(m.session->waitForRecord("Joined", 60000));
        member.id = m.session->ClientId();
        EXPECT_EQ(member.engine->State(), FComSessionService::ServiceRunning);
        return member;
    }

    // The sharer's conference stream, once the viewer drew its first picture;
    // no screen when either failed.
    SharedScreen shareConference(RoutedSharer& sharer, RoutedSharer& viewer)
    {
        FRef<FComSessionEngineStream> stream =
            sharer.engine->createStream(FComSessionEngineStreamConference, FRef<FEngineApplicationFilter>(), 0, -1);
        if (!stream) {
            return SharedScreen();
        }
        SharedScreen shared{stream->Key(), sharer.engine->lastScriptedGrabber()};
        if (!viewerConverged(slots, *viewer.engine, *shared.screen, shared.key)) {
            shared.screen = nullptr;
        }
        return shared;
    }

    const std::string caps;
    const int width;
    const int height;
    ExtendedRoom room{};
    LoopbackSessionChannels& channels;
    LoopbackSessionSlots slots;
    HttpRelay plain;
    HttpRelay secure;
    std::deque<RoutedSharer> members;
    int sessionId = 0;
};

struct RouteCase {
    const char* name;
    Way way;
    bool encrypted;
};

class ConferenceSharingRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ConferenceSharingRoutes, TheViewerDrawsTheSharersScreenExactlyAfterEveryQuietPeriod)
{
    const RouteCase c = GetParam();
    RoutedEngineRoom room(c.encrypted, 1024, 768);
    RoutedSharer& a = room.add(c.way);
    RoutedSharer& b = room.add(c.way);
    EXPECT_EQ(a.member->session->UseClient2ClientEncryption(), c.encrypted);
    const SharedScreen shared = room.shareConference(a, b);
    ASSERT_NE(shared.screen, nullptr) << "first picture";
    const FEngineKey key = shared.key;
    ScriptedGrabber& screen = *shared.screen;

    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 60; ++i) {
            screen.step();
        }
        ASSERT_TRUE(viewerConverged(room.slots, *b.engine, screen, key)) << "round " << round;
    }
    expectGroupsPaired(room.slots, a.id);
    if (c.way == Way::Http) {
        EXPECT_FALSE(room.plain.requests().empty());
    } else if (c.way == Way::FastHttps) {
        EXPECT_FALSE(room.secure.requests().empty());
    }
}

// Whether the viewer's copy of the sharer's image slots (in table order, the
// order a joiner receives them in) would leave a joiner's picture undrawn:
// the entries before "IMGCOUNTER" reach its batch, so the counter draws at
// once, and the last image entry behind it is not the last of its batch, so
// no entry after the counter asks for a render.
bool tableLeavesAJoinerUndrawn(RoutedSharer& viewer, int sharer)
{
    FReference<FComSession> session = viewer.engine->Session();
    const FComSessionSlotKey prefix = viewer.engine->serviceSlotKey(FComSessionSlotKey(L"ENGINEDATA::IMG", sharer));
    const std::wstring counter = std::wstring(prefix.NameText()) + L"COUNTER";
    const long skip = FComSessionEngineDataHeader::Size;
    int counterValue = -1;
    int latestBefore = 0;
    bool unended = false;
    for (const FComSessionSlotKey& key : session->getSlots(prefix.NameText(), sharer, -1)) {
        const TFBinary<unsigned char> value = session->getSlotData(key, TFBinary<unsigned char>());
        if (counter == key.NameText()) {
            if (value.Size() < skip + 4) {
                return false;
            }
            counterValue = fReadLE32(value.Data() + skip);
            continue;
        }
        if (value.Size() < skip + FEngineConferenceHeader::kSize) {
            continue;
        }
        FEngineConferenceHeader header;
        header.read(value.Data() + skip);
        if (counterValue < 0) {
            latestBefore = std::max(latestBefore, static_cast<int>(header.batch));
        } else {
            unended = header.lastInBatch == 0;
        }
    }
    return counterValue >= 0 && latestBefore >= counterValue && unended;
}

// A slot table lists slots in the order they were first written. One change
// across two blocks of a row gives the left one an overlay (a new slot name,
// so it follows "IMGCOUNTER") and repaints the right one with more colours
// than an overlay holds (a base picture under its first name, the batch's
// last entry). The joiner then has only the table to draw from, the screen
// staying still.
TEST_P(ConferenceSharingRoutes, ALateJoinerDrawsTheStillScreenFromTheSlotTableAlone)
{
    const RouteCase c = GetParam();
    RoutedEngineRoom room(c.encrypted, 3 * 256, 2 * 256);
    RoutedSharer& a = room.add(c.way);
    RoutedSharer& b = room.add(c.way);
    const SharedScreen shared = room.shareConference(a, b);
    ASSERT_NE(shared.screen, nullptr) << "first picture";
    ScriptedGrabber& screen = *shared.screen;

    const FWinRect across(512 - 32, 300, 512 + 31, 339);  // blocks (1, 1) and (2, 1)
    std::vector<uint32_t> pixels;
    for (int y = across.top; y <= across.bottom; ++y) {
        for (int x = across.left; x <= across.right; ++x) {
            pixels.push_back(x < 512 ? 0x00123457u : static_cast<uint32_t>(pixels.size()) << 8);
        }
    }
    screen.setPixels(across, pixels);
    ASSERT_TRUE(viewerConverged(room.slots, *b.engine, screen, shared.key)) << "the change";
    ASSERT_TRUE(tableLeavesAJoinerUndrawn(b, a.id));

    RoutedSharer& late = room.add(c.way);
    ASSERT_TRUE(viewerConverged(room.slots, *late.engine, screen, shared.key)) << "late joiner";
    EXPECT_EQ(late.engine->RemoteStreams().getCount(), 1);
    expectGroupsPaired(room.slots, a.id);
}

INSTANTIATE_TEST_SUITE_P(Ways, ConferenceSharingRoutes,
                         ::testing::Values(RouteCase{"Tcp", Way::Tcp, true}, RouteCase{"TcpPlain", Way::Tcp, false},
                                           RouteCase{"Http", Way::Http, true},
                                           RouteCase{"HttpPlain", Way::Http, false},
                                           RouteCase{"FastHttps", Way::FastHttps, true},
                                           RouteCase{"FastHttpsPlain", Way::FastHttps, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
