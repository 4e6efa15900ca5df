// Update downloads over real HTTPS on 127.0.0.1: the fixture server serves
// the packages and their openssl-made signatures with the test CA; the
// downloader's thread reports while the test thread waits.

#include "FComDownloadSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "FComHttp.h"
#include "FEncSettings.h"
#include "HttpFixture.h"
#include "PeerProcess.h"
#include "ProxyCallback.h"
#include "UpdatePackageFixture.h"
#include "download_support.h"

using namespace FSpace;
using FSpace::Testing::HttpFixture;
using FSpace::Testing::UpdateNotice;
using FSpace::Testing::UpdatePackageFixture;
using FSpace::Testing::UpdateSigningKey;
using FSpace::Testing::UpdateTestSession;
using FSpace::Testing::widenText;

namespace {

// Bytes of every value, so that a change of any one byte matters.
std::string packageBytes(size_t size, unsigned seed)
{
    // A linear congruential generator, so the same size and seed give the same bytes in each run.
    // The unsigned arithmetic wraps by definition, and bits 16 to 23 of the state are taken
    // because the lowest bits of such a generator repeat after short periods.
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Runs each test against one HTTPS server and one signing key that the whole suite shares. The
// second key exists only to make well-formed signatures that the configured key must refuse.
class UpdateDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Proxy variables in the environment could send the loopback requests elsewhere, so they
        // go before the first download.
        Testing::unsetProxyEnvironment();
        s_updates = new UpdatePackageFixture;
        ASSERT_TRUE(s_updates->start());
        s_otherKey = new UpdateSigningKey;
        ASSERT_TRUE(s_otherKey->make());
    }
    static void TearDownTestSuite()
    {
        delete s_updates;
        s_updates = nullptr;
        delete s_otherKey;
        s_otherKey = nullptr;
    }
    void SetUp() override
    {
        // The CA file and the key are set through static calls and so hold for the whole process.
        // Setting them before each test undoes whatever an earlier test changed.
        FComHttpBase::setCaFile(s_updates->caFile().c_str());
        FEncSettings::set(FEncSettings::UpdateSigningKey, s_updates->key().publicKeyHex().c_str());
    }
    void TearDown() override
    {
        // Clears both settings again, so that tests outside this fixture do not inherit its key or
        // its CA.
        FEncSettings::set(FEncSettings::UpdateSigningKey, nullptr);
        FComHttpBase::setCaFile(nullptr);
    }

    static std::string name(const std::string& tag)
    {
        // The running test's name is part of the file name, as in
        // "SignedPackageArrivesWhole-pkg.app". The server and its request list outlive a single
        // test, so distinct names keep one test's files and counts apart from another's.
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + tag + ".app";
    }
    static std::wstring location(const std::string& file) { return widenText(s_updates->url(file)); }
    static int requestsFor(const std::string& file)
    {
        int n = 0;
        for (const auto& request : s_updates->fixture().requests()) {
            // The query is cut off before comparing, so a request with "?gate=" still counts for
            // its file. The rest must match in full: a request for "x.app.sig" does not count for
            // "x.app".
            if (request.target.substr(0, request.target.find('?')) == "/update/" + file) {
                ++n;
            }
        }
        return n;
    }

    // Runs one update to its end and returns every notice.
    static std::vector<UpdateNotice> fetch(const std::wstring& where)
    {
        // A new session for each call means that waiting for one end is enough and that the list
        // holds this update's notices alone. The expectations here do not stop the test, so
        // callers check the size of the list before they index it.
        FReference<UpdateTestSession> session(new UpdateTestSession());
        EXPECT_TRUE(session->startAutoUpdate(where.c_str()));
        EXPECT_TRUE(session->waitForEnds(1));
        return session->notices();
    }

    // Held by pointer so that the server starts and stops with the suite, not during static
    // initialization and destruction.
    static UpdatePackageFixture* s_updates;
    static UpdateSigningKey* s_otherKey;
};

UpdatePackageFixture* UpdateDownload::s_updates = nullptr;
UpdateSigningKey* UpdateDownload::s_otherKey = nullptr;

}  // namespace

TEST_F(UpdateDownload, SignedPackageArrivesWhole)
{
    const std::string file = name("pkg");
    // 300000 bytes, so that the comparison below covers a body far larger than a trivial one.
    const std::string bytes = packageBytes(300000, 1);
    ASSERT_TRUE(s_updates->publish(file, bytes));

    const auto notices = fetch(location(file));
    // The HTTP client reports no progress of its own, so begin and end are all.
    ASSERT_EQ(notices.size(), 2u);
    // The kinds as the tests here use them: 1 begin, 2 progress, 3 finished with the data, 4
    // failed, 5 rejected with an HTTP status. From 3 upwards a notice ends a download.
    EXPECT_EQ(notices[0].kind, 1);
    EXPECT_EQ(notices[0].text, location(file));
    EXPECT_EQ(notices[1].kind, 3);
    ASSERT_TRUE(notices[1].hasData);
    EXPECT_EQ(notices[1].data, bytes);
    EXPECT_TRUE(notices[1].text.empty());
    EXPECT_EQ(notices[1].reason, 0);
    EXPECT_EQ(notices[1].total, 0);
    EXPECT_EQ(requestsFor(file), 1);
    // The signature is a download of its own beside the package, yet it adds no notice to the two
    // above.
    EXPECT_EQ(requestsFor(file + ".sig"), 1);
}

TEST_F(UpdateDownload, EveryFailedSignatureCheckDropsTheBytes)
{
    const std::string bytes = packageBytes(20000, 2);
    // Each case starts from a matching package, signature and key and spoils one of the three, so
    // a failure points at a single check. All of them must end in the same notice, whatever was
    // wrong.
    struct Case {
        const char* tag;
        // What lies beside the package, and the key setting in force.
        enum Signature { Good, Missing, Truncated, Longer, OtherKey, Empty } signature;
        enum Key { Right, NoKey, NotHex, NotAKey, OtherSetting } key;
        bool changeOneByte;
    } cases[] = {
        {"missing", Case::Missing, Case::Right, false},
        {"truncated", Case::Truncated, Case::Right, false},
        {"longer", Case::Longer, Case::Right, false},
        {"emptysig", Case::Empty, Case::Right, false},
        {"otherkey", Case::OtherKey, Case::Right, false},
        {"changed", Case::Good, Case::Right, true},
        {"nokey", Case::Good, Case::NoKey, false},
        {"nothex", Case::Good, Case::NotHex, false},
        {"notakey", Case::Good, Case::NotAKey, false},
        {"settingofother", Case::Good, Case::OtherSetting, false},
    };
    for (const auto& c : cases) {
        const std::string file = name(c.tag);
        const std::string good = s_updates->key().sign(bytes);
        // The cases below depend on this length: Truncated serves 127 characters and Longer 129,
        // each one off the right size.
        ASSERT_EQ(good.size(), 128u);
        std::string served = bytes;
        if (c.changeOneByte) {
            // Flips the lowest bit of the middle byte, index 10000 of 20000. The signature was
            // made over the unchanged bytes, so it is genuine but belongs to other content.
            served[served.size() / 2] = static_cast<char>(served[served.size() / 2] ^ 0x01);
        }
        // The package is put alone, not published with its signature, because the switch below
        // decides what lies beside it.
        ASSERT_TRUE(s_updates->put(file, served));
        switch (c.signature) {
        case Case::Good: ASSERT_TRUE(s_updates->put(file + ".sig", good)); break;
        case Case::Missing: s_updates->remove(file + ".sig"); break;
        case Case::Truncated: ASSERT_TRUE(s_updates->put(file + ".sig", good.substr(0, 127))); break;
        case Case::Longer: ASSERT_TRUE(s_updates->put(file + ".sig", good + "x")); break;
        case Case::Empty: ASSERT_TRUE(s_updates->put(file + ".sig", "")); break;
        // A signature of the right form over the right bytes, so only checking it against the
        // configured key can tell it apart.
        case Case::OtherKey: ASSERT_TRUE(s_updates->put(file + ".sig", s_otherKey->sign(bytes))); break;
        }
        switch (c.key) {
        case Case::Right: break;
        case Case::NoKey: FEncSettings::set(FEncSettings::UpdateSigningKey, ""); break;
        // The setting has characters that are not hex digits; the next case is proper hex that
        // does not hold a usable key.
        case Case::NotHex: FEncSettings::set(FEncSettings::UpdateSigningKey, "30zz"); break;
        case Case::NotAKey: FEncSettings::set(FEncSettings::UpdateSigningKey, "3003020101"); break;
        case Case::OtherSetting:
            // The session signer key is no update key.
            FEncSettings::set(FEncSettings::UpdateSigningKey, "");
            FEncSettings::set(FEncSettings::SignerKey, s_updates->key().publicKeyHex().c_str());
            break;
        }

        const auto notices = fetch(location(file));
        // Restored before the assertions, since a failing ASSERT leaves the test at once and the
        // next case needs the right key. TearDown does not clear SignerKey, so that must happen
        // here.
        FEncSettings::set(FEncSettings::UpdateSigningKey, s_updates->key().publicKeyHex().c_str());
        FEncSettings::set(FEncSettings::SignerKey, nullptr);

        ASSERT_FALSE(notices.empty()) << c.tag;
        EXPECT_EQ(notices.front().kind, 1) << c.tag;
        // The last notice is the failure, and it must carry no data: bytes that did not pass the
        // check never reach the handler.
        EXPECT_EQ(notices.back().kind, 4) << c.tag;
        EXPECT_EQ(notices.back().reason, -5) << c.tag;
        EXPECT_EQ(notices.back().text, L"Update signature check failed") << c.tag;
        EXPECT_FALSE(notices.back().hasData) << c.tag;
        size_t ends = 0;
        for (const auto& notice : notices) {
            EXPECT_NE(notice.kind, 3) << c.tag;
            // Counts ends of any kind. Together with the check above, exactly one end arrives and
            // it is not a finish.
            ends += notice.kind >= 3 ? 1 : 0;
        }
        EXPECT_EQ(ends, 1u) << c.tag << ": a failed signature download raises nothing of its own";
        // The package is fetched once in every case, even where the key setting alone already
        // rules out success.
        EXPECT_EQ(requestsFor(file), 1) << c.tag;
    }
}

TEST_F(UpdateDownload, MissingPackageIsAStatusRejection)
{
    // Nothing is published under this name, so the server itself answers 404. An HTTP answer of
    // that sort is kind 5 with the status as reason, unlike kind 4, where no usable answer came.
    const std::string file = name("absent");
    const auto notices = fetch(location(file));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, 1);
    EXPECT_EQ(notices[1].kind, 5);
    EXPECT_EQ(notices[1].reason, 404);
    EXPECT_EQ(notices[1].text, L"HTTP Status error");
    EXPECT_EQ(requestsFor(file), 1);
}

TEST_F(UpdateDownload, CertificateTheCaDidNotIssueFails)
{
    // A second server with a certificate from outside the test CA. The client still trusts only
    // the CA file that SetUp installed, so the handshake fails although the server is running.
    HttpFixture rogue;
    HttpFixture::Options options;
    options.certFile = s_updates->certificates().untrustedCert();
    options.keyFile = s_updates->certificates().untrustedKey();
    options.plugins = {"http_fixture_update"};
    ASSERT_TRUE(rogue.start(options));
    const std::string file = name("rogue");
    const auto notices = fetch(widenText(rogue.url("/update/" + file)));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].kind, 4);
    // The reason is a signed int and this code has its top bit set, so it is compared as unsigned.
    // The number within the text is left open, and only its beginning is checked.
    EXPECT_EQ(static_cast<unsigned int>(notices[1].reason), 0x80000003u);
    EXPECT_EQ(notices[1].text.rfind(L"Error #", 0), 0u);
    EXPECT_TRUE(rogue.requests().empty()) << "no request passes a refused handshake";
}

// While an update runs, the downloader's progress is passed on for its
// package, never for its signature.
TEST_F(UpdateDownload, SignatureDownloadReportsNoProgress)
{
    const std::string file = name("held");
    const std::string gate = name("held-gate");
    ASSERT_TRUE(s_updates->publish(file, "package"));
    FReference<UpdateTestSession> session(new UpdateTestSession());
    // The gate makes the server hold the package request until a file of that name is put. The
    // update is therefore certain to be running while the test calls the progress handler itself.
    ASSERT_TRUE(session->startAutoUpdate((location(file) + L"?gate=" + widenText(gate)).c_str()));
    const int id = session->UpdateDownloadId();
    FComDownload::ProgressArg arg;
    arg.total = 7;
    arg.received = 3;
    // The id just before the update's own stands for its signature download.
    arg.id = id - 1;
    session->Downloader_Progress(nullptr, arg);
    EXPECT_TRUE(session->noticesOfKind(2).empty());
    arg.id = id;
    session->Downloader_Progress(nullptr, arg);
    // Exactly one: the call with the other id added nothing, and the client reports no progress
    // that could blur the count.
    ASSERT_EQ(session->noticesOfKind(2).size(), 1u);
    EXPECT_EQ(session->noticesOfKind(2)[0].total, 7);
    // Releases the held request, and the update then ends normally, undisturbed by the progress
    // calls made by hand.
    ASSERT_TRUE(s_updates->put(gate, ""));
    ASSERT_TRUE(session->waitForEnds(1));
    EXPECT_EQ(session->notices().back().kind, 3);
    EXPECT_EQ(session->notices().back().data, "package");
}

// A plain request to the TLS port would be answered by nothing; the session
// must not even try one.
TEST_F(UpdateDownload, PlainHttpLocationSendsNothing)
{
    const std::string file = name("plain");
    ASSERT_TRUE(s_updates->publish(file, "bytes"));
    std::string plain = s_updates->url(file);
    // Replaces the five characters of "https" and leaves host, port and path alone, so only the
    // scheme can be the cause of the failure.
    plain.replace(0, 5, "http");
    const auto notices = fetch(widenText(plain));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].kind, 4);
    EXPECT_EQ(notices[1].reason, -3);
    // The package is published and would be served, so zero requests show that the location was
    // turned down before any was sent.
    EXPECT_EQ(requestsFor(file), 0);
    EXPECT_EQ(requestsFor(file + ".sig"), 0);
}

TEST_F(UpdateDownload, TwoUpdatesInARowFinishOnlyTheSecond)
{
    // Starting a second update makes its id the current one. The first download still runs to its
    // end, but if it succeeds its completion no longer matches the current id and is dropped
    // without a notice.
    struct Case {
        const char* tag;
        bool firstExists;
    } cases[] = {{"boththere", true}, {"firstmissing", false}};
    for (const auto& c : cases) {
        const std::string first = name(std::string(c.tag) + "-1");
        const std::string second = name(std::string(c.tag) + "-2");
        const std::string firstBytes = packageBytes(50000, 3);
        const std::string secondBytes = packageBytes(60000, 4);
        if (c.firstExists) {
            ASSERT_TRUE(s_updates->publish(first, firstBytes));
        }
        ASSERT_TRUE(s_updates->publish(second, secondBytes));

        // The first is held at the server until the second has started.
        const std::string gate = name(std::string(c.tag) + "-gate");
        const std::wstring firstLocation = location(first) + L"?gate=" + widenText(gate);

        FReference<UpdateTestSession> session(new UpdateTestSession());
        ASSERT_TRUE(session->startAutoUpdate(firstLocation.c_str()));
        const int firstId = session->UpdateDownloadId();
        ASSERT_TRUE(session->startAutoUpdate(location(second).c_str()));
        // Ids grow with each start, so the second can be told from the first.
        EXPECT_GT(session->UpdateDownloadId(), firstId);
        ASSERT_TRUE(s_updates->put(gate, ""));
        // Downloads run in order: the second's end is the last notice.
        ASSERT_TRUE(session->waitForEnds(c.firstExists ? 1 : 2)) << c.tag;
        EXPECT_EQ(requestsFor(first), 1);
        // Asked for once in both cases, so the signature is requested even when its package does
        // not exist.
        EXPECT_EQ(requestsFor(first + ".sig"), 1);
        EXPECT_EQ(requestsFor(second), 1);

        const auto begins = session->noticesOfKind(1);
        ASSERT_EQ(begins.size(), 2u);
        // The begin notice repeats the location as given, gate query included.
        EXPECT_EQ(begins[0].text, firstLocation);
        EXPECT_EQ(begins[1].text, location(second));
        const auto finished = session->noticesOfKind(3);
        // One finish even when both packages exist and are correctly signed: the first update's
        // bytes are not handed out once a newer update has replaced it.
        ASSERT_EQ(finished.size(), 1u) << c.tag;
        EXPECT_EQ(finished[0].data, secondBytes) << c.tag;
        EXPECT_EQ(session->notices().back().kind, 3) << c.tag;
        // The first's failure is reported.
        const auto rejected = session->noticesOfKind(5);
        EXPECT_EQ(rejected.size(), c.firstExists ? 0u : 1u) << c.tag;
    }
}

// The bridge may drop its session when the update ends, on the downloader's
// own thread: the session goes, the downloader ends on the reaper's thread.
TEST_F(UpdateDownload, LastReferenceDroppedInTheHandler)
{
    struct Case {
        const char* tag;
        bool published;
        int endKind;
    } cases[] = {{"finished", true, 3}, {"missing", false, 5}};
    for (const auto& c : cases) {
        const std::string file = name(c.tag);
        const std::string gate = name(std::string(c.tag) + "-gate");
        if (c.published) {
            ASSERT_TRUE(s_updates->publish(file, "package"));
        }
        std::atomic<bool> destroyed{false};
        auto* session = new UpdateTestSession();
        // The counted reference lives on the heap so that the handler can delete it from within
        // the session's own callback.
        auto* holder = new FReference<UpdateTestSession>(session);
        // Kept so that the test can wait for the downloader's worker below.
        FRef<FComDownload> downloader = session->Downloader();
        session->destroyed = &destroyed;
        std::atomic<int> lastKind{0};
        session->onNotice = [holder, &lastKind](const UpdateNotice& notice) {
            if (notice.kind >= 3) {
                // The kind is stored before the delete. Deleting the holder may destroy the
                // session, and with it this function and its captures, so nothing captured may be
                // used afterwards.
                lastKind = notice.kind;
                delete holder;
            }
        };
        // The worker is held at the server until the test has let go.
        FReference<UpdateTestSession> mine(session);
        ASSERT_TRUE(session->startAutoUpdate((location(file) + L"?gate=" + widenText(gate)).c_str()));
        // From here on the holder has the session's last reference. It must go before the gate
        // opens, or the session would survive the handler; the raw pointer is not used again after
        // this.
        mine = nullptr;
        ASSERT_TRUE(s_updates->put(gate, ""));
        // The flag lives in the test, not in the session, so it can still be read once the session
        // is gone.
        EXPECT_TRUE(Testing::waitUntil([&] { return destroyed.load(); }, 10000)) << c.tag;
        EXPECT_EQ(lastKind.load(), c.endKind) << c.tag;
        // The thread that took the downloader over lets go of it; the last
        // reference then returns once the worker, which ran the session's
        // destructor, has ended.
        EXPECT_TRUE(Testing::waitUntil([&] { return downloader.getRefCount() == 1; }, 10000)) << c.tag;
        // Let go only after the count has fallen to one, so the downloader ends here on the test's
        // thread.
        downloader = nullptr;
    }
}

// The CONNECT of an https download through tinyproxy with Basic
// authentication: refused without credentials (a transport failure of the
// HTTP client, since the tunnel never opens), through with the saved ones.
TEST_F(UpdateDownload, ThroughAProxyThatWantsCredentials)
{
    Testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.start("alice", "s3cret"));
    Testing::ProxyCallback callback;
    // With a source that refuses, the credentials saved with the proxy are the only ones a case
    // can offer.
    callback.setPasswordSource(Testing::ProxyCallback::refusing());
    const std::string bytes = packageBytes(40000, 5);
    struct Case {
        const char* tag;
        const wchar_t* user;
        const wchar_t* password;
        bool through;
    } cases[] = {
        {"refused", nullptr, nullptr, false},
        {"wrong", L"alice", L"wrong", false},
        {"given", L"alice", L"s3cret", true},
    };
    for (const auto& c : cases) {
        // Installed before fetch creates its session, and each case replaces the proxy settings of
        // the one before.
        callback.install(Testing::ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port(), c.user, c.password));
        const std::string file = name(c.tag);
        ASSERT_TRUE(s_updates->publish(file, bytes));
        const auto notices = fetch(location(file));
        ASSERT_FALSE(notices.empty());
        if (c.through) {
            EXPECT_EQ(notices.back().kind, 3) << c.tag;
            EXPECT_EQ(notices.back().data, bytes) << c.tag;
            EXPECT_EQ(requestsFor(file), 1) << c.tag;
        } else {
            ASSERT_EQ(notices.size(), 2u) << c.tag;
            // A proxy that refuses the tunnel shows up as a failure, not as a rejection with a
            // status: the CONNECT answer is not an answer of the update server. The code is the
            // same as for a refused certificate.
            EXPECT_EQ(notices[1].kind, 4) << c.tag;
            EXPECT_EQ(static_cast<unsigned int>(notices[1].reason), 0x80000003u) << c.tag;
            EXPECT_EQ(requestsFor(file), 0) << c.tag;
        }
        EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << c.tag;
    }
}
