#pragma once

// Proxy selection: one process-wide configuration, installed by the session
// bridge together with the callback that answers automatic-configuration
// lookups and credential questions.

#include <mutex>

#include "FTypeContainer.h"
#include "FTypeString.h"
#include "FTypeThread.h"

namespace FSpace {

struct sProxyData {
    FGStr<wchar_t> host;
    unsigned short port = 0;

    // host ":" port; an absent host gives only the colon and the port.
    bool getCurlString(FGStr<wchar_t>& text) const;
};

struct sProxyUser {
    FGStr<wchar_t> user;
    FGStr<wchar_t> password;

    sProxyUser() = default;
    sProxyUser(const sProxyUser& other);
    sProxyUser& operator=(const sProxyUser& other);
    // Case-sensitive; absent equals empty.
    bool operator==(const sProxyUser& other) const;

    // "user:password" when both are present, else empty (and false).
    bool getCurlString(FGStr<wchar_t>& out) const;
};

// Implemented by the session bridge; borrowed, never owned, by the
// configuration.
class FComProxyCallback {
public:
    virtual bool onRequestProxy(const wchar_t* url, sProxyData& proxy, sProxyUser& user) = 0;
    virtual bool onRequestProxyUser(const sProxyData& proxy, sProxyUser& user) = 0;

protected:
    ~FComProxyCallback() = default;
};

class FProxySettings {
public:
    struct sConfig {
        bool useAutoConfig = false;
        bool useHttpProxy = false;
        FGStr<wchar_t> httpProxyHost;
        unsigned short httpProxyPort = 0;
        bool useHttpsProxy = false;
        FGStr<wchar_t> httpsProxyHost;
        unsigned short httpsProxyPort = 0;
        sProxyUser savedUser;

        sConfig() = default;
        sConfig(const sConfig& other);
        sConfig& operator=(const sConfig& other);
    };

    FProxySettings() = default;
    FProxySettings(const FProxySettings&) = delete;
    FProxySettings& operator=(const FProxySettings&) = delete;
    ~FProxySettings() = default;

    // The URL up to, not including, its third "/"; the whole URL when it
    // has fewer. False when that is empty.
    static bool prepareURL(const wchar_t* url, FGStr<wchar_t>& prefix);
    // The automatic-configuration answer for url's prefix, asked of the
    // callback once per prefix and then cached.
    bool findProxyForUrl(const wchar_t* url, sProxyData& proxy);
    // The first eight characters are exactly "https://".
    static bool isSecureURL(const wchar_t* url);

private:
    friend class FComProxyConfig;

    // A consistent copy of the configuration and the callback.
    void snapshot(sConfig& config, FComProxyCallback** callback) const;

    FComProxyCallback* callback = nullptr;
    // Held across onRequestProxyUser: one credential question at a time.
    FThreadLock_T<pthread_mutex_t> credentialsLock;
    // Held across onRequestProxy: one automatic lookup at a time.
    FThreadLock_T<pthread_mutex_t> cacheLock;
    // Guards only the copy in and out of config and callback, never a call
    // out, so a reader always sees one whole configuration.
    mutable std::mutex stateLock;
    sConfig config;
    FMap<FGStr<wchar_t>, sProxyData> cache;
};

class FComProxyConfig {
public:
    static void initializeProxyUsage(const FProxySettings::sConfig& configuration, FComProxyCallback* callback);
    static bool isProxyUsed(const wchar_t* url);
    static bool getCurlProxyServerString(const wchar_t* url, sProxyData& proxy, FGStr<wchar_t>& text);
    // Always true.
    static bool getSavedPassword(sProxyUser& credentials);
    // Replaces the saved credentials, as a successful RequestPassword does,
    // with credentials that the user gave by other means than the callback
    // (the download queue's proxy-authentication event).
    static void setSavedPassword(const sProxyUser& credentials);
    // New credentials after a proxy refused the given ones: asks the callback
    // unless another request has already replaced the refused credentials.
    static bool RequestPassword(sProxyData& proxy, sProxyUser& credentials);

    static FProxySettings m_ps;
};

}  // namespace FSpace
