#pragma once

// Blocks of one size kept per thread for reuse: reading a document makes and
// drops many small objects, and the general allocator spends more on them
// than the reading itself. A block freed on another thread joins that
// thread's list; each list keeps at most Keep blocks and the rest go back.
// The blocks come from and return to the global operator new and delete.

#include <cstddef>
#include <new>

namespace FSpace {

template <size_t Size, long Keep = 8192>
class FBlockPool {
public:
    static void* take()
    {
        State& s = state();
        if (s.head == nullptr) {
            return ::operator new(Size);
        }
        Free* block = s.head;
        s.head = block->next;
        --s.count;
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
        ++s.count;
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    // Blocks go straight back, so that the sanitizer sees every use after free.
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
    struct Free {
        Free* next;
    };
    static_assert(Size >= sizeof(Free), "a block holds its link");
    // Trivial, so that it stays usable while the thread's other objects are
    // destroyed; the closer empties it when the thread ends, and blocks given
    // after that go straight back.
    struct State {
        Free* head;
        long count;
        bool closed;
    };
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
        }
    };
    static inline thread_local State t_state{};
    static State& state() noexcept
    {
        thread_local Closer closer;
        (void)closer;
        return t_state;
    }
};

}  // namespace FSpace
