/*
 * Converts packages between memory and their wire form, a fixed 44-byte header of little-endian
 * fields with the content behind it. The length field is the single measure of a package:
 * setContent keeps it in step with the owned block, and calcSize checks it against the content
 * before encode copies anything. The length arguments of encode and decode go both ways, giving
 * the room or bytes available and returning the bytes used.
 */
#include "FComPackage.h"

#include <zlib.h>

#include <cstring>

#include "FComWireBytes.h"

namespace FSpace {

void FComPackage::setContent(unsigned char* block, long count) noexcept
{
    // The old block is freed first, so the new one must not be the package's current content.
    delete[] content;
    if (block == nullptr || count <= 0) {
        // Ownership passes even when the count makes the block unusable, so the caller must not
        // free it in either case.
        delete[] block;
        content = nullptr;
        length = static_cast<uint32_t>(FComPackageHeaderSize);
        return;
    }
    content = block;
    length = static_cast<uint32_t>(FComPackageHeaderSize + count);
}

uint32_t FComPackageCrc(const void* data, long count) noexcept
{
    if (data == nullptr || count <= 0) {
        return 0;
    }
    // The inner call with Z_NULL yields zlib's starting value. The crc32_z form takes a size_t
    // length, so a large count is not cut to 32 bits.
    return static_cast<uint32_t>(
        crc32_z(crc32_z(0L, Z_NULL, 0), static_cast<const Bytef*>(data), static_cast<z_size_t>(count)));
}

bool FSerializer<FComPackageHeader, unsigned char>::encode(const FComPackageHeader& header, unsigned char* out,
                                                           long& length)
{
    if (out == nullptr || length < FComPackageHeaderSize) {
        return false;
    }
    putLE32(out, header.magic);
    putLE32(out + 4, header.length);
    // The GUID's memory image is its wire form (FGUID guarantees it).
    std::memcpy(out + 8, &header.guid, sizeof(FGUID));
    // The signed ids keep their bit pattern: -1 goes out as four 0xFF bytes, and decode's cast
    // turns them back into -1.
    putLE32(out + 24, static_cast<uint32_t>(header.id));
    putLE32(out + 28, static_cast<uint32_t>(header.confirmId));
    putLE32(out + 32, static_cast<uint32_t>(header.answerToId));
    putLE32(out + 36, static_cast<uint32_t>(header.errorCode));
    putLE32(out + 40, header.crc);
    length = FComPackageHeaderSize;
    return true;
}

bool FSerializer<FComPackageHeader, unsigned char>::decode(FComPackageHeader& header, const unsigned char* in,
                                                           long& length)
{
    if (in == nullptr || length < FComPackageHeaderSize) {
        length = 0;
        return false;
    }
    header.magic = getLE32(in);
    header.length = getLE32(in + 4);
    std::memcpy(&header.guid, in + 8, sizeof(FGUID));
    header.id = static_cast<int32_t>(getLE32(in + 24));
    header.confirmId = static_cast<int32_t>(getLE32(in + 28));
    header.answerToId = static_cast<int32_t>(getLE32(in + 32));
    header.errorCode = static_cast<int32_t>(getLE32(in + 36));
    header.crc = getLE32(in + 40);
    length = FComPackageHeaderSize;
    return true;
}

long FSerializer<FComPackage, unsigned char>::calcSize(const FComPackage& package)
{
    // A length of 44 without content gives 44; a length of 50 without content gives -1, which
    // stops encode before it reads from null.
    if (package.length < static_cast<uint32_t>(FComPackageHeaderSize)) {
        return -1;
    }
    if (package.length > static_cast<uint32_t>(FComPackageHeaderSize) && package.content == nullptr) {
        return -1;
    }
    return static_cast<long>(package.length);
}

bool FSerializer<FComPackage, unsigned char>::encode(const FComPackage& package, unsigned char* out, long& length)
{
    const long size = calcSize(package);
    if (size < 0 || length < size) {
        return false;
    }
    // A separate variable, because the header encoder overwrites its length argument with 44 while
    // the caller must get the full size.
    long room = FComPackageHeaderSize;
    if (!FSerializer<FComPackageHeader, unsigned char>::encode(package, out, room)) {
        return false;
    }
    if (size > FComPackageHeaderSize) {
        std::memcpy(out + FComPackageHeaderSize, package.content, static_cast<size_t>(size - FComPackageHeaderSize));
    }
    length = size;
    return true;
}

}  // namespace FSpace
