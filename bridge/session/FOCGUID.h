#pragma once

// An identifier as the user interface holds it.
//
// Threads: any; an FOCGUID is an immutable value.

#include <cstdint>
#include <string>

#include "FTypeGuid.h"

namespace FSpace {

class FOCGUID {
public:
    FOCGUID() = default;
    explicit FOCGUID(const FGUID& guid) : m_guid(guid) {}

    FGUID UID() const { return m_guid; }
    // Braced lower-case hexadecimal, as the core writes identifiers.
    std::string asString() const;
    std::string description() const { return asString(); }

    bool operator==(const FOCGUID& other) const { return m_guid == other.m_guid; }
    // The first 32-bit field plus the bytes 8 and 9 read as a little-endian
    // 16-bit word, modulo 2^32.
    uint32_t hash() const;

private:
    FGUID m_guid;
};

}  // namespace FSpace
