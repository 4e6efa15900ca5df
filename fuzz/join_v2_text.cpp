// Join-V2 invitation texts as a session bridge hands them over: every byte
// widened, and pairs of bytes as characters above 255.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FComAccessControl.h"
#include "wide_text_fuzz.h"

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
    checkWideReadings(data, size, check);
    return 0;
}
