// The packager: its lifecycle, send and receive paths and commands over a
// scripted transporter, and the whole link against the loopback server.

#include "FComPackager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CNSLog.h"
#include "FEncSettings.h"
#include "packager_test_support.h"

using namespace FSpace;
using namespace FSpace::Server;
using namespace PackagerTest;

namespace {

// Order and duplicates are kept, so a comparison with a literal list checks the sequence and the
// number of packages as well as the ids. Commands are in it too, with their negative ids: a lone
// resend request gives {-1}.
std::vector<int32_t> idsOf(const std::vector<SentPackage>& packages)
{
    std::vector<int32_t> ids;
    for (const SentPackage& package : packages) {
        ids.push_back(package.header.id);
    }
    return ids;
}

// The second argument is the fallback for a transporter without the property, so a flag that was
// not set reads the same as one that was cleared.
bool readyFlag(FComTransporter* transporter) { return transporter->Properties().get(PROPERTY_READY, false); }

// A plain data package of the server (no key on the link).
Bytes plainPackage(int32_t id, size_t contentLength, int32_t confirmId = 0)
{
    // The content repeats the low byte of the id. Callers reckon with a wire length of 44 header
    // bytes plus contentLength, which is why they pass sizes such as 2490 - 44 to get a package of
    // 2490 bytes.
    WireHeader header;
    std::memcpy(header.guid, testGuid(), 16);
    header.id = id;
    header.confirmId = confirmId;
    return Server::wirePackage(header, Bytes(contentLength, static_cast<uint8_t>(id)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

TEST(PackagerLifecycle, ConnectExchangeKeysAndDisconnect)
{
    ScriptedLink link;
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_DISCONNECTED);
    ASSERT_TRUE(link.open(key16()));
    // This is the send cursor, the id due to go out next, and not the id of a package already
    // sent: it reads 1 before the first package and 3 after two.
    EXPECT_EQ(link.packager.LastSentPackageId(), 1);
    EXPECT_EQ(link.packager.SendBufferSize(), 0);
    EXPECT_TRUE(readyFlag(link.main()));
    EXPECT_TRUE(link.book->contains("Requesting handshake from server"));
    EXPECT_TRUE(link.book->contains("sending handshake package"));

    // The package fed next does not confirm this one, so id 1 is still in the queue when the link
    // closes. The last check of the test depends on that.
    link.packager.sendPackage("kept", 4, 0);
    link.main()->feed(serverPackage(1, bytesOf("in"), link.key));
    EXPECT_GT(link.packager.TotalBytesSent(), 0);
    EXPECT_GT(link.packager.TotalBytesReceived(), 0);

    EXPECT_TRUE(link.packager.disconnect());
    // The resets are checked once the event has come; a true result from disconnect() is not taken
    // as the end of the disconnection.
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_DISCONNECTED);
    // The list holds the connection events and their order. The package sent and the one received
    // above are not expected in it; those are read through values().
    EXPECT_EQ(link.listener.names(), (std::vector<std::string>{"connecting", "open", "connected", "disconnecting",
                                                               "disconnected"}));
    // The flag of the last event tells a failure from an orderly end. It is false here and true
    // after a send error, as SendErrorMakesTheDisconnectionAFailure expects.
    EXPECT_FALSE(link.listener.events().back().flag);
    // Closed: ids, counters and GUID reset, keys gone, the queue kept.
    EXPECT_EQ(link.packager.LastSentPackageId(), 0);
    EXPECT_EQ(link.packager.LastConfirmedPackageId(), 0);
    EXPECT_EQ(link.packager.lastReceivedId(), 0);
    EXPECT_EQ(link.packager.TotalBytesSent(), 0);
    EXPECT_EQ(link.packager.TotalBytesReceived(), 0);
    EXPECT_TRUE(link.packager.guid().isCleared());
    EXPECT_FALSE(link.packager.hasKeyPair());
    EXPECT_FALSE(link.packager.hasCryptors());
    EXPECT_TRUE(link.packager.isQueued(1));
}

TEST(PackagerLifecycle, RefusedConnectAndDisconnect)
{
    // Both calls come in a state that does not allow them: disconnect() while disconnected gives
    // false, connect() while connected gives 0. Each is logged, and the second must leave the
    // running connection as it was.
    ScriptedLink link;
    EXPECT_FALSE(link.packager.disconnect());
    EXPECT_TRUE(link.book->contains(
        "disconnect: Packager is not in the \"connected\" or \"connecting\" state, current state is '\t2\t'-> canceled"));
    ASSERT_TRUE(link.open(key16()));
    EXPECT_EQ(link.packager.connect(L"elsewhere"), 0);
    EXPECT_TRUE(link.book->contains("connect(): Incorrect State (<> DISCONNECTED) -> canceled"));
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
}

TEST(PackagerLifecycle, ReconnectReusesTheTransporterWithANewKeyPair)
{
    ScriptedLink link;
    link.packager.setKeyGenerator(nullptr);  // a fresh pair per connection
    // The request is kept because the reply has to be built from it, and because its content is
    // compared with that of the second connection.
    const Bytes first = link.connect();
    FComTransporter* transporter = link.packager.Transporter();
    link.main()->feed(keyReply(first, key16()));
    ASSERT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    ASSERT_TRUE(link.packager.disconnect());
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    // The second connection uses this same transporter object, so the test waits for the
    // transporter's own state as well as for the packager's event.
    ASSERT_TRUE(eventually([&] { return transporter->State() == FComTransporter::STATE_DISCONNECTED; }));

    const Bytes second = link.connect();
    EXPECT_EQ(link.packager.Transporter(), transporter);
    ASSERT_GT(first.size(), 44u);
    ASSERT_GT(second.size(), 44u);
    // The comparison starts behind the 44-byte header, so a difference has to come from the
    // content, which carries the new public key. Header fields could differ or agree without
    // saying anything about the key.
    EXPECT_NE(Bytes(first.begin() + 44, first.end()), Bytes(second.begin() + 44, second.end()));
    // Bytes 8 to 23 of the header hold the GUID. They must be zero again in the second request, so
    // nothing of the first session's GUID is carried over.
    EXPECT_EQ(Bytes(second.begin() + 8, second.begin() + 24), Bytes(16, 0));
    // The template is cloned for the first connection and not again for the second, which takes
    // the transporter that is already there.
    EXPECT_EQ(link.script->clones(), 1);
}

TEST(PackagerLifecycle, ShutdownOfAnUnusedPackager)
{
    ScriptedLink link;
    // With no connection ever made there is nothing to end, so shutdown() answers false and leaves
    // a log line.
    EXPECT_FALSE(link.packager.shutdown());
    EXPECT_TRUE(link.book->contains("shutdown(): Already disconnected"));
}

TEST(PackagerLifecycle, CloneHasItsOwnTemplateAndSharesTheVerifier)
{
    ScriptedLink link;
    // The unique_ptr owns the copy; the pointer from the cast below is a view of the same object
    // for the members the interface does not offer, and must not be deleted.
    std::unique_ptr<IFComPackager> copy(link.packager.clone());
    auto* clone = dynamic_cast<FComPackager*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->State(), FComPackager::STATE_DISCONNECTED);
    FComTransporter* own = InspectablePackager::templateOf(link.packager);
    FComTransporter* cloned = InspectablePackager::templateOf(*clone);
    ASSERT_NE(cloned, nullptr);
    // Packager and clone must hold separate template objects of the same kind, while the verifier
    // further down is one object held by both.
    EXPECT_NE(cloned, own);
    EXPECT_NE(dynamic_cast<FeedTransporter*>(cloned), nullptr);
    EXPECT_EQ(InspectablePackager::verifierOf(*clone), InspectablePackager::verifierOf(link.packager));
    // The equality above would also hold if neither packager had a verifier, so this check is what
    // gives it meaning.
    EXPECT_NE(InspectablePackager::verifierOf(*clone), nullptr);
}

TEST(PackagerLifecycle, TransporterAndAccessors)
{
    ScriptedLink link;
    // Before any connection: the template, no name, no server.
    EXPECT_EQ(link.packager.Transporter(), InspectablePackager::templateOf(link.packager));
    EXPECT_TRUE(link.packager.TransporterName().isEmpty());
    EXPECT_EQ(link.packager.Port(), 0);
    ASSERT_TRUE(link.open(key16()));
    // From the connection on, Transporter() returns the clone that carries the link and no longer
    // the template, which is what it returned before.
    EXPECT_NE(link.packager.Transporter(), InspectablePackager::templateOf(link.packager));
    EXPECT_STREQ(link.packager.TransporterName().c_str(), "TCP Socket");
    EXPECT_STREQ(FGStr<char>(link.packager.Server().c_str()).c_str(), "server");
    // With a link up, the property goes through to the live transporter, where the next check
    // reads it back as the integer 7.
    link.packager.setUpCommunication(PROPERTY_PROXY_DATA, TFValueBase<FTypeId>(7));
    EXPECT_EQ(link.main()->Properties().get(PROPERTY_PROXY_DATA).As<int>(), 7);
    EXPECT_TRUE(link.book->contains("setting Transporter configuration property"));
}

TEST(PackagerLifecycle, EventsOfTheTransporter)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    FeedTransporter* main = link.main();

    // Requires data: the listener's answer goes back into the event.
    link.listener.cancelRequests = true;
    // The variable starts with the opposite of the expected answer, false here and true in the
    // second round, so each check can hold only if the event wrote the listener's answer into it.
    bool cancel = false;
    main->onTransporterRequiresData(main, PROPERTY_PROXY_DATA, cancel);
    EXPECT_TRUE(cancel);
    link.listener.cancelRequests = false;
    cancel = true;
    main->onTransporterRequiresData(main, PROPERTY_PROXY_DATA, cancel);
    EXPECT_FALSE(cancel);
    const auto requests = link.listener.values("requiresInfo");
    EXPECT_EQ(requests, (std::vector<unsigned int>{PROPERTY_PROXY_DATA, PROPERTY_PROXY_DATA}));

    // Reconnecting clears the ready flag; a send or receive error only reports.
    main->onTransporterReconnecting(main);
    EXPECT_FALSE(readyFlag(main));
    EXPECT_TRUE(link.book->contains("onEvent(): Reconnecting to server"));
    main->onTransporterReceiveError(main, 104);
    EXPECT_EQ(link.listener.values("failure"), (std::vector<unsigned int>{104}));
    // An error while receiving is passed on with its code, 104, but the state stays connected;
    // recovery is left to the transporter.
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);

    // Reconnected in state 4: resend request and ready again.
    main->takeSent();
    main->onTransporterReconnected(main);
    EXPECT_TRUE(readyFlag(main));
    // The resend request, id -1, is all that goes out. With nothing queued on the client there are
    // no packages of its own to follow it.
    EXPECT_EQ(idsOf(link.sent()), (std::vector<int32_t>{-1}));
    EXPECT_EQ(link.listener.count("reconnected"), 1u);

    // A connect failure while connected ends in state 2.
    main->onTransporterConnectFailed(main, 111);
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_DISCONNECTED);
    EXPECT_EQ(link.listener.values("connectFailed"), (std::vector<unsigned int>{111}));
}

TEST(PackagerLifecycle, ReconnectedWhileConnectingSendsTheHandshakeAgain)
{
    ScriptedLink link;
    const Bytes request = link.connect();
    ASSERT_GT(request.size(), 44u);
    FeedTransporter* main = link.main();
    // The reply has not been fed yet, so the packager is still connecting. A reconnection in this
    // state has to repeat the handshake, where a connected packager would send a resend request.
    main->onTransporterReconnecting(main);
    EXPECT_FALSE(readyFlag(main));
    main->onTransporterReconnected(main);
    const auto again = link.sent();
    ASSERT_EQ(again.size(), 1u);
    // The repeated handshake is recognised by id 0, error code 1 and a zero GUID, since the server
    // has not given out a GUID yet.
    EXPECT_EQ(again[0].header.id, 0);
    EXPECT_EQ(again[0].header.errorCode, 1);
    EXPECT_TRUE(again[0].header.guidIsZero());
    EXPECT_TRUE(readyFlag(main));
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTING);
    // The reply is built from the request sent before the reconnection. That it still completes
    // the key exchange shows that repeating the handshake left the first request answerable.
    main->feed(keyReply(request, key16()));
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
}

TEST(PackagerLifecycle, SendErrorMakesTheDisconnectionAFailure)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    // The error comes before the client's own disconnect(), which alone would count as orderly.
    // The packager has to remember it, so that the final event carries a true flag.
    link.main()->onTransporterSendError(link.main(), 32);
    link.packager.disconnect();
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    EXPECT_TRUE(link.listener.events().back().flag);
}

// ---------------------------------------------------------------------------
// Events

TEST(PackagerEvents, DefaultProtocolErrorBodyLogsTheText)
{
    // The default body of the event writes to the system log and not to the link's book, so that
    // log is captured while the test runs.
    FTest::FCapturedSystemLog log;
    ScriptedLink link;
    QuietPackagerListener quiet;
    link.packager.registerEventHandler(&quiet);
    // Codes 0 and 8 lie just outside the range 1 to 7 that has texts, one on each side, and both
    // must fall back to the unknown text with the number.
    link.packager.onPackagerProtocolError(&link.packager, 0);
    link.packager.onPackagerProtocolError(&link.packager, 8);
    link.packager.onPackagerProtocolError(&link.packager, 6);
    link.packager.onPackagerProtocolError(&link.packager, 3);
    EXPECT_TRUE(log.book().contains("onPackagerProtocolError: Unknown error code (0)"));
    EXPECT_TRUE(log.book().contains("onPackagerProtocolError: Unknown error code (8)"));
    EXPECT_TRUE(log.book().contains("onPackagerProtocolError: Invalid Signature (6)"));
    EXPECT_TRUE(log.book().contains("onPackagerProtocolError: Encrytion failed (3)"));
    // The listener was declared after the link and so is destroyed before it. It has to be
    // unregistered here, or the packager would keep a pointer to a dead object while it shuts
    // down.
    link.packager.unregisterEventHandler(&quiet);
    EXPECT_STREQ(FComPackagerProtocolErrorText(1), "Invalid package");
    EXPECT_STREQ(FComPackagerProtocolErrorText(2), "Invalid size");
    EXPECT_STREQ(FComPackagerProtocolErrorText(4), "Decrytion failed");
    EXPECT_STREQ(FComPackagerProtocolErrorText(5), "Crypt Init failed");
    EXPECT_STREQ(FComPackagerProtocolErrorText(7), "Invalid Command");
}

TEST(PackagerEvents, ListenerAddedDuringAnEventHearsOnlyTheNext)
{
    ScriptedLink link;
    Listener late;
    // The registration happens inside the event, while the packager is going through its
    // listeners. The new one must not be called for the event in progress, so its list starts with
    // the disconnection.
    link.listener.onConnected = [&](IFComPackager* packager) { packager->registerEventHandler(&late); };
    ASSERT_TRUE(link.open(key16()));
    EXPECT_EQ(late.count("connected"), 0u);
    link.packager.disconnect();
    ASSERT_TRUE(late.waitFor("disconnected"));
    EXPECT_EQ(late.names(), (std::vector<std::string>{"disconnecting", "disconnected"}));
    // Like any listener declared after the link, this one goes out of scope first and must be
    // taken off before that.
    link.packager.unregisterEventHandler(&late);
}

TEST(PackagerEvents, FastPackageSentAndTransporterSentNeverReachListeners)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    link.packager.sendPackage("x", 1, 0);
    link.main()->feed(serverPackage(1, bytesOf("y"), link.key));
    // The event is raised by hand as well, so the zero count below does not rest on the packager
    // merely having had no occasion for it.
    link.packager.onFastPackageSent(&link.packager, nullptr);
    EXPECT_EQ(link.listener.count("fastSent"), 0u);
    EXPECT_EQ(link.listener.count("transporterSent"), 0u);
    EXPECT_EQ(link.listener.values("sent"), (std::vector<unsigned int>{1}));
    EXPECT_EQ(link.listener.values("received"), (std::vector<unsigned int>{1}));
}

// ---------------------------------------------------------------------------
// Key exchange

TEST(PackagerKeys, SecondReplyReplacesGuidAndKeysSilently)
{
    ScriptedLink link;
    const Bytes request = link.connect();
    link.main()->feed(keyReply(request, key16()));
    ASSERT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    const uint8_t otherGuid[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
    // The second key differs in length as well as in bytes, 24 against 16, so the cryptors must be
    // set up anew and not just given other key bytes.
    Bytes other(24, 0x42);
    // This reply answers the same request as the first one, so it can be opened only while the
    // packager still holds the key pair of that request, even though it is already connected.
    link.main()->feed(keyReply(request, other, LoopbackSessionServer::KeyReplyFault::None, otherGuid));
    // The listener is not told of the exchange: the count stays at one, from the first reply. The
    // change shows in the GUID and in the package below, which is encrypted with the new key.
    EXPECT_EQ(link.listener.count("connected"), 1u);
    FGUID expected;
    std::memcpy(&expected, otherGuid, 16);
    EXPECT_TRUE(link.packager.guid() == expected);
    link.main()->feed(serverPackage(1, bytesOf("new key"), other));
    const auto packages = link.listener.packages();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].content, bytesOf("new key"));
}

TEST(PackagerKeys, InitVectorMustBeSixteenBytes)
{
    ScriptedLink link;
    const unsigned char shortIv[15] = {};
    EXPECT_FALSE(link.packager.setInitVector(shortIv, 15));
    // A null pointer is refused even with the right length, so the two conditions are checked
    // separately: 15 bytes with a pointer, 16 without one.
    EXPECT_FALSE(link.packager.setInitVector(nullptr, 16));
    EXPECT_TRUE(link.book->contains("setInitVector(): refused, the initialisation vector must be exactly 16 bytes"));
    // The earlier vector stays in force.
    ASSERT_TRUE(link.open(key16()));
    link.main()->feed(serverPackage(1, bytesOf("same iv"), link.key));
    ASSERT_EQ(link.listener.packageCount(), 1u);
}

TEST(PackagerKeys, InitVectorFromTheSetting)
{
    // The text has sixteen characters, the length that setInitVector() demands. It must be the
    // vector that serverPackage() encrypts with, or the content compared below would not come out
    // right.
    FEncSettings::set(FEncSettings::PackagerIv, "kmo-test-iv-0001");
    {
        ScriptedLink link;
        link.packager.setKeyGenerator(fixedKeys());
        // A fresh packager without an injected vector.
        InspectablePackager plain(new FeedTransporter(link.script), testVerifier());
        Listener listener;
        plain.registerEventHandler(&listener);
        plain.setKeyGenerator(fixedKeys());
        ASSERT_EQ(plain.connect(L"server"), 1);
        auto* main = dynamic_cast<FeedTransporter*>(plain.Transporter());
        // 45 is one byte more than the 44-byte header, so the wait is over only when the key
        // request has begun to bring its content.
        ASSERT_TRUE(main->waitSent(45));
        main->feed(keyReply(main->takeSent(), key16()));
        ASSERT_EQ(plain.State(), FComPackager::STATE_CONNECTED);
        main->feed(serverPackage(1, bytesOf("setting iv"), key16()));
        ASSERT_EQ(listener.packageCount(), 1u);
        EXPECT_EQ(listener.packages()[0].content, bytesOf("setting iv"));
        plain.unregisterEventHandler(&listener);
    }
    // An unusable setting refuses the key exchange.
    FEncSettings::set(FEncSettings::PackagerIv, "too short");
    {
        // This block builds its packager without a ScriptedLink, so it sets up the timing and the
        // script itself. Both are declared before the packager and outlive it.
        FastTiming timing;
        FRef<FTest::FComTransporterScript> script(new FTest::FComTransporterScript("TCP Socket", true));
        Listener listener;
        InspectablePackager plain(new FeedTransporter(script), testVerifier());
        plain.registerEventHandler(&listener);
        plain.setKeyGenerator(fixedKeys());
        ASSERT_EQ(plain.connect(L"server"), 1);
        auto* main = dynamic_cast<FeedTransporter*>(plain.Transporter());
        ASSERT_TRUE(main->waitSent(45));
        main->feed(keyReply(main->takeSent(), key16()));
        // Code 5 is the failed crypt initialisation. The nine-character setting does not stop
        // connect() or the key request; it is found unusable when the reply arrives and the
        // cryptors are due.
        EXPECT_EQ(listener.values("protocolError"), (std::vector<unsigned int>{5}));
        EXPECT_EQ(listener.count("connected"), 0u);
        plain.unregisterEventHandler(&listener);
    }
    // The setting is held outside any packager and would otherwise reach the tests that run after
    // this one in the same process.
    FEncSettings::set(FEncSettings::PackagerIv, nullptr);
}

TEST(PackagerKeys, VerifierFromTheSignerKeySetting)
{
    FEncSettings::set(FEncSettings::SignerKey, "");
    EXPECT_FALSE(FComPackagerSignatureVerifier());
    const Bytes der = wire().signerPublicKey();
    std::string hex;
    // Room for two hexadecimal digits and the terminating zero. Each byte gives exactly two
    // characters, 0x0A becoming 0A, because a dropped leading zero would shift everything behind
    // it.
    char digits[3];
    for (uint8_t b : der) {
        std::snprintf(digits, sizeof(digits), "%02X", b);
        hex += digits;
    }
    FEncSettings::set(FEncSettings::SignerKey, hex.c_str());
    FRef<FEncProvider> verifier = FComPackagerSignatureVerifier();
    ASSERT_TRUE(verifier);
    {
        // The link is opened with the verifier read from the setting, so the signature of the key
        // reply has to match the key that went through the hexadecimal text.
        ScriptedLink link(verifier);
        EXPECT_TRUE(link.open(key16()));
    }
    FEncSettings::set(FEncSettings::SignerKey, nullptr);
}

// ---------------------------------------------------------------------------
// Send path

TEST(PackagerSend, NotConnectedQueuesNothing)
{
    ScriptedLink link;
    EXPECT_EQ(link.packager.sendPackage("x", 1, 0), 0);
    // The key request is out but no reply is fed, which holds the packager in the connecting state
    // for the checks that follow.
    link.connect();
    ASSERT_EQ(link.packager.State(), FComPackager::STATE_CONNECTING);
    EXPECT_EQ(link.packager.sendPackage("x", 1, 0), 0);
    // A refused package must not use up an id. A gap at the start would make the server ask for a
    // package that does not exist.
    EXPECT_EQ(link.packager.nextPackageId(), 1);
    EXPECT_EQ(link.packager.queuedCount(), 0);
    // Before the connection stands a keep-alive is dropped without a word: nothing reaches the
    // transporter and no event is raised.
    link.packager.sendKeepAlive();
    EXPECT_TRUE(link.main()->takeSent().empty());
    EXPECT_EQ(link.listener.count("sent"), 0u);
}

TEST(PackagerSend, IdsCountersAndKeepAlive)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    EXPECT_EQ(link.packager.sendPackage("abc", 3, 0), 1);
    EXPECT_EQ(link.packager.sendPackage(nullptr, 0, 0), 2);
    // Ids 1 and 2 have gone out, so the cursor points at 3. It equals the next id to be given as
    // long as nothing waits for a resend.
    EXPECT_EQ(link.packager.LastSentPackageId(), 3);
    EXPECT_EQ(link.packager.SendBufferSize(), 0);
    // Plain lengths: 47 and 44, whatever the encrypted size.
    EXPECT_EQ(link.packager.TotalBytesSent(), 47 + 44);
    EXPECT_EQ(link.listener.values("sent"), (std::vector<unsigned int>{1, 2}));
    const auto sent = link.sent();
    ASSERT_EQ(sent.size(), 2u);
    // The header's 44 bytes, 4 more and one 16-byte AES block make 64 on the wire for three bytes
    // of content. The byte counter checked above takes the same package as 47.
    EXPECT_EQ(sent[0].header.length, 44u + 4 + 16);
    EXPECT_EQ(sent[0].header.crc, 0u);
    EXPECT_EQ(clientPayload(sent[0], link.key), bytesOf("abc"));
    // The empty one travels plain, even with a key.
    EXPECT_EQ(sent[1].header.length, 44u);
    EXPECT_TRUE(sent[1].content.empty());
    EXPECT_TRUE(link.book->contains("sendPackage: sending new package, ID=\t1\tLength=\t47"));
    EXPECT_TRUE(link.book->contains("Passing package to Transporter, ID=\t2"));

    link.packager.sendKeepAlive();
    const auto keepAlive = link.sent();
    ASSERT_EQ(keepAlive.size(), 1u);
    EXPECT_EQ(keepAlive[0].header.id, -6);
    EXPECT_TRUE(link.book->contains("Sending keepalive on main transporter"));
    // Neither a keep-alive nor a close uses up an id.
    link.packager.sendClosePackage();
    EXPECT_EQ(link.packager.sendPackage("d", 1, 0), 3);
}

TEST(PackagerSend, SynchronisationMovesTheCursorBack)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    for (int i = 1; i <= 8; ++i) {
        const std::string text = "package " + std::to_string(i);
        ASSERT_EQ(link.packager.sendPackage(text.data(), static_cast<long>(text.size()), 0), i);
    }
    // The eight packages of the first sending are taken away, so that the next reading shows
    // resent ones alone.
    link.sent();
    ASSERT_EQ(link.packager.LastSentPackageId(), 9);

    // At or above the cursor: nothing moves, nothing is sent.
    link.main()->feed(serverCommand(-2, 9));
    EXPECT_TRUE(link.sent().empty());
    EXPECT_EQ(link.packager.LastSentPackageId(), 9);

    // The server says it has everything up to 4. The cursor goes from 9 back to 5, packages 5 to 8
    // leave again with their old ids, and the cursor ends at 9 as before.
    link.main()->feed(serverCommand(-1, 4));
    const auto resent = link.sent();
    EXPECT_EQ(idsOf(resent), (std::vector<int32_t>{5, 6, 7, 8}));
    for (const SentPackage& package : resent) {
        EXPECT_EQ(clientPayload(package, link.key), bytesOf("package " + std::to_string(package.header.id)));
    }
    EXPECT_EQ(link.packager.LastSentPackageId(), 9);
    EXPECT_TRUE(link.book->contains("add_received_package(): server requires full synchronization"));
    EXPECT_TRUE(link.book->contains("synchronize_packages(): Setting package counter (from->to):\t9\t5"));

    // Never behind what the peer confirmed: those packages are gone.
    link.main()->feed(serverPackage(1, bytesOf("confirms 6"), link.key, 6));
    ASSERT_EQ(link.packager.LastConfirmedPackageId(), 6);
    // The server asks for what follows 2, but 3 to 6 were confirmed and are no longer queued. The
    // cursor stops at 7, the first id after the confirmed ones, and 7 and 8 go out.
    link.main()->feed(serverCommand(-2, 2));
    EXPECT_EQ(idsOf(link.sent()), (std::vector<int32_t>{7, 8}));
    EXPECT_TRUE(link.book->contains("add_received_package(): server requires partial synchronization"));
}

// Packages sent under one key and asked for again after a second key reply go
// out again under the new key with their own bytes: what the queue keeps for a
// resend must not be the old key's wire block.
TEST(PackagerSend, ResendAfterAKeyChangeUsesTheNewKey)
{
    ScriptedLink link;
    const Bytes request = link.connect();
    ASSERT_GT(request.size(), WireHeader::Size);
    const Bytes first = key16();
    link.main()->feed(keyReply(request, first));
    ASSERT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    // A small package and one large enough for the kept-block path, not a
    // multiple of the block size.
    Bytes large(40001);
    for (size_t i = 0; i < large.size(); ++i) {
        // The first term alone repeats every 256 bytes. The slow second term shifts the pattern,
        // so data moved by a multiple of 256 does not pass as correct.
        large[i] = static_cast<uint8_t>(i * 31 + i / 257);
    }
    const std::vector<Bytes> payloads = {bytesOf("small one"), large};
    for (size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_EQ(link.packager.sendPackage(payloads[i].data(), static_cast<long>(payloads[i].size()), 0),
                  static_cast<int>(i) + 1);
    }
    const auto before = link.sent();
    ASSERT_EQ(idsOf(before), (std::vector<int32_t>{1, 2}));
    for (size_t i = 0; i < before.size(); ++i) {
        // The packages are first opened with the old key, so a failure after the key change cannot
        // have come from the first sending.
        EXPECT_EQ(clientPayload(before[i], first), payloads[i]);
    }

    // The new key is 32 bytes long against 16 before, so the resend must work with a different key
    // length too.
    const Bytes second(32, 0x5A);
    link.main()->feed(keyReply(request, second));
    // A request from 0 on covers both packages, as neither has been confirmed. It comes after the
    // second key reply, and so the queue has to serve it under the new key.
    link.main()->feed(serverCommand(-1, 0));
    const auto resent = link.sent();
    ASSERT_EQ(idsOf(resent), (std::vector<int32_t>{1, 2}));
    for (size_t i = 0; i < resent.size(); ++i) {
        EXPECT_EQ(clientPayload(resent[i], second), payloads[i]) << "package " << resent[i].header.id;
        // The wire bytes must differ from the first sending. Together with the decryption above,
        // this rules out both a kept block of the old key and a wrong plaintext.
        EXPECT_NE(resent[i].content, before[i].content) << "package " << resent[i].header.id;
    }
    // And a new package after the resend goes out under the new key too.
    ASSERT_EQ(link.packager.sendPackage(large.data(), static_cast<long>(large.size()), 0), 3);
    const auto next = link.sent();
    ASSERT_EQ(idsOf(next), (std::vector<int32_t>{3}));
    EXPECT_EQ(clientPayload(next[0], second), large);
}

TEST(PackagerSend, EmptyRunsCollapseOnResend)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    for (int i = 0; i < 3; ++i) {
        link.packager.sendPackage(nullptr, 0, 0);
    }
    // On their first way out empty packages travel one by one under their own ids; they are joined
    // only when sent again.
    EXPECT_EQ(idsOf(link.sent()), (std::vector<int32_t>{1, 2, 3}));
    link.main()->feed(serverCommand(-1, 0));
    const auto run = link.sent();
    ASSERT_EQ(run.size(), 1u);
    // The three packages are replaced by one command with id -4. The answer-to field carries the
    // first id of the run, 1, and the error code field its length, 3, so the server can count 1 to
    // 3 as received.
    EXPECT_EQ(run[0].header.id, -4);
    EXPECT_EQ(run[0].header.answerToId, 1);
    EXPECT_EQ(run[0].header.errorCode, 3);
    EXPECT_EQ(run[0].header.length, 44u);
    // The cursor moves past the whole run, from 1 to 4, though a single package went out. The
    // queue keeps all three until they are confirmed, so a further request can be answered in the
    // same way.
    EXPECT_EQ(link.packager.LastSentPackageId(), 4);
    EXPECT_EQ(link.packager.queuedCount(), 3);
    // Again: still one run of three.
    link.main()->feed(serverCommand(-1, 0));
    const auto again = link.sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].header.id, -4);
    EXPECT_EQ(again[0].header.answerToId, 1);
    EXPECT_EQ(again[0].header.errorCode, 3);

    // Content, then one empty package: no run.
    link.packager.sendPackage("x", 1, 0);
    link.packager.sendPackage(nullptr, 0, 0);
    link.sent();
    // The confirmation clears the three empty packages, leaving 4 with content and 5 without. A
    // run needs more than one empty package, so 5 is resent under its own id.
    link.main()->feed(serverPackage(1, bytesOf("confirm 3"), link.key, 3));
    EXPECT_EQ(link.packager.queuedCount(), 2);
    link.main()->feed(serverCommand(-1, 3));
    EXPECT_EQ(idsOf(link.sent()), (std::vector<int32_t>{4, 5}));
}

TEST(PackagerSend, FailingEncryptorRaisesErrorThreeAndKeepsTheLink)
{
    ScriptedLink link;
    // A key AES refuses: the cryptors exist, every encoding fails.
    ASSERT_TRUE(link.open(Bytes(17, 0x11)));
    // The call still returns the id: the package was accepted and queued, and the failure is
    // reported through the event with code 3. The cursor moves on to 2, so the package does not
    // block those behind it.
    EXPECT_EQ(link.packager.sendPackage("x", 1, 0), 1);
    EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{3}));
    EXPECT_TRUE(link.sent().empty());
    EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
    EXPECT_TRUE(link.packager.isQueued(1));
    EXPECT_EQ(link.packager.LastSentPackageId(), 2);
    // What needs no encryption still goes out.
    EXPECT_EQ(link.packager.sendPackage(nullptr, 0, 0), 2);
    EXPECT_EQ(idsOf(link.sent()), (std::vector<int32_t>{2}));
}

// ---------------------------------------------------------------------------
// Receive path

TEST(PackagerReceive, InOrderDuplicatesAndGaps)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    FeedTransporter* main = link.main();
    for (int id = 1; id <= 3; ++id) {
        main->feed(serverPackage(id, bytesOf("p" + std::to_string(id)), link.key));
    }
    // The content differs from the first package 2, so a duplicate that slipped through or
    // overwrote the original could be recognised in the listener's list.
    main->feed(serverPackage(2, bytesOf("p2 again"), link.key));
    EXPECT_EQ(link.listener.values("received"), (std::vector<unsigned int>{1, 2, 3}));
    EXPECT_TRUE(link.book->contains(
        "add_received_package(): Received package was already received and queued (duplicate package), ID=\t2"));
    const auto packages = link.listener.packages();
    ASSERT_EQ(packages.size(), 3u);
    EXPECT_EQ(packages[2].content, bytesOf("p3"));

    main->takeSent();
    // Id 4 is missing. Package 5 is not kept: the last received id stays at 3, and the request
    // carries that 3 so the server can start again at 4.
    main->feed(serverPackage(5, bytesOf("p5"), link.key));
    const auto request = link.sent();
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].header.id, -1);
    EXPECT_EQ(request[0].header.confirmId, 3);
    EXPECT_EQ(link.packager.lastReceivedId(), 3);
    EXPECT_EQ(link.listener.packageCount(), 3u);
    EXPECT_TRUE(link.book->contains("add_received_package(): Package-ID too high, some packages are missing, ID=\t5"));
}

TEST(PackagerReceive, ConfirmationsRemoveQueuedPackages)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    for (int i = 0; i < 8; ++i) {
        link.packager.sendPackage("q", 1, 0);
    }
    // Confirmation covers every id up to the given one. With 8 packages queued, a 4 leaves 5 to 8,
    // and the 7 further down leaves package 8 alone.
    link.main()->feed(serverPackage(1, bytesOf("c4"), link.key, 4));
    EXPECT_EQ(link.packager.LastConfirmedPackageId(), 4);
    EXPECT_EQ(link.packager.queuedCount(), 4);
    // An empty package confirms too and raises nothing.
    link.main()->feed(serverPackage(2, Bytes(), link.key, 7));
    EXPECT_EQ(link.packager.LastConfirmedPackageId(), 7);
    EXPECT_EQ(link.packager.queuedCount(), 1);
    EXPECT_TRUE(link.packager.isQueued(8));
    EXPECT_EQ(link.packager.lastReceivedId(), 2);
    // The empty package advances the last received id to 2 but is not announced, so a listener
    // sees 1 and no more.
    EXPECT_EQ(link.listener.values("received"), (std::vector<unsigned int>{1}));
    EXPECT_TRUE(link.book->contains("add_received_package(): Confirm-Only package received from server, ConfirmID=\t7"));
    // A lower confirm id changes nothing.
    link.main()->feed(serverPackage(3, bytesOf("c2"), link.key, 2));
    EXPECT_EQ(link.packager.LastConfirmedPackageId(), 7);
    EXPECT_EQ(link.packager.queuedCount(), 1);
}

// Confirmed contents are kept and reused for later copies: what goes out,
// first and again on a resend, is always the package's own bytes, whatever
// block of a confirmed package it landed in.
TEST(PackagerReceive, ConfirmedContentsAreReusedWithoutTouchingQueuedOnes)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    // Sizes around the reuse floor, growing, shrinking and far apart.
    const std::vector<size_t> sizes = {16 << 10, 100 << 10, 1 << 20, 70 << 10, (16 << 10) - 1, 600 << 10,
                                       40 << 10, 16 << 10, 300 << 10, 1 << 20, 99 << 10, 2 << 20};
    // Slot 0 is a placeholder, because ids start at 1; contents[id] is then the content of the
    // package with that id, and the size of the list is the id expected next.
    std::vector<Bytes> contents(1);  // by id
    auto send = [&](size_t size) {
        const auto id = static_cast<int32_t>(contents.size());
        Bytes content(size);
        for (size_t i = 0; i < size; ++i) {
            // The id moves the whole pattern, so two packages of this test differ at every common
            // position: byte 0 is 31 for id 1 and 62 for id 2. Bytes left over from another
            // package therefore show.
            content[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(id) * 31);
        }
        contents.push_back(content);
        ASSERT_EQ(link.packager.sendPackage(content.data(), static_cast<long>(size), 0), id);
    };
    // The ids are compared before the contents, since they serve as indexes into the list. An
    // ASSERT inside a lambda leaves the lambda and not the test.
    auto expectOwnBytes = [&](const std::vector<SentPackage>& sent, const std::vector<int32_t>& ids) {
        ASSERT_EQ(idsOf(sent), ids);
        for (const SentPackage& package : sent) {
            EXPECT_EQ(clientPayload(package, link.key), contents[static_cast<size_t>(package.header.id)])
                << "package " << package.header.id;
        }
    };
    for (size_t i = 0; i < 6; ++i) {
        send(sizes[i]);
    }
    expectOwnBytes(link.sent(), {1, 2, 3, 4, 5, 6});
    // 1 to 4 confirmed: their blocks serve the next copies while 5 and 6 wait.
    link.main()->feed(serverPackage(1, bytesOf("c4"), link.key, 4));
    ASSERT_EQ(link.packager.queuedCount(), 2);
    for (size_t i = 6; i < sizes.size(); ++i) {
        send(sizes[i]);
    }
    expectOwnBytes(link.sent(), {7, 8, 9, 10, 11, 12});
    // Everything unconfirmed again, from the queue.
    link.main()->feed(serverCommand(-1, 4));
    expectOwnBytes(link.sent(), {5, 6, 7, 8, 9, 10, 11, 12});
    // All confirmed, then a second round over the kept blocks.
    link.main()->feed(serverPackage(2, bytesOf("c12"), link.key, 12));
    ASSERT_EQ(link.packager.queuedCount(), 0);
    // The sizes run backwards this time, from 2 MB first to 16 KB last, so the kept blocks meet
    // the requests in another order than in the first round.
    for (size_t i = 0; i < sizes.size(); ++i) {
        send(sizes[sizes.size() - 1 - i]);
    }
    std::vector<int32_t> ids;
    for (int32_t id = 13; id <= 24; ++id) {
        ids.push_back(id);
    }
    expectOwnBytes(link.sent(), ids);
    // With 1 to 12 confirmed, a request from 12 on brings back exactly the second round, read from
    // the queue a second time.
    link.main()->feed(serverCommand(-1, 12));
    expectOwnBytes(link.sent(), ids);
}

TEST(PackagerReceive, EmptyConfirmationAfterMoreThan5000Bytes)
{
    ScriptedLink link;
    // Without a key the wire length is the header plus the content, so the test can set the
    // received sum to the byte.
    ASSERT_TRUE(link.openPlain());
    FeedTransporter* main = link.main();
    // 2490 + 2490 = 4980, then an empty one: 5024.
    main->feed(plainPackage(1, 2490 - 44));
    main->feed(plainPackage(2, 2490 - 44));
    EXPECT_TRUE(main->takeSent().empty());
    main->feed(plainPackage(3, 0));
    const auto confirmation = link.sent();
    ASSERT_EQ(confirmation.size(), 1u);
    // The confirmation is an ordinary empty package and takes an id of the client's own sequence,
    // 1 here, unlike the commands with their negative ids. It confirms 3, the latest package
    // received.
    EXPECT_EQ(confirmation[0].header.id, 1);
    EXPECT_EQ(confirmation[0].header.length, 44u);
    EXPECT_EQ(confirmation[0].header.confirmId, 3);
    EXPECT_TRUE(link.book->contains("Sending empty confirmation package"));
    // Exactly 5000 sends nothing.
    main->feed(plainPackage(4, 2500 - 44));
    // 2500 and 2500 make 5000, which is not above the limit. This holds because the confirmation
    // sent before set the sum back to zero.
    main->feed(plainPackage(5, 2500 - 44));
    EXPECT_TRUE(main->takeSent().empty());
    // A package of ours resets the sum.
    link.packager.sendPackage("r", 1, 0);
    main->takeSent();
    main->feed(plainPackage(6, 100));
    EXPECT_TRUE(main->takeSent().empty());
}

TEST(PackagerReceive, ContentArrivingInPieces)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    FeedTransporter* main = link.main();
    const long before = link.packager.TotalBytesReceived();
    const Bytes package = serverPackage(1, Bytes(1000, 0x77), link.key);
    const long content = static_cast<long>(package.size()) - 44;
    main->feed(Bytes(package.begin(), package.begin() + 44));
    // The header is counted as soon as it has been read, the content once it is complete. The 256
    // content bytes of the next piece therefore leave the counter where it is.
    EXPECT_EQ(link.packager.TotalBytesReceived(), before + 44);
    main->feed(Bytes(package.begin() + 44, package.begin() + 300));
    EXPECT_EQ(link.listener.packageCount(), 0u);
    EXPECT_EQ(link.packager.TotalBytesReceived(), before + 44);
    main->feed(Bytes(package.begin() + 300, package.end()));
    EXPECT_EQ(link.packager.TotalBytesReceived(), before + 44 + content);
    ASSERT_EQ(link.listener.packageCount(), 1u);
    EXPECT_EQ(link.listener.packages()[0].content, Bytes(1000, 0x77));

    // Every cut of a package gives the same delivery.
    const Bytes next = serverPackage(2, bytesOf("cut anywhere"), link.key);
    for (size_t cut = 1; cut < next.size(); ++cut) {
        // Each round needs a fresh id, 2 for the first cut, 3 for the second and so on, or the
        // packages after the first would be dropped as duplicates.
        const Bytes again = serverPackage(static_cast<int32_t>(2 + cut - 1), bytesOf("cut anywhere"), link.key);
        main->feed(Bytes(again.begin(), again.begin() + static_cast<long>(cut)));
        main->feed(Bytes(again.begin() + static_cast<long>(cut), again.end()));
    }
    // One package from the first part and size() - 1 cuts add up to size() deliveries.
    EXPECT_EQ(link.listener.packageCount(), next.size());
}

TEST(PackagerReceive, GetPackageByIdAndOldestFirst)
{
    FastTiming timing;
    FRef<FTest::FComTransporterScript> script(new FTest::FComTransporterScript("TCP Socket", true));
    // With false the listener leaves the received packages where they are, so the packager's queue
    // can be examined.
    Listener keeper(false);
    InspectablePackager packager(new FeedTransporter(script), testVerifier());
    packager.registerEventHandler(&keeper);
    useTestCrypto(packager);
    EXPECT_FALSE(packager.getPackage(0));
    ASSERT_EQ(packager.connect(L"server"), 1);
    auto* main = dynamic_cast<FeedTransporter*>(packager.Transporter());
    ASSERT_TRUE(main->waitSent(45));
    main->feed(keyReply(main->takeSent(), key16()));
    for (int id = 1; id <= 3; ++id) {
        main->feed(serverPackage(id, bytesOf("k" + std::to_string(id)), key16()));
    }
    FRef<FComPackage> third = packager.getPackage(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(Bytes(third->content, third->content + third->ContentLength()), bytesOf("k3"));
    // Asking for a package by its id does not take it out: three are still there. Id 0 stands for
    // the oldest one and does remove it, which leaves two.
    EXPECT_EQ(packager.receiveQueueCount(), 3);
    EXPECT_FALSE(packager.getPackage(9));
    FRef<FComPackage> oldest = packager.getPackage(0);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->id, 1);
    EXPECT_EQ(packager.receiveQueueCount(), 2);
    packager.unregisterEventHandler(&keeper);
}

TEST(PackagerReceive, FourBytePlaintextIsAnEmptyPackageStillAnnounced)
{
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    WireHeader header;
    std::memcpy(header.guid, testGuid(), 16);
    header.id = 1;
    // The plaintext is the four-byte prefix and nothing else. On the wire the package has
    // encrypted content, so it is announced with an empty content, whereas one without any content
    // on the wire merely confirms.
    link.main()->feed(Server::wirePackage(header, Server::serverEncrypt(key16(), testIv(), 0xABCDEF01u, Bytes())));
    EXPECT_EQ(link.listener.values("received"), (std::vector<unsigned int>{1}));
    const auto packages = link.listener.packages();
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_TRUE(packages[0].content.empty());
}

TEST(PackagerReceive, ZeroFirstWord)
{
    // An empty close command with a zero magic: read whole, refused, link kept.
    {
        ScriptedLink link;
        ASSERT_TRUE(link.open(key16()));
        WireHeader close;
        close.magic = 0;
        close.id = -3;
        link.main()->feed(close.encode());
        EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{2}));
        EXPECT_EQ(link.packager.State(), FComPackager::STATE_CONNECTED);
        // All 44 bytes have been taken from the transporter, so the next package would be read
        // from its proper start and the link can go on.
        EXPECT_EQ(link.main()->received(), 0);
    }
    // Fewer than 44 bytes wait; once 44 are there and they are anything else,
    // the link ends.
    ScriptedLink link;
    ASSERT_TRUE(link.open(key16()));
    // A first word of zero is not judged on 20 bytes. They stay unread in the transporter, without
    // an error, until the 24 that follow make up a whole header.
    link.main()->feed(Bytes(20, 0));
    EXPECT_TRUE(link.listener.values("protocolError").empty());
    EXPECT_EQ(link.main()->received(), 20);
    link.main()->feed(Bytes(24, 0x01));
    EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{2}));
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
}

TEST(PackagerReceive, LengthFieldIsCheckedBeforeTheContent)
{
    // The limit applies to the whole process and counts the header, so 956 bytes of content are
    // the most a package may carry here.
    FComSetPackageMaxLength(1000);
    {
        ScriptedLink link;
        ASSERT_TRUE(link.openPlain());
        // At the bound: accepted.
        link.main()->feed(plainPackage(1, 1000 - 44));
        EXPECT_EQ(link.listener.values("received"), (std::vector<unsigned int>{1}));
        // One above: refused before any content is awaited.
        WireHeader header;
        std::memcpy(header.guid, testGuid(), 16);
        header.id = 2;
        header.length = 1001;
        link.main()->feed(concat(header.encode(), Bytes(10, 0)));
        EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{2}));
        // The ten content bytes are still in the transporter: the length was refused on the header
        // alone, before any content was read or waited for.
        EXPECT_EQ(link.main()->received(), 10);
        EXPECT_TRUE(link.book->contains("receive_default_package(): invalid package length\t1001"));
    }
    // Zero brings the default limit back, for the second half of this test and for the tests after
    // it.
    FComSetPackageMaxLength(0);
    EXPECT_EQ(FComGetPackageMaxLength(), FComPackageDefaultMaxLength);
    {
        ScriptedLink link;
        ASSERT_TRUE(link.openPlain());
        WireHeader header;
        std::memcpy(header.guid, testGuid(), 16);
        header.id = 1;
        // One byte less than the header itself. Taking 44 from such a length would go below zero,
        // so it must be refused as well, and here the link ends.
        header.length = 43;
        link.main()->feed(header.encode());
        EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{2}));
        EXPECT_EQ(link.packager.State(), FComPackager::STATE_DISCONNECTED);
    }
}

// ---------------------------------------------------------------------------
// Against the loopback server, as the session builds the client

namespace {

// Deterministic sizes: mostly small, some large, a few empty ones.
struct Traffic {
    static constexpr int32_t UserEmpty = 7777;

    // The payloads depend on the arguments alone, so a failing run can be repeated. maxLarge has
    // to be above 4096, as the size of large packages is a remainder by maxLarge - 4096.
    explicit Traffic(size_t count, size_t maxLarge = 32768, uint32_t seed = 12345)
    {
        uint32_t state = seed;
        auto next = [&] {
            // A linear congruential generator; the unsigned arithmetic wraps by definition. The
            // low eight bits are shifted out because they repeat after short periods, and the
            // remainders taken below would show it.
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        for (size_t i = 0; i < count; ++i) {
            size_t size = 0;
            // Three quarters of the packages have 4 to 511 bytes, a fifth 512 to 4095, the rest
            // 4096 up to maxLarge - 1. Indexes 50, 147, 244 and so on are empty whatever was
            // picked.
            const uint32_t pick = next() % 100;
            if (i % 97 == 50) {
                size = 0;
            } else if (pick < 75) {
                size = 4 + next() % 508;
            } else if (pick < 95) {
                size = 512 + next() % 3584;
            } else {
                size = 4096 + next() % (maxLarge - 4096);
            }
            Bytes payload(size);
            for (size_t k = 0; k < size; ++k) {
                payload[k] = static_cast<uint8_t>((i * 31 + k * 7) & 0xFF);
            }
            if (size >= 4) {
                // The index goes in front of the pattern as a sequence number, which mismatch()
                // reads back to name a package. Four bytes are the smallest non-empty size, so it
                // fits.
                std::memcpy(payload.data(), &i, 4);
            }
            payloads.push_back(std::move(payload));
        }
        // The last one has content, so that an echo confirms everything.
        if (!payloads.empty() && payloads.back().empty()) {
            payloads.back() = bytesOf("last");
        }
    }

    size_t withContent() const
    {
        // This is the number of echoes a listener can wait for, as empty packages are not
        // announced.
        return static_cast<size_t>(
            std::count_if(payloads.begin(), payloads.end(), [](const Bytes& p) { return !p.empty(); }));
    }

    std::vector<Bytes> payloads;
};

// Paced as the session paces itself: no more than a few hundred kilobytes
// waiting in the transporter.
int send(InspectablePackager& packager, const Bytes& payload)
{
    // The result is not looked at: when the queue has not drained in time the package is sent all
    // the same, and a lasting fault shows up in the checks of the test.
    eventually([&] { return packager.SendQueueSize() < 256 * 1024; });
    return packager.sendPackage(payload.data(), static_cast<long>(payload.size()),
                                payload.empty() ? Traffic::UserEmpty : 0);
}

// What the server received with content. Empty packages cannot be told
// apart: a collapsed run carries no answer-to id of its members.
std::vector<Bytes> userPackages(const std::vector<LoopbackSessionServer::Received>& received)
{
    std::vector<Bytes> out;
    for (const auto& package : received) {
        if (!package.content.empty()) {
            out.push_back(package.content);
        }
    }
    return out;
}

std::vector<Bytes> nonEmpty(const std::vector<Bytes>& list)
{
    std::vector<Bytes> out;
    for (const Bytes& b : list) {
        if (!b.empty()) {
            out.push_back(b);
        }
    }
    return out;
}

// Empty when both lists are equal; else where they part, by the sequence
// numbers the payloads start with.
std::string mismatch(const std::vector<Bytes>& got, const std::vector<Bytes>& want)
{
    auto label = [](const Bytes& b) {
        if (b.size() < 4) {
            return std::string("[") + std::to_string(b.size()) + " bytes]";
        }
        uint32_t seq = 0;
        std::memcpy(&seq, b.data(), 4);
        return "#" + std::to_string(seq) + "/" + std::to_string(b.size());
    };
    // Comparing stops at the first difference and prints up to five packages of each side from
    // there. A label such as #12/300 is sequence number 12 with 300 bytes, so a lost package can
    // be told from a swapped or damaged one.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i]) {
            std::string text = "at " + std::to_string(i) + ": got";
            for (size_t k = i; k < std::min(got.size(), i + 5); ++k) {
                text += " " + label(got[k]);
            }
            text += ", want";
            for (size_t k = i; k < std::min(want.size(), i + 5); ++k) {
                text += " " + label(want[k]);
            }
            return text;
        }
    }
    // This point is reached when one list is the beginning of the other, so the lengths are all
    // there is to report.
    if (got.size() != want.size()) {
        return "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    }
    return std::string();
}

std::vector<Bytes> contents(const std::vector<Listener::Package>& packages)
{
    std::vector<Bytes> out;
    for (const auto& p : packages) {
        out.push_back(p.content);
    }
    return out;
}

}  // namespace

TEST(PackagerLoopback, SignedHandshake)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    EXPECT_EQ(link.server.handshakeCount(), 1u);
    EXPECT_EQ(link.listener.names(), (std::vector<std::string>{"connecting", "open", "connected"}));
    EXPECT_STREQ(link.packager->TransporterName().c_str(), "TCP Socket");
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

TEST(PackagerLoopback, TenThousandPackagesBothWaysInOrder)
{
    LoopbackSessionServer::Options options;
    options.echo = true;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    // Thirty thousand log lines would only slow the sanitizers down.
    link.packager->detachLogBook();
    const Traffic traffic(10000);
    int lastId = 0;
    for (const Bytes& payload : traffic.payloads) {
        lastId = send(*link.packager, payload);
        ASSERT_GT(lastId, 0);
    }
    // The echoes are awaited before the lists are compared. The last payload has content, so its
    // echo also means that the server has taken everything before it.
    ASSERT_TRUE(link.listener.waitForPackages(traffic.withContent(), 120000))
        << link.listener.packageCount() << " of " << traffic.withContent();
    EXPECT_EQ(mismatch(userPackages(link.server.received()), nonEmpty(traffic.payloads)), "");
    EXPECT_EQ(mismatch(contents(link.listener.packages()), nonEmpty(traffic.payloads)), "");
    // Every id the client handed out, the empty ones too, reached the server.
    EXPECT_TRUE(link.server.waitFor(
        [&] { return link.server.stats().lastReceived == link.packager->nextPackageId() - 1; }));
    // Every echo answers the id the server gave the original.
    const auto received = link.server.received();
    const auto echoes = link.listener.packages();
    // The index moves on only for originals with content, because empty ones bring no echo. Both
    // lists are in the same order, so each echo can be paired with its original in one pass.
    size_t e = 0;
    for (const auto& original : received) {
        if (!original.content.empty()) {
            ASSERT_LT(e, echoes.size());
            EXPECT_EQ(echoes[e++].answerToId, original.id);
        }
    }
    // Confirmations empty the send queues of both sides.
    ASSERT_TRUE(eventually([&] { return link.packager->queuedCount() == 0; }))
        << link.packager->queuedCount() << " still queued";
    // The confirmed id may be higher than the last one the test sent, as the client's own empty
    // confirmations take ids as well.
    EXPECT_GE(link.packager->LastConfirmedPackageId(), lastId);
    // A keep-alive carries the client's last received id to the server.
    link.packager->sendKeepAlive();
    EXPECT_TRUE(link.server.waitFor([&] { return link.server.stats().outQueue == 0; }));
    EXPECT_EQ(link.server.stats().duplicates, 0u);
    EXPECT_EQ(link.server.stats().gaps, 0u);
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

TEST(PackagerLoopback, SessionKeyLengths)
{
    // The three key lengths of AES. The server chooses the session key, so the client has to take
    // the length from the key reply.
    for (int length : {16, 24, 32}) {
        SCOPED_TRACE(length);
        LoopbackSessionServer::Options options;
        options.echo = true;
        options.sessionKeyLength = length;
        LoopbackLink link(options);
        ASSERT_TRUE(link.open());
        send(*link.packager, bytesOf("key length " + std::to_string(length)));
        ASSERT_TRUE(link.listener.waitForPackages(1));
        EXPECT_EQ(link.listener.packages()[0].content, bytesOf("key length " + std::to_string(length)));
        EXPECT_TRUE(link.violations().empty());
    }
}

TEST(PackagerLoopback, KeepAlivesBothWays)
{
    LoopbackSessionServer::Options options;
    // After 30 ms of silence the server sends a keep-alive of its own. It raises no event at the
    // client, so its arrival is read from the log.
    options.idleKeepAliveMs = 30;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    link.packager->sendKeepAlive();
    EXPECT_TRUE(link.server.waitFor([&] { return link.server.stats().keepAlives >= 1; }));
    EXPECT_TRUE(link.book->waitFor("add_command_package(): noop package"));
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
    EXPECT_TRUE(link.violations().empty());
}

TEST(PackagerLoopback, DisconnectEndsTheConnection)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    // The close package tells the server about the end but leaves the connection up; disconnect()
    // then takes it down. The server's close count is awaited in between, so that the
    // disconnection cannot overtake the package.
    EXPECT_EQ(link.packager->sendClosePackage(), 1);
    EXPECT_TRUE(link.server.waitFor([&] { return link.server.stats().closes == 1; }));
    EXPECT_TRUE(link.packager->disconnect());
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    EXPECT_FALSE(link.listener.events().back().flag);
    EXPECT_TRUE(link.server.waitFor([&] { return !link.server.stats().connected; }));
    EXPECT_TRUE(link.violations().empty());
}

// The parameter says how the server drops the connection: true for a reset, false for an orderly
// close.
class PackagerDrop : public ::testing::TestWithParam<bool> {};

// The server drops the connection mid-stream; the client comes back on a new
// one, asks for a resend, and both sides end with every package exactly once.
TEST_P(PackagerDrop, RecoversThroughResendAndSynchronisation)
{
    const bool reset = GetParam();
    LoopbackSessionServer::Options options;
    options.echo = true;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    const Traffic traffic(3000, 16384, reset ? 7 : 8);
    // The sending runs on a thread of its own so that the drop can fall in the middle of it. A
    // result of 0 would mean a refused package: while the transporter reconnects, packages must
    // still be accepted and queued.
    std::thread sender([&] {
        for (const Bytes& payload : traffic.payloads) {
            if (send(*link.packager, payload) == 0) {
                ADD_FAILURE() << "package refused";
                return;
            }
        }
    });
    // EXPECT and not ASSERT, because an early return would destroy a thread that can still be
    // joined, and that ends the whole program. The 800 packages make sure that the drop comes well
    // inside the 3000.
    EXPECT_TRUE(link.server.waitFor([&] { return link.server.stats().accepted >= 800; }));
    link.server.drop(reset);
    sender.join();
    ASSERT_TRUE(link.listener.waitForPackages(traffic.withContent(), 60000))
        << link.listener.packageCount() << " of " << traffic.withContent();
    EXPECT_EQ(mismatch(userPackages(link.server.received()), nonEmpty(traffic.payloads)), "");
    EXPECT_EQ(mismatch(contents(link.listener.packages()), nonEmpty(traffic.payloads)), "");
    // Every id the client handed out, the empty ones too, reached the server.
    EXPECT_TRUE(link.server.waitFor(
        [&] { return link.server.stats().lastReceived == link.packager->nextPackageId() - 1; }));
    const auto stats = link.server.stats();
    EXPECT_GE(stats.resendRequests, 1u);
    EXPECT_GE(stats.resumes, 1u);
    // The server still counts one link and the listener one connected event: the client resumed
    // its session on a new connection and did not start another one with a new key exchange.
    EXPECT_EQ(link.server.linkCount(), 1u);
    EXPECT_GE(link.listener.count("reconnecting"), 1u);
    EXPECT_GE(link.listener.count("reconnected"), 1u);
    EXPECT_EQ(link.listener.count("connected"), 1u);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
    ASSERT_TRUE(eventually([&] { return link.packager->queuedCount() == 0; }));
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

// Both kinds of drop run the same test body; the function at the end puts a readable name in place
// of the parameter's number in the test names.
INSTANTIATE_TEST_SUITE_P(ByResetAndByOrderlyClose, PackagerDrop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Reset" : "OrderlyClose"; });
