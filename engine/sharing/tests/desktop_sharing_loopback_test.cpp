// Desktop sharing between real clients of the loopback session server, each
// with the product's permission policy, an engine on a scripted desktop and
// a desktop-sharing controller: sharing by permission through the access
// requests, remote input seen on the wire by a raw observer and obeyed by
// the sharer, clipboards both ways, and grants nobody consented to.

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FComAccessControl.h"
#include "FComSessionStateMap.h"
#include "FEngineConferenceDecompressor.h"
#include "desktop_sharing_meeting.h"

using namespace FSpace;
using namespace FSpace::Testing;
using namespace FSpace::Server;

namespace {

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

// A clipboard part slot ("ENGINEDATA::CLIPBOARDBINARY," and its header) under
// owner's id, as a peer may write it.
LoopbackSessionSlots::Slot clipboardPart(int owner, const std::string& header, const std::string& bytes)
{
    LoopbackSessionSlots::Slot slot;
    slot.clientId = owner;
    const std::string name = "{a438add2-063c-4d3f-9daa-afb7f0595cd3}:ENGINEDATA::CLIPBOARDBINARY," + header;
    slot.name = std::wstring(name.begin(), name.end());
    slot.dataType = LoopbackSessionSlots::Binary;
    slot.binaryLength = static_cast<int>(bytes.size());
    slot.content = bytes;
    return slot;
}

// The accepted state of a permission key as a participant's state map
// stores it on the server.
LoopbackSessionSlots::Slot acceptedSlot(const Manager::PermissionKey& key)
{
    const FComSessionStateKey stateKey = key.StateKey();
    LoopbackSessionSlots::Slot slot;
    slot.clientId = stateKey.Second();
    slot.name = FComSessionManagerStateMap::slotName(stateKey, Manager::StateAccepted).c_str();
    slot.dataType = LoopbackSessionSlots::Bool;
    slot.boolValue = true;
    return slot;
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
    // Told by the send thread once the picture is out, which may come after the viewer has it.
    EXPECT_TRUE(meeting.wait([&] { return b.witness->count("LOG_DESKTOP_SHARING_ACCEPTED") == 1; }));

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

void remoteInputCrosses(const RoomOptions& options)
{
    SharingMeeting meeting(options);
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    meeting.addObserver();
    if (options.relay) {
        ASSERT_EQ(b.sharer->client->liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
    }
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

TEST(DesktopSharingLoopback, RemoteInputCrossesAsExactTextsAndIsObeyedOnlyUnderControl)
{
    remoteInputCrosses(RoomOptions());
}

void clipboardsCross(const RoomOptions& options)
{
    SharingMeeting meeting(options);
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    if (options.relay) {
        ASSERT_EQ(b.sharer->client->liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
    }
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

    // Every part slot is cleared, by its receiver, never by the viewer
    // without control; one acknowledgement per receiver and transfer.
    const int session = meeting.room.sessionId;
    auto unclearedParts = [&] {
        std::vector<std::string> left;
        const auto clears = meeting.room.slots.cleared(session);
        for (const auto& r : meeting.room.slots.relayed(session)) {
            const std::string name = narrowed(r.slot.name);
            if (name.find("CLIPBOARDBINARY,") == std::string::npos) {
                continue;
            }
            const int receiver = r.writerId == a.id() ? b.id() : a.id();
            bool cleared = false;
            for (const auto& c : clears) {
                cleared = cleared || (c.writerId == receiver && c.clientId == r.slot.clientId && c.name == r.slot.name);
            }
            if (!cleared) {
                left.push_back(name);
            }
        }
        return left;
    };
    ASSERT_TRUE(meeting.wait([&] { return unclearedParts().empty(); }));
    for (const auto& clear : meeting.room.slots.cleared(session)) {
        EXPECT_NE(clear.writerId, c.id()) << narrowed(clear.name);
    }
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

TEST(DesktopSharingLoopback, ClipboardsCrossBothWaysBetweenSharerAndController) { clipboardsCross(RoomOptions()); }

// The master's settings at the first join; the joiner's user consents or not.
struct FirstJoinCase {
    const char* name;
    bool controlAll, controlMasters;
    bool consents;
    bool masterControls, joinerControls;
};

class FirstJoin : public ::testing::TestWithParam<FirstJoinCase> {};

TEST_P(FirstJoin, TheJoinerSharesAndIsControlledAsTheMastersSettingsSayIfItConsents)
{
    const FirstJoinCase& c = GetParam();
    SharingMeeting meeting;
    Participant& a = meeting.add();
    auto& policy = dynamic_cast<FComSessionPermissionManagerKmo&>(a.manager());
    const std::pair<const wchar_t*, bool> settings[] = {
        {L"SETTING_DESKTOPSHARING_AUTOSHARE_FIRSTCLIENT", true},
        {L"SETTING_DESKTOPSHARING_AUTOSHARE_MASTER", false},
        {L"SETTING_DESKTOPSHARING_AUTOCONTROL_ALL", c.controlAll},
        {L"SETTING_DESKTOPSHARING_AUTOCONTROL_MASTER", c.controlMasters},
        {L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMCLIENT", true},
        {L"SETTING_DESKTOPSHARING_CONTROL_NOCONFIRMATION_FROMCLIENT", true},
    };
    for (const auto& [name, on] : settings) {
        FMStr<wchar_t> text;
        text.append(name, static_cast<long>(std::wcslen(name)));
        policy.setSettingBool(text, 0, on);
    }
    policy.applyValues();
    ASSERT_TRUE(policy.bindableDesktopSharing_AutoShare_FirstClient()->Value());
    ASSERT_EQ(policy.bindableDesktopSharing_AutoControl_All()->Value(), c.controlAll);
    ASSERT_EQ(policy.bindableDesktopSharing_AutoControl_Master()->Value(), c.controlMasters);
    ASSERT_TRUE(policy.bindableDesktopSharing_Control_NoConfirmation_FromClient()->Value());
    // The joiner's user decides through a handler attached before it joins.
    Participant& b = meeting.add([&](Participant& p) {
        if (c.consents) {
            p.judge = std::make_unique<ShareJudge>(*p.sharer->engine);
        }
    });
    // The master made its grants as b joined, before b could share: its
    // own view of them is complete once b shares.
    if (c.consents) {
        ASSERT_TRUE(meeting.wait([&] { return static_cast<bool>(b.sharer->engine->LocalStream()); }));
        ASSERT_TRUE(meeting.wait([&] {
            return a.witness->count("ViewerRequired " + std::to_string(b.id())) == 1 &&
                   (!c.masterControls || a.sharer->engine->getClientControlAllowed(a.id(), b.id())) &&
                   (!c.joinerControls || a.sharer->engine->getClientControlAllowed(b.id(), b.id()));
        }));
        EXPECT_EQ(a.sharer->engine->getClientControlAllowed(a.id(), b.id()), c.masterControls);
        EXPECT_EQ(a.sharer->engine->getClientControlAllowed(b.id(), b.id()), c.joinerControls);
        const FEngineKey streamKey = b.sharer->engine->LocalStream()->Key();
        EXPECT_TRUE(meeting.room.converged(*a.sharer, *b.sharer->engine->lastScriptedGrabber(), streamKey));
        // Its picture went out: now the sharing reads as accepted.
        EXPECT_TRUE(meeting.wait([&] { return b.witness->count("LOG_DESKTOP_SHARING_ACCEPTED") == 1; }));
    } else {
        // Granted by the master, withdrawn by the joiner: the master sees it
        // end, and with no picture sent nobody reads that it was accepted.
        ASSERT_TRUE(meeting.wait([&] {
            return !a.manager().getAcceptedOrActive(sharingKey(L"SHAREDESKTOP", b.id())) &&
                   !a.manager().getAcceptedOrActive(sharingKey(L"ACCESS", b.id()));
        }));
        EXPECT_FALSE(b.sharer->engine->LocalStream());
        EXPECT_EQ(b.witness->count("LOG_DESKTOP_SHARING_ACCEPTED"), 0u);
        EXPECT_EQ(a.witness->count("LOG_DESKTOP_SHARING_ACCEPTED"), 0u);
    }
}

const FirstJoinCase kFirstJoins[] = {
    {"SharesWithoutControl", false, false, true, false, false},
    {"SharesUnderEveryonesControl", true, false, true, true, true},
    {"SharesUnderTheMastersControl", false, true, true, true, false},
    {"SharesUnderBoth", true, true, true, true, true},
    {"WithoutConsentSharesNothing", true, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Settings, FirstJoin, ::testing::ValuesIn(kFirstJoins),
                         [](const ::testing::TestParamInfo<FirstJoinCase>& info) { return info.param.name; });

TEST(DesktopSharingLoopback, PartHeadersOutOfBoundsAndFloodsOfDuplicatesFromAPeer)
{
    // Unencrypted, so that the server can write values of its own.
    RoomOptions options;
    options.encrypted = false;
    SharingMeeting meeting(options);
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    ASSERT_TRUE(meeting.controlOf(a, b));
    // Written on the server as b's, as a peer may write anything, and said
    // of on the engine channel as b's engine would.
    auto part = [&](const std::string& header, const std::string& bytes) {
        const std::string name = "ENGINEDATA::CLIPBOARDBINARY," + header;
        EXPECT_TRUE(proveBinarySlot(*b.sharer, a.id(), std::wstring(name.begin(), name.end()), bytes));
        EXPECT_TRUE(meeting.room.slots.writeAs(b.sharer->client->link, clipboardPart(b.id(), header, bytes)));
    };
    for (const char* header : {"7,-1,50000,0", "7,1099511627776,50000,0", "7,10,0,0", "7,100000,50000,2147483647"}) {
        part(header, std::string(10, 'x'));
    }
    const std::string bytes = bytesOf(120000, 9);
    for (int i = 0; i < 500; ++i) {
        part("5,120000,50000," + std::to_string(i % 2), bytes.substr(static_cast<size_t>(i % 2) * 50000, 50000));
    }
    part("5,120000,50000,2", bytes.substr(100000));
    const std::string line = "Clipboard " + std::to_string(b.id()) + " 120000";
    ASSERT_TRUE(meeting.wait([&] { return a.witness->count(line) == 1; }));
    EXPECT_EQ(a.witness->lastClipboard(), bytes);
    // The refused parts were cleared by a; nothing else arrived.
    ASSERT_TRUE(meeting.wait([&] {
        size_t refused = 0;
        for (const auto& clear : meeting.room.slots.cleared(meeting.room.sessionId)) {
            refused += clear.writerId == a.id() && narrowed(clear.name).find("CLIPBOARDBINARY,7,") != std::string::npos;
        }
        return refused == 4;
    }));
    EXPECT_EQ(a.witness->count(line), 1u);
}

TEST(DesktopSharingLoopback, ClipboardPartsFromAnyoneButTheControlledSharerAreLeftAlone)
{
    // Unencrypted, so that the server can write values of its own.
    RoomOptions options;
    options.encrypted = false;
    SharingMeeting meeting(options);
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    ASSERT_TRUE(meeting.controlOf(a, b));
    ScriptedGrabber& grabber = *b.sharer->engine->lastScriptedGrabber();
    // c, with no right, writes whole one-part transfers under its own id
    // and under the controller's.
    for (const int owner : {c.id(), a.id()}) {
        ASSERT_TRUE(meeting.room.slots.writeAs(c.sharer->client->link, clipboardPart(owner, "3,5,50000,0", "rogue")));
    }
    // The sharer's own transfer comes after them on every link.
    const std::string bytes = bytesOf(60000, 4);
    grabber.setLocalClipboard(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(meeting.wait([&] { return a.witness->count("Clipboard " + std::to_string(b.id()) + " 60000") == 1; }));
    EXPECT_EQ(a.witness->lastClipboard(), bytes);
    for (Participant* p : {&a, &b}) {
        for (const int owner : {a.id(), c.id()}) {
            EXPECT_EQ(p->witness->count("Clipboard " + std::to_string(owner) + " 5"), 0u) << p->id() << " " << owner;
        }
    }
    for (const std::string& call : grabber.calls()) {
        EXPECT_NE(call.rfind("setClipboardData", 0), 0u) << call;
    }
    // Nobody cleared what was not its to take.
    for (const auto& clear : meeting.room.slots.cleared(meeting.room.sessionId)) {
        EXPECT_EQ(narrowed(clear.name).find(",3,5,50000,0"), std::string::npos) << clear.writerId;
    }
}

TEST(DesktopSharingLoopback, APartOfANewTransferCostsItsOwnBytesNotTheDeclaredTotal)
{
    // Unencrypted, so that the server can write values of its own.
    RoomOptions options;
    options.encrypted = false;
    SharingMeeting meeting(options);
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    ASSERT_TRUE(meeting.controlOf(a, b));
    // Written as the sharer's: one byte each, every one a new transfer of
    // the largest total a header may declare, its last part.
    std::string last;
    for (int id = 10; id < 30; ++id) {
        const std::string header = std::to_string(id) + ",67108864,1048576,63";
        last = "ENGINEDATA::CLIPBOARDBINARY," + header;
        ASSERT_TRUE(proveBinarySlot(*b.sharer, a.id(), std::wstring(last.begin(), last.end()), "x"));
        ASSERT_TRUE(meeting.room.slots.writeAs(b.sharer->client->link, clipboardPart(b.id(), header, "x")));
    }
    // Each part is cleared once taken: the last one's clear says all were.
    ASSERT_TRUE(meeting.wait([&] {
        for (const auto& clear : meeting.room.slots.cleared(meeting.room.sessionId)) {
            if (clear.writerId == a.id() && narrowed(clear.name).find(last) != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(a.sharer->engine->IncomingClipboardBytes(), 1);
    EXPECT_EQ(a.witness->count("Clipboard " + std::to_string(b.id()) + " 67108864"), 0u);
}

TEST(DesktopSharingLoopback, GrantsNobodyConsentedToAreWithdrawnEverywhere)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    // Any participant can write b's grants; c does, with no handler at b.
    c.manager().setAccepted(sharingKey(L"SHAREDESKTOP", b.id()), true);
    c.manager().setAccepted(sharingKey(L"ACCESS", b.id()), true);
    c.manager().setAccepted(sharingKey(L"CONTROL", c.id()), true);
    for (Participant* p : {&a, &b, &c}) {
        EXPECT_TRUE(meeting.wait([&] {
            return !p->manager().getAcceptedOrActive(sharingKey(L"SHAREDESKTOP", b.id())) &&
                   !p->manager().getAcceptedOrActive(sharingKey(L"ACCESS", b.id())) &&
                   p->manager().getAccepted(sharingKey(L"CONTROL", c.id()));
        })) << p->id();
    }
    EXPECT_FALSE(b.sharer->engine->LocalStream());
    EXPECT_FALSE(b.sharer->engine->getClientControlAllowed(c.id(), 0));
}

TEST(DesktopSharingLoopback, AControlGrantAParticipantWritesForItselfIsWithdrawnAndNotObeyed)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    // b consents to control by a; c views the same stream.
    FRef<FComSessionEngineRemoteStream> byA = meeting.controlOf(a, b);
    ASSERT_TRUE(byA);
    FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
    ASSERT_TRUE(meeting.wait([&] { return static_cast<bool>(c.sharer->engine->remoteStream(local->Key())); }));
    FRef<FComSessionEngineRemoteStream> byC = c.sharer->engine->remoteStream(local->Key());
    ScriptedGrabber& grabber = *b.sharer->engine->lastScriptedGrabber();

    c.manager().setAccepted(sharingKey(L"CONTROL", c.id()), true);
    for (Participant* p : {&a, &b, &c}) {
        EXPECT_TRUE(meeting.wait([&] {
            return !p->manager().getAcceptedOrActive(sharingKey(L"CONTROL", c.id())) &&
                   p->manager().getAccepted(sharingKey(L"CONTROL", a.id()));
        })) << p->id();
    }
    EXPECT_FALSE(b.sharer->engine->getClientControlAllowed(c.id(), 0));
    EXPECT_TRUE(b.sharer->engine->getClientControlAllowed(a.id(), 0));

    // Whatever c sends is at most a cursor; what a sends is still obeyed.
    const long received = local->CommandsReceived();
    byC->SendMouseInput(401, 402, FComSessionEngineRemoteStream::MouseLeft);
    byC->SendKeybInput(65, false, 30, false);
    byC->SendUnicodeInput('r');
    ASSERT_TRUE(meeting.wait([&] { return local->CommandsReceived() >= received + 3; }));
    EXPECT_EQ(inputCalls(grabber), Lines());
    EXPECT_TRUE(byA->SendMouseInput(10, 20, FComSessionEngineRemoteStream::MouseLeft));
    ASSERT_TRUE(meeting.wait([&] { return inputCalls(grabber).size() == 1; }));
    EXPECT_EQ(inputCalls(grabber), Lines{"MouseInput 10 20 100 0 1"});
}

TEST(DesktopSharingLoopback, GrantsTheServerWritesWithNoHandlerAreRefusedAndWithdrawnEverywhere)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    // Written on the server as the observer's, so that every participant
    // hears them, none of them made them and b has no handler to ask.
    meeting.addObserver();
    auto inject = [&](const std::vector<Manager::PermissionKey>& keys) {
        for (const Manager::PermissionKey& key : keys) {
            ASSERT_TRUE(meeting.room.slots.writeAs(meeting.observerClient->link, acceptedSlot(key)));
        }
    };
    // The controller's grant comes last to each client, so once it is seen
    // there, b's grants were seen too: they are withdrawn, not yet to come.
    auto withdrawnEverywhere = [&](const Participant& controller, bool sharing) {
        for (Participant* p : {&a, &b, &c}) {
            EXPECT_TRUE(meeting.wait([&] {
                return p->manager().getAccepted(sharingKey(L"CONTROL", controller.id())) &&
                       !p->manager().getAcceptedOrActive(sharingKey(L"ACCESS", b.id())) &&
                       p->manager().getAcceptedOrActive(sharingKey(L"SHAREDESKTOP", b.id())) == sharing;
            })) << p->id();
        }
    };

    // b's desktop and its control, and c's control: no stream anywhere.
    inject({sharingKey(L"SHAREDESKTOP", b.id()), sharingKey(L"ACCESS", b.id()), sharingKey(L"CONTROL", c.id())});
    withdrawnEverywhere(c, false);
    EXPECT_FALSE(b.sharer->engine->LocalStream());
    EXPECT_FALSE(b.sharer->engine->getClientControlAllowed(c.id(), 0));
    // A viewer the grant opened is closed again as it ends.
    for (Participant* p : {&a, &c}) {
        EXPECT_TRUE(meeting.wait([&] {
            return p->witness->count("ViewerObsolete " + std::to_string(b.id())) ==
                   p->witness->count("ViewerRequired " + std::to_string(b.id()));
        })) << p->id();
        EXPECT_EQ(p->sharer->engine->RemoteStreams().getCount(), 0) << p->id();
    }

    // b shares with its own consent, a views it; control of it and a's
    // control are then written for it: nothing a sends is obeyed.
    b.ctrl->MySharingActive(true);
    ASSERT_TRUE(meeting.wait([&] { return a.manager().getRequested(sharingKey(L"SHAREDESKTOP", b.id())); }));
    a.manager().setAccepted(sharingKey(L"SHAREDESKTOP", b.id()), true);
    ASSERT_TRUE(meeting.wait([&] { return static_cast<bool>(b.sharer->engine->LocalStream()); }));
    FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
    ASSERT_TRUE(meeting.wait([&] { return static_cast<bool>(a.sharer->engine->remoteStream(local->Key())); }));
    FRef<FComSessionEngineRemoteStream> stream = a.sharer->engine->remoteStream(local->Key());
    inject({sharingKey(L"ACCESS", b.id()), sharingKey(L"CONTROL", a.id())});
    withdrawnEverywhere(a, true);
    EXPECT_FALSE(b.sharer->engine->getClientControlAllowed(a.id(), 0));
    EXPECT_FALSE(a.sharer->engine->getClientControlAllowed(a.id(), b.id()));
    ScriptedGrabber& grabber = *b.sharer->engine->lastScriptedGrabber();
    const long received = local->CommandsReceived();
    // The special keys go first: the channel keeps the order, so they have
    // arrived (if sent at all) once the pointer and key commands have.
    a.ctrl->sendAltTab();
    a.ctrl->sendCtrlAltDel();
    EXPECT_FALSE(stream->SendMouseInput(10, 20, FComSessionEngineRemoteStream::MouseLeft));
    EXPECT_FALSE(stream->SendMouseInput(10, 20, 0));
    stream->SendKeybInput(65, false, 30, false);
    ASSERT_TRUE(meeting.wait([&] { return local->CommandsReceived() >= received + 3; }));
    EXPECT_EQ(inputCalls(grabber), Lines());
    EXPECT_GE(b.witness->count("ShowCursor " + std::to_string(a.id())), 1u);
    EXPECT_TRUE(b.sharer->engine->LocalStream());
}


// What one participant's engine believes of the others: the streams it
// shows and what it drew of the sharer's, whether others record, the
// clipboards it took, and who may control its own desktop.
Lines beliefsOf(Participant& p, Participant& sharer, int hostile, const FEngineKey& shared, EngineEvents& events)
{
    Lines out;
    TestSessionEngine& engine = *p.sharer->engine;
    const auto streams = engine.RemoteStreams();
    for (long i = 0; i < streams.getCount(); ++i) {
        const FEngineKey k = streams[i]->GetKey();
        if (k.iClientId != hostile) {
            out.push_back("stream " + EngineEvents::keyText(k));
        }
        if (auto* conference = dynamic_cast<FEngineConferenceDecompressor*>(streams[i]->Decompressor().get());
            conference != nullptr && k == shared) {
            // The sharer's own side slots may still come in: what is held only
            // tells whether anything is.
            out.push_back(std::string("holds ") + (conference->heldSlots() > 0 ? "some" : "none") + ", refused " +
                          std::to_string(conference->refusedSlots()));
        }
    }
    if (OffscreenRenderer* renderer = engine.rendererFor(shared)) {
        uint64_t sum = 1469598103934665603ULL;
        for (const uint32_t pixel : renderer->picture()) {
            sum = (sum ^ pixel) * 1099511628211ULL;
        }
        out.push_back("picture " + std::to_string(sum));
        out.push_back("cursor " + std::to_string(renderer->MousePos().x) + " " + std::to_string(renderer->MousePos().y));
        out.push_back("thumbnails " + std::to_string(renderer->calls("PutMonitorThumbnail")));
    }
    for (const std::string& line : events.lines()) {
        if (line.rfind("recording", 0) == 0) {
            out.push_back(line);
        }
    }
    for (const std::string& line : p.witness->lines()) {
        if (line.rfind("Clipboard", 0) == 0) {
            out.push_back(line);
        }
    }
    if (&p == &sharer) {
        for (const std::string& call : engine.lastScriptedGrabber()->calls()) {
            if (call.rfind("setClipboardData", 0) == 0) {
                out.push_back(call);
            }
        }
        out.push_back(std::string("control by hostile ") + (engine.getClientControlAllowed(hostile, 0) ? "1" : "0"));
    }
    return out;
}

// A third participant writes, under the sharer's id, every slot family the
// engines read: none changes what the sharer or its controller believe. A
// slot's writer id is its writer's own claim; only the engine channel tells
// who sent what.
TEST(DesktopSharingLoopback, SlotsAThirdParticipantWritesUnderAnothersIdChangeNoBelief)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    ASSERT_TRUE(meeting.controlOf(a, b));
    const FEngineKey key = b.sharer->engine->LocalStream()->Key();
    ScriptedGrabber& screen = *b.sharer->engine->lastScriptedGrabber();
    ASSERT_TRUE(meeting.room.converged(*a.sharer, screen, key));
    ASSERT_TRUE(meeting.wait([&] { return static_cast<bool>(c.sharer->engine->remoteStream(key)); }));
    EngineEvents eventsOfA(*a.sharer->engine);
    EngineEvents eventsOfB(*b.sharer->engine);
    auto beliefs = [&] {
        Lines all = beliefsOf(a, b, c.id(), key, eventsOfA);
        for (const std::string& line : beliefsOf(b, b, c.id(), key, eventsOfB)) {
            all.push_back("b: " + line);
        }
        return all;
    };
    const Lines before = beliefs();

    using Bytes = std::string;
    auto framed = [&](int32_t type, const FEngineKey& k, const Bytes& payload) {
        return headerBytes(static_cast<int32_t>(payload.size()), k, type) + payload;
    };
    Bytes position(8, '\0');
    position[0] = 77;
    position[4] = 55;
    struct Forgery {
        const char* family;
        std::function<void()> write;
    };
    auto asB = [&](const std::wstring& name, const Bytes& bytes) {
        EngineSlot slot(FComSessionSlotKey(name.c_str(), b.id()));
        slot.setBinary(TFBinary<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                               static_cast<long>(bytes.size())),
                       EngineSlot::TypeBinary);
        EXPECT_TRUE(c.sharer->engine->setServiceSlot(slot));
    };
    const std::vector<Forgery> forgeries = {
        {"permissions", [&] { c.manager().setAccepted(sharingKey(L"CONTROL", c.id()), true); }},
        {"image block", [&] { asB(L"ENGINEDATA::IMG:0:0:1", framed(3, key, Bytes(300, 'j'))); }},
        {"picture counter", [&] { asB(L"ENGINEDATA::IMGCOUNTER", framed(3, key, Bytes(4, '\x7f'))); }},
        {"cursor", [&] { asB(L"ENGINEDATA::CURSORPOS", framed(3, key, position)); }},
        {"thumbnail", [&] { asB(L"ENGINEDATA::MONITORTHUMB", framed(3, key, Bytes("\x10\0\0\0", 4) + Bytes(60, 't'))); }},
        {"clipboard", [&] { asB(L"ENGINEDATA::CLIPBOARDBINARY,3,5,50000,0", "rogue"); }},
        {"recording",
         [&] {
             EngineSlot slot(FComSessionSlotKey(L"RECORDING", b.id()));
             slot = true;
             EXPECT_TRUE(c.sharer->engine->setServiceSlot(slot));
         }},
        {"slots cleared", [&] { EXPECT_TRUE(c.sharer->engine->clearServiceSlot(FComSessionSlotKey(L"ENGINEDATA::*", b.id()))); }},
        {"stream end", [&] { asB(L"CURRENTSTREAM", framed(FComSessionEngineDataHeader::StreamRemoved, key, "")); }},
        {"stream start",
         [&] {
             asB(L"CURRENTSTREAM", framed(FComSessionEngineDataHeader::StreamStarted,
                                          FEngineKey(b.id(), 1, key.iInstanceId + 1000), ""));
         }},
    };
    int sentinel = 0;
    for (const Forgery& forgery : forgeries) {
        SCOPED_TRACE(forgery.family);
        forgery.write();
        // c's own stream announcement follows on its link: once both have it,
        // they have read the forgery.
        const FEngineKey mark(c.id(), 1, 700 + ++sentinel);
        c.sharer->engine->updateStreamSlot(mark, false, FEngineDataHeader::SuggestedViewModeDefault);
        for (Participant* p : {&a, &b}) {
            ASSERT_TRUE(meeting.wait([&] { return static_cast<bool>(p->sharer->engine->remoteStream(mark)); }))
                << p->id();
        }
        EXPECT_EQ(beliefs(), before);
    }
    // The forged grant is withdrawn; the sharer still shares and its real
    // end still ends its stream.
    EXPECT_TRUE(meeting.wait([&] { return !a.manager().getAcceptedOrActive(sharingKey(L"CONTROL", c.id())); }));
    for (int i = 0; i < 20; ++i) {
        screen.step();
    }
    ASSERT_TRUE(meeting.room.converged(*a.sharer, screen, key));
    b.sharer->engine->removeStream();
    EXPECT_TRUE(meeting.wait([&] { return !a.sharer->engine->remoteStream(key); }));
}

}  // namespace

namespace {

// On the relay, whose bytes any participant can write in another's name, b
// obeys no input in the name of a, its one accepted controller; a's own
// input, which our engine sends through the server while on a relay, still
// works.
TEST(DesktopSharingLoopback, InputInTheControllersNameFromTheRelayIsNotObeyed)
{
    SharingMeeting meeting(onTheRelay(false));
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    Participant& c = meeting.add();
    FRef<FComSessionEngineRemoteStream> byA = meeting.controlOf(a, b);
    ASSERT_TRUE(byA);
    FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
    ScriptedGrabber& grabber = *b.sharer->engine->lastScriptedGrabber();
    ASSERT_EQ(b.sharer->client->liveTunnel->getConnType(), FComSessionTunnel::ConnTunnel);
    EXPECT_FALSE(b.sharer->engine->getClientControlAllowed(c.id(), 0));
    const std::string text = "MI:401:402:1";
    FComSessionEngineDataHeader header;
    header.key = local->Key();
    header.iType = FComSessionEngineDataHeader::Command;
    injectOnTheRelay(meeting.room, *b.sharer, a.id(), header, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
    ASSERT_TRUE(meeting.wait([&] { return droppedUnproven(*b.sharer, a.id()); }));
    EXPECT_TRUE(byA->SendMouseInput(10, 20, FComSessionEngineRemoteStream::MouseLeft));
    ASSERT_TRUE(meeting.wait([&] { return !inputCalls(grabber).empty(); }));
    EXPECT_EQ(inputCalls(grabber), (Lines{"MouseInput 10 20 100 0 1"}));
}

// Control, clipboards and the proofs both rest on work in a meeting whose
// tunnel is a relay, as when the server forwards it.
TEST(DesktopSharingLoopback, RemoteInputCrossesAsExactTextsAndIsObeyedOnlyUnderControlOnTheRelay)
{
    remoteInputCrosses(onTheRelay());
}

TEST(DesktopSharingLoopback, ClipboardsCrossBothWaysBetweenSharerAndControllerOnTheRelay)
{
    clipboardsCross(onTheRelay());
}

}  // namespace
