// The zlib block decoder and the escape decoder (with and without check value).

#include <cstddef>
#include <cstdint>

#include "FEncEscape.h"
#include "FEncZLib.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const long n = static_cast<long>(size);
    TFBinary<unsigned char> out;
    FEncProviderZLib zlib;
    zlib.decode(data, n, out);

    static FEncEscape withCheck('-', true, FGStr<char>("!#$%&'()*+,/:;=?@[] \\"));
    static FEncEscape plain('%', false, FGStr<char>("#"));
    TFBinary<unsigned char> text;
    withCheck.decode(data, n, text);
    plain.decode(data, n, text);
    // Whatever decoded must escape again without trouble.
    TFBinary<unsigned char> again;
    withCheck.encode(text.Data(), text.Size(), again);
    return 0;
}
