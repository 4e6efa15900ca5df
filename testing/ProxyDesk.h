#pragma once

// A desktop's proxy surroundings for the proxy-settings suites, all in
// temporary folders and ended by process id: the GNOME settings in a keyfile
// (GSETTINGS_BACKEND=keyfile under a temporary XDG_CONFIG_HOME and HOME,
// written with `gsettings set`), a private D-Bus session bus with or without
// an unlocked gnome-keyring, items stored with `secret-tool`, and a root
// folder that holds the build's PAC helper at its installed path.
//
// GIO and libsecret keep the first settings backend and session bus of a
// process, so the settings folder is the process's (made once) and a
// program starts at most one bus.

#include <string>
#include <vector>

#include "PeerProcess.h"

namespace FSpace::Testing {

class ProxyDesk {
public:
    ProxyDesk() = default;
    ~ProxyDesk() { stop(); }
    ProxyDesk(const ProxyDesk&) = delete;
    ProxyDesk& operator=(const ProxyDesk&) = delete;

    // Sets GSETTINGS_BACKEND, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR
    // and HOME to the process's temporary folder (made on the first call).
    static const std::string& home();
    // `gsettings <args...>` in that folder; true when it exits with 0.
    static bool gsettings(const std::vector<std::string>& args);

    // A session bus of our own, without service activation, with the
    // address in DBUS_SESSION_BUS_ADDRESS; with keyring, gnome-keyring's
    // secret service unlocked on it.
    bool startBus(bool keyring);
    // secret-tool store of a network password (protocol htpx) for server
    // and user; an empty password is stored empty.
    bool storeProxyPassword(const std::string& server, const std::string& user, const std::string& password);
    // <root>/usr/libexec/kalmo/kmo-pac linked to helper, KMO_ROOT_PREFIX
    // set to root.
    bool installPacHelper(const std::string& helper);
    void stop();

private:
    // Runs argv to its end (stdin from inputFile when given).
    bool run(const std::vector<std::string>& argv, const std::string& inputFile = "", int timeoutMs = 60000);

    TempDir m_dir{"kmo-proxydesk"};
    ChildProcess m_bus;
    ChildProcess m_keyring;
};

}  // namespace FSpace::Testing
