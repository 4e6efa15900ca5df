// The HTTP transporters on their own threads against the session server's
// HTTP side (the relay fixture, a socat echo behind it).

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "ProxyCallback.h"
#include "http_transport_support.h"

using namespace FSpace;
using namespace FSpace::HttpTransportTest;
using FTest::FRecordedEvent;
using Testing::HttpFixture;
using Testing::HttpRelay;

namespace {

using Names = std::vector<std::string>;

// Whether every other thread of this process sleeps (blocked in a wait of
// its own), as /proc shows them.
bool otherThreadsSleep()
{
    // The calling thread is running while it reads /proc, so it has to be left out or the answer
    // would be false each time.
    const std::string own = std::to_string(::gettid());
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        // A state of 0 is passed over in the same way as 'S', so an entry that yields no state
        // does not hold up the caller, which polls this function.
        const char state = Testing::procStatState(task.path().string() + "/stat");
        if (task.path().filename().string() != own && state != 0 && state != 'S') {
            return false;
        }
    }
    // If the task folder cannot be opened the loop has no entries to look at. Returning the error
    // state keeps that from counting as "all asleep".
    return !error;
}

// The check for an empty string is needed because find_first_not_of finds nothing in it and would
// report success. "12" passes, "12a" stops at index 2 and fails.
bool digitsOnly(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The error code of the first error event.
unsigned int firstError(const std::vector<FRecordedEvent>& events)
{
    for (const auto& e : events) {
        if (e.type == EVENT_ERROR) {
            return e.error;
        }
    }
    // A value that is not 0 and stands out in a failure message, so that a run without an error
    // event is not mistaken for an error with code 0.
    return 0xDEADu;
}

// Sizes stay in event order and equal ones are kept, so the result shows how a transfer was cut
// into pieces and not just its sum.
std::vector<unsigned int> sizesOf(const std::vector<FRecordedEvent>& events, uint32_t type)
{
    std::vector<unsigned int> sizes;
    for (const auto& e : events) {
        if (e.type == type) {
            sizes.push_back(e.size);
        }
    }
    return sizes;
}

// Source, code and text must all match within one entry, and the text must match whole. An entry
// with the right code and another message does not count.
bool lastErrorSaid(FLogBook& book, int code, const std::string& text)
{
    for (const auto& error : book.getLastErrors()) {
        if (error->opId == FComTransporterHttp::ErrorSource && error->code == code &&
            std::string(error->text.c_str()) == text) {
            return true;
        }
    }
    return false;
}

// Every query of the stream requests of one kind: parameters in the
// protocol's order, the token as scripted, counters 1, 2, ... in order.
void expectStreamRequests(const std::vector<HttpFixture::Request>& requests, bool chunked, const std::string& token)
{
    // The names are compared as an ordered list, so a missing, additional or moved parameter
    // fails. An empty request list passes through the loop unchecked, which is why callers also
    // check how many requests there were.
    Names names = {"packets", "token", "randomizer", "counter"};
    if (chunked) {
        names.push_back("chunked");
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string& target = requests[i].target;
        EXPECT_EQ(HttpRelay::queryNames(target), names) << target;
        EXPECT_EQ(HttpRelay::queryValue(target, "packets"), "1");
        EXPECT_EQ(HttpRelay::queryValue(target, "token"), token);
        EXPECT_TRUE(digitsOnly(HttpRelay::queryValue(target, "randomizer"))) << target;
        // The first request in the list must carry counter 1, the second 2, and so on. This holds
        // for the requests of one fresh transporter, taken in the order in which the relay
        // recorded them.
        EXPECT_EQ(HttpRelay::queryValue(target, "counter"), std::to_string(i + 1)) << target;
        if (chunked) {
            EXPECT_EQ(HttpRelay::queryValue(target, "chunked"), "1");
        }
    }
}

class RoundTrip : public RelayTest, public ::testing::WithParamInterface<Kind> {};

}  // namespace

// Sends 100000 bytes through the echo and then compares three views of the same transfer: the
// bytes and events on the client, the requests the relay recorded, and the sockets left after the
// disconnect. The polling and chunked kinds share the client side and differ in the requests
// expected of them.
TEST_P(RoundTrip, BytesComeBackAndTheServerSeesTheProtocolsRequests)
{
    const Kind kind = GetParam();
    const bool chunked = isChunked(kind);
    const std::string token = "tok+/en==";
    ASSERT_TRUE(startRelay(isTls(kind)));
    // Set before the connect, which is when the token is fetched. It goes over as hex because the
    // configure string uses '&' and '=' as its own separators, and this token contains '='.
    ASSERT_TRUE(relay.configure("next_token=" + hexOf(token)));
    make(kind);
    ASSERT_TRUE(connected());
    const std::string data = pattern(100000);
    ASSERT_TRUE(sendText(*transporter, data));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, data.size(), 20000));
    // Asking for twice the amount sent makes surplus or repeated bytes show up as a difference.
    EXPECT_EQ(bytesOf(*transporter, 200000), data);
    // One send call is cut into packages: 65280 bytes first, then the remaining 100000 - 65280 =
    // 34720. The relay must see the same cut below, as two chunks or as two POST bodies.
    EXPECT_EQ(sizesOf(recorder.events(), EVENT_TRANSMISSION_SENT), (std::vector<unsigned int>{65280, 34720}));

    const auto tokens = relay.requests("/gettoken/");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].method, "GET");
    EXPECT_EQ(tokens[0].target, chunked ? "/gettoken/?chunked=1" : "/gettoken/");
    // The chunked kinds run a transfer test as part of connecting, which takes two requests. The
    // polling kinds skip it.
    EXPECT_EQ(relay.requests("/transfertest").size(), chunked ? 2u : 0u);

    const auto sends = relay.requests("/send/");
    expectStreamRequests(sends, chunked, token);
    std::string sent;
    if (chunked) {
        // One upload that stays open: a PUT with chunked transfer coding.
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].method, "PUT");
        EXPECT_EQ(sends[0].header("Transfer-Encoding"), "chunked");
        ASSERT_EQ(sends[0].pieces.size(), 2u);
        EXPECT_EQ(sends[0].pieces[0].size(), 65280u);
        EXPECT_EQ(sends[0].pieces[1].size(), 34720u);
        // The transporter is still connected here, so the upload must not have been finished. The
        // check has to stay ahead of the disconnect below.
        EXPECT_FALSE(sends[0].lastChunk);
        sent = sends[0].body;
    } else {
        ASSERT_EQ(sends.size(), 2u);
        for (const auto& send : sends) {
            EXPECT_EQ(send.method, "POST");
            sent += send.body;
        }
        EXPECT_EQ(sends[0].body.size(), 65280u);
        EXPECT_EQ(sends[1].body.size(), 34720u);
    }
    EXPECT_EQ(sent, data);

    const auto receives = relay.requests("/recv/");
    ASSERT_FALSE(receives.empty());
    expectStreamRequests(receives, chunked, token);
    for (const auto& receive : receives) {
        EXPECT_EQ(receive.method, "GET");
    }

    transporter->disconnect();
    ASSERT_TRUE(closed());
    // This list leaves out the sent and received events, although both occurred above. It compares
    // the course of the connection alone, so the number of packages does not matter to it.
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(recorder.callbackTypes(), recorder.types());
    // Nothing of either long request stays open.
    EXPECT_TRUE(waitFor([&] { return establishedTo(relay.port()) == 0; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RoundTrip, ::testing::Values(Kind::Http, Kind::Https, Kind::FastHttp, Kind::FastHttps),
                         [](const auto& info) { return std::string(kindName(info.param)); });

TEST_F(RelayTest, PathPrefixLeadsEveryStreamPath)
{
    ASSERT_TRUE(startRelay(false));
    // One relay serves both kinds in turn and keeps its record, so the first token request below
    // belongs to the polling transporter and the second to the chunked one.
    for (Kind kind : {Kind::Http, Kind::FastHttp}) {
        make(kind, QuietReceiveTimeout, L"abc");
        ASSERT_TRUE(connected());
        ASSERT_TRUE(sendText(*transporter, "prefixed"));
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 8));
        transporter->disconnect();
        ASSERT_TRUE(closed());
        // The recorder outlives the transporter that make() replaces. Without clearing, the eight
        // bytes and the closed event of the first round would satisfy the waits of the second.
        recorder.clear();
    }
    const auto tokens = relay.requests("/gettoken/");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].target, "/abc/gettoken/");
    EXPECT_EQ(tokens[1].target, "/abc/gettoken/?chunked=1");
    for (const char* stream : {"/send/", "/recv/"}) {
        for (const auto& r : relay.requests(stream)) {
            // rfind with position 0 is a test for a prefix: the target has to begin with /abc,
            // then the stream path, then the first parameters.
            EXPECT_EQ(r.target.rfind(std::string("/abc") + stream + "?packets=1&token=", 0), 0u) << r.target;
        }
    }
    // The transfer test carries no prefix.
    for (const auto& r : relay.requests("/transfertest")) {
        EXPECT_EQ(r.target.rfind("/transfertest?test=1&testguid=", 0), 0u) << r.target;
    }
}

TEST_F(RelayTest, CountersGoOnAcrossReconnectsAndStartAgainInAClone)
{
    ASSERT_TRUE(startRelay(false));
    make(Kind::Http);
    // The transporter is made once, outside the loop, so the second round is a reconnect of the
    // same object. Its single send must therefore carry counter 2.
    for (const char* text : {"one", "two"}) {
        ASSERT_TRUE(connected());
        ASSERT_TRUE(sendText(*transporter, text));
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 3));
        transporter->disconnect();
        ASSERT_TRUE(closed());
        recorder.clear();
    }
    // Reads the relay's record afresh on each call, so the same lambda serves before and after the
    // clone has run. The values come in recorded order.
    auto counters = [&](const char* stream) {
        std::vector<int> values;
        for (const auto& r : relay.requests(stream)) {
            values.push_back(std::stoi(HttpRelay::queryValue(r.target, "counter")));
        }
        return values;
    };
    EXPECT_EQ(counters("/send/"), (std::vector<int>{1, 2}));
    // Polls of one transporter go out one after the other, but each on its
    // own connection, so the relay may take them in another order; a poll
    // that the disconnect aborted before it went out leaves its number
    // unused. A counter that started again would show as a repeated number.
    std::vector<int> polls = counters("/recv/");
    std::sort(polls.begin(), polls.end());
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.front(), 1);
    // After sorting, a repeated number stands next to its twin. Polls recorded as 1, 3, 2 become
    // 1, 2, 3 and pass, and a gap such as 1, 3 passes too, while 1, 2, 1 becomes 1, 1, 2 and
    // fails.
    EXPECT_EQ(std::adjacent_find(polls.begin(), polls.end()), polls.end());
    const size_t pollsBefore = polls.size();

    // The clone gets its own recorder, and its events are awaited directly, because connected()
    // and closed() look at the fixture's own transporter and recorder.
    std::unique_ptr<FComTransporter> copy(transporter->clone());
    FTest::FTransporterRecorder copyRecorder;
    copyRecorder.attach(*copy);
    ASSERT_TRUE(copy->connect(L"127.0.0.1", relay.port()));
    ASSERT_TRUE(copyRecorder.waitForType(EVENT_CONNECTED));
    ASSERT_TRUE(sendText(*copy, "three"));
    ASSERT_TRUE(copyRecorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 5));
    copy->disconnect();
    ASSERT_TRUE(copyRecorder.waitForType(EVENT_CLOSED));
    EXPECT_EQ(counters("/send/"), (std::vector<int>{1, 2, 1}));
    // Everything below index pollsBefore came from the first transporter, so this entry is the
    // first poll recorded for the clone. It exists because the five echoed bytes had to arrive
    // through a poll.
    EXPECT_EQ(counters("/recv/")[pollsBefore], 1);
}

TEST_F(RelayTest, EmptyPollsRaiseNothingAndFollowEachOther)
{
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("poll_ms=50"));
    make(Kind::Http);
    ASSERT_TRUE(connected());
    // Nothing is sent, so the echo has nothing to return and each poll ends empty after 50 ms.
    // Four answered polls with status 200 show that an empty answer leads to the next poll instead
    // of ending the stream.
    ASSERT_TRUE(relay.fixture().waitFor([](const std::vector<HttpFixture::Request>& requests) {
        int done = 0;
        for (const auto& r : requests) {
            done += r.target.rfind("/recv/", 0) == 0 && r.done && r.status == 200;
        }
        return done >= 4;
    }));
    EXPECT_EQ(recorder.count(EVENT_TRANSMISSION_RECEIVED), 0u);
    EXPECT_EQ(transporter->ReceiveQueueSize(), 0);
}

struct TokenCase {
    const char* name;
    std::string body;
    bool connects;
    // The token as it must appear in the request targets. It is left empty where connects is
    // false, since no stream request is made then.
    std::string inUrl;
};

// Kinds apart: two sessions under one token would share the relay's record.
class Tokens : public RelayTest, public ::testing::WithParamInterface<std::tuple<TokenCase, Kind>> {};

// A refused token must stop the connect before any stream request goes out. An accepted one must
// turn up unchanged in the targets of both streams, and the echo must work with it.
TEST_P(Tokens, AreUsedAsTheyStandOrRefused)
{
    const TokenCase& c = std::get<0>(GetParam());
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("next_token=" + hexOf(c.body)));
    make(std::get<1>(GetParam()));
    if (!c.connects) {
        // connect() returns true even here, because it just starts the attempt. The refusal
        // arrives later as an event.
        ASSERT_TRUE(transporter->connect(L"127.0.0.1", relay.port()));
        ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
        ASSERT_TRUE(waitFor([&] { return transporter->isDisconnected(); }));
        EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECT_FAILED}));
        EXPECT_EQ(recorder.events().back().error, 1u);
        EXPECT_TRUE(lastErrorSaid(*book, 1, "invalid token"));
        EXPECT_TRUE(relay.requests("/send/").empty());
        EXPECT_TRUE(relay.requests("/recv/").empty());
        return;
    }
    ASSERT_TRUE(connected());
    ASSERT_TRUE(sendText(*transporter, "abc"));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 3));
    EXPECT_EQ(bytesOf(*transporter, 10), "abc");
    for (const char* stream : {"/send/", "/recv/"}) {
        const auto requests = relay.requests(stream);
        ASSERT_FALSE(requests.empty());
        for (const auto& r : requests) {
            // The neighbouring parameters are part of the search so that the whole value is
            // compared. The empty token must read "&token=&randomizer=", and the one with a zero
            // byte "&token=ab&randomizer=", without the bytes after the zero.
            EXPECT_NE(r.target.find("&token=" + c.inUrl + "&randomizer="), std::string::npos) << r.target;
        }
    }
}

// Ten answers times two kinds give twenty tests. The answer with the zero byte needs its length of
// 5 spelled out, as a string built from the bare literal would end at "ab" and test nothing
// special.
INSTANTIATE_TEST_SUITE_P(
    Answers, Tokens,
    ::testing::Combine(
        ::testing::Values(TokenCase{"Empty", "", true, ""}, TokenCase{"UpToZeroByte", std::string("ab\0cd", 5), true, "ab"},
                      TokenCase{"Base64", "Zm9v+YmFy/w==", true, "Zm9v+YmFy/w=="},
                      TokenCase{"Blank", "ab cd", false, ""}, TokenCase{"Hash", "ab#cd", false, ""},
                      TokenCase{"Ampersand", "AbC&dEf", false, ""}, TokenCase{"Percent", "ab%41", false, ""},
                      TokenCase{"Quote", "ab'cd", false, ""},
                      TokenCase{"LineFeed", "ab\ncd", false, ""}, TokenCase{"TooLong", std::string(1025, 't'), false, ""}),
                       ::testing::Values(Kind::Http, Kind::FastHttp)),
    [](const auto& info) {
        // Both parts are needed for a unique test name, for example BlankHttp and BlankFastHttp.
        return std::string(std::get<0>(info.param).name) + kindName(std::get<1>(info.param));
    });

TEST_F(RelayTest, TokenRequestRefusedFailsTheConnectWithItsStatus)
{
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("token_status=503"));
    for (Kind kind : {Kind::Http, Kind::FastHttp}) {
        make(kind);
        ASSERT_TRUE(transporter->connect(L"127.0.0.1", relay.port()));
        ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
        ASSERT_TRUE(waitFor([&] { return transporter->isDisconnected(); }));
        EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECT_FAILED}));
        // The HTTP status itself is the error code of the event, unlike a token that arrives but
        // is rejected, which is reported with code 1.
        EXPECT_EQ(recorder.events().back().error, 503u);
        recorder.clear();
    }
}

TEST_F(RelayTest, RefusedSendIsASendErrorWithTheStatus)
{
    ASSERT_TRUE(startRelay(false));
    make(Kind::Http);
    ASSERT_TRUE(connected());
    // The status is changed after the connection stands, so the failure belongs to this send and
    // not to the connect.
    ASSERT_TRUE(relay.configure("send_status=500"));
    ASSERT_TRUE(sendText(*transporter, "refused"));
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_ERROR, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(firstError(recorder.events()), 500u);
    EXPECT_TRUE(book->contains("TransporterHttp: Unknown HTTP status code:\t500"));
}

// The session server refusing a poll ends the connection (the aggregator
// then starts over with a new token) instead of leaving it without receiver.
TEST_F(RelayTest, RefusedPollIsAReceiveErrorWithTheStatus)
{
    ASSERT_TRUE(startRelay(false));
    make(Kind::Http);
    ASSERT_TRUE(connected());
    // The shortened poll time lets the transporter come to its refused poll soon.
    ASSERT_TRUE(relay.configure("recv_status=500&poll_ms=100"));
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_ERROR, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(firstError(recorder.events()), 500u);
    EXPECT_TRUE(lastErrorSaid(*book, 500, "Unexpected HTTP status code: 500"));
    EXPECT_TRUE(book->contains("Unexpected HTTP status code: 500"));
}

// The provider reports a refused download as a failed transfer.
TEST_F(RelayTest, RefusedChunkedReceiveIsAReceiveError)
{
    ASSERT_TRUE(startRelay(false));
    make(Kind::FastHttp);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(relay.configure("recv_status=500&idle_ms=100"));
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_ERROR, EVENT_CLOSING, EVENT_CLOSED}));
    // The event carries the provider's transfer error and not the status 500, which is the
    // difference from the polling kind in the test above.
    EXPECT_EQ(firstError(recorder.events()), static_cast<unsigned int>(FComHttpErrorTransfer));
}

TEST_F(RelayTest, ByteServerClosingEndsTheConnection)
{
    ASSERT_TRUE(startRelay(false));
    FTest::FTestListener byteServer;
    ASSERT_TRUE(byteServer.ok());
    // Points the relay at a listener owned by the test instead of the echo, so that the test can
    // close the far end itself.
    ASSERT_TRUE(relay.configure("target=" + std::to_string(byteServer.port())));
    make(Kind::Http);
    ASSERT_TRUE(connected());
    // The relay's connection to the listener must exist before it can be closed by its index, 0
    // being the first one.
    ASSERT_TRUE(byteServer.waitForConnections(1));
    byteServer.closeConnection(0);
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_ERROR, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(firstError(recorder.events()), 410u);
}

// ---------------------------------------------------------------------------
// Watchdog

class ChunkedSilence : public RelayTest, public ::testing::WithParamInterface<Kind> {};

// Nothing is sent, so no echoed byte arrives and the watchdog has to end the connection by itself.
// The order of events matters: the error must come after the connected event and before the
// closing one.
TEST_P(ChunkedSilence, EndsWithReceiveTimeout)
{
    ASSERT_TRUE(startRelay(isTls(GetParam())));
    ASSERT_TRUE(relay.configure("idle_ms=200"));
    // Whole calendar seconds: with 1 s the watchdog, started before the
    // connected event, could fire before it; 2 s take at least one second.
    make(GetParam(), 2);
    // Only the events are awaited: the time-out may end the connection
    // before connected() would look at it.
    ASSERT_TRUE(transporter->connect(L"127.0.0.1", relay.port()));
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_ERROR, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(firstError(recorder.events()), 667u);
    EXPECT_TRUE(lastErrorSaid(*book, 667, "Receive timeout"));
    EXPECT_TRUE(book->contains("thread_watchdog: verifyConnection detected broken connection\t667"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChunkedSilence, ::testing::Values(Kind::FastHttp, Kind::FastHttps),
                         [](const auto& info) { return std::string(kindName(info.param)); });

TEST_F(RelayTest, ChunkedTrafficKeepsTheWatchdogQuiet)
{
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure("idle_ms=200"));
    // The watchdog counts whole calendar seconds, so 1 s could pass in a
    // few milliseconds; 2 s never pass within 300 ms.
    make(Kind::FastHttp, 2);
    ASSERT_TRUE(connected());
    // Bytes every 300 ms for two receive time-outs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Counts over the whole test, because waitForTotal compares with the sum of all bytes received
    // so far: 4, then 8, then 12. Waiting for the new sum in each round proves that fresh bytes
    // arrived before the pause.
    unsigned long long total = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(sendText(*transporter, "ping"));
        total += 4;
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, total));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(transporter->isConnected());
    EXPECT_EQ(recorder.count(EVENT_ERROR), 0u);
}

// Runs a polling transporter with a receive time-out of 1 s through 2 s of silence, then stops its
// watchdog by hand. The connection must survive both, since silence is normal between polls.
TEST_F(RelayTest, PollingWatchdogNeverTimesOutAndStopsAtOnce)
{
    FTest::FCapturedSystemLog systemLog;
    LogSwitches::setDebugLogEnabled(true);
    // Switches the debug log off again on each way out of the test, including the early return of
    // a failed ASSERT.
    struct Restore {
        ~Restore() { LogSwitches::setDebugLogEnabled(false); }
    } restore;
    ASSERT_TRUE(startRelay(false));
    make(Kind::Http, 1);
    ASSERT_TRUE(connected());
    // False because the connect has already started a watchdog; a second one is not started beside
    // it.
    EXPECT_FALSE(transporter->startConnectionWatchDog());
    ASSERT_TRUE(book->waitFor("thread_watchdog started"));
    // Two receive time-outs without a byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(transporter->isConnected());
    EXPECT_EQ(recorder.count(EVENT_ERROR), 0u);
    char line[64];
    // The log line names the object by the address of its FComTransporter base. The cast matters
    // because the address of a base part can differ from that of the whole object.
    std::snprintf(line, sizeof(line), "Connection watchdog (%lx) returns: 0",
                  reinterpret_cast<unsigned long>(static_cast<FComTransporter*>(transporter.get())));
    // Looking for the line before the stop as well shows that the watchdog was still running until
    // then, so the line found afterwards is the result of the stop.
    EXPECT_FALSE(systemLog.book().contains(line));
    transporter->stopConnectionWatchDog();
    EXPECT_TRUE(systemLog.book().waitFor(line, 1000));
    EXPECT_TRUE(transporter->isConnected());
    transporter->disconnect();
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.count(EVENT_ERROR), 0u);
}

// ---------------------------------------------------------------------------
// Disconnect while a request is outstanding

struct PendingCase {
    const char* name;
    Kind kind;
    // Applied after startRelay and so replaces its short delays. It holds the request under test
    // for 60 s.
    const char* config;
    const char* pending;  // path suffix of the outstanding request
    bool connected;       // the connect has completed before the disconnect
    // True where the outstanding request comes about through sending data; the other cases need
    // just the connect or an idle connection.
    bool sends;
};

class Pending : public RelayTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(Pending, DisconnectEndsItAtOnceWithClosingAndClosedOnly)
{
    const PendingCase& c = GetParam();
    // With each of these limits and the receive time-out at 60 s, a connection that is down within
    // 2 s was ended by the disconnect and not by a time-out.
    FComHttpTransportTiming slow = fastHttpTiming();
    slow.tokenTimeoutSec = slow.tokenTimeoutHttpsSec = 60;
    slow.sendTimeoutSec = 60;
    slow.transferTestReceiveTimeoutSec = 60;
    // Hides the fixture's member of the same name. It saves the short values the fixture had set
    // and puts them back when the test body ends.
    ScopedHttpTiming timing(slow);
    ASSERT_TRUE(startRelay(false));
    ASSERT_TRUE(relay.configure(c.config));
    make(c.kind, 60);
    if (c.connected) {
        ASSERT_TRUE(connected());
    } else {
        // The held request is part of the connect here, so waiting for the connected event as
        // connected() does would not succeed.
        ASSERT_TRUE(transporter->connect(L"127.0.0.1", relay.port()));
    }
    if (c.sends) {
        ASSERT_TRUE(sendText(*transporter, "stuck"));
    }
    const std::string suffix = c.pending;
    ASSERT_TRUE(relay.fixture().waitFor([&](const std::vector<HttpFixture::Request>& requests) {
        for (const auto& r : requests) {
            const std::string path = r.target.substr(0, r.target.find('?'));
            // Compares the end of the path after the query has been cut off: "/recv/?packets=1"
            // becomes "/recv/". The size check must come first, since the unsigned subtraction
            // would wrap for a path shorter than the suffix.
            if (!r.done && path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        }
        return false;
    }));
    // The request has settled into its wait once its thread sleeps.
    EXPECT_TRUE(Testing::waitUntil(otherThreadsSleep, 30000, 1));
    // Marks where the events before the disconnect end. What follows must be the closing and
    // closed events alone, so a late error, a connect failure or a received package shows up in
    // the comparison.
    const size_t before = recorder.events().size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(transporter->disconnect());
    EXPECT_TRUE(waitFor([&] { return transporter->isDisconnected(); }, 2000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(closed());
    // Nothing more arrives later either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto events = recorder.events();
    Codes after;
    for (size_t i = before; i < events.size(); ++i) {
        after.push_back(events[i].type);
    }
    EXPECT_EQ(after, (Codes{EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(recorder.callbackTypes(true), recorder.types(true));
    EXPECT_TRUE(waitFor([&] { return establishedTo(relay.port()) == 0; }, 5000));
}

// The first three rows hold a request of a standing connection, the last three one of the connect
// itself. The Send row lengthens the polls too, so that the receiving thread also stays in its
// wait while the test looks for sleeping threads.
INSTANTIATE_TEST_SUITE_P(
    Requests, Pending,
    ::testing::Values(PendingCase{"LongPoll", Kind::Http, "poll_ms=60000", "/recv/", true, false},
                      PendingCase{"ChunkedReceive", Kind::FastHttp, "idle_ms=60000", "/recv/", true, false},
                      PendingCase{"Send", Kind::Http, "send_delay_ms=60000&poll_ms=60000", "/send/", true, true},
                      PendingCase{"Token", Kind::Http, "token_delay_ms=60000", "/gettoken/", false, false},
                      PendingCase{"ChunkedToken", Kind::FastHttp, "token_delay_ms=60000", "/gettoken/", false, false},
                      PendingCase{"TransferTest", Kind::FastHttp, "mode=buffering&hold_ms=60000", "/transfertest", false,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Secrets

TEST_F(RelayTest, TheTokenReachesTheLogsOnlyMasked)
{
    FTest::FCapturedSystemLog systemLog;
    LogSwitches::setDebugLogEnabled(true);
    struct Restore {
        ~Restore() { LogSwitches::setDebugLogEnabled(false); }
    } restore;
    const std::string token = "S3cr3tT0k3n+/w==";
    ASSERT_TRUE(startRelay(false));
    for (Kind kind : {Kind::Http, Kind::FastHttp}) {
        // Each kind gets its own token, and both begin with "S3cr3t", so one search for that piece
        // finds either of them in the lines below.
        ASSERT_TRUE(relay.configure("next_token=" + hexOf(kind == Kind::Http ? token : "S3cr3tFa5t+/w==")));
        make(kind);
        ASSERT_TRUE(connected());
        ASSERT_TRUE(sendText(*transporter, "payload"));
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 7));
        transporter->disconnect();
        ASSERT_TRUE(closed());
        recorder.clear();
    }
    // The server did get it.
    ASSERT_FALSE(relay.requests("/send/").empty());
    // The polling kind ran first, so the first recorded send carries its token. This shows that
    // masking the logs has not changed what goes to the server.
    EXPECT_EQ(HttpRelay::queryValue(relay.requests("/send/")[0].target, "token"), token);

    // The transporter's logbook and the system log are searched together. Both rounds wrote to the
    // same book, because make() attaches the fixture's one each time.
    std::vector<std::string> lines = book->lines();
    const auto more = systemLog.book().lines();
    lines.insert(lines.end(), more.begin(), more.end());
    size_t masked = 0;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
        masked += line.find("token=***") != std::string::npos;
    }
    // Two labels belong to the polling kind and two to the chunked one. Each must be seen at least
    // once, or the check on its lines would pass without having looked at any. "Send URL" does not
    // match "Chunked send URL:", as the search is case-sensitive.
    for (const char* label : {"Send URL", "Receive URL", "Chunked send URL:", "Chunked Recv URL: "}) {
        bool seen = false;
        for (const auto& line : lines) {
            if (line.find(label) != std::string::npos) {
                seen = true;
                // With the next parameter following directly, the mask is shown to cover the whole
                // value and to leave the rest of the URL readable.
                EXPECT_NE(line.find("token=***&randomizer="), std::string::npos) << line;
            }
        }
        EXPECT_TRUE(seen) << label;
    }
    EXPECT_GT(masked, 4u);
}

// ---------------------------------------------------------------------------
// An authenticating proxy (tinyproxy) in front of the relay

namespace {

// Plays the session bridge: asked for data, it installs working proxy
// credentials and clears the cancel flag.
class CredentialSupplier : public FComTransporterEventInterfaceHandler {
public:
    CredentialSupplier(Testing::ProxyCallback& callback, unsigned short proxyPort, bool supplies)
        : m_callback(callback), m_port(proxyPort), m_supplies(supplies)
    {
    }
    // When it supplies nothing it leaves cancel as it came in, and the request then fails with
    // 407. The credentials have to be installed before this returns, because the transporter
    // repeats the request afterwards.
    void onTransporterRequiresData(FComTransporter*, int requirement, bool& cancel) override
    {
        ++asked;
        lastRequirement = requirement;
        if (m_supplies) {
            m_callback.install(Testing::ProxyCallback::fixedProxy(L"127.0.0.1", m_port, L"kalmo", L"s3cret"));
            cancel = false;
        }
    }
    // Atomic because the test thread reads the counters while the transporter, working on its own
    // threads, may be calling the handler.
    std::atomic<int> asked{0};
    std::atomic<int> lastRequirement{0};

private:
    Testing::ProxyCallback& m_callback;
    unsigned short m_port;
    bool m_supplies;
};

// Counts matches that do not overlap, going on behind each one: "aa" is found twice in "aaaa", at
// 0 and 2. The piece must not be empty, because the search would then stay in place.
size_t occurrences(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

struct ProxiedTest : RelayTest {
    void SetUp() override
    {
        RelayTest::SetUp();
        ASSERT_TRUE(proxy.start("kalmo", "s3cret"));
        // The password source refuses, so working credentials can come just from the proxy
        // settings, set either by the test or by a handler.
        callback.setPasswordSource(Testing::ProxyCallback::refusing());
    }
    // The members of this class are destroyed before those of RelayTest, which owns the
    // transporter. Dropping it here ends its work while the proxy and the callback still exist.
    void TearDown() override { transporter.reset(); }
    // A null password leaves out the user name too, so the proxy meets a request without
    // credentials. Calling it again replaces the settings, also under a connected transporter.
    void useCredentials(const wchar_t* password)
    {
        callback.install(Testing::ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port(), password ? L"kalmo" : nullptr,
                                                            password));
    }

    Testing::TinyProxy proxy;
    Testing::ProxyCallback callback;
};

}  // namespace

TEST_F(ProxiedTest, TokenRequestIsRepeatedOnceAHandlerSuppliesCredentials)
{
    ASSERT_TRUE(startRelay(false));
    useCredentials(nullptr);
    CredentialSupplier supplier(callback, proxy.port(), true);
    make(Kind::Http);
    transporter->registerEventHandler(&supplier);
    ASSERT_TRUE(connected());
    EXPECT_EQ(supplier.asked.load(), 1);
    EXPECT_EQ(supplier.lastRequirement.load(), 7);
    EXPECT_EQ(recorder.count(EVENT_REQUIRES_DATA), 1u);
    ASSERT_TRUE(sendText(*transporter, "through the proxy"));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 17));
    EXPECT_EQ(bytesOf(*transporter, 100), "through the proxy");
    EXPECT_TRUE(book->contains("HTTP proxy authentication required"));
    // Refused once, then let through.
    EXPECT_EQ(occurrences(proxy.log(), "/gettoken/ HTTP"), 2u);
    EXPECT_EQ(relay.requests("/gettoken/").size(), 1u);
    // The handler is a local object and the transporter lives until TearDown, so it has to be
    // taken out before it goes out of scope.
    transporter->unregisterEventHandler(&supplier);
}

TEST_F(ProxiedTest, NobodySupplyingCredentialsFailsTheConnectWith407)
{
    ASSERT_TRUE(startRelay(false));
    useCredentials(nullptr);
    CredentialSupplier silent(callback, proxy.port(), false);
    make(Kind::Http);
    transporter->registerEventHandler(&silent);
    ASSERT_TRUE(transporter->connect(L"127.0.0.1", relay.port()));
    ASSERT_TRUE(recorder.waitForType(EVENT_CONNECT_FAILED));
    ASSERT_TRUE(waitFor([&] { return transporter->isDisconnected(); }));
    // The request for data must lie between connecting and the failure: the handlers were asked,
    // none cleared the cancel flag, and the connect was given up with no error or closing event.
    EXPECT_EQ(recorder.types(), (Codes{EVENT_CONNECTING, EVENT_REQUIRES_DATA, EVENT_CONNECT_FAILED}));
    EXPECT_EQ(recorder.events().back().error, 407u);
    EXPECT_EQ(silent.asked.load(), 1);
    EXPECT_TRUE(lastErrorSaid(*book, 407, "Proxy authentication canceled by user"));
    EXPECT_TRUE(relay.requests("/gettoken/").empty());
    transporter->unregisterEventHandler(&silent);
}

TEST_F(ProxiedTest, PollRepeatsTheSameRequestAfterCredentialsChange)
{
    ASSERT_TRUE(startRelay(false));
    useCredentials(L"s3cret");
    CredentialSupplier supplier(callback, proxy.port(), true);
    make(Kind::Http);
    transporter->registerEventHandler(&supplier);
    ASSERT_TRUE(connected());
    // The connect succeeded with the saved credentials, so the question counted further down can
    // be put down to a poll.
    EXPECT_EQ(supplier.asked.load(), 0);
    // The saved credentials are gone: the next poll meets 407.
    useCredentials(nullptr);
    ASSERT_TRUE(waitFor([&] { return supplier.asked.load() >= 1; }));
    ASSERT_TRUE(sendText(*transporter, "after 407"));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 9));
    EXPECT_EQ(bytesOf(*transporter, 100), "after 407");
    EXPECT_TRUE(transporter->isConnected());
    EXPECT_EQ(recorder.count(EVENT_ERROR), 0u);

    // The identical poll, counter and randomizer included, went out twice.
    const std::string log = proxy.log();
    size_t repeated = 0;
    for (const auto& poll : relay.requests("/recv/")) {
        // The refused attempt reaches the proxy's log but not the relay, so a repeated poll stands
        // twice in the log and once in the relay's record. The " HTTP" after the target closes off
        // the counter, as counter=1 would otherwise also fit the start of counter=10.
        repeated += occurrences(log, poll.target + " HTTP") == 2;
    }
    EXPECT_EQ(repeated, 1u);
    transporter->unregisterEventHandler(&supplier);
}

namespace {

// A server that asks for proxy credentials itself, until a handler has
// supplied them.
class RelayUnlocker : public FComTransporterEventInterfaceHandler {
public:
    explicit RelayUnlocker(Testing::HttpRelay& relay) : m_relay(relay) {}
    void onTransporterRequiresData(FComTransporter*, int, bool& cancel) override
    {
        ++asked;
        // Lifts the refusal on the relay before the send is repeated. If the relay cannot be
        // changed, cancel becomes true and the send ends with its 407 instead of being tried
        // again.
        cancel = !m_relay.configure("send_status=0");
    }
    std::atomic<int> asked{0};

private:
    Testing::HttpRelay& m_relay;
};

}  // namespace

TEST_F(RelayTest, SendRepeatsTheSameRequestAfterA407)
{
    ASSERT_TRUE(startRelay(false));
    RelayUnlocker unlocker(relay);
    make(Kind::Http);
    transporter->registerEventHandler(&unlocker);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(relay.configure("send_status=407"));
    ASSERT_TRUE(sendText(*transporter, "twice"));
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 5));
    // The relay hands the bytes to the receive poll before it answers the send, so the
    // send's completion can come after the bytes have arrived.
    ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_SENT, 5));
    EXPECT_EQ(bytesOf(*transporter, 100), "twice");
    EXPECT_EQ(unlocker.asked.load(), 1);
    // The relay notes an answer once it has written it, so the client may have it first.
    ASSERT_TRUE(relay.fixture().waitFor([](const std::vector<HttpFixture::Request>& requests) {
        int done = 0;
        for (const auto& r : requests) {
            done += r.target.rfind("/send/", 0) == 0 && r.done;
        }
        return done >= 2;
    }));
    const auto sends = relay.requests("/send/");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].status, 407);
    EXPECT_EQ(sends[1].status, 200);
    // Equal targets mean that the repeat used the same counter and randomizer. It is the same
    // request once more and not a new one, so the server can see where it belongs in the stream.
    EXPECT_EQ(sends[0].target, sends[1].target);
    EXPECT_EQ(sends[0].body, "twice");
    EXPECT_EQ(sends[1].body, "twice");
    // Two requests went out but a single sent event is raised, so the five bytes are counted once.
    EXPECT_EQ(sizesOf(recorder.events(), EVENT_TRANSMISSION_SENT), (std::vector<unsigned int>{5}));
    transporter->unregisterEventHandler(&unlocker);
}

// The counterpart of the test above, with no handler registered. The request for data is still
// raised, stays unanswered, and the 407 then becomes an error that closes the connection.
TEST_F(RelayTest, SendWithout407AnswerEndsWithSendError407)
{
    ASSERT_TRUE(startRelay(false));
    make(Kind::Http);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(relay.configure("send_status=407"));
    ASSERT_TRUE(sendText(*transporter, "refused"));
    ASSERT_TRUE(closed());
    EXPECT_EQ(recorder.types(),
              (Codes{EVENT_CONNECTING, EVENT_CONNECTED, EVENT_REQUIRES_DATA, EVENT_ERROR, EVENT_CLOSING, EVENT_CLOSED}));
    EXPECT_EQ(firstError(recorder.events()), 407u);
    EXPECT_TRUE(lastErrorSaid(*book, 407, "Proxy authentication canceled by user"));
}

// ---------------------------------------------------------------------------
// Time-outs as shipped

TEST_F(RelayTest, EachRequestCarriesItsShippedTimeOut)
{
    // Default values replace the short ones of the fixture for this test. The time-outs are read
    // from the log lines and not waited for, so the long values cost no time.
    ScopedHttpTiming shipped{FComHttpTransportTiming()};
    struct Case {
        Kind kind;
        const char* token;
        unsigned int tokenTimeout;
    };
    for (const Case& c : {Case{Kind::Http, "/gettoken/", 8}, Case{Kind::Https, "/gettoken/", 2},
                          Case{Kind::FastHttp, "/gettoken/?chunked=1", 8}, Case{Kind::FastHttps, "/gettoken/?chunked=1", 8}}) {
        // Whether the relay speaks TLS is decided when it starts, so it is started and stopped
        // again for each kind.
        ASSERT_TRUE(startRelay(isTls(c.kind)));
        // A fresh book for each kind keeps timeoutOf, which takes the first matching line, from
        // finding one of an earlier round.
        book = FRef<FTest::FTestLogBook>(new FTest::FTestLogBook);
        make(c.kind, 21);
        ASSERT_TRUE(connected());
        ASSERT_TRUE(sendText(*transporter, "timed"));
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, 5));
        const std::string url = relay.fixture().url("");
        auto timeoutOf = [&](const std::string& path) {
            for (const auto& line : book->lines()) {
                const std::string mark = url + path;
                const size_t at = line.find(mark);
                const size_t value = line.find("curl time_out value\t");
                if (at != std::string::npos && value != std::string::npos) {
                    // The label including its tab is 20 characters long, so the number starts 20
                    // behind the match, and stoi stops at the first character that is not a digit.
                    // Without a matching line the result is -1, which equals none of the expected
                    // values.
                    return std::stoi(line.substr(value + 20));
                }
            }
            return -1;
        };
        EXPECT_EQ(timeoutOf(c.token), static_cast<int>(c.tokenTimeout)) << kindName(c.kind);
        if (!isChunked(c.kind)) {
            EXPECT_EQ(timeoutOf("/send/"), 16) << kindName(c.kind);
            // The poll's limit is the receive time-out given to make() above, 21 s, while the
            // limit of the send comes from the shipped timing.
            EXPECT_EQ(timeoutOf("/recv/"), 21) << kindName(c.kind);
        }
        transporter->disconnect();
        ASSERT_TRUE(closed());
        // The transporter goes before the relay stops, so no client is left when the next kind
        // starts the relay anew.
        transporter.reset();
        recorder.clear();
        relay.stop();
    }
}
