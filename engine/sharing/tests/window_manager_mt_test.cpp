// The window manager under three kinds of threads at once: three sessions
// raising their events on their receive threads, a user-interface thread
// showing and closing windows and applying permissions, and a closing thread
// destroying the sessions.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "FRecordingWindowManager.h"
#include "FWindowManager.h"
#include "extended_session_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using FTest::FRecordingWindowManager;

namespace {

TEST(WindowManagerThreads, EventsWindowsPermissionsAndTeardownTogether)
{
    ExtendedRoom room;
    int sessionData = 0;
    FRecordingWindowManager manager(std::chrono::milliseconds(10));
    std::vector<ExtendedMember*> members;
    for (int i = 0; i < 3; ++i) {
        ExtendedMember& member = room.add(false);
        member.session->openOrJoinOnHandshake = false;
        member.session->ClientName(L"moderator");
        manager.RegisterSession(member.session.get(), &sessionData);
        members.push_back(&member);
    }

    std::atomic<bool> done{false};
    std::atomic<long> uiRounds{0};
    std::thread ui([&] {
        const eWindow kinds[] = {ewConnecting, ewKind6, ewKind2, ewLogin};
        while (!done.load()) {
            for (ExtendedMember* member : members) {
                for (eWindow kind : kinds) {
                    manager.ShowWindow(member->session.get(), nullptr, kind, {});
                    manager.CloseWindow(member->session.get(), kind);
                }
            }
            manager.applyPermissions();
            uiRounds.fetch_add(1);
        }
    });
    for (ExtendedMember* member : members) {
        ASSERT_TRUE(member->session->initConnection());
    }
    std::atomic<int> destroyed{0};
    std::thread closer([&] {
        for (ExtendedMember* member : members) {
            member->session->waitFor([&] { return member->session->State() == FComSession::StateOnline; });
            if (manager.DestroySession(member->session.get(), true, true)) {
                destroyed.fetch_add(1);
            }
        }
    });
    closer.join();
    // The user-interface thread ran alongside the whole teardown.
    manager.waitFor([&] { return uiRounds.load() > 0; });
    done.store(true);
    ui.join();

    EXPECT_EQ(destroyed.load(), 3);
    EXPECT_EQ(manager.SessionCount(), 0);
    EXPECT_EQ(manager.WindowCount(), 0);
    EXPECT_EQ(manager.destroyed().size(), 3u);
    for (ExtendedMember* member : members) {
        EXPECT_EQ(member->session->State(), FComSession::StateDisconnected);
        // Each entered its session on its own threads, which bound the flags.
        EXPECT_EQ(member->session->countOf("State 40"), 1u);
    }
}

}  // namespace
