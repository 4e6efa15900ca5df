// One privileged helper as the client sees it: the helper the application
// carries (its bundle id and version from a key file beside it), its
// installation through the install command under polkit, the check that the
// running helper has the carried version, its events, command completion
// and the end of the connection.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PHBundleKey.h"
#include "PHProtocolHandler.h"

namespace FSpace {

class PHEventThread;

// Receives a helper's events on the main loop.
class PHAgentEventHandler {
public:
    virtual ~PHAgentEventHandler() = default;
    virtual bool processAgentEvent(const PHMessage& event) = 0;
    // The failure that ended the connection; none for an orderly close.
    virtual void processErrorEvent(const std::optional<PHError>& error) = 0;
};

// Results of installPrivilegedAgent.
constexpr int32_t PHInstallSucceeded = 1;
constexpr int32_t PHInstallSkipped = 0;
constexpr int32_t PHInstallFailed = -1;
constexpr int32_t PHInstallNotAuthorized = -60006;

// Held in a std::shared_ptr: the event thread and the delayed close reach
// the client through weak references. Install, connect and the uninstall
// wait block their caller and must not run on the main loop, whose jobs
// (events, the delayed close) they may wait for.
class PHAgentClient : public std::enable_shared_from_this<PHAgentClient> {
public:
    // agentPath: the helper's path below "<root>/usr/libexec/kalmo/"; its
    // key file "<agentPath>.bundle" names CFBundleIdentifier and CFBundleVersion.
    PHAgentClient(int32_t fd, const std::string& agentPath, bool trace);
    PHAgentClient(std::unique_ptr<PHAgentEventHandler> handler, const std::string& agentPath, bool trace);
    // A helper carried elsewhere: its key file "<carriedFolder>/<agentPath>.bundle",
    // and the install command's words before the label (empty: the default).
    PHAgentClient(std::unique_ptr<PHAgentEventHandler> handler, const std::string& agentPath, bool trace,
                  const std::string& carriedFolder, std::vector<std::string> installWords);
    virtual ~PHAgentClient();  // stops the event thread, closes the connection
    PHAgentClient(const PHAgentClient&) = delete;
    PHAgentClient& operator=(const PHAgentClient&) = delete;

    // 1 running with the carried version, 0 skipped after five failures, -1
    // failed, -60006 not authorized. user and password, when given, are
    // wiped unread: polkit asks the local user itself.
    int32_t installPrivilegedAgent(const std::string& label, std::string* user, std::string* password,
                                   const std::string* prompt);
    bool verifyAgentConnection();
    std::string getAgentVersion() const;

    bool sendMessage(const PHMessage& message);
    // Throws PHException "PHAgentClientInvalidState" while the event thread runs.
    std::optional<PHMessage> readMessage();

    void startEventThread();
    void stopEventThread();
    void verifyEventThreadRunning();
    bool eventThreadRunning() const;

    // On the main loop.
    bool dispatchAgentEvent(const PHMessage& event);
    // On the event thread that ended (or any thread): drops that thread and
    // hands the end to the event handler on the main loop.
    void eventThreadTerminated(uint64_t threadNumber, const std::optional<PHError>& error);

    void terminatePrivilegedAgent() { terminatePrivilegedAgentAndUninstall(false); }
    void uninstallPrivilegedAgent() { terminatePrivilegedAgentAndUninstall(true); }
    // With uninstall: true when "CommandCompleted" ended the wait, false
    // when it ran out. Without: true.
    bool terminatePrivilegedAgentAndUninstall(bool uninstall);

    // Always a go-ahead here (polkit asks during the install command); wipes
    // the given credentials.
    bool createAuthorizationForUser(std::string* user, std::string* password, const std::string* prompt);
    // Whether the installed helper of that label is newer than the carried one.
    bool downgradeRequiredForAgent(const std::string& label);

    // -1, 0 or 1 as a is older than, equal to or newer than b: components
    // split at ".", missing ones 0, text 0, numbers saturating.
    static int compareVersions(const std::string& a, const std::string& b);

    std::string agentBundleId() const;
    std::string embeddedToolVersion() const;
    int32_t installErrorCount() const;
    bool tryToConnect() const;
    PHClientProtocolHandler& protocolHandler() { return m_protocolHandler; }

private:
    void loadCarriedHelper(const std::string& agentPath, const std::string& carriedFolder);
    std::optional<std::string> connect();
    // Runs the install command with the label: its exit code, or -1 when it
    // could not be started.
    int runInstallCommand(const std::string& label, std::string& failure);

    PHClientProtocolHandler m_protocolHandler;
    mutable std::mutex m_handlerLock;  // guards m_eventHandler
    std::unique_ptr<PHAgentEventHandler> m_eventHandler;
    mutable std::mutex m_threadLock;  // guards m_eventThread
    std::unique_ptr<PHEventThread> m_eventThread;

    std::mutex m_completionLock;  // guards m_waitingForCommandCompletion
    std::condition_variable m_commandCompleted;
    bool m_waitingForCommandCompletion = false;

    mutable std::mutex m_fieldLock;  // guards the fields below
    bool m_tryToConnect = true;
    int32_t m_installErrorCount = 0;
    std::string m_embeddedToolVersion;
    std::string m_installedToolVersion;
    std::string m_agentBundleId;
    std::string m_agentName;
    std::vector<std::string> m_installWords;  // set once by the constructor
};

// Overwrites a secret's bytes in a way the compiler keeps, then empties it.
void PHWipe(std::string* text);

}  // namespace FSpace
