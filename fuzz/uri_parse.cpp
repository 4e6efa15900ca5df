// URLs from configuration and server lists: split, join, prefix for the
// proxy cache, the token masking of log lines, proxy variables and the
// token check of a token answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FComProxy.h"
#include "FComTransporterHttp.h"
#include "FComUri.h"
#include "FSysInfoNet.h"

using namespace FSpace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring wide;
    for (size_t i = 0; i < size; ++i) {
        wide.push_back(static_cast<wchar_t>(data[i]));
    }
    FComUri uri(wide.c_str());
    const FGStr<wchar_t> joined = uri.AbsoluteUri();
    (void)uri.PathAndQuery();
    FComUri copy(uri);
    if (std::wcscmp(copy.AbsoluteUri().c_str(), joined.c_str()) != 0) {
        std::abort();
    }
    FComUri::parse(joined.c_str(), copy);

    FGStr<wchar_t> prefix;
    FProxySettings::prepareURL(wide.c_str(), prefix);
    if (prefix.length() > static_cast<long>(wide.size())) {
        std::abort();
    }
    (void)FProxySettings::isSecureURL(wide.c_str());

    const std::string narrow(reinterpret_cast<const char*>(data), size);
    const FGStr<char> masked = FComMaskSecrets(narrow.data(), static_cast<long>(narrow.size()));
    (void)FComMaskSecrets(wide.c_str());
    // Text without any "token=" comes back unchanged (up to its first NUL).
    std::string lower = narrow;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lower.find("token=") == std::string::npos && narrow.find('\0') == std::string::npos &&
        narrow != masked.c_str()) {
        std::abort();
    }

    // A proxy variable gives at most host and port, never user information.
    const std::string variable(narrow.c_str());
    const FGStr<wchar_t> hostPort = FSysInfoNetProxy::proxyHostPort(variable.c_str());
    if (std::wcschr(hostPort.c_str(), L'@') != nullptr) {
        std::abort();
    }

    // An accepted token goes into a URL as it stands.
    FGStr<wchar_t> token;
    if (FComTransporterHttp::acceptToken(data, static_cast<unsigned int>(size), token)) {
        for (const wchar_t* c = token.c_str(); *c != 0; ++c) {
            if (*c < 0x21 || *c > 0x7E || std::wcschr(L"#&%'\"", *c) != nullptr) {
                std::abort();
            }
        }
    }
    return 0;
}
