/*
 * Loads the client's configuration record from a file or from memory and publishes one instance
 * for the process. objectForResource picks the folder, reads the file through
 * Platform::readTrustedFile and hands the bytes to fromData, which parses them into the record
 * inside a new object. Loading does not publish: useSharedSettings swaps the shared reference
 * under a mutex, and sharedSettings returns a copy of it taken under the same mutex.
 */
#include "FOCSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CNSLog.h"
#include "FComHttp.h"
#include "FEncStruct.h"
#include "FSysRoot.h"
#include "PlatFiles.h"

namespace FSpace {

std::mutex FOCSettings::s_sharedLock;
FRef<FOCSettings> FOCSettings::s_sharedSettings;

namespace {

// The folder of the resources that ship with the client.
std::string resourcesFolder(const char* directory)
{
    std::string folder = FSysRoot::path("/usr/share/kalmo").c_str();
    if (directory) {
        const char* sub = directory;
        // Leading slashes are dropped so the name is joined below the resources: "//site" gives
        // ".../kalmo/site", while "/" or "" leaves the resources folder itself.
        while (*sub == '/') {
            ++sub;
        }
        if (*sub) {
            folder += '/';
            folder += sub;
        }
    }
    return folder;
}

bool isDirectory(const char* path)
{
    struct stat st {};
    return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char* orNull(const char* text)
{
    return text ? text : "(null)";
}

}  // namespace

FOCSettings::FOCSettings() = default;
FOCSettings::~FOCSettings() = default;

FRef<FOCSettings> FOCSettings::objectForResource(const char* name, const char* type, const char* directory)
{
    // An existing folder is used as it is, without falling back to the
    // resources: a site's folder without the file means the defaults.
    const std::string folder = isDirectory(directory) ? std::string(directory) : resourcesFolder(directory);
    const std::string fileName = std::string(name ? name : "") + "." + (type ? type : "");
    std::string contents;
    // An empty file has to fail here, because fromData takes zero bytes as a request for the
    // defaults.
    if (!Platform::readTrustedFile(folder, fileName, MaxFileSize, contents) || contents.empty()) {
        CNSLog("Failed to load settings bundle:%s.%s from directory:%s", orNull(name), orNull(type),
               orNull(directory));
        return FRef<FOCSettings>();
    }
    return fromData(contents.data(), contents.size());
}

FRef<FOCSettings> FOCSettings::fromData(const void* data, size_t length)
{
    FRef<FOCSettings> settings(new FOCSettings());
    if (!data || length == 0) {
        return settings;
    }
    // The text ends at the first NUL byte; bytes are taken as they are.
    const char* bytes = static_cast<const char*>(data);
    // strnlen keeps the scan inside the buffer when no NUL is present; the five bytes "ab\0cd"
    // give the text "ab".
    const std::string text(bytes, ::strnlen(bytes, length));
    bool parsed = false;
    try {
        parsed = FEncXmlTools<char>::deserializeStructure(settings->m_oSettingClass, text.c_str());
    } catch (...) {
        parsed = false;
    }
    // A failed or throwing parse may leave the record half filled, so the whole object is dropped.
    if (!parsed) {
        CNSLog("Failed to parse settings file");
        return FRef<FOCSettings>();
    }
    return settings;
}

FRef<FOCSettings> FOCSettings::defaultSettings()
{
    return FRef<FOCSettings>(new FOCSettings());
}

void FOCSettings::useSharedSettings(const FRef<FOCSettings>& settings)
{
    // The former instance is released outside the lock.
    FRef<FOCSettings> former;
    {
        const std::lock_guard<std::mutex> lock(s_sharedLock);
        former = s_sharedSettings;
        s_sharedSettings = settings;
    }
}

FRef<FOCSettings> FOCSettings::sharedSettings()
{
    const std::lock_guard<std::mutex> lock(s_sharedLock);
    return s_sharedSettings;
}

void FOCSettings::enableVerboseTransportLog()
{
    m_oSettingClass.flagTransporterLogVerbose = true;
    FComHttpBase::RedirectLogsToFile = true;
}

}  // namespace FSpace
