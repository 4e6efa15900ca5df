// The record of the client start kept over a reboot, as root reads it back:
// a uid line and one command line (empty for a client that had none),
// nothing else. A record read writes back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "KmoHostService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using FSpace::KmoHostService;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto record = KmoHostService::parseRelaunchRecord(text);
    if (!record) {
        return 0;
    }
    if (record->commandLine.find('\n') != std::string::npos ||
        record->commandLine.find('\0') != std::string::npos || record->uid == static_cast<uid_t>(-1)) {
        __builtin_trap();
    }
    std::string again = std::to_string(record->uid);
    again += '\n';
    again += record->commandLine;
    again += '\n';
    const auto reread = KmoHostService::parseRelaunchRecord(again);
    if (!reread || reread->uid != record->uid || reread->commandLine != record->commandLine) {
        __builtin_trap();
    }
    return 0;
}
