// Slot storms between real clients through the loopback server, for the
// thread checker: writers on their own threads, the receiving threads
// applying updates and answering announcements, and the drain on the
// ready-to-send thread, encrypted and plain, with the server announcing
// unpaced values and echoing the writers' own.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
