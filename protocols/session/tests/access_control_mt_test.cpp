// Access requests and the permission helper across threads, on a session
// driven by the test (local id 7): the user answers while another thread
// delivers changes as the receiving thread would, and access controls and
// helpers end while changes and state changes arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FComAccessControl.h"
#include "FComPermissionHelper.h"
#include "permission_support.h"

namespace FSpace {
namespace {

using Testing::AccessEventLog;
using Testing::ScriptedSession;
using S = FComSession;

constexpr int kKeys = 8;

FComSessionStateKey keyOf(int i)
{
    const std::wstring text = L"o#p" + std::to_wstring(i);
    return makeStateKey(text.c_str(), 3, 7);
}

// Until stop is set: every key is requested, changed and withdrawn in turn
// through the peer connection.
void deliver(FComSessionStateInterface& peer, const std::atomic<bool>& stop, int rounds)
{
    for (int round = 0; round < rounds || (rounds == 0 && !stop); ++round) {
        for (int i = 0; i < kKeys; ++i) {
            const FComSessionStateKey key = keyOf(i);
            peer.Map()->set(peer.Id(), key, 1, true);
            peer.Map()->set(peer.Id(), key, 4, round % 2 == 0);
            if ((round + i) % 3 == 0) {
                peer.Map()->set(peer.Id(), key, 1, false);
            }
        }
    }
}

TEST(AccessControlThreads, AnswersFromTheUserThreadWhileChangesArrive)
{
    ScriptedSession s = Testing::onlineSession(7);
    FComSessionStateInterface peer(s.session->StateMap());
    FRef<FComAccessControl> control(new FComAccessControl(s.session->StateMap()));
    AccessEventLog log(control);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread user([&] {
        while (!stop) {
            const FList<uint32_t> ids = control->EntryIds();
            for (const uint32_t id : ids) {
                const bool ok =
                    id % 3 == 0 ? control->setObjectRejected(id) : control->setObjectAccepted(id, id % 3 == 1);
                answered += ok ? 1 : 0;
            }
            std::this_thread::yield();
        }
    });
    deliver(peer, stop, 300);
    // Until the user thread had its turn, however loaded the machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered == 0 && std::chrono::steady_clock::now() < end) {
        deliver(peer, stop, 1);
    }
    stop = true;
    user.join();
    EXPECT_GT(answered.load(), 0);

    // Every id went to one key only, and ids were given in increasing order.
    std::map<uint32_t, std::string> keyOfId;
    uint32_t last = 0;
    for (const std::string& line : log.take()) {
        const size_t space = line.find(' ', 3);
        const uint32_t id = static_cast<uint32_t>(std::stoul(line.substr(3, space - 3)));
        if (id == FComAccessControl::NoEntry) {
            continue;
        }
        const std::string key = line.substr(space + 1);
        const auto [it, added] = keyOfId.emplace(id, key);
        EXPECT_EQ(it->second, key) << id;
        if (added) {
            EXPECT_GT(id, last);
            last = id;
        }
    }
    // One more change of each key lists exactly the keys still requested.
    long requested = 0;
    for (int i = 0; i < kKeys; ++i) {
        const FComSessionStateKey key = keyOf(i);
        peer.Map()->set(peer.Id(), key, 4, !peer.Map()->get(peer.Id(), key, 4));
        requested += peer.Map()->get(peer.Id(), key, 1) ? 1 : 0;
    }
    EXPECT_EQ(control->EntryIds().getCount(), requested);
}

TEST(AccessControlThreads, AControlEndsWhileChangesArrive)
{
    ScriptedSession s = Testing::onlineSession(7);
    FComSessionStateInterface peer(s.session->StateMap());
    std::atomic<bool> stop{false};
    std::thread receiving([&] { deliver(peer, stop, 0); });
    // Answers from inside the event, as a dialog that answers at once.
    struct Answerer {
        std::atomic<int> answered{0};
        void changed(FComAccessControl* control, FComAccessControl::AccessChangedArg& a)
        {
            if (a.iAction == FComAccessControl::ActionPending && control->setObjectAccepted(a.uId, false)) {
                ++answered;
            }
        }
    } answerer;
    using Delegate = FComAccessControl::AccessChangedDelegate<Answerer>;
    for (int i = 0; i < 200; ++i) {
        FRef<FComAccessControl> control(new FComAccessControl(s.session->StateMap()));
        control->AccessChanged.add(new Delegate(&answerer, &Answerer::changed));
        std::this_thread::yield();
        if (i % 2 == 0) {
            // Half of them end still subscribed: the event goes with them.
            control->AccessChanged.remove(new Delegate(&answerer, &Answerer::changed));
        }
    }
    stop = true;
    receiving.join();

    // Once things are quiet, a new control lists and answers a request.
    FRef<FComAccessControl> control(new FComAccessControl(s.session->StateMap()));
    control->AccessChanged.add(new Delegate(&answerer, &Answerer::changed));
    answerer.answered = 0;
    peer.Map()->set(peer.Id(), makeStateKey(L"quiet#p", 3, 7), 1, true);
    // Both events of the new request carry its id, and the entry stays
    // until a later change: each answer lands.
    EXPECT_EQ(answerer.answered.load(), 2);
    EXPECT_TRUE(peer.Map()->get(peer.Id(), makeStateKey(L"quiet#p", 3, 7), 2));
}

TEST(PermissionHelperThreads, AHelperEndsDuringStateChanges)
{
    ScriptedSession s = Testing::onlineSession(7);
    FComSessionStateInterface peer(s.session->StateMap());
    std::atomic<bool> stop{false};
    std::thread receiving([&] { deliver(peer, stop, 0); });
    std::thread states([&] {
        while (!stop) {
            for (const S::StateType state : {S::StateOnline, S::StateLeaving, S::StateOnline}) {
                s.session->updateState(state);
            }
        }
    });
    std::atomic<int> changes{0};
    struct Counter {
        std::atomic<int>* changes;
        void changed(FComPermissionHelper*, FComPermissionHelper::PermissionChangedArg&) { ++*changes; }
    } counter{&changes};
    for (int i = 0; i < 200; ++i) {
        FRef<FComPermissionHelper> helper(new FComPermissionHelper(FReference<FComSession>(s.session.get())));
        helper->PermissionChanged.add(
            new FComPermissionHelper::PermissionChangedDelegate<Counter>(&counter, &Counter::changed));
        std::this_thread::yield();
        // Rebinding while the state changes arrive, then the end.
        helper->Session(FReference<FComSession>(s.session.get()));
    }
    stop = true;
    receiving.join();
    states.join();

    // Once things are quiet, a new helper hears an own request twice.
    FRef<FComPermissionHelper> helper(new FComPermissionHelper(FReference<FComSession>(s.session.get())));
    helper->PermissionChanged.add(
        new FComPermissionHelper::PermissionChangedDelegate<Counter>(&counter, &Counter::changed));
    changes = 0;
    peer.Map()->set(peer.Id(), makeStateKey(L"quiet#p", 0, 7), 1, true);
    EXPECT_EQ(changes.load(), 2);
}

}  // namespace
}  // namespace FSpace
