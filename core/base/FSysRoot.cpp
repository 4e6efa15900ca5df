/*
 * Puts the root from the environment in front of absolute system paths, reading it anew each time.
 */
#include "FSysRoot.h"

#include <cstdlib>

namespace FSpace {

FGStr<char> FSysRoot::prefix()
{
    const char* value = std::getenv(EnvironmentVariable);
    long length = FStrLength(value);
    // path() appends text that starts with "/": "/srv/t/" and "/run" give "/srv/t/run".
    while (length > 0 && value[length - 1] == '/') {
        --length;
    }
    return FGStr<char>(FStrToken<char>(value, length));
}

FGStr<char> FSysRoot::path(const char* absolute)
{
    if (absolute == nullptr || absolute[0] != '/') {
        return FGStr<char>(absolute);
    }
    FGStr<char> result = prefix();
    result.append(absolute);
    return result;
}

}  // namespace FSpace
