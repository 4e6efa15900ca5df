// A URL from a server command filling a request: never throws, and the object
// name always begins with "/" once a scheme was recognised.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComHttp.h"
#include "input_reader.h"

using namespace FSpace;
using FSpace::Testing::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring url = FSpace::Testing::wideWithoutZeros(data, size);
    FComHttpRequest request;
    request.setURL(url.c_str());
    const FGStr<wchar_t> object = request.ObjectName();
    const bool recognised = url.rfind(L"http://", 0) == 0 || url.rfind(L"https://", 0) == 0;
    fuzzCheck(recognised ? object.c_str()[0] == L'/' : object.isEmpty());
    fuzzCheck(request.Server().length() <= static_cast<long>(url.size()));
    return 0;
}
