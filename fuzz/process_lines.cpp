// A process's cmdline, status and comm of any bytes: the scan's line is one
// line that the list's rules read back as that pid and its effective uid;
// and any text read as a process list.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FLog.h"
#include "LaunchdController.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        LogSwitches::setGeneralLogDisabled(true);
        return true;
    }();
    (void)quiet;
    FSpace::Testing::Reader in(data, size);
    const size_t cmdlineSize = in.byte() * 4u;
    const size_t statusSize = in.byte() * 2u;
    std::string rest = in.rest();
    const std::string cmdline = rest.substr(0, cmdlineSize);
    rest.erase(0, cmdline.size());
    const std::string status = rest.substr(0, statusSize);
    rest.erase(0, status.size());
    const std::string comm = rest.substr(0, 64);

    const std::optional<std::string> line = LaunchdController::processLine("812", cmdline, status, comm);
    if (line) {
        fuzzCheck(line->find('\n') == std::string::npos);
        const std::vector<LCProcessInfo> read = LaunchdController::parseProcessList(*line, nullptr, nullptr);
        fuzzCheck(read.size() <= 1);
        if (!read.empty()) {
            fuzzCheck(read[0].pid() == "812");
            fuzzCheck(line->compare(6, 5, std::string(5 - std::min<size_t>(5, read[0].userId().size()), ' ') +
                                               read[0].userId()) == 0 ||
                      read[0].userId().size() > 5);
        }
    }
    // The same bytes as a listing: no entry holds a line break.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const LCProcessInfo& each : LaunchdController::parseProcessList(text, size > 3 ? text.substr(1, 2).c_str() : nullptr, "0")) {
        fuzzCheck(each.command().find('\n') == std::string::npos && each.userId() == "0");
    }
    return 0;
}
