#pragma once

// The test archives of make_archive.py (see its help for the kinds). The
// suite that includes this defines KMO_TESTING_DIR, the folder of the script.

#include <cstdlib>
#include <string>

#ifndef KMO_TESTING_DIR
#error "a suite that makes archives defines KMO_TESTING_DIR"
#endif

namespace FSpace::Testing {

// Makes an archive of that kind (and the script's options) at path; true
// when the script succeeded.
inline bool makeArchive(const std::string& kind, const std::string& path, const std::string& options = "")
{
    const std::string command = "python3 '" + std::string(KMO_TESTING_DIR) + "/make_archive.py' " + kind + " '" +
                                path + "' " + options;
    return std::system(command.c_str()) == 0;
}

}  // namespace FSpace::Testing
