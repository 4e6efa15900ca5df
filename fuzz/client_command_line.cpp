// The client's command-line reader over argument vectors of any content:
// the input is split at zero bytes into arguments. The result must hold
// nothing the arguments did not carry; the number rule holds for every
// value; and the reboot's command line, as the service splits and rewrites
// it, gives the same values back (without quote characters).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AutoStartRules.h"
#include "ClientCommandLine.h"
#include "ConnectRules.h"
#include "RemoteLaunchArguments.h"

#include <algorithm>
#include <optional>

using namespace FSpace::Client;

namespace {

std::optional<std::string> unquoted(const std::optional<std::string>& value)
{
    if (!value)
        return value;
    std::string bare = *value;
    bare.erase(std::remove(bare.begin(), bare.end(), '"'), bare.end());
    return bare;
}

}  // namespace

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

    if (line.sessionId && isJoinableSessionNumber(*line.sessionId)) {
        const char first = (*line.sessionId)[0];
        if (!(first == 'r' || first == 'R' || (first >= '1' && first <= '9') || first == '0'))
            std::abort();
    }

    std::vector<std::string> relaunch{"KalmoDesk"};
    for (const std::string& argument :
         FSpace::RemoteLaunchArguments::rewrite(FSpace::RemoteLaunchArguments::split(rebootCommandLine(line))))
        relaunch.push_back(argument);
    const ClientCommandLine back = tryReadCmdLineParameters(relaunch);
    std::optional<std::string> name = unquoted(line.sessionClientName);
    if (name && name->empty())
        name.reset();
    if (back.sessionId != unquoted(line.sessionId) || back.sessionClientName != name ||
        back.proxyConfig != unquoted(line.proxyConfig) || back.transferLogFolder != line.transferLogFolder)
        std::abort();
    return 0;
}
