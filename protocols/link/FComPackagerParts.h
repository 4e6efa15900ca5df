#pragma once

// What the packager's own sources share (FComPackager*.cpp, nothing else):
// the guard of its locks, the wire sizes and the builder of its log lines.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CNSLog.h"
#include "FComPackager.h"

namespace FSpace {

namespace packager_parts {

using Lock = FLockGuard<FThreadLock_T<pthread_mutex_t>>;

constexpr long kHeader = FComPackageHeaderSize;
// Largest content a caller may queue: its encrypted form (4-byte length,
// prefix, padding) must still fit the 32-bit length field.
constexpr long kMaxContent = static_cast<long>(0xFFFFFFFFu) - kHeader - 64;
// Contents from kFillingMinimum go to the transporter while they are still
// being encrypted, once the first this many bytes are: the socket and the
// peer work on the front meanwhile instead of waiting for the whole.
constexpr long kFillingFirst = 64L << 10;

// The header of an encrypted package (its CRC field 0) into the front of its wire block.
inline void encodeEncryptedHeader(unsigned char* block, long wireLength, const FComPackageHeader& header)
{
    FComPackageHeader wire = header;
    wire.length = static_cast<uint32_t>(wireLength);
    wire.crc = 0;
    long room = kHeader;
    FSerializer<FComPackageHeader, unsigned char>::encode(wire, block, room);
}

// Bytes for a wire block, left uninitialised: every one is written before it goes out.
inline std::unique_ptr<unsigned char[]> newBytes(long count)
{
    return std::unique_ptr<unsigned char[]>(new unsigned char[static_cast<size_t>(count)]);
}

// Gives block to buffer, which takes it over instead of copying it.
inline void moveInto(FComSendBuffer& buffer, FComPackager::WireBlock block)
{
    unsigned char* bytes = block.bytes.release();
    buffer.write(&bytes, block.length);
}

// The package bound's floor is one header.
static_assert(FComPackageMinMaxLength == static_cast<uint32_t>(kHeader));

}  // namespace packager_parts

template <class... Items>
void FComPackager::logLine(const Items&... items)
{
    if (!logging()) {
        return;
    }
    FLogRecord record;
    record << "Packager";
    (record << ... << items);
    addLogRecord(record);
}

}  // namespace FSpace
