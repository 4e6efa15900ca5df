#pragma once

// The provider of the machine's network proxy servers. On this platform the
// settings come from the environment: http_proxy, https_proxy, ftp_proxy,
// all_proxy (SOCKS schemes only) and no_proxy, the lower-case name winning
// over the upper-case one.

#include "FLog.h"
#include "FSysInfo.h"

namespace FSpace {

namespace Sys::Info::Net {

struct ProxyData : F_RECORD(ProxyData) {
    F_MEMBER(FGStr<wchar_t>, Connection);
    F_MEMBER(FGStr<wchar_t>, HttpProxy);
    F_MEMBER(FGStr<wchar_t>, HttpsProxy);
    F_MEMBER(FGStr<wchar_t>, FtpProxy);
    F_MEMBER(FGStr<wchar_t>, SocksProxy);
    F_MEMBER(FGStr<wchar_t>, ByPassUrls);
    F_MEMBER(bool, AutoDetect);
    F_MEMBER(FGStr<wchar_t>, ConfigScript);
    F_MEMBER(FGStr<wchar_t>, Source);
    F_RECORD_END;
};

}  // namespace Sys::Info::Net

inline constexpr wchar_t FSysInfoNet_Proxy[] = L"system.network.proxy";
inline constexpr wchar_t FSysInfoNet_Proxy_HTTP[] = L"system.network.proxy.http";
inline constexpr wchar_t FSysInfoNet_Proxy_HTTPS[] = L"system.network.proxy.https";
inline constexpr wchar_t FSysInfoNet_Proxy_FTP[] = L"system.network.proxy.ftp";
inline constexpr wchar_t FSysInfoNet_Proxy_SOCKS[] = L"system.network.proxy.socks";
inline constexpr wchar_t FSysInfoNet_Proxy_AUTODETECT[] = L"system.network.proxy.autodetect";
inline constexpr wchar_t FSysInfoNet_Proxy_SCRIPT[] = L"system.network.proxy.script";
inline constexpr wchar_t FSysInfoNet_Proxy_SOURCE[] = L"system.network.proxy.source";
inline constexpr wchar_t FSysInfoNet_Proxy_CONFIG[] = L"system.network.proxy.config";

inline constexpr wchar_t FSysInfoNet_NProxy[] = L"Network proxy servers";
inline constexpr wchar_t FSysInfoNet_NProxy_HTTP[] = L"HTTP proxy server";
inline constexpr wchar_t FSysInfoNet_NProxy_HTTPS[] = L"HTTPS proxy server";
inline constexpr wchar_t FSysInfoNet_NProxy_FTP[] = L"FTP proxy server";
inline constexpr wchar_t FSysInfoNet_NProxy_SOCKS[] = L"SOCKS proxy server";
inline constexpr wchar_t FSysInfoNet_NProxy_AUTODETECT[] = L"Auto detect proxy servers";
inline constexpr wchar_t FSysInfoNet_NProxy_SCRIPT[] = L"Auto configuration script";
inline constexpr wchar_t FSysInfoNet_NProxy_SOURCE[] = L"Configuration source";
inline constexpr wchar_t FSysInfoNet_NProxy_CONFIG[] = L"Network proxy server configurations";

class FSysInfoNetProxy : public FSysInfoProvider, public FLoggable {
public:
    using ProxyData = Sys::Info::Net::ProxyData;
    // The name of the value that carries the list of configurations.
    static constexpr const char* Name_Config = "HttpConfigurations";

    FSysInfoNetProxy() = default;
    ~FSysInfoNetProxy() override;

    const wchar_t* Key() override { return FSysInfoNet_Proxy; }
    const wchar_t* Name() override { return FSysInfoNet_NProxy; }
    // Gathers the settings anew: one record, Connection and Source
    // "environment", when any proxy variable gives a value; none otherwise.
    int refreshInfo() override;
    int releaseInfo() override;
    // Six pairs: the root key, http, https, ftp, socks, source.
    int getKeys(FSysInfoKeys& keys) override;
    // The root key answers a map; a detail key or the config key answers a
    // value while settings exist, -1 (out unchanged) while there are none.
    int getObject(const wchar_t* key, FRef<FSysInfoObject>& out) override;

    const FList<FRef<ProxyData>>& Proxies() const noexcept { return list; }

    // A proxy variable's value as host:port (the port only when written):
    // scheme, user information and any path dropped; empty when the value
    // is not a URL (a password's "/", "?", "#" or "@" unencoded).
    static FGStr<wchar_t> proxyHostPort(const char* value);

private:
    FList<FRef<ProxyData>> list;
};

}  // namespace FSpace
