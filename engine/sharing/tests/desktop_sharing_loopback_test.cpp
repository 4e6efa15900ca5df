// Desktop sharing between real clients of the loopback session server, each
// with the product's permission policy, an engine on a scripted desktop and
// a desktop-sharing controller: sharing by permission through the access
// requests, remote input seen on the wire by a raw observer and obeyed by
// the sharer, clipboards both ways, and grants nobody consented to.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComAccessControl.h"
#include "FComSessionPermissionKmo.h"
#include "FEngDesktopSharingCtrl.h"
#include "RawEngineObserver.h"
#include "engine_room.h"
#include "engine_support.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Lines = std::vector<std::string>;
using Ctrl = FEngDesktopSharingCtrl;
using Manager = FComSessionPermissionManager;

std::string narrowed(const std::wstring& text)
{
    return narrow(text.c_str());
}

Manager::PermissionKey key(const wchar_t* permission, int client)
{
    const FGUID& guid = FComSessionEngine::EngineGUID();
    return std::wstring(permission) == L"CONTROL" ? Manager::Key_ClientAccessToSession(guid, permission, client)
                                                  : Manager::Key_EveryoneAccessToClient(guid, permission, client);
}

// Lines of whatever a participant's session log, controller and engine report.
class Witness : public FComSessionLogger {
public:
    void writeLogEntry(int32_t, int, int, FGStr<wchar_t> messageKey, uint32_t, FGStr<wchar_t>, FGStr<wchar_t>,
                       FList<FGStr<wchar_t>>, bool) override
    {
        add(narrow(messageKey.c_str()));
    }
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
    }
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
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back("Clipboard " + std::to_string(a.iClientId) + " " + std::to_string(a.data->Size()));
        m_clipboard.assign(reinterpret_cast<const char*>(a.data->Data()), static_cast<size_t>(a.data->Size()));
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
    Sharer* sharer = nullptr;
    std::unique_ptr<Ctrl> ctrl;
    FRef<FComSessionLogger> witnessRef;
    Witness* witness = nullptr;
    int id() const { return sharer->id; }
    FComSession& session() { return *sharer->client->session; }
    Manager& manager()
    {
        held = session().PermissionManager();
        EXPECT_TRUE(held);
        return *held;
    }
    FRef<Manager> held;
};

class SharingMeeting {
public:
    SharingMeeting()
    {
        room.room.permissions = FRef<Manager>(new FComSessionPermissionManagerKmo(false));
    }
    ~SharingMeeting()
    {
        for (auto& p : members) {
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

    // A participant with its controller, bound as going online binds it;
    // the first one is made the meeting's master.
    Participant& add()
    {
        auto p = std::make_unique<Participant>();
        p->sharer = &room.add();
        // The suites' default of an own consent does not hold here.
        p->sharer->engine->SharingConsent(false);
        p->witness = new Witness();
        p->witnessRef = FRef<FComSessionLogger>(p->witness);
        p->session().attachLogger(p->witnessRef);
        p->ctrl = std::make_unique<Ctrl>(FReference<FComSessionEngine>(p->sharer->engine.get()));
        p->ctrl->attachSession(FReference<FComSession>(&p->session()));
        FComSession::StateType state = p->session().State();
        p->ctrl->onSessionStateChange(&p->session(), state);
        p->ctrl->ViewerRequired.add(
            new FEventDelegate<Witness, Ctrl, Ctrl::ViewerRequiredArgs>(p->witness, &Witness::viewerRequired));
        p->ctrl->ViewerObsolete.add(
            new FEventDelegate<Witness, Ctrl, Ctrl::ViewerObsoleteArgs>(p->witness, &Witness::viewerObsolete));
        p->sharer->engine->ShowCursor.add(
            new FEventDelegate<Witness, FComSessionEngine, FComSessionEngineShowCursorArgs>(p->witness,
                                                                                           &Witness::cursor));
        p->sharer->engine->ClipboardTextReceived.add(
            new FEventDelegate<Witness, FComSessionEngine, FComSessionEngine::ClipboardTextReceivedArg>(
                p->witness, &Witness::clipboard));
        if (members.empty()) {
            EXPECT_TRUE(room.room.meetings.setMaster(p->sharer->client->link, true));
        }
        members.push_back(std::move(p));
        Participant& added = *members.back();
        const int master = members.front()->id();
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
        room.room.layers[client.link]->useChannels(&room.channels);
        room.room.layers[client.link]->useSlots(&room.slots);
        client.session->setTunnelProperties(false, 0, 3000, false, false);
        observer = new RawEngineObserver();
        observer->start();
        client.session->attachService(observer);
        EXPECT_TRUE(room.room.join(client, room.sessionId));
        observerClient = &client;
    }

    bool wait(const std::function<bool()>& done) { return room.slots.waitFor(done, kWaitMs); }

    // b shares with its own consent, accepted by the master a; b's desktop
    // is open to control, with a as its controller.
    FRef<FComSessionEngineRemoteStream> controlOf(Participant& a, Participant& b)
    {
        b.ctrl->MySharingActive(true);
        EXPECT_TRUE(wait([&] { return a.manager().getRequested(key(L"SHAREDESKTOP", b.id())); }));
        a.manager().setAccepted(key(L"SHAREDESKTOP", b.id()), true);
        EXPECT_TRUE(wait([&] { return static_cast<bool>(b.sharer->engine->LocalStream()); }));
        b.ctrl->requestRemoteControlling(b.id(), false, false);
        FList<int> controllers;
        controllers.add(a.id());
        b.ctrl->setRemoteControllingClients(controllers);
        FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
        EXPECT_TRUE(local);
        const FEngineKey streamKey = local ? local->Key() : FEngineKey();
        EXPECT_TRUE(wait([&] {
            return a.sharer->engine->remoteStream(streamKey) && a.sharer->engine->getClientControlAllowed(a.id(), b.id());
        }));
        return a.sharer->engine->remoteStream(streamKey);
    }

    EngineRoom room;
    std::vector<std::unique_ptr<Participant>> members;
    FReference<RawEngineObserver> observer;
    MeetingClient* observerClient = nullptr;
};

Lines inputCalls(ScriptedGrabber& grabber)
{
    Lines out;
    for (const std::string& call : grabber.calls()) {
        if (call.rfind("MouseInput", 0) == 0 || call.rfind("KeyboardInput", 0) == 0 ||
            call.rfind("sendSpecialKeys", 0) == 0 || call == "sendSAS") {
            out.push_back(call);
        }
    }
    return out;
}

std::string bytesOf(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 11)) & 0xFF);
    }
    return out;
}

TEST(DesktopSharingLoopback, TheModeratorSeesAParticipantsDesktopOnceItsUserAccepts)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    FRef<FComAccessControl> requests(new FComAccessControl(b.session().StateMap()));
    struct Pending {
        std::mutex lock;
        std::vector<std::pair<FComSessionStateKey, uint32_t>> entries;
        void changed(FComAccessControl*, FComAccessControl::AccessChangedArg& arg)
        {
            if (arg.iAction == FComAccessControl::ActionPending) {
                std::lock_guard<std::mutex> guard(lock);
                entries.emplace_back(arg.Key, arg.uId);
            }
        }
    } pending;
    requests->AccessChanged.add(
        new FComAccessControl::AccessChangedDelegate<Pending>(&pending, &Pending::changed));

    a.ctrl->requestRemoteSharing(b.id(), false);
    ASSERT_TRUE(meeting.wait([&] {
        std::lock_guard<std::mutex> guard(pending.lock);
        return !pending.entries.empty();
    }));
    // Nothing is shared before the user answers.
    EXPECT_FALSE(b.sharer->engine->LocalStream());
    FComSessionStateKey asked;
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(pending.lock);
        asked = pending.entries.front().first;
        id = pending.entries.front().second;
    }
    b.ctrl->acceptedByLocalUser(asked);
    ASSERT_TRUE(requests->setObjectAccepted(id, false));
    ASSERT_TRUE(meeting.wait([&] { return static_cast<bool>(b.sharer->engine->LocalStream()); }));
    const FEngineKey streamKey = b.sharer->engine->LocalStream()->Key();
    ASSERT_TRUE(meeting.wait([&] { return a.witness->count("ViewerRequired " + std::to_string(b.id())) == 1; }));
    ScriptedGrabber& screen = *b.sharer->engine->lastScriptedGrabber();
    EXPECT_EQ(screen.ColorMode(), FEngineImageColorMode32);
    ASSERT_TRUE(meeting.room.converged(*a.sharer, screen, streamKey));
    EXPECT_EQ(b.witness->count("LOG_DESKTOP_SHARING_ACCEPTED"), 1u);

    FRef<FComSessionEngineRemoteStream> viewed = a.sharer->engine->remoteStream(streamKey);
    ASSERT_TRUE(viewed);
    FRef<FEngineImageRenderer> renderer = viewed->Renderer();
    FWinColor white(255, 255, 255, 0);
    renderer->Surface(FRef<FWinSurface>(new FWinDIBSurface(4, 4, 32, white, true)));
    a.ctrl->requestRemoteSharing(b.id(), true);
    EXPECT_FALSE(renderer->Surface());
    EXPECT_EQ(a.witness->count("ViewerObsolete " + std::to_string(b.id())), 1u);
    ASSERT_TRUE(meeting.wait([&] {
        return !b.sharer->engine->LocalStream() && !a.sharer->engine->remoteStream(streamKey);
    }));
    EXPECT_EQ(b.witness->count("LOG_DESKTOP_SHARING_STOPPED"), 1u);
    requests->AccessChanged.remove(
        new FComAccessControl::AccessChangedDelegate<Pending>(&pending, &Pending::changed));
}

TEST(DesktopSharingLoopback, RemoteInputCrossesAsExactTextsAndIsObeyedOnlyUnderControl)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    meeting.addObserver();
    FRef<FComSessionEngineRemoteStream> stream = meeting.controlOf(a, b);
    ASSERT_TRUE(stream);
    FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
    ScriptedGrabber& grabber = *b.sharer->engine->lastScriptedGrabber();
    const size_t before = meeting.observer->commands().size();
    EXPECT_TRUE(stream->SendMouseInput(10, 20, FComSessionEngineRemoteStream::MouseLeft));
    EXPECT_TRUE(stream->SendMouseInput(10, 20, -120));
    stream->SendKeybInput(65, false, 30, false);
    stream->SendUnicodeInput(252);
    a.ctrl->sendAltTab();
    a.ctrl->sendCtrlEsc();
    a.ctrl->sendCtrlAltDel();
    ASSERT_TRUE(meeting.observer->waitCommands(before + 7, kWaitMs));
    const Lines all = meeting.observer->commands();
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()),
              (Lines{"MI:10:20:1", "MI:10:20:W-120", "KI:65:0:30:0", "KIU:252", "SPECIAL:ALTTAB", "SPECIAL:CTRLESC",
                     "SPECIAL:CTRLALTDEL"}));
    ASSERT_TRUE(meeting.wait([&] { return inputCalls(grabber).size() >= 7; }));
    EXPECT_EQ(inputCalls(grabber),
              (Lines{"MouseInput 10 20 100 0 1", "MouseInput 10 20 000 -120 1", "KeyboardInput 65 30 1 0 0",
                     "KeyboardInput 0 0 1 0 252", "sendSpecialKeys ALTTAB", "sendSpecialKeys CTRLESC", "sendSAS"}));

    // CONTROL withdrawn: cursors only, and the sender knows.
    b.ctrl->setRemoteControllingClients(FList<int>());
    ASSERT_TRUE(meeting.wait([&] { return !a.sharer->engine->getClientControlAllowed(a.id(), b.id()); }));
    const long received = local->CommandsReceived();
    EXPECT_FALSE(stream->SendMouseInput(30, 40, FComSessionEngineRemoteStream::MouseLeft));
    EXPECT_FALSE(stream->SendMouseInput(30, 40, 5));
    stream->SendKeybInput(66, false, 31, false);
    ASSERT_TRUE(meeting.wait([&] { return local->CommandsReceived() >= received + 3; }));
    EXPECT_EQ(inputCalls(grabber).size(), 7u);
    EXPECT_EQ(b.witness->count("ShowCursor " + std::to_string(a.id())), 1u);
}

TEST(DesktopSharingLoopback, ClipboardsCrossBothWaysBetweenSharerAndController)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    FRef<FComSessionEngineRemoteStream> stream = meeting.controlOf(a, b);
    ASSERT_TRUE(stream);
    ScriptedGrabber& grabber = *b.sharer->engine->lastScriptedGrabber();
    ASSERT_TRUE(meeting.wait([&] { return c.sharer->engine->isAnyClientSharingDesktop(); }));

    // Controller to sharer.
    const std::string toSharer = bytesOf(120000, 1);
    stream->sendClipboardData(FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(
        reinterpret_cast<const unsigned char*>(toSharer.data()), static_cast<long>(toSharer.size()))));
    auto clipboardCalls = [&] {
        size_t n = 0;
        for (const std::string& call : grabber.calls()) {
            n += call == "setClipboardData 120000" ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(meeting.wait([&] { return clipboardCalls() == 1; }));
    FRef<TFBinary<unsigned char>> taken = grabber.getClipboardData(grabber.getClipboardVersion());
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken->Data()), static_cast<size_t>(taken->Size())), toSharer);

    // Sharer to controller (and 100000 bytes, an exact multiple of the part size).
    for (const size_t size : {size_t(120000), size_t(100000)}) {
        SCOPED_TRACE(size);
        const std::string toController = bytesOf(size, 2 + static_cast<unsigned>(size));
        grabber.setLocalClipboard(std::vector<unsigned char>(toController.begin(), toController.end()));
        const std::string line = "Clipboard " + std::to_string(b.id()) + " " + std::to_string(size);
        ASSERT_TRUE(meeting.wait([&] { return a.witness->count(line) == 1; }));
        EXPECT_EQ(a.witness->lastClipboard(), toController);
    }
    // Nothing came back to the sharer, and the viewer without control took nothing.
    EXPECT_EQ(clipboardCalls(), 1u);
    EXPECT_EQ(b.witness->count("Clipboard " + std::to_string(a.id()) + " 120000"), 0u);
    EXPECT_EQ(c.witness->count("Clipboard " + std::to_string(b.id()) + " 120000"), 0u);

    // One acknowledgement per receiver and transfer; every part slot cleared on the server.
    const int session = meeting.room.sessionId;
    ASSERT_TRUE(meeting.wait([&] {
        for (const auto& slot : meeting.room.slots.table(session)) {
            if (narrowed(slot.name).find("CLIPBOARDBINARY,") != std::string::npos) {
                return false;
            }
        }
        return true;
    }));
    size_t acksOfA = 0;
    size_t acksOfB = 0;
    for (const auto& r : meeting.room.slots.relayed(session)) {
        if (narrowed(r.slot.name).find("CLIPBOARDBINARY::ACK") != std::string::npos && r.slot.binaryLength > 0) {
            acksOfA += r.writerId == a.id() ? 1 : 0;
            acksOfB += r.writerId == b.id() ? 1 : 0;
        }
    }
    EXPECT_EQ(acksOfB, 1u);
    EXPECT_EQ(acksOfA, 2u);
}

TEST(DesktopSharingLoopback, GrantsNobodyConsentedToAreWithdrawnEverywhere)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    // Any participant can write b's grants; c does, with no handler at b.
    c.manager().setAccepted(key(L"SHAREDESKTOP", b.id()), true);
    c.manager().setAccepted(key(L"ACCESS", b.id()), true);
    c.manager().setAccepted(key(L"CONTROL", c.id()), true);
    for (Participant* p : {&a, &b, &c}) {
        EXPECT_TRUE(meeting.wait([&] {
            return !p->manager().getAcceptedOrActive(key(L"SHAREDESKTOP", b.id())) &&
                   !p->manager().getAcceptedOrActive(key(L"ACCESS", b.id())) &&
                   p->manager().getAccepted(key(L"CONTROL", c.id()));
        })) << p->id();
    }
    EXPECT_FALSE(b.sharer->engine->LocalStream());
    EXPECT_FALSE(b.sharer->engine->getClientControlAllowed(c.id(), 0));
}

}  // namespace
