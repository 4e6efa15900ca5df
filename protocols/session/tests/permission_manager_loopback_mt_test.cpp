// Permissions between real clients of the loopback server: each client's
// session binds a clone of the prototype manager when it goes online; a
// state one client writes reaches the other clients' managers as events, and
// session settings reach their hooks and answers. Faulty slots written on a
// member's behalf raise nothing and leave later changes working.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComAccessControl.h"
#include "FComRecordingPermissionManager.h"
#include "FComSessionPermissionManager.h"
#include "LoopbackSessionSlots.h"
#include "permission_support.h"
#include "session_meetings_support.h"

namespace FSpace {
using Server::LoopbackSessionSlots;
namespace {

using Manager = FComSessionPermissionManager;
using Key = Manager::PermissionKey;
using Testing::FComRecordingPermissionManager;
using FSpace::Server::LoopbackSessionSlots;
using Testing::MeetingRoom;
using S = FComSession;
using V = std::vector<std::string>;

constexpr int kWaitMs = 30000;

FMStr<wchar_t> wide(const wchar_t* text)
{
    FMStr<wchar_t> out;
    out.appendValueOf(text);
    return out;
}

using Events = Testing::PermissionEventLog;

bool waitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class PermissionRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        room->permissions = FRef<Manager>(new FComRecordingPermissionManager());
        for (int i = 0; i < 3; ++i) {
            Testing::MeetingClient& client = room->connect();
            room->layers[client.link]->useSlots(slots.get());
        }
        sessionId = room->open(room->clients[0]);
        ASSERT_NE(sessionId, 0);
        for (int i = 1; i < 3; ++i) {
            ASSERT_TRUE(room->join(room->clients[i], sessionId)) << i;
        }
        for (int i = 0; i < 3; ++i) {
            FRef<Manager> m = session(i).PermissionManager();
            ASSERT_TRUE(m) << i;
            events.push_back(std::make_unique<Events>(m));
        }
    }
    void TearDown() override
    {
        events.clear();
        for (Testing::MeetingClient& client : room->clients) {
            if (!client.session) {
                continue;  // the case let it go
            }
            const S::StateType state = client.session->State();
            if (state != S::StateIdle && state != S::StateDisconnected) {
                client.session->clearRecords();
                client.session->disconnectServer();
                EXPECT_TRUE(client.session->waitForRecord("Event:StateChange 2", 20000));
            }
        }
        room->layers.clear();
        slots.reset();
        room.reset();
    }

    FComSession& session(int i) { return *room->clients[i].session; }
    Manager& manager(int i) { return events[i]->manager(); }
    FComRecordingPermissionManager& recording(int i)
    {
        return dynamic_cast<FComRecordingPermissionManager&>(manager(i));
    }

    std::unique_ptr<MeetingRoom> room = std::make_unique<MeetingRoom>();
    std::unique_ptr<LoopbackSessionSlots> slots = std::make_unique<LoopbackSessionSlots>(room->meetings);
    int sessionId = 0;
    std::vector<std::unique_ptr<Events>> events;
};

TEST_F(PermissionRoom, StatesWrittenOnOneClientRaiseTheEventsOfTheOthers)
{
    const int target = session(1).ClientId();
    const std::string t = std::to_string(target);
    const FGUID engine(FStrToken<wchar_t>(L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}"));
    const Key key = Manager::Key_EveryoneAccessToClient(engine, L"SHAREDESKTOP", target);
    const std::string text = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP 0 " + t;

    // The moderator requests the participant's desktop.
    manager(0).request(key);
    EXPECT_EQ(events[0]->take(1), (V{"ClientRequestedChanged " + text + " s0=1"}));
    EXPECT_EQ(events[1]->take(2), (V{"Requested " + text + " s0=1 own", "ClientRequestedChanged " + text + " s0=1"}));
    EXPECT_EQ(events[2]->take(1), (V{"ClientRequestedChanged " + text + " s0=1"}));
    // The server relayed the state as its slot under the target's id.
    const std::string slotName = "map:0:" + t + ":1:GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP";
    EXPECT_TRUE(slots->waitFor([&] {
        for (const auto& slot : slots->table(sessionId)) {
            std::string name;
            for (wchar_t c : slot.name) {
                name.push_back(static_cast<char>(c));
            }
            if (slot.clientId == target && name == slotName) {
                return true;
            }
        }
        return false;
    }));

    // The participant accepts: state 2 true and state 3 false travel back.
    manager(1).setAccepted(key, true);
    EXPECT_EQ(events[1]->take(1), (V{"Accepted " + text + " s1=1"}));
    EXPECT_EQ(events[0]->take(1), (V{"ClientAccepted " + text + " s1=1"}));
    EXPECT_EQ(events[2]->take(1), (V{"ClientAccepted " + text + " s1=1"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(waitUntil([&] { return manager(i).getAccepted(key) && manager(i).getRequested(key); })) << i;
    }

    // The moderator makes it active: accepted false, active true everywhere.
    manager(0).setActive(key);
    EXPECT_EQ(events[1]->take(2), (V{"Accepted " + text + " s1=0", "ActiveChanged " + text + " s3=1"}));
    EXPECT_EQ(events[2]->take(2), (V{"ClientAccepted " + text + " s1=0", "ClientActiveChanged " + text + " s3=1"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(waitUntil([&] { return manager(i).getActive(key) && !manager(i).getAccepted(key); })) << i;
    }
}

TEST_F(PermissionRoom, SettingsReachEveryParticipant)
{
    const int second = session(2).ClientId();
    // Only the setting hooks: joins and updates arrive on their own.
    auto settings = [&](int i) {
        V out;
        for (const std::string& line : recording(i).hooks()) {
            if (line.rfind("setting ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    };
    manager(0).setSettingBool(wide(L"SETTING_A"), 0, true);
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(waitUntil([&] { return settings(i) == V{"setting SETTING_A 0 0"}; })) << i;
        EXPECT_TRUE(manager(i).getSettingBool(wide(L"SETTING_A"), 0)) << i;
    }
    EXPECT_TRUE(manager(0).getSettingBool(wide(L"SETTING_A"), 0));

    // An own-id slot for the second participant changes its answer only.
    manager(0).setSettingBool(wide(L"SETTING_A"), second, false);
    const std::string own = "setting SETTING_A " + std::to_string(second) + " 0";
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(waitUntil([&] { return settings(i) == V{"setting SETTING_A 0 0", own}; })) << i;
    }
    EXPECT_FALSE(manager(2).getSettingBool(wide(L"SETTING_A"), 0));
    EXPECT_TRUE(manager(1).getSettingBool(wide(L"SETTING_A"), 0));
    EXPECT_FALSE(manager(1).getSettingBool(wide(L"SETTING_A"), second));
    EXPECT_FALSE(manager(0).getSettingBool(wide(L"SETTING_A"), second));
    // The writer's own writes call no hook.
    EXPECT_TRUE(settings(0).empty());
}

TEST_F(PermissionRoom, LeavingEndsTheManagerAndJoiningAgainBindsANewClone)
{
    auto& prototype = dynamic_cast<FComRecordingPermissionManager&>(*room->permissions);
    auto logged = [&](const std::string& line) {
        const V lines = prototype.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const int old = recording(1).number();
    events[1].reset();  // the session holds the manager alone now
    Testing::MeetingClient& client = room->clients[1];
    ASSERT_TRUE(client.session->leave());
    ASSERT_TRUE(client.session->waitForRecord("Event:Closure 1 1 Session closed", 20000));
    // Released by the session, the manager ends and lets go of the session.
    EXPECT_TRUE(waitUntil([&] { return logged("end " + std::to_string(old)); }));

    ASSERT_TRUE(room->join(client, sessionId));
    FRef<Manager> fresh = session(1).PermissionManager();
    ASSERT_TRUE(fresh);
    events[1] = std::make_unique<Events>(fresh);
    const int number = recording(1).number();
    EXPECT_NE(number, old);
    EXPECT_TRUE(logged("bind " + std::to_string(number) + " " + std::to_string(sessionId)));

    // The new clone hears the moderator's request aimed at the participant.
    const int target = session(1).ClientId();
    const Key key(L"obj", L"perm", target, 0);
    const std::string text = "obj#perm 0 " + std::to_string(target);
    events[0]->take();
    manager(0).request(key);
    EXPECT_EQ(events[1]->take(2), (V{"Requested " + text + " s0=1 own", "ClientRequestedChanged " + text + " s0=1"}));
}

// An owner that shuts its session down while it is still online and lets it
// go, without leaving or disconnecting (a participant the server has let
// go), ends the session: the bound manager held it, so both stayed, and the
// connection with them, until the process ended.
TEST_F(PermissionRoom, AnOnlineSessionShutDownAndLetGoEndsWithItsManagerAndConnection)
{
    auto& prototype = dynamic_cast<FComRecordingPermissionManager&>(*room->permissions);
    auto logged = [&](const std::string& line) {
        const V lines = prototype.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const int bound = recording(1).number();
    events[1].reset();
    Testing::MeetingClient& client = room->clients[1];
    ASSERT_EQ(client.session->State(), S::StateOnline);
    ASSERT_TRUE(room->server.stats(client.link).connected);
    client.session->shutdown();
    EXPECT_TRUE(logged("unbind " + std::to_string(bound)));
    EXPECT_FALSE(client.session->PermissionManager());
    client.session = nullptr;
    EXPECT_TRUE(waitUntil([&] { return logged("end " + std::to_string(bound)); }));
    EXPECT_TRUE(room->server.waitFor([&] { return !room->server.stats(client.link).connected; }, kWaitMs));
    // The others stay in the session.
    EXPECT_EQ(session(0).State(), S::StateOnline);
    EXPECT_EQ(session(2).State(), S::StateOnline);
}

TEST_F(PermissionRoom, FaultySlotsFromAMemberRaiseNothingAndLaterChangesWork)
{
    const int target = session(1).ClientId();
    const std::string t = std::to_string(target);
    const std::wstring wt = std::to_wstring(target);
    FRef<FComAccessControl> control(new FComAccessControl(session(1).StateMap()));
    Testing::AccessEventLog access(control);
    // The last joiner's arrival may still be on its way to this client.
    const std::string lastJoin = "joined " + std::to_string(session(2).ClientId());
    EXPECT_TRUE(waitUntil([&] {
        const V hooks = recording(1).hooks();
        return std::find(hooks.begin(), hooks.end(), lastJoin) != hooks.end();
    }));
    recording(1).clearHooks();
    const size_t writer = room->clients[0].link;
    auto write = [&](const std::wstring& name, int clientId, int type, bool value) {
        LoopbackSessionSlots::Slot slot;
        slot.clientId = clientId;
        slot.name = name;
        slot.dataType = type;
        slot.boolValue = value;
        slot.intValue = value ? 1 : 0;
        slot.text = L"x";
        ASSERT_TRUE(slots->writeAs(writer, slot));
    };
    const std::wstring faults[] = {
        L"map:", L"map:0", L"map:0:" + wt, L"map:0:" + wt + L":1", L"map:x:" + wt + L":1:o#p",
        L"map:0:" + wt + L":y:o#p", L"map:0:" + wt + L":9:o#p", L"SETTING_", L"SETTING_FOO_X", L"SETTING_bool_X",
        L"SETTINGS_BOOL_X", L"SETTING_BOOL",
    };
    // ("map:" updates of another type remove their key: not a fault.)
    for (const std::wstring& name : faults) {
        const bool setting = name.rfind(L"SETTING", 0) == 0;
        for (const int type : {LoopbackSessionSlots::Bool, LoopbackSessionSlots::Int, LoopbackSessionSlots::Text}) {
            if (setting || type == LoopbackSessionSlots::Bool) {
                write(name, target, type, true);
            }
        }
    }
    // A key of 64 KiB is an ordinary request aimed at the participant.
    const std::wstring big(64 * 1024, L'k');
    write(L"map:0:" + wt + L":1:" + big + L"#p", target, LoopbackSessionSlots::Bool, true);
    const V bigEvents = events[1]->take(2);
    ASSERT_EQ(bigEvents.size(), 2u);
    EXPECT_EQ(bigEvents[0].rfind("Requested " + std::string(64 * 1024, 'k') + "#p 0 " + t + " s0=1 own", 0), 0u);
    EXPECT_EQ(access.take(2).size(), 2u);
    EXPECT_EQ(recording(1).hooks(), V());

    // A state 5 a member wrote does not grant the desktop unasked.
    const FGUID engine(FStrToken<wchar_t>(L"{a438add2-063c-4d3f-9daa-afb7f0595cd3}"));
    const Key desktop = Manager::Key_EveryoneAccessToClient(engine, L"SHAREDESKTOP", target);
    write(L"map:0:" + wt + L":5:GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP", target,
          LoopbackSessionSlots::Bool, true);
    manager(0).request(desktop);
    const std::string d = "GUID:{a438add2-063c-4d3f-9daa-afb7f0595cd3}#SHAREDESKTOP";
    // Id 2: the long key's request holds id 1.
    EXPECT_EQ(access.take(2), (V{Testing::AccessEventLog::line(1, 2, d, 0, target),
                                 Testing::AccessEventLog::line(1, 2, d, 0, target)}));
    EXPECT_EQ(events[1]->take(2),
              (V{"Requested " + d + " 0 " + t + " s0=1 own", "ClientRequestedChanged " + d + " 0 " + t + " s0=1"}));
    EXPECT_FALSE(manager(1).getAccepted(desktop));
    EXPECT_TRUE(manager(1).getRequested(desktop));
    EXPECT_FALSE(manager(0).getAccepted(desktop));
    EXPECT_EQ(recording(1).hooks(), V());
}

}  // namespace
}  // namespace FSpace
