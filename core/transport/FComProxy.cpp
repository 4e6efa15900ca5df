/*
 * Chooses the proxy for a URL from one shared configuration and keeps the credentials that go with
 * it. A request copies the configuration, then either asks the callback through the per-prefix
 * cache (automatic mode) or takes the fixed HTTP or HTTPS entry, and gets the result as host:port
 * text. stateLock is released before any callback runs, while cacheLock and credentialsLock are
 * held across the callback's questions. Where credentialsLock and stateLock are both held,
 * credentialsLock is taken first.
 */
#include "FComProxy.h"

#include "CNSLog.h"
#include "FComUri.h"

namespace FSpace {

FProxySettings FComProxyConfig::m_ps;

namespace {

FGStr<wchar_t> copyText(const FGStr<wchar_t>& text)
{
    return FGStr<wchar_t>(text.str());
}

// For log lines: low bytes, with any session token masked.
FGStr<char> logText(const wchar_t* url)
{
    return FComMaskSecrets(FGStr<char>(url).c_str());
}

}  // namespace

bool sProxyData::getCurlString(FGStr<wchar_t>& text) const
{
    FGStr<wchar_t> out(host.str());
    out.append(L":");
    out.appendValueOf(port);
    text = std::move(out);
    return !text.isEmpty();
}

sProxyUser::sProxyUser(const sProxyUser& other) : user(copyText(other.user)), password(copyText(other.password)) {}

sProxyUser& sProxyUser::operator=(const sProxyUser& other)
{
    if (this != &other) {
        user = copyText(other.user);
        password = copyText(other.password);
    }
    return *this;
}

bool sProxyUser::operator==(const sProxyUser& other) const
{
    return user == other.user && password == other.password;
}

bool sProxyUser::getCurlString(FGStr<wchar_t>& out) const
{
    out.attach(nullptr);
    if (!user.isEmpty() && !password.isEmpty()) {
        out.append(user);
        out.append(L":");
        out.append(password);
    }
    return !out.isEmpty();
}

// A field added to sConfig must be added here and in operator= as well. Left out here, every copy
// gets its default; left out there, snapshot leaves the default in the caller's copy.
FProxySettings::sConfig::sConfig(const sConfig& other)
    : useAutoConfig(other.useAutoConfig),
      useHttpProxy(other.useHttpProxy),
      httpProxyHost(copyText(other.httpProxyHost)),
      httpProxyPort(other.httpProxyPort),
      useHttpsProxy(other.useHttpsProxy),
      httpsProxyHost(copyText(other.httpsProxyHost)),
      httpsProxyPort(other.httpsProxyPort),
      savedUser(other.savedUser)
{
}

FProxySettings::sConfig& FProxySettings::sConfig::operator=(const sConfig& other)
{
    if (this != &other) {
        useAutoConfig = other.useAutoConfig;
        useHttpProxy = other.useHttpProxy;
        httpProxyHost = copyText(other.httpProxyHost);
        httpProxyPort = other.httpProxyPort;
        useHttpsProxy = other.useHttpsProxy;
        httpsProxyHost = copyText(other.httpsProxyHost);
        httpsProxyPort = other.httpsProxyPort;
        savedUser = other.savedUser;
    }
    return *this;
}

void FProxySettings::snapshot(sConfig& out, FComProxyCallback** outCallback) const
{
    std::lock_guard<std::mutex> guard(stateLock);
    out = config;
    if (outCallback) {
        *outCallback = callback;
    }
}

bool FProxySettings::prepareURL(const wchar_t* url, FGStr<wchar_t>& prefix)
{
    const long length = FStrLength(url);
    long end = length;
    long slashes = 0;
    for (long i = 0; i < length; ++i) {
        if (url[i] == L'/' && ++slashes == 3) {
            end = i;
            break;
        }
    }
    prefix = FStrToken<wchar_t>(url, end);
    return !prefix.isEmpty();
}

bool FProxySettings::isSecureURL(const wchar_t* url)
{
    static const wchar_t secure[] = L"https://";
    if (!url) {
        return false;
    }
    // A shorter string stops at its terminator, which differs from the expected character, so
    // nothing behind it is read.
    for (int i = 0; i < 8; ++i) {
        if (url[i] != secure[i]) {
            return false;
        }
    }
    return true;
}

bool FProxySettings::findProxyForUrl(const wchar_t* url, sProxyData& proxy)
{
    FComProxyCallback* cb = nullptr;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        // The pointer is used after stateLock is released, so a callback has to outlive the
        // lookups that may already have picked it up.
        cb = callback;
    }
    if (!cb) {
        CNSLog("No callback for findProxyForUrl");
        return false;
    }
    FGStr<wchar_t> key;
    if (!prepareURL(url, key)) {
        CNSLog("findProxyForUrl: Failed to prepare URL: %s", logText(url).c_str());
        return false;
    }
    // Taken before the cache check and kept through the callback, so that a second thread asking
    // for the same prefix waits and then finds the entry the first one stored.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(cacheLock);
    long index = -1;
    if (cache.contains(key, index)) {
        const sProxyData& cached = cache[index].value;
        proxy.host = copyText(cached.host);
        proxy.port = cached.port;
        return true;
    }
    sProxyUser ignored;
    if (cb->onRequestProxy(key.c_str(), proxy, ignored)) {
        sProxyData entry;
        entry.host = copyText(proxy.host);
        entry.port = proxy.port;
        // Only a successful answer is stored; after a failure the next request for the prefix asks
        // the callback again.
        cache.add(key, entry);
        return true;
    }
    CNSLog("findProxyForUrl: onRequestProxy failed for URL: %s", logText(key.c_str()).c_str());
    return false;
}

void FComProxyConfig::initializeProxyUsage(const FProxySettings::sConfig& configuration, FComProxyCallback* callback)
{
    // Copied outside the lock so that readers wait only for the swap.
    FProxySettings::sConfig copy(configuration);
    std::lock_guard<std::mutex> guard(m_ps.stateLock);
    // The previous configuration ends up in copy, which outlives the guard and is therefore
    // destroyed after the lock is released.
    std::swap(m_ps.config, copy);
    m_ps.callback = callback;
}

bool FComProxyConfig::isProxyUsed(const wchar_t* url)
{
    FProxySettings::sConfig config;
    m_ps.snapshot(config, nullptr);
    if (config.useAutoConfig) {
        // Says only that a lookup is due: the callback is not asked here and may still find no
        // proxy for this URL.
        return true;
    }
    if (!config.useHttpProxy && !config.useHttpsProxy) {
        return false;
    }
    return FProxySettings::isSecureURL(url) ? config.useHttpsProxy : config.useHttpProxy;
}

bool FComProxyConfig::getCurlProxyServerString(const wchar_t* url, sProxyData& proxy, FGStr<wchar_t>& text)
{
    if (!url) {
        return false;
    }
    FProxySettings::sConfig config;
    m_ps.snapshot(config, nullptr);
    if (config.useAutoConfig) {
        if (m_ps.findProxyForUrl(url, proxy)) {
            return proxy.getCurlString(text);
        }
        CNSLog("No PAC Proxy found URL: %s", logText(url).c_str());
        return false;
    }
    if (config.useHttpProxy || config.useHttpsProxy) {
        if (FProxySettings::isSecureURL(url)) {
            proxy.host = copyText(config.httpsProxyHost);
            proxy.port = config.httpsProxyPort;
        } else {
            proxy.host = copyText(config.httpProxyHost);
            proxy.port = config.httpProxyPort;
        }
        return proxy.getCurlString(text);
    }
    text.attach(nullptr);
    return false;
}

// Takes stateLock, a std::mutex that one thread cannot lock twice, so it must not be called with
// that lock held.
bool FComProxyConfig::getSavedPassword(sProxyUser& credentials)
{
    std::lock_guard<std::mutex> guard(m_ps.stateLock);
    credentials = m_ps.config.savedUser;
    return true;
}

void FComProxyConfig::setSavedPassword(const sProxyUser& credentials)
{
    const sProxyUser copy(credentials);
    // Waits for a credential question in progress, so these credentials are stored after its
    // answer and are not overwritten by it.
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_ps.credentialsLock);
    std::lock_guard<std::mutex> state(m_ps.stateLock);
    m_ps.config.savedUser = copy;
}

bool FComProxyConfig::RequestPassword(sProxyData& proxy, sProxyUser& credentials)
{
    FComProxyCallback* cb = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_ps.stateLock);
        cb = m_ps.callback;
    }
    if (!cb) {
        return false;
    }
    FLockGuard<FThreadLock_T<pthread_mutex_t>> guard(m_ps.credentialsLock);
    sProxyUser saved;
    getSavedPassword(saved);
    // Equal means that nobody has replaced the refused credentials yet. If two requests fail with
    // A, the first asks and saves B; the second, held at credentialsLock meanwhile, finds that A
    // differs from B and gets B without a question.
    if (credentials == saved) {
        if (!cb->onRequestProxyUser(proxy, credentials)) {
            return false;
        }
        // Taken only after the callback has answered, so that readers of the configuration are not
        // blocked while it waits.
        std::lock_guard<std::mutex> state(m_ps.stateLock);
        m_ps.config.savedUser = credentials;
        return true;
    }
    credentials = saved;
    return true;
}

}  // namespace FSpace
