/*
 * Puts the GNOME proxy settings into a known state and waits until this process reads that state
 * back. useScriptAt and useManualProxy each hand writeGnome a list of gsettings writes and a
 * predicate; writeGnome resets the schemas, applies the list in order and polls gnomeNow until the
 * predicate holds. The other helpers build a script query, keep the process alive past its session
 * bus, and call the password request directly.
 */
#include "ProxyTestKit.h"

#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "ProxyDesk.h"
#include "ProxySettings.h"

namespace ProxyTest {

Tal::SystemProxySettings gnomeNow()
{
    Tal::SystemProxySettings out;
    Tal::SystemProxySettings::readGnome(g_settings_schema_source_get_default(), out);
    return out;
}

// False means that a gsettings call failed or that the predicate did not hold within 60 seconds;
// writes made before a failure stay in place.
bool writeGnome(const std::vector<std::vector<std::string>>& sets,
                const std::function<bool(const Tal::SystemProxySettings&)>& seen)
{
    using FSpace::Testing::ProxyDesk;
    ProxyDesk::home();
    // Without the reset, keys from an earlier call would survive, such as the host and port of
    // useManualProxy under a later useScriptAt.
    for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        if (!ProxyDesk::gsettings({"reset-recursively", schema})) {
            return false;
        }
    }
    for (const std::vector<std::string>& set : sets) {
        std::vector<std::string> args{"set"};
        args.insert(args.end(), set.begin(), set.end());
        if (!ProxyDesk::gsettings(args)) {
            return false;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // FALSE keeps the iteration from blocking, so the deadline is still checked when no event
        // is pending.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (seen(gnomeNow())) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string scriptQuery(const std::string& script)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "?body=";
    // Unsigned matters here: byte 0xC3 gives indexes 12 and 3, hence "%C3", where a signed char
    // would index below the table. "a b" becomes "?body=a%20b".
    for (unsigned char c : script) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool useScriptAt(const std::string& url)
{
    // The mode goes last, so the URL is already set when "auto" is switched on.
    return writeGnome({{"org.gnome.system.proxy", "autoconfig-url", url}, {"org.gnome.system.proxy", "mode", "auto"}},
                      [&](const Tal::SystemProxySettings& s) { return s.autoConfigUrl == url; });
}

bool useManualProxy(unsigned short port, const std::string& user)
{
    return writeGnome({{"org.gnome.system.proxy.http", "host", "127.0.0.1"},
                       {"org.gnome.system.proxy.http", "port", std::to_string(port)},
                       {"org.gnome.system.proxy.http", "use-authentication", "true"},
                       {"org.gnome.system.proxy.http", "authentication-user", user},
                       {"org.gnome.system.proxy", "mode", "manual"}},
                      [&](const Tal::SystemProxySettings& s) {
                          return s.httpHost == "127.0.0.1" && s.httpPort == port && s.httpUser == user;
                      });
}

bool keepRunningWhenTheBusEnds()
{
    // GLib sets exit-on-close on the shared session connection, which would end the process when
    // the bus goes away. The unref below gives back only the reference taken here.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    return true;
}

bool askPassword(const char* host, unsigned short port, const wchar_t* userName, FSpace::sProxyUser& user)
{
    FSpace::sProxyData proxy;
    proxy.host = FSpace::FGStr<wchar_t>(host);
    proxy.port = port;
    user.user = userName;
    return Tal::ProxySettings::instance()->onRequestProxyUser(proxy, user);
}

std::string text(const FSpace::FGStr<wchar_t>& wide)
{
    // The narrow temporary lives until the returned std::string has copied its characters.
    return FSpace::FGStr<char>(wide.c_str()).c_str();
}

}  // namespace ProxyTest
