/*
 * Puts raw clients into one session and records what each of them reads, so that tests can compare
 * slot traffic member by member. SlotRoom opens the session on the server's side and joins members
 * through Room, with the shared slot tables set on their links. The free functions build slot
 * headers; a test sends them with Room::send and then waits with waitRoot or slotData for what
 * came back. The destructor checks the slots, the meetings and the layers for violations.
 */
#pragma once

// Raw clients in one session that the loopback server opened, with the
// server's slot tables on every link: the slot records a client sends, and
// what each member read back.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "LoopbackSessionSlots.h"
#include "raw_meeting_room.h"

namespace FSpace::Testing::RawMeetings {
using FSpace::Server::LoopbackSessionSlots;

using Slots = LoopbackSessionSlots;

struct Member {
    size_t link = 0;
    int clientId = 0;
    int sessionKey = 0;
};

// Which arguments count depends on type: value feeds Bool, Int, Double and Text, while the binary
// types take just the length of content. The bytes themselves must be passed to Room::send beside
// this header.
inline std::string slotUpdate(int clientId, const std::wstring& name, int type,
                              const std::string& content = std::string(), int value = 0)
{
    Structs::SessionUpdateSlot update;
    Structs::SessionSlotData& sd = update.sd.Value();
    sd.iClientId = clientId;
    sd.sKey = FGStr<wchar_t>(name.c_str());
    sd.dataType = type;
    switch (type) {
    case Slots::Bool:
        sd.bBoolValue = value != 0;
        break;
    case Slots::Int:
        sd.iIntValue = value;
        break;
    case Slots::Double:
        // The fraction tells a double from an integer, and a quarter is exact in binary: value 3
        // gives 3.25, which can be compared without a tolerance.
        sd.dDecimalValue = value + 0.25;
        break;
    case Slots::Text:
        sd.sStringValue = FGStr<wchar_t>(std::to_wstring(value).c_str());
        break;
    case Slots::Binary:
    case Slots::BinaryUnpaced:
    case Slots::BinaryLocal:
        sd.iBinaryDataLength = static_cast<int>(content.size());
        break;
    default:
        break;
    }
    return xmlOf(update);
}

inline std::string clearHeader(int clientId, const std::wstring& name)
{
    Structs::SessionClearSlot clear;
    clear.iClientId = clientId;
    clear.sKey = FGStr<wchar_t>(name.c_str());
    return xmlOf(clear);
}

inline std::string requestHeader(int clientId, const std::wstring& name, int type = 1)
{
    Structs::SessionRequestManualSlot request;
    request.iClientId = clientId;
    request.sKey = FGStr<wchar_t>(name.c_str());
    request.type = type;
    return xmlOf(request);
}

inline std::wstring wideText(const FGStr<wchar_t>& text)
{
    return text.c_str() == nullptr ? std::wstring() : std::wstring(text.c_str());
}

// A session the server opened, with count raw members.
class SlotRoom {
public:
    explicit SlotRoom(size_t count) : slots(room.meetings)
    {
        // The server opens the session itself, so there is no creator among the members, and they
        // have numbers from 0 in the order they joined.
        sessionId = room.meetings.openSession(L"pw");
        for (size_t i = 0; i < count; ++i) {
            join();
        }
    }
    ~SlotRoom()
    {
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        EXPECT_EQ(room.meetings.violations(), std::vector<std::string>());
        for (auto& layer : room.layers) {
            EXPECT_EQ(layer->violations(), std::vector<std::string>());
            // The tables are declared after the room and so die before it; the layers must let go
            // of them first.
            layer->useSlots(nullptr);
        }
    }

    Member& join()
    {
        // The returned reference stays good when more members join, because a deque does not move
        // its elements on growth.
        Member& member = members.emplace_back();
        member.link = room.add();
        room.layers[member.link]->useSlots(&slots);
        // Recording has to be on before the connect record goes out, as the session key is taken
        // from the reply the client reads.
        room.clients[member.link].keep = true;
        room.send(member.link, connectHeader(sessionId, "pw"));
        int session = 0;
        EXPECT_TRUE(
            room.meetings.waitFor([&] { return room.meetings.membership(member.link, session, member.clientId); }));
        // The server can list the member before the client has read its reply, so membership alone
        // is not enough to go on.
        EXPECT_TRUE(waitRoot(member, "SessionConnectReply", 1));
        member.sessionKey =
            parse<Structs::SessionConnectReply>(read(member, "SessionConnectReply").at(0).header).iSessionKey.Value();
        return member;
    }

    // The records of this root the member read.
    std::vector<RawClient::Record> read(const Member& member, const std::string& root) const
    {
        std::vector<RawClient::Record> out;
        for (RawClient::Record& record : room.clients[member.link].kept()) {
            if (rootOf(record.header) == root) {
                // Moving is fine here because kept returned a copy; the client's own records stay
                // whole for the next call.
                out.push_back(std::move(record));
            }
        }
        return out;
    }

    bool waitRoot(const Member& member, const std::string& root, size_t count)
    {
        return room.meetings.waitFor([&] { return read(member, root).size() >= count; });
    }

    // Returns the slot records in the order they were read, possibly more than count. When the
    // wait runs out, the failure names the client and the shorter list is returned.
    std::vector<Structs::SessionSlotData> slotData(const Member& member, size_t count)
    {
        EXPECT_TRUE(waitRoot(member, "SessionSlotData", count)) << "client " << member.clientId;
        std::vector<Structs::SessionSlotData> out;
        for (const RawClient::Record& record : read(member, "SessionSlotData")) {
            out.push_back(parse<Structs::SessionSlotData>(record.header));
        }
        return out;
    }

    // Declared first because the slot tables are built on its meetings.
    Room room;
    Slots slots;
    int sessionId = 0;
    std::deque<Member> members;
};

}  // namespace FSpace::Testing::RawMeetings
