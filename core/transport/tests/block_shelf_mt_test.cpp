// Kept blocks for the next ones of about their size: which block a take
// finds, what the bounds let go, and the filling block's return of its
// bytes once its last holder lets go.

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FComBlockShelf.h"
#include "FComFillingBlock.h"

using namespace FSpace;

namespace {

std::unique_ptr<unsigned char[]> blockOf(long size)
{
    return std::make_unique<unsigned char[]>(static_cast<size_t>(size));
}

// Keeps blocks of the given sizes in order; gives their addresses.
std::vector<const unsigned char*> keepAll(FComBlockShelf& shelf, const std::vector<long>& sizes)
{
    std::vector<const unsigned char*> kept;
    for (long size : sizes) {
        auto block = blockOf(size);
        kept.push_back(block.get());
        shelf.keep(std::move(block), size);
    }
    return kept;
}

}  // namespace

TEST(BlockShelf, ATakeFindsTheSmallestFittingBlockOfAtMostTwiceTheSize)
{
    struct Case {
        long want;
        int found;  // index into the kept sizes, -1 for none
    };
    const std::vector<long> sizes = {100, 300, 200, 200, 1000};
    const Case cases[] = {
        {200, 3},    // of the equals, the one kept last
        {150, 3},    // 200 before 300
        {201, 1},    // 300; 1000 is more than twice 201
        {101, 3},    // 300 is more than twice 101
        {99, 0},     // 100
        {301, -1},   // 1000 is more than twice 301
        {499, -1},
        {500, 4},    // exactly twice
        {1000, 4},
        {1001, -1},  // larger than every block
    };
    for (const Case& c : cases) {
        FComBlockShelf shelf(8, 1 << 20, 0);
        const auto kept = keepAll(shelf, sizes);
        const std::unique_ptr<unsigned char[]> taken = shelf.take(c.want);
        EXPECT_EQ(taken.get(), c.found >= 0 ? kept[static_cast<size_t>(c.found)] : nullptr) << "want " << c.want;
        EXPECT_EQ(shelf.blocks(), sizes.size() - (c.found >= 0 ? 1 : 0)) << "want " << c.want;
    }
}

TEST(BlockShelf, TheOldestMakeRoomAndBlocksOutsideTheBoundsAreNotKept)
{
    FComBlockShelf shelf(3, 1000, 50);
    const auto kept = keepAll(shelf, {100, 200, 300});
    EXPECT_EQ(shelf.bytes(), 600);
    // A fourth block: the first goes.
    auto fourth = blockOf(150);
    const unsigned char* fourthAt = fourth.get();
    shelf.keep(std::move(fourth), 150);
    EXPECT_EQ(shelf.blocks(), 3u);
    EXPECT_EQ(shelf.bytes(), 650);
    EXPECT_EQ(shelf.take(100).get(), fourthAt);  // 150, not the dropped 100
    // Past the byte bound the oldest go until the new one fits: 200 and 300.
    auto large = blockOf(900);
    const unsigned char* largeAt = large.get();
    shelf.keep(std::move(large), 900);
    EXPECT_EQ(shelf.blocks(), 1u);
    EXPECT_EQ(shelf.bytes(), 900);
    EXPECT_EQ(shelf.take(200), nullptr);
    EXPECT_EQ(shelf.take(900).get(), largeAt);
    // Below the minimum, above the byte bound, or nothing: not kept.
    shelf.keep(blockOf(49), 49);
    shelf.keep(blockOf(1001), 1001);
    shelf.keep(nullptr, 500);
    EXPECT_EQ(shelf.blocks(), 0u);
    EXPECT_EQ(shelf.bytes(), 0);
    (void)kept;
}

TEST(BlockShelf, ClearLetsEverythingGo)
{
    FComBlockShelf shelf(4, 1 << 20, 0);
    keepAll(shelf, {10, 20});
    shelf.clear();
    EXPECT_EQ(shelf.blocks(), 0u);
    EXPECT_EQ(shelf.bytes(), 0);
    EXPECT_EQ(shelf.take(10), nullptr);
}

// The bytes of a filling block go onto its shelf when its last holder lets
// go, on whichever thread that is; bytes taken back by the writer do not.
TEST(BlockShelf, AFillingBlockReturnsItsBytesWhenTheLastHolderLetsGo)
{
    const auto shelf = std::make_shared<FComBlockShelf>(4, 1 << 20, 0);
    auto bytes = blockOf(4096);
    const unsigned char* at = bytes.get();
    auto block = std::make_shared<FComFillingBlock>(std::move(bytes), 4000, 0, shelf);
    std::shared_ptr<FComFillingBlock> reader = block;
    block.reset();
    EXPECT_EQ(shelf->blocks(), 0u);  // the reader still holds it
    std::thread([held = std::move(reader)]() mutable { held.reset(); }).join();
    ASSERT_EQ(shelf->blocks(), 1u);
    EXPECT_EQ(shelf->bytes(), 4000);  // what is known to fit
    EXPECT_EQ(shelf->take(4000).get(), at);

    auto unshared = std::make_shared<FComFillingBlock>(blockOf(4096), 4096, 0, shelf);
    const std::unique_ptr<unsigned char[]> back = FComFillingBlock::takeBack(unshared);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(shelf->blocks(), 0u);
}
