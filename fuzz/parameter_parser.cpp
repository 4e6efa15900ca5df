// The parameter list of a server command: every item stays inside the text and
// every index reads safely.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FParameterParser.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = FSpace::Testing::wideWithoutZeros(data, size);
    const FParameterParser parser{FGStr<wchar_t>(text.c_str())};
    const long n = parser.getNumberOfParameters();
    fuzzCheck(n <= static_cast<long>(text.size()) + 1);
    long total = 0;
    for (long i = -1; i <= n; ++i) {
        total += parser.getString(i).length();
        (void)parser.getInt32(i);
    }
    fuzzCheck(total <= static_cast<long>(text.size()));
    return 0;
}
