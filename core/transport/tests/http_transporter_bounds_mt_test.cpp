// What one answer of the HTTP transporters may hold: a poll answer or a
// chunked step never takes more than the package bound plus a margin; a
// longer one ends the connection as a receive error.

#include <numeric>

#include "http_transport_support.h"

using namespace FSpace;
using namespace FSpace::HttpTransportTest;
using FTest::FRecordedEvent;

namespace {

class ScopedPackageBound {
public:
    explicit ScopedPackageBound(uint32_t length) { FComSetPackageMaxLength(length); }
    ~ScopedPackageBound() { FComSetPackageMaxLength(0); }
};

constexpr uint32_t kBound = 64 * 1024;

std::vector<unsigned int> receivedSizes(const std::vector<FRecordedEvent>& events)
{
    std::vector<unsigned int> sizes;
    for (const auto& e : events) {
        if (e.type == EVENT_TRANSMISSION_RECEIVED) {
            sizes.push_back(e.size);
        }
    }
    return sizes;
}

// The code of the first error event; 0 when there was none.
unsigned int firstErrorOf(const std::vector<FRecordedEvent>& events)
{
    for (const auto& e : events) {
        if (e.type == EVENT_ERROR) {
            return e.error;
        }
    }
    return 0;
}

TEST(HttpAnswerBound, FollowsThePackageBound)
{
    {
        ScopedPackageBound bound(kBound);
        EXPECT_EQ(FComTransporterHttp::MaxAnswerLength(), kBound + FComTransporterHttp::AnswerMargin);
        // Every request of a transporter carries the bound.
        Aimed<FComTransporterHttp> transporter(FRef<FComHttpBase>(), nullptr, nullptr,
                                               FComHttpRequest::VersionDefault, 5);
        transporter.aim(L"127.0.0.1", 80);
        FRef<FComHttpRequest> request = transporter.build(L"GET", L"/recv/", 5);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->MaxContentLength(), kBound + FComTransporterHttp::AnswerMargin);
    }
    EXPECT_EQ(FComTransporterHttp::MaxAnswerLength(),
              FComPackageDefaultMaxLength + FComTransporterHttp::AnswerMargin);
}

TEST(HttpAnswerBound, ProviderAndRequestLimitsTheSmallerWins)
{
    struct Case {
        uint64_t provider;
        uint64_t request;
        uint64_t expected;
    } cases[] = {{0, 0, 0}, {0, 100, 100}, {100, 0, 100}, {100, 50, 50}, {50, 100, 50}};
    for (const auto& c : cases) {
        FComHttpChunked provider;
        provider.setMaxContentLength(c.provider);
        FRef<FComHttpRequest> request = provider.createRequest();
        request->MaxContentLength(c.request);
        EXPECT_EQ(provider.maxContentLengthFor(*request), c.expected) << c.provider << " " << c.request;
        // Copies keep the request's limit.
        FComHttpRequest copy(*request);
        EXPECT_EQ(copy.MaxContentLength(), c.request);
    }
}

struct AnswerCase {
    const char* name;
    Kind kind;
    bool fits;
};

class AnswerBound : public RelayTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerBound, LongerAnswersAreReceiveErrors)
{
    const AnswerCase& c = GetParam();
    ScopedPackageBound bound(kBound);
    const uint64_t limit = FComTransporterHttp::MaxAnswerLength();
    // An answer just at the limit, or one far beyond it in a single piece.
    const size_t fill = c.fits ? static_cast<size_t>(limit) : 16u * 1024u * 1024u;
    ASSERT_TRUE(startRelay(false));
    make(c.kind);
    ASSERT_TRUE(connected());
    ASSERT_TRUE(relay.configure("recv_fill=" + std::to_string(fill)));
    if (c.fits) {
        ASSERT_TRUE(recorder.waitForTotal(EVENT_TRANSMISSION_RECEIVED, fill));
        EXPECT_EQ(bytesOf(*transporter, static_cast<long>(fill) + 1), std::string(fill, '\xa5'));
        EXPECT_TRUE(transporter->isConnected());
        EXPECT_EQ(firstErrorOf(recorder.events()), 0u);
        return;
    }
    // A poll answer is one body: it is over the limit. A chunked answer
    // arrives in steps of what the socket holds, each of which may stay
    // within the limit, and then it is delivered whole.
    ASSERT_TRUE(waitFor([&] {
        return transporter->isDisconnected() || recorder.total(EVENT_TRANSMISSION_RECEIVED) >= fill;
    }, 60000));
    const auto events = recorder.events();
    const auto sizes = receivedSizes(events);
    for (unsigned int size : sizes) {
        EXPECT_LE(size, limit);
    }
    const uint64_t total = std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
    if (isChunked(c.kind) && total == fill) {
        EXPECT_TRUE(transporter->isConnected());
        EXPECT_EQ(firstErrorOf(events), 0u);
        return;
    }
    ASSERT_TRUE(closed());
    EXPECT_LT(total, fill) << "the answer was not taken whole";
    EXPECT_NE(firstErrorOf(recorder.events()), 0u);
    EXPECT_TRUE(book->contains("answer over the limit of")) << "reported as a receive error";
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnswerBound,
                         ::testing::Values(AnswerCase{"PollAtTheLimit", Kind::Http, true},
                                           AnswerCase{"PollOverTheLimit", Kind::Http, false},
                                           AnswerCase{"ChunkedAtTheLimit", Kind::FastHttp, true},
                                           AnswerCase{"ChunkedOverTheLimit", Kind::FastHttp, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
