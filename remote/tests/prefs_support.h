#pragma once

// Shared pieces of the preference-store tests: the registry folder under a
// temporary root, and python's plistlib as the independent peer.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "RemoteAppSuitePrefs.h"
#include "remote_support.h"

namespace prefstest {

using namespace FSpace;

class PrefsRoot {
public:
    PrefsRoot()
    {
        std::filesystem::create_directories(folder());
        ::chmod(folder().c_str(), 0770);
    }
    std::string folder() const { return root.file("/var/lib/com.kalmo.remote/registry"); }
    std::string file() const { return RemoteAppSuitePrefs::pathForSuite("com.kalmo.remote"); }
    std::string path() const { return root.path(); }

    remotetest::RemoteRoot root;
};

// Runs prefs_peer.py; its first output line in out when asked for.
inline int python(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::vector<std::string> argv{"python3", KMO_PREFS_PY};
    argv.insert(argv.end(), args.begin(), args.end());
    Testing::ChildProcess child;
    if (!child.start(argv, out != nullptr)) {
        return -1;
    }
    if (out != nullptr && !child.readLine(*out, 60000)) {
        return -1;
    }
    return child.wait(120000);
}

inline std::string dump(const std::string& file)
{
    std::string out;
    return python({"dump", file}, &out) == 0 ? out : "(dump failed)";
}

}  // namespace prefstest
