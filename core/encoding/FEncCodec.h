#pragma once

// The two interfaces of the encoder family: byte providers and picture codecs.

#include <pthread.h>

#include "FTypeBinary.h"
#include "FTypeGuid.h"
#include "FTypeStream.h"
#include "FTypeThread.h"

namespace FSpace {

// Result codes of the encoders (32-bit; the high bit marks a failure).
inline constexpr int F_ENC_OK = 0;
inline constexpr int F_ENC_FAILED = static_cast<int>(0x80000000u);
inline constexpr int F_ENC_BAD_SIGNATURE = static_cast<int>(0x80000001u);
inline constexpr int F_ENC_ZLIB_FAILED = static_cast<int>(0xFFFFFFFFu);

// A byte encoder: encode turns count bytes into their encoded form in out,
// decode reverses it. Each provider says whether out is replaced or appended to.
class FEncProvider {
public:
    FEncProvider() = default;
    virtual ~FEncProvider();

    virtual int encode(const void* data, long count, TFBinary<unsigned char>& out) = 0;
    virtual int decode(const void* data, long count, TFBinary<unsigned char>& out) = 0;

protected:
    FEncProvider(const FEncProvider&) = default;
    FEncProvider& operator=(const FEncProvider&) = default;
};

// The character stream the picture codecs read and write.
using FEncCharStream = FStream<char, TFThreadSafeTransaction<FThreadPseudoLock_T<pthread_mutex_t>>>;

// A picture codec: one constant GUID per codec class and the picture in the
// codec's format. Results are 0 on success and negative on failure.
class FEncCodec {
public:
    FEncCodec() = default;
    virtual ~FEncCodec();

    virtual FGUID Guid() const = 0;
    // A new codec of the same kind holding a copy of the picture; the caller owns it.
    virtual FEncCodec* cloneCodec() = 0;
    virtual int serialize(TFBinary<unsigned char>& out) = 0;
    virtual int deserialize(TFBinary<unsigned char>& in) = 0;
    virtual int serialize(FEncCharStream& out) = 0;
    virtual int deserialize(FEncCharStream& in) = 0;

protected:
    FEncCodec(const FEncCodec&) = default;
    FEncCodec& operator=(const FEncCodec&) = default;
};

}  // namespace FSpace
