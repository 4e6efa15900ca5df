// Join-V2 invitation texts as a session bridge hands them over: every byte
// widened, and pairs of bytes as characters above 255.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FComAccessControl.h"

using namespace FSpace;

namespace {

void check(const std::wstring& text)
{
    FComJoinEvaluator::sReservation record;
    const bool read = FComJoinEvaluator::getJoinV2DataFromString(text.c_str(), record);
    if (read && (record.strReservationId.isEmpty() || record.iKind < 1 || record.iKind > 3)) {
        std::abort();
    }
    if (!read && (record.bModerator || !record.strReservationId.isEmpty())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring bytes;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        bytes.push_back(static_cast<wchar_t>(data[i]));
    }
    check(bytes);
    std::wstring wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        wide.push_back(c);
    }
    check(wide);
    return 0;
}
