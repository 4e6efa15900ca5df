#include "SystemProxySettings.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <cstdlib>

namespace Tal {

namespace {

// libcurl's port for a proxy written without one.
constexpr unsigned short CurlProxyDefaultPort = 1080;

const char* variable(const char* lower, const char* upper)
{
    const char* value = std::getenv(lower);
    if (!value || !*value) {
        value = std::getenv(upper);
    }
    return value && *value ? value : nullptr;
}

struct ProxyUrl {
    std::string host;
    unsigned short port = 0;
    std::string user;
    std::string password;
};

std::string part(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    std::string out;
    if (curl_url_get(url, which, &text, CURLU_URLDECODE) == CURLUE_OK && text) {
        out = text;
    }
    curl_free(text);
    return out;
}

// The variable read as libcurl reads it; false when it is not a URL with a
// host.
bool parseProxyUrl(const char* value, ProxyUrl& out)
{
    CURLU* url = curl_url();
    if (!url) {
        return false;
    }
    bool ok = false;
    if (curl_url_set(url, CURLUPART_URL, value, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
        out.host = part(url, CURLUPART_HOST);
        const std::string port = part(url, CURLUPART_PORT);
        out.port = port.empty() ? CurlProxyDefaultPort : static_cast<unsigned short>(std::atoi(port.c_str()));
        out.user = part(url, CURLUPART_USER);
        out.password = part(url, CURLUPART_PASSWORD);
        ok = !out.host.empty();
    }
    curl_url_cleanup(url);
    return ok;
}

void keepCredentials(const ProxyUrl& url, SystemProxySettings& out)
{
    if (!url.user.empty() && !url.password.empty()) {
        out.credentials.push_back({url.host, url.port, url.user, url.password});
    }
}

std::string stringKey(GSettings* settings, const char* key)
{
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

unsigned short portKey(GSettings* settings, const char* key)
{
    const int port = g_settings_get_int(settings, key);
    return port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0;
}

GSettings* settingsOf(GSettingsSchemaSource* source, const char* id)
{
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (!schema) {
        return nullptr;
    }
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

}  // namespace

bool SystemProxySettings::readEnvironment(SystemProxySettings& out)
{
    out = SystemProxySettings();
    ProxyUrl url;
    if (const char* http = variable("http_proxy", "HTTP_PROXY"); http && parseProxyUrl(http, url)) {
        out.useHttp = true;
        out.httpHost = url.host;
        out.httpPort = url.port;
        out.httpUser = url.user;
        keepCredentials(url, out);
    }
    url = ProxyUrl();
    if (const char* https = variable("https_proxy", "HTTPS_PROXY"); https && parseProxyUrl(https, url)) {
        out.useHttps = true;
        out.httpsHost = url.host;
        out.httpsPort = url.port;
        out.httpsUser = url.user;
        keepCredentials(url, out);
    }
    return out.useHttp || out.useHttps;
}

void SystemProxySettings::readGnome(GSettingsSchemaSource* source, SystemProxySettings& out)
{
    out = SystemProxySettings();
    if (!source) {
        return;
    }
    GSettings* proxy = settingsOf(source, "org.gnome.system.proxy");
    if (!proxy) {
        return;
    }
    const std::string mode = stringKey(proxy, "mode");
    if (mode == "auto") {
        out.autoConfigUrl = stringKey(proxy, "autoconfig-url");
    } else if (mode == "manual") {
        GSettings* http = settingsOf(source, "org.gnome.system.proxy.http");
        GSettings* https = settingsOf(source, "org.gnome.system.proxy.https");
        if (http) {
            out.httpHost = stringKey(http, "host");
            out.useHttp = !out.httpHost.empty();
            if (out.useHttp) {
                out.httpPort = portKey(http, "port");
                if (g_settings_get_boolean(http, "use-authentication")) {
                    out.httpUser = stringKey(http, "authentication-user");
                }
            } else {
                out.httpHost.clear();
            }
        }
        if (g_settings_get_boolean(proxy, "use-same-proxy")) {
            if (out.useHttp) {
                out.useHttps = true;
                out.httpsHost = out.httpHost;
                out.httpsPort = out.httpPort;
                out.httpsUser = out.httpUser;
            }
        } else if (https) {
            out.httpsHost = stringKey(https, "host");
            out.useHttps = !out.httpsHost.empty();
            out.httpsPort = out.useHttps ? portKey(https, "port") : 0;
        }
        if (http) {
            g_object_unref(http);
        }
        if (https) {
            g_object_unref(https);
        }
    }
    g_object_unref(proxy);
}

SystemProxySettings SystemProxySettings::read()
{
    SystemProxySettings out;
    if (!readEnvironment(out)) {
        readGnome(g_settings_schema_source_get_default(), out);
    }
    return out;
}

}  // namespace Tal
