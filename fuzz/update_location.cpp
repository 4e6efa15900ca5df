// Update locations from a join refusal through the client's rewrite: every
// "exe" becomes "app" and "http://" becomes "https://". Checked against a
// plain second rewrite written here; the result never holds "exe" and
// never asks for plain http.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FComExtendedSession.h"
#include "wide_text_fuzz.h"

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
    checkWideReadings(data, size, check);
    return 0;
}
