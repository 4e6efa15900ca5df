/*
 * Collects the proxy settings from the environment or, failing that, from the GNOME settings. The
 * two sources are not mixed: one usable proxy variable is enough for the desktop to be ignored
 * altogether. Variables are parsed by libcurl's URL parser and can carry a password, while the
 * desktop path yields a user name at most. Desktop keys are read through the GnomeKeys interface,
 * so the rules for combining them do not depend on GSettings. Each reader resets its output first,
 * so nothing from an earlier read remains.
 */
#include "SystemProxySettings.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <cstdlib>
#include <map>

namespace Tal {

namespace {

// libcurl's port for a proxy written without one.
constexpr unsigned short CurlProxyDefaultPort = 1080;

const char* variable(const char* lower, const char* upper)
{
    const char* value = std::getenv(lower);
    // A variable that is set but empty counts as unset, so the upper-case name gets its turn.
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
    // Decoding turns "%40" in a password back into "@". A part the URL lacks makes the call fail
    // and gives an empty string.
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
    // Guessing the scheme lets "proxy:3128" through without one, and schemes libcurl does not
    // support are accepted too.
    if (curl_url_set(url, CURLUPART_URL, value, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
        out.host = part(url, CURLUPART_HOST);
        const std::string port = part(url, CURLUPART_PORT);
        // No default port is requested from libcurl, so a URL without a written port gives an
        // empty string and ends up with 1080.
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
    // A user without a password is not kept here; the name still reaches the settings through
    // httpUser or httpsUser.
    if (!url.user.empty() && !url.password.empty()) {
        out.credentials.push_back({url.host, url.port, url.user, url.password});
    }
}

unsigned short portNumber(int port)
{
    // GSettings hands over a plain int, so 70000 or -1 becomes 0 instead of being cut to a wrong
    // port.
    return port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0;
}

// The keys of the schemas of a schema source, each schema opened on first use.
class GioKeys : public SystemProxySettings::GnomeKeys {
public:
    // The source is borrowed: it is not unreferenced here and must outlive this object.
    explicit GioKeys(GSettingsSchemaSource* source) : m_source(source) {}
    ~GioKeys() override
    {
        for (auto& [name, settings] : m_settings) {
            // Schemas that were not found are cached as null and own nothing.
            if (settings) {
                g_object_unref(settings);
            }
        }
    }
    GioKeys(const GioKeys&) = delete;
    GioKeys& operator=(const GioKeys&) = delete;

    bool hasSchema(const std::string& schema) override { return settings(schema) != nullptr; }
    std::string text(const std::string& schema, const char* key) override
    {
        // The getters pass the settings object on unchecked, so callers must first have seen
        // hasSchema return true for that schema.
        gchar* value = g_settings_get_string(settings(schema), key);
        std::string out = value ? value : "";
        g_free(value);
        return out;
    }
    int integer(const std::string& schema, const char* key) override
    {
        return g_settings_get_int(settings(schema), key);
    }
    bool boolean(const std::string& schema, const char* key) override
    {
        return g_settings_get_boolean(settings(schema), key);
    }

private:
    GSettings* settings(const std::string& schema)
    {
        const auto found = m_settings.find(schema);
        // Also hits for a schema found missing before, so it is not looked up again.
        if (found != m_settings.end()) {
            return found->second;
        }
        const std::string id = schema.empty() ? "org.gnome.system.proxy" : "org.gnome.system.proxy." + schema;
        GSettings* settings = nullptr;
        // Looked up first because GSettings aborts the process when asked to open a schema that is
        // not installed. TRUE extends the search to parent sources.
        if (GSettingsSchema* s = g_settings_schema_source_lookup(m_source, id.c_str(), TRUE)) {
            settings = g_settings_new_full(s, nullptr, nullptr);
            // The settings object holds its own reference to the schema, so this one can go.
            g_settings_schema_unref(s);
        }
        m_settings.emplace(schema, settings);
        return settings;
    }

    GSettingsSchemaSource* m_source;
    std::map<std::string, GSettings*> m_settings;
};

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
    // Variables that do not parse count like absent ones, and read then turns to the desktop.
    return out.useHttp || out.useHttps;
}

void SystemProxySettings::readGnome(GSettingsSchemaSource* source, SystemProxySettings& out)
{
    out = SystemProxySettings();
    if (!source) {
        return;
    }
    GioKeys keys(source);
    readGnomeKeys(keys, out);
}

void SystemProxySettings::readGnomeKeys(GnomeKeys& keys, SystemProxySettings& out)
{
    out = SystemProxySettings();
    // Without the base schema, everything stays off.
    if (!keys.hasSchema("")) {
        return;
    }
    const std::string mode = keys.text("", "mode");
    // Any mode other than "auto" and "manual" leaves all proxies off.
    if (mode == "auto") {
        out.autoConfigUrl = keys.text("", "autoconfig-url");
    } else if (mode == "manual") {
        const bool http = keys.hasSchema("http");
        const bool https = keys.hasSchema("https");
        if (http) {
            out.httpHost = keys.text("http", "host");
            // There is no separate on switch read here: a non-empty host is what enables the
            // proxy.
            out.useHttp = !out.httpHost.empty();
            if (out.useHttp) {
                out.httpPort = portNumber(keys.integer("http", "port"));
                if (keys.boolean("http", "use-authentication")) {
                    // Just the name is taken; no password is read from these keys.
                    out.httpUser = keys.text("http", "authentication-user");
                }
            } else {
                out.httpHost.clear();
            }
        }
        if (keys.boolean("", "use-same-proxy")) {
            // With a shared proxy the "https" keys are ignored, so if HTTP has no host, HTTPS
            // stays off as well.
            if (out.useHttp) {
                out.useHttps = true;
                out.httpsHost = out.httpHost;
                out.httpsPort = out.httpPort;
                out.httpsUser = out.httpUser;
            }
        } else if (https) {
            out.httpsHost = keys.text("https", "host");
            out.useHttps = !out.httpsHost.empty();
            out.httpsPort = out.useHttps ? portNumber(keys.integer("https", "port")) : 0;
        }
    }
}

SystemProxySettings SystemProxySettings::read()
{
    SystemProxySettings out;
    if (!readEnvironment(out)) {
        // The default source belongs to GLib and is only borrowed, so it is not released here.
        readGnome(g_settings_schema_source_get_default(), out);
    }
    return out;
}

}  // namespace Tal
