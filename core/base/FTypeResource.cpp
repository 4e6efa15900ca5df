#include "FTypeResource.h"

#include <cstdlib>

namespace FSpace {

bool FComResource::FormatResource(FGStr<wchar_t>& target, const wchar_t* format, const wchar_t* value1,
                                  const wchar_t* value2, const wchar_t* value3, const wchar_t* value4) noexcept
{
    static const wchar_t* const placeholders[4] = {L"%1", L"%2", L"%3", L"%4"};
    // The values are copied before the target's old text is freed: a value
    // may view that text.
    const FGStr<wchar_t> values[4] = {FGStr<wchar_t>(value1), FGStr<wchar_t>(value2), FGStr<wchar_t>(value3),
                                      FGStr<wchar_t>(value4)};
    target = format;
    for (int i = 0; i < 4; ++i) {
        target.attach(FGStr<wchar_t>::replace(target.str(), target.length(), placeholders[i], 2, values[i].str(),
                                              values[i].length(), -1));
    }
    return true;
}

FMStr<wchar_t> FAppContext::getEnv(const char* name) noexcept
{
    FMStr<wchar_t> value;
    const char* bytes = name ? std::getenv(name) : nullptr;
    if (bytes && *bytes) {
        value.appendValueOf(bytes);
    }
    return value;
}

}  // namespace FSpace
