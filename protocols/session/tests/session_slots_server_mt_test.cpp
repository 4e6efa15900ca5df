// The loopback server's slot tables under concurrent writers: raw clients
// write, clear and request at once from their own threads while members join
// and leave. Every record is answered, every member reads what the server
// counted for it, and each writer's values reach every reader in the order
// written.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "raw_slot_room.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Testing::RawMeetings;

namespace {

constexpr int Writes = 150;

// The values of one writer's "seq" slot that a member read, in order.
std::vector<int> sequenceFrom(SlotRoom& r, const Member& reader, int writer)
{
    std::vector<int> out;
    for (const RawClient::Record& record : r.read(reader, "SessionSlotData")) {
        const auto data = parse<Structs::SessionSlotData>(record.header);
        if (data.iClientId.Value() == writer && wideText(data.sKey.Value()) == L"seq") {
            out.push_back(data.iIntValue.Value());
        }
    }
    return out;
}

TEST(LoopbackSlotsThreads, ConcurrentWritersJoinersAndLeavers)
{
    SlotRoom r(4);
    std::vector<std::thread> threads;
    for (size_t m = 0; m < 3; ++m) {
        threads.emplace_back([&, m] {
            const Member& member = r.members[m];
            for (int i = 0; i < Writes; ++i) {
                r.room.send(member.link, slotUpdate(member.clientId, L"seq", Slots::Int, "", i));
                const std::wstring name = L"n" + std::to_wstring(i % 7);
                if (i % 5 == 0) {
                    const std::string bytes(static_cast<size_t>(100 + i), static_cast<char>(i));
                    r.room.send(member.link, slotUpdate(member.clientId, name, Slots::Binary, bytes), bytes);
                } else if (i % 5 == 1) {
                    r.room.send(member.link, slotUpdate(member.clientId, L"n*", Slots::Bool, "", i & 1));
                } else if (i % 5 == 2) {
                    r.room.send(member.link, clearHeader(member.clientId, name));
                } else {
                    r.room.send(member.link, requestHeader(r.members[(m + 1) % 3].clientId, name));
                }
            }
        });
    }
    // Meanwhile a member leaves and two join.
    threads.emplace_back([&] {
        Member& leaver = r.members[3];
        r.room.send(leaver.link, slotUpdate(leaver.clientId, L"mine", Slots::Int, "", 1));
        Structs::SessionDisconnect leave;
        leave.base.Value().iSession = r.sessionId;
        leave.base.Value().iSessionKey = leaver.sessionKey;
        leave.base.Value().iClientId = leaver.clientId;
        r.room.send(leaver.link, xmlOf(leave));
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    Member& late = r.join();
    for (size_t m = 0; m < 3; ++m) {
        const Member& writer = r.members[m];
        r.room.send(writer.link, slotUpdate(writer.clientId, L"seq", Slots::Int, "", Writes));
    }

    // Every update answered; every reader has what the server counted for it.
    for (size_t m = 0; m < 3; ++m) {
        EXPECT_TRUE(r.waitRoot(r.members[m], "SessionUpdateSlotReply", 2 * Writes / 5 + Writes + 1));
    }
    for (const Member* reader : {&r.members[0], &r.members[1], &r.members[2], &late}) {
        SCOPED_TRACE("reader " + std::to_string(reader->clientId));
        const Slots::Sent sent = r.slots.sentTo(reader->link);
        EXPECT_TRUE(r.waitRoot(*reader, "SessionSlotData", sent.slotData));
        EXPECT_TRUE(r.waitRoot(*reader, "SessionClearSlotNotification", sent.clearNotices));
        for (size_t m = 0; m < 3; ++m) {
            const int writer = r.members[m].clientId;
            if (writer == reader->clientId) {
                continue;
            }
            const std::vector<int> seen = sequenceFrom(r, *reader, writer);
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), Writes);
            for (size_t i = 1; i < seen.size(); ++i) {
                EXPECT_LT(seen[i - 1], seen[i]) << "writer " << writer;
            }
        }
    }
    // The leaver's slot went with it.
    EXPECT_FALSE(r.slots.find(r.sessionId, r.members[3].clientId, L"mine").has_value());
    EXPECT_EQ(r.slots.stats().withheld, 0u);
}

}  // namespace
