/*
 * Hands out zeroed, aligned memory blocks that carry their own reference count, starting at 1, in
 * the bytes just before the block. The count is a plain integer, so threads sharing a block must
 * order their calls.
 */
#include "CFrameBufferManager.h"

#include <cstdlib>
#include <cstring>

#include "H264Exception.h"

namespace com::morvane::h264 {

namespace {
int32_t* frontWord(const unsigned char* block) { return reinterpret_cast<int32_t*>(const_cast<unsigned char*>(block) - 8); }
int32_t* countWord(const unsigned char* block) { return reinterpret_cast<int32_t*>(const_cast<unsigned char*>(block) - 4); }
} // namespace

unsigned char* CFrameBufferManager::allocate(unsigned size, unsigned alignment)
{
    // At least 8 bytes, room for the two words before the block. Adding the lowest set bit rounds
    // up to a power of two: 24 + 8 = 32.
    unsigned front = alignment < 8 ? 8 : alignment;
    // posix_memalign wants a power of two of at least a pointer's size.
    while ((front & (front - 1)) != 0)
        front += front & (~front + 1);
    void* base = nullptr;
    const std::size_t total = std::size_t(size) + front;
    if (posix_memalign(&base, front, total) != 0 || base == nullptr)
        throwH264(err::OutOfMemory);
    std::memset(base, 0, total);
    unsigned char* block = static_cast<unsigned char*>(base) + front;
    *frontWord(block) = static_cast<int32_t>(front);
    *countWord(block) = 1;
    return block;
}

void CFrameBufferManager::addRef(unsigned char* block)
{
    if (block != nullptr)
        ++*countWord(block);
}

void CFrameBufferManager::decRef(unsigned char* block)
{
    if (block == nullptr)
        return;
    // The last reference frees from the allocation's start, found by the stored front size.
    int32_t* count = countWord(block);
    if (*count <= 1)
        std::free(block - *frontWord(block));
    else
        --*count;
}

int32_t CFrameBufferManager::refCount(const unsigned char* block) { return block == nullptr ? 0 : *countWord(block); }

} // namespace com::morvane::h264
