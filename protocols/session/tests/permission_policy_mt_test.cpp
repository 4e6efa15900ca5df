// The product permission policy under several threads: a load of defaults
// while setting slots arrive on the receiving thread, readers of every flag
// beside the thread that sets them, session changes beside Active, and a
// master's move beside the join of the same participant.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FComSessionPermissionKmo.h"
#include "permission_policy_support.h"

namespace FSpace {
namespace {

using Testing::Policy;
using Testing::PolicyRoom;
using Slot = TFComSessionSlot<FComSessionSlotKey>;

constexpr int kRounds = 150;

// Every flag equals what one more pass would compute now: no pass stored a
// value read from older settings after one read from newer ones.
void expectSettled(PolicyRoom& room, bool master)
{
    for (const auto& row : Testing::bindablesTable()) {
        const bool now = room.policy->getSettingBool(Testing::wideName(Testing::settingOf(row, master)), 0);
        EXPECT_EQ(room.value(row.accessor), now) << row.accessor;
    }
}

TEST(PolicyThreads, LoadingDefaultsWhileSettingsArrive)
{
    PolicyRoom room(false);
    Testing::BindableLog events(*room.policy);
    const auto rows = Testing::bindablesTable();
    std::thread loader([&] {
        for (int round = 0; round < kRounds; ++round) {
            Policy::Defaults record;
            for (int i = 0; i < Policy::Defaults::Count; ++i) {
                record.flags[i] = (i + round) % 2;
            }
            room.policy->loadDefaults(record);
        }
    });
    std::thread receiver([&] {
        // The local participant's own values, as another participant sends them.
        for (int round = 0; round < kRounds; ++round) {
            const auto& row = rows[static_cast<size_t>(round) % rows.size()];
            const FMStr<wchar_t> name = Testing::wideName("SETTING_BOOL_" + Testing::settingOf(row, false));
            Slot slot(FComSessionSlotKey(name.c_str(), 7));
            slot = round % 3 == 0;
            room.s.session->updateSlotData(slot);
        }
    });
    loader.join();
    receiver.join();
    expectSettled(room, false);
    EXPECT_FALSE(events.take().empty());
}

TEST(PolicyThreads, ThreeReadersBesideTheSetter)
{
    PolicyRoom room(true);
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> trues{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                for (const auto& [name, accessor] : Testing::accessors()) {
                    const Policy::Bindable value = (room.policy->*accessor)();
                    trues += value->Value() ? 1 : 0;
                    ++reads;
                }
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& row : Testing::bindablesTable()) {
            room.setting(Testing::settingOf(row, true), round % 2 == 0);
        }
        room.policy->applyValues();
    }
    done = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_LE(trues.load(), reads.load());
    expectSettled(room, true);
}

TEST(PolicyThreads, SessionChangesBesideActive)
{
    PolicyRoom room(false);
    room.policy->DefaultActive(true);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread asker([&] {
        while (!done.load()) {
            // Known participants are listed; 5 has no ACTIVE key: passive.
            if (room.policy->Active(5)) {
                ++wrong;
            }
            room.policy->Active(100);
        }
    });
    for (int id = 100; id < 100 + kRounds; ++id) {
        Testing::receive(room.s, Testing::updateXml(Testing::member(id)));
        int updated = 5;
        room.s.session->ClientUpdated.raise(room.s.session.get(), updated);
    }
    done = true;
    asker.join();
    EXPECT_EQ(wrong.load(), 0);
    // Every joined participant is listed: its ACTIVE key decides now.
    room.policy->DefaultActive(false);
    room.policy->setAccepted(Policy::ActiveKey(100 + kRounds - 1), true);
    EXPECT_TRUE(room.policy->Active(100 + kRounds - 1));
    EXPECT_FALSE(room.policy->Active(100));
    room.policy->DefaultActive(true);
    EXPECT_FALSE(room.policy->Active(101));
}

// The session lists a participant before its join reaches the policy, so a
// master may move it while the join's default goes out: the move stands,
// whichever write comes first.
TEST(PolicyThreads, AMoveBesideTheJoinOfTheSameParticipantStands)
{
    PolicyRoom room(true);
    room.policy->DefaultActive(true);
    std::atomic<int> go{-1};
    std::atomic<int> joined{-1};
    std::thread joiner([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (go.load() < round) {
                std::this_thread::yield();
            }
            int id = 200 + round;
            room.s.session->ClientJoined.raise(room.s.session.get(), id);
            joined = round;
        }
    });
    std::vector<int> undone;
    for (int round = 0; round < kRounds; ++round) {
        const int id = 200 + round;
        go = round;
        // Each round moves a little later, so that the moves fall before,
        // inside and after the joiner's default write.
        const auto from = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - from < std::chrono::microseconds(round % 50)) {
        }
        room.policy->Active(id, false);
        while (joined.load() < round) {
            std::this_thread::yield();
        }
        if (room.policy->getAccepted(Policy::ActiveKey(id))) {
            undone.push_back(id);
        }
    }
    joiner.join();
    EXPECT_EQ(undone, std::vector<int>());
}

}  // namespace
}  // namespace FSpace
