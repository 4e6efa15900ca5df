// The installer's command line and SUDO_UID from any bytes: no crash, the
// GUI and mode follow their switches, and the user is the real one unless
// root named a uid in range.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "InstallerRules.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Arguments split at NUL bytes, as the kernel hands them over.
    std::vector<std::string> arguments;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\0', at), text.size());
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const InstallerSwitches switches = InstallerSwitches::parse(arguments);
    const InstallerMode mode = switches.mode(arguments.back());
    fuzzCheck(!switches.uninstall || mode == InstallerMode::Uninstall);
    fuzzCheck(switches.uninstall || switches.install || mode != InstallerMode::Install);
    fuzzCheck(switches.gui || switches.runWithGUI());
    const auto bundle = installerBundleOf(arguments.front());
    fuzzCheck(!bundle || bundle->size() < arguments.front().size());

    const std::string uid = arguments.front();
    const int32_t asUser = installerLoginUserId(false, uid.c_str(), 1000);
    fuzzCheck(asUser == 1000);
    const int32_t asRoot = installerLoginUserId(true, uid.c_str(), 1000);
    fuzzCheck(asRoot >= 0);
    fuzzCheck(asRoot == 1000 || std::to_string(asRoot) == uid.substr(uid.find_first_not_of('0') == std::string::npos
                                                                          ? uid.size() - 1
                                                                          : uid.find_first_not_of('0')));
    return 0;
}
