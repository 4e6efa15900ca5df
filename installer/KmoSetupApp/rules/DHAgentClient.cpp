#include "DHAgentClient.h"

#include <sys/stat.h>

#include <cstdlib>

#include "CNSLog.h"
#include "FSysRoot.h"

namespace FSpace {

namespace {

constexpr const char* ProxyKey = "ProxyEnvironment";

std::string rooted(const char* path)
{
    return FSysRoot::path(path).c_str();
}

// Compact JSON; none for text that is no UTF-8 (a path is never altered).
std::optional<std::string> compact(const PHMessage& message)
{
    try {
        return message.dump();
    } catch (const nlohmann::json::exception& error) {
        CNSLog("Message not sent: %s", error.what());
        return std::nullopt;
    }
}

}  // namespace

DHHelperPlace DHHelperPlace::forBundle(const std::optional<std::string>& bundle, bool asRoot)
{
    DHHelperPlace place;
    if (bundle) {
        const std::string contents = *bundle + "/Contents";
        place.carriedFolder = contents + "/Library/LaunchServices";
        place.agentPath = DHAgentClient::HelperLabel;
        if (!asRoot) {
            place.installWords.push_back(rooted("/usr/bin/pkexec"));
        }
        place.installWords.insert(place.installWords.end(), {contents + "/MacOS/kmo-helper-install", "--bundle", contents});
        place.packageFolder = contents + "/InstallerPackage";
        return place;
    }
    place.carriedFolder = rooted("/usr/libexec/kalmo");
    place.agentPath = "DeployHelper";
    if (asRoot) {
        place.installWords.push_back(rooted("/usr/libexec/kalmo/kmo-helper-install"));
    }
    return place;
}

bool DHHelperPlace::hasPackage() const
{
    struct stat status{};
    return !packageFolder.empty() && ::stat((packageFolder + "/package.tar.gz").c_str(), &status) == 0 &&
           S_ISREG(status.st_mode);
}

DHAgentClient::DHAgentClient(std::unique_ptr<PHAgentEventHandler> handler, DHHelperPlace place)
    : PHAgentClient(std::move(handler), place.agentPath, false, place.carriedFolder, place.installWords),
      m_place(std::move(place))
{
}

int32_t DHAgentClient::installAgent(const std::string& prompt)
{
    CNSLog("Installing privileged helper %s, authorization prompt: %s", HelperLabel, prompt.c_str());
    const int32_t result = installPrivilegedAgent(HelperLabel, nullptr, nullptr, &prompt);
    if (result == PHInstallSucceeded) {
        startEventThread();
    }
    return result;
}

PHMessage DHAgentClient::installMessage(const std::string& packageFolder, int32_t user,
                                        const std::optional<std::string>& parentFolder, const PHMessage& proxies)
{
    PHMessage message{{"Cmd", "Install"},
                      {"InstallerPackage", packageFolder},
                      {"RegisterParentFolder", parentFolder.value_or("")},
                      {"LoggedInUser", user}};
    if (proxies.is_object() && !proxies.empty()) {
        message[ProxyKey] = proxies;
    }
    return message;
}

PHMessage DHAgentClient::uninstallMessage(int32_t user, bool includeBackups)
{
    return PHMessage{{"Cmd", "Uninstall"}, {"LoggedInUser", user}, {"RemoveBackups", includeBackups}};
}

PHMessage DHAgentClient::updateMessage(const std::string& packageFolder)
{
    return PHMessage{{"Cmd", "Update"}, {"InstallerPackage", packageFolder}};
}

PHMessage DHAgentClient::proxyEnvironment()
{
    PHMessage proxies = PHMessage::object();
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            proxies[name] = value;
        }
    }
    return proxies;
}

std::optional<std::string> DHAgentClient::boundedBody(const PHMessage& message)
{
    std::optional<std::string> body = compact(message);
    if (!body || body->size() <= PHMaxBodyLength) {
        return body;
    }
    if (message.is_object() && message.contains(ProxyKey)) {
        PHMessage shorter = message;
        shorter.erase(ProxyKey);
        CNSLog("Proxy environment left out: the message would be %zu bytes", body->size());
        body = compact(shorter);
        if (!body || body->size() <= PHMaxBodyLength) {
            return body;
        }
    }
    CNSLog("Message not sent: %zu bytes do not fit one frame", body->size());
    return std::nullopt;
}

std::string DHAgentClient::traceText(const PHMessage& message)
{
    PHMessage shown = message;
    if (shown.is_object()) {
        const auto proxies = shown.find(ProxyKey);
        if (proxies != shown.end() && proxies->is_object()) {
            for (auto& item : proxies->items()) {
                item.value() = "***";
            }
        }
    }
    return shown.dump(-1, ' ', false, PHMessage::error_handler_t::replace);
}

bool DHAgentClient::send(const PHMessage& message)
{
    const std::optional<std::string> body = boundedBody(message);
    if (!body) {
        return false;
    }
    CNSLog("Sending Message: %s", traceText(PHMessage::parse(*body, nullptr, false)).c_str());
    if (!protocolHandler().isConnected()) {
        return sendMessage(message);  // reports the missing connection
    }
    return protocolHandler().sendBody(*body);
}

bool DHAgentClient::sendInstallCommandForUser(int32_t user, const std::optional<std::string>& parentFolder)
{
    return send(installMessage(m_place.packageFolder, user, parentFolder, proxyEnvironment()));
}

bool DHAgentClient::sendUninstallCommandForUser(int32_t user, bool includeBackups)
{
    return send(uninstallMessage(user, includeBackups));
}

bool DHAgentClient::sendUpdateAutoUpdateCommand()
{
    return send(updateMessage(m_place.packageFolder));
}

bool DHAgentClient::sendRebootCommand()
{
    return send(PHMessage{{"Cmd", "Reboot"}});
}

bool DHAgentClient::sendUninstallInstallerAgent()
{
    return send(PHMessage{{"Cmd", "UninstallInstallerAgent"}});
}

}  // namespace FSpace
