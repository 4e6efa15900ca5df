/*
 * Gives the encoder tests one byte vector type to compare results in, and hex text for keys.
 */
#pragma once

#include <string>
#include <vector>

#include "FTypeBinary.h"

// What the encoder tests compare and print results as.
using Bytes = std::vector<unsigned char>;
using Binary = FSpace::TFBinary<unsigned char>;

inline Bytes bytesOf(const Binary& b) { return b.Size() > 0 ? Bytes(b.Data(), b.Data() + b.Size()) : Bytes(); }

inline std::string hexOf(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        // High digit first: 0x9d gives 9, then d.
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}
