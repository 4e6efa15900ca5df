#pragma once

// The root under which every absolute path of the system lies. Empty on an
// installed system; a test or a foreground run on a temporary root sets
// KMO_ROOT_PREFIX, so services and helpers never touch the real folders.

#include "FTypeString.h"

namespace FSpace {

class FSysRoot {
public:
    // The environment variable that holds the prefix.
    static constexpr const char* EnvironmentVariable = "KMO_ROOT_PREFIX";

    // The value of KMO_ROOT_PREFIX without trailing "/"; empty when unset.
    // Read on every call, so a test may change it between cases.
    static FGStr<char> prefix();
    // The prefix followed by an absolute path ("/run/..."); the path alone
    // when there is no prefix. A relative path is returned unchanged.
    static FGStr<char> path(const char* absolute);
};

}  // namespace FSpace
