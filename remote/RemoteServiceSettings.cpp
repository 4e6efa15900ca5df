/*
 * Combines the administrator's flags from an XML file with the user's stored preferences into the
 * logging, pause and access-interval settings in force. A refresh checks the file's modification
 * time, parses the file again only when needed, and then derives the values from the preference
 * store under the flags now held, so the flags must come first. The setters for the logs and the
 * interval consult those same flags before they write to the store. The object holds no lock, so
 * refreshes, setters and readers must not overlap.
 */
#include "RemoteServiceSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "CNSLog.h"
#include "FEncXml.h"
#include "FSysInfoPaths.h"
#include "FSysRoot.h"
#include "KmoServiceNames.h"
#include "PlatFiles.h"
#include "RemoteAppSuitePrefs.h"
#include "RemoteBytes.h"

namespace FSpace {

namespace {

// The first direct child of the root with that name, as the service reads
// its settings: the two programs never read one file two ways.
const FEncXmlNode<char>* findElement(const FEncXmlNode<char>& root, const char* name)
{
    for (const FEncXmlNode<char>& child : root.m_children) {
        if (child.m_tag == name) {
            return &child;
        }
    }
    return nullptr;
}

// Equal but for ASCII letter case.
bool sameName(const wchar_t* a, const wchar_t* b)
{
    for (; *a != 0 && *b != 0; ++a, ++b) {
        const wchar_t x = (*a >= L'A' && *a <= L'Z') ? static_cast<wchar_t>(*a - L'A' + L'a') : *a;
        const wchar_t y = (*b >= L'A' && *b <= L'Z') ? static_cast<wchar_t>(*b - L'A' + L'a') : *b;
        if (x != y) {
            return false;
        }
    }
    // The loop stops at the shorter name's end, so this is true only when both names end together;
    // a name that is just the beginning of the other does not match.
    return *a == *b;
}

// "1", "true" or "on" in any letter case; anything else, or no element, is false.
bool flag(const FEncXmlNode<char>& root, const char* name)
{
    const FEncXmlNode<char>* element = findElement(root, name);
    if (element == nullptr || element->m_texts == nullptr) {
        return false;
    }
    // The text may come in several pieces, so they are joined before the comparison. Nothing is
    // trimmed here, so the joined text has to be exactly one of the accepted words.
    std::string text;
    for (const auto& piece : *element->m_texts) {
        text.append(piece.m_begin, static_cast<size_t>(piece.m_length));
    }
    return text == "1" || ::strcasecmp(text.c_str(), "true") == 0 || ::strcasecmp(text.c_str(), "on") == 0;
}

// Where the root element begins, past the declaration, comments and a
// document type; npos when there is none.
size_t rootElementStart(const std::string& text)
{
    // For a text that starts with a 21-character declaration and then a 10-character comment, the
    // search stops at 0, at 21 and at 31, and 31 is returned if the root element starts there.
    size_t at = 0;
    for (;;) {
        at = text.find('<', at);
        if (at == std::string::npos) {
            return at;
        }
        // The comment test has to precede the plain "<!" test: a comment may contain '>', and
        // ending it there could take a '<' inside the comment for the root.
        const char* close = text.compare(at, 2, "<?") == 0     ? "?>"
                            : text.compare(at, 4, "<!--") == 0 ? "-->"
                            : text.compare(at, 2, "<!") == 0   ? ">"
                                                               : nullptr;
        if (close == nullptr) {
            return at;
        }
        at = text.find(close, at + 2);
        if (at == std::string::npos) {
            return at;
        }
    }
}

bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

FGStr<wchar_t> FOSXSystemConfig::getServiceConfigDirectory(const wchar_t* name)
{
    std::string folder = FSysRoot::path("/etc/kalmo").c_str();
    if (name != nullptr && *name != 0) {
        folder += '/';
        // The service's own folder gets its one fixed spelling whatever case the caller used,
        // since path lookups on Linux normally tell cases apart; other names go in as given.
        folder += narrowBytes(sameName(name, KmoServiceFolderName) ? KmoServiceFolderName : name);
    }
    return widenBytes(folder);
}

FGStr<wchar_t> FOSXSystemConfig::getServiceLogDirectory(const wchar_t*)
{
    return FSysInfoPaths::getUserLogDirW();
}

FOSXSystemConfig& FOSXSystemConfig::getInstance()
{
    static FOSXSystemConfig instance;
    return instance;
}

RemoteServiceSettings& RemoteServiceSettings::sharedSettings()
{
    static RemoteServiceSettings* instance = new RemoteServiceSettings(RemoteAppSuitePrefs::sharedInstance());
    return *instance;
}

RemoteServiceSettings::RemoteServiceSettings(RemoteAppSuitePrefs& prefs)
    : m_prefs(prefs),
      m_settingsFile(narrowBytes(FOSXSystemConfig::getInstance().getServiceConfigDirectory(KmoServiceFolderName)) +
                     "/settings.xml")
{
    updateSettings();
}

std::optional<RemoteServiceSettings::AdminFlags> RemoteServiceSettings::scanSettingsFile(const std::string& contents)
{
    const size_t start = rootElementStart(contents);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const FEncXmlNode<char> root(contents.c_str() + start, static_cast<long>(contents.size() - start));
    if (root.m_tag.isNull()) {
        return std::nullopt;
    }
    AdminFlags flags;
    // An element that switches a log on takes the choice away from the user, hence the negation. A
    // file without these elements leaves both logs to the user.
    flags.canChangeTransferLog = !flag(root, "EnableTransferLog");
    flags.canChangeSessionLog = !flag(root, "EnableClientTransferLog");
    const bool intervalEnabled = flag(root, "RemoteAccessIntervalEnabled");
    flags.canChangeAccessInterval = intervalEnabled;
    // An enabled access interval rules pausing out even when "Pauseable" is set.
    flags.canPauseService = intervalEnabled ? false : flag(root, "Pauseable");
    return flags;
}

void RemoteServiceSettings::loadSettingsFile()
{
    // The flags force the administrator's logs on, so the file is read only
    // when nobody but root or this user can have written it.
    const std::filesystem::path path(m_settingsFile);
    std::string contents;
    const bool read =
        Platform::readTrustedFile(path.parent_path().string(), path.filename().string(), MaxSettingsFileSize, contents);
    const std::optional<AdminFlags> flags = read ? scanSettingsFile(contents) : std::nullopt;
    // On failure the flags already held stay in force. Before any successful load they are all
    // false, which forces both logs on and lets the user change neither the logs nor the interval.
    if (!flags) {
        OCNSLog("Failed to load settings file: %s", m_settingsFile.c_str());
        return;
    }
    m_canChangeTransferLog = flags->canChangeTransferLog;
    m_canChangeSessionLog = flags->canChangeSessionLog;
    m_canChangeAccessInterval = flags->canChangeAccessInterval;
    m_canPauseService = flags->canPauseService;
}

RemoteServiceSettings& RemoteServiceSettings::updateSettings()
{
    struct stat status {};
    std::optional<timespec> modified;
    if (::stat(m_settingsFile.c_str(), &status) == 0) {
        modified = status.st_mtim;
    }
    // With no time remembered, as on the first call or while the file has yet to appear, each
    // refresh tries to load. After that only a newer time does: a file that vanishes or gets an
    // older time leaves the flags as they are.
    if (!m_settingsLastModified || (modified && later(*modified, *m_settingsLastModified))) {
        loadSettingsFile();
        m_settingsLastModified = modified;
    }

    auto number = [this](const char* key) {
        const std::optional<PrefsNumber> value = m_prefs.numberForKey(key);
        return value && value->asInteger() != 0;
    };
    m_transferLogEnabled = m_canChangeTransferLog ? number("TransferLogEnabled") : true;
    m_sessionLogEnabled = m_canChangeSessionLog ? number("SessionLogEnabled") : true;
    const char* pathKey = m_canChangeSessionLog ? "SessionLogPath" : "AdminSessionLogPath";
    m_sessionLogPath = verifySessionLogPath(m_prefs.stringForKey(pathKey).value_or(""));

    FTime begin;
    FTime end;
    const std::string beginText = m_prefs.stringForKey("RemoteAccessIntervalBegin").value_or("");
    const std::string endText = m_prefs.stringForKey("RemoteAccessIntervalEnd").value_or("");
    if (!beginText.empty()) {
        begin = beginText.c_str();
    }
    if (!endText.empty()) {
        end = endText.c_str();
    }
    // An interval needs both ends. If either is still cleared, both are set to one and the same
    // moment, giving an interval of zero length.
    if (begin.isCleared() || end.isCleared()) {
        begin.setNow();
        end = begin;
    }
    m_accessIntervalBegin = begin;
    m_accessIntervalEnd = end;
    m_showStatusBarMenu = number("ShowStatusBarMenu");
    return *this;
}

std::string RemoteServiceSettings::sessionLogPath()
{
    if (!m_sessionLogPath) {
        m_sessionLogPath = verifySessionLogPath("");
    }
    return *m_sessionLogPath;
}

std::string RemoteServiceSettings::verifySessionLogPath(const std::string& given)
{
    std::string path = given;
    if (path.empty()) {
        path = m_prefs.stringForKey("AdminSessionLogPath").value_or("");
    }
    if (path.empty()) {
        path = FSysRoot::path("/var/log/com.kalmo.remote").c_str();
    }
    struct stat status {};
    // The link itself is examined, not its target, so any existing entry, even a file or a
    // dangling link, is left alone.
    if (::lstat(path.c_str(), &status) != 0) {
        // Session logs are the user's own: nobody else gets into a folder we make.
        std::error_code error;
        std::filesystem::path made;
        // Folders are made from the top down, and one that exists already is passed over. The path
        // "/a/b" gives mkdir calls for "/", "/a" and "/a/b"; the first other error ends the walk.
        for (const auto& part : std::filesystem::path(path)) {
            made /= part;
            if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
                error = std::error_code(errno, std::generic_category());
                break;
            }
        }
        if (error) {
            OCNSLog("Failed to create directory for session logs: %s, error: %s", path.c_str(), error.message().c_str());
        }
    }
    return path;
}

void RemoteServiceSettings::setTransferLogEnabled(bool enabled)
{
    if (!m_canChangeTransferLog) {
        return;
    }
    m_transferLogEnabled = enabled;
    m_prefs.setBool(enabled, "TransferLogEnabled");
}

void RemoteServiceSettings::setSessionLogEnabled(bool enabled, const std::string& path)
{
    if (!m_canChangeSessionLog) {
        return;
    }
    m_sessionLogEnabled = enabled;
    // The path is resolved before it is stored, so an empty argument saves the fallback folder and
    // not an empty text.
    m_sessionLogPath = verifySessionLogPath(path);
    m_prefs.setBool(enabled, "SessionLogEnabled");
    m_prefs.setString(*m_sessionLogPath, "SessionLogPath");
}

void RemoteServiceSettings::setRemoteAccessIntervalBegin(const FTime& begin, const FTime& end)
{
    if (!m_canChangeAccessInterval) {
        return;
    }
    // Only the store is written; the interval held by this object changes at the next
    // updateSettings.
    m_prefs.setString(begin.toCString().c_str(), "RemoteAccessIntervalBegin");
    m_prefs.setString(end.toCString().c_str(), "RemoteAccessIntervalEnd");
}

void RemoteServiceSettings::setShowStatusBarMenu(bool show)
{
    m_showStatusBarMenu = show;
    m_prefs.setBool(show, "ShowStatusBarMenu");
}

void RemoteServiceSettings::setLastClientProcessInfo(const std::string& info)
{
    m_prefs.setString(info, "LastClientProcessInfo");
}

}  // namespace FSpace
