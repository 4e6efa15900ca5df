#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FCrossThreadBlockPool.h"

using namespace FSpace;

// Blocks allocated on this thread: a block the pool hands back costs none.
thread_local long t_news = 0;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KMO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KMO_TEST_SANITIZED 1
#endif

#ifdef KMO_TEST_SANITIZED
// A sanitizer brings its own operator new (linked statically by clang, where a
// second definition clashes): its allocator reports every block instead.
#include <sanitizer/allocator_interface.h>
namespace {
void countBlock(const volatile void*, size_t) { ++t_news; }
void ignoreFree(const volatile void*) {}
[[maybe_unused]] const int t_hooks = __sanitizer_install_malloc_and_free_hooks(countBlock, ignoreFree);
}  // namespace
#else
void* operator new(size_t size)
{
    ++t_news;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
#endif

namespace {

// On a thread of its own: takes `count` blocks, has another thread drop them,
// then takes `count` again; the second round's calls of operator new.
template <class Pool>
long newsOfTheSecondRound(size_t count)
{
    long news = 0;
    std::thread maker([&] {
        std::vector<void*> blocks;
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(Pool::take());
        }
        std::thread([&] {
            for (void* block : blocks) {
                Pool::give(block);
            }
        }).join();
        blocks.clear();
        blocks.reserve(count);
        const long before = t_news;
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(Pool::take());
        }
        news = t_news - before;
        // Straight back, so that the next round starts with an empty pool.
        for (void* block : blocks) {
            ::operator delete(block);
        }
    });
    maker.join();
    return news;
}

template <class Pool>
void release(const std::vector<void*>& blocks)
{
    for (void* block : blocks) {
        Pool::give(block);
    }
}

}  // namespace

// Blocks dropped on another thread come back to the thread that makes them,
// once a hand-over's worth has gathered; fewer stay with the dropping thread
// and end with it.
TEST(CrossThreadBlockPool, BlocksDroppedElsewhereComeBackToTheMaker)
{
    using Pool = FCrossThreadBlockPool<96>;
    if (!Pool::keeps()) {
        GTEST_SKIP() << "this build keeps no blocks (AddressSanitizer)";
    }
    struct Case {
        size_t count;
        long news;
    };
    const Case cases[] = {
        {Pool::BatchSize * 4, 0},
        {Pool::BatchSize - 1, Pool::BatchSize - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(newsOfTheSecondRound<Pool>(c.count), c.news);
    }
}

// What a thread drops beyond the bound goes back to operator delete: the
// maker gets no more than the shared stack's bound and one hand-over back.
TEST(CrossThreadBlockPool, KeepsNoMoreThanItsBound)
{
    constexpr long Keep = 64;
    using Pool = FCrossThreadBlockPool<48, Keep>;
    if (!Pool::keeps()) {
        GTEST_SKIP() << "this build keeps no blocks (AddressSanitizer)";
    }
    constexpr long Count = 2000;
    const long news = newsOfTheSecondRound<Pool>(Count);
    EXPECT_LT(news, Count);
    EXPECT_GE(news, Count - (Keep + Pool::BatchSize));
}

// Threads that make, hand on and drop blocks at once never get one block
// twice: each block carries its holder's mark from take to give.
TEST(CrossThreadBlockPool, ThreadsNeverShareABlock)
{
    using Pool = FCrossThreadBlockPool<64>;
    struct Mark {
        uint64_t holder;
        uint64_t serial;
    };
    constexpr int Threads = 4;
    constexpr int Rounds = 4000;
    std::mutex lock;
    std::vector<void*> passed;  // blocks on their way to another thread
    std::atomic<int> clashes{0};
    auto work = [&](uint64_t id) {
        for (int i = 0; i < Rounds; ++i) {
            void* block = Pool::take();
            const Mark mine{id, static_cast<uint64_t>(i)};
            std::memcpy(block, &mine, sizeof mine);
            std::this_thread::yield();
            Mark seen;
            std::memcpy(&seen, block, sizeof seen);
            if (seen.holder != mine.holder || seen.serial != mine.serial) {
                clashes.fetch_add(1);
            }
            void* other = nullptr;
            {
                std::lock_guard<std::mutex> guard(lock);
                passed.push_back(block);
                if (passed.size() > 8) {
                    other = passed.front();
                    passed.erase(passed.begin());
                }
            }
            Pool::give(other);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back(work, static_cast<uint64_t>(t + 1));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    release<Pool>(passed);
    EXPECT_EQ(clashes.load(), 0);
}

// The allocator serves std::allocate_shared: an object made on one thread and
// released on another is destroyed once and its block serves the next one.
TEST(CrossThreadBlockPool, SharedObjectsReleasedOnAnotherThread)
{
    struct Counted {
        explicit Counted(std::atomic<int>& live) : live(live) { live.fetch_add(1); }
        ~Counted() { live.fetch_sub(1); }
        std::atomic<int>& live;
        char text[40] = {};
    };
    std::atomic<int> live{0};
    std::vector<std::shared_ptr<Counted>> made;
    std::thread maker([&] {
        for (int i = 0; i < 200; ++i) {
            made.push_back(std::allocate_shared<Counted>(FCrossThreadAllocator<Counted>(), live));
            std::snprintf(made.back()->text, sizeof made.back()->text, "object %d", i);
        }
    });
    maker.join();
    EXPECT_EQ(live.load(), 200);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(std::string(made[static_cast<size_t>(i)]->text), "object " + std::to_string(i));
    }
    std::thread([&] { made.clear(); }).join();
    EXPECT_EQ(live.load(), 0);
}
