// The HTTP transporters without a connection: construction, copies, names,
// commands, tokens and the requests they build, on the test's own thread.

#include "http_transport_support.h"

using namespace FSpace;
using namespace FSpace::HttpTransportTest;

namespace {

using V = FComHttpRequest::VersionType;

// A provider that records what reaches its configuration.
class ConfigProvider : public FComHttpChunked {
public:
    // Writes the configuration straight into m_config instead of going through setConfig, so
    // received stays empty after construction and holds only what a caller passes later.
    explicit ConfigProvider(const wchar_t* config) { m_config.assign(FStrToken<wchar_t>(config)); }
    // Copies the base part only. The received list starts empty in the copy, so an entry found
    // there later was delivered to the copy itself and not inherited from the source.
    ConfigProvider(const ConfigProvider& other) : FComHttpChunked(other) {}
    // A null pointer is stored as the text "(null)", because a std::wstring cannot be built from
    // null. The fixed result 42 lets a test recognise that the provider's own return value came
    // back through the transporter.
    int setConfig(const wchar_t* config) override
    {
        received.push_back(config ? config : L"(null)");
        return 42;
    }
    // Returns the derived class, so a cloned provider keeps recording; the clone test relies on
    // this when it casts the copy's provider back to ConfigProvider.
    FComHttpBase* clone() const override { return new ConfigProvider(*this); }

    std::vector<std::wstring> received;
};

// The result is an owned std::string, so it outlives the temporary narrow string it is read from,
// and a failed comparison prints as plain text.
std::string narrowText(const FGStr<wchar_t>& text) { return FGStr<char>(text.c_str()).c_str(); }

}  // namespace

TEST(HttpTransportTiming, ShippedDefaults)
{
    // Default construction is the point here: the test pins the values in force when nobody
    // overrides them. All fields are in seconds except the watchdog period, which is in
    // milliseconds, so 1000 means one second.
    const FComHttpTransportTiming timing;
    EXPECT_EQ(timing.tokenTimeoutSec, 8u);
    EXPECT_EQ(timing.tokenTimeoutHttpsSec, 2u);
    EXPECT_EQ(timing.sendTimeoutSec, 16u);
    EXPECT_EQ(timing.chunkedSendTimeoutSec, 10u);
    EXPECT_EQ(timing.transferTestSendTimeoutSec, 8u);
    EXPECT_EQ(timing.transferTestReceiveTimeoutSec, 5u);
    EXPECT_EQ(timing.watchdogPeriodMs, 1000u);
}

// Null and empty prefixes both end up empty rather than as "/". A slash is added only where the
// first character is not one already: "a/b" becomes "/a/b", while "/abc" stays as it is.
struct PrefixCase {
    const wchar_t* given;
    const wchar_t* stored;
};

class PathPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PathPrefix, GetsALeadingSlash)
{
    for (Kind kind : {Kind::Http, Kind::FastHttps}) {
        auto transporter = makeTransporter(kind, 25, GetParam().given);
        EXPECT_EQ(narrowText(transporter->PathPrefix()), narrowText(FGStr<wchar_t>(GetParam().stored)));
    }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, PathPrefix,
                         ::testing::Values(PrefixCase{nullptr, L""}, PrefixCase{L"", L""}, PrefixCase{L"abc", L"/abc"},
                                           PrefixCase{L"/abc", L"/abc"}, PrefixCase{L"a/b", L"/a/b"}));

TEST(HttpTransporter, NamesByKindAndGivenName)
{
    // A null or empty given name falls back to the name of the kind. Any other name wins even when
    // it belongs to a different kind: Kind::Http given "HTTPS" reports "HTTPS", so the name does
    // not tell whether a transporter is secure.
    struct Case {
        Kind kind;
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {Kind::Http, nullptr, "HTTP"},           {Kind::Https, nullptr, "HTTPS"},
        {Kind::FastHttp, nullptr, "Fast HTTP"},  {Kind::FastHttps, nullptr, "Fast HTTPS"},
        {Kind::Http, "", "HTTP"},                {Kind::FastHttps, "", "Fast HTTPS"},
        {Kind::Https, "HTTPS", "HTTPS"},         {Kind::Http, "HTTPS", "HTTPS"},
        {Kind::FastHttp, "Fast HTTPS", "Fast HTTPS"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<FComTransporterHttp> t;
        switch (c.kind) {
        case Kind::Http:
            t = std::make_unique<FComTransporterHttp>(FRef<FComHttpBase>(), nullptr, c.given, V::VersionDefault, 25);
            break;
        case Kind::Https:
            t = std::make_unique<FComTransporterHttps>(FRef<FComHttpBase>(), nullptr, c.given, V::VersionDefault, 25);
            break;
        case Kind::FastHttp:
            t = std::make_unique<FComTransporterChunkedHttp>(FRef<FComHttpBase>(), nullptr, c.given, V::VersionDefault, 25);
            break;
        case Kind::FastHttps:
            t = std::make_unique<FComTransporterChunkedHttps>(FRef<FComHttpBase>(), nullptr, c.given, V::VersionDefault,
                                                              25);
            break;
        }
        // The null check in the message is needed because streaming a null char pointer is not
        // allowed. The log id check after this looks for the name plus a space at position 0, so
        // "HTTP" cannot pass on an id that begins with "HTTPS".
        EXPECT_STREQ(t->Name().c_str(), c.expected) << kindName(c.kind) << " " << (c.given ? c.given : "(null)");
        // The log id starts with the name.
        EXPECT_EQ(std::string(t->LogId().c_str()).rfind(std::string(c.expected) + " ", 0), 0u);
    }
}

TEST(HttpTransporter, OwnProviderWhenNoneIsGivenElseShared)
{
    FComTransporterHttp own(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
    // Stops the test on an empty reference before the next line looks at the object. Even this
    // non-chunked transporter creates a FComHttpChunked as its default provider.
    ASSERT_TRUE(own.Provider());
    EXPECT_NE(dynamic_cast<FComHttpChunked*>(own.Provider().get()), nullptr);

    // Compared by address below: two transporters of different kinds must hold this very object,
    // not copies of it.
    FRef<FComHttpBase> shared(new FComHttpChunked);
    FComTransporterChunkedHttp first(shared, nullptr, nullptr, V::VersionDefault, 25);
    FComTransporterHttps second(shared, nullptr, nullptr, V::VersionDefault, 25);
    EXPECT_EQ(first.Provider().get(), shared.get());
    EXPECT_EQ(second.Provider().get(), shared.get());
}

TEST(HttpTransporter, ConfigurationCommandReachesTheProvider)
{
    auto* provider = new ConfigProvider(L"");
    // The reference owns the provider; the raw pointer is kept only to read the recorded calls and
    // must not be deleted.
    FRef<FComHttpBase> ref(provider);
    for (Kind kind : {Kind::Http, Kind::FastHttps}) {
        // One provider serves both rounds, so without clearing, the second round would count two
        // entries instead of one. Clearing before the transporter is built also means that a
        // configuration sent during construction would be noticed.
        provider->received.clear();
        auto t = makeTransporter(kind, 25, nullptr, ref);
        EXPECT_EQ(t->execute(FComTransporterHttp::CommandHttpConfig, const_cast<wchar_t*>(L"<config/>")), 42);
        // Other command numbers return 0 and must not touch the provider, which the size check of
        // exactly one entry confirms.
        EXPECT_EQ(t->execute(0x48545451, const_cast<wchar_t*>(L"<other/>")), 0);
        EXPECT_EQ(t->execute(1, nullptr), 0);
        ASSERT_EQ(provider->received.size(), 1u);
        EXPECT_EQ(provider->received[0], L"<config/>");
    }
}

TEST(HttpTransporter, LogBookReachesTheProvider)
{
    FComTransporterChunkedHttp transporter(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
    FRef<FLogBook> book(new FTest::FTestLogBook);
    // The provider already exists when the book is attached, so attaching has to hand the book on
    // to it.
    transporter.attachLogBook(book);
    EXPECT_EQ(transporter.getLogBook().get(), book.get());
    EXPECT_EQ(transporter.Provider()->getLogBook().get(), book.get());
}

TEST(HttpTransporter, CloneTakesSettingsAndPropertiesWithAProviderOfItsOwn)
{
    auto* provider = new ConfigProvider(L"<proxy-config/>");
    FRef<FComHttpBase> ref(provider);
    struct Case {
        Kind kind;
        const char* name;
        bool https;
    };
    for (const Case& c : {Case{Kind::Http, "HTTP", false}, Case{Kind::Https, "HTTPS", true},
                          Case{Kind::FastHttp, "Fast HTTP", false}, Case{Kind::FastHttps, "Fast HTTPS", true}}) {
        auto original = makeTransporter(c.kind, 17, L"pre", ref);
        // Set after construction, so the copy can only get it from the source's property set and
        // not from constructor arguments.
        original->Properties().set(PROPERTY_READY, TFValueBase<FTypeId>(true));
        // The unique_ptr owns the copy; the http pointer below is just a typed view of it.
        std::unique_ptr<FComTransporter> copy(original->clone());
        auto* http = dynamic_cast<FComTransporterHttp*>(copy.get());
        ASSERT_NE(http, nullptr);
        EXPECT_STREQ(http->Name().c_str(), c.name);
        EXPECT_EQ(http->isHttps(), c.https);
        EXPECT_EQ(narrowText(http->PathPrefix()), "/pre");
        EXPECT_EQ(http->ReceiveTimeout(), 17);
        EXPECT_TRUE(http->Properties().get(PROPERTY_READY, false));
        EXPECT_EQ(http->Port(), 0);
        EXPECT_TRUE(http->isDisconnected());
        // A provider of its own, of the source's class, with its configuration.
        ASSERT_NE(http->Provider().get(), provider);
        auto* cloned = dynamic_cast<ConfigProvider*>(http->Provider().get());
        ASSERT_NE(cloned, nullptr);
        // The copied provider begins with an empty list, so a single entry shows that cloning
        // passed the configuration through setConfig exactly once.
        ASSERT_EQ(cloned->received.size(), 1u);
        EXPECT_EQ(cloned->received[0], L"<proxy-config/>");
        // A chunked copy is a chunked transporter; an HTTPS one keeps its flag
        // but not its class.
        EXPECT_EQ(dynamic_cast<FComTransporterChunkedHttp*>(copy.get()) != nullptr, isChunked(c.kind));
        // Since the class is lost here, code that must know whether a copy is secure has to ask
        // isHttps(), not test the type.
        if (c.kind == Kind::FastHttps) {
            EXPECT_EQ(dynamic_cast<FComTransporterChunkedHttps*>(copy.get()), nullptr);
        }
        if (c.kind == Kind::Https) {
            EXPECT_NE(dynamic_cast<FComTransporterHttps*>(copy.get()), nullptr);
        }
    }
}

// The body is a std::string because it may contain zero bytes. The token field is compared only
// for accepted bodies.
struct TokenCase {
    std::string body;
    bool accepted;
    std::string token;
};

class TokenAnswer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenAnswer, GoesIntoURLsOnlyWhenItCanAsItStands)
{
    const TokenCase& c = GetParam();
    // A marker value: a refused body must leave the caller's token untouched, while an accepted
    // one replaces it, even with an empty string.
    FGStr<wchar_t> token(L"previous");
    const bool accepted = FComTransporterHttp::acceptToken(reinterpret_cast<const unsigned char*>(c.body.data()),
                                                           static_cast<unsigned int>(c.body.size()), token);
    EXPECT_EQ(accepted, c.accepted);
    if (accepted) {
        EXPECT_EQ(narrowText(token), c.token);
    } else {
        EXPECT_EQ(narrowText(token), "previous");
    }
}

// Only the part before the first zero byte counts, for both characters and length. The five bytes
// of "ab\0cd" give "ab", and 1000 x's, a zero and 100 spaces pass although the body has 1101 bytes
// and spaces are otherwise refused. Without a zero byte 1024 characters pass and 1025 do not.
// Explicit lengths keep the literals from ending at their zero byte, and cases are named by index
// because many bodies would not make valid test names.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TokenAnswer,
    ::testing::Values(TokenCase{"", true, ""}, TokenCase{"abc123", true, "abc123"},
                      TokenCase{"Zm9v+YmFy/ww==", true, "Zm9v+YmFy/ww=="},
                      TokenCase{std::string("ab\0cd", 5), true, "ab"}, TokenCase{std::string("\0ab", 3), true, ""},
                      TokenCase{"!~?=+/", true, "!~?=+/"}, TokenCase{"a b", false, ""}, TokenCase{"a#b", false, ""},
                      TokenCase{"AbC&dEf", false, ""}, TokenCase{"a%26b", false, ""}, TokenCase{"a'b", false, ""},
                      TokenCase{"a\"b", false, ""}, TokenCase{"a\tb", false, ""}, TokenCase{" ab", false, ""},
                      TokenCase{"ab\r\n", false, ""}, TokenCase{"a\x7f", false, ""}, TokenCase{"\xc3\xa4", false, ""},
                      TokenCase{std::string(1024, 'x'), true, std::string(1024, 'x')},
                      TokenCase{std::string(1025, 'x'), false, ""},
                      TokenCase{std::string(1000, 'x') + std::string(1, '\0') + std::string(100, ' '), true,
                                std::string(1000, 'x')}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(HttpTransporterRequests, PortZeroMeansTheSchemesDefaultPort)
{
    struct Case {
        Kind kind;
        unsigned short port;
        unsigned short expected;
        FComHttpRequest::ProtocolType protocol;
        const char* url;
    };
    // The protocol follows the kind and not the port: Kind::Http on 443 stays plain HTTP, and its
    // URL spells out ":443" because that is not the default for http. Ports 80 and 443 are left
    // out where they are the scheme's default.
    const Case cases[] = {
        {Kind::Http, 0, 80, FComHttpRequest::Http, "http://127.0.0.1/x"},
        {Kind::Https, 0, 443, FComHttpRequest::Https, "https://127.0.0.1/x"},
        {Kind::FastHttp, 0, 80, FComHttpRequest::Http, "http://127.0.0.1/x"},
        {Kind::FastHttps, 0, 443, FComHttpRequest::Https, "https://127.0.0.1/x"},
        {Kind::Http, 443, 443, FComHttpRequest::Http, "http://127.0.0.1:443/x"},
        {Kind::FastHttps, 8443, 8443, FComHttpRequest::Https, "https://127.0.0.1:8443/x"},
    };
    for (const Case& c : cases) {
        // Declared outside the branches because each transporter is destroyed at the end of its
        // branch; the request has to stay usable without it.
        FRef<FComHttpRequest> request;
        if (isChunked(c.kind)) {
            Aimed<FComTransporterChunkedHttp> t(FRef<FComHttpBase>(), L"ignored", nullptr, V::Version10, 25);
            if (isTls(c.kind)) {
                // The HTTPS class only sets the flag, which a clone carries.
                Aimed<FComTransporterChunkedHttps> s(FRef<FComHttpBase>(), L"ignored", nullptr, V::Version10, 25);
                // The target must be set before the request is built, since host and port go into
                // it. The "ignored" text given at construction must not show up in the URL, which
                // stays "/x" after the host.
                s.aim(L"127.0.0.1", c.port);
                request = s.CreateRequest(L"GET", L"/x");
            } else {
                t.aim(L"127.0.0.1", c.port);
                request = t.CreateRequest(L"GET", L"/x");
            }
        } else if (isTls(c.kind)) {
            Aimed<FComTransporterHttps> t(FRef<FComHttpBase>(), nullptr, nullptr, V::Version10, 25);
            t.aim(L"127.0.0.1", c.port);
            request = t.build(L"GET", L"/x", 9);
        } else {
            Aimed<FComTransporterHttp> t(FRef<FComHttpBase>(), nullptr, nullptr, V::Version10, 25);
            t.aim(L"127.0.0.1", c.port);
            request = t.build(L"GET", L"/x", 9);
        }
        ASSERT_TRUE(request) << kindName(c.kind);
        EXPECT_EQ(request->Port(), c.expected) << kindName(c.kind);
        EXPECT_EQ(request->Protocol(), c.protocol);
        EXPECT_EQ(request->Version(), V::Version10);
        EXPECT_EQ(narrowText(request->getURL()), c.url);
    }
}

// Neither transporter has connected, yet the answers differ, so verifyConnection() alone does not
// tell whether a connection exists.
TEST(HttpTransporter, ConnectionChecks)
{
    // The polling kind never finds its connection broken.
    FComTransporterHttp polling(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
    EXPECT_TRUE(polling.verifyConnection());
    // The chunked kind counts from its last receive time, empty before a connect.
    FComTransporterChunkedHttp chunked(FRef<FComHttpBase>(), nullptr, nullptr, V::VersionDefault, 25);
    EXPECT_FALSE(chunked.verifyConnection());
}
