#pragma once

// The desktop's proxy settings as this platform keeps them: the proxy
// variables of the environment first; when they name no proxy, the GNOME
// settings (org.gnome.system.proxy) through GIO. Text is UTF-8 bytes.

#include <string>
#include <vector>

typedef struct _GSettingsSchemaSource GSettingsSchemaSource;

namespace Tal {

struct SystemProxySettings {
    // A user and password written into a proxy variable, for that proxy.
    struct GivenCredentials {
        std::string host;
        unsigned short port = 0;
        std::string user;
        std::string password;
    };

    std::string autoConfigUrl;  // as configured, not trimmed; empty: none
    bool useHttp = false;
    std::string httpHost;
    unsigned short httpPort = 0;
    std::string httpUser;
    bool useHttps = false;
    std::string httpsHost;
    unsigned short httpsPort = 0;
    std::string httpsUser;
    std::vector<GivenCredentials> credentials;

    // The environment when it names a proxy, else the GNOME settings of the
    // default schema source.
    static SystemProxySettings read();
    // http_proxy and https_proxy (the lower-case name winning): false when
    // neither names a proxy.
    static bool readEnvironment(SystemProxySettings& out);
    // org.gnome.system.proxy from source; a missing schema (or source)
    // leaves out empty.
    static void readGnome(GSettingsSchemaSource* source, SystemProxySettings& out);

    // The proxy keys as GSettings gives them; schema is "" for
    // org.gnome.system.proxy, "http" or "https" for its children.
    class GnomeKeys {
    public:
        virtual ~GnomeKeys() = default;
        virtual bool hasSchema(const std::string& schema) = 0;
        virtual std::string text(const std::string& schema, const char* key) = 0;
        virtual int integer(const std::string& schema, const char* key) = 0;
        virtual bool boolean(const std::string& schema, const char* key) = 0;
    };
    // What readGnome makes of the keys; a missing main schema leaves out empty.
    static void readGnomeKeys(GnomeKeys& keys, SystemProxySettings& out);
};

}  // namespace Tal
