#pragma once

#include "FEncCodec.h"
#include "FTypeBinary.h"

namespace FSpace {

// One-shot zlib blocks: 4-byte little-endian uncompressed length, then the
// zlib stream at the default level. Both operations replace out and return 0
// or 0xFFFFFFFF (out untouched).
class FEncProviderZLib : public FEncProvider {
public:
    FEncProviderZLib() = default;
    ~FEncProviderZLib() override;

    int encode(const void* data, long count, TFBinary<unsigned char>& out) override;
    // Refuses a stored length that the stream given cannot reach or that is
    // above the zlib length setting, and never allocates more than inflate
    // actually produces.
    int decode(const void* data, long count, TFBinary<unsigned char>& out) override;
};

}  // namespace FSpace
