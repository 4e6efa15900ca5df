// Every AES decode path: the block decoder in both modes and the decoding
// stream fed in pieces whose sizes the input chooses.

#include <cstddef>
#include <cstdint>

#include "FEncCryptAes.h"

using namespace FSpace;

namespace {
const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long n = static_cast<long>(size);
    for (bool cbc : {false, true}) {
        FEncCryptAes aes(cbc, kKey, 16, kIv);
        TFBinary<unsigned char> out;
        aes.decode(data, n, out);
        // The same bytes as a block for a 256-bit key.
        FEncCryptAes aes256(cbc, kKey, 32, kIv);
        aes256.decode(data, n, out);
    }
    if (size == 0)
        return 0;
    // First byte: piece size and mode; the rest is ciphertext.
    const bool cbc = (data[0] & 0x80) != 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    FEncCryptAesDecStream stream(cbc, kKey, 32, kIv);
    unsigned char sink[256];
    for (size_t at = 1; at < size; at += piece) {
        const size_t take = size - at < piece ? size - at : piece;
        long taken = 0;
        stream.write(data + at, static_cast<long>(take), taken);
        long got = 0;
        if (at % 3 == 0)
            stream.read(sink, sizeof sink, got);
    }
    long got = 0;
    while (stream.read(sink, sizeof sink, got) == 0 && got > 0) {
    }
    return 0;
}
