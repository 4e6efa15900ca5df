// The message path over the real packager and transporters, against the
// loopback server's link and session layers.

#include <gtest/gtest.h>

#include "FComHeaderCompression.h"
#include "LoopbackSessionComponents.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionServer.h"
#include "LoopbackSessionTransporter.h"
#include "session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using S = FComSession;

// Widens byte by byte without decoding, which suits the ASCII headers used here. Going through
// unsigned char keeps bytes above 0x7F from turning negative.
FMStr<wchar_t> wide(const std::string& text)
{
    FMStr<wchar_t> out;
    for (char c : text) {
        const wchar_t w = static_cast<unsigned char>(c);
        out.append(&w, 1);
    }
    return out;
}

// Connects a session driver to a loopback server whose session side is played by the layer. Tests
// call connect() first unless they want the packager disconnected, then compare what the layer
// received with what the session recorded.
class SessionLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        layer = std::make_unique<LoopbackSessionLayer>(server);
        FComSessionComponents components = loopbackComponents(server, shortTiming(600000));
        const Bytes key = server.signerPublicKey();
        TFBinary<unsigned char> signerKey(key.data(), static_cast<long>(key.size()));
        FSessionSettings settings;
        session = new FComSessionTestDriver(nullptr, settings, sessionTransporter(server.port()), signerKey,
                                            components);
        // bookRef keeps the object alive; the raw pointer exists to reach the recording methods
        // the base type lacks.
        bookRef = FRef<FLogBook>(book = new RecordingLogBook());
        session->attachLogBook(bookRef);
    }

    // Connects as a found server would be, up to the offline state and its
    // capability handshake; then forgets what that recorded.
    void connect()
    {
        session->updateState(S::StateConnecting);
        ASSERT_EQ(session->Packager()->connect(L"127.0.0.1"), 1);
        // The connection completes on its own time, so the state may be read only after this
        // record has appeared.
        ASSERT_TRUE(session->waitForRecord("Call:onPackagerConnected", 20000));
        ASSERT_EQ(session->State(), S::StateOffline);
        ASSERT_TRUE(layer->waitForMessages(1));
        ASSERT_EQ(layer->messages().front().root, "CapabilityHandshake");
        // This empties the session's records but not the layer's messages. The handshake still
        // counts there, which is why tests wait for 1 + n messages and read them through
        // sessionMessages().
        session->clearRecords();
    }

    // What arrived after the capability handshake.
    std::vector<LoopbackSessionLayer::Message> sessionMessages() const
    {
        std::vector<LoopbackSessionLayer::Message> all = layer->messages();
        // Only a leading handshake is taken off. A second one later on would stay in the list and
        // fail the comparison.
        if (!all.empty() && all.front().root == "CapabilityHandshake") {
            all.erase(all.begin());
        }
        return all;
    }

    void TearDown() override
    {
        // The session goes first, while the server it talks to is still there, then the layer
        // built on that server. The violations are read last so that they include anything the
        // shutdown caused.
        session = nullptr;
        layer.reset();
        EXPECT_TRUE(server.violations().empty());
    }

    // Declared before the layer and the session, so it is destroyed after both.
    LoopbackSessionServer server;
    std::unique_ptr<LoopbackSessionLayer> layer;
    FReference<FComSessionTestDriver> session;
    FRef<FLogBook> bookRef;
    RecordingLogBook* book = nullptr;
};

TEST_F(SessionLoopback, EchoRoundTripAndGoldenRecords)
{
    connect();
    // These three numbers come back in the base element of the SessionNoop below. The plain Noop
    // carries none of them.
    session->setIdentity(5, 6, 7);
    session->updateState(S::StateOnline);
    ASSERT_TRUE(session->sendEcho(17));
    ASSERT_TRUE(session->waitForRecord("Event:EchoReplyReceived 17", 20000));
    ASSERT_TRUE(session->sendNoSessionNoop());
    ASSERT_TRUE(session->sendNoop());
    session->updateState(S::StateOffline);
    ASSERT_TRUE(session->sendSessionOpenDelay());
    // The handshake plus the four sends; the echo reply went the other way and does not count.
    ASSERT_TRUE(layer->waitForMessages(1 + 4));
    const auto messages = sessionMessages();
    const std::string golden[] = {
        "<Echo><iEchoId>17</iEchoId></Echo>",
        "<Noop></Noop>",
        "<SessionNoop><base><iSession>5</iSession><iSessionKey>6</iSessionKey><iClientId>7</iClientId></base>"
        "</SessionNoop>",
        "<SessionOpenDelay><iSessionId>5</iSessionId></SessionOpenDelay>",
    };
    ASSERT_EQ(messages.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i].header, golden[i]);
        EXPECT_EQ(messages[i].encoding, 1);
        EXPECT_TRUE(messages[i].content.empty());
    }
    // gtest evaluates the streamed part only on failure, so front() is not reached on an empty
    // list.
    EXPECT_TRUE(layer->violations().empty()) << layer->violations().front();
}

TEST_F(SessionLoopback, ManyMessagesOfMixedSizesThroughEveryFormArriveInOrder)
{
    connect();
    // Each of the four forms 625 times, 26 contents of 64 KB among them, and
    // past 2048 for an empty content (message 2048, the header-only form).
    const int count = 2500;
    std::vector<std::string> contents;
    contents.reserve(count);
    for (int i = 0; i < count; ++i) {
        // Multiples of 97 get 64 KB, the rest a size below 2048: message 1 has 131 bytes, message
        // 16 has 2096 % 2048 = 48.
        const size_t size = (i % 97 == 0) ? 65536 : static_cast<size_t>((i * 131) % 2048);
        std::string content(size, '\0');
        for (size_t k = 0; k < size; ++k) {
            // Message 1 starts 7, 20, 33. The step of 13 is odd, so 256 consecutive bytes run
            // through every value, zero included, and a neighbouring message starts 7 higher.
            content[k] = static_cast<char>((i * 7 + k * 13) & 0xFF);
        }
        contents.push_back(std::move(content));
    }
    for (int i = 0; i < count; ++i) {
        const std::string& content = contents[static_cast<size_t>(i)];
        // The source id doubles as a sequence number, counted from 1, and is what the order check
        // looks for at the end.
        FMStr<wchar_t> header = wide("<SessionData><iSourceClientId>" + std::to_string(i + 1) +
                                     "</iSourceClientId><iDataLen>" + std::to_string(content.size()) +
                                     "</iDataLen></SessionData>");
        if (content.empty()) {
            // Zero-length data goes through the header-only form; iDataLen is then omitted.
            header =
                wide("<SessionData><iSourceClientId>" + std::to_string(i + 1) + "</iSourceClientId></SessionData>");
        }
        int result = 0;
        switch (i % 4) {
        case 0:
            result = content.empty() ? session->sendMessage(header)
                                     : session->sendMessage(header, content.data(),
                                                            static_cast<unsigned int>(content.size()));
            break;
        case 1: {
            // A copy, because the send empties the object it is given, and the original is still
            // needed for the final comparison.
            TFBinary<unsigned char> bytes(reinterpret_cast<const unsigned char*>(content.data()),
                                          static_cast<long>(content.size()));
            result = session->sendMessage(header, bytes);
            EXPECT_EQ(bytes.Size(), 0);
            break;
        }
        case 2: {
            S::Fifo fifo;
            // Four bytes are written and consumed first, so the unread part does not start at the
            // front of the fifo. Only that part may be sent.
            fifo.write(reinterpret_cast<const unsigned char*>("skip"), 4);
            fifo.write(reinterpret_cast<const unsigned char*>(content.data()), static_cast<long>(content.size()));
            fifo.consume(4);
            result = session->sendMessage(header, fifo);
            EXPECT_EQ(fifo.UnreadSize(), 0);
            break;
        }
        default: {
            // The caller builds the whole message here. The header is narrowed character by
            // character, which is lossless for its ASCII text.
            FComMessage message(FComMessage::EncodingPlain);
            const std::string narrow(header.c_str(), header.c_str() + header.length());
            message.Header(std::string(narrow.begin(), narrow.end()).c_str());
            message.Content(content.data(), static_cast<long>(content.size()));
            result = session->sendMessage(message);
            break;
        }
        }
        ASSERT_GT(result, 0) << i;
    }
    ASSERT_TRUE(layer->waitForMessages(1 + count, 240000)) << layer->messageCount();
    const auto messages = sessionMessages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto& m = messages[static_cast<size_t>(i)];
        // The trailing "<" makes the number match in full: without it, looking for 1 would also
        // accept 10.
        ASSERT_NE(m.header.find("<iSourceClientId>" + std::to_string(i + 1) + "<"), std::string::npos) << i;
        ASSERT_EQ(m.content, contents[static_cast<size_t>(i)]) << i;
    }
    EXPECT_TRUE(layer->violations().empty()) << layer->violations().front();
}

TEST_F(SessionLoopback, DisconnectedPackagerSendsNothing)
{
    // The state is forced to online without a connection, so the sends get as far as the packager
    // and fail there.
    session->updateState(S::StateOnline);
    session->clearRecords();
    FMStr<wchar_t> header = wide("<Echo><iEchoId>1</iEchoId></Echo>");
    TFBinary<unsigned char> bytes(reinterpret_cast<const unsigned char*>("ab"), 2);
    S::Fifo fifo;
    fifo.write(reinterpret_cast<const unsigned char*>("cd"), 2);
    EXPECT_EQ(session->sendMessage(header), 0);
    EXPECT_EQ(session->sendMessage(header, "x", 1u), 0);
    EXPECT_EQ(session->sendMessage(header, bytes), 0);
    EXPECT_EQ(session->sendMessage(header, fifo), 0);
    EXPECT_FALSE(session->sendNoop());
    EXPECT_FALSE(session->sendEcho(2));
    // Four sendMessage() forms, the noop and the echo: a failed send still reports through the
    // hook, with 0.
    EXPECT_EQ(session->countOf("Hook:onMessageSent 0"), 6u);
}

TEST_F(SessionLoopback, ServerFaultsAreDroppedOrLoggedAndTheNextMessageIsProcessed)
{
    connect();
    // A compressed header arrives expanded.
    {
        FComMessage message(FComMessage::EncodingPlain);
        message.Header("<EchoReply><iEchoId>21</iEchoId></EchoReply>");
        FComMessageEncoder(true).encode(message);
        // Makes sure the encoder really compressed the message; otherwise the test would push
        // plain text and prove nothing about expansion.
        ASSERT_EQ(message.Encoding(), FComMessage::EncodingCompressed);
        FRef<TFBinary<unsigned char>> frame = message.serialize();
        layer->pushRaw(std::string(reinterpret_cast<const char*>(frame->Data()), static_cast<size_t>(frame->Size())));
    }
    using F = LoopbackSessionLayer::Fault;
    for (F fault : {F::Encoding3, F::EmptyContent, F::NoFrame, F::NotXml, F::NoRoot, F::UnknownName, F::CaseVariant,
                    F::SecretElements}) {
        layer->pushFault(fault);
    }
    layer->pushRecord("<EchoReply><iEchoId>22</iEchoId></EchoReply>");
    // The third success is the echo reply pushed last, so by then the faults ahead of it have been
    // dealt with. The other two are the compressed echo reply and the grant-access notice.
    ASSERT_TRUE(session->waitForCount("Hook:onMessageProcessed 0 true", 3, 20000));
    EXPECT_EQ(session->recordsWithPrefix("Event:"),
              (std::vector<std::string>{"Event:EchoReplyReceived 21", "Event:EchoReplyReceived 22"}));
    // Processed: the echo, not xml, no root, unknown, case variant, secrets (a
    // grant-access notice), echo.
    EXPECT_EQ(session->countOf("Hook:onMessageProcessed 0 false"), 4u);
    EXPECT_EQ(session->countOf("Hook:onMessageProcessed 0 true"), 3u);
    EXPECT_EQ(book->linesStarting("SessionManager", "Dropping a package without a valid message frame").size(), 1u);
    // Stays false when no such line is logged, so a missing line fails the test just as an
    // unmasked password does.
    bool masked = false;
    for (const auto& line : book->linesStarting("SessionManager", "Processing received message: ")) {
        if (line.at(2).find("XMLRPCGrantAccessPending") != std::string::npos) {
            masked = line.at(2) == "<XMLRPCGrantAccessPending><pwd></pwd><strPassword></strPassword>"
                                   "<strNewPassword></strNewPassword><strSessionPassword></strSessionPassword>"
                                   "<strLogonPassword></strLogonPassword><strAuthorizationPIN>"
                                   "</strAuthorizationPIN></XMLRPCGrantAccessPending>";
        }
    }
    EXPECT_TRUE(masked);
}

TEST_F(SessionLoopback, NoopFloodIsAnsweredOnlineOneForOne)
{
    connect();
    session->setIdentity(1, 2, 3);
    // The state matters: the replies expected are SessionNoop records, which carry the session
    // identity set above.
    session->updateState(S::StateOnline);
    layer->pushFault(LoopbackSessionLayer::Fault::NoopFlood);
    constexpr size_t flood = LoopbackSessionLayer::NoopFloodCount;
    // One handshake plus one answer for each noop of the flood.
    ASSERT_TRUE(layer->waitForMessages(1 + flood, 120000)) << layer->messageCount();
    ASSERT_TRUE(session->waitForCount("Hook:onMessageProcessed 0 true", flood, 60000));
    for (const auto& m : sessionMessages()) {
        ASSERT_EQ(m.root, "SessionNoop");
    }
}

}  // namespace
