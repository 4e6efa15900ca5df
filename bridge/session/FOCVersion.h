#pragma once

// The application's version strings, from the information table that the
// build writes (KMO_SHORT_VERSION, KMO_BUNDLE_VERSION, KMO_SOURCE_REVISION).
// An empty value counts as a missing key.
//
// Threads: read from any thread; a test replaces the table before it reads.

#include <optional>
#include <string>

namespace FSpace {

class FOCVersion {
public:
    struct Info {
        std::string shortVersion;    // "CFBundleShortVersionString"
        std::string bundleVersion;   // "CFBundleVersion"
        std::string sourceRevision;  // "com.kalmo.source.revision"
    };

    // "<short version>  (<source revision>)"; a missing value stays empty.
    static std::string fullVersionInfo();
    static std::optional<std::string> versionInfo();
    static std::optional<std::string> sourceRevision();

    // The build's table, or the one a test set.
    static Info information();
    static void replaceInformation(const Info& info);
    static void restoreInformation();
};

}  // namespace FSpace
