#pragma once

// A tunnel that records every call the session makes on it, in order, and
// then does what the real tunnel does with it, so that table tests can check
// which tunnel calls a session step makes and with which values.
//
// Threads: every member may be called from any thread; the record lock is
// never held while the real tunnel's code runs.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionTunnel.h"

namespace FSpace::Testing {

class FComRecordingTunnel : public FComSessionTunnel {
public:
    FComRecordingTunnel() = default;

    // "setSessionId 5", "setClientId 7", "setConversationGUID {...}",
    // "attachLogBook", ... in call order.
    std::vector<std::string> calls() const;
    void clearCalls();

    // The connection type getConnType answers from now on.
    void scriptConnType(int type);
    int getConnType() const override;

    void setSessionId(int sessionId) override;
    void setClientId(int clientId) override;
    void setConversationGUID(const FGUID& guid) override;
    void attachLogBook(FRef<FLogBook> book) override;

    // Direct attempts: "tryDirectConnection listen <port> <ms>" and
    // "tryDirectConnection connect <host> <port> <ms>"; each answers the
    // scripted result, after running duringAttempt (when set) on the
    // caller's thread.
    void scriptDirectResult(bool connected);
    std::function<void()> duringAttempt;
    bool tryDirectConnection(unsigned short port, unsigned int timeoutMs) override;
    bool tryDirectConnection(const wchar_t* host, unsigned short port, unsigned int timeoutMs) override;
    // "closeDirectConnection", "onClientLeft <id>", "onSessionData <client>
    // <length>" (its bytes kept in order).
    void closeDirectConnection() override;
    void onClientLeft(int clientId) override;
    void onSessionData(int clientId, const void* data, long length) override;
    std::string sessionDataBytes() const;
    // The first 10,000 messages handed to sendData, kept apart from calls()
    // (services send many): target, channel, type and the bytes.
    struct Sent {
        int target = 0;
        int channel = 0;
        int type = 0;
        std::string bytes;
    };
    std::vector<Sent> sent() const;
    bool sendData(int targetClientId, int channelId, const void* data, long length, TunnelPacketType type) override;
    // "setEncryptor streams" or "setEncryptor none", "setDataForwarding 1",
    // "connectFastTunnel <host> <port> <timeout>"; the fast tunnel answers
    // as scripted (false until scripted).
    void scriptFastTunnel(bool connects);
    void setEncryptor(FRef<Stream> encoder, FRef<Stream> decoder) override;
    bool connectFastTunnel(const wchar_t* host, unsigned short port, unsigned int timeoutMs) override;
    void setDataForwarding(bool forwarding) override;

protected:
    void record(const std::string& call);

private:
    mutable std::mutex m_recordLock;
    std::vector<std::string> m_calls;
    int m_scriptedConnType = -1;
    bool m_directResult = false;
    std::string m_sessionData;
    std::vector<Sent> m_sent;
    bool m_fastTunnelConnects = false;
};

}  // namespace FSpace::Testing
