#pragma once

// The package of the session link: a 44-byte little-endian header followed by
// the content bytes, and the serializers that put both on the wire.

#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeGuid.h"

namespace FSpace {

inline constexpr uint32_t FComPackageMagic = 0xFADEAF01u;
inline constexpr long FComPackageHeaderSize = 44;

// Ids of the command packages (id 0 or less).
enum FComPackageCommand : int32_t {
    FComPackageHandshake = 0,
    FComPackageResend = -1,  // client: resend request; server: full synchronisation
    FComPackagePartialSync = -2,
    FComPackageClose = -3,
    FComPackageCollapsedRun = -4,
    FComPackageInvalidGuid = -5,
    FComPackageKeepAlive = -6,
    FComPackageChannelHandshake = -7,
};

// The eight header fields in wire order. The wire form is written field by
// field, so it does not depend on this object's layout.
struct FComPackageHeader {
    uint32_t magic = FComPackageMagic;
    uint32_t length = 0;  // whole package, header included
    FGUID guid;
    int32_t id = 0;
    int32_t confirmId = 0;
    int32_t answerToId = 0;
    int32_t errorCode = 0;
    uint32_t crc = 0;
};

// One package. Invariant: length 44 means no content; otherwise content holds
// exactly length - 44 bytes from array new, owned by the package.
class FComPackage : public FComPackageHeader {
public:
    FComPackage() noexcept = default;
    explicit FComPackage(const FComPackageHeader& header) noexcept : FComPackageHeader(header) {}
    FComPackage(const FComPackage&) = delete;
    FComPackage& operator=(const FComPackage&) = delete;
    ~FComPackage() { delete[] content; }

    long ContentLength() const noexcept { return static_cast<long>(length) - FComPackageHeaderSize; }
    const FComPackageHeader& Header() const noexcept { return *this; }

    // Takes over count bytes from array new (null or count <= 0: no content)
    // and sets the length to match.
    void setContent(unsigned char* block, long count) noexcept;

    unsigned char* content = nullptr;
};

// CRC-32 of ISO-HDLC (zlib's crc32) over the plain content; 0 for no bytes.
uint32_t FComPackageCrc(const void* data, long count) noexcept;

// The 44-byte wire form of a header.
template <>
struct FSerializer<FComPackageHeader, unsigned char> {
    static long calcSize(const FComPackageHeader&) { return FComPackageHeaderSize; }
    // False, writing nothing, when length is below 44; else 44 bytes and length 44.
    static bool encode(const FComPackageHeader& header, unsigned char* out, long& length);
    // False when fewer than 44 bytes are given; every field is read as it
    // stands, nothing is checked.
    static bool decode(FComPackageHeader& header, const unsigned char* in, long& length);
};

// Header and content. A length field below 44, or content missing behind a
// longer one, makes calcSize negative, so TFBinary::append refuses it and
// appends nothing.
template <>
struct FSerializer<FComPackage, unsigned char> {
    static long calcSize(const FComPackage& package);
    static bool encode(const FComPackage& package, unsigned char* out, long& length);
};

}  // namespace FSpace
