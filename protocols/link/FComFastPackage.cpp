#include "FComFastPackage.h"

#include "FComWireBytes.h"

namespace FSpace {

bool FSerializer<FComFastPackageHeader, unsigned char>::encode(const FComFastPackageHeader& header,
                                                               unsigned char* out, long& length)
{
    if (out == nullptr || length < FComFastPackageHeaderSize) {
        return false;
    }
    putLE32(out, header.type);
    putLE32(out + 4, header.length);
    putLE32(out + 8, static_cast<uint32_t>(header.param));
    length = FComFastPackageHeaderSize;
    return true;
}

bool FSerializer<FComFastPackageHeader, unsigned char>::decode(FComFastPackageHeader& header,
                                                               const unsigned char* in, long& length)
{
    if (in == nullptr || length < FComFastPackageHeaderSize) {
        length = 0;
        return false;
    }
    header.type = getLE32(in);
    header.length = getLE32(in + 4);
    header.param = static_cast<int32_t>(getLE32(in + 8));
    length = FComFastPackageHeaderSize;
    return true;
}

bool FSerializer<FComFastPackageDebugHeader, unsigned char>::encode(const FComFastPackageDebugHeader& header,
                                                                    unsigned char* out, long& length)
{
    long room = length;
    if (length < FComFastPackageDebugHeaderSize ||
        !FSerializer<FComFastPackageHeader, unsigned char>::encode(header, out, room)) {
        return false;
    }
    putLE32(out + 12, header.debug1);
    putLE32(out + 16, header.debug2);
    length = FComFastPackageDebugHeaderSize;
    return true;
}

bool FSerializer<FComFastPackageDebugHeader, unsigned char>::decode(FComFastPackageDebugHeader& header,
                                                                    const unsigned char* in, long& length)
{
    long room = length;
    if (length < FComFastPackageDebugHeaderSize ||
        !FSerializer<FComFastPackageHeader, unsigned char>::decode(header, in, room)) {
        length = 0;
        return false;
    }
    header.debug1 = getLE32(in + 12);
    header.debug2 = getLE32(in + 16);
    length = FComFastPackageDebugHeaderSize;
    return true;
}

}  // namespace FSpace
