#pragma once

// What the proxy-settings suites share: GNOME settings written by
// `gsettings set` and awaited in this process, PAC scripts served by the
// HTTP fixture, and the installed configuration read back from the core.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FComProxy.h"
#include "SystemProxySettings.h"

namespace ProxyTest {

// Resets org.gnome.system.proxy and its http and https children, then
// writes each (schema, key, value) with `gsettings set`; true once this
// process's settings read seen() true (GIO learns of the file's change in
// its main context, which this pumps).
bool writeGnome(const std::vector<std::vector<std::string>>& sets,
                const std::function<bool(const Tal::SystemProxySettings&)>& seen);

// GNOME's mode "auto" with the script at url, awaited as writeGnome does.
bool useScriptAt(const std::string& url);

// GNOME's mode "manual" with the HTTP proxy 127.0.0.1:port, authenticating
// as user, awaited as writeGnome does.
bool useManualProxy(unsigned short port, const std::string& user);

// Ending the process's session bus must not end the process as well.
bool keepRunningWhenTheBusEnds();

// Asks the process's proxy settings for userName's password of the proxy
// host:port (an empty name: any user); true when one was given.
bool askPassword(const char* host, unsigned short port, const wchar_t* userName, FSpace::sProxyUser& user);

// The GNOME settings as this process reads them now.
Tal::SystemProxySettings gnomeNow();

// "?body=<script, escaped>" for the HTTP fixture.
std::string scriptQuery(const std::string& script);

// The narrow text of a wide core string.
std::string text(const FSpace::FGStr<wchar_t>& wide);

}  // namespace ProxyTest
