// The installing helper's environment file from any package text, older
// file and peer's proxy settings: at most 4 KiB, only lines "NAME=value" of
// the known names, no value with a line break or NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DHWorkerThread.h"

using namespace FSpace;

namespace {

bool knownName(const std::string& name)
{
    for (const char* known : {"KMO_AES_KEY_PHRASE", "KMO_AES_IV", "KMO_PACKAGER_IV", "KMO_SIGNER_KEY",
                              "KMO_UPDATE_SIGNING_KEY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
                              "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"}) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

void check(const std::string& text)
{
    if (text.size() > 4096 || text.find('\0') != std::string::npos || text.find('\r') != std::string::npos) {
        std::abort();
    }
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            std::abort();
        }
        const std::string line = text.substr(at, end - at);
        const size_t equals = line.find('=');
        if (equals == std::string::npos || !knownName(line.substr(0, equals))) {
            std::abort();
        }
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\x01');
    const size_t second = first == std::string::npos ? first : input.find('\x01', first + 1);
    const std::string packageText = input.substr(0, first);
    const std::string oldText = first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
    const std::string proxyText = second == std::string::npos ? std::string() : input.substr(second + 1);
    const PHMessage proxies = PHMessage::parse(proxyText, nullptr, false);
    check(DHWorkerThread::environmentText(packageText, oldText, proxies, false));
    check(DHWorkerThread::environmentText(packageText, oldText, proxies, true));
    return 0;
}
