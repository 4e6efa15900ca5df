#include "FEncXmlArena.h"

#include <algorithm>
#include <new>

#include "FBlockPool.h"

namespace FSpace {

namespace {

// Chunks are powers of two from MinChunk to MaxChunk bytes, header included:
// a few of each size up to MaxPooled stay with the thread, since one document after the
// other takes and returns the same sizes. Fresh blocks of this size from the
// general allocator cost more than a small document's whole parse.
constexpr size_t MinChunk = 1024;
constexpr size_t MaxFirst = 256 * 1024;
constexpr size_t MaxChunk = 1024 * 1024;
// Larger chunks, rare, come from and go back to the general allocator.
constexpr size_t MaxPooled = 256 * 1024;
constexpr long KeptPerSize = 2;
// About what a record message's elements take per character of text.
constexpr size_t BytesPerCharacter = 4;

template <size_t Size>
using ChunkPool = FBlockPool<Size, KeptPerSize>;

template <size_t Size = MinChunk>
void* takeChunk(size_t size)
{
    if constexpr (Size <= MaxPooled) {
        if (size == Size) {
            return ChunkPool<Size>::take();
        }
        return takeChunk<Size * 2>(size);
    } else {
        return ::operator new(size);
    }
}

template <size_t Size = MinChunk>
void giveChunk(void* block, size_t size) noexcept
{
    if constexpr (Size <= MaxPooled) {
        if (size == Size) {
            ChunkPool<Size>::give(block);
            return;
        }
        giveChunk<Size * 2>(block, size);
    } else {
        ::operator delete(block);
    }
}

size_t roundUp(size_t size, size_t alignment) noexcept { return (size + alignment - 1) & ~(alignment - 1); }

// The smallest chunk size from MinChunk on that holds size bytes; past
// MaxChunk, size itself.
size_t chunkSizeFor(size_t size) noexcept
{
    if (size > MaxChunk) {
        return roundUp(size, FEncXmlArena::Alignment);
    }
    size_t chunk = MinChunk;
    while (chunk < size) {
        chunk *= 2;
    }
    return chunk;
}

}  // namespace

size_t FEncXmlArena::headerSize() noexcept
{
    return roundUp(sizeof(FEncXmlArena), Alignment);
}

FEncXmlArena* FEncXmlArena::create(long textLength)
{
    const size_t wanted = textLength > 0 ? static_cast<size_t>(textLength) * BytesPerCharacter : 0;
    const size_t size = chunkSizeFor(headerSize() + std::min(wanted, MaxFirst));
    char* block = static_cast<char*>(takeChunk(size));
    FEncXmlArena* arena = ::new (block) FEncXmlArena();
    arena->m_next = block + headerSize();
    arena->m_end = block + size;
    arena->m_held = size;
    arena->m_firstSize = size;
    arena->m_nextChunk = std::min(size * 2, MaxChunk);
    return arena;
}

void FEncXmlArena::destroy(FEncXmlArena* arena) noexcept
{
    if (arena == nullptr) {
        return;
    }
    for (Chunk* chunk = arena->m_chunks; chunk != nullptr;) {
        Chunk* next = chunk->next;
        giveChunk(chunk, chunk->size);
        chunk = next;
    }
    const size_t firstSize = arena->m_firstSize;
    arena->~FEncXmlArena();
    giveChunk(arena, firstSize);
}

void* FEncXmlArena::grow(size_t size)
{
    const size_t header = roundUp(sizeof(Chunk), Alignment);
    const size_t chunkSize = std::max(m_nextChunk, chunkSizeFor(header + size));
    char* block = static_cast<char*>(takeChunk(chunkSize));
    m_chunks = ::new (block) Chunk{m_chunks, chunkSize};
    m_held += chunkSize;
    m_nextChunk = std::min(m_nextChunk * 2, MaxChunk);
    m_next = block + header + size;
    m_end = block + chunkSize;
    return block + header;
}

}  // namespace FSpace
