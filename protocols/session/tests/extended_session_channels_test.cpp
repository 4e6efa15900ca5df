// Channel data between real client sessions (FComExtendedSession with its
// own TCP transporter) through the loopback server's data channels: streams
// both ways on two channels, credit returned late, every byte in order and
// every job reported.

#include <gtest/gtest.h>

#include "LoopbackSessionChannels.h"
#include "channel_stream_service.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using Channels = LoopbackSessionChannels;

bool online(const ExtendedMember& m)
{
    return m.session->waitForRecord("Joined");
}

TEST(ExtendedSessionChannels, StreamsBothWaysBetweenClientSessions)
{
    ExtendedRoom room;
    Channels& channels = room.meetings.channels();
    // Set before anyone joins, so the late credit applies to all the data of this test.
    channels.setCredit(Channels::Credit::Late, 5);

    ExtendedMember& moderator = room.add(false);
    moderator.session->ClientName(L"moderator");
    ASSERT_TRUE(moderator.session->initConnection());
    ASSERT_TRUE(online(moderator));
    const int id = moderator.session->SessionId().iSessionId;

    ExtendedMember& participant = room.add(true);
    participant.session->ID(id);
    participant.session->ClientName(L"alice");
    // The moderator set no password here, so the participant takes the one the server holds for
    // the session.
    participant.session->ClientPassword(room.meetings.session(id)->password.c_str());
    ASSERT_TRUE(participant.session->initConnection());
    ASSERT_TRUE(online(participant));

    ExtendedMember* members[2] = {&moderator, &participant};
    std::vector<FReference<StreamService>> services[2];
    for (int m = 0; m < 2; ++m) {
        for (const auto& [channel, priority] : {std::pair<int, unsigned>(20, 6), std::pair<int, unsigned>(21, 2)}) {
            // The first argument is distinct for all four services: 20 and 21 for the moderator,
            // 30 and 31 for the participant.
            FReference<StreamService> service(new StreamService(static_cast<unsigned>(10 * m + channel), channel,
                                                                priority));
            service->start();
            members[m]->session->attachService(service);
            ASSERT_EQ(service->State(), FComSessionService::ServiceRunning);
            services[m].push_back(service);
        }
    }
    // Both sessions have joined by now, so these are the ids the server gave them.
    const int ids[2] = {members[0]->session->ClientId(), members[1]->session->ClientId()};
    std::string sent[2][2];
    for (int m = 0; m < 2; ++m) {
        for (int c = 0; c < 2; ++c) {
            for (size_t size : {size_t(1024), size_t(300000), size_t(1500000)}) {
                // The three sizes leave 2, 1 and 5 modulo 7, so no two messages share a seed: the
                // moderator's on channel 20 use 2, 1 and 5, the participant's on channel 21 use
                // 112, 111 and 115.
                const std::string bytes = pattern(size, static_cast<unsigned>(100 * m + 10 * c + size % 7));
                // The receiver hashes a stream and not single messages, so the expected bytes are
                // joined in send order: 1801024 for each sender and channel.
                sent[m][c] += bytes;
                ASSERT_TRUE(services[m][c]->send(ids[1 - m], bytes, services[m][c]->Priority()));
            }
        }
    }
    // Nothing is waited for until all twelve messages are queued, so both directions and both
    // channels are under way together.
    for (int m = 0; m < 2; ++m) {
        for (int c = 0; c < 2; ++c) {
            // What member m sent on a channel is read from the other member's service on that same
            // channel.
            StreamService& reader = *services[1 - m][c];
            EXPECT_TRUE(channels.waitFor([&] { return reader.received()[ids[m]].bytes >= sent[m][c].size(); }, 120000));
            EXPECT_EQ(reader.received()[ids[m]].bytes, sent[m][c].size());
            EXPECT_EQ(reader.received()[ids[m]].hash, Channels::fnv(14695981039346656037ull, sent[m][c]));
            EXPECT_TRUE(channels.waitFor([&] { return services[m][c]->jobsDone(); }));
        }
    }
    EXPECT_EQ(channels.violations(), std::vector<std::string>());
    // Services are detached first and the layers release the channels object afterwards, while the
    // room that holds it still exists.
    for (int m = 0; m < 2; ++m) {
        members[m]->session->detachAllServices();
    }
    for (auto& layer : room.layers) {
        layer->useChannels(nullptr);
    }
}

}  // namespace
