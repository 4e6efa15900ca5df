// Every fault the loopback server can switch on, and the outcome the link
// must show: the protocol error with its text, and whether the link ends.

#include "FComPackager.h"
#include "LoopbackSessionTransporter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packager_test_support.h"

using namespace FSpace;
using namespace FSpace::Server;
using namespace PackagerTest;

namespace {

using Fault = LoopbackSessionServer::KeyReplyFault;

// Builds the text a protocol error leaves in the system log, so a test can check the wording as
// well as the code. Code 6 gives "onPackagerProtocolError: ", the library's own text for 6, then "
// (6)".
std::string errorLine(unsigned int code)
{
    return std::string("onPackagerProtocolError: ") + FComPackagerProtocolErrorText(code) + " (" +
           std::to_string(code) + ")";
}

// The error came before the link went down, and the handshake never completed.
void expectEndedWith(const Listener& listener, unsigned int code)
{
    // Waiting for the disconnection first means the names copied next already hold whatever came
    // before it. An ASSERT in this helper leaves only the helper, so the calling test goes on with
    // its own checks.
    ASSERT_TRUE(listener.waitFor("disconnected"));
    const auto names = listener.names();
    const auto error = std::find(names.begin(), names.end(), "protocolError");
    const auto down = std::find(names.begin(), names.end(), "disconnected");
    ASSERT_NE(error, names.end());
    EXPECT_LT(error - names.begin(), down - names.begin());
    // The whole list is compared, so a second protocol error fails the check even when it has the
    // right code.
    EXPECT_EQ(listener.values("protocolError"), (std::vector<unsigned int>{code}));
}

// An echo round trip still works: the link is up and its keys agree.
void expectAlive(LoopbackLink& link, const std::string& text)
{
    // Echo is switched on here, so a caller may pass a link whose server was not set to echo. The
    // text should differ from what was sent earlier, or an old echo could not be told from the new
    // one.
    link.server.setEcho(true);
    // Packages delivered before this call must not satisfy the wait below, so it asks for one more
    // than the present count.
    const size_t before = link.listener.packageCount();
    const Bytes payload = bytesOf(text);
    ASSERT_GT(link.packager->sendPackage(payload.data(), static_cast<long>(payload.size()), 0), 0);
    ASSERT_TRUE(link.listener.waitForPackages(before + 1));
    // back() is this echo only while nothing else is being delivered; callers must not have other
    // server data under way.
    EXPECT_EQ(link.listener.packages().back().content, payload);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_CONNECTED);
}

}  // namespace

// ---------------------------------------------------------------------------
// Key reply faults

struct KeyReplyCase {
    const char* name;
    Fault fault;
    // The one code the listener must report; its text is looked up in the system log too.
    unsigned int error;
};

class PackagerKeyReplyFault : public ::testing::TestWithParam<KeyReplyCase> {};

TEST_P(PackagerKeyReplyFault, RefusedAndDisconnected)
{
    const KeyReplyCase& c = GetParam();
    // Captured before the link exists and released after it is gone, since locals are destroyed in
    // reverse order.
    FTest::FCapturedSystemLog system;
    LoopbackSessionServer::Options options;
    options.keyReplyFault = c.fault;
    LoopbackLink link(options);
    QuietPackagerListener text;
    // A second handler beside the link's own listener. It is declared after the link and so
    // destroyed before it, which is why the test unregisters it at the end.
    link.packager->registerEventHandler(&text);
    ASSERT_TRUE(link.started);
    // A return of 1 says only that the attempt has begun. The refusal comes later, as events, so
    // the outcome is read from the listener and from State().
    ASSERT_EQ(link.packager->connect(L"127.0.0.1"), 1);
    expectEndedWith(link.listener, c.error);
    EXPECT_EQ(link.listener.count("connected"), 0u);
    EXPECT_TRUE(system.book().contains(errorLine(c.error))) << errorLine(c.error);
    EXPECT_EQ(link.packager->State(), FComPackager::STATE_DISCONNECTED);
    // The streamed front() is evaluated only when the expectation fails, that is, when there is an
    // entry to show.
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
    link.packager->unregisterEventHandler(&text);
}

// A signature that is wrong or absent gives 6, a reply too short to hold the key gives 5, and a
// key that cannot be decrypted gives 4. The names become part of the test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, PackagerKeyReplyFault,
    ::testing::Values(KeyReplyCase{"WrongSignature", Fault::WrongSignature, 6},
                      KeyReplyCase{"MissingSignature", Fault::MissingSignature, 6},
                      KeyReplyCase{"EmptyReply", Fault::EmptyReply, 5},
                      KeyReplyCase{"ContentShorterThanKey", Fault::ShortContent, 5},
                      KeyReplyCase{"UndecryptableKey", Fault::UndecryptableKey, 4}),
    [](const ::testing::TestParamInfo<KeyReplyCase>& info) { return std::string(info.param.name); });

// Puts the packager together by hand, because this case needs the constructor form that takes no
// verifier. The server's reply itself carries no fault here.
TEST(PackagerKeyReply, RefusedWithoutVerifier)
{
    FastTiming timing;
    LoopbackSessionServer server;
    ASSERT_TRUE(server.start());
    // The listener and the book are declared before the packager, so both outlive it and no
    // unregistering is needed.
    Listener listener;
    FRef<FTest::FTestLogBook> book(new FTest::FTestLogBook);
    // The form without a verifier, as a caller that has no signer key gets it.
    InspectablePackager packager(Testing::sessionTransporter(server.port()), FRef<FEncProvider>());
    packager.registerEventHandler(&listener);
    packager.attachLogBook(FRef<FLogBook>(book));
    const Bytes iv = server.iv();
    // Both ends must start from the same vector, so it is taken from the server, and it is set
    // before connect() starts the handshake.
    packager.setInitVector(iv.data(), static_cast<long>(iv.size()));
    packager.setKeyGenerator(fixedKeys());
    ASSERT_EQ(packager.connect(L"127.0.0.1"), 1);
    // The same code as for a bad signature: without a verifier the reply is refused, not accepted
    // unchecked.
    expectEndedWith(listener, 6);
    EXPECT_TRUE(book->contains("PackageId_Init: Signature Verifier not activated"));
    EXPECT_FALSE(packager.hasCryptors());
    EXPECT_EQ(listener.count("connected"), 0u);
}

// Runs without a server: the test takes the client's request from connect(), builds the reply from
// it and feeds the bytes to the main transporter itself.
TEST(PackagerKeyReply, ScriptedRepliesThatAreRefused)
{
    // A signature over other bytes, and a reply of the key alone.
    for (const Fault fault : {Fault::WrongSignature, Fault::MissingSignature}) {
        // A new link for each fault, since the error list must hold exactly one 6.
        ScriptedLink link;
        const Bytes request = link.connect();
        link.main()->feed(keyReply(request, key16(), fault));
        // Read straight after feed() with no wait, so this relies on the reply being handled, and
        // the error raised, before feed() returns.
        EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{6}));
        EXPECT_FALSE(link.packager.hasCryptors());
        EXPECT_EQ(link.listener.count("connected"), 0u);
    }
    // A key the client's pair cannot open: error 4 before the disconnection.
    ScriptedLink link;
    const Bytes request = link.connect();
    // Unlike the two replies above, this one is checked through expectEndedWith(), which waits for
    // the disconnection and then looks at the order of events.
    link.main()->feed(keyReply(request, key16(), Fault::UndecryptableKey));
    expectEndedWith(link.listener, 4);
    EXPECT_EQ(link.listener.count("connected"), 0u);
}

// ---------------------------------------------------------------------------
// Stream faults on an open link

struct StreamCase {
    const char* name;
    // Called once the link is open, so it acts on an established stream and not on the handshake.
    std::function<void(LoopbackSessionServer&)> fault;
    unsigned int error;  // 0: none expected
    // Whether the link must go down. An error alone does not decide it: code 2 appears below both
    // with and without an end.
    bool ends;
};

class PackagerStreamFault : public ::testing::TestWithParam<StreamCase> {};

// Three outcomes are told apart: an end with an error, an end without one, and a link that carries
// on. The last is proved by a round trip, not merely by the lack of a disconnection.
TEST_P(PackagerStreamFault, GivesItsErrorAndEndsOrKeepsTheLink)
{
    const StreamCase& c = GetParam();
    // A small bound lets a length of 4097 be one too many. It is set outside the inner block so
    // that it holds for the link's whole life.
    FComSetPackageMaxLength(4096);
    {
        FTest::FCapturedSystemLog system;
        LoopbackLink link;
        QuietPackagerListener text;
        link.packager->registerEventHandler(&text);
        ASSERT_TRUE(link.open());
        c.fault(link.server);
        if (c.ends) {
            ASSERT_TRUE(link.listener.waitFor("disconnected"));
            if (c.error != 0) {
                expectEndedWith(link.listener, c.error);
            } else {
                // Checked after the disconnection has arrived; before that, an empty list could
                // just mean that the error was still to come.
                EXPECT_TRUE(link.listener.values("protocolError").empty());
            }
            EXPECT_EQ(link.packager->State(), FComPackager::STATE_DISCONNECTED);
            // The server must see the connection go as well, not only the client's state change.
            EXPECT_TRUE(link.server.waitFor([&] { return !link.server.stats().connected; }));
        } else {
            if (c.error != 0) {
                ASSERT_TRUE(link.listener.waitFor("protocolError"));
                EXPECT_EQ(link.listener.values("protocolError"), (std::vector<unsigned int>{c.error}));
            }
            // The echo travels behind the fault on the same stream, so its arrival also shows that
            // the faulty bytes were fully consumed. For the case with no error it is the only sign
            // that the command was read.
            expectAlive(link, c.name);
            // Counted after the round trip, which gives a disconnection caused by the fault time
            // to show.
            EXPECT_EQ(link.listener.count("disconnected"), 0u);
        }
        if (c.error != 0) {
            EXPECT_TRUE(system.book().contains(errorLine(c.error))) << errorLine(c.error);
        }
        EXPECT_TRUE(link.violations().empty()) << link.violations().front();
        link.packager->unregisterEventHandler(&text);
    }
    // Reached after the inner block has destroyed the link, so the bound does not change under a
    // running packager.
    FComSetPackageMaxLength(0);
}

// The lengths sit just outside the limits: 43 is one below the 44-byte header and 4097 one above
// the bound of 4096. Framing faults give 2, ciphertext that does not decrypt gives 4, and commands
// not accepted here give 7. Command -3 ends the link without an error and -6 changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Faults, PackagerStreamFault,
    ::testing::Values(
        StreamCase{"MagicLowByteChanged", [](LoopbackSessionServer& s) { s.sendBadMagic(); }, 2, false},
        StreamCase{"UnknownFirstWord", [](LoopbackSessionServer& s) { s.sendUnknownFirstWord(); }, 2, true},
        StreamCase{"LengthBelowHeader", [](LoopbackSessionServer& s) { s.sendBadLength(43); }, 2, true},
        StreamCase{"LengthAboveBound", [](LoopbackSessionServer& s) { s.sendBadLength(4097); }, 2, true},
        StreamCase{"CorruptCiphertext", [](LoopbackSessionServer& s) { s.sendCorruptCiphertext(); }, 4, true},
        StreamCase{"CommandRun", [](LoopbackSessionServer& s) { s.sendCommand(-4); }, 7, true},
        StreamCase{"CommandChannelHandshake", [](LoopbackSessionServer& s) { s.sendCommand(-7); }, 7, true},
        StreamCase{"CommandUnknown", [](LoopbackSessionServer& s) { s.sendCommand(-9); }, 7, true},
        StreamCase{"CommandClose", [](LoopbackSessionServer& s) { s.sendCommand(-3); }, 0, true},
        StreamCase{"CommandNoop", [](LoopbackSessionServer& s) { s.sendCommand(-6); }, 0, false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// The bad package must be skipped to its end. Bytes left over would be taken for the next header,
// and the good package behind them would be lost.
TEST(PackagerFaults, MagicLowByteChangedIsReadWhole)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    link.server.sendBadMagic();
    ASSERT_TRUE(link.listener.waitFor("protocolError"));
    // The package after it takes the id the bad one carried.
    const int32_t id = link.server.sendData(bytesOf("after the bad one"));
    // Had the bad package advanced the client's numbering, this one would be dropped as a
    // duplicate and the wait would fail.
    ASSERT_TRUE(link.listener.waitForPackages(1));
    EXPECT_EQ(link.listener.packages()[0].id, id);
    EXPECT_EQ(link.listener.packages()[0].content, bytesOf("after the bad one"));
}

TEST(PackagerFaults, InvalidGuidEndsTheLinkAsAFailure)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    // From here the server no longer knows the client's GUID and answers it with the invalid GUID
    // notice, counted once below.
    link.server.forgetLinks();
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    EXPECT_EQ(link.server.invalidGuidReplies(), 1u);
    // Reported as a failure with code 999, a separate event from the protocol errors.
    EXPECT_EQ(link.listener.values("failure"), (std::vector<unsigned int>{999}));
    const auto names = link.listener.names();
    const auto failure = std::find(names.begin(), names.end(), "failure");
    const auto down = std::find(names.begin(), names.end(), "disconnected");
    EXPECT_LT(failure - names.begin(), down - names.begin());
    // The disconnection must be the last event, and its flag tells an end by failure.
    EXPECT_TRUE(link.listener.events().back().flag);
    EXPECT_TRUE(link.book->contains("add_command_package(): server notified an invalid request guid"));
    // The reason a reader of the last errors shows for the lost connection.
    EXPECT_TRUE(link.book->hasLastError(FComPackager::ErrorSource, pthread_t()));
    std::vector<std::string> errors;
    for (const auto& entry : link.book->getLastErrors()) {
        errors.push_back(entry->toString().c_str());
    }
    ASSERT_EQ(errors.size(), 1u);
    // rfind() with position 0 is a test for a prefix: the entry must begin with this text, and
    // whatever follows is left open.
    EXPECT_EQ(errors[0].rfind("Error #999[server notified an invalid request guid]", 0), 0u) << errors[0];
}

TEST(PackagerFaults, InvalidGuidCommandOnAnOpenLink)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    // The same notice sent directly, with the server still knowing the link. The outcome is
    // failure 999 and no protocol error, unlike the commands that give 7.
    link.server.sendCommand(-5);
    ASSERT_TRUE(link.listener.waitFor("disconnected"));
    EXPECT_EQ(link.listener.values("failure"), (std::vector<unsigned int>{999}));
    EXPECT_TRUE(link.listener.events().back().flag);
    EXPECT_TRUE(link.listener.values("protocolError").empty());
}

TEST(PackagerFaults, SecondKeyReplyWhileConnected)
{
    LoopbackSessionServer::Options options;
    options.echo = true;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    expectAlive(link, "before");
    // Kept to show that the second reply really replaced the GUID.
    const FGUID before = link.packager->guid();
    link.server.sendSecondKeyReply();
    // The second handshake raises no further "connected" event, so the log is what the test waits
    // on: one line from open() and one from the new reply. Sending before the second line could
    // still use the old keys.
    ASSERT_TRUE(eventually([&] {
        const auto lines = link.book->lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   return line.find("PackageId_Init: Handshake OK") != std::string::npos;
               }) == 2;
    }));
    EXPECT_FALSE(link.packager->guid() == before);
    EXPECT_EQ(link.listener.count("connected"), 1u);
    // New GUID and keys on both sides: the server checks the GUID of what comes.
    expectAlive(link, "after");
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

TEST(PackagerFaults, GapIsFilledThroughResendAndSynchronisation)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    // The first package takes its number but is held back, so the second arrives one id too high.
    // The client must keep it, ask for the missing one and deliver both in order.
    link.server.skipNextPackage();
    link.server.sendData(bytesOf("first"));
    link.server.sendData(bytesOf("second"));
    ASSERT_TRUE(link.listener.waitForPackages(2));
    const auto packages = link.listener.packages();
    EXPECT_EQ(packages[0].content, bytesOf("first"));
    EXPECT_EQ(packages[1].content, bytesOf("second"));
    // One gap costs one request; asking again for the same gap would raise the count.
    EXPECT_EQ(link.server.stats().resendRequests, 1u);
    EXPECT_TRUE(link.book->contains("add_received_package(): Package-ID too high, some packages are missing"));
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

TEST(PackagerFaults, DuplicateIsDropped)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    link.server.sendData(bytesOf("once"));
    ASSERT_TRUE(link.listener.waitForPackages(1));
    link.server.resendLastPackage();
    // A dropped package raises no event, so the log line is the sign that it has been handled.
    ASSERT_TRUE(link.book->waitFor("(duplicate package)"));
    link.server.sendData(bytesOf("next"));
    ASSERT_TRUE(link.listener.waitForPackages(2));
    // Had the duplicate been delivered, it would stand here in place of "next".
    EXPECT_EQ(link.listener.packages()[1].content, bytesOf("next"));
    EXPECT_EQ(link.listener.packageCount(), 2u);
}

TEST(PackagerFaults, ConfirmIdOfUnsentPackagesIsCapped)
{
    LoopbackSessionServer::Options options;
    // With 0 the server sends no confirmations of its own, so both packages are still queued when
    // the false one arrives.
    options.confirmEvery = 0;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    link.packager->sendPackage("one", 3, 0);
    link.packager->sendPackage("two", 3, 0);
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().accepted == 2; }));
    EXPECT_EQ(link.packager->queuedCount(), 2);
    // The client has handed out ids 1 and 2 only. Taking 50 as it stands would count ids 3 to 50
    // as confirmed before they were sent, so it is cut to 2, which empties the queue.
    link.server.sendConfirmBeyond(50);
    ASSERT_TRUE(link.listener.waitForPackages(1));
    EXPECT_EQ(link.packager->LastConfirmedPackageId(), 2);
    EXPECT_EQ(link.packager->queuedCount(), 0);
    EXPECT_TRUE(link.book->contains("ConfirmID above the last ID handed out, ConfirmID=\t50\ttaken as\t2"));
    // Numbering goes on unharmed.
    EXPECT_EQ(link.packager->sendPackage("three", 5, 0), 3);
}

TEST(PackagerFaults, SplitWritesAtEveryByte)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    const Bytes payload = bytesOf("split at every byte of this package");
    // 44 + 4 + 48 bytes on the wire.
    const size_t wireSize = 44 + 4 + (payload.size() + 4 + 15) / 16 * 16;
    // The payload has 35 bytes; with 4 more it is 39, rounded up to 48, so the package takes 96
    // bytes. Cuts from 1 to 95 then part it at each inner position: in the header, at its end, and
    // in the encrypted part.
    for (size_t cut = 1; cut < wireSize; ++cut) {
        link.server.setSplitWrites({cut});
        link.server.sendData(payload);
    }
    // Now many cuts in one package: around the 44-byte header, after the 4 bytes that follow it,
    // and deep in the body. The 6000 bytes become 6064 on the wire, so even the cut at 4000 falls
    // inside.
    link.server.setSplitWrites({1, 4, 5, 43, 44, 45, 48, 1000, 4000});
    const Bytes large(6000, 0x3C);
    link.server.sendData(large);
    // The 95 packages of the loop and the large one make 96, which happens to equal wireSize.
    ASSERT_TRUE(link.listener.waitForPackages(wireSize));
    const auto packages = link.listener.packages();
    // Leaves out the last package, the large one. Delivery keeps the order of sending, so index i
    // belongs to the cut at i + 1.
    for (size_t i = 0; i + 1 < packages.size(); ++i) {
        EXPECT_EQ(packages[i].content, payload) << "cut at " << i + 1;
    }
    EXPECT_EQ(packages.back().content, large);
    EXPECT_TRUE(link.violations().empty()) << link.violations().front();
}

TEST(PackagerFaults, WithheldConfirmationsKeepTheQueue)
{
    LoopbackSessionServer::Options options;
    options.echo = true;
    options.withholdConfirmations = true;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    for (int i = 0; i < 20; ++i) {
        link.packager->sendPackage("held", 4, 0);
    }
    // All 20 echoes are back, so the server has the packages; the queue must still keep them,
    // because only a confirmation releases them.
    ASSERT_TRUE(link.listener.waitForPackages(20));
    EXPECT_EQ(link.packager->LastConfirmedPackageId(), 0);
    EXPECT_EQ(link.packager->queuedCount(), 20);
    link.server.setWithholdConfirmations(false);
    link.packager->sendPackage("released", 8, 0);
    ASSERT_TRUE(link.listener.waitForPackages(21));
    // Confirmations are cumulative: the one that covers package 21 releases the 20 held before it
    // too.
    EXPECT_TRUE(eventually([&] { return link.packager->queuedCount() == 0; }));
    EXPECT_EQ(link.packager->LastConfirmedPackageId(), 21);
}

TEST(PackagerFaults, ConfirmationCadence)
{
    LoopbackSessionServer::Options options;
    // Ten packages at one confirmation for every five make two, after the 5th and the 10th.
    options.confirmEvery = 5;
    LoopbackLink link(options);
    ASSERT_TRUE(link.open());
    for (int i = 0; i < 10; ++i) {
        link.packager->sendPackage("c", 1, 0);
    }
    // Two empty confirmations come back; they raise nothing.
    EXPECT_TRUE(eventually([&] { return link.packager->queuedCount() == 0; }));
    EXPECT_EQ(link.packager->LastConfirmedPackageId(), 10);
    EXPECT_EQ(link.listener.count("received"), 0u);
    // Empty packages take ids as well, so two confirmations leave the server's last id at 2.
    EXPECT_EQ(link.server.stats().lastSent, 2);
}

TEST(PackagerFaults, EmptyConfirmationsAreConfirmedTogetherAfterAWhile)
{
    LoopbackLink link;
    ASSERT_TRUE(link.open());
    // Six packages bring the server's ids to 6 before any confirmation is answered.
    link.server.sendDataTogether(std::vector<Bytes>(6, Bytes(6000, 0x5A)));
    ASSERT_TRUE(link.listener.waitForPackages(6));
    // Past 5000 bytes each: the client confirms each with an empty package.
    ASSERT_TRUE(link.server.waitFor([&] { return link.server.stats().accepted == 6; }));
    // The client's empty packages wait in its queue like others, so the server must confirm them
    // at some point. If each were answered by another empty package, the two ends would go on
    // answering each other without end.
    EXPECT_TRUE(eventually([&] { return link.packager->queuedCount() == 0; }));
    EXPECT_EQ(link.packager->LastConfirmedPackageId(), 6);
    // Not an answer for each of them: that would be package 12.
    EXPECT_LT(link.server.stats().lastSent, 12);
    EXPECT_EQ(link.listener.packageCount(), 6u);
}
