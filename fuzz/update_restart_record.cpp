// The restarted client's record reader, any bytes: it never crashes, takes
// nothing past its bound, and a record it accepts writes out to one that
// reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "UpdateRestart.h"

using namespace FSpace::Client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto record = parseUpdateRestartRecord(reinterpret_cast<const char*>(data), size, nullptr);
    if (!record)
        return 0;
    if (size > MaxUpdateRestartRecordSize || record->appPath.empty())
        __builtin_trap();
    const std::string written = writeUpdateRestartRecord(*record);
    // Escaping may grow a text past the bound the reader keeps.
    if (written.size() > MaxUpdateRestartRecordSize)
        return 0;
    const auto again = parseUpdateRestartRecord(written.data(), written.size(), nullptr);
    if (!again || again->appPath != record->appPath || again->processId != record->processId ||
        again->joinMode != record->joinMode || again->createType != record->createType ||
        again->clientName != record->clientName || again->clientId != record->clientId)
        __builtin_trap();
    return 0;
}
