#pragma once

// Real client sessions (FComExtendedSession with its own transporters) in
// meetings of a loopback session server that listens where the finder sends
// them: port 5000 of a loopback address, which every test here holds
// machine-wide (any free one of a range unless a case names it). Each client runs as the client program drives it: the
// server list is ready, the session connects, and the capability handshake
// reply starts OpenOrJoinSession.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComExtendedSession.h"
#include "FComTransporterTcp.h"
#include "FEncSettings.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "TransportTestKit.h"
#include "session_support.h"

namespace FSpace::Testing {
using Server::Bytes;
using Server::LoopbackSessionLayer;
using Server::LoopbackSessionMeetings;
using Server::LoopbackSessionServer;

inline std::string narrowOf(const FGStr<wchar_t>& text)
{
    std::string out;
    for (const wchar_t* p = text.c_str(); p != nullptr && *p != 0; ++p) {
        out.push_back(static_cast<char>(*p));
    }
    return out;
}

inline std::wstring wideOf(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The client session with every event it raises recorded as text:
// "State 40", "Opened 123 100", "Joined", "Capability", "Error 16 1",
// "Change 5 0", "Update 3 0 ", "Login 1 3", "ClientJoined 3",
// "Challenged 0 127.0.0.3".
class ExtendedClient : public FComExtendedSession {
public:
    using Self = ExtendedClient;

    ExtendedClient(bool startedAsClient, FSessionSettings& settings)
        : FComExtendedSession(L"test", startedAsClient, settings, deferredThreads())
    {
        StateChange.add(new FEventDelegate<Self, FComSession, StateType>(this, &Self::onState));
        CapabilityHandshakeReply.add(
            new FEventDelegate<Self, FComSession, CapabilityHandshakeReplyArg>(this, &Self::onCapability));
        Error.add(new FEventDelegate<Self, FComSession, ErrorArg>(this, &Self::onError));
        ConnectionChange.add(new FEventDelegate<Self, FComSession, ConnectionChangeArg>(this, &Self::onChange));
        UserLoginReply.add(new UserLoginReplyDelegate<Self>(this, &Self::onLogin));
        ClientJoined.add(new FEventDelegate<Self, FComSession, int>(this, &Self::recordClientJoined));
        SessionOpened.add(new SessionOpenedDelegate<Self>(this, &Self::onOpened));
        SessionJoined.add(new SessionJoinedDelegate<Self>(this, &Self::onJoined));
        AutoUpdateInfo.add(new AutoUpdateInfoDelegate<Self>(this, &Self::onUpdate));
        ServerChallenged.add(new FEventDelegate<Self, FComSession, ServerChallengedArg>(this, &Self::onChallenged));
        EchoReplyReceived.add(new FEventDelegate<Self, FComSession, EchoReplyReceivedArg>(this, &Self::onEchoReply));
        startSessionThreads();
    }

    ~ExtendedClient() override
    {
        // Nothing calls in once the session's threads have stopped.
        stopSessionThreads();
        StateChange.remove(new FEventDelegate<Self, FComSession, StateType>(this, &Self::onState));
        CapabilityHandshakeReply.remove(
            new FEventDelegate<Self, FComSession, CapabilityHandshakeReplyArg>(this, &Self::onCapability));
        Error.remove(new FEventDelegate<Self, FComSession, ErrorArg>(this, &Self::onError));
        ConnectionChange.remove(new FEventDelegate<Self, FComSession, ConnectionChangeArg>(this, &Self::onChange));
        UserLoginReply.remove(new UserLoginReplyDelegate<Self>(this, &Self::onLogin));
        ClientJoined.remove(new FEventDelegate<Self, FComSession, int>(this, &Self::recordClientJoined));
        SessionOpened.remove(new SessionOpenedDelegate<Self>(this, &Self::onOpened));
        SessionJoined.remove(new SessionJoinedDelegate<Self>(this, &Self::onJoined));
        AutoUpdateInfo.remove(new AutoUpdateInfoDelegate<Self>(this, &Self::onUpdate));
        ServerChallenged.remove(new FEventDelegate<Self, FComSession, ServerChallengedArg>(this, &Self::onChallenged));
        EchoReplyReceived.remove(new FEventDelegate<Self, FComSession, EchoReplyReceivedArg>(this, &Self::onEchoReply));
    }

    std::vector<std::string> records() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }
    std::vector<std::string> recordsWithPrefix(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& r : records()) {
            if (r.rfind(prefix, 0) == 0) {
                out.push_back(r);
            }
        }
        return out;
    }
    size_t countOf(const std::string& text) const
    {
        const auto all = records();
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000) const
    {
        // Woken by every record; the predicate may also read session state
        // that changes just after its event, so it is checked again now and then.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            guard.unlock();
            const bool done = pred();
            guard.lock();
            if (done) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            m_changed.wait_for(guard, std::chrono::milliseconds(20));
        }
    }
    bool waitForRecord(const std::string& text, int timeoutMs = 20000) const
    {
        return waitFor([&] { return countOf(text) > 0; }, timeoutMs);
    }
    bool waitForPrefix(const std::string& prefix, int timeoutMs = 20000) const
    {
        return waitFor([&] { return !recordsWithPrefix(prefix).empty(); }, timeoutMs);
    }
    // The bytes of the last finished update.
    std::string updateBytes() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_update;
    }

    // As the client's window manager: OpenOrJoinSession on each handshake reply.
    std::atomic<bool> openOrJoinOnHandshake{true};
    // As the bridge: the open after a successful product login.
    std::atomic<bool> openAfterLogin{true};

private:
    void record(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_records.push_back(text);
        }
        m_changed.notify_all();
    }
    void onState(FComSession*, StateType& state) { record("State " + std::to_string(state)); }
    void onCapability(FComSession*, CapabilityHandshakeReplyArg&)
    {
        record("Capability");
        if (openOrJoinOnHandshake.load()) {
            OpenOrJoinSession();
        }
    }
    void onError(FComSession*, ErrorArg& arg)
    {
        record("Error " + std::to_string(arg.operation) + " " + std::to_string(arg.reason));
    }
    void onChange(FComSession*, ConnectionChangeArg& arg)
    {
        record("Change " + std::to_string(arg.connection) + " " + std::to_string(arg.value));
    }
    void onLogin(FComSession*, UserLoginReplyArg& arg)
    {
        record("Login " + std::to_string(arg.bSuccess) + " " + std::to_string(arg.context));
        if (arg.bSuccess && arg.context == FComLoginManager::Kalmo && openAfterLogin.load()) {
            OpenSessionAfterMasterLogin();
        }
    }
    void onChallenged(FComSession*, ServerChallengedArg& arg)
    {
        record("Challenged " + std::to_string(arg.m_bFailed) + " " + narrowOf(arg.m_strServer));
    }
    void onEchoReply(FComSession*, EchoReplyReceivedArg& arg) { record("EchoReply " + std::to_string(arg.iEchoId)); }
    void recordClientJoined(FComSession*, int& id) { record("ClientJoined " + std::to_string(id)); }
    void onOpened(FComExtendedSession*, SessionOpenedArg& arg)
    {
        record("Opened " + std::to_string(arg.iSessionId) + " " + std::to_string(arg.iClientId));
    }
    void onJoined(FComExtendedSession*, SessionJoinedArg&) { record("Joined"); }
    void onUpdate(FComDownloadSession*, AutoUpdateInfoArg& arg)
    {
        if (arg.kind == AutoUpdateFinished && arg.data) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_update.assign(reinterpret_cast<const char*>(arg.data->Data()), static_cast<size_t>(arg.data->Size()));
        }
        if (arg.kind == AutoUpdateProgress) {
            // Progress counts vary with the network: one line for all.
            if (countOf("Update 2") == 0) {
                record("Update 2");
            }
            return;
        }
        record("Update " + std::to_string(arg.kind) + " " + std::to_string(arg.reason) + " " + narrowOf(arg.text));
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_records;
    std::string m_update;
};

struct ExtendedMember {
    FReference<ExtendedClient> session;
    size_t link = 0;
};

class ExtendedRoom {
public:
    static LoopbackSessionServer::Options serverOptions(const std::string& address)
    {
        LoopbackSessionServer::Options options;
        options.address = address;
        options.port = FComTransporterSocket::DefaultPort;
        return options;
    }

    // An empty address takes a free one (FPortLock).
    explicit ExtendedRoom(const std::string& address = "", bool start = true)
        : portLock(FComTransporterSocket::DefaultPort, address), server(serverOptions(portLock.address()))
    {
        const Bytes iv = server.iv();
        FEncSettings::set(FEncSettings::PackagerIv, std::string(iv.begin(), iv.end()).c_str());
        if (start) {
            EXPECT_TRUE(server.start()) << server.startError();
        }
    }

    ~ExtendedRoom()
    {
        for (const auto& layer : layers) {
            EXPECT_EQ(layer->violations(), std::vector<std::string>());
        }
        EXPECT_EQ(meetings.violations(), std::vector<std::string>());
        for (ExtendedMember& member : members) {
            const FComSession::StateType state = member.session->State();
            if (state != FComSession::StateIdle && state != FComSession::StateDisconnected) {
                member.session->disconnectServer();
                EXPECT_TRUE(member.session->waitFor([&] { return member.session->State() == FComSession::StateDisconnected; }));
            }
        }
        members.clear();
        layers.clear();
        server.stop();
        EXPECT_EQ(server.violations(), std::vector<std::string>());
        FEncSettings::set(FEncSettings::PackagerIv, nullptr);
    }

    // The settings every client here starts from: the server's signer key.
    FSessionSettings settings() const
    {
        FSessionSettings s;
        s.strSigningKey = FGStr<wchar_t>(wideOf(LoopbackSessionMeetings::hexOf(server.signerPublicKey())).c_str());
        return s;
    }

    // A client built, not connected; the layer of its link is ready.
    ExtendedMember& add(bool startedAsClient, FSessionSettings s, const std::wstring& serverList)
    {
        const size_t link = layers.size();
        layers.push_back(std::make_unique<LoopbackSessionLayer>(server, link));
        layers.back()->useMeetings(&meetings);
        layers.back()->answerHandshake("12.0.1", "");
        ExtendedMember& member = members.emplace_back();
        member.link = link;
        member.session = new ExtendedClient(startedAsClient, s);
        member.session->ServerList(serverList.c_str());
        return member;
    }
    ExtendedMember& add(bool startedAsClient) { return add(startedAsClient, settings(), defaultList()); }
    std::wstring defaultList() const { return L"10000-99999:" + wideOf(server.address()) + L"\r\n"; }

    // How a client reaches the server: straight over TCP, or through the
    // test's relays over plain HTTP or Fast HTTPS.
    enum class Way { Tcp, Http, FastHttps };
    // The settings and server list of a client that comes that way; the
    // relays listen on 127.0.0.1 at these ports.
    void route(Way way, FSessionSettings& s, std::wstring& list, unsigned short plainPort,
               unsigned short securePort) const
    {
        list = defaultList();
        if (way == Way::Http) {
            s.iDisabledProtocols = 6;
            list = L"10000-99999:127.0.0.1:" + std::to_wstring(plainPort) + L"\r\n";
        } else if (way == Way::FastHttps) {
            s.iDisabledProtocols = 5;
            s.bFastHttps = true;
            list = L"10000-99999:127.0.0.1:" + std::to_wstring(securePort) + L"\r\n";
        }
    }

    // The headers the server received on the link with this root name.
    std::vector<std::string> received(size_t link, const std::string& root) const
    {
        std::vector<std::string> out;
        for (const auto& message : layers.at(link)->messages()) {
            if (message.root == root) {
                out.push_back(message.header);
            }
        }
        return out;
    }
    // Root names of the records the client sent, handshake and keep-alives aside.
    std::vector<std::string> requests(size_t link) const
    {
        std::vector<std::string> out;
        for (const auto& message : layers.at(link)->messages()) {
            if (message.root != "CapabilityHandshake" && message.root != "SessionNoop" && message.root != "Noop" &&
                message.root != "Echo") {
                out.push_back(message.root);
            }
        }
        return out;
    }

    FTest::FPortLock portLock{FComTransporterSocket::DefaultPort};
    LoopbackSessionServer server;
    LoopbackSessionMeetings meetings;
    std::vector<std::unique_ptr<LoopbackSessionLayer>> layers;
    std::deque<ExtendedMember> members;
};

}  // namespace FSpace::Testing
