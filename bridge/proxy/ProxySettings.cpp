/*
 * Connects the system's proxy settings to the core's network layer. Initialisation reads the
 * settings, stores the script download and the given credentials in the one instance, and then
 * registers that instance as callback. A proxy request waits for the script, has the helper
 * evaluate it for the URL and parses the answer. A request for a proxy user tries the stored
 * credentials before the keyring. The lock is held just to swap, copy or search the stored
 * members, so slow work in one lookup does not hold up another.
 */
#include "ProxySettings.h"

#include <algorithm>

#include "CNSLog.h"
#include "FComUri.h"
#include "PacAnswer.h"
#include "PacHelper.h"
#include "PacScript.h"
#include "ProxyKeyring.h"

namespace Tal {

namespace {

std::mutex& timingLock()
{
    // A function-local static is initialised on first use and thread-safely, so the order of
    // static initialisation does not matter.
    static std::mutex lock;
    return lock;
}

ProxySettings::Timing& timingValue()
{
    static ProxySettings::Timing value;
    return value;
}

// Platform text is held one byte per wide unit.
FSpace::FGStr<wchar_t> wide(const std::string& text)
{
    return FSpace::FGStr<wchar_t>(text.c_str());
}

std::string narrow(const FSpace::FGStr<wchar_t>& text)
{
    return FSpace::FGStr<char>(text.c_str()).c_str();
}

std::string trimmedSetting(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    // For " abc " first is 1 and the last non-blank is 3, so 3 - 1 + 1 = 3 characters are kept.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool isAscii(const std::string& text)
{
    // unsigned char matters: where char is signed, bytes above 127 would be negative and pass the
    // test.
    for (unsigned char c : text) {
        if (c > 127) {
            return false;
        }
    }
    return true;
}

// A URL for log lines, session tokens masked.
std::string logUrl(const wchar_t* url)
{
    return FSpace::FComMaskSecrets(FSpace::FGStr<char>(url ? url : L"").c_str()).c_str();
}

}  // namespace

ProxySettings::Timing ProxySettings::timing()
{
    std::lock_guard<std::mutex> guard(timingLock());
    return timingValue();
}

void ProxySettings::setTiming(const Timing& timing)
{
    std::lock_guard<std::mutex> guard(timingLock());
    timingValue() = timing;
}

ProxySettings* ProxySettings::instance()
{
    // Lives until the process ends: the core borrows it as its callback.
    static ProxySettings* settings = new ProxySettings();
    return settings;
}

FSpace::FProxySettings::sConfig ProxySettings::configurationOf(const SystemProxySettings& settings)
{
    FSpace::FProxySettings::sConfig config;
    config.useAutoConfig = !settings.autoConfigUrl.empty();
    config.useHttpProxy = settings.useHttp;
    if (settings.useHttp) {
        config.httpProxyHost = wide(settings.httpHost);
        config.httpProxyPort = settings.httpPort;
        // Both proxies share the one savedUser, so with both in use the HTTPS user set below is
        // the one that remains.
        config.savedUser.user = wide(settings.httpUser);
    }
    config.useHttpsProxy = settings.useHttps;
    if (settings.useHttps) {
        config.httpsProxyHost = wide(settings.httpsHost);
        config.httpsProxyPort = settings.httpsPort;
        config.savedUser.user = wide(settings.httpsUser);
    }
    return config;
}

bool ProxySettings::initFromSystemPreferences()
{
    ProxySettings* self = instance();
    const SystemProxySettings settings = SystemProxySettings::read();
    if (!settings.autoConfigUrl.empty()) {
        CNSLog("PAC enabled, URL: %s", settings.autoConfigUrl.c_str());
    } else {
        CNSLog("PAC not enabled");
    }
    // The script and credentials must be in place before the core gets the callback, since it may
    // ask from then on.
    self->take(settings);
    FSpace::FComProxyConfig::initializeProxyUsage(configurationOf(settings), self);
    return true;
}

void ProxySettings::take(const SystemProxySettings& settings)
{
    std::shared_ptr<PacScript> pac;
    if (!settings.autoConfigUrl.empty()) {
        const std::string url = trimmedSetting(settings.autoConfigUrl);
        if (!isAscii(url)) {
            CNSLog("Invalid proxy auto-config URL >%s<", url.c_str());
        }
        // Constructing it already starts the download, before the lock is taken.
        pac = std::make_shared<PacScript>(url, timing().pacFetchLimit);
    }
    // Declared outside the locked block so that its release, which may join a download thread,
    // happens after unlocking.
    std::shared_ptr<PacScript> old;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        old = std::move(m_pac);
        m_pac = std::move(pac);
        m_credentials = settings.credentials;
    }
    // The replaced download stops (and a lookup still waiting on it keeps
    // its own reference) outside the lock.
    old.reset();
}

bool ProxySettings::onRequestProxy(const wchar_t* url, FSpace::sProxyData& proxy, FSpace::sProxyUser&)
{
    const std::string target = logUrl(url);
    CNSLog("onRequestProxy for URL: %s", target.c_str());
    // The copied reference keeps the download object alive if take replaces it during this lookup.
    std::shared_ptr<PacScript> pac;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pac = m_pac;
    }
    // One snapshot, so a setTiming call in between cannot mix old and new limits.
    const Timing limits = timing();
    std::string script;
    // The wait and the helper have separate limits: with the defaults a lookup can take about
    // 10000 + 5000 ms, or 15 seconds.
    if (pac && url && pac->await(limits.pacFetchLimit, script)) {
        std::string answer;
        std::string failure;
        if (runPacHelper(pacHelperPath(), narrow(FSpace::FGStr<wchar_t>(url)), script, limits.pacHelperLimit,
                         answer, failure)) {
            PacProxy first;
            // An answer whose first entry is DIRECT is no error; it falls through to the "No PAC
            // proxies" line and returns false.
            if (readPacAnswer(answer, first)) {
                proxy.host = wide(first.host);
                proxy.port = first.port;
                const bool valid = !proxy.host.isEmpty();
                CNSLog("Proxy from PAC: %s:%u valid: %d", first.host.c_str(), static_cast<unsigned>(first.port),
                       valid ? 1 : 0);
                return valid;
            }
        } else {
            CNSLog("Proxy auto-config script failed for URL: %s: %s", target.c_str(), failure.c_str());
        }
    }
    CNSLog("No PAC proxies for URL: %s", target.c_str());
    return false;
}

bool ProxySettings::onRequestProxyUser(const FSpace::sProxyData& proxy, FSpace::sProxyUser& user)
{
    CNSDbgLog("onRequestProxyUser");
    const std::string server = narrow(proxy.host);
    // The user name is input as well as output: when the core already has one, it narrows the
    // search.
    const std::string account = narrow(user.user);
    {
        // Credentials written into a proxy variable are used as given, and
        // the keyring is not asked for that proxy.
        std::lock_guard<std::mutex> guard(m_lock);
        for (const SystemProxySettings::GivenCredentials& given : m_credentials) {
            // Host and port must both match. An empty account accepts the first entry for that
            // proxy, and a filled one must equal the given user.
            if (given.host == server && given.port == proxy.port && (account.empty() || account == given.user)) {
                user.user = wide(given.user);
                user.password = wide(given.password);
                return true;
            }
        }
    }
    std::string password;
    // The lock is already released here, as the keyring call may block. Just the password is
    // filled in; user.user stays as it came.
    if (!findProxyPassword(server, account, password)) {
        return false;
    }
    user.password = wide(password);
    // The copy is overwritten before it is freed.
    std::fill(password.begin(), password.end(), '\0');
    return true;
}

}  // namespace Tal
