#pragma once

// What the session benchmarks share: two client sessions of the loopback
// session server with its meetings and data channels, a stream service on
// each, and the measuring loop of one message a round from the first
// client's service to the second's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../protocols/session/tests/channel_stream_service.h"
#include "../testing/FComSessionTestDriver.h"
#include "LoopbackSessionChannels.h"
#include "LoopbackSessionLayer.h"
#include "LoopbackSessionTransporter.h"
#include "LoopbackSessionMeetings.h"
#include "LoopbackSessionServer.h"
#include "../testing/TunnelRelay.h"
#include "LoopbackSessionComponents.h"

namespace FBench {
using FSpace::Server::LoopbackSessionLayer;
using FSpace::Server::LoopbackSessionMeetings;

struct LoopbackSessionPair {
    LoopbackSessionPair() : channels(meetings.channels()) {}
    ~LoopbackSessionPair()
    {
        for (auto& session : sessions) {
            session->detachAllServices();
            session->disconnectServer();
            session->waitForRecord("Event:StateChange 2", 20000);
        }
        services.clear();
        sessions.clear();
        for (auto& layer : layers) {
            layer->useChannels(nullptr);
        }
        layers.clear();
    }

    // The session of link i (the next one) with its server layer; without
    // encryption the server switches client-to-client encryption off.
    FSpace::Testing::FComSessionTestDriver* add(bool encrypted, const FSpace::FComSessionTiming& timing)
    {
        using namespace FSpace;
        using namespace FSpace::Testing;
        const size_t i = layers.size();
        layers.push_back(std::make_unique<LoopbackSessionLayer>(server, i));
        layers.back()->useMeetings(&meetings);
        layers.back()->answerHandshake("1", (encrypted ? "" : "kmo.server.semiencryption=true;") + capabilities);
        const Bytes key = server.signerPublicKey();
        FReference<FComSessionTestDriver> session(
            new FComSessionTestDriver(nullptr, settings[i], sessionTransporter(server.port()),
                                      TFBinary<unsigned char>(key.data(), static_cast<long>(key.size())),
                                      loopbackComponents(server, timing)));
        sessions.push_back(session);
        return session.get();
    }

    // Starts the server, opens a session with this grant and joins two
    // clients to it, calling `joined` with each one's index once it is in.
    // False when any step failed.
    bool joinTwo(bool encrypted, int grant, const std::function<void(size_t)>& joined)
    {
        using namespace FSpace;
        using namespace FSpace::Testing;
        if (!server.start()) {
            return false;
        }
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = grant;
        meetings.setJoinScript(script);
        const int id = meetings.openSession(L"pw");
        FComSessionTiming timing;
        timing.keepAliveMs = 600000;
        for (size_t i = 0; i < 2; ++i) {
            FComSessionTestDriver* raw = add(encrypted, timing);
            raw->onCapabilityReply = [raw, id](FComSession::CapabilityHandshakeReplyArg&) {
                raw->join(id, L"4.1", L"3.30.0002", L"user", L"pw", false, false, nullptr);
            };
            raw->ServerList(L"10000-99999:127.0.0.1\r\n");
            raw->setSessionNumber(L"12345");
            if (!raw->initConnection() || !raw->waitForCount("Hook:onSessionJoined", 1, 60000) ||
                raw->UseClient2ClientEncryption() != encrypted) {
                return false;
            }
            joined(i);
        }
        return true;
    }

    // A running stream service on the session on the channel.
    void attachService(size_t i, int channel)
    {
        using namespace FSpace;
        FReference<FSpace::Testing::StreamService> service(
            new FSpace::Testing::StreamService(static_cast<unsigned>(i + 1), channel, 6));
        service->start();
        sessions[i]->attachService(service);
        services.push_back(service);
        if (i == 1) {
            services[1]->onArrival = [this](int, uint64_t bytes) { arrived.store(bytes); };
        }
    }

    // One message of size bytes a round through send; the round ends when
    // the second service read it all.
    void measure(benchmark::State& state, size_t size, const std::function<bool(const std::string&)>& send)
    {
        const std::string message(size, '\x5a');
        uint64_t total = 0;
        for (auto _ : state) {
            if (!send(message)) {
                state.SkipWithError("not sent");
                return;
            }
            total += size;
            while (arrived.load() < total) {
                std::this_thread::yield();
            }
            // The driver's record of each notification is no part of the path.
            sessions[0]->clearRecords();
            sessions[1]->clearRecords();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
        state.counters["messages"] =
            benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }

    // Declared first: it outlives the sessions that use it.
    std::unique_ptr<FSpace::Testing::TunnelRelay> relay;
    FSpace::Server::LoopbackSessionServer server;
    FSpace::Server::LoopbackSessionMeetings meetings;
    // The meetings' relay, with the join script's grant.
    FSpace::Server::LoopbackSessionChannels& channels;
    FSpace::FSessionSettings settings[2];
    std::vector<std::unique_ptr<FSpace::Server::LoopbackSessionLayer>> layers;
    std::vector<FSpace::FReference<FSpace::Testing::FComSessionTestDriver>> sessions;
    std::vector<FSpace::FReference<FSpace::Testing::StreamService>> services;
    std::atomic<uint64_t> arrived{0};
    bool ok = false;
    // Further capabilities of the server's handshake replies.
    std::string capabilities;
};

}  // namespace FBench
