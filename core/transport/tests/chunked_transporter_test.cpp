// The chunked transporter without a connection: its chunk state and the
// requests it builds, on the test's own thread.

#include "http_transport_support.h"

using namespace FSpace;
using namespace FSpace::HttpTransportTest;

namespace {

using V = FComHttpRequest::VersionType;

// Checks request building and chunk state without opening a connection. The builder tests aim a
// transporter at a loopback address, let it fill requests from its provider and read the result
// back through the getters, with wide text narrowed here for comparison. The state test drives
// FComChunkState alone.
std::string narrowText(const FGStr<wchar_t>& text) { return FGStr<char>(text.c_str()).c_str(); }

}  // namespace

TEST(ChunkedTransporterRequests, Builders)
{
    Aimed<FComTransporterChunkedHttp> t(FRef<FComHttpBase>(), L"abc", nullptr, V::Version11, 25);
    t.aim(L"127.0.0.1", 8080);

    // CreateRequest: the path unchanged, no prefix, no token, no body.
    FRef<FComHttpRequest> plain = t.CreateRequest(L"POST", L"/transfertest?test=1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(narrowText(plain->ObjectName()), "/transfertest?test=1");
    EXPECT_EQ(narrowText(plain->Verb()), "POST");
    EXPECT_EQ(plain->getContentLength(), 0u);
    // Compared with a fresh request from the same provider, so the test holds whatever the default
    // timeout is.
    EXPECT_EQ(plain->TimeOut(), t.Provider()->createRequest()->TimeOut());

    // InitRequestWithCounter: prefix, path, token, randomizer, counter, chunked.
    for (bool chunked : {true, false}) {
        FRef<FComHttpRequest> request = t.Provider()->createRequest();
        ASSERT_TRUE(t.InitRequestWithCounter(request, L"GET", L"/recv/?packets=1&token=", 7, chunked));
        const std::string name = narrowText(request->ObjectName());
        // The prefix L"abc" gains a leading slash. The path ends in "token=" and no token has been
        // obtained, so "&randomizer=" follows it directly.
        const std::string head = "/abc/recv/?packets=1&token=&randomizer=";
        ASSERT_EQ(name.rfind(head, 0), 0u) << name;
        const std::string tail = std::string("&counter=7&chunked=") + (chunked ? "1" : "0");
        // Strictly greater means that at least one randomizer digit lies between head and tail. It
        // also keeps the unsigned subtractions below from wrapping: head has 39 characters and
        // tail 20, so the name needs 60 or more.
        ASSERT_GT(name.size(), head.size() + tail.size());
        EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
        const std::string randomizer = name.substr(head.size(), name.size() - head.size() - tail.size());
        EXPECT_EQ(randomizer.find_first_not_of("0123456789"), std::string::npos) << randomizer;
        EXPECT_EQ(request->Port(), 8080);
        EXPECT_EQ(request->Version(), V::Version11);
        EXPECT_EQ(narrowText(request->Verb()), "GET");
    }
    // A null request is refused with false instead of being dereferenced.
    EXPECT_FALSE(t.InitRequestWithCounter(FRef<FComHttpRequest>(), L"GET", L"/x", 1, true));
}

TEST(ChunkedTransporterRequests, RandomizerIsTheUtcTimeInItsPackedForm)
{
    Aimed<FComTransporterChunkedHttp> t(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
    t.aim(L"127.0.0.1", 80);
    // The clock is read before and after the build, so the randomizer must lie between the two
    // values, both ends included. No fixed time is needed, but the clock must not be set back in
    // between.
    const unsigned long long before = static_cast<unsigned long long>(FTime(true));
    FRef<FComHttpRequest> request = t.Provider()->createRequest();
    ASSERT_TRUE(t.InitRequestWithCounter(request, L"GET", L"/recv/?packets=1&token=", 1, true));
    const unsigned long long after = static_cast<unsigned long long>(FTime(true));
    const std::string name = narrowText(request->ObjectName());
    const std::string value = Testing::HttpRelay::queryValue(name, "randomizer");
    const unsigned long long randomizer = std::stoull(value);
    EXPECT_GE(randomizer, before);
    EXPECT_LE(randomizer, after);
}

TEST(ChunkState, SetCurrentRecvRequestForgetsTheOldOne)
{
    FComChunkState state;
    EXPECT_FALSE(state.supported);
    EXPECT_FALSE(state.tested);
    // 6291456 is 6 * 1024 * 1024, the default limit in bytes.
    EXPECT_EQ(state.sendLimit, 6291456u);
    // Only the address of this int is used, as a handle that is not null.
    int handle = 0;
    FRef<FComHttpRequest> first(new FComHttpRequest);
    state.recvRequest = first;
    state.recvHandle = &handle;
    state.recvTotal = 99;
    FRef<FComHttpRequest> second(new FComHttpRequest);
    state.setCurrentRecvRequest(second);
    EXPECT_EQ(state.recvRequest.get(), second.get());
    EXPECT_EQ(state.recvHandle, nullptr);
    EXPECT_EQ(state.recvTotal, 0u);
    // The handle was cleared by the call above, so it is set again; otherwise the last check would
    // pass even if a null request left it untouched.
    state.recvHandle = &handle;
    state.setCurrentRecvRequest(FRef<FComHttpRequest>());
    EXPECT_FALSE(state.recvRequest);
    EXPECT_EQ(state.recvHandle, nullptr);
}
