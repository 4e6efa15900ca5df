// What the sleep monitor reads of logind's messages, on messages that
// crossed a real sd-bus connection: a peer on a socket pair sends each one
// and the reader gets it as the monitor's bus would.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "LogindReplies.h"
#include "FUniqueFd.h"

using namespace FSpace;

namespace {

// Two ends of one connection, the peer as the server; received() pumps
// both until the client has the next message the peer sent.
class Wire {
public:
    Wire()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return;
        }
        sd_id128_t id;
        sd_id128_randomize(&id);
        m_ok = sd_bus_new(&m_peer) >= 0 && sd_bus_set_fd(m_peer, pair[1], pair[1]) >= 0 &&
               sd_bus_set_server(m_peer, 1, id) >= 0 && sd_bus_set_anonymous(m_peer, 1) >= 0 &&
               sd_bus_negotiate_fds(m_peer, 1) >= 0 && sd_bus_start(m_peer) >= 0 && sd_bus_new(&m_client) >= 0 &&
               sd_bus_set_fd(m_client, pair[0], pair[0]) >= 0 && sd_bus_set_anonymous(m_client, 1) >= 0 &&
               sd_bus_negotiate_fds(m_client, 1) >= 0 && sd_bus_start(m_client) >= 0 &&
               sd_bus_add_filter(m_client, nullptr, &Wire::onMessage, this) >= 0;
        // A first message completes the handshake: whether descriptors may
        // pass is agreed only then.
        const int no = 0;
        m_ok = m_ok && send([&](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'b', &no); }) != nullptr;
    }
    ~Wire()
    {
        sd_bus_message_unref(m_received);
        sd_bus_flush_close_unref(m_client);
        sd_bus_flush_close_unref(m_peer);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool ok() const { return m_ok; }

    // A PrepareForSleep signal from the peer, filled by fill; the message
    // the client received, or null.
    sd_bus_message* send(const std::function<int(sd_bus_message*)>& fill)
    {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_signal(m_peer, &m, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep") < 0 ||
            fill(m) < 0 || sd_bus_send(m_peer, m, nullptr) < 0) {
            sd_bus_message_unref(m);
            return nullptr;
        }
        sd_bus_message_unref(m);
        m_received = sd_bus_message_unref(m_received);
        // Each round moves bytes one way or the other; the peer's message is
        // a few hundred bytes, so a bounded number of rounds carries it.
        for (int round = 0; round < 1000 && !m_received; ++round) {
            const int peer = sd_bus_process(m_peer, nullptr);
            const int client = sd_bus_process(m_client, nullptr);
            if (peer < 0 || client < 0) {
                return nullptr;
            }
            if (peer == 0 && client == 0 && !m_received) {
                sd_bus_wait(m_client, 10000);
            }
        }
        return m_received;
    }

private:
    static int onMessage(sd_bus_message* m, void* self, sd_bus_error*)
    {
        auto* wire = static_cast<Wire*>(self);
        if (sd_bus_message_is_signal(m, "org.freedesktop.login1.Manager", "PrepareForSleep")) {
            sd_bus_message_unref(wire->m_received);
            wire->m_received = sd_bus_message_ref(m);
        }
        return 0;
    }

    sd_bus* m_peer = nullptr;
    sd_bus* m_client = nullptr;
    sd_bus_message* m_received = nullptr;
    bool m_ok = false;
};

int variant(sd_bus_message* m, char type, const void* value)
{
    const char inner[2] = {type, 0};
    int r = sd_bus_message_open_container(m, 'v', inner);
    if (r >= 0) {
        r = sd_bus_message_append_basic(m, type, value);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

}  // namespace

TEST(LogindReplies, IdleActionPeriodIsBoundedBothWays)
{
    Wire wire;
    ASSERT_TRUE(wire.ok());
    struct Case {
        const char* what;
        uint64_t usec;
        std::chrono::milliseconds period;
    };
    const Case cases[] = {
        {"logind's default half hour", 1800000000ull, std::chrono::minutes(30)},
        {"below a second", 999999ull, std::chrono::seconds(1)},
        {"zero", 0, std::chrono::seconds(1)},
        {"a week", 604800000000ull, std::chrono::hours(24)},
        {"infinity", UINT64_MAX, std::chrono::hours(24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sd_bus_message* m = wire.send([&](sd_bus_message* msg) { return variant(msg, 't', &c.usec); });
        ASSERT_NE(m, nullptr);
        const std::chrono::milliseconds period = LogindReplies::idleRequestPeriod(m);
        EXPECT_EQ(period, c.period);
        // The monitor adds it to the clock for its next request.
        EXPECT_GT(std::chrono::steady_clock::now() + period, std::chrono::steady_clock::now());
    }
    EXPECT_EQ(LogindReplies::idleRequestPeriod(nullptr), std::chrono::seconds(1));
    const char* text = "1800000000";
    sd_bus_message* wrongType = wire.send([&](sd_bus_message* msg) { return variant(msg, 's', text); });
    ASSERT_NE(wrongType, nullptr);
    EXPECT_EQ(LogindReplies::idleRequestPeriod(wrongType), std::chrono::seconds(1));
}

TEST(LogindReplies, ValuesOfTheWrongTypeReadAsNothing)
{
    Wire wire;
    ASSERT_TRUE(wire.ok());
    const int yes = 1;
    const uint32_t number = 7;
    const char* text = "yes";

    sd_bus_message* m = wire.send([&](sd_bus_message* msg) { return sd_bus_message_append_basic(msg, 'b', &yes); });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LogindReplies::preparingForSleep(m), std::optional<bool>(true));
    m = wire.send([&](sd_bus_message* msg) { return sd_bus_message_append_basic(msg, 's', text); });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LogindReplies::preparingForSleep(m), std::nullopt);

    m = wire.send([&](sd_bus_message* msg) { return variant(msg, 'b', &yes); });
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(LogindReplies::idleHint(m));
    m = wire.send([&](sd_bus_message* msg) { return variant(msg, 'u', &number); });
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(LogindReplies::idleHint(m));
    m = wire.send([&](sd_bus_message* msg) { return sd_bus_message_append_basic(msg, 'b', &yes); });
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(LogindReplies::idleHint(m));  // not wrapped in a variant

    m = wire.send([&](sd_bus_message* msg) { return sd_bus_message_append_basic(msg, 'u', &number); });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(LogindReplies::inhibitor(m), -1);
}

TEST(LogindReplies, InhibitorIsADescriptorOfOurOwn)
{
    Wire wire;
    ASSERT_TRUE(wire.ok());
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const FUniqueFd readEnd(pipe[0]);
    FUniqueFd writeEnd(pipe[1]);
    sd_bus_message* m = wire.send([&](sd_bus_message* msg) { return sd_bus_message_append_basic(msg, 'h', &pipe[1]); });
    ASSERT_NE(m, nullptr);
    const FUniqueFd fd(LogindReplies::inhibitor(m));
    ASSERT_GT(fd.get(), 2);
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    // Ours stays open once the message and the sender's copies are gone
    // (the next message received replaces it).
    writeEnd.reset();
    const int no = 0;
    ASSERT_NE(wire.send([&](sd_bus_message* msg) { return sd_bus_message_append_basic(msg, 'b', &no); }), nullptr);
    const char byte = 'x';
    EXPECT_EQ(::write(fd.get(), &byte, 1), 1);
    char got = 0;
    EXPECT_EQ(::read(readEnd.get(), &got, 1), 1);
    EXPECT_EQ(got, 'x');
}
