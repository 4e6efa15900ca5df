/*
 * Serves the version strings written by the build, or a replacement table while one is set. The
 * other readers go through information(), which copies the table under the lock, so a caller's
 * strings stay valid after a later replace or restore.
 */
#include "FOCVersion.h"

#include <mutex>

#include "FOCVersionBuild.h"

namespace FSpace {

namespace {

std::mutex gLock;
std::optional<FOCVersion::Info> gReplaced;

std::optional<std::string> present(const std::string& value)
{
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

FOCVersion::Info FOCVersion::information()
{
    std::lock_guard<std::mutex> guard(gLock);
    if (gReplaced) {
        return *gReplaced;
    }
    return Info{KMO_BUILD_SHORT_VERSION, KMO_BUILD_BUNDLE_VERSION, KMO_BUILD_SOURCE_REVISION};
}

void FOCVersion::replaceInformation(const Info& info)
{
    std::lock_guard<std::mutex> guard(gLock);
    gReplaced = info;
}

void FOCVersion::restoreInformation()
{
    std::lock_guard<std::mutex> guard(gLock);
    gReplaced.reset();
}

std::string FOCVersion::fullVersionInfo()
{
    // One copy serves both parts, so they cannot come from two different tables. "1.2" and "abc"
    // give "1.2  (abc)".
    const Info info = information();
    return info.shortVersion + "  (" + info.sourceRevision + ")";
}

std::optional<std::string> FOCVersion::versionInfo()
{
    return present(information().bundleVersion);
}

std::optional<std::string> FOCVersion::sourceRevision()
{
    return present(information().sourceRevision);
}

}  // namespace FSpace
