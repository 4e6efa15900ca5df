// The client's command-line reader over argument vectors of any content:
// the input is split at zero bytes into arguments. The result must hold
// nothing the arguments did not carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ClientCommandLine.h"

using namespace FSpace::Client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments{"KalmoDesk"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    arguments.push_back(current);

    const ClientCommandLine line = tryReadCmdLineParameters(arguments);
    // A value never holds the separator, and a read value is a piece of one argument.
    for (const auto* value : {&line.sessionId, &line.sessionClientName, &line.connection, &line.transferLogFolder}) {
        if (!*value)
            continue;
        if ((*value)->find(':') != std::string::npos)
            std::abort();
        if ((*value)->size() > size)
            std::abort();
    }
    if (line.sessionClientName && line.sessionClientName->empty())
        std::abort();
    if (line.transferLogFolder && line.transferLogFolder->find('"') != std::string::npos)
        std::abort();
    if (line.logBookType() != (line.transferLogFolder ? 1 : 0))
        std::abort();
    return 0;
}
