// The automatic join's two readers, any bytes: the invitation file's text
// check and the record of the last file date. Neither crashes or takes more
// than its bound; a record it accepts writes out to one that reads back the
// same date.

#include <cstddef>
#include <cstdint>
#include <string>

#include "JoinFile.h"

using namespace FSpace::Client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const auto text = joinFileText(bytes, size, nullptr);
    if (text && (size > MaxJoinFileSize || text->size() != size))
        __builtin_trap();
    const auto date = parseAutoJoinRecord(bytes, size, nullptr);
    if (!date)
        return 0;
    if (size > MaxAutoJoinRecordSize)
        __builtin_trap();
    const std::string written = autoJoinRecordText(*date);
    if (parseAutoJoinRecord(written.data(), written.size(), nullptr) != date)
        __builtin_trap();
    return 0;
}
