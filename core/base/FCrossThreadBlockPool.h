#pragma once

// Blocks of one size for objects made on one thread and dropped on another,
// such as the participant snapshots a core thread hands to the main loop.
// Through the general allocator every such drop takes the arena lock of the
// making thread while that thread allocates the next one, and the two wait
// for each other in the kernel. Here a dropping thread gathers its blocks and
// hands them over Batch at a time; a making thread whose own list is empty
// takes everything handed over so far with one exchange. Pushing whole chains
// and taking the whole stack at once leaves no room for the ABA problem.
//
// Bounds: a thread keeps at most Keep blocks, the shared stack about Keep
// (a hand-over past that returns its blocks to operator delete). Blocks come
// from and return to the global operator new and delete; a thread's list is
// emptied when it ends. Under AddressSanitizer nothing is kept, so that every
// use after free is seen.
//
// Threads: take and give from any thread.

#include <atomic>
#include <cstddef>
#include <new>

namespace FSpace {

template <size_t Size, long Keep = 4096>
class FCrossThreadBlockPool {
public:
    // Blocks a dropping thread gathers before it hands them over.
    static constexpr long BatchSize = 32;
    // False where nothing is kept (every block goes straight back).
    static constexpr bool keeps() noexcept { return Kept > 0; }

    static void* take()
    {
        State& s = state();
        if (s.head == nullptr && Kept > 0 && s_shared.load(std::memory_order_relaxed) != nullptr) {
            s.head = s_shared.exchange(nullptr, std::memory_order_acquire);
            s.count = s_sharedCount.exchange(0, std::memory_order_relaxed);
        }
        if (s.head == nullptr) {
            return ::operator new(Size);
        }
        Free* block = s.head;
        s.head = block->next;
        // The next block was mostly dropped on another thread, whose cache
        // still holds it: fetched now, it is here by the next take.
        prefetchForWrite(s.head);
        if (s.count > 0) {
            --s.count;
        }
        // The blocks given since the last hand-over lead the list.
        if (s.given > 0 && --s.given == 0) {
            s.tail = nullptr;
        }
        return block;
    }

    static void give(void* block) noexcept
    {
        if (block == nullptr) {
            return;
        }
        State& s = state();
        if (s.closed || s.count >= Kept) {
            ::operator delete(block);
            return;
        }
        Free* free = static_cast<Free*>(block);
        free->next = s.head;
        s.head = free;
        if (++s.given == 1) {
            s.tail = free;
        }
        ++s.count;
        if (s.given >= Batch) {
            handOver(s);
        }
    }

private:
    static void prefetchForWrite(const void* block) noexcept
    {
        if (block == nullptr) {
            return;
        }
        for (size_t at = 0; at < Size; at += 64) {
            __builtin_prefetch(static_cast<const char*>(block) + at, 1);
        }
    }

#if defined(__SANITIZE_ADDRESS__)
    static constexpr long Kept = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr long Kept = 0;
#else
    static constexpr long Kept = Keep;
#endif
#else
    static constexpr long Kept = Keep;
#endif
    static constexpr long Batch = BatchSize;

    struct Free {
        Free* next;
    };
    static_assert(Size >= sizeof(Free), "a block holds its link");
    // Trivial, so that it stays usable while the thread's other objects are
    // destroyed. The list's first `given` blocks, up to `tail`, are the ones
    // given since the last hand-over; the rest were taken over or left.
    struct State {
        Free* head;
        Free* tail;
        long count;
        long given;
        bool closed;
    };

    // Moves the blocks given since the last hand-over to the shared stack, or
    // back to operator delete when the stack holds enough already.
    static void handOver(State& s) noexcept
    {
        Free* first = s.head;
        Free* last = s.tail;
        const long n = s.given;
        s.head = last->next;
        s.count -= n;
        s.given = 0;
        s.tail = nullptr;
        if (s_sharedCount.load(std::memory_order_relaxed) >= Kept) {
            while (first != nullptr) {
                Free* next = first == last ? nullptr : first->next;
                ::operator delete(first);
                first = next;
            }
            return;
        }
        Free* top = s_shared.load(std::memory_order_relaxed);
        do {
            last->next = top;
        } while (!s_shared.compare_exchange_weak(top, first, std::memory_order_release, std::memory_order_relaxed));
        s_sharedCount.fetch_add(n, std::memory_order_relaxed);
    }

    struct Closer {
        ~Closer()
        {
            State& s = t_state;
            s.closed = true;
            while (s.head != nullptr) {
                Free* next = s.head->next;
                ::operator delete(s.head);
                s.head = next;
            }
            s.count = 0;
            s.given = 0;
            s.tail = nullptr;
        }
    };
    static inline thread_local State t_state{};
    static inline std::atomic<Free*> s_shared{nullptr};
    // About the number of blocks on the shared stack (a taker may reset it
    // just before a hand-over adds its share); it only bounds what is kept.
    static inline std::atomic<long> s_sharedCount{0};
    static State& state() noexcept
    {
        thread_local Closer closer;
        (void)closer;
        return t_state;
    }
};

// An allocator of single objects from the pool of their size, for
// std::allocate_shared; arrays go to operator new.
template <class T>
struct FCrossThreadAllocator {
    using value_type = T;

    FCrossThreadAllocator() noexcept = default;
    template <class U>
    FCrossThreadAllocator(const FCrossThreadAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have operator new's alignment");
        if (n == 1) {
            return static_cast<T*>(FCrossThreadBlockPool<sizeof(T)>::take());
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if (n == 1) {
            FCrossThreadBlockPool<sizeof(T)>::give(p);
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const FCrossThreadAllocator<U>&) const noexcept
    {
        return true;
    }
};

}  // namespace FSpace
