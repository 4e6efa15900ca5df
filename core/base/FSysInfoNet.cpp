/*
 * Reads the proxy settings from environment variables and serves them by key. refreshInfo turns
 * the variables into at most one record in the list, and releaseInfo empties it. getObject answers
 * from that list and does not read the environment itself, so detail keys have a value only after
 * a refreshInfo that found something. Each URL variable passes through proxyHostPort, which leaves
 * only host and port, so a user name or password does not reach a record.
 */
#include "FSysInfoNet.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace FSpace {

namespace {

using Sys::Info::Net::ProxyData;

// The lower-case variable wins; an empty value counts as unset.
const char* proxyVariable(const char* lower, const char* upper)
{
    const char* value = std::getenv(lower);
    if (value != nullptr && *value != 0) {
        return value;
    }
    // Reached also when the lower-case variable is set but empty, so an empty http_proxy does not
    // hide a filled HTTP_PROXY.
    value = std::getenv(upper);
    return value != nullptr && *value != 0 ? value : nullptr;
}

// Cuts blanks and tabs from both ends; null, or text of nothing else, gives an empty string.
std::string trimmed(const char* value)
{
    std::string text = value != nullptr ? value : "";
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string lowerScheme(const std::string& text)
{
    const size_t at = text.find("://");
    std::string scheme = at == std::string::npos ? std::string() : text.substr(0, at);
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

// rfind from position 0 is a prefix test, so "socks4a" and "socks5h" match as well.
bool isSocksScheme(const std::string& scheme)
{
    return scheme.rfind("socks4", 0) == 0 || scheme.rfind("socks5", 0) == 0;
}

// Answers get a copy of the member instead of a reference into the record, so they stay valid
// after the list is emptied or refreshed.
FRef<TFValueBase<FTypeId>> copyOf(const TFValueBase<FTypeId>& member)
{
    return FRef<TFValueBase<FTypeId>>(new TFValueBase<FTypeId>(member));
}

}  // namespace

FSysInfoNetProxy::~FSysInfoNetProxy() { list.removeAll(); }

FGStr<wchar_t> FSysInfoNetProxy::proxyHostPort(const char* value)
{
    const std::string text = trimmed(value);
    if (text.empty()) {
        return FGStr<wchar_t>();
    }
    // libcurl's own URL parser, as libcurl would read the variable: a
    // password's "/", "?", "#" or "@" must be percent-encoded, and a value
    // that is not a URL gives no proxy rather than a piece of itself.
    CURLU* url = curl_url();
    if (url == nullptr) {
        return FGStr<wchar_t>();
    }
    std::string out;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
        // Credentials never leave the variable.
        out = host;
        // Without a flag asking for the default port, libcurl reports an error when the URL names
        // none, and the result is the host alone.
        if (curl_url_get(url, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
            out += ":";
            out += port;
        }
    }
    // Both strings were allocated by libcurl and must go back through curl_free, which accepts
    // null for a part that was not fetched.
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return FGStr<wchar_t>(out.c_str());
}

int FSysInfoNetProxy::refreshInfo()
{
    list.removeAll();
    FRef<ProxyData> data(new ProxyData());
    bool found = false;
    // An empty text leaves both the member and found as they are, so a variable that is unset or
    // does not parse does not by itself create a record.
    auto take = [&found](FValue<FGStr<wchar_t>, FTypeWString>& member, const FGStr<wchar_t>& text) {
        if (!text.isEmpty()) {
            member = text;
            found = true;
        }
    };
    take(data->HttpProxy, proxyHostPort(proxyVariable("http_proxy", "HTTP_PROXY")));
    take(data->HttpsProxy, proxyHostPort(proxyVariable("https_proxy", "HTTPS_PROXY")));
    take(data->FtpProxy, proxyHostPort(proxyVariable("ftp_proxy", "FTP_PROXY")));
    if (const char* all = proxyVariable("all_proxy", "ALL_PROXY")) {
        if (isSocksScheme(lowerScheme(trimmed(all)))) {
            take(data->SocksProxy, proxyHostPort(all));
        }
    }
    // The bypass list is not a URL, so it is only trimmed. It counts as a setting: no_proxy alone
    // is enough to produce a record.
    take(data->ByPassUrls, FGStr<wchar_t>(trimmed(proxyVariable("no_proxy", "NO_PROXY")).c_str()));
    if (found) {
        data->Connection = FGStr<wchar_t>(L"environment");
        data->Source = FGStr<wchar_t>(L"environment");
        list.add(data);
    }
    return 0;
}

int FSysInfoNetProxy::releaseInfo()
{
    list.removeAll();
    return 0;
}

// Adds to the caller's map without clearing it, and answers the same whether or not settings were
// found.
int FSysInfoNetProxy::getKeys(FSysInfoKeys& keys)
{
    keys.add(FSysInfoNet_Proxy, FSysInfoNet_NProxy);
    keys.add(FSysInfoNet_Proxy_HTTP, FSysInfoNet_NProxy_HTTP);
    keys.add(FSysInfoNet_Proxy_HTTPS, FSysInfoNet_NProxy_HTTPS);
    keys.add(FSysInfoNet_Proxy_FTP, FSysInfoNet_NProxy_FTP);
    keys.add(FSysInfoNet_Proxy_SOCKS, FSysInfoNet_NProxy_SOCKS);
    keys.add(FSysInfoNet_Proxy_SOURCE, FSysInfoNet_NProxy_SOURCE);
    return 0;
}

int FSysInfoNetProxy::getObject(const wchar_t* key, FRef<FSysInfoObject>& out)
{
    if (key == nullptr) {
        return -1;
    }
    struct Detail {
        const wchar_t* key;
        const wchar_t* name;
        TFValueBase<FTypeId>& (*member)(ProxyData&);
    };
    // Pairs each detail key with a function that picks its member as the common base type, so that
    // one loop serves the text members and the bool AutoDetect alike. A new detail key needs a row
    // here.
    static const Detail details[] = {
        {FSysInfoNet_Proxy_HTTP, FSysInfoNet_NProxy_HTTP, [](ProxyData& d) -> TFValueBase<FTypeId>& { return d.HttpProxy; }},
        {FSysInfoNet_Proxy_HTTPS, FSysInfoNet_NProxy_HTTPS, [](ProxyData& d) -> TFValueBase<FTypeId>& { return d.HttpsProxy; }},
        {FSysInfoNet_Proxy_FTP, FSysInfoNet_NProxy_FTP, [](ProxyData& d) -> TFValueBase<FTypeId>& { return d.FtpProxy; }},
        {FSysInfoNet_Proxy_SOCKS, FSysInfoNet_NProxy_SOCKS, [](ProxyData& d) -> TFValueBase<FTypeId>& { return d.SocksProxy; }},
        {FSysInfoNet_Proxy_AUTODETECT, FSysInfoNet_NProxy_AUTODETECT, [](ProxyData& d) -> TFValueBase<FTypeId>& { return d.AutoDetect; }},
        {FSysInfoNet_Proxy_SCRIPT, FSysInfoNet_NProxy_SCRIPT, [](ProxyData& d) -> TFValueBase<FTypeId>& { return d.ConfigScript; }},
        {FSysInfoNet_Proxy_SOURCE, FSysInfoNet_NProxy_SOURCE, [](ProxyData& d) -> TFValueBase<FTypeId>& { return d.Source; }},
    };
    for (const Detail& detail : details) {
        if (std::wcscmp(key, detail.key) == 0) {
            if (list.isEmpty()) {
                return -1;
            }
            out = createObject(detail.key, detail.name, copyOf(detail.member(*list[0])));
            return 0;
        }
    }
    if (std::wcscmp(key, FSysInfoNet_Proxy_CONFIG) == 0) {
        if (list.isEmpty()) {
            return -1;
        }
        // The reference on the next line takes ownership; the raw pointer stays only because
        // ArrayAdd needs the derived type.
        auto* array = new FValueArray<ProxyData, FTypeStructure>(Name_Config);
        FRef<TFValueBase<FTypeId>> value(array);
        for (const auto& data : list) {
            FValue<ProxyData, FTypeStructure>* item = array->ArrayAdd(*data);
            // Each array element is named after its record's Connection, which refreshInfo sets to
            // "environment".
            item->setName(FGStr<char>(data->Connection.Value().c_str()));
        }
        out = createObject(FSysInfoNet_Proxy_CONFIG, FSysInfoNet_NProxy_CONFIG, value);
        return 0;
    }
    // The root key does not depend on the list, so it is answered even before the first
    // refreshInfo. The local map may go out of scope, since createObject copies it.
    if (std::wcscmp(key, FSysInfoNet_Proxy) == 0) {
        FSysInfoKeys keys;
        keys.add(FSysInfoNet_Proxy_HTTP, FSysInfoNet_NProxy_HTTP);
        keys.add(FSysInfoNet_Proxy_HTTPS, FSysInfoNet_NProxy_HTTPS);
        keys.add(FSysInfoNet_Proxy_FTP, FSysInfoNet_NProxy_FTP);
        keys.add(FSysInfoNet_Proxy_SOCKS, FSysInfoNet_NProxy_SOCKS);
        keys.add(FSysInfoNet_Proxy_SOURCE, FSysInfoNet_NProxy_SOURCE);
        keys.add(FSysInfoNet_Proxy_AUTODETECT, FSysInfoNet_NProxy_AUTODETECT);
        keys.add(FSysInfoNet_Proxy_SCRIPT, FSysInfoNet_NProxy_SCRIPT);
        keys.add(FSysInfoNet_Proxy_SOURCE, FSysInfoNet_NProxy_SOURCE);
        out = createObject(FSysInfoNet_Proxy, FSysInfoNet_NProxy, keys);
        return 0;
    }
    return -1;
}

}  // namespace FSpace
