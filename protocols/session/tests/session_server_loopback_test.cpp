// From idle to a live server connection over the real packager and
// transporters, against the loopback session server: states and codes, the
// signer key, the capability handshake and the channel transporters, and
// what the session does when the server drops or forgets the link.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FComHttpCurl.h"
#include "FComTransporterAggregator.h"
#include "FEncCryptRsa.h"
#include "HttpRelay.h"
#include "LoopbackSessionComponents.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "PeerProcess.h"
#include "RelayHttp.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;

// Holds one server, the layer answering on it and the session under test. The server is declared
// first because it is destroyed last: the layer is built over it and the session connects to its
// port. A test calls open(), adjusts the server or the layer, and only then calls offline() or
// initConnection(), so that its settings are in place before the first byte arrives.
struct Link {
    LoopbackSessionServer server;
    std::unique_ptr<LoopbackSessionLayer> layer;
    FReference<FComSessionTestDriver> session;
    FRef<FLogBook> bookRef;
    // Plain pointer to the same object that bookRef holds, kept for the recording interface that
    // FLogBook does not show. It is null until open() gets past the server start.
    RecordingLogBook* book = nullptr;

    // The session over the given main transporter (default: TCP to the
    // server), with the server's signer key unless another is given.
    bool open(FSessionSettings settings = FSessionSettings(), FComTransporter* transporter = nullptr,
              const Bytes* signer = nullptr)
    {
        // The server starts before anything else, since the transporter's port and the default
        // signer key are both read from it further down.
        if (!server.start()) {
            return false;
        }
        layer = std::make_unique<LoopbackSessionLayer>(server);
        FComSessionComponents components = loopbackComponents(server, shortTiming(600000));
        // The key bytes are copied here, so a caller's signer only has to live until open()
        // returns.
        const Bytes key = signer != nullptr ? *signer : server.signerPublicKey();
        TFBinary<unsigned char> signerKey(key.data(), static_cast<long>(key.size()));
        session = new FComSessionTestDriver(nullptr, settings,
                                            transporter != nullptr ? transporter : sessionTransporter(server.port()),
                                            signerKey, components);
        bookRef = FRef<FLogBook>(book = new RecordingLogBook());
        session->attachLogBook(bookRef);
        // The host in the list comes back in the records: with this entry offline() can wait for a
        // ConnectionChange that ends in 127.0.0.1.
        session->ServerList(L"10000-99999:127.0.0.1\r\n");
        session->setSessionNumber(L"123");
        return true;
    }

    // Up to the offline state, with the handshake at the server.
    bool offline()
    {
        // The steps short-circuit, so a refused start fails at once without sitting out the waits.
        // The last wait is needed because the record only tells of the client's side. The
        // handshake may still be on its way then, and a test that counts handshakes right after
        // would see none.
        return session->initConnection() && session->waitForRecord("Event:ConnectionChange 5 0 127.0.0.1", 20000) &&
               layer->waitForMessages(1, 20000);
    }

    ~Link()
    {
        // The session goes first, while the layer, the server and the log book still exist. Member
        // order alone would release bookRef before the session. The server has no line here
        // because it follows as the last member to be destroyed.
        session = nullptr;
        layer.reset();
    }
};

// Keeps only the notifications, in the order they were recorded. The driver also records lines
// beginning with Call: and Hook:, which would break the comparisons of whole sequences.
std::vector<std::string> events(const FComSessionTestDriver& session)
{
    return session.recordsWithPrefix("Event:");
}

TEST(SessionServer, FromIdleToOfflineWithOneHandshake)
{
    Link link;
    ASSERT_TRUE(link.open());
    // The answer is set before the connection starts, because the handshake is sent as soon as the
    // session gets offline. The version given here returns as the first word of the reply record.
    link.layer->answerHandshake("12.0.1", "kmo.server.fastpackets=true;");
    ASSERT_TRUE(link.offline());
    // This reply is the last event in the expected list, so waiting for it makes the snapshot
    // below complete.
    ASSERT_TRUE(link.session->waitForRecord("Event:CapabilityHandshakeReply 12.0.1 accept single", 20000));
    // The search's own event comes on the finder's thread, beside the
    // packager's: it is checked apart.
    std::vector<std::string> seen = events(*link.session);
    const auto retrieved = std::find(seen.begin(), seen.end(), "Event:ServerListRetrieved false");
    ASSERT_NE(retrieved, seen.end());
    // An index above 3 means that at least four other events came before the search result. The
    // position is checked before the erase, which invalidates the iterator.
    EXPECT_GT(retrieved - seen.begin(), 3);
    seen.erase(retrieved);
    // Comparing the whole vector checks the order and also that no further event slipped in. State
    // 24 is the offline state and is notified just before code 5, the record that offline() waits
    // for.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Event:StateChange 1", "Event:StateChange 4", "Event:ConnectionChange 1 0 ",
                                        "Event:ServerChallenged false 127.0.0.1 []",
                                        "Event:ConnectionChange 4 0 127.0.0.1", "Event:StateChange 8",
                                        "Event:StateChange 24", "Event:ConnectionChange 5 0 127.0.0.1",
                                        "Event:CapabilityHandshakeReply 12.0.1 accept single"}));
    EXPECT_TRUE(link.session->ServerSupportsFastPackets());
    EXPECT_EQ(link.session->State(), S::StateOffline);
    const auto handshakes = link.layer->handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].platform, "Linux");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the description depends on the machine that runs the test.
    EXPECT_EQ(handshakes[0].osDescription.rfind("Linux ", 0), 0u);
    EXPECT_EQ(handshakes[0].capabilities, "kmo.engine.canpresent=true;kmo.engine.sscv2=false;"
                                          "kmo.client.fastpackets=true;kmo.session.requestserverrecording=false;");
    EXPECT_EQ(handshakes[0].redirector, "");
    // The session goes on talking after the handshake.
    ASSERT_TRUE(link.session->sendEcho(4));
    ASSERT_TRUE(link.session->waitForRecord("Event:EchoReplyReceived 4", 20000));
    // Comparing with an empty vector, instead of asking whether it is empty, makes a failure print
    // the violations themselves.
    EXPECT_EQ(link.layer->violations(), std::vector<std::string>());
    EXPECT_EQ(link.server.violations(), std::vector<std::string>());
}

// The server redirects; the owner, as the bridge does, builds a session for
// the target with the redirected server, which its list then holds alone.
TEST(SessionServer, RedirectionLeadsTheNextSessionToTheTarget)
{
    // Each Link has a server and a layer of its own, so the handshakes of the two sessions are
    // counted apart.
    Link first;
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(first.offline());
    Link second;
    ASSERT_TRUE(second.open());
    // Replaces the list that open() has set with an entry that does not lead to the target. A
    // connection made below therefore has to come from the redirected server.
    second.session->ServerList(L"1-2:not.this.one\r\n");
    first.layer->pushRecord("<Redirect><strRedirect>127.0.0.1</strRedirect></Redirect>");
    ASSERT_TRUE(first.session->waitForRecord("Event:RedirectReceived 127.0.0.1", 20000));
    EXPECT_TRUE(first.session->getOldJoin());

    // The redirected server is set before the connection starts, since offline() begins by looking
    // for a server.
    second.session->RedirectedServer(L"127.0.0.1");
    second.session->setSessionNumber(L"5");  // outside the list's range: taken all the same
    ASSERT_TRUE(second.offline());
    // The text equals the one open() uses, but that list was overwritten above, so what stands
    // here was put there by RedirectedServer().
    EXPECT_EQ(std::wstring(second.session->ServerList().c_str()), L"10000-99999:127.0.0.1\r\n");
    EXPECT_EQ(second.layer->handshakes().size(), 1u);
    // Still one: the redirect did not make the first session shake hands a second time.
    EXPECT_EQ(first.layer->handshakes().size(), 1u);
    EXPECT_EQ(second.layer->violations(), std::vector<std::string>());
}

TEST(SessionServer, WrongSignerKeyEndsTheKeyExchange)
{
    Link link;
    // A well-formed RSA key that simply is not the server's. The exchange thus fails on the
    // mismatch and not on key bytes that cannot be read.
    FEncCryptRsa other(1024);
    TFBinary<unsigned char> der = other.PublicKey().serialize();
    const Bytes wrong(der.Data(), der.Data() + der.Size());
    ASSERT_TRUE(link.open(FSessionSettings(), nullptr, &wrong));
    // Starting succeeds even with the wrong key. The mismatch only shows later, during the
    // exchange, as protocol error 6 followed by state 2.
    ASSERT_TRUE(link.session->initConnection());
    ASSERT_TRUE(link.session->waitForRecord("Call:onPackagerProtocolError 6", 20000));
    ASSERT_TRUE(link.session->waitForRecord("Event:StateChange 2", 20000));
    // Looked at after state 2 has arrived, when the attempt is over. A check made earlier could
    // pass just because state 24 had not come yet.
    EXPECT_EQ(link.session->countOf("Event:StateChange 24"), 0u);
    EXPECT_TRUE(link.layer->handshakes().empty());
}

TEST(SessionServer, MultipleConnectionsBringTheChannelsOverTcp)
{
    Link link;
    FSessionSettings settings;
    settings.bMultipleTransporters = true;
    ASSERT_TRUE(link.open(settings));
    // With the setting on and this capability in the answer, the reply record ends in multi, where
    // the first test gets single.
    link.layer->answerHandshake("1", "kmo.server.multiconnections=true;");
    ASSERT_TRUE(link.offline());
    ASSERT_TRUE(link.session->waitForRecord("Event:CapabilityHandshakeReply 1 accept multi", 20000));
    // The channels connect after the reply has been handled, and the server counts them on its own
    // time, so the count is waited for and not read once.
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().channelHandshakes >= 1; }));
    EXPECT_EQ(link.server.violations(), std::vector<std::string>());
}

TEST(SessionServer, ResetLinkReconnectsWithoutAStateChange)
{
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.offline());
    // Drops the events of the first connection, so that everything read below was caused by the
    // lost link.
    link.session->clearRecords();
    link.server.drop(true);
    ASSERT_TRUE(link.session->waitForRecord("Event:ConnectionChange 17 0 ", 20000));
    // Each reconnect attempt says so; then one reconnected.
    const auto seen = events(*link.session);
    ASSERT_GE(seen.size(), 2u);
    // The loop covers all entries but the last. With three events it checks the first two for code
    // 16 and leaves the third for code 17. A StateChange among them would fail the comparison,
    // which is how the unchanged state is shown. The size check above guarantees at least one
    // attempt.
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i], "Event:ConnectionChange 16 0 127.0.0.1");
    }
    EXPECT_EQ(seen.back(), "Event:ConnectionChange 17 0 ");
    EXPECT_EQ(link.session->State(), S::StateOffline);
    // One handshake for the whole link, the reconnection included.
    EXPECT_EQ(link.layer->handshakes().size(), 1u);
}

TEST(SessionServer, ForgottenLinkEndsDisconnectedWithTheSessionDataReleased)
{
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.offline());
    // Values other than zero, so that the zeros at the end prove that the session data was cleared
    // and not merely never set.
    link.session->setIdentity(5, 6, 7);
    link.session->clearRecords();
    // Here the server no longer knows the link, so the session ends with code 9 and error -1,
    // where a mere drop leads to code 17.
    link.server.forgetLinks();
    ASSERT_TRUE(link.session->waitForRecord("Hook:onServerDisconnected true", 20000));
    ASSERT_TRUE(link.session->waitForRecord("Event:ConnectionChange 9 -1 ", 20000));
    const auto seen = events(*link.session);
    // Gives the position of the first match, or the size of the list when the text is missing. If
    // StateChange 2 were missing, its position would be the size and the second comparison below
    // would fail, so the two together also prove that all three events are there.
    const auto at = [&](const std::string& text) { return std::find(seen.begin(), seen.end(), text) - seen.begin(); };
    EXPECT_LT(at("Event:ConnectionChange 6 -1 "), at("Event:StateChange 2"));
    EXPECT_LT(at("Event:StateChange 2"), at("Event:ConnectionChange 9 -1 "));
    EXPECT_EQ(link.session->State(), S::StateDisconnected);
    EXPECT_EQ(link.session->SessionId().iSessionId, 0);
    EXPECT_EQ(link.session->ClientId(), 0);
}

// Without a key reply the transporters keep reconnecting: the session
// reports each attempt, stays connected to the transport (8) without ever
// going offline, and ends when the caller gives up.
TEST(SessionServer, LinkEndedBeforeTheKeyReplyNeverReachesOffline)
{
    using Drop = LoopbackSessionServer::KeyReplyDrop;
    // Both ways of ending the link must look the same to the session. Each pass builds a new Link,
    // so no records or counters carry over.
    for (Drop drop : {Drop::Close, Drop::Reset}) {
        Link link;
        ASSERT_TRUE(link.open());
        // Set before the connection starts, so that the very first key exchange is already cut
        // off.
        link.server.setDropBeforeKeyReply(drop);
        ASSERT_TRUE(link.session->initConnection());
        // Two reports show that the session tries again after a failed attempt, where one could be
        // the first and last try.
        ASSERT_TRUE(link.session->waitForCount("Event:ConnectionChange 16 0 127.0.0.1", 2, 20000));
        ASSERT_TRUE(link.server.waitFor([&] { return link.server.droppedHandshakes() >= 2; }));
        EXPECT_EQ(link.session->State(), S::StateConnected);
        EXPECT_TRUE(link.session->disconnectServer());
        ASSERT_TRUE(link.session->waitForRecord("Event:StateChange 2", 20000));
        EXPECT_EQ(link.session->countOf("Event:StateChange 24"), 0u);
        EXPECT_EQ(link.session->countOf("Event:ConnectionChange 5 0 127.0.0.1"), 0u);
        EXPECT_TRUE(link.layer->handshakes().empty());
    }
}

TEST(SessionServer, SilentServerLeavesTheSessionShortOfOfflineUntilTheCallerGivesUp)
{
    Link link;
    ASSERT_TRUE(link.open());
    link.server.setSilent(true);
    ASSERT_TRUE(link.session->initConnection());
    // Code 4 says that the transport is up. With a silent server nothing follows it, and this is
    // the point where the echo below has to be refused.
    ASSERT_TRUE(link.session->waitForRecord("Event:ConnectionChange 4 0 127.0.0.1", 20000));
    EXPECT_EQ(link.session->sendEcho(1), false);
    // After this only the records of the disconnection remain, so the first and last connection
    // codes can be read with front() and back(): 8 at the start, 9 at the end.
    link.session->clearRecords();
    EXPECT_TRUE(link.session->disconnectServer());
    // The state is notified before the code that follows it.
    ASSERT_TRUE(link.session->waitForRecord("Event:ConnectionChange 9 0 ", 20000));
    EXPECT_EQ(link.session->recordsWithPrefix("Event:ConnectionChange").front(), "Event:ConnectionChange 8 0 ");
    EXPECT_EQ(link.session->recordsWithPrefix("Event:ConnectionChange").back(), "Event:ConnectionChange 9 0 ");
    EXPECT_EQ(link.session->State(), S::StateDisconnected);
    EXPECT_EQ(link.session->countOf("Event:StateChange 24"), 0u);
    EXPECT_TRUE(link.layer->handshakes().empty());
}

TEST(SessionServer, SetUpCommunicationSetsThePropertyOfTheCurrentTransporter)
{
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.offline());
    const auto key = static_cast<FComTransporterProperty>(1234);
    link.session->setUpCommunication(key, TFValueBase<FTypeId>(77));
    // The value is read back from the transporter that the packager is using, which shows that the
    // session passed the property on and did not just keep it.
    FComTransporter* current = link.session->Packager()->Transporter();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->Properties().get(key).As<int>(), 77);
}

// An HTTP child that counts the HTTP configuration commands it is given.
class CountingHttp : public RelayHttp {
public:
    explicit CountingHttp(unsigned short port, std::shared_ptr<std::atomic<int>> count)
        : RelayHttp(port), m_count(std::move(count))
    {
    }
    // A copy shares the counter of its source, so commands sent to a clone are added to the same
    // number that the test reads.
    CountingHttp(const CountingHttp& other) : RelayHttp(other), m_count(other.m_count) {}
    // Has to be overridden here: a clone that was not a CountingHttp would carry out the commands
    // without counting them.
    FComTransporter* clone() const override { return new CountingHttp(*this); }
    int execute(int code, void* data) override
    {
        if (code == FComTransporterHttp::CommandHttpConfig) {
            ++*m_count;
        }
        // The command is still carried out after being counted, so the transporter behaves as it
        // would without the counter.
        return RelayHttp::execute(code, data);
    }

private:
    std::shared_ptr<std::atomic<int>> m_count;
};

TEST(SessionServer, UnchangedHttpConfigurationSendsNoCommandButNewProxyCredentials)
{
    auto count = std::make_shared<std::atomic<int>>(0);
    FComTransporterAggregator::Children children;
    children.add(FRef<FComTransporter>(new CountingHttp(1, count)));
    FSessionSettings settings;
    ScriptedSession s = makeScriptedSession(shortTiming(60000), {}, settings);
    FComSessionComponents components = FComSessionComponents::production();
    components.timing = shortTiming(60000);
    FReference<FComSessionTestDriver> session =
        new FComSessionTestDriver(nullptr, settings, new FComTransporterAggregator(children), {}, components);
    // Later counts are compared with this baseline and not with a fixed number, because the
    // constructor may lead to more than one command.
    const int atStart = count->load();
    EXPECT_GE(atStart, 1);  // the constructor hands the configuration down once

    FComSession::ConnectionContextType context;
    context.ProxyUser(L"alice");
    context.ProxyPass(L"s3cret");
    // Only the proxy credentials differ in this context. They reach the transporter as a property,
    // so the command count stays where it was.
    session->ConnectionContext(context);
    EXPECT_EQ(count->load(), atStart);
    FComTransporter* transporter = session->Packager()->Transporter();
    ASSERT_NE(transporter, nullptr);
    const TFValueBase<FTypeId> proxy = transporter->Properties().get(PROPERTY_PROXY_DATA);
    ASSERT_EQ(proxy.Type(), FTypeStructure);
    EXPECT_TRUE(proxy.As<FComTransporterProxyData>().strUser.Value() == L"alice");
    EXPECT_TRUE(proxy.As<FComTransporterProxyData>().strPassword.Value() == L"s3cret");

    // A changed configuration text is what triggers the command. The new user set afterwards
    // leaves this text alone, and so the count stays at afterChange.
    context.HttpConfig(L"HttpVersion=1.1");
    session->ConnectionContext(context);
    EXPECT_GT(count->load(), atStart);
    const int afterChange = count->load();
    context.ProxyUser(L"bob");
    session->ConnectionContext(context);
    EXPECT_EQ(count->load(), afterChange);
    EXPECT_TRUE(transporter->Properties().get(PROPERTY_PROXY_DATA).As<FComTransporterProxyData>().strUser.Value() ==
                L"bob");
    session = nullptr;
}

// Over the HTTP polling transporter the channels come only when allowed.
TEST(SessionServer, ChannelsOverHttpOnlyWhenAllowed)
{
    // A static initialiser runs once per process, even when the test is repeated. The proxy
    // variables are cleared before curl is initialised, so that they cannot lead the loopback
    // requests elsewhere.
    static const int curl = [] {
        unsetProxyEnvironment();
        return FXCurlInit();
    }();
    ASSERT_EQ(curl, 0);
    for (bool allow : {false, true}) {
        // Declared before the Link and therefore destroyed after it, which keeps the relay running
        // while the session closes.
        HttpRelay relay;
        ASSERT_TRUE(relay.start(false));
        FComTransporterAggregator::Children children;
        children.add(FRef<FComTransporter>(new RelayHttp(relay.port())));
        Link link;
        FSessionSettings settings;
        settings.bMultipleTransporters = true;
        settings.bMultiChannelsWithHttp = allow;
        // The relay child is the only one in the aggregator, so the session cannot fall back to
        // TCP. The check of the transporter name below confirms it.
        ASSERT_TRUE(link.open(settings, new FComTransporterAggregator(children)));
        // The relay can only be given its target now, because the server gets its port in open().
        // It must have it before offline() sends the first request.
        ASSERT_TRUE(relay.configure("target=" + std::to_string(link.server.port()) + "&poll_ms=200"));
        link.layer->answerHandshake("1", "kmo.server.multiconnections=true;");
        ASSERT_TRUE(link.offline());
        // The reply says multi in both passes, so the setting shows only in whether channel
        // handshakes reach the server.
        ASSERT_TRUE(link.session->waitForRecord("Event:CapabilityHandshakeReply 1 accept multi", 20000));
        EXPECT_STREQ(link.session->Packager()->TransporterName().c_str(), "HTTP");
        if (allow) {
            ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().channelHandshakes >= 1; }));
        } else {
            // An echo round trip after the reply: any channel handshake would
            // have come before it.
            ASSERT_TRUE(link.session->sendEcho(9));
            ASSERT_TRUE(link.session->waitForRecord("Event:EchoReplyReceived 9", 20000));
            EXPECT_EQ(link.server.stats().channelHandshakes, 0u);
        }
        // Releases the session while the relay and the server are both still there to take its
        // last requests.
        link.session = nullptr;
    }
}

}  // namespace
