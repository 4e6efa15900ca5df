// The transporter's send queue: blocks kept in order, large handed-over
// blocks never copied, partial reads and sends across block boundaries.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FComSendQueue.h"

using namespace FSpace;

namespace {

std::string pattern(size_t length, int seed)
{
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(i * 13 + static_cast<size_t>(seed) * 101 + i / 253);
    }
    return text;
}

unsigned char* blockOf(const std::string& text)
{
    auto* block = new unsigned char[text.size()];
    std::copy(text.begin(), text.end(), block);
    return block;
}

void copyIn(FComSendQueue& queue, const std::string& text)
{
    queue.write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
}

std::string readAll(FComSendQueue& queue)
{
    long count = 0;
    unsigned char* bytes = queue.takeAll(count);
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    delete[] bytes;
    return text;
}

std::string gathered(const FComSendQueue& queue, int maxPieces, long maxBytes, int& pieces)
{
    iovec vec[8];
    pieces = queue.gather(vec, maxPieces, maxBytes);
    std::string text;
    for (int at = 0; at < pieces; ++at) {
        text.append(static_cast<const char*>(vec[at].iov_base), vec[at].iov_len);
    }
    return text;
}

}  // namespace

TEST(SendQueue, LargeHandedOverBlockIsKeptAndReadBackAsItself)
{
    FComSendQueue queue;
    const std::string text = pattern(100000, 1);
    unsigned char* block = blockOf(text);
    unsigned char* const original = block;
    queue.write(&block, static_cast<long>(text.size()));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(queue.UnreadSize(), 100000);
    unsigned char* out = nullptr;
    long got = 0;
    queue.read(&out, 200000, got);
    EXPECT_EQ(out, original) << "no copy of a whole front block";
    EXPECT_EQ(got, 100000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(got)), text);
    delete[] out;
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.BlockCount(), 0);
}

// Handed-over and copied writes of every size keep their order; small ones
// share a tail block instead of each making one.
TEST(SendQueue, MixedWritesKeepTheirOrderAndSmallOnesShareATail)
{
    FComSendQueue queue;
    std::string expected;
    const std::vector<size_t> sizes = {44, 7, 100000, 3, 4095, 4096, 10, 65536, 1, 20000};
    for (size_t at = 0; at < sizes.size(); ++at) {
        const std::string text = pattern(sizes[at], static_cast<int>(at));
        expected += text;
        if (at % 2 == 0) {
            unsigned char* block = blockOf(text);
            queue.write(&block, static_cast<long>(text.size()));
        } else {
            copyIn(queue, text);
        }
    }
    EXPECT_EQ(queue.UnreadSize(), static_cast<long>(expected.size()));
    // Tails: 44+7, 3+4095 (handed over but small), 4096+10 (the 4096 did not
    // fit the last tail), 1; kept: 100000; copied into blocks of their own
    // size: 65536, 20000.
    EXPECT_EQ(queue.BlockCount(), 7);
    EXPECT_EQ(readAll(queue), expected);
    EXPECT_EQ(queue.BlockCount(), 0);
}

TEST(SendQueue, ReadsAndConsumesCrossBlockBoundaries)
{
    FComSendQueue queue;
    const std::string a = pattern(5000, 1);
    const std::string b = pattern(6000, 2);
    const std::string c = pattern(30, 3);
    unsigned char* block = blockOf(a);
    queue.write(&block, 5000);
    block = blockOf(b);
    queue.write(&block, 6000);
    copyIn(queue, c);
    const std::string all = a + b + c;

    EXPECT_EQ(queue.consume(4990), 4990);
    unsigned char* out = nullptr;
    long got = 0;
    queue.read(&out, 20, got);
    ASSERT_EQ(got, 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), 20), all.substr(4990, 20));
    delete[] out;
    EXPECT_EQ(queue.consume(6000 - 10 - 5), 5985);
    EXPECT_EQ(queue.UnreadSize(), 35);
    EXPECT_EQ(readAll(queue), all.substr(all.size() - 35));
    EXPECT_EQ(queue.consume(10), 0);
}

struct GatherCase {
    const char* name;
    long consumed;
    int maxPieces;
    long maxBytes;
    int pieces;
    long bytes;
};

class SendQueueGather : public ::testing::TestWithParam<GatherCase> {};

TEST_P(SendQueueGather, DescribesTheFrontInOrderWithinItsBounds)
{
    const GatherCase& c = GetParam();
    FComSendQueue queue;
    std::string all;
    for (int at = 0; at < 3; ++at) {
        const std::string text = pattern(5000, at);
        all += text;
        unsigned char* block = blockOf(text);
        queue.write(&block, 5000);
    }
    queue.consume(c.consumed);
    int pieces = 0;
    const std::string text = gathered(queue, c.maxPieces, c.maxBytes, pieces);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(text, all.substr(static_cast<size_t>(c.consumed), static_cast<size_t>(c.bytes)));
    EXPECT_EQ(queue.UnreadSize(), 15000 - c.consumed) << "gathering takes nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, SendQueueGather,
                         ::testing::Values(GatherCase{"Everything", 0, 8, 100000, 3, 15000},
                                           GatherCase{"ByteBoundInsideTheSecond", 0, 8, 7000, 2, 7000},
                                           GatherCase{"ByteBoundAtABlockEnd", 0, 8, 5000, 1, 5000},
                                           GatherCase{"PieceBound", 0, 2, 100000, 2, 10000},
                                           GatherCase{"FromInsideTheFront", 4000, 8, 3000, 2, 3000},
                                           GatherCase{"FromTheLastBlock", 12000, 8, 100000, 1, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendQueue, EmptyQueueAndEmptyWrites)
{
    FComSendQueue queue;
    long count = 7;
    EXPECT_EQ(queue.takeAll(count), nullptr);
    EXPECT_EQ(count, 0);
    unsigned char* none = nullptr;
    queue.write(&none, 10);
    queue.write(static_cast<unsigned char**>(nullptr), 10);
    queue.write(static_cast<const unsigned char*>(nullptr), 10);
    unsigned char* block = new unsigned char[10];
    queue.write(&block, 0);
    EXPECT_EQ(block, nullptr) << "a block of no length is still taken (and freed)";
    copyIn(queue, "");
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.BlockCount(), 0);
    int pieces = 1;
    EXPECT_EQ(gathered(queue, 8, 100, pieces), "");
    EXPECT_EQ(pieces, 0);
    unsigned char* out = nullptr;
    long got = 5;
    queue.read(&out, 10, got);
    EXPECT_EQ(got, 0);
    delete[] out;
    copyIn(queue, "abc");
    queue.clear();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(readAll(queue), "");
}

TEST(SendQueue, SentBytesLeaveOnlyWhenTheSendEnds)
{
    FComSendQueue queue;
    const std::string text = pattern(9000, 4);
    unsigned char* block = blockOf(text);
    queue.write(&block, 9000);
    copyIn(queue, "tail");
    iovec pieces[4];
    ASSERT_EQ(queue.beginSend(pieces, 4, 20000), 2);
    // Written while the pieces are out: kept behind them, the pieces unchanged.
    copyIn(queue, "more");
    EXPECT_EQ(queue.UnreadSize(), 9008);
    EXPECT_EQ(std::string(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len), text);
    EXPECT_EQ(std::string(static_cast<const char*>(pieces[1].iov_base), pieces[1].iov_len), "tail");
    queue.endSend(9002);
    EXPECT_EQ(readAll(queue), "ilmore");

    // A send that the socket refused takes nothing.
    copyIn(queue, "again");
    ASSERT_EQ(queue.beginSend(pieces, 4, 100), 1);
    queue.endSend(-1);
    EXPECT_EQ(readAll(queue), "again");
}

// A retired transporter's queue is cleared while its sender may still be in
// the socket call: the pieces stay readable until the send ends, and the end
// does not take bytes written after the clear.
TEST(SendQueue, ClearWhileSendingKeepsThePiecesUntilTheSendEnds)
{
    FComSendQueue queue;
    const std::string text = pattern(50000, 5);
    unsigned char* block = blockOf(text);
    queue.write(&block, 50000);
    iovec pieces[4];
    ASSERT_EQ(queue.beginSend(pieces, 4, 50000), 1);
    queue.clear();
    EXPECT_TRUE(queue.isEmpty());
    copyIn(queue, "after the clear");
    EXPECT_EQ(std::string(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len), text);
    queue.endSend(50000);
    EXPECT_EQ(readAll(queue), "after the clear");
}

// Writes each sent before the next: the smallest drained block that holds
// the next copied write serves it, so that repeated large sends reuse warm
// pages; a copy staged outside the lock is served the same way.
TEST(SendQueue, DrainedBlocksServeTheNextWritesTheyHold)
{
    FComSendQueue queue;
    iovec pieces[2];
    std::vector<const void*> used;
    // The step whose block a write reuses, or -1 for a fresh block.
    const struct {
        size_t length;
        int reuses;
        bool staged;
    } steps[] = {{5, -1, false},     {6, 0, false},     {100000, -1, false},
                 {100000, 2, false}, {40, 0, false},    {90000, 2, false},
                 {95000, 2, true},   {110000, -1, true}, {200000, -1, false}};
    for (const auto& step : steps) {
        const std::string text = pattern(step.length, static_cast<int>(step.length));
        if (step.staged) {
            FComSendQueue::Staged staged =
                queue.stage(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
            queue.append(staged);
        } else {
            copyIn(queue, text);
        }
        ASSERT_EQ(queue.beginSend(pieces, 2, 1000000), 1);
        if (step.reuses >= 0) {
            EXPECT_EQ(pieces[0].iov_base, used[static_cast<size_t>(step.reuses)]) << step.length;
        } else {
            // Every earlier block is still kept, so a fresh one is none of them.
            EXPECT_EQ(std::count(used.begin(), used.end(), pieces[0].iov_base), 0) << step.length;
        }
        EXPECT_EQ(std::string(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len), text);
        used.push_back(pieces[0].iov_base);
        queue.endSend(static_cast<long>(step.length));
        EXPECT_TRUE(queue.isEmpty());
    }
    // A drained handed-over block is not kept: the copied write after it gets
    // a block of our own (the 200000 one), not the caller's.
    const std::string handed = pattern(150000, 9);
    unsigned char* block = blockOf(handed);
    const void* const caller = block;
    queue.write(&block, 150000);
    ASSERT_EQ(queue.beginSend(pieces, 2, 1000000), 1);
    queue.endSend(150000);
    copyIn(queue, pattern(120000, 10));
    ASSERT_EQ(queue.beginSend(pieces, 2, 1000000), 1);
    EXPECT_NE(pieces[0].iov_base, caller);
    EXPECT_EQ(pieces[0].iov_base, used.back());
    queue.endSend(120000);
}

// A copy made outside the lock joins the queue only when appended: bytes
// written meanwhile go before it, a send in progress is not disturbed, and a
// copy dropped instead leaves nothing behind.
TEST(SendQueue, StagedBytesJoinTheQueueWhenAppended)
{
    FComSendQueue queue;
    copyIn(queue, "head");
    iovec pieces[4];
    ASSERT_EQ(queue.beginSend(pieces, 4, 100), 1);
    const std::string large = pattern(40000, 7);
    FComSendQueue::Staged staged =
        queue.stage(reinterpret_cast<const unsigned char*>(large.data()), static_cast<long>(large.size()));
    EXPECT_EQ(staged.size(), 40000);
    EXPECT_EQ(queue.UnreadSize(), 4);
    copyIn(queue, "middle");
    queue.append(staged);
    EXPECT_EQ(staged.size(), 0);
    // Appended once only.
    queue.append(staged);
    EXPECT_EQ(std::string(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len), "head");
    queue.endSend(4);
    EXPECT_EQ(queue.UnreadSize(), 40006);
    EXPECT_EQ(readAll(queue), "middle" + large);

    {
        FComSendQueue::Staged dropped =
            queue.stage(reinterpret_cast<const unsigned char*>(large.data()), static_cast<long>(large.size()));
        EXPECT_EQ(dropped.size(), 40000);
    }
    FComSendQueue::Staged none = queue.stage(nullptr, 10);
    EXPECT_EQ(none.size(), 0);
    queue.append(none);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.BlockCount(), 0);
}

// A block still being filled is read only as far as its writer has
// published, and what is queued behind it waits for it: gathering, reading
// and the ready count stop there, the unread count holds the whole block.
TEST(SendQueue, AFillingBlockIsReadOnlyAsFarAsPublished)
{
    FComSendQueue queue;
    const std::string front = pattern(3000, 1);
    const std::string filled = pattern(70000, 2);
    const std::string behind = pattern(500, 3);
    copyIn(queue, front);
    auto bytes = std::make_unique<unsigned char[]>(filled.size());
    std::copy(filled.begin(), filled.end(), bytes.get());
    auto filling = std::make_shared<FComFillingBlock>(std::move(bytes), static_cast<long>(filled.size()), 100);
    queue.write(filling);
    copyIn(queue, behind);
    const long all = static_cast<long>(front.size() + filled.size() + behind.size());
    EXPECT_EQ(queue.UnreadSize(), all);

    // Published, gathered, read (from the front), left waiting: ready is
    // where the writer stands when the step starts.
    const struct {
        long published;
        long read;
        long gathered;
    } steps[] = {{100, 1000, 2100}, {100, 2100, 0}, {40000, 30000, 9900}, {70000, 0, 39900 + 500}};
    long position = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.published);
        filling->publish(step.published);
        const long ready = static_cast<long>(front.size()) + step.published - position +
                           (step.published == filling->size() ? static_cast<long>(behind.size()) : 0);
        EXPECT_EQ(queue.ReadySize(), ready);
        long inBlock = -1;
        const std::shared_ptr<FComFillingBlock> holding = queue.FillingFront(inBlock);
        if (step.published < filling->size()) {
            EXPECT_EQ(holding, filling);
            EXPECT_EQ(inBlock, std::max(0L, position - static_cast<long>(front.size())));
        } else {
            EXPECT_EQ(holding, nullptr);
        }
        if (step.read > 0) {
            unsigned char* out = nullptr;
            long got = 0;
            queue.read(&out, step.read, got);
            EXPECT_EQ(got, step.read);
            const std::string expected = (front + filled + behind).substr(static_cast<size_t>(position),
                                                                          static_cast<size_t>(step.read));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(got)), expected);
            delete[] out;
            position += got;
        }
        int pieces = 0;
        EXPECT_EQ(gathered(queue, 8, 1000000, pieces),
                  (front + filled + behind).substr(static_cast<size_t>(position), static_cast<size_t>(step.gathered)));
        EXPECT_EQ(queue.UnreadSize(), all - position);
    }
    // Everything is ready now: a whole read ends the queue.
    EXPECT_EQ(readAll(queue), (front + filled + behind).substr(static_cast<size_t>(position)));
    EXPECT_TRUE(queue.isEmpty());
}

// Clearing drops the queue's hold on a filling block only: its writer goes
// on writing into bytes it still holds, and a takeAll before the block is
// filled takes what is ready and leaves the rest.
TEST(SendQueue, AFillingBlockOutlivesAClearAndWaitsInATakeAll)
{
    FComSendQueue queue;
    auto filling = std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(1000), 1000, 0);
    queue.write(filling);
    long count = 5;
    EXPECT_EQ(queue.takeAll(count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(queue.UnreadSize(), 1000) << "nothing ready is nothing dropped";
    filling->publish(10);
    unsigned char* ten = queue.takeAll(count);
    EXPECT_EQ(count, 10);
    delete[] ten;
    EXPECT_EQ(queue.UnreadSize(), 990);
    queue.clear();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(filling.use_count(), 1);
    filling->finish();
    EXPECT_EQ(filling->ready(), 1000);
    // An empty block joins no queue.
    queue.write(std::make_shared<FComFillingBlock>(nullptr, 0, 0));
    queue.write(std::shared_ptr<FComFillingBlock>());
    EXPECT_EQ(queue.BlockCount(), 0);
}

// A drained filling block is let go only when the next one is queued, so
// that its writer's allocator hands the same memory to the block after next
// instead of returning its pages and faulting fresh ones in.
TEST(SendQueue, ADrainedFillingBlockIsLetGoWhenTheNextIsQueued)
{
    FComSendQueue queue;
    auto first = std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(5000), 5000, 5000);
    queue.write(first);
    iovec pieces[2];
    ASSERT_EQ(queue.beginSend(pieces, 2, 10000), 1);
    queue.endSend(5000);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(first.use_count(), 2);
    auto second = std::make_shared<FComFillingBlock>(std::make_unique<unsigned char[]>(10), 10, 0);
    queue.write(second);
    EXPECT_EQ(first.use_count(), 1);
    queue.clear();
    EXPECT_EQ(second.use_count(), 1);
}
