#pragma once

// The user-session programs' face of the service link: requests with ids,
// each reply handed to its completion block on the main loop, the agent's
// registration, and the service's request to start the meeting client.
//
// Threads: requests may be started from any thread. Completion blocks for
// replies, and every block failed by a broken connection, run on the main
// loop (PlatMainLoop); a block whose send failed runs at once on the
// requesting thread. The launch command is examined, and the delegate asked,
// on the pipe client's read thread; the start itself runs on the main loop.
// Blocks are always called without a lock of ours held.
//
// Lifetime: made by create(); the connector keeps itself alive until
// close(), which the owner calls when done. After close no reply reaches a
// block; a start already scheduled still runs.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KmoHostServiceCtrl.h"
#include "OKRObjects.h"

namespace FSpace {

class RemoteServiceConnector;

// Told about registration, failures and client starts.
class RemoteServiceConnectorDelegate {
public:
    virtual ~RemoteServiceConnectorDelegate() = default;
    // On the pipe client's read thread: true lets the connector start the
    // program.
    virtual bool shouldHandleLaunchRequest(RemoteServiceConnector& connector, const std::string& executable,
                                           const std::vector<std::string>& arguments) = 0;
    // On the main loop for a failed registration, on the caller's thread for
    // a failed reboot request.
    virtual void failedWithError(RemoteServiceConnector& connector, int code, const std::string& description) = 0;
    // On the main loop.
    virtual void receivedAgentRegistrationResult(RemoteServiceConnector& connector, const OKRRequestResult& result) = 0;
    // On the main loop, after the client was started.
    virtual void updateStatus() = 0;
};

// Subscribes to the pipe client's five events and forwards each to the
// connector it holds (until close).
class KmoHostServiceCtrlDelegate {
public:
    KmoHostServiceCtrlDelegate(std::shared_ptr<RemoteServiceConnector> connector, KmoHostServiceCtrl& ctrl);
    ~KmoHostServiceCtrlDelegate();
    KmoHostServiceCtrlDelegate(const KmoHostServiceCtrlDelegate&) = delete;
    KmoHostServiceCtrlDelegate& operator=(const KmoHostServiceCtrlDelegate&) = delete;

    // Unsubscribes (waiting for a handler that runs) and lets the connector
    // go; a second call does nothing.
    void close();

    void RequestResultEvent(KmoHostServiceCtrl* sender, _KRRequestResult& record);
    void ServiceStatusEvent(KmoHostServiceCtrl* sender, _KRServiceInfo& record);
    void ProxyStatusEvent(KmoHostServiceCtrl* sender, _KRProxyStatus& record);
    void ErrorEvent(KmoHostServiceCtrl* sender, _KRConnectionError& record);
    void ExecuteCommandEvent(KmoHostServiceCtrl* sender, _KRServiceCommand& record);

private:
    // Read by posted replies when they run, so a reply posted before close
    // finds nobody.
    struct Slot {
        std::mutex lock;
        std::shared_ptr<RemoteServiceConnector> connector;
    };
    std::shared_ptr<RemoteServiceConnector> connector() const;
    void postResponse(OKRReply reply);

    std::shared_ptr<Slot> m_slot;
    KmoHostServiceCtrl& m_ctrl;
    std::mutex m_closeLock;  // one close at a time
    bool m_subscribed = false;
};

class RemoteServiceConnector : public std::enable_shared_from_this<RemoteServiceConnector> {
public:
    // Gets the reply, or monostate with a negative code when the request
    // could not be sent or its connection broke.
    using CompletionBlock = std::function<void(const OKRReply& reply, int error)>;

    static constexpr int ErrorFailed = static_cast<int>(0x80000000u);
    static constexpr const char* ClientProgramVariable = "KMO_CLIENT_PROGRAM";

    static std::shared_ptr<RemoteServiceConnector> create();
    ~RemoteServiceConnector();
    RemoteServiceConnector(const RemoteServiceConnector&) = delete;
    RemoteServiceConnector& operator=(const RemoteServiceConnector&) = delete;

    void requestServiceStatus(CompletionBlock block);
    void sendServicePauseRequest(CompletionBlock block);
    void sendServiceContinueRequest(CompletionBlock block);
    void requestProxyStatus(CompletionBlock block);
    // The pipe client's result; a failure also goes to the delegate. A
    // non-empty commandLine travels with it for the client the service
    // starts after the reboot.
    uint32_t sendSystemRebootRequest(const std::string& commandLine = std::string());
    uint32_t registerServiceAgent();
    uint32_t unregisterServiceAgent();
    // Stores "pid|session|user" under "LastClientProcessInfo" in the shared
    // preference file and tells the service.
    void notifyClientLauchedWithProcessId(pid_t processId);

    // Entry points of the forwarding delegate.
    void processResponse(const OKRReply& reply);
    void processCommand(const OKRServiceCommand& command);
    // Completes every waiting block once, on the main loop, with no reply.
    void failPendingRequests(int error);
    // A connection that carried the agent's registration broke: the service
    // (a restarted one above all) no longer knows the agent, which a status
    // poll on a fresh connection would not show. The delegate hears it as a
    // failure, on the main loop, once per registration.
    void registrationConnectionLost();

    // The service's two pipes, each with a connection of its own.
    enum class Pipe { Client, Server };

    // A new id, with the block stored under it (for the pipe its request
    // travels on) when there is one.
    uint32_t prepareRequest(CompletionBlock block, Pipe pipe = Pipe::Client);
    // The block stored under the id, removed; empty when none.
    CompletionBlock requestCompleted(uint32_t requestId);

    void close();

    std::shared_ptr<RemoteServiceConnectorDelegate> delegate() const;
    void setDelegate(std::shared_ptr<RemoteServiceConnectorDelegate> delegate);

    // Declares the local user active (wakes the display) before a start;
    // without one the step is skipped. Process-wide, any thread.
    static void setUserActivityHandler(std::function<bool()> handler);

    // The one program the service may have started: KMO_CLIENT_PROGRAM, else
    // the client under the root prefix.
    static std::string clientProgram();
    // The executable a command names: an application folder ("….app") is
    // read as its program inside, "<folder>/bin/KalmoDesk".
    static std::string launchPath(const std::string& executable);
    // The same file as the client program (links followed).
    static bool isClientProgram(const std::string& path);

    // The connection's pipe client (tests, diagnostics).
    KmoHostServiceCtrl& serviceCtrl() { return *m_svcCtrl; }

private:
    RemoteServiceConnector();
    using Request = uint32_t (KmoHostServiceCtrl::*)(unsigned int);
    void startRequest(Request request, CompletionBlock block);
    // A failed send has released its pipe's connection, which then reports
    // nothing of its own: the blocks waiting for its answers are failed here.
    uint32_t sendResult(uint32_t result, Pipe pipe);
    // Fails the waiting blocks of one pipe, or of both when none is named.
    void failPending(int error, const Pipe* pipe);
    void launch(const std::string& path, const std::vector<std::string>& arguments);

    std::unique_ptr<KmoHostServiceCtrl> m_svcCtrl;
    std::unique_ptr<KmoHostServiceCtrlDelegate> m_svcCtrlDelegate;

    std::mutex m_pendingLock;  // guards m_lastRequestId and m_pendingRequests
    int64_t m_lastRequestId = 0;
    struct Pending {
        CompletionBlock block;
        Pipe pipe = Pipe::Client;
    };
    std::map<uint32_t, Pending> m_pendingRequests;

    // A registration went out and no unregistration since.
    std::atomic<bool> m_agentRegistered{false};

    mutable std::mutex m_delegateLock;  // guards m_delegate
    std::shared_ptr<RemoteServiceConnectorDelegate> m_delegate;
};

}  // namespace FSpace
