#pragma once

// Runs the PAC helper program (kmo-pac) for one URL: the script's
// interpreter lives in that process, which is killed when it takes longer
// than the limit, so a looping script costs one lookup, not every lookup.

#include <chrono>
#include <string>

namespace Tal {

// <root>/usr/libexec/kalmo/kmo-pac.
std::string pacHelperPath();

// Feeds the URL line and the script to the helper; true with the helper's
// answer line when it ended normally within limit. failure says why not.
bool runPacHelper(const std::string& helper, const std::string& url, const std::string& script,
                  std::chrono::milliseconds limit, std::string& answer, std::string& failure);

}  // namespace Tal
