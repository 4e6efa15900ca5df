#pragma once

// The desktop's proxy settings for the core's network layer: read into the
// core's proxy configuration when a session is set up, with this object as
// the core's proxy callback, which answers per URL from the desktop's proxy
// auto-configuration script and gives proxy passwords from the keyring.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComProxy.h"
#include "SystemProxySettings.h"

namespace Tal {

class PacScript;

class ProxySettings : public FSpace::FComProxyCallback {
public:
    struct Timing {
        // Download of the script, and how long a lookup waits for it.
        std::chrono::milliseconds pacFetchLimit{10000};
        // One evaluation of the script by the helper.
        std::chrono::milliseconds pacHelperLimit{5000};
    };
    static Timing timing();
    static void setTiming(const Timing& timing);

    // Reads the system proxy settings, starts the download of a configured
    // script, and installs the configuration with the process's instance as
    // the callback. Always true.
    static bool initFromSystemPreferences();
    // The configuration that settings give, field by field.
    static FSpace::FProxySettings::sConfig configurationOf(const SystemProxySettings& settings);
    // The process's instance; created by the first initFromSystemPreferences.
    static ProxySettings* instance();

    bool onRequestProxy(const wchar_t* url, FSpace::sProxyData& proxy, FSpace::sProxyUser& user) override;
    bool onRequestProxyUser(const FSpace::sProxyData& proxy, FSpace::sProxyUser& user) override;

    ProxySettings(const ProxySettings&) = delete;
    ProxySettings& operator=(const ProxySettings&) = delete;

private:
    ProxySettings() = default;
    ~ProxySettings() = default;

    void take(const SystemProxySettings& settings);

    // Guards the two members below, never held across a download, an
    // evaluation or a keyring call.
    std::mutex m_lock;
    std::shared_ptr<PacScript> m_pac;
    std::vector<SystemProxySettings::GivenCredentials> m_credentials;
};

}  // namespace Tal
