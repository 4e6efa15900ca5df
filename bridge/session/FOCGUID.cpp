#include "FOCGUID.h"

#include <cstring>

#include "FOCTypes.h"

namespace FSpace {

std::string FOCGUID::asString() const
{
    return m_guid.toCString().c_str();
}

uint32_t FOCGUID::hash() const
{
    // The identifier's wire image: the first field little-endian at 0, the
    // last eight bytes as given from 8 on.
    unsigned char bytes[sizeof(FGUID)];
    std::memcpy(bytes, &m_guid, sizeof bytes);
    const uint32_t first = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    const uint32_t word = static_cast<uint32_t>(bytes[8]) | static_cast<uint32_t>(bytes[9]) << 8;
    return first + word;
}

}  // namespace FSpace
