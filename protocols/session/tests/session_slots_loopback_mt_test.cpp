// Slot storms between real clients through the loopback server, for the
// thread checker: writers on their own threads, the receiving threads
// applying updates and answering announcements, and the drain on the
// ready-to-send thread, encrypted and plain, with the server announcing
// unpaced values and echoing the writers' own.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "slot_storm_support.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Testing::SlotStorms;

namespace {

TEST(SlotsLoopbackThreads, StormsFromThreeWritersAgree)
{
    struct Case {
        const char* what;
        SlotRoom::Options options;
    };
    const Case cases[] = {
        {"encrypted", SlotRoom::Options{true, Slots::Unpaced::Bytes, false}},
        {"plain, announced and echoed", SlotRoom::Options{false, Slots::Unpaced::AnnounceFirst, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlotRoom r(3, c.options);
        runStorm(r, Storm{300, 0, 100}, 41);
        r.expectAgreement();
    }
}

// A member leaves while its own thread writes and clears a slot: a record
// that got past the state test must reach the server before the leave, so
// the server never hears a slot record from a link that left. The race is
// narrow, so it runs for many rounds.
TEST(SlotsLoopbackThreads, NoSlotRecordFollowsALeave)
{
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SlotRoom r(2, SlotRoom::Options{});
        Member& a = r.members[0];
        const Slots::Stats before = r.slots.stats();
        std::atomic<bool> stop{false};
        std::atomic<size_t> sent{0};
        std::thread writer([&] {
            const FComSessionSlotKey key(L"leaving", a.id);
            for (int i = 0; !stop.load(); ++i) {
                sent += a.session().setSlotData(key, i) ? 1 : 0;
                sent += a.session().clearSlotData(key) ? 1 : 0;
            }
        });
        EXPECT_TRUE(r.slots.waitFor([&] { return sent.load() >= 20; }));
        EXPECT_TRUE(a.session().leave());
        stop = true;
        writer.join();
        // Every record the member sent has reached the server, in a session or not.
        EXPECT_TRUE(r.slots.waitFor([&] {
            const Slots::Stats now = r.slots.stats();
            return now.updates - before.updates + now.clears - before.clears + r.slots.violations().size() ==
                   sent.load();
        }));
        EXPECT_EQ(r.slots.violations(), std::vector<std::string>());
    }
}

}  // namespace
