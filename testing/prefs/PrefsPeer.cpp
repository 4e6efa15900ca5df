// A second process on our preference store, for the tests' multi-process
// cases: "set PREFIX COUNT" stores PREFIX0 .. PREFIX<COUNT-1> with their
// index as number, one set each, under the root prefix of the environment.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RemoteAppSuitePrefs.h"

int main(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[1], "set") != 0) {
        std::fprintf(stderr, "usage: kmo_prefs_peer set PREFIX COUNT\n");
        return 2;
    }
    const std::string prefix = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    FSpace::RemoteAppSuitePrefs prefs("com.kalmo.remote");
    int failures = 0;
    for (long i = 0; i < count; ++i) {
        if (!prefs.setPreferenceValue(FSpace::PrefsValue::integer(i), prefix + std::to_string(i))) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
