#pragma once

// Real clients of one loopback meeting, one per way in (TCP, plain HTTP,
// Fast HTTPS), each with the policy its session binds when it goes online.
// The first becomes the moderator.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FComSessionPermissionKmo.h"
#include "HttpRelay.h"
#include "LoopbackSessionSlots.h"
#include "extended_session_support.h"

namespace FSpace::Testing {
using Server::LoopbackSessionMeetings;
using Server::LoopbackSessionSlots;

class PolicyClientsTest : public ::testing::Test {
protected:
    using Way = ExtendedRoom::Way;
    using Policy = FComSessionPermissionManagerKmo;
    static constexpr int kWaitMs = 30000;

    // Joins one client per way; tune adjusts each client's settings and link
    // before it connects. Every client then sees all of them and the
    // moderator.
    void join(const std::vector<Way>& ways,
              const std::function<void(Way, FSessionSettings&, LoopbackSessionMeetings::LinkProfile&)>& tune = {})
    {
        ASSERT_TRUE(plain.start(false));
        ASSERT_TRUE(plain.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address() + "&poll_ms=200"));
        ASSERT_TRUE(secure.start(true));
        ASSERT_TRUE(secure.configure("target=" + std::to_string(room.server.port()) + "&target_host=" + room.portLock.address()));
        meetingId = room.meetings.openSession(L"pw");
        for (Way way : ways) {
            connectOne(way, tune);
            ASSERT_FALSE(HasFailure());
        }
        ASSERT_TRUE(room.meetings.setMaster(members[0]->link, true));
        for (size_t i = 0; i < members.size(); ++i) {
            seesEveryone(i);
            ASSERT_FALSE(HasFailure());
        }
    }

    // One more client joins the meeting joined before; every client then
    // sees it, and it sees the others and the moderator.
    // beforeConnect runs once the client is built, before it connects.
    void joinLate(Way way, const std::function<void(ExtendedMember&)>& beforeConnect = {})
    {
        connectOne(way, {}, beforeConnect);
        ASSERT_FALSE(HasFailure());
        for (size_t i = 0; i < members.size(); ++i) {
            seesEveryone(i);
            ASSERT_FALSE(HasFailure());
        }
    }

    // The capabilities the server answers each handshake with (before join).
    std::string serverCapabilities;
    void connectOne(Way way,
                    const std::function<void(Way, FSessionSettings&, LoopbackSessionMeetings::LinkProfile&)>& tune,
                    const std::function<void(ExtendedMember&)>& beforeConnect = {})
    {
        FSessionSettings settings = room.settings();
        LoopbackSessionMeetings::LinkProfile profile;
        if (tune) {
            tune(way, settings, profile);
        }
        std::wstring list;
        room.route(way, settings, list, plain.port(), secure.port());
        ExtendedMember& m = room.add(true, settings, list);
        if (!serverCapabilities.empty()) {
            room.layers[m.link]->answerHandshake("12.0.1", serverCapabilities);
        }
        room.layers[m.link]->useSlots(&slots);
        room.meetings.setLinkProfile(m.link, profile);
        m.session->ID(meetingId);
        m.session->ClientName(L"member");
        m.session->ClientPassword(L"pw");
        if (beforeConnect) {
            beforeConnect(m);
        }
        ASSERT_TRUE(m.session->initConnection());
        ASSERT_TRUE(m.session->waitForRecord("Joined", 60000));
        members.push_back(&m);
        ids.push_back(m.session->ClientId());
    }
    void seesEveryone(size_t i)
    {
        ASSERT_TRUE(wait(i, [&] {
            const auto all = members[i]->session->Clients();
            const auto moderator = members[i]->session->getClient(ids[0]);
            return all.getCount() == static_cast<long>(members.size()) && moderator &&
                   moderator->hasPermission(FComSession::PermissionMaster);
        })) << i;
        if (i >= policies.size()) {
            FRef<FComSessionPermissionManager> manager = members[i]->session->PermissionManager();
            ASSERT_TRUE(manager);
            ASSERT_NE(dynamic_cast<Policy*>(manager.get()), nullptr);
            policies.push_back(manager);
        }
    }

    void TearDown() override
    {
        policies.clear();
        EXPECT_EQ(slots.violations(), std::vector<std::string>());
        for (auto& layer : room.layers) {
            layer->useSlots(nullptr);
        }
    }

    Policy& policy(size_t i) { return dynamic_cast<Policy&>(*policies[i]); }
    bool wait(size_t i, const std::function<bool()>& done) { return members[i]->session->waitFor(done, kWaitMs); }

    // A state the moderator writes last: once a member has it, everything
    // the moderator wrote before has reached that member as well.
    void fence(const wchar_t* name)
    {
        const FComSessionPermissionManager::PermissionKey key(name, L"FENCE", 0, 0);
        policy(0).setAccepted(key, true);
        for (size_t i = 1; i < members.size(); ++i) {
            ASSERT_TRUE(wait(i, [&] { return policy(i).getAccepted(key); })) << i;
        }
    }

    ExtendedRoom room{};
    LoopbackSessionSlots slots{room.meetings};
    HttpRelay plain;
    HttpRelay secure;
    std::vector<ExtendedMember*> members;
    std::vector<int> ids;
    std::vector<FRef<FComSessionPermissionManager>> policies;
    int meetingId = 0;  // the meeting join opened
};

}  // namespace FSpace::Testing
