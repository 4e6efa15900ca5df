#include "PHWorkerThread.h"

#include "CNSLog.h"
#include "PHAgent.h"
#include "PHReplyBound.h"
#include "PlatProcess.h"

namespace FSpace {

namespace {

void maskProxyValues(PHMessage& message)
{
    if (!message.is_object()) {
        return;
    }
    for (auto item = message.begin(); item != message.end(); ++item) {
        if (item.key() == "ProxyEnvironment") {
            if (item->is_object()) {
                for (auto& value : *item) {
                    value = "***";
                }
            } else {
                *item = "***";
            }
        } else if (item->is_object()) {
            maskProxyValues(*item);
        }
    }
}

}  // namespace

PHWorkerThread::PHWorkerThread(int fd, const std::string& version)
{
    const int error = PHSetNonBlocking(fd, false);
    if (error != 0) {
        CNSLog("Failed to set blocking mode for socket: %d, error: %d", fd, error);
        return;
    }
    m_con = std::make_unique<PHAgentProtocolHandler>(fd, false, version);
    m_con->setDelegate(this);
    m_connected = true;
}

PHWorkerThread::~PHWorkerThread()
{
    join();
}

void PHWorkerThread::start()
{
    m_thread = std::thread([this] { main(); });
}

void PHWorkerThread::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string PHWorkerThread::logText(const PHMessage& message)
{
    PHMessage shown = message;
    maskProxyValues(shown);
    return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PHWorkerThread::main()
{
    try {
        while (m_connected.load()) {
            if (!handleMessage(m_con->readMessage())) {
                break;
            }
        }
    } catch (const FException& exception) {
        std::string stack;
        OCAppendStackTrace(Platform::callStackSymbols(), 0, stack);
        CNSLog("Privileged helper exception: %s  stack trace: %s", exception.what(), stack.c_str());
    } catch (const std::exception& exception) {
        CNSLog("Privileged helper exception: %s", exception.what());
    } catch (...) {
        // The helper serves on: one connection's failure ends that connection only.
        CNSLog("Privileged helper exception: %s", "unknown");
    }
    m_con->closeConnection();
    m_con->setDelegate(nullptr);
    m_connected = false;
    if (m_delegate != nullptr) {
        m_delegate->threadTerminated(*this);
    }
}

bool PHWorkerThread::handleMessage(const std::optional<PHMessage>& message)
{
    CNSLog("handleMessage: %s", message ? logText(*message).c_str() : "(null)");
    if (!message) {
        return false;
    }
    auto event = message->find("Event");
    if (event != message->end()) {
        dispatchEvent(*message, *event);
        return true;
    }
    if (message->contains("Cmd")) {
        return processCommandMessage(*message);
    }
    if (PHAgentProtocolHandler::isControlMessage(*message)) {
        return m_con->processControlMessage(*message);
    }
    CNSLog("Unknown message received: %s", logText(*message).c_str());
    return true;
}

bool PHWorkerThread::processCommandMessage(const PHMessage& message)
{
    CNSLog("Command ignored: %s, method processCommandMessage not implemented by subclass", logText(message).c_str());
    return false;
}

void PHWorkerThread::dispatchEvent(const PHMessage& message, const PHMessage&)
{
    CNSLog("Event ignored: %s, method dispatchEvent:ofType: not implemented by subclass", logText(message).c_str());
}

bool PHWorkerThread::sendClientMessage(const PHMessage& message)
{
    const PHMessage bounded = PHBoundReply(message);
    if (m_con->sendMessage(bounded)) {
        CNSLog("Msg to client: %s", logText(bounded).c_str());
        return true;
    }
    CNSLog("Failed to send message to client: %s", logText(bounded).c_str());
    return false;
}

void PHWorkerThread::notifyCommand(const PHMessage& command, int32_t status, const std::optional<PHMessage>& errorInfo,
                                   const std::optional<PHMessage>& response)
{
    PHMessage completion{{"Event", "CommandCompleted"}, {"Cmd", command}, {"status", status}};
    if (response) {
        completion["Response"] = *response;
    }
    if (errorInfo) {
        completion["ErrorDetails"] = *errorInfo;
    }
    if (status != 0) {
        if (const std::optional<PHMessage> info = lastErrorInfo(); info && info->is_object()) {
            for (auto item = info->begin(); item != info->end(); ++item) {
                completion[item.key()] = item.value();
            }
        }
    }
    sendClientMessage(completion);
}

bool PHWorkerThread::authorizeAction(const std::string& actionId) const
{
    return m_peer.uid == 0 || PHPolkitAllows(m_peer, actionId);
}

std::optional<PHMessage> PHWorkerThread::lastErrorInfo() const
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    return m_lastErrorInfo;
}

void PHWorkerThread::setLastErrorInfo(std::optional<PHMessage> info)
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    m_lastErrorInfo = std::move(info);
}

void PHWorkerThread::connctionFailedWithError(PHProtocolHandler& handler, const PHError& error)
{
    if (&handler == m_con.get()) {
        CNSLog("PH connection failed, reason: %s", error.reason.c_str());
        m_connected = false;
    }
}

void PHWorkerThread::connectionClosed(PHProtocolHandler& handler)
{
    if (&handler == m_con.get()) {
        CNSLog("PrivilegedAgent connection closed by peer");
        m_connected = false;
    }
}

}  // namespace FSpace
