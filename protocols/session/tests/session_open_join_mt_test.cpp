// Opening, joining and leaving from several threads at once: a leave racing
// the server's notification, password changes from two threads while their
// replies arrive, key requests answered while the key is replaced or the
// session is left.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session_support.h"
#include "session_core_events.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using S = FComSession;

TEST(SessionOpenJoinThreads, LeaveRacesTheExclusionNotice)
{
    for (int round = 0; round < 40; ++round) {
        ScriptedSession s = makeScriptedSession(shortTiming(600000));
        s.session->setIdentity(5, 6, 7);
        s.session->updateState(S::StateOnline);
        s.session->clearRecords();
        s.packager->deliver(makeFrame("<SessionNotification><code>1</code></SessionNotification>"));
        const bool left = s.session->leave();
        s.packager->waitIdle();
        // Whichever came first, the session ends outside the session.
        EXPECT_EQ(s.session->State(), S::StateOffline);
        EXPECT_EQ(s.session->countOf("Event:Closure 1 1 Session closed"), 1u);
        EXPECT_EQ(s.session->countOf("Event:StateChange 41"), left ? 1u : 0u);
        EXPECT_EQ(s.session->countOf("Event:StateChange 24"), 1u);
        EXPECT_EQ(s.session->SessionId().iSessionId, 0);
    }
}

TEST(SessionOpenJoinThreads, PasswordChangesFromTwoThreadsSettleInWireOrder)
{
    ScriptedSession s = makeScriptedSession(shortTiming(600000));
    s.session->setIdentity(5, 6, 7);
    s.session->updateState(S::StateOffline);
    ASSERT_TRUE(s.session->open(L"v", L"c", 2, L"start", nullptr, nullptr, 0, L"u", nullptr, nullptr));
    s.session->updateState(S::StateOnline);
    s.packager->clearSent();

    constexpr int perThread = 100;
    std::atomic<int> done{0};
    // Replies follow the changes on the wire while they are still being made;
    // every third one is a refusal.
    std::thread replier([&] {
        size_t answered = 0;
        while (answered < 2u * perThread) {
            s.packager->waitForSent(answered + 1, 20000);
            const size_t sent = s.packager->sentCount();
            for (; answered < sent; ++answered) {
                const bool refuse = answered % 3 == 2;
                s.packager->deliver(makeFrame(refuse ? "<SessionSetPasswordReply><base><iErrorCode>1</iErrorCode>"
                                                       "</base></SessionSetPasswordReply>"
                                                     : "<SessionSetPasswordReply><base><bSuccess>true</bSuccess>"
                                                       "</base></SessionSetPasswordReply>"));
            }
        }
    });
    std::vector<std::thread> changers;
    for (int t = 0; t < 2; ++t) {
        changers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::wstring pw = L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i);
                EXPECT_TRUE(s.session->setPassword(pw.c_str()));
                s.session->getPassword();
            }
            ++done;
        });
    }
    for (auto& changer : changers) {
        changer.join();
    }
    replier.join();
    s.packager->waitIdle();
    // The password in force is the last change on the wire the server took.
    const auto frames = s.packager->sentFrames();
    ASSERT_EQ(frames.size(), 2u * perThread);
    std::string expected = "start";
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string header, content;
        ASSERT_TRUE(decodeFrame(frames[i].bytes, header, content));
        if (i % 3 != 2) {
            expected = xmlMember(header, "pwd");
        }
    }
    EXPECT_EQ(narrowText(s.session->getPassword()), expected);
}

// A key request answered on the receive thread while the leave is made on
// another: the answer is on the wire before the leave or not at all.
TEST(SessionOpenJoinThreads, KeyRequestsRaceTheLeave)
{
    FEncCryptRsa newcomer(1024);
    FGStr<wchar_t> hex;
    const TFBinary<unsigned char> pk = newcomer.PublicKey().serialize();
    hex.appendHexOf(pk.Data(), pk.Size());
    std::string request = "<ClientRequestingJoin><identifier>3</identifier><strRSAPK>";
    for (const wchar_t* c = hex.c_str(); *c != 0; ++c) {
        request.push_back(static_cast<char>(*c));
    }
    request += "</strRSAPK></ClientRequestingJoin>";
    for (int round = 0; round < 40; ++round) {
        ScriptedSession s = makeScriptedSession(shortTiming(600000));
        s.session->setIdentity(5, 6, 7);
        s.session->updateState(S::StateOnline);
        s.packager->clearSent();
        s.packager->deliver(makeFrame(request));
        ASSERT_TRUE(s.session->leave());
        s.packager->waitIdle();
        std::vector<std::string> roots;
        for (const std::string& header : sentHeaders(*s.packager)) {
            roots.push_back(header.substr(1, header.find('>') - 1));
        }
        ASSERT_FALSE(roots.empty());
        EXPECT_EQ(roots.back(), "SessionDisconnect") << round;
        EXPECT_LE(roots.size(), 2u) << round;
    }
}

TEST(SessionOpenJoinThreads, KeyRequestsWhileTheCreatorOpensAgain)
{
    FEncCryptRsa newcomer(1024);
    const TFBinary<unsigned char> pk = newcomer.PublicKey().serialize();
    FGStr<wchar_t> hex;
    hex.appendHexOf(pk.Data(), pk.Size());
    std::string request = "<ClientRequestingJoin><identifier>3</identifier><strRSAPK>";
    for (const wchar_t* c = hex.c_str(); *c != 0; ++c) {
        request.push_back(static_cast<char>(*c));
    }
    request += "</strRSAPK></ClientRequestingJoin>";

    ScriptedSession s = makeScriptedSession(shortTiming(600000));
    s.session->updateState(S::StateOffline);
    constexpr int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        s.packager->deliver(makeFrame(request));
    }
    for (int i = 0; i < rounds; ++i) {
        s.session->open(L"v", L"c", 2, L"p", nullptr, nullptr, 0, L"u", nullptr, nullptr);
    }
    s.packager->waitIdle();
    // Every permit carries one of the keys the opens made, never a torn
    // one; a request answered before the first open wraps the empty key.
    size_t permits = 0;
    for (const auto& frame : s.packager->sentFrames()) {
        std::string header, content;
        ASSERT_TRUE(decodeFrame(frame.bytes, header, content));
        if (header.rfind("<ClientPermitJoin>", 0) != 0) {
            continue;
        }
        ++permits;
        const std::string wrapped = xmlMember(header, "strAESEncrypted");
        const std::wstring wide(wrapped.begin(), wrapped.end());
        const TFBinary<unsigned char> bytes = S::decodeHexText(wide.c_str());
        TFBinary<unsigned char> key;
        ASSERT_EQ(newcomer.decode(bytes.Data(), bytes.Size(), key), 0);
        EXPECT_TRUE(key.Size() == 32 || key.Size() == 0) << key.Size();
    }
    EXPECT_EQ(permits, static_cast<size_t>(rounds));
}

}  // namespace
