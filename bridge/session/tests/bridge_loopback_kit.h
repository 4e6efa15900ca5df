#pragma once

// Bridge sessions against the loopback session server: the configuration
// that sends every client there over TCP, and the server side of each link.

#include "KmoCustomization.h"
#include "LoopbackSessionChannels.h"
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
        FSpace::Testing::wideOf(FSpace::Testing::LoopbackSessionMeetings::hexOf(room.server.signerPublicKey()))
            .c_str());
}

// The server side of the next link a client will come in on.
inline void addLink(FSpace::Testing::ExtendedRoom& room, FSpace::Testing::LoopbackSessionSlots* slots = nullptr,
                    FSpace::Testing::LoopbackSessionChannels* channels = nullptr)
{
    room.layers.push_back(std::make_unique<FSpace::Testing::LoopbackSessionLayer>(room.server, room.layers.size()));
    room.layers.back()->useMeetings(&room.meetings);
    if (slots != nullptr) {
        room.layers.back()->useSlots(slots);
    }
    if (channels != nullptr) {
        room.layers.back()->useChannels(channels);
    }
    room.layers.back()->answerHandshake("12.0.1", "");
}

// Data channels (chat, commands) need send credit: the room's join replies
// and its channels grant the same.
inline void grantCredit(FSpace::Testing::ExtendedRoom& room, FSpace::Testing::LoopbackSessionChannels& channels)
{
    FSpace::Testing::LoopbackSessionMeetings::JoinScript script;
    script.maxSendBuffer = 65536;
    room.meetings.setJoinScript(script);
    channels.setGrant(65536);
}

// The room's layers let go of the slot tables and channels before those go.
inline void releaseLayers(FSpace::Testing::ExtendedRoom& room)
{
    for (auto& layer : room.layers) {
        layer->useSlots(nullptr);
        layer->useChannels(nullptr);
    }
}

}  // namespace kmo_bridge_test
