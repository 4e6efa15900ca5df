#include "FEncZLib.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "FEncSettings.h"

namespace FSpace {

namespace {

// Deflate cannot expand data by more than this per input byte, so a stored
// length beyond it is a lie whatever the stream holds.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kRatioSlack = 64;
constexpr size_t kInitialRoom = 64 * 1024;

struct InflateGuard {
    z_stream* stream;
    ~InflateGuard() { inflateEnd(stream); }
};

}  // namespace

FEncProviderZLib::~FEncProviderZLib() = default;

int FEncProviderZLib::encode(const void* data, long count, TFBinary<unsigned char>& out) {
    if (count <= 0 || data == nullptr)
        return F_ENC_ZLIB_FAILED;
    const double roomD = 1.2 * static_cast<double>(count) + 12;
    if (roomD >= static_cast<double>(LONG_MAX - 4))
        return F_ENC_ZLIB_FAILED;
    uLongf room = static_cast<uLongf>(roomD);
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[4 + room]);
    if (!block)
        return F_ENC_ZLIB_FAILED;
    if (compress(block.get() + 4, &room, static_cast<const Bytef*>(data), static_cast<uLong>(count)) != Z_OK)
        return F_ENC_ZLIB_FAILED;
    const auto length = static_cast<uint32_t>(static_cast<uint64_t>(count));
    for (int i = 0; i < 4; ++i)
        block[i] = static_cast<unsigned char>(length >> (8 * i));
    out.assign(block.get(), static_cast<long>(4 + room));
    return F_ENC_OK;
}

int FEncProviderZLib::decode(const void* data, long count, TFBinary<unsigned char>& out) {
    if (count < 5 || data == nullptr)
        return F_ENC_ZLIB_FAILED;
    const auto* in = static_cast<const unsigned char*>(data);
    const uint32_t stored = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                            (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
    // One byte more than stored, modulo 2^32: a stored 0xFFFFFFFF leaves no room.
    const uint64_t room = static_cast<uint32_t>(stored + 1u);
    if (room == 0)
        return F_ENC_ZLIB_FAILED;
    const uint64_t compressed = static_cast<uint64_t>(count) - 4;
    if (compressed < (1ull << 32) && stored > kMaxDeflateRatio * compressed + kRatioSlack)
        return F_ENC_ZLIB_FAILED;
    if (stored > FEncSettings::zlibMaxLength())
        return F_ENC_ZLIB_FAILED;

    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK)
        return F_ENC_ZLIB_FAILED;
    InflateGuard guard{&zs};

    // The output grows as inflate fills it, so a peer's stated length alone
    // never decides how much is allocated.
    uint64_t capacity = room < kInitialRoom ? room : kInitialRoom;
    if (compressed * 8 > capacity)
        capacity = compressed * 8 < room ? compressed * 8 : room;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[capacity]);
    if (!buffer)
        return F_ENC_ZLIB_FAILED;
    uint64_t produced = 0;
    const unsigned char* next = in + 4;
    uint64_t inputLeft = compressed;
    for (;;) {
        if (zs.avail_in == 0 && inputLeft > 0) {
            const uInt chunk = inputLeft > UINT_MAX ? UINT_MAX : static_cast<uInt>(inputLeft);
            zs.next_in = const_cast<Bytef*>(next);
            zs.avail_in = chunk;
            next += chunk;
            inputLeft -= chunk;
        }
        if (produced == capacity) {
            if (capacity == room)
                return F_ENC_ZLIB_FAILED;  // more data than the room
            const uint64_t grown = capacity * 2 < room ? capacity * 2 : room;
            std::unique_ptr<unsigned char[]> bigger(new (std::nothrow) unsigned char[grown]);
            if (!bigger)
                return F_ENC_ZLIB_FAILED;
            std::memcpy(bigger.get(), buffer.get(), produced);
            buffer = std::move(bigger);
            capacity = grown;
        }
        const uint64_t space = capacity - produced;
        zs.next_out = buffer.get() + produced;
        zs.avail_out = space > UINT_MAX ? UINT_MAX : static_cast<uInt>(space);
        const uInt before = zs.avail_out;
        const uInt inBefore = zs.avail_in;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced += before - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_OK)
            continue;
        if (rc != Z_BUF_ERROR)
            return F_ENC_ZLIB_FAILED;  // damaged stream, dictionary wanted, no memory
        // No progress: either the output is full (grow above) or the input ended early.
        if (zs.avail_out != 0 || (inBefore == 0 && inputLeft == 0))
            return F_ENC_ZLIB_FAILED;
    }
    // The usual block states its length exactly: keep the block (one spare byte)
    // rather than copy it.
    if (produced > 0 && capacity - produced <= 64)
        out.setData(buffer.release(), static_cast<long>(produced), true);
    else
        out.assign(buffer.get(), static_cast<long>(produced));
    return F_ENC_OK;
}

}  // namespace FSpace
