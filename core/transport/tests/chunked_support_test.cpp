// The chunked transfer test run on the test's thread against the relay's
// transfer-test resource, with its answer scripted piece by piece.

#include "http_transport_support.h"

using namespace FSpace;
using namespace FSpace::HttpTransportTest;
using Testing::HttpFixture;
using Testing::HttpRelay;

namespace {

using V = FComHttpRequest::VersionType;

// Runs testSupportedByKmoServer() on the calling thread and checks its verdict, the requests that
// reached the relay and the lines it logged. The fixture starts the relay and aims the transporter
// at its port; tests that need another answer script it through configure() before the call. One
// run uploads sixteen bytes with mode=send and, if that succeeds, fetches the answer with
// mode=recv under the same testguid. A failed status ends the run without a verdict line, while
// received bytes that are judged wrong still log a verdict of false.
struct SupportTest : ::testing::Test {
    void SetUp() override
    {
        startCurlOnce();
        LogSwitches::setDebugLogEnabled(true);
        // The relay must be running before aim() reads its port. A failed ASSERT leaves SetUp at
        // once, and googletest then skips the test body.
        ASSERT_TRUE(relay.start(false));
        ASSERT_TRUE(relay.configure("keep_open_ms=3000&hold_ms=2000"));
        transporter.attachLogBook(FRef<FLogBook>(book));
        transporter.aim(L"127.0.0.1", relay.port());
    }
    // The switch is static and outlives the fixture, so it is turned off here. TearDown also runs
    // after a failed SetUp.
    void TearDown() override { LogSwitches::setDebugLogEnabled(false); }

    std::string id() { return transporter.LogId().c_str(); }
    // Matches the transporter's own LogId and a tab before the text, so a line that another
    // transporter wrote to the same book does not count.
    bool logged(const std::string& text) { return book->contains(id() + "\t" + text); }

    // Members are destroyed in reverse order: the transporter goes first, while the relay, the
    // captured log and the timing overrides still exist.
    FTest::FScopedTransportTiming timing{FTest::FFastTransportTiming()};
    ScopedHttpTiming httpTiming{fastHttpTiming()};
    FTest::FCapturedSystemLog systemLog;
    HttpRelay relay;
    FRef<FTest::FTestLogBook> book{new FTest::FTestLogBook};
    // The prefix never reaches the transfer test.
    Aimed<FComTransporterChunkedHttp> transporter{FRef<FComHttpBase>(), L"prefix", nullptr, V::VersionDefault, 25};
};

struct AnswerCase {
    const char* name;
    std::string config;
    bool supported;
    // Bytes that come with the first answer are not counted, so pieces of 5, 5 and 6 give 2.
    int receiveSteps;       // further receiveChunk steps that brought bytes
    // Empty does not imply success: OtherBytes delivers the right count of 16 with a wrong last
    // byte, so only the verdict line is expected.
    std::string failure;    // the "expected bytes" line, or empty
};

class ScriptedAnswer : public SupportTest, public ::testing::WithParamInterface<AnswerCase> {};

}  // namespace

TEST_P(ScriptedAnswer, GivesTheVerdict)
{
    const AnswerCase& c = GetParam();
    if (!c.config.empty()) {
        ASSERT_TRUE(relay.configure(c.config));
    }
    EXPECT_EQ(transporter.testSupportedByKmoServer(), c.supported);

    int steps = 0;
    for (const auto& line : systemLog.book().lines()) {
        // Each matching line adds 1. The comma in the second pattern excludes steps that brought 0
        // bytes without excluding a count such as 10.
        steps += line.find("recv chunked test received: ") != std::string::npos &&
                 line.find("recv chunked test received: 0,") == std::string::npos;
    }
    EXPECT_EQ(steps, c.receiveSteps);
    if (!c.failure.empty()) {
        EXPECT_TRUE(logged(c.failure)) << c.failure;
        EXPECT_FALSE(logged("Chunked transfer supported:\ttrue "));
    }
    EXPECT_TRUE(logged(std::string("Chunked transfer supported:\t") + (c.supported ? "true " : "false ")));

    // Both halves under one new id, without prefix, token or counter.
    const auto requests = relay.requests("/transfertest");
    // Exactly two, because the checks below index both; a failed verdict on the received bytes
    // must not trigger a retry.
    ASSERT_EQ(requests.size(), 2u);
    const std::string guid = HttpRelay::queryValue(requests[0].target, "testguid");
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_EQ(requests[0].target, "/transfertest?test=1&testguid=" + guid + "&mode=send");
    EXPECT_EQ(requests[1].target, "/transfertest?test=1&testguid=" + guid + "&mode=recv");
    // The test bytes go as one chunk that ends the upload.
    EXPECT_EQ(requests[0].header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(requests[0].pieces, (std::vector<std::string>{"ABCDEFGHIJKLMNOP"}));
    EXPECT_TRUE(requests[0].lastChunk);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_TRUE(logged("Sending chunked test: \t" + requests[0].target));
    EXPECT_TRUE(logged("Sending chunked recv test: \t" + requests[1].target));
    // The download is closed before the test returns, whatever the answer.
    EXPECT_TRUE(waitFor([&] { return establishedTo(relay.port()) == 0; }, 2000));
}

// Letter case is ignored, but the count must be exactly 16 when the bytes are judged.
// SeventeenAtOnce fails because all 17 arrive together, while SixteenThenMore passes because the
// first 16 settle the verdict before the other 3 follow 150 ms later. FarTooMuch shows that the
// failure line reports the full count of 100 but quotes only the first 33 bytes.
INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptedAnswer,
    ::testing::Values(
        AnswerCase{"OnePiece", "", true, 0, ""},
        AnswerCase{"ThreePieces", "transfer_pieces=5,5,6&transfer_piece_ms=150", true, 2, ""},
        AnswerCase{"LowerCase", "transfer_body=" + hexOf("abcdefghijklmnop"), true, 0, ""},
        AnswerCase{"MixedCase", "transfer_body=" + hexOf("aBcDeFgHiJkLmNoP"), true, 0, ""},
        AnswerCase{"SeventeenAtOnce", "transfer_body=" + hexOf("ABCDEFGHIJKLMNOPQ"), false, 0,
                   "recv chunked test failed, expected bytes: \t16\t received bytes: \t17\t \tABCDEFGHIJKLMNOPQ ... "},
        AnswerCase{"SixteenThenMore", "transfer_body=" + hexOf("ABCDEFGHIJKLMNOPQRS") + "&transfer_pieces=16,3&transfer_piece_ms=150",
                   true, 0, ""},
        AnswerCase{"EndsAfterTen", "transfer_body=" + hexOf("ABCDEFGHIJ") + "&transfer_end=1", false, 0,
                   "recv chunked test failed, expected bytes: \t16\t received bytes: \t10\t \tABCDEFGHIJ ... "},
        AnswerCase{"OtherBytes", "transfer_body=" + hexOf("ABCDEFGHIJKLMNO!"), false, 0, ""},
        AnswerCase{"Nothing", "transfer_body=&transfer_end=1", false, 0,
                   "recv chunked test failed, expected bytes: \t16\t received bytes: \t0\t \t ... "},
        AnswerCase{"FarTooMuch", "transfer_body=" + hexOf(std::string(100, 'A')), false, 0,
                   std::string("recv chunked test failed, expected bytes: \t16\t received bytes: \t100\t \t") +
                       std::string(33, 'A') + " ... "}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses the ten bytes of EndsAfterTen, but looks in the captured system log instead of the attached
// book, so the text is matched without a LogId.
TEST_F(SupportTest, AnswerEndingEarlyIsLoggedWithTheHandle)
{
    ASSERT_TRUE(relay.configure("transfer_body=" + hexOf("ABCDEFGHIJ") + "&transfer_end=1&transfer_pieces=10"));
    EXPECT_FALSE(transporter.testSupportedByKmoServer());
    EXPECT_TRUE(systemLog.book().contains("recv chunked test failed, request_handle: 0, response is null"));
}

TEST_F(SupportTest, RefusedUploadEndsTheTestBeforeTheDownload)
{
    ASSERT_TRUE(relay.configure("mode=nochunkedupload"));
    EXPECT_FALSE(transporter.testSupportedByKmoServer());
    EXPECT_TRUE(logged("send chunked test failed, status:\t503"));
    EXPECT_FALSE(logged("Sending chunked recv test: "));
    // Searches the book without the LogId, so a verdict line under any id would fail the test. The
    // false result comes from the early return alone.
    EXPECT_FALSE(book->contains("Chunked transfer supported:"));
    const auto requests = relay.requests("/transfertest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(HttpRelay::queryValue(requests[0].target, "mode"), "send");
    EXPECT_TRUE(waitFor([&] { return establishedTo(relay.port()) == 0; }, 2000));
}

// Here the upload passes and the download is the half that fails, so the status line names recv
// and, as with a refused upload, no verdict line follows.
TEST_F(SupportTest, HeldBackAnswerFailsTheReceiveStep)
{
    ASSERT_TRUE(relay.configure("mode=buffering&hold_ms=3000"));
    EXPECT_FALSE(transporter.testSupportedByKmoServer());
    EXPECT_TRUE(logged("recv chunked test failed, status:\t503"));
    EXPECT_FALSE(book->contains("Chunked transfer supported:"));
    EXPECT_TRUE(waitFor([&] { return establishedTo(relay.port()) == 0; }, 2000));
}

// Replaces the target set in SetUp with a port where no relay listens. Nothing can answer there,
// so the 503 in the log is set on the client's side and not read from a response.
TEST_F(SupportTest, NoServerFailsTheUpload)
{
    transporter.aim(L"127.0.0.1", FTest::FFreeLoopbackPort());
    EXPECT_FALSE(transporter.testSupportedByKmoServer());
    EXPECT_TRUE(logged("send chunked test failed, status:\t503"));
}

// The first transporter runs twice with another one in between, which shows that the id belongs to
// the run and not to the object.
TEST_F(SupportTest, EveryRunHasItsOwnTestId)
{
    EXPECT_TRUE(transporter.testSupportedByKmoServer());
    Aimed<FComTransporterChunkedHttp> other{FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25};
    other.aim(L"127.0.0.1", relay.port());
    EXPECT_TRUE(other.testSupportedByKmoServer());
    EXPECT_TRUE(transporter.testSupportedByKmoServer());
    const auto requests = relay.requests("/transfertest");
    ASSERT_EQ(requests.size(), 6u);
    std::vector<std::string> ids;
    // Three runs of two requests each give 6, so i takes 0, 2 and 4 and i + 1 stays in range. Each
    // pair must share one id, and that id must differ from those of the earlier pairs.
    for (size_t i = 0; i < requests.size(); i += 2) {
        const std::string id = HttpRelay::queryValue(requests[i].target, "testguid");
        EXPECT_EQ(HttpRelay::queryValue(requests[i + 1].target, "testguid"), id);
        for (const auto& earlier : ids) {
            EXPECT_NE(earlier, id);
        }
        ids.push_back(id);
    }
}

TEST_F(SupportTest, OverHttpsWithTheTestCa)
{
    // SetUp started the relay with plain HTTP, so it has to be restarted for TLS. The port is read
    // again afterwards, and the fixture's transporter is aimed anew too, since it was given the
    // port of the first start.
    relay.stop();
    ASSERT_TRUE(relay.start(true));
    ASSERT_TRUE(relay.configure("keep_open_ms=3000"));
    Aimed<FComTransporterChunkedHttps> secure{FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25};
    secure.attachLogBook(FRef<FLogBook>(book));
    secure.aim(L"127.0.0.1", relay.port());
    EXPECT_TRUE(secure.testSupportedByKmoServer());
    // Plain HTTP to the HTTPS port does not pass.
    transporter.aim(L"127.0.0.1", relay.port());
    EXPECT_FALSE(transporter.testSupportedByKmoServer());
}
