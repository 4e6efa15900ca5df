#pragma once

#include <cstddef>

namespace FSpace {

// Storage for the nodes, lists and text pieces of one parsed tree: taken by
// moving a pointer and given back all at once with the tree. A parse takes
// a few dozen bytes per element or text piece it reads, so the chunks stay
// within a fixed multiple of the text's length, however the text is built.
// One arena serves one tree; it is not shared between threads.
class FEncXmlArena {
public:
    // A new arena whose first chunk suits a text of that many characters.
    static FEncXmlArena* create(long textLength);
    static void destroy(FEncXmlArena* arena) noexcept;

    FEncXmlArena(const FEncXmlArena&) = delete;
    FEncXmlArena& operator=(const FEncXmlArena&) = delete;

    // size bytes aligned for any object the tree holds; throws std::bad_alloc.
    void* take(size_t size)
    {
        size = (size + (Alignment - 1)) & ~(Alignment - 1);
        if (size > static_cast<size_t>(m_end - m_next)) {
            return grow(size);
        }
        void* block = m_next;
        m_next += size;
        return block;
    }

    // Whether some node in the arena holds heap parts (attributes, or
    // content assigned after the parse), so that its tree must be walked
    // before the arena goes.
    void markHeapParts() noexcept { m_bHeapParts = true; }
    bool hasHeapParts() const noexcept { return m_bHeapParts; }

    // Bytes of all chunks, the arena's own header included.
    size_t heldBytes() const noexcept { return m_held; }

    static constexpr size_t Alignment = alignof(void*) > alignof(long) ? alignof(void*) : alignof(long);

private:
    struct Chunk {
        Chunk* next;
        size_t size;
    };

    FEncXmlArena() noexcept = default;
    ~FEncXmlArena() = default;
    void* grow(size_t size);
    // The arena lives at the start of its first chunk.
    static size_t headerSize() noexcept;

    char* m_next = nullptr;
    char* m_end = nullptr;
    Chunk* m_chunks = nullptr;  // the chunks after the first, newest first
    size_t m_held = 0;
    size_t m_firstSize = 0;
    size_t m_nextChunk = 0;
    bool m_bHeapParts = false;
};

}  // namespace FSpace
