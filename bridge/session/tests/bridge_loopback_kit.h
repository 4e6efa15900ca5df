#pragma once

// Bridge sessions against the loopback session server: the configuration
// that sends every client there over TCP, and the server side of each link.

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "FComSessionLogger.h"
#include "FOCTypes.h"
#include "HttpRelay.h"
#include "KmoCustomization.h"
#include "LoopbackSessionChannels.h"
#include "bridge_test_kit.h"
#include "LineLog.h"
#include "LoopbackSessionSlots.h"
#include "extended_session_support.h"

namespace kmo_bridge_test {

// Every session number goes to the room's server, straight over TCP, with
// the server's signing key.
inline void pointAtRoom(FSpace::Customization& configuration, const FSpace::Testing::ExtendedRoom& room)
{
    using FSpace::FGStr;
    configuration.strServerList = FGStr<wchar_t>(room.defaultList().c_str());
    configuration.strServerListURL = FGStr<wchar_t>();
    configuration.strRestrictedServerListURL = FGStr<wchar_t>();
    configuration.strStartParametersClient = FGStr<wchar_t>(L"/transport:tcp");
    configuration.strServerSignPK = FGStr<wchar_t>(
        FSpace::Testing::wideOf(FSpace::Server::LoopbackSessionMeetings::hexOf(room.server.signerPublicKey()))
            .c_str());
}

// Every client comes in the way given, chosen by "/transport" for both
// roles: straight over TCP, or through the relay over plain HTTP or Fast
// HTTPS (started here, relaying to the room's server). False when a relay
// did not start.
inline bool comeInThrough(FSpace::Customization& configuration, const FSpace::Testing::ExtendedRoom& room,
                          FSpace::Testing::ExtendedRoom::Way way, FSpace::Testing::HttpRelay& relay)
{
    using FSpace::FGStr;
    using Way = FSpace::Testing::ExtendedRoom::Way;
    const char* transport = "/transport:tcp";
    if (way != Way::Tcp) {
        const bool tls = way == Way::FastHttps;
        const std::string target = "target=" + std::to_string(room.server.port()) + "&target_host=" +
                                   room.portLock.address() + (tls ? "" : "&poll_ms=200");
        if (!relay.start(tls) || !relay.configure(target)) {
            return false;
        }
        configuration.strServerList =
            FGStr<wchar_t>((L"10000-99999:127.0.0.1:" + std::to_wstring(relay.port()) + L"\r\n").c_str());
        transport = tls ? "/transport:fhttps" : "/transport:http";
    }
    configuration.strStartParametersMaster = FGStr<wchar_t>(FSpace::Testing::wideOf(transport).c_str());
    configuration.strStartParametersClient = FGStr<wchar_t>(FSpace::Testing::wideOf(transport).c_str());
    return true;
}

inline const char* wayName(FSpace::Testing::ExtendedRoom::Way way)
{
    using Way = FSpace::Testing::ExtendedRoom::Way;
    return way == Way::Tcp ? "Tcp" : way == Way::Http ? "Http" : "FastHttps";
}

// The server side of the next link a client will come in on: its data
// channels go through the meetings' relay unless another is given.
inline void addLink(FSpace::Testing::ExtendedRoom& room, FSpace::Server::LoopbackSessionSlots* slots = nullptr,
                    FSpace::Server::LoopbackSessionChannels* channels = nullptr)
{
    room.layers.push_back(std::make_unique<FSpace::Server::LoopbackSessionLayer>(room.server, room.layers.size()));
    room.layers.back()->useMeetings(&room.meetings);
    if (slots != nullptr) {
        room.layers.back()->useSlots(slots);
    }
    if (channels != nullptr) {
        room.layers.back()->useChannels(channels);
    }
    room.layers.back()->answerHandshake("12.0.1", "");
}

// The room's layers let go of the slot tables and channels before those go.
inline void releaseLayers(FSpace::Testing::ExtendedRoom& room)
{
    for (auto& layer : room.layers) {
        layer->useSlots(nullptr);
        layer->useChannels(nullptr);
    }
}

// Keeps each session-log entry as one line.
class EntryLog : public FSpace::FComSessionLogger, public FSpace::Testing::LineLog {
public:
    void writeLogEntry(int32_t serviceId, int sourceClientId, int targetClientId, FSpace::FGStr<wchar_t> messageKey,
                       uint32_t flags, FSpace::FGStr<wchar_t>, FSpace::FGStr<wchar_t>,
                       FSpace::FList<FSpace::FGStr<wchar_t>> parameters, bool received) override
    {
        std::string text = std::to_string(serviceId) + " " + std::to_string(sourceClientId) + ">" +
                           std::to_string(targetClientId) + " " + FSpace::focText(messageKey.c_str()) + " " +
                           std::to_string(flags) + (received ? " received" : " local");
        for (const auto& parameter : parameters) {
            text += " [" + FSpace::focText(parameter.c_str()) + "]";
        }
        add(text);
    }
};

}  // namespace kmo_bridge_test
