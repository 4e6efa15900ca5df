// Desktop sharing's threads racing each other between real clients:
// permission events on the receiving threads while the users' threads issue
// the request operations and the special keys, and clipboard transfers
// started back to back while the parts of another one arrive; the first
// is an exact multiple of the part size.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop_sharing_meeting.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

TEST(DesktopSharingThreads, RequestsAndKeysRaceThePermissionEvents)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    FRef<FComSessionEngineRemoteStream> stream = meeting.controlOf(a, b);
    ASSERT_TRUE(stream);
    std::atomic<bool> stop{false};
    // a's user: keys and requests about b's desktop.
    std::thread moderator([&] {
        for (int i = 0; i < 60 && !stop.load(); ++i) {
            a.ctrl->sendAltTab();
            a.ctrl->requestRemoteControlling(b.id(), i % 2 == 0, false);
            a.ctrl->sendCtrlEsc();
            FList<int> ids;
            ids.add(a.id());
            a.ctrl->setRemoteControllingClients(ids);
            a.ctrl->sendCtrlAltDel();
            a.ctrl->MySharingActiveOrRequested();
        }
    });
    // b's user: its own sharing and desktop, on and off.
    std::thread sharer([&] {
        for (int i = 0; i < 60 && !stop.load(); ++i) {
            b.ctrl->MySharingActive(i % 3 != 0);
            b.ctrl->requestRemoteControlling(b.id(), i % 2 != 0, false);
            b.ctrl->applyPermissionsAndContext();
        }
    });
    moderator.join();
    sharer.join();
    // Settled: b shares, under a's control, and a's keys reach b.
    b.ctrl->MySharingActive(true);
    a.manager().setAccepted(sharingKey(L"SHAREDESKTOP", b.id()), true);
    b.ctrl->requestRemoteControlling(b.id(), false, false);
    FList<int> ids;
    ids.add(a.id());
    b.ctrl->setRemoteControllingClients(ids);
    ASSERT_TRUE(meeting.wait([&] {
        FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
        FRef<FComSessionEngineRemoteStream> target = local ? a.sharer->engine->remoteStream(local->Key())
                                                           : FRef<FComSessionEngineRemoteStream>();
        return target && a.sharer->engine->getClientControlAllowed(a.id(), b.id());
    }));
    FRef<FComSessionEngineStream> local = b.sharer->engine->LocalStream();
    ASSERT_TRUE(local);
    const long before = local->CommandsReceived();
    // The stream announced last may be an earlier one of b's: aim at the live one.
    a.sharer->engine->remoteStream(local->Key())->SendAltTab();
    ASSERT_TRUE(meeting.wait([&] { return local->CommandsReceived() > before; }));
    EXPECT_TRUE(b.sharer->engine->LocalStream());
    EXPECT_TRUE(b.ctrl->MySharingActive());
}

TEST(DesktopSharingThreads, TransfersBackToBackWhileAnotherArrives)
{
    SharingMeeting meeting;
    Participant& a = meeting.add();
    Participant& b = meeting.add();
    FRef<FComSessionEngineRemoteStream> stream = meeting.controlOf(a, b);
    ASSERT_TRUE(stream);
    ScriptedGrabber& grabber = *b.sharer->engine->lastScriptedGrabber();
    const std::string first = bytesOf(150000, 1);
    const std::string second = bytesOf(90000, 2);
    const std::string third = bytesOf(2000000, 3);
    auto binary = [](const std::string& bytes) {
        return FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>(
            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size())));
    };
    // b's clipboard goes out first (a change replaced before b's compressor
    // looked would never be sent); a's two start while its parts arrive.
    grabber.setLocalClipboard(std::vector<unsigned char>(third.begin(), third.end()));
    ASSERT_TRUE(meeting.wait([&] {
        for (const auto& r : meeting.room.slots.relayed(meeting.room.sessionId)) {
            if (r.writerId == b.id() && narrowed(r.slot.name).find(",2000000,") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    std::thread user([&] {
        stream->sendClipboardData(binary(first));
        stream->sendClipboardData(binary(second));
    });
    user.join();
    const std::string line = "Clipboard " + std::to_string(b.id()) + " 2000000";
    ASSERT_TRUE(meeting.wait([&] { return a.witness->count(line) == 1; }));
    EXPECT_EQ(a.witness->lastClipboard(), third);
    // Both of a's transfers reach b, in order.
    ASSERT_TRUE(meeting.wait([&] {
        size_t n = 0;
        for (const std::string& call : grabber.calls()) {
            n += call.rfind("setClipboardData", 0) == 0 ? 1 : 0;
        }
        return n == 2;
    }));
    Lines calls;
    for (const std::string& call : grabber.calls()) {
        if (call.rfind("setClipboardData", 0) == 0) {
            calls.push_back(call);
        }
    }
    EXPECT_EQ(calls, (Lines{"setClipboardData 150000", "setClipboardData 90000"}));
    FRef<TFBinary<unsigned char>> last = grabber.getClipboardData(grabber.getClipboardVersion());
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->Data()), static_cast<size_t>(last->Size())), second);
}

}  // namespace
