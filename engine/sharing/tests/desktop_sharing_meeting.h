/*
 * SharingMeeting puts a permission manager into a room, joins Participants one at a time and hooks
 * each one's controller, engine and session logger to a Witness, which turns the callbacks into
 * text lines under a lock. A test can then wait for a condition over managers, engines or those
 * lines. The first add matters most, since it names the master whose acceptance controlOf relies
 * on. The destructor unhooks the witnesses while the room and its engines still exist.
 */
#pragma once

// Real clients of one loopback meeting with the product's permission
// policy, each with an engine on a scripted desktop and a desktop-sharing
// controller, and what each one's session log, controller and engine
// report; a participant with a raw observer on the engine channel.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionPermissionKmo.h"
#include "FEngDesktopSharingCtrl.h"
#include "RawEngineObserver.h"
#include "engine_permissions.h"
#include "engine_room.h"
#include "engine_support.h"

namespace FSpace::Testing {

using Lines = std::vector<std::string>;
using Ctrl = FEngDesktopSharingCtrl;
using Manager = FComSessionPermissionManager;

inline std::string narrowed(const std::wstring& text)
{
    return narrow(text.c_str());
}

// CONTROL is keyed as one client's access to the session, while any other permission is keyed as
// everyone's access to that client. So sharingKey(L"SHAREDESKTOP", 2) names everyone's access to
// client 2. The comparison goes through std::wstring so that it looks at the text and not at the
// pointer.
inline Manager::PermissionKey sharingKey(const wchar_t* permission, int client)
{
    const FGUID& guid = FComSessionEngine::EngineGUID();
    return std::wstring(permission) == L"CONTROL" ? Manager::Key_ClientAccessToSession(guid, permission, client)
                                                  : Manager::Key_EveryoneAccessToClient(guid, permission, client);
}

// Bytes of a recognisable pattern.
inline std::string bytesOf(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The first term repeats every 256 bytes, so i >> 11 shifts the pattern by one for each
        // further 2048 bytes, which makes swapped or misplaced blocks show up. With seed 1 the
        // bytes start 17, 148, 23, the last being 279 & 0xFF. The same size and seed give the same
        // bytes, so a receiver's data can be compared with a fresh call.
        out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 11)) & 0xFF);
    }
    return out;
}

// Lines of whatever a participant's session log, controller and engine report.
class Witness : public FComSessionLogger {
public:
    void writeLogEntry(int32_t, int, int, FGStr<wchar_t> messageKey, uint32_t, FGStr<wchar_t>, FGStr<wchar_t>,
                       FList<FGStr<wchar_t>>, bool) override
    {
        // Only the message key is kept, so a test looks for the bare key; the other arguments of
        // the entry are dropped.
        add(narrow(messageKey.c_str()));
    }
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
    }
    // Counts whole-line matches, so the text must include the id, as in "ViewerRequired 2".
    // Repeated events stay as separate lines and are counted separately.
    size_t count(const std::string& line) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const std::string& l : m_lines) {
            n += l == line ? 1 : 0;
        }
        return n;
    }
    void viewerRequired(Ctrl*, Ctrl::ViewerRequiredArgs& a) { add("ViewerRequired " + std::to_string(a.iClientId)); }
    void viewerObsolete(Ctrl*, Ctrl::ViewerObsoleteArgs& a) { add("ViewerObsolete " + std::to_string(a.iClientId)); }
    void cursor(FComSessionEngine*, FComSessionEngineShowCursorArgs& a)
    {
        add("ShowCursor " + std::to_string(a.clientId));
    }
    void clipboard(FComSessionEngine*, FComSessionEngine::ClipboardTextReceivedArg& a)
    {
        // Takes the lock itself and not through add, because the line and the text must change
        // together and std::mutex can't be locked twice by one thread. Five bytes with client id 2
        // give the line "Clipboard 2 5".
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back("Clipboard " + std::to_string(a.iClientId) + " " + std::to_string(a.data->Size()));
        m_clipboard.assign(reinterpret_cast<const char*>(a.data->Data()), static_cast<size_t>(a.data->Size()));
    }
    // Returns a copy, so the caller can walk through it while further callbacks append.
    Lines lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    std::string lastClipboard() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_clipboard;
    }

private:
    mutable std::mutex m_lock;
    Lines m_lines;
    std::string m_clipboard;
};

struct Participant {
    // Null until the beforeJoin hook in SharingMeeting::add sets it; id, session and manager
    // dereference it unchecked.
    Sharer* sharer = nullptr;
    std::unique_ptr<Ctrl> ctrl;
    // Holds a reference on the same object that witness points to; the plain pointer gives access
    // to the Witness methods and serves as the delegates' target.
    FRef<FComSessionLogger> witnessRef;
    Witness* witness = nullptr;
    int id() const { return sharer->id; }
    FComSession& session() { return *sharer->client->session; }
    Manager& manager()
    {
        // The reference is stored in held so that the manager returned stays referenced after this
        // call; each call fetches the session's current one again.
        held = session().PermissionManager();
        EXPECT_TRUE(held);
        return *held;
    }
    FRef<Manager> held;
    // A BeforeShareControl handler, when the case attaches one.
    std::unique_ptr<ShareJudge> judge;
};

class SharingMeeting {
public:
    explicit SharingMeeting(const RoomOptions& options = RoomOptions()) : room(options)
    {
        room.room.permissions = FRef<Manager>(new FComSessionPermissionManagerKmo(false));
    }
    ~SharingMeeting()
    {
        for (auto& p : members) {
            // Removal is given a new delegate with the same target and method as the one
            // registered in add, so the two lists must be kept in step. The handlers have to go
            // first, since they point at a witness that is released with its participant, before
            // the room.
            p->ctrl->ViewerRequired.remove(
                new FEventDelegate<Witness, Ctrl, Ctrl::ViewerRequiredArgs>(p->witness, &Witness::viewerRequired));
            p->ctrl->ViewerObsolete.remove(
                new FEventDelegate<Witness, Ctrl, Ctrl::ViewerObsoleteArgs>(p->witness, &Witness::viewerObsolete));
            p->sharer->engine->ShowCursor.remove(
                new FEventDelegate<Witness, FComSessionEngine, FComSessionEngineShowCursorArgs>(p->witness,
                                                                                               &Witness::cursor));
            p->sharer->engine->ClipboardTextReceived.remove(
                new FEventDelegate<Witness, FComSessionEngine, FComSessionEngine::ClipboardTextReceivedArg>(
                    p->witness, &Witness::clipboard));
            p->ctrl.reset();
        }
        if (observerClient != nullptr) {
            observer->stop();
            observerClient->session->detachAllServices();
        }
    }

    // A participant with its controller, attached before it joins as the
    // bridge attaches it, so that going online binds the session's manager;
    // the first one is made the meeting's master. prepare runs before the join.
    Participant& add(const std::function<void(Participant&)>& prepare = {})
    {
        auto p = std::make_unique<Participant>();
        Participant* made = p.get();
        // The hook runs inside room.add, when the sharer exists but has not joined. It fills the
        // participant through made, as p is not yet in members.
        room.beforeJoin = [&](Sharer& sharer) {
            made->sharer = &sharer;
            // The suites' default of an own consent does not hold here.
            sharer.engine->SharingConsent(false);
            made->witness = new Witness();
            made->witnessRef = FRef<FComSessionLogger>(made->witness);
            made->session().attachLogger(made->witnessRef);
            made->ctrl = std::make_unique<Ctrl>(FReference<FComSessionEngine>(sharer.engine.get()));
            made->ctrl->attachSession(FReference<FComSession>(&made->session()));
            made->ctrl->ViewerRequired.add(
                new FEventDelegate<Witness, Ctrl, Ctrl::ViewerRequiredArgs>(made->witness, &Witness::viewerRequired));
            made->ctrl->ViewerObsolete.add(
                new FEventDelegate<Witness, Ctrl, Ctrl::ViewerObsoleteArgs>(made->witness, &Witness::viewerObsolete));
            sharer.engine->ShowCursor.add(
                new FEventDelegate<Witness, FComSessionEngine, FComSessionEngineShowCursorArgs>(made->witness,
                                                                                               &Witness::cursor));
            sharer.engine->ClipboardTextReceived.add(
                new FEventDelegate<Witness, FComSessionEngine, FComSessionEngine::ClipboardTextReceivedArg>(
                    made->witness, &Witness::clipboard));
            if (prepare) {
                prepare(*made);
            }
        };
        room.add();
        // The hook captures prepare and made, which are locals of this call, so it must not
        // survive it.
        room.beforeJoin = nullptr;
        if (members.empty()) {
            EXPECT_TRUE(room.room.meetings.setMaster(p->sharer->client->link, true));
        }
        // Only the owning pointer moves; the Participant stays where it is, so references returned
        // by earlier calls remain valid when the vector grows.
        members.push_back(std::move(p));
        Participant& added = *members.back();
        const int master = members.front()->id();
        // Earlier members are checked again too: after the third add, all three must see three
        // clients and the master's permission. The observer is not in members, so participants
        // belong before addObserver.
        for (auto& m : members) {
            EXPECT_TRUE(wait([&] {
                FRef<FComSession::Client> c = m->session().getClient(master);
                return c && c->hasPermission(FComSession::PermissionMaster) &&
                       m->session().Clients().getCount() == static_cast<long>(members.size());
            }));
        }
        return added;
    }

    // A participant with no engine: a plain service on the engine's channel.
    void addObserver()
    {
        MeetingClient& client = room.room.connect();
        room.room.layers[client.link]->useSlots(&room.slots);
        client.session->setTunnelProperties(false, 0, 3000, false, false);
        observer = new RawEngineObserver();
        observer->start();
        client.session->attachService(observer);
        EXPECT_TRUE(room.room.join(client, room.sessionId));
        // Being non-null tells the destructor that there is an observer to stop and detach.
        observerClient = &client;
    }

    // False means the condition did not hold within kWaitMs. Callers here wrap it in EXPECT_TRUE,
    // which records the failure and lets the test go on.
    bool wait(const std::function<bool()>& done) { return room.slots.waitFor(done, kWaitMs); }

    // b shares with its own consent, accepted by the master a; b's desktop
    // is open to control, with a as its controller.
    FRef<FComSessionEngineRemoteStream> controlOf(Participant& a, Participant& b)
    {
        b.ctrl->MySharingActive(true);
        // The request has to reach a's manager before a accepts it; b's local stream is then
        // awaited as the sign that sharing has started.
        EXPECT_TRUE(wait([&] { return a.manager().getRequested(sharingKey(L"SHAREDESKTOP", b.id())); }));
        a.manager().setAccepted(sharingKey(L"SHAREDESKTOP", b.id()), true);
        EXPECT_TRUE(wait([&] { return static_cast<bool>(b.sharer->engine->LocalStream()); }));
        b.ctrl->requestRemoteControlling(b.id(), false, false);
        FList<int> controllers;
        controllers.add(a.id());
        b.ctrl->setRemoteControllingClients(controllers);
        FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
        EXPECT_TRUE(local);
        // Falls back to a default key, so a missing stream is a recorded failure and not a null
        // dereference.
        const FEngineKey streamKey = local ? local->Key() : FEngineKey();
        // Both conditions are read from a's engine, because b's changes reach it only after a
        // delay. The stream returned is a's remote view of b's local one, matched by key.
        EXPECT_TRUE(wait([&] {
            return a.sharer->engine->remoteStream(streamKey) && a.sharer->engine->getClientControlAllowed(a.id(), b.id());
        }));
        return a.sharer->engine->remoteStream(streamKey);
    }

    // Declared first and so destroyed last, after the members that point into it.
    EngineRoom room;
    std::vector<std::unique_ptr<Participant>> members;
    FReference<RawEngineObserver> observer;
    MeetingClient* observerClient = nullptr;
};

}  // namespace FSpace::Testing
