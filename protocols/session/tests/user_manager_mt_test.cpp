// The user manager under threads: password checks on a user thread while
// policies arrive, and a manager destroyed while chunks arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session_support.h"
#include "user_manager_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

// Two policies alternate: a minimum of 10 with complex passwords, and a
// minimum of 1 without. A check that took the minimum of one and the flag
// of the other would fail a nine-letter password on its capital.
TEST(UserManagerThreads, PasswordChecksWhilePoliciesArrive)
{
    ScriptedSession s = makeScriptedSession(shortTiming(600000));
    FUserManager manager(FReference<FComSession>(s.session.get()));
    std::atomic<bool> done{false};
    std::atomic<int> checks{0};
    std::atomic<int> mixed{0};
    std::thread user([&] {
        while (!done.load()) {
            FUserInfoMsg message;
            const bool passes = manager.TestPWStrength(FGStr<wchar_t>(), FGStr<wchar_t>(L"abcdefghi"), message);
            const bool strict = narrowOf(message.strMessage.c_str()) == "UM_USER_PASSWORDTOSHORT" &&
                                narrowOf(message.strValue.c_str()) == "10";
            if (!passes && !strict) {
                ++mixed;
            }
            ++checks;
        }
    });
    for (int i = 0; i < 400; ++i) {
        s.packager->deliver(makeFrame(i % 2 == 0 ? "<UserManagerSettings><bUseComplexPW>true</bUseComplexPW>"
                                                   "<iMinPWLen>10</iMinPWLen></UserManagerSettings>"
                                                 : "<UserManagerSettings><bUseComplexPW>false</bUseComplexPW>"
                                                   "<iMinPWLen>1</iMinPWLen></UserManagerSettings>"));
    }
    s.packager->waitIdle();
    done.store(true);
    user.join();
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

// Chunks keep arriving while managers come and go: a handler never runs on
// a destroyed manager.
TEST(UserManagerThreads, ManagersDestroyedWhileChunksArrive)
{
    ScriptedSession s = makeScriptedSession(shortTiming(600000));
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (unsigned int i = 1; !done.load(); ++i) {
            ChunkSpec chunk{0, 1000, userXml(i % 50 + 1), 0, 1000, groupXml(i % 50 + 1), 0, 0, "", 0, 0, ""};
            s.packager->deliver(makeFrame(chunkXml(chunk)));
            if (i % 64 == 0) {
                s.packager->waitIdle();
            }
        }
        s.packager->waitIdle();
    });
    for (int round = 0; round < 200; ++round) {
        FUserManager manager(FReference<FComSession>(s.session.get()));
        std::this_thread::yield();
    }
    done.store(true);
    feeder.join();
    // A last manager still collects.
    FUserManager manager(FReference<FComSession>(s.session.get()));
    s.packager->deliver(makeFrame(chunkXml({0, 2, userXml(1), 0, 0, "", 0, 0, "", 0, 0, ""})));
    s.packager->waitIdle();
    EXPECT_EQ(manager.DataLayer()->Users().getCount(), 1);
}
