// The send buffers on their own: stream pieces and property elements per
// priority, what one drain pass takes under a given credit and count of
// unconfirmed slot bytes, job ids and their reports. Properties use a key
// type of this test's own.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FComSessionBuffer.h"

using namespace FSpace;

namespace {

// Drives the priority send buffer without a session: tests queue stream pieces and keyed property
// values, then drain them one pass at a time and compare kind, bytes and job ids. This key stands
// in the buffer's key parameter, and two values belong to the same slot only when both of its
// fields are equal. Each drain goes through one helper that copies the result into plain types.
// The caller supplies credit and unconfirmed slot bytes afresh for every pass, so a test has to
// pass lower or higher numbers itself to imitate their change.
struct TestKey {
    int slot = 0;
    int kind = 1;
    bool operator==(const TestKey& other) const { return slot == other.slot && kind == other.kind; }
};

using Buffer = FComSessionPriorityBuffer<FComSessionDataId, TestKey, FThreadLock_T<pthread_mutex_t>, int>;

// The id takes the channel before the client, the reverse of this helper's order. The buffer's
// priority is given to addStream separately; the one in the id stays 0 throughout these tests.
FComSessionDataId to(int client, int channel = 3, unsigned priority = 0)
{
    return FComSessionDataId(channel, client, FComSessionDataId::DataSend, priority);
}

std::string bytes(size_t n, char fill)
{
    return std::string(n, fill);
}

struct Pass {
    Buffer::TakenKind kind;
    std::string data;
    int client = 0;
    int slot = 0;
    std::vector<int> jobs;
};

Pass take(Buffer& buffer, long available, long slotBytes)
{
    Buffer::Taken taken;
    buffer.takePass(available, slotBytes, taken);
    Pass pass{taken.kind, {}, taken.id.ClientId(), taken.key.slot, {}};
    long count = 0;
    // takeAll hands over an array that the caller has to free, hence the array form of unique_ptr.
    // A null result leaves data empty, which is how a value of 0 bytes can show up.
    std::unique_ptr<unsigned char[]> all(taken.bytes.takeAll(count));
    if (all) {
        pass.data.assign(reinterpret_cast<const char*>(all.get()), static_cast<size_t>(count));
    }
    for (const int& job : taken.jobs) {
        pass.jobs.push_back(job);
    }
    return pass;
}

TEST(SessionBuffer, JobIdsCountUpOverStreamsAndProperties)
{
    Buffer buffer;
    EXPECT_EQ(buffer.addStream(2, to(5), "abc", 3), 1);
    EXPECT_EQ(buffer.addProperty(0, TestKey{1}, "x", 1), 2);
    EXPECT_EQ(buffer.addStream(0, to(5), "d", 1), 3);
    // Buffers exist up to the highest priority used.
    EXPECT_EQ(buffer.BufferCount(), 3);
    // Size adds up all priorities from 0 to the one given: 1 + 1 bytes at priority 0, nothing more
    // at 1, and 3 more at 2. A number past the last buffer gives the total.
    EXPECT_EQ(buffer.Size(0), 2);
    EXPECT_EQ(buffer.Size(1), 2);
    EXPECT_EQ(buffer.Size(2), 5);
    EXPECT_EQ(buffer.Size(100), 5);
    EXPECT_TRUE(buffer.isQueued(1));
    EXPECT_FALSE(buffer.isQueued(4));
    buffer.clear();
    EXPECT_EQ(buffer.Size(100), 0);
    EXPECT_FALSE(buffer.isQueued(1));
    // Clearing drops the elements but does not restart the numbering, so an old id can't come to
    // mean a new job.
    EXPECT_EQ(buffer.addStream(0, to(5), "e", 1), 4);
}

// The queued jobs and sizes are kept as elements come and go, not walked:
// after each step, which of jobs 1 to 5 are still queued and how many bytes
// wait, whichever way an element left.
TEST(SessionBuffer, QueuedJobsAndSizesFollowEveryWayAnElementLeaves)
{
    Buffer buffer;
    buffer.addStream(1, to(5), "0123456789abcdefghijklmnopqrstuv", 32);  // job 1
    buffer.addProperty(1, TestKey{7}, "old value", 9);                   // job 2
    buffer.addProperty(1, TestKey{7}, "new", 3);                         // job 3, merged into job 2's element
    buffer.addStream(0, to(6), "xyz", 3);                                // job 4
    buffer.addStream(1, to(5), "tail", 4);                               // job 5
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<bool> queued;  // jobs 1 to 5
        long size;
    };
    // The steps share one buffer and have to run in this order. The start is 32 + 3 + 3 + 4 = 42
    // bytes, since the merged value counts 3 and no longer 9. Credit 16 takes 12 stream bytes,
    // leaving 27; credit 0 lets only the value go, leaving 24, which are the 20 remaining bytes of
    // job 1 and the 4 of job 5.
    const std::vector<Step> steps = {
        {"queued", [] {}, {true, true, true, true, true}, 42},
        {"priority 0 stream taken whole", [&] { take(buffer, 100, 0); }, {true, true, true, false, true}, 39},
        // The property heads priority 1 (its element came second, but the
        // stream element of job 1 is first): stream bytes go first, 12 of them.
        {"part of a stream", [&] { take(buffer, 16, 0); }, {true, true, true, false, true}, 27},
        {"merged value taken: both its jobs leave", [&] { take(buffer, 0, 0); }, {true, false, false, false, true}, 24},
        {"rest of the stream and its tail", [&] { take(buffer, 100, 0); }, {false, false, false, false, false}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        for (int job = 1; job <= 5; ++job) {
            EXPECT_EQ(buffer.isQueued(job), step.queued[static_cast<size_t>(job - 1)]) << "job " << job;
        }
        // 100 lies above every priority used, so this is the total over all of them.
        EXPECT_EQ(buffer.Size(100), step.size);
    }
    // A cleared buffer forgets its counts, and new jobs count afresh.
    const int job = buffer.addStream(2, to(5), "again", 5);
    buffer.clear();
    EXPECT_FALSE(buffer.isQueued(job));
    EXPECT_EQ(buffer.Size(100), 0);
    // The new job's id is looked up right after queueing, which shows that clear left the
    // bookkeeping usable.
    EXPECT_TRUE(buffer.isQueued(buffer.addStream(2, to(5), "more", 4)));
}

TEST(SessionBuffer, ANewerValueOfOneSlotReplacesTheQueuedOneInPlace)
{
    Buffer buffer;
    buffer.addProperty(0, TestKey{7}, "first value", 11);
    buffer.addStream(0, to(2), "s", 1);
    buffer.addProperty(0, TestKey{7, 2}, "other type", 10);
    buffer.addProperty(0, TestKey{7}, "second", 6);
    // Four calls leave three elements: the last value found its equal key, while kind 2 on the
    // same slot counts as a different key.
    EXPECT_EQ(buffer.ElementCount(0), 3);
    Pass pass = take(buffer, 0, 0);
    EXPECT_EQ(pass.kind, Buffer::TakenProperty);
    EXPECT_EQ(pass.data, "second");
    // The merged element reports the job of the replaced value as well, so neither caller is left
    // waiting. It also keeps its first place, ahead of the other kind queued in between. Credit 0
    // keeps the stream byte out of both passes.
    EXPECT_EQ(pass.jobs, (std::vector<int>{1, 4}));
    pass = take(buffer, 0, 0);
    EXPECT_EQ(pass.data, "other type");
    EXPECT_EQ(pass.jobs, (std::vector<int>{3}));
}

// The golden passes of the drain: which kind goes first, the stream limit
// (credit rounded down to 16, minus 4) and the two slot-byte limits.
TEST(SessionBuffer, WhatOnePassTakes)
{
    struct Case {
        const char* name;
        std::function<void(Buffer&)> fill;
        long available;
        long slotBytes;
        std::vector<std::pair<Buffer::TakenKind, size_t>> passes;  // kind and byte count, in order
        // False where stream bytes are left that one more pass would take, as after two passes of
        // 12 from 100 bytes.
        bool ends;  // no pass takes anything after these
    };
    const auto S = Buffer::TakenStream;
    const auto P = Buffer::TakenProperty;
    // Worked limits: credit 1000 rounds down to 992 and gives 988, 31 rounds to 16 and gives 12,
    // and 32 gives 28. Values do not need credit, but 240,000 unconfirmed slot bytes stop them,
    // where 239,999 do not.
    const std::vector<Case> cases = {
        {"slot value first, then stream up to 988 of 1000",
         [](Buffer& b) {
             b.addStream(3, to(2), bytes(5000, 's').data(), 5000);
             b.addProperty(0, TestKey{1}, "value", 5);
         },
         1000, 0, {{P, 5}, {S, 988}, {S, 988}}, false},
        {"credit 15 sends no stream byte, slot values still go",
         [](Buffer& b) {
             // The stream has the more urgent priority, yet 15 rounds down to 0 and it cannot
             // move, so the value at priority 1 goes instead of waiting behind it.
             b.addStream(0, to(2), "abc", 3);
             b.addProperty(1, TestKey{1}, "v", 1);
         },
         15, 0, {{P, 1}}, true},
        {"credit 16 sends 12", [](Buffer& b) { b.addStream(0, to(2), bytes(100, 'a').data(), 100); }, 16, 0,
         {{S, 12}, {S, 12}}, false},
        {"credit 31 still sends 12", [](Buffer& b) { b.addStream(0, to(2), bytes(100, 'a').data(), 100); }, 31, 0,
         {{S, 12}}, false},
        {"credit 32 sends 28", [](Buffer& b) { b.addStream(0, to(2), bytes(100, 'a').data(), 100); }, 32, 0,
         {{S, 28}}, false},
        {"239,999 slot bytes still let a value go after the stream",
         [](Buffer& b) {
             b.addStream(0, to(2), "abc", 3);
             b.addProperty(0, TestKey{1}, "v", 1);
         },
         0, 239999, {{P, 1}}, true},
        {"240,000 slot bytes hold every value",
         [](Buffer& b) {
             // The value was queued first and stays queued. The final pass that takes nothing
             // shows that it is held, not that the buffer is empty.
             b.addProperty(0, TestKey{1}, "v", 1);
             b.addStream(0, to(2), "abc", 3);
         },
         100, 240000, {{S, 3}}, true},
        {"a value of 0 bytes is no head: the stream behind it goes first, then the value",
         [](Buffer& b) {
             b.addProperty(0, TestKey{1}, "", 0);
             b.addStream(1, to(2), "abc", 3);
         },
         100, 0, {{S, 3}, {P, 0}}, true},
        {"a value of 0 bytes hides nothing queued behind it at its priority",
         [](Buffer& b) {
             // The empty value must not end the search for a head, or the stream behind it would
             // wait. Once the stream is gone, the two values leave in queue order.
             b.addProperty(0, TestKey{1}, "", 0);
             b.addStream(0, to(2), "abc", 3);
             b.addProperty(0, TestKey{2}, "v", 1);
         },
         100, 0, {{S, 3}, {P, 0}, {P, 1}}, true},
        {"values of 0 bytes alone still go",
         [](Buffer& b) {
             b.addProperty(0, TestKey{1}, "", 0);
             b.addProperty(2, TestKey{2}, "", 0);
         },
         100, 0, {{P, 0}, {P, 0}}, true},
        {"a value of 0 bytes goes behind a property head",
         [](Buffer& b) {
             b.addProperty(0, TestKey{1}, "", 0);
             b.addProperty(1, TestKey{2}, "v", 1);
         },
         100, 0, {{P, 0}, {P, 1}}, true},
        {"a value of 0 bytes goes when the stream branch takes nothing",
         [](Buffer& b) {
             b.addProperty(0, TestKey{1}, "", 0);
             b.addStream(1, to(2), "abc", 3);
         },
         0, 0, {{P, 0}}, true},
        {"nothing queued", [](Buffer&) {}, 1000, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        c.fill(buffer);
        std::vector<std::pair<Buffer::TakenKind, size_t>> seen;
        // The loop stops at the expected number of passes, and an early empty pass breaks it, so a
        // shortfall appears as a shorter list in the comparison below and not as an endless loop.
        while (seen.size() < c.passes.size()) {
            Pass pass = take(buffer, c.available, c.slotBytes);
            if (pass.kind == Buffer::TakenNothing) {
                break;
            }
            seen.emplace_back(pass.kind, pass.data.size());
        }
        EXPECT_EQ(seen, c.passes);
        if (c.ends) {
            EXPECT_EQ(take(buffer, c.available, c.slotBytes).kind, Buffer::TakenNothing);
        }
    }
}

TEST(SessionBuffer, PiecesOfOneStreamJoinAndInterleavedStreamsGoOnePerPass)
{
    Buffer buffer;
    buffer.addStream(0, to(2), "aa", 2);      // job 1
    buffer.addProperty(0, TestKey{1}, "p", 1);  // job 2, skipped by the stream walk
    buffer.addStream(0, to(2), "bb", 2);      // job 3, joined with job 1
    buffer.addStream(0, to(3), "cc", 2);      // job 4, another stream: ends the walk
    buffer.addStream(0, to(2), "dd", 2);      // job 5
    struct Want {
        int client;
        std::string data;
        std::vector<int> jobs;
    };
    // The first pass steps over the property to join jobs 1 and 3 but stops at client 3, so dd is
    // not pulled forward although it belongs to client 2. Client 0 marks the property row, for
    // which only data and jobs are compared.
    const std::vector<Want> wants = {{2, "aabb", {1, 3}}, {0, "p", {2}}, {3, "cc", {4}}, {2, "dd", {5}}};
    for (const Want& want : wants) {
        Pass pass = take(buffer, 1000, 0);
        if (want.client != 0) {
            EXPECT_EQ(pass.kind, Buffer::TakenStream);
            EXPECT_EQ(pass.client, want.client);
        }
        EXPECT_EQ(pass.data, want.data);
        EXPECT_EQ(pass.jobs, want.jobs);
    }
    EXPECT_EQ(take(buffer, 1000, 0).kind, Buffer::TakenNothing);
}

TEST(SessionBuffer, AnElementTakenInTwoPassesReportsItsJobTwice)
{
    Buffer buffer;
    const int job = buffer.addStream(4, to(2), bytes(30, 'x').data(), 30);
    Pass first = take(buffer, 16, 0);
    EXPECT_EQ(first.data.size(), 12u);
    EXPECT_EQ(first.jobs, (std::vector<int>{job}));
    // A job counts as queued until its last byte is taken: 12 of 30 are gone and 18 remain,
    // although the first pass has already reported it.
    EXPECT_TRUE(buffer.isQueued(job));
    EXPECT_EQ(buffer.Size(4), 18);
    Pass second = take(buffer, 1000, 0);
    EXPECT_EQ(second.data.size(), 18u);
    EXPECT_EQ(second.jobs, (std::vector<int>{job}));
    EXPECT_FALSE(buffer.isQueued(job));
}

TEST(SessionBuffer, UrgentDataOvertakesTheRestOfALongStream)
{
    Buffer buffer;
    for (int i = 0; i < 4; ++i) {
        buffer.addStream(8, to(2), bytes(50000, 'l').data(), 50000);
    }
    // 60000 is a multiple of 16, so only the 4 come off: 59,996 bytes, made of the whole first
    // piece and 9,996 of the second.
    EXPECT_EQ(take(buffer, 60000, 0).data, bytes(50000, 'l') + bytes(9996, 'l'));
    buffer.addStream(0, to(3), "urgent", 6);
    Pass pass = take(buffer, 60000, 0);
    EXPECT_EQ(pass.client, 3);
    // The pass ends after 6 bytes despite ample credit, because what follows belongs to another
    // client and one pass carries a single stream.
    EXPECT_EQ(pass.data, "urgent");
    // The interruption loses nothing: 200,000 less 59,996 leaves 140,004 bytes, which this credit
    // covers in one pass.
    EXPECT_EQ(take(buffer, 1000000, 0).data.size(), 200000u - 59996u);
}

}  // namespace
