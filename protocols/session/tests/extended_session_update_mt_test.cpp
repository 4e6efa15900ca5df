// A join refused because the client must be updated: the client session
// rewrites the location it is given and fetches the package over HTTPS with
// its detached signature, from the loopback update host.

#include <gtest/gtest.h>

#include <functional>

#include "FComHttp.h"
#include "FEncSettings.h"
#include "FTransferLog.h"
#include "PeerProcess.h"
#include "ProxyCallback.h"
#include "UpdatePackageFixture.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

using M = LoopbackSessionMeetings;

// Fixed content, so every run compares the same 300000 bytes. The shifted term keeps the pattern
// from repeating every 256 bytes: byte 0 is 0, while byte 256 is 0 ^ 2 = 2. Zero bytes occur, so
// handling the package as a C string would cut it short.
const std::string Package = [] {
    std::string bytes;
    for (int i = 0; i < 300000; ++i) {
        bytes.push_back(static_cast<char>((i * 131) ^ (i >> 7)));
    }
    return bytes;
}();

// The update records of a client, progress aside.
std::vector<std::string> updateRecords(const ExtendedClient& client)
{
    std::vector<std::string> out;
    for (const std::string& r : client.recordsWithPrefix("Update ")) {
        // Kind 2 is the progress record. How many arrive depends on how the download is split up,
        // so exact comparisons are possible only without them.
        if (r != "Update 2") {
            out.push_back(r);
        }
    }
    return out;
}

// An update ends with kind 3 on success, 4 on a failure of transport or signature, or 5 on an HTTP
// status. This looks at the whole history of the client, so it stays true after the first end and
// cannot be used to wait for a second update.
bool ended(const ExtendedClient& client)
{
    for (const std::string& r : updateRecords(client)) {
        if (r.rfind("Update 3", 0) == 0 || r.rfind("Update 4", 0) == 0 || r.rfind("Update 5", 0) == 0) {
            return true;
        }
    }
    return false;
}

struct UpdateRoom {
    UpdateRoom()
    {
        // The host is started first, because its CA file and key are read on the next lines.
        // EXPECT is used since the ASSERT macros return from the function and cannot stand in a
        // constructor.
        EXPECT_TRUE(updates.start());
        FComHttpBase::setCaFile(updates.caFile().c_str());
        FEncSettings::set(FEncSettings::UpdateSigningKey, updates.key().publicKeyHex().c_str());
        id = room.meetings.openSession(L"pw");
    }
    ~UpdateRoom()
    {
        // The signing key and the CA file are process-wide, so both are reset here, while the
        // members are still alive.
        FEncSettings::set(FEncSettings::UpdateSigningKey, nullptr);
        FComHttpBase::setCaFile("");
    }

    // A participant whose join is refused with code 6 and this location.
    ExtendedMember& refusedJoin(const std::string& location)
    {
        // The refusal must be in place before initConnection, or the join would be answered
        // without it. The location travels in the refusal, which is how the client learns where
        // the update is.
        room.meetings.refuse(M::Request::Join, M::Refusal{6, L"update required", wideOf(location), -1});
        ExtendedMember& m = room.add(true);
        m.session->ID(id);
        m.session->ClientPassword(L"pw");
        EXPECT_TRUE(m.session->initConnection());
        return m;
    }

    // Declared before the room, so it is destroyed after it: the update host is still there while
    // the room and its members go away.
    UpdatePackageFixture updates;
    ExtendedRoom room;
    int id = 0;
};

}  // namespace

TEST(ExtendedSessionUpdate, ARefusedJoinFetchesTheRewrittenLocationAndChecksItsSignature)
{
    struct Case {
        const char* name;
        std::string file;                                  // as the join refusal names it
        // An empty function means that the published files are used as they are.
        std::function<void(UpdatePackageFixture&)> setUp;  // beyond the published package
        std::string key;                                   // "": the fixture's key
        std::vector<std::string> tail;                     // the records after kind 1
        bool scheme = true;                                // "http://" in place of "https://" when false
    };
    // Shared by all signature and key failures: the client reports the same code and text whatever
    // was wrong with the signature or the key.
    const std::string failed = "Update 4 -5 Update signature check failed";
    // Each row changes one thing against the plain success: the scheme, the signature file, the
    // package, the key or the name. The tampered rows keep the files reachable except for the
    // removed signature. "gone.exe" is rewritten to a name that was never published, so it ends
    // with the HTTP status 404 and not with a signature failure.
    const std::vector<Case> cases = {
        {"Https", "setup.exe", nullptr, "", {"Update 3 0 "}},
        {"HttpBecomesHttps", "setup.exe", nullptr, "", {"Update 3 0 "}, false},
        {"SignatureMissing", "setup.exe", [](UpdatePackageFixture& u) { u.remove("setup.app.sig"); }, "", {failed}},
        {"SignatureTruncated", "setup.exe",
         [](UpdatePackageFixture& u) { u.put("setup.app.sig", u.key().sign(Package).substr(0, 100)); }, "", {failed}},
        {"SignatureOverSha1", "setup.exe",
         [](UpdatePackageFixture& u) { u.put("setup.app.sig", u.key().sign(Package, "-sha1")); }, "", {failed}},
        {"SignatureOfAnotherKey", "setup.exe",
         [](UpdatePackageFixture& u) {
             UpdateSigningKey other;
             // An ASSERT here returns only from the lambda: the test is marked as failed, but the
             // case goes on.
             ASSERT_TRUE(other.make());
             u.put("setup.app.sig", other.sign(Package));
         },
         "", {failed}},
        {"PackageChangedInOneByte", "setup.exe",
         [](UpdatePackageFixture& u) {
             std::string changed = Package;
             // Flipping the lowest bit changes the byte whatever its value and keeps the length,
             // so only a check of the content can notice it.
             changed[12345] = static_cast<char>(changed[12345] ^ 1);
             u.put("setup.app", changed);
         },
         "", {failed}},
        {"EmptyKey", "setup.exe", nullptr, "-", {failed}},
        {"UndecodableKey", "setup.exe", nullptr, "30820122zz", {failed}},
        {"PackageMissing", "gone.exe", nullptr, "", {"Update 5 404 HTTP Status error"}},
    };
    UpdateRoom u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Published again in each pass, because the case before may have removed the signature or
        // changed the package on the same host.
        ASSERT_TRUE(u.updates.publish("setup.app", Package));
        if (c.setUp) {
            c.setUp(u.updates);
        }
        // The key is set in every case, also for the default, since the setting would otherwise
        // keep the value of the case before. It has to be in place before the join starts the
        // download.
        if (c.key == "-") {
            FEncSettings::set(FEncSettings::UpdateSigningKey, "");
        } else if (!c.key.empty()) {
            FEncSettings::set(FEncSettings::UpdateSigningKey, c.key.c_str());
        } else {
            FEncSettings::set(FEncSettings::UpdateSigningKey, u.updates.key().publicKeyHex().c_str());
        }
        std::string location = u.updates.url(c.file);
        if (!c.scheme) {
            location.replace(0, 8, "http://");
        }
        // The host keeps its request list across cases; this index marks where the requests of
        // this case begin.
        const size_t before = u.updates.fixture().requests().size();
        ExtendedMember& m = u.refusedJoin(location);
        ASSERT_TRUE(m.session->waitFor([&] { return ended(*m.session); }, 60000));
        // The expected location is built from the https address even when the refusal named http,
        // so the start record proves both rewrites. The last three characters are the "exe" of the
        // file name.
        std::string fetched = u.updates.url(c.file);
        fetched.replace(fetched.size() - 3, 3, "app");
        std::vector<std::string> expected{"Update 1 0 " + fetched};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(updateRecords(*m.session), expected);
        // The package is handed out only after a successful check. In the failure cases no bytes
        // may arrive, although the download itself may have been complete.
        EXPECT_EQ(m.session->updateBytes(), c.tail[0] == "Update 3 0 " ? Package : std::string());
        // Every request reached the fixture over TLS, for the rewritten name.
        const auto requests = u.updates.fixture().requests();
        // Without a new request the loop below would check nothing and pass, so at least one is
        // demanded first.
        ASSERT_GT(requests.size(), before);
        for (size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, "GET");
            EXPECT_EQ(requests[i].target.find(".exe"), std::string::npos) << requests[i].target;
        }
        // The refusal took the session no further.
        EXPECT_EQ(m.session->countOf("Joined"), 0u);
        // The session is brought to an end before the next case, which adds another member to the
        // same room.
        m.session->disconnectServer();
        ASSERT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateDisconnected; }));
    }
}

TEST(ExtendedSessionUpdate, AnUpdateHostWithAnUntrustedCertificateFails)
{
    UpdateRoom u;
    ASSERT_TRUE(u.updates.publish("setup.app", Package));
    // A server whose certificate the test CA did not issue.
    HttpFixture rogue;
    HttpFixture::Options options;
    options.certFile = u.updates.certificates().untrustedCert();
    options.keyFile = u.updates.certificates().untrustedKey();
    ASSERT_TRUE(rogue.start(options));
    struct Case {
        std::string location;
        std::string fetched;
        std::string endPrefix;
    };
    const std::vector<Case> cases = {
        {rogue.url("/update/setup.exe"), rogue.url("/update/setup.app"), "Update 4 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        ExtendedMember& m = u.refusedJoin(c.location);
        ASSERT_TRUE(m.session->waitFor([&] { return ended(*m.session); }, 60000));
        const auto records = updateRecords(*m.session);
        // One start and one end: the failure is reported once and not followed by a second
        // attempt.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], "Update 1 0 " + c.fetched);
        // Only the kind is fixed. The code and text after it are left open and printed if the
        // check fails.
        EXPECT_EQ(records[1].rfind(c.endPrefix, 0), 0u) << records[1];
        EXPECT_EQ(m.session->updateBytes(), "");
        m.session->disconnectServer();
        ASSERT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateDisconnected; }));
    }
    // The certificate is refused during the TLS handshake, so no HTTP request may have reached
    // this server.
    EXPECT_TRUE(rogue.requests().empty());
}

TEST(ExtendedSessionUpdate, OfTwoUpdatesInARowOnlyTheSecondCompletes)
{
    UpdateRoom u;
    // Shares its first 1000 bytes with the other package but is only 1006 bytes long, so a mixture
    // of the two downloads cannot be equal to it.
    const std::string second = Package.substr(0, 1000) + "second";
    ASSERT_TRUE(u.updates.publish("first.app", Package));
    ASSERT_TRUE(u.updates.publish("second.app", second));
    // The downloader works in order: the first, held by a gate, is still
    // running when the second is queued behind it.
    ExtendedMember& m = u.refusedJoin(u.updates.url("first.exe") + "?gate=open");
    // The first update must have started before the second join is made, otherwise the order of
    // the two would not be certain.
    ASSERT_TRUE(m.session->waitForPrefix("Update 1"));
    // The new refusal has to be set before callJoin, because that join is the one to receive the
    // second location.
    u.room.meetings.refuse(M::Request::Join, M::Refusal{6, L"update required", wideOf(u.updates.url("second.exe")), -1});
    ASSERT_TRUE(m.session->callJoin(static_cast<unsigned int>(u.id)));
    // Both start records must be there before the gate opens. If the first could finish earlier,
    // it would be the current update and would be reported.
    ASSERT_TRUE(m.session->waitFor([&] { return m.session->recordsWithPrefix("Update 1").size() == 2; }));
    // Publishing a file with the name given in the gate parameter lets the held request go on.
    ASSERT_TRUE(u.updates.put("open", ""));
    ASSERT_TRUE(m.session->waitForRecord("Update 3 0 ", 60000));
    // The first finished before the second and was not reported.
    EXPECT_EQ(updateRecords(*m.session),
              (std::vector<std::string>{"Update 1 0 " + u.updates.url("first.app") + "?gate=open",
                                        "Update 1 0 " + u.updates.url("second.app"), "Update 3 0 "}));
    // The bytes of the first download must be neither delivered nor left in front of those of the
    // second.
    EXPECT_EQ(m.session->updateBytes(), second);
    size_t firstDone = 0;
    for (const auto& r : u.updates.fixture().requests()) {
        // The prefix matches both the package and its ".sig" file, and only completed requests
        // count. The expected 2 therefore shows that the first update was fetched in full and
        // still not reported.
        if (r.target.find("/update/first.app") == 0 && r.done) {
            ++firstDone;
        }
    }
    EXPECT_EQ(firstDone, 2u);
    m.session->disconnectServer();
    ASSERT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateDisconnected; }));
}

// The update through tinyproxy with Basic authentication: the CONNECT is
// refused without the proxy's credentials (a transport failure of the HTTP
// client, since the tunnel never opens) and goes through with them; the
// proxy password reaches no log book.
TEST(ExtendedSessionUpdate, ThroughAProxyThatWantsCredentials)
{
    const std::string proxySecret = "Proxy-Secret-4417";
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start("alice", proxySecret));
    ProxyCallback callback;
    callback.setPasswordSource(ProxyCallback::refusing());
    UpdateRoom u;
    ASSERT_TRUE(u.updates.publish("setup.app", Package));
    struct Case {
        const char* tag;
        const wchar_t* user;
        std::wstring password;
        std::string end;
    };
    // The code 0x80000003 is logged as a signed 32-bit number, so the first case expects "Update 4
    // -2147483645 ". The second case differs only in having credentials.
    const std::vector<Case> cases = {
        {"refused", nullptr, L"", "Update 4 " + std::to_string(static_cast<int32_t>(0x80000003u)) + " "},
        {"given", L"alice", wideOf(proxySecret), "Update 3 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // The proxy answer is installed before the join, since the download follows from the
        // refusal without another step of the test. An empty password is passed as null.
        callback.install(ProxyCallback::fixedProxy(L"127.0.0.1", proxy.port(), c.user,
                                                   c.password.empty() ? nullptr : c.password.c_str()));
        const size_t before = u.updates.fixture().requests().size();
        u.room.meetings.refuse(M::Request::Join, M::Refusal{6, L"update required", wideOf(u.updates.url("setup.exe")), -1});
        // The steps of refusedJoin are written out here because the log book must be attached
        // before initConnection; otherwise the book could miss what is logged during the connect.
        ExtendedMember& m = u.room.add(true);
        FRef<FLogBook> book = m.session->createLogbook();
        m.session->attachLogBook(book);
        m.session->ID(u.id);
        m.session->ClientPassword(L"pw");
        ASSERT_TRUE(m.session->initConnection());
        ASSERT_TRUE(m.session->waitFor([&] { return ended(*m.session); }, 60000));
        const auto records = updateRecords(*m.session);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].rfind(c.end, 0), 0u) << records[1];
        EXPECT_EQ(m.session->updateBytes(), c.end == "Update 3 0 " ? Package : std::string());
        // Both sides are booleans: the host must see new requests exactly when the credentials
        // were given. In the refused case, nothing may get past the proxy.
        EXPECT_EQ(u.updates.fixture().requests().size() > before, c.end == "Update 3 0 ");
        // The log of the proxy shows that the client asked it for a tunnel and did not go to the
        // host directly.
        EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
        FGStr<wchar_t> transfer;
        ASSERT_TRUE(book->getSessionTransferLog(transfer));
        // Checked in both cases, but it matters most in the second, where the client really has
        // the password while the book is recording.
        EXPECT_EQ(narrowOf(transfer).find(proxySecret), std::string::npos);
        m.session->disconnectServer();
        ASSERT_TRUE(m.session->waitFor([&] { return m.session->State() == FComSession::StateDisconnected; }));
    }
    // Clears the process-wide log, so no book from this test stays installed for the tests that
    // follow.
    FTransferLog::useLogBook(FRef<FLogBook>());
}
