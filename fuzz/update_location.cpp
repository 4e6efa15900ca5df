// Update locations from a join refusal through the client's rewrite: every
// "exe" becomes "app" and "http://" becomes "https://". Checked against a
// plain second rewrite written here; the result never holds "exe" and
// never asks for plain http.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FComExtendedSession.h"

using namespace FSpace;

namespace {

std::wstring expected(const std::wstring& in)
{
    std::wstring out;
    for (size_t i = 0; i < in.size();) {
        if (in.compare(i, 3, L"exe") == 0) {
            out += L"app";
            i += 3;
        } else {
            out += in[i++];
        }
    }
    if (out.rfind(L"http://", 0) == 0) {
        out.insert(4, L"s");
    }
    return out;
}

void check(const std::wstring& in)
{
    const FGStr<wchar_t> got = FComExtendedSession::rewriteUpdateLocation(in.c_str());
    const std::wstring text(got.c_str() != nullptr ? got.c_str() : L"");
    if (text != expected(in) || text.find(L"exe") != std::wstring::npos || text.rfind(L"http://", 0) == 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Bytes widened, as a location read from the wire is held.
    std::wstring bytes;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        bytes.push_back(static_cast<wchar_t>(data[i]));
    }
    check(bytes);
    // Pairs of bytes as characters above 255.
    std::wstring wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        wide.push_back(c);
    }
    check(wide);
    return 0;
}
