#pragma once

// Real clients in one session of the loopback server with its slot tables on
// every link, each with one service of the suite's kind that is attached
// before the client joins, so that it hears the table the server gives
// joiners. M is the suite's member: client, id, service and session().

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "LoopbackSessionSlots.h"
#include "session_meetings_support.h"

namespace FSpace::Testing {
using Server::LoopbackSessionSlots;

template <class M>
class SlotMeetingRoom {
public:
    using Slots = LoopbackSessionSlots;

    // serverCaps: further capabilities of the server's handshake replies.
    SlotMeetingRoom(bool encrypted, Slots::Unpaced unpaced, const std::string& serverCaps = std::string())
        : room((encrypted ? std::string() : std::string("kmo.server.semiencryption=true;")) + serverCaps),
          slots(room.meetings),
          m_encrypted(encrypted)
    {
        slots.setUnpaced(unpaced);
    }
    ~SlotMeetingRoom()
    {
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        for (M& member : members) {
            member.session().detachAllServices();
        }
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }
    SlotMeetingRoom(const SlotMeetingRoom&) = delete;
    SlotMeetingRoom& operator=(const SlotMeetingRoom&) = delete;

    // A new member whose service make sets; once it runs in the session.
    M& addMember(const std::function<void(M&)>& make)
    {
        MeetingClient& client = room.connect();
        room.layers[client.link]->useSlots(&slots);
        M& member = members.emplace_back();
        member.client = &client;
        make(member);
        member.service->start();
        EXPECT_TRUE(client.session->attachService(member.service));
        EXPECT_TRUE(room.enter(client, sessionId));
        EXPECT_EQ(client.session->UseClient2ClientEncryption(), m_encrypted);
        member.id = client.session->ClientId();
        EXPECT_TRUE(slots.waitFor([&] { return member.service->State() == FComSessionService::ServiceRunning; }));
        return member;
    }

    MeetingRoom room;
    Slots slots;
    int sessionId = 0;
    std::deque<M> members;

private:
    bool m_encrypted;
};

}  // namespace FSpace::Testing
