// The polling transporter through tinyproxy with Basic authentication: a
// request that the proxy refuses with 407 and the provider repeats with new
// credentials brings back the server's answer alone, never the proxy's page.

#include "PeerProcess.h"
#include "ProxyCallback.h"
#include "http_transport_support.h"

using namespace FSpace;
using namespace FSpace::HttpTransportTest;
using Testing::ProxyCallback;

namespace {

struct ProxiedRelay : RelayTest {
    void SetUp() override
    {
        RelayTest::SetUp();
        ASSERT_TRUE(startRelay(false));
        ASSERT_TRUE(proxy.start("alice", "s3cret"));
        callback.setPasswordSource(ProxyCallback::fixedPassword(L"alice", L"s3cret"));
    }
    void TearDown() override
    {
        if (transporter) {
            transporter->disconnect();
            EXPECT_TRUE(waitFor([&] { return transporter->isDisconnected(); }));
        }
    }
    // One fixed proxy; a user without password sends no credentials, so the
    // proxy answers 407. The relay's settings then go through it as well.
    void installProxy(const wchar_t* user, const wchar_t* password)
    {
        callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port(), user, password));
    }
    // Sends text and waits for the echo; the receive queue then holds it.
    std::string echoed(const std::string& text)
    {
        const size_t before = recorder.total(EVENT_TRANSMISSION_RECEIVED);
        EXPECT_TRUE(sendText(*transporter, text));
        EXPECT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, before + text.size()));
        return bytesOf(*transporter, 1 << 20);
    }

    Testing::TinyProxy proxy;
    ProxyCallback callback;
};

TEST_F(ProxiedRelay, TokenAfterA407IsTheServersAlone)
{
    ASSERT_TRUE(relay.configure("next_token=" + hexOf("tok1")));
    installProxy(nullptr, nullptr);
    make(Kind::Http);
    ASSERT_TRUE(connected());
    EXPECT_EQ(callback.userCalls(), 1);
    EXPECT_EQ(echoed("ping"), "ping");
    const auto polls = relay.requests("/recv/");
    ASSERT_FALSE(polls.empty());
    for (const auto& poll : polls) {
        EXPECT_EQ(Testing::HttpRelay::queryValue(poll.target, "token"), "tok1") << poll.target;
    }
}

TEST_F(ProxiedRelay, PollAfterA407BringsNoProxyPage)
{
    ASSERT_TRUE(relay.configure("poll_ms=100"));
    installProxy(L"alice", L"s3cret");
    make(Kind::Http);
    ASSERT_TRUE(connected());
    EXPECT_EQ(callback.userCalls(), 0);
    // From now on the proxy refuses what is saved: the next poll meets a 407
    // and is repeated with the credentials the callback gives.
    installProxy(L"alice", nullptr);
    ASSERT_TRUE(waitFor([&] { return callback.userCalls() >= 1; }));
    // The poll that met the 407 has been answered (empty) by the server.
    const size_t seen = relay.requests("/recv/").size();
    ASSERT_TRUE(waitFor([&] { return relay.requests("/recv/").size() >= seen + 2; }));
    EXPECT_EQ(transporter->ReceiveQueueSize(), 0);
    EXPECT_EQ(echoed("pong"), "pong");
    EXPECT_TRUE(transporter->isConnected());
}

}  // namespace
