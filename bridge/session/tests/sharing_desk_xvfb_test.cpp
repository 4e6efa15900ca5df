// Desktop sharing end to end on real clients of a loopback meeting: each
// client runs the desktop-sharing facade on its session; the sharer's
// engine grabs a private Xvfb with openbox and xev. Local consent decides
// whether a grant shares; the viewer's clicks and keys reach xev on the
// sharer's display in order; the stop key pressed there ends the control;
// the viewer's monitor thumbnail follows a switch to the sharer's other
// monitor.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

// The session headers first: Xlib defines None and Bool.
#include "FOCSession.h"
#include "FOCSettings.h"
#include "LogCapture.h"
#include "LoopbackSessionChannels.h"
#include "TestMainLoop.h"
#include "bridge_test_kit.h"
#include "policy_clients_support.h"
#include "engine_room_common.h"
#include "FOCDesktopSharing.h"
#include "FOCRemoteStreamCanvas.h"
#include "FOCApplicationFilter.h"
#include "FOCThumbnail.h"
#include "FX11StopKey.h"
#include "X11SharingDesktop.h"
#include "XClients.h"
#include "XvfbSession.h"
#include "osx_renderer.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace FSpace::Testing {
namespace {

// The renderer's messages drawn into a viewer's canvas.
class CanvasSink : public FRemoteStreamSink {
public:
    void initializeDisplaySize(double width, double height) override { canvas.initializeSize(width, height); }
    void putFrameData(FRef<TFBinary<unsigned char>> data, const quartz::rect& position) override
    {
        canvas.putFrameData(data.get(), position);
    }
    void mouseVisible(bool visible) override { canvas.mouseVisible(visible); }
    void mousePosition(double x, double y) override { canvas.mousePosition(x, y); }
    void cursorData(FRef<TFBinary<unsigned char>> pixels, double width, double height, double hotSpotX,
                    double hotSpotY) override
    {
        canvas.cursorData(pixels.get(), width, height, hotSpotX, hotSpotY);
    }
    void repaint(const quartz::rect& rect) override { canvas.repaint(rect); }
    void receivedMonitorThumb(FRef<TFBinary<unsigned char>> thumbnail) override
    {
        std::lock_guard<std::mutex> guard(m_thumbLock);
        m_thumb = thumbnail;
        ++m_thumbs;
    }
    bool isEqual(const FRemoteStreamSink* other) const override { return other == this; }

    // The last monitor-thumbnail message and how many came (its version).
    std::pair<FRef<TFBinary<unsigned char>>, int64_t> lastThumb() const
    {
        std::lock_guard<std::mutex> guard(m_thumbLock);
        return {m_thumb, m_thumbs};
    }

    FOCRemoteStreamCanvas canvas;

private:
    mutable std::mutex m_thumbLock;
    FRef<TFBinary<unsigned char>> m_thumb;
    int64_t m_thumbs = 0;
};

// What one facade told its delegate; each new stream draws into the canvas.
class DeskDelegate : public FOCDesktopSharingDelegate {
public:
    ~DeskDelegate() override { detach(); }
    void detach()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const RemoteStream& stream : m_streams) {
            if (auto* renderer = dynamic_cast<osx_renderer*>(stream->Renderer().get())) {
                renderer->remove_objc_remote_stream(&sink);
            }
        }
        m_streams.clear();
    }
    void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing&, const RemoteStream& stream) override
    {
        if (auto* renderer = dynamic_cast<osx_renderer*>(stream->Renderer().get())) {
            renderer->set_objc_remote_stream(&sink);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_streams.push_back(stream);
        m_lines.push_back("added " + std::to_string(stream->GetKey().iClientId));
    }
    void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing&, const RemoteStream& stream) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back("removed " + std::to_string(stream->GetKey().iClientId));
    }
    void desktopSharingObject_viewerRequiredForClient(FOCDesktopSharing&, const std::shared_ptr<FOCClient>&) override {}
    void desktopSharingObject_viewerObsoleteForClient(FOCDesktopSharing&, const std::shared_ptr<FOCClient>&) override {}
    void desktopSharingObject_showCursorAt_forClient_trigger(FOCDesktopSharing&, int, int,
                                                             const std::shared_ptr<FOCClient>&, int) override
    {
    }
    void displayReconfiguratonForDesktopSharingObject(FOCDesktopSharing&) override {}
    void desktopSharingObject_elevationRequestFailedWithError(FOCDesktopSharing&, int error) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back("elevation failed " + std::to_string(error));
    }

    RemoteStream stream() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_streams.empty() ? RemoteStream() : m_streams.back();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

    CanvasSink sink;

private:
    mutable std::mutex m_lock;
    std::vector<RemoteStream> m_streams;
    std::vector<std::string> m_lines;
};

class SharingDesk : public PolicyClientsTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.start(layout)) << xvfb.logs();
        desktop = std::make_unique<X11SharingDesktop>(xvfb.display());
        // Engine pictures and commands travel on data channels.
        LoopbackSessionMeetings::JoinScript script;
        script.maxSendBuffer = 1 << 20;
        script.useDirect = false;
        room.meetings.setJoinScript(script);
        channels.setGrant(1 << 20);
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
    }
    void TearDown() override
    {
        flushes.stop();
        for (auto& facade : facades) {
            facade->stop();
        }
        for (auto& delegate : delegates) {
            delegate->detach();
        }
        facades.clear();
        xev.stop();
        if (typist != nullptr) {
            XCloseDisplay(typist);
        }
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
        PolicyClientsTest::TearDown();
        desktop.reset();
    }

    // Joins the clients; the first is the moderator and shares the Xvfb
    // desktop, the others have no desktop. Every facade starts at once.
    void enter(const std::vector<Way>& ways)
    {
        join(ways);
        ASSERT_FALSE(HasFailure());
        for (size_t i = 0; i < members.size(); ++i) {
            // The moderator shares without asking anybody.
            policy(i).bindableDesktopSharing_NoConfirmation_FromMaster()->setValue(true);
            room.layers[members[i]->link]->useChannels(&channels);
            flushes.noteLink(ids[i], members[i]->link);
            FOCDesktopSharingOptions options;
            options.core = FReference<FComSession>(members[i]->session);
            options.settings = settings;
            options.timing.readyWaitMs = 100;
            facades.push_back(FOCDesktopSharing::objectWithSession_applicationFilter(
                std::make_shared<FOCSession>(), i == 0 ? desktop->filter() : nullptr, options));
            delegates.push_back(std::make_shared<DeskDelegate>());
            facades[i]->setDelegate(delegates[i]);
            facades[i]->start();
            // The clients are online before their facades start: the state
            // change that binds the controller to the permission manager is
            // replayed.
            FComSession::StateType state = members[i]->session->State();
            facades[i]->control().onSessionStateChange(members[i]->session.get(), state);
        }
    }

    // xev focused on the sharer's display; its client area's root origin.
    void startXev()
    {
        ASSERT_TRUE(xev.start(xvfb, {"-geometry", "400x300+200+150", "-event", "keyboard", "-event", "button",
                                     "-event", "focus"}));
        const auto focus = xev.waitFor("FocusIn", std::nullopt, 30000);
        ASSERT_TRUE(focus) << xvfb.logs();
        typist = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(typist, nullptr);
        Window child = 0;
        XTranslateCoordinates(typist, focus->window, DefaultRootWindow(typist), 0, 0, &originX, &originY, &child);
        std::shared_ptr<FOCApplicationFilter> filter = desktop->filter();
        filter->windowElements()->updateWindowsAndLastChangedTag(nullptr);
        ASSERT_TRUE(wait(0, [&] { return filter->keyboardClickAllowedAtFrontWindow(); }));
    }

    void typeOnSharer(KeySym key)
    {
        XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, key), True, CurrentTime);
        XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, key), False, CurrentTime);
        XSync(typist, False);
    }

    // The viewer's canvas equals xwd's capture of the sharer's screen (RGB),
    // once the picture has settled; the count of differing pixels.
    long canvasDiffers(DeskDelegate& viewer)
    {
        if (!xvfb.screenshot()) {
            return -1;
        }
        const FOCRemoteStreamCanvas::Picture picture = viewer.sink.canvas.picture();
        if (picture.width != xvfb.width() || picture.height != xvfb.height()) {
            return -2;
        }
        long differing = 0;
        int minX = picture.width, minY = picture.height, maxX = -1, maxY = -1;
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                if ((picture.at(x, y) & 0xFFFFFFu) != xvfb.pixel(x, y)) {
                    if (differing == 0) {
                        firstDifference = std::to_string(x) + "," + std::to_string(y) + ": canvas " +
                                          std::to_string(picture.at(x, y)) + " screen " +
                                          std::to_string(xvfb.pixel(x, y));
                    }
                    ++differing;
                    minX = std::min(minX, x);
                    minY = std::min(minY, y);
                    maxX = std::max(maxX, x);
                    maxY = std::max(maxY, y);
                }
            }
        }
        if (differing != 0) {
            firstDifference += " within (" + std::to_string(minX) + "," + std::to_string(minY) + ")-(" +
                               std::to_string(maxX) + "," + std::to_string(maxY) + ")";
        }
        return differing;
    }
    bool converges(DeskDelegate& viewer, long& differing)
    {
        return wait(0, [&] {
            differing = canvasDiffers(viewer);
            return differing == 0;
        });
    }

    std::string firstDifference;

    std::optional<XevEvent> nextPress(const std::string& type)
    {
        return xev.waitFor([&](const XevEvent& e) { return e.type == type; }, 20000);
    }

    ScopedTestMainLoop mainLoop;
    XvfbSession::Layout layout = XvfbSession::Layout::Single;
    XvfbSession xvfb;
    std::unique_ptr<X11SharingDesktop> desktop;
    LoopbackSessionChannels channels{room.meetings};
    // The server's notices that a slot group reached every member.
    FlushNotices flushes{room.meetings, slots};
    FRef<FOCSettings> settings;
    std::vector<std::shared_ptr<FOCDesktopSharing>> facades;
    std::vector<std::shared_ptr<DeskDelegate>> delegates;
    XevWatcher xev;
    Display* typist = nullptr;
    int originX = 0;
    int originY = 0;
};

TEST_F(SharingDesk, AGrantWithoutTheSharersConsentMakesNoStream)
{
    enter({Way::Tcp, Way::Tcp});
    ASSERT_FALSE(HasFailure());
    LogCapture log;
    // Another participant writes the participant's sharing grant; nobody
    // at the participant's desk agreed.
    policy(0).setAccepted(FComSessionPermissionManager::Key_EveryoneAccessToClient(
                              FComSessionEngine::EngineGUID(), L"SHAREDESKTOP", ids[1]),
                          true);
    ASSERT_TRUE(wait(1, [&] { return facades[1]->isSharing(ids[1]); }));
    fence(L"AFTER_GRANT");
    EXPECT_FALSE(facades[1]->control().localStream());
    EXPECT_FALSE(facades[1]->sharingConsent());
    EXPECT_TRUE(delegates[0]->lines().empty());
}

TEST_F(SharingDesk, TheViewersInputReachesXevUntilTheStopKeyEndsControl)
{
    enter({Way::Tcp, Way::Http});
    ASSERT_FALSE(HasFailure());
    startXev();
    ASSERT_FALSE(HasFailure());
    // The moderator shares its desktop: its own choice.
    LogCapture log;
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); }))
        << "the viewer got no stream; sharer sharing " << facades[0]->isSharing(ids[0]) << " consent "
        << facades[0]->sharingConsent() << " stream " << bool(facades[0]->control().localStream()) << log.text();
    FRef<FComSessionEngineRemoteStream> stream = delegates[1]->stream();
    EXPECT_EQ(stream->GetKey().iClientId, ids[0]);

    // The sharer gives the viewer control.
    facades[0]->setRemoteControlling_desktopSharingClient(ids[1], ids[0]);
    ASSERT_TRUE(wait(1, [&] { return facades[1]->haveRemoteControl() && stream->IsMouseInputAllowed(); }));
    ASSERT_TRUE(wait(0, [&] { return facades[0]->stopKey() != nullptr && facades[0]->stopKey()->grabbed(); }));

    // The controller asks once for the sharer's elevation state: input
    // needs no rights here. Credentials sent anyway are refused at once and
    // never logged.
    {
        LogCapture elevationLog;
        facades[1]->updateRemoteControlledClientStatus(ids[0]);
        ASSERT_TRUE(wait(1, [&] { return facades[1]->elevatedClients()[ids[0]] == 1; }));
        EXPECT_FALSE(facades[1]->remoteClientElevationRequired());
        facades[1]->requestRemoteClientElevationAsUser_withPassword("admin", "s3cr3t-word");
        ASSERT_TRUE(wait(1, [&] {
            const auto lines = delegates[1]->lines();
            return std::find(lines.begin(), lines.end(), "elevation failed 3") != lines.end();
        })) << elevationLog.text();
        EXPECT_FALSE(elevationLog.contains("s3cr3t-word"));
    }

    const int x = originX + 120;
    const int y = originY + 140;
    using B = FComSessionEngineRemoteStream::MouseButton;
    EXPECT_TRUE(stream->SendMouseInput(x, y, B::MouseLeft));
    stream->SendMouseInput(x, y, static_cast<B>(0));
    auto press = nextPress("ButtonPress");
    ASSERT_TRUE(press);
    EXPECT_EQ(press->button, 1);
    EXPECT_EQ(press->rootX, x);
    EXPECT_EQ(press->rootY, y);
    stream->SendMouseInput(x, y, static_cast<B>(B::MouseLeft | B::MouseDoubleClick));
    stream->SendMouseInput(x, y, static_cast<B>(0));
    press = nextPress("ButtonPress");
    ASSERT_TRUE(press);
    EXPECT_EQ(press->button, 1);
    stream->SendMouseInput(x, y, 120);
    press = nextPress("ButtonPress");
    ASSERT_TRUE(press);
    EXPECT_EQ(press->button, 4);

    // "aé€", F5, Delete, Ctrl+C. Characters outside the keyboard map share
    // one remapped key on the sharer: xev names a press by the map it reads
    // when it prints, so each such character is awaited before the next.
    // The euro sign has no legacy keysym on this map: its Unicode keysym.
    const std::pair<unsigned short, const char*> characters[] = {{0x61, "a"}, {0xE9, "eacute"}, {0x20AC, "U20AC"}};
    for (const auto& [c, keysym] : characters) {
        stream->SendUnicodeInput(c);
        const auto key = nextPress("KeyPress");
        ASSERT_TRUE(key) << keysym;
        EXPECT_EQ(key->keysym, keysym);
    }
    stream->SendKeybInput(116, false, 0, false);
    stream->SendKeybInput(116, true, 0, false);
    stream->SendKeybInput(46, false, 0, true);
    stream->SendKeybInput(46, true, 0, true);
    stream->SendKeybInput(17, false, 0, false);
    stream->SendKeybInput(67, false, 0, false);
    stream->SendKeybInput(67, true, 0, false);
    stream->SendKeybInput(17, true, 0, false);
    for (const char* keysym : {"F5", "Delete", "Control_L", "c"}) {
        const auto key = nextPress("KeyPress");
        ASSERT_TRUE(key) << keysym;
        EXPECT_EQ(key->keysym, keysym);
    }

    // Control must be up again on the sharer, or F11 comes with it and is
    // not the stop key.
    ASSERT_TRUE(xev.waitFor([](const XevEvent& e) { return e.type == "KeyRelease" && e.keysym == "Control_L"; },
                            20000));

    // F11 on the sharer's own keyboard ends the control.
    typeOnSharer(XK_F11);
    ASSERT_TRUE(wait(0, [&] { return facades[0]->stopKey()->presses() == 1; }));
    ASSERT_TRUE(wait(1, [&] { return !facades[1]->haveRemoteControl(); }))
        << "controlled " << facades[0]->isRemoteControlled() << " consent " << facades[0]->controlConsent();
    ASSERT_TRUE(wait(0, [&] { return !facades[0]->stopKey()->grabbed(); }));
    EXPECT_FALSE(facades[0]->controlConsent());
    EXPECT_FALSE(stream->SendMouseInput(x, y, B::MouseRight));
    stream->SendKeybInput(65, false, 0, false);
    stream->SendKeybInput(65, true, 0, false);
    // F11 reaches xev again, and nothing of the viewer's came before it.
    typeOnSharer(XK_F11);
    const auto next = xev.waitFor(
        [](const XevEvent& e) { return e.type == "KeyPress" || e.type == "ButtonPress"; }, 20000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, "KeyPress");
    EXPECT_EQ(next->keysym, "F11");
}

struct PictureCase {
    const char* name;
    ExtendedRoom::Way viewerWay;
};

class SharingDeskPicture : public SharingDesk, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(SharingDeskPicture, InMode32TheViewersCanvasEqualsTheSharersScreenOnceChangesStop)
{
    enter({Way::Tcp, GetParam().viewerWay});
    ASSERT_FALSE(HasFailure());
    // A scrolling terminal and a logo that moves.
    ChildProcess xterm;
    ChildProcess xlogo;
    ASSERT_TRUE(xvfb.spawn(xterm, {"xterm", "-geometry", "80x24+40+60", "-e", "sh", "-c",
                                   "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; sleep 600"}));
    ASSERT_TRUE(xvfb.spawn(xlogo, {"xlogo", "-geometry", "200x200+900+300"}));
    const unsigned long logo = xvfb.waitForClient("xlogo");
    ASSERT_NE(logo, 0ul);
    facades[0]->selectColorMode(32);
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); })) << "the viewer got no stream";

    long differing = -1;
    EXPECT_TRUE(converges(*delegates[1], differing)) << "first picture: " << differing << " " << firstDifference;
    Display* mover = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(mover, nullptr);
    for (int step = 0; step < 12; ++step) {
        XMoveWindow(mover, logo, 700 + step * 37, 250 + step * 19);
        XSync(mover, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    XCloseDisplay(mover);
    EXPECT_TRUE(converges(*delegates[1], differing)) << "after the moves: " << differing << " " << firstDifference;
    xterm.stop();
    xlogo.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, SharingDeskPicture,
                         ::testing::Values(PictureCase{"Tcp", ExtendedRoom::Way::Tcp},
                                           PictureCase{"Http", ExtendedRoom::Way::Http}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace FSpace::Testing

namespace FSpace::Testing {
namespace {

// The sharer's two monitors side by side (KMO-L, id 1, and KMO-R, id 2),
// each covered by a window of its own colour.
class SharingDeskMonitors : public SharingDesk {
protected:
    SharingDeskMonitors() { layout = XvfbSession::Layout::TwoMonitors; }
};

// How far the picture's inner pixels (a tenth of each side left out) are
// from colour 0xRRGGBB, per channel at most.
int innerDistance(const FRef<FWinDIBSurface>& picture, uint32_t colour)
{
    int worst = 0;
    const int w = picture->Width();
    const int h = picture->Height();
    for (int y = h / 10; y < h - h / 10; ++y) {
        for (int x = w / 10; x < w - w / 10; ++x) {
            TFEncColorRgba<unsigned char> c{};
            picture->getPixel(x, y, c);
            worst = std::max({worst, std::abs(c.r - static_cast<int>(colour >> 16 & 0xFF)),
                              std::abs(c.g - static_cast<int>(colour >> 8 & 0xFF)),
                              std::abs(c.b - static_cast<int>(colour & 0xFF))});
        }
    }
    return worst;
}

TEST_F(SharingDeskMonitors, TheViewersThumbnailListsBothMonitorsAndFollowsASwitch)
{
    enter({Way::Tcp, Way::Http});
    ASSERT_FALSE(HasFailure());
    ChildProcess windows;
    ASSERT_TRUE(xvfb.spawn(windows,
                           {KMO_XWINDOW, "--window", "Left", "--geometry", "1920x1080+0+0", "--override", "--color",
                            "CC2010", "--window", "Right", "--geometry", "1920x1080+1920+0", "--override", "--color",
                            "1040D0"},
                           true));
    std::string ready;
    ASSERT_TRUE(windows.readLine(ready, 60000) && ready.rfind("ready", 0) == 0) << ready;
    const std::map<int32_t, uint32_t> colours = {{1, 0xCC2010u}, {2, 0x1040D0u}};

    LogCapture log;
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); })) << "the viewer got no stream" << log.text();
    // Switching the sharer's monitor is the controller's.
    facades[0]->setRemoteControlling_desktopSharingClient(ids[1], ids[0]);
    ASSERT_TRUE(wait(1, [&] { return facades[1]->haveRemoteControl(); }));

    // The viewer's thumbnail takes each new message, as the monitor
    // selection's refresh does.
    FOCThumbnail thumbnail;
    auto refresh = [&] {
        const auto [bytes, version] = delegates[1]->sink.lastThumb();
        if (bytes && version != thumbnail.versionTag()) {
            thumbnail.loadRemoteThumb(bytes, version);
        }
    };
    ASSERT_TRUE(kmo_bridge_test::waitUntil([&] {
        refresh();
        return thumbnail.createMonitorList().size() == 3;
    })) << log.text();
    std::vector<int32_t> listed;
    for (const FOCMonitor& m : thumbnail.createMonitorList()) {
        listed.push_back(static_cast<int32_t>(m.displayID()));
    }
    EXPECT_EQ(listed, (std::vector<int32_t>{1, 2, 0}));
    const int32_t before = thumbnail.getActiveMonitorId();
    ASSERT_NE(before, -1);

    // Each monitor in turn: the one not shown first.
    for (const int32_t target : before == 2 ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{2, 1}) {
        SCOPED_TRACE(target);
        thumbnail.waitForActiveMonitorId(static_cast<uint32_t>(target));
        EXPECT_EQ(thumbnail.getActiveMonitorId(), target) << "awaited";
        EXPECT_FALSE(thumbnail.getImageWithSize(FOCSize{240, 150})) << "no picture while awaited";
        // The bridge's monitor choice is the moderator's; the controller's
        // stream asks the sharer the same way.
        delegates[1]->stream()->setMonitorId(target);
        ASSERT_TRUE(kmo_bridge_test::waitUntil([&] {
            refresh();
            const auto active = thumbnail.createActiveMonitorList();
            return active.size() == 1 && static_cast<int32_t>(active[0].displayID()) == target;
        })) << log.text();
        EXPECT_EQ(thumbnail.getActiveMonitorId(), target);
        const FRef<FWinDIBSurface> picture = thumbnail.getImageWithSize(FOCSize{240, 150});
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->Width(), 240);
        EXPECT_EQ(picture->Height(), 150);
        EXPECT_LE(innerDistance(picture, colours.at(target)), 3);
    }
    windows.stop();
}

}  // namespace
}  // namespace FSpace::Testing
