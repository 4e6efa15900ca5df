// One connection of a helper, served on a thread of its own: messages are
// read one at a time, control messages answered, commands handed to the
// helper's subclass and each answered by one completion event.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "PHAgentProtocolHandler.h"
#include "PHPeerCheck.h"

namespace FSpace {

class PHAgent;

// Made on the agent's thread, then run by start() on its own thread; every
// other member is called on that thread. lastErrorInfo has its own lock.
class PHWorkerThread : public PHConnectionDelegate {
public:
    // Puts the accepted descriptor back into blocking mode; on failure the
    // worker has no connection (con() is null) and must not be started.
    PHWorkerThread(int fd, const std::string& version);
    ~PHWorkerThread() override;
    PHWorkerThread(const PHWorkerThread&) = delete;
    PHWorkerThread& operator=(const PHWorkerThread&) = delete;

    void setDelegate(PHAgent* agent) { m_delegate = agent; }
    void setPeer(const PHPeer& peer) { m_peer = peer; }
    const PHPeer& peer() const { return m_peer; }
    PHAgentProtocolHandler* con() const { return m_con.get(); }

    // Starts the thread; join() waits for it (the agent's thread only).
    void start();
    void join();

    // The thread body.
    void main();
    bool handleMessage(const std::optional<PHMessage>& message);
    virtual bool processCommandMessage(const PHMessage& message);
    virtual void dispatchEvent(const PHMessage& message, const PHMessage& type);
    bool sendClientMessage(const PHMessage& message);
    // The completion of a command: its name as received, the status, the
    // error details and the response when given, and lastErrorInfo's
    // entries when the status is not 0. Cut to fit a frame.
    void notifyCommand(const PHMessage& command, int32_t status, const std::optional<PHMessage>& errorInfo,
                       const std::optional<PHMessage>& response);

    // Whether the peer may have root do what actionId names: root may, a
    // user when polkit says so.
    bool authorizeAction(const std::string& actionId) const;

    std::optional<PHMessage> lastErrorInfo() const;
    void setLastErrorInfo(std::optional<PHMessage> info);

    void connctionFailedWithError(PHProtocolHandler& handler, const PHError& error) override;
    void connectionClosed(PHProtocolHandler& handler) override;

    // A message as the log shows it: proxy settings' values as "***".
    static std::string logText(const PHMessage& message);

private:
    PHAgent* m_delegate = nullptr;
    PHPeer m_peer;
    std::unique_ptr<PHAgentProtocolHandler> m_con;
    std::atomic<bool> m_connected{false};
    std::thread m_thread;
    mutable std::mutex m_errorLock;  // guards m_lastErrorInfo
    std::optional<PHMessage> m_lastErrorInfo;
};

}  // namespace FSpace
