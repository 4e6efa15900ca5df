#pragma once

// The installer's client of the installing helper: where the helper it
// carries is and how it is installed, and the helper's five commands.
// Frames are logged here, proxy values masked, not by the protocol handler.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PHAgentClient.h"

namespace FSpace {

// Where the helper comes from: in a bundle <B>, its key file in
// "<B>/Contents/Library/LaunchServices" and the install tool of the bundle;
// the installed program, the helper below "<root>/usr/libexec/kalmo".
struct DHHelperPlace {
    std::string carriedFolder;
    std::string agentPath;
    std::vector<std::string> installWords;  // before the label; empty: the client's default
    std::string packageFolder;              // "" for the installed program

    static DHHelperPlace forBundle(const std::optional<std::string>& bundle, bool asRoot);
    // Whether the bundle carries "package.tar.gz" to install from.
    bool hasPackage() const;
};

class DHAgentClient : public PHAgentClient {
public:
    static constexpr const char* HelperLabel = "com.kalmo.remote.DeployHelper";

    DHAgentClient(std::unique_ptr<PHAgentEventHandler> handler, DHHelperPlace place);

    // 1 ready (the event reader runs), 0 skipped, -60006 not authorized, -1
    // failed. The prompt is logged: polkit shows its own.
    int32_t installAgent(const std::string& prompt);

    // False when nothing was sent (no connection, or too long for a frame).
    bool sendInstallCommandForUser(int32_t user, const std::optional<std::string>& parentFolder);
    bool sendUninstallCommandForUser(int32_t user, bool includeBackups);
    bool sendUpdateAutoUpdateCommand();
    bool sendRebootCommand();
    bool sendUninstallInstallerAgent();

    // The messages as sent. proxies: the set ones of http_proxy, https_proxy
    // and no_proxy, carried by "Install".
    static PHMessage installMessage(const std::string& packageFolder, int32_t user,
                                    const std::optional<std::string>& parentFolder, const PHMessage& proxies);
    static PHMessage uninstallMessage(int32_t user, bool includeBackups);
    static PHMessage updateMessage(const std::string& packageFolder);
    // The installer's own proxy settings of the environment.
    static PHMessage proxyEnvironment();
    // The body that fits one frame: without "ProxyEnvironment" when it is
    // too long with it, none when it is still too long.
    static std::optional<std::string> boundedBody(const PHMessage& message);
    // The body with every "ProxyEnvironment" value shown as "***".
    static std::string traceText(const PHMessage& message);

private:
    bool send(const PHMessage& message);
    const DHHelperPlace m_place;
};

}  // namespace FSpace
