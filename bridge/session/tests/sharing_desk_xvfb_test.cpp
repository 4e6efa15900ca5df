// Desktop sharing end to end on real clients of a loopback meeting: each
// client runs the desktop-sharing facade on its session; the sharer's
// engine grabs a private Xvfb with openbox and xev. Local consent decides
// whether a grant shares; the viewer's clicks and keys reach xev on the
// sharer's display in order; the stop key pressed there ends the control;
// the viewer's monitor thumbnail follows a switch to the sharer's other
// monitor. The viewers' canvases equal the sharer's screen over TCP and
// HTTP, with and without client-to-client encryption; text copied on either
// side reaches the other's clipboard.
//
// CI runs one row of each picture case per axis; the whole table runs with
//   KMO_SHARING_DESK_FULL_MATRIX=1 build/asan/bridge/session/session_sharing_desk_xvfb_test

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <thread>
#include <mutex>
#include <ostream>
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
#include "FxMonitorController.h"
#include "X11SharingDesktop.h"
#include "XClients.h"
#include "XvfbSession.h"
#include "osx_grabber_input.h"
#include "osx_renderer.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace FSpace::Testing {
namespace {

// A viewer's canvas that also keeps the sharer's monitor messages.
class DeskCanvas : public FOCRemoteStreamCanvas {
public:
    void remoteStream_receivedMonitorThumb(FOCEngineRemoteStream&, const Buffer& thumbnail) override
    {
        std::lock_guard<std::mutex> guard(m_thumbLock);
        m_thumb = thumbnail;
        ++m_thumbs;
    }
    // The last monitor-thumbnail message and how many came (its version).
    std::pair<Buffer, int64_t> lastThumb() const
    {
        std::lock_guard<std::mutex> guard(m_thumbLock);
        return {m_thumb, m_thumbs};
    }

private:
    mutable std::mutex m_thumbLock;
    Buffer m_thumb;
    int64_t m_thumbs = 0;
};

// What one facade told its delegate; each new stream object draws into the
// canvas, as the user interface's viewer does.
class DeskDelegate : public FOCDesktopSharingDelegate {
public:
    ~DeskDelegate() override { detach(); }
    // Drops the stream objects: the last reference leaves the renderer.
    void detach()
    {
        std::vector<RemoteStream> streams;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            streams.swap(m_streams);
        }
    }
    void desktopSharingObject_remoteStreamAdded(FOCDesktopSharing&, const RemoteStream& stream) override
    {
        stream->setRenderingDelegate(canvas);
        std::lock_guard<std::mutex> guard(m_lock);
        m_streams.push_back(stream);
        m_lines.push_back("added " + std::to_string(stream->remoteStream()->GetKey().iClientId));
    }
    void desktopSharingObject_remoteStreamRemoved(FOCDesktopSharing&, const RemoteStream& stream) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back("removed " + std::to_string(stream->remoteStream()->GetKey().iClientId));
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

    // The newest stream object and its engine stream.
    RemoteStream viewer() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_streams.empty() ? RemoteStream() : m_streams.back();
    }
    FRef<FComSessionEngineRemoteStream> stream() const
    {
        const RemoteStream newest = viewer();
        return newest ? newest->remoteStream() : FRef<FComSessionEngineRemoteStream>();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

    const std::shared_ptr<DeskCanvas> canvas = std::make_shared<DeskCanvas>();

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
        delegates.clear();
        xev.stop();
        osx_grabber_input::setTiming({});
        if (typist != nullptr) {
            XCloseDisplay(typist);
        }
        for (auto& layer : room.layers) {
            layer->useChannels(nullptr);
        }
        PolicyClientsTest::TearDown();
        desktop.reset();
        viewerDesktop.reset();
    }

    // Joins the clients; the first is the moderator and shares the Xvfb
    // desktop, the second has the viewer's desktop when one was started,
    // the others have none. Every facade starts at once. Without
    // encryption the server offers semi-encryption, so pictures travel
    // between the clients unencrypted.
    void enter(const std::vector<Way>& ways, bool encrypted = true)
    {
        if (!encrypted) {
            serverCapabilities = "kmo.server.semiencryption=true;";
        }
        join(ways);
        ASSERT_FALSE(HasFailure());
        for (size_t i = 0; i < members.size(); ++i) {
            ASSERT_EQ(members[i]->session->UseClient2ClientEncryption(), encrypted) << i;
            startFacade(i);
        }
    }

    // One more viewer joins after the others. Its facade starts before it
    // connects, as the client's does, so that the slot table the server
    // sends a joiner reaches its engine.
    void enterLate(Way way)
    {
        joinLate(way, [&](ExtendedMember& m) {
            room.layers[m.link]->useChannels(&channels);
            makeFacade(FReference<FComSession>(m.session), nullptr);
            facades.back()->start();
        });
        ASSERT_FALSE(HasFailure());
        flushes.noteLink(ids.back(), members.back()->link);
        // The table the server sent the joiner is complete: flushed. Sent
        // after the link is noted, so that a group that ended in between is
        // flushed too.
        room.meetings.notify(members.back()->link, 10);
    }

    void makeFacade(const FReference<FComSession>& core, const std::shared_ptr<FOCApplicationFilter>& filter)
    {
        FOCDesktopSharingOptions options;
        options.core = core;
        options.settings = settings;
        options.timing.readyWaitMs = 100;
        facades.push_back(
            FOCDesktopSharing::objectWithSession_applicationFilter(std::make_shared<FOCSession>(), filter, options));
        delegates.push_back(std::make_shared<DeskDelegate>());
        facades.back()->setDelegate(delegates.back());
    }

    void startFacade(size_t i)
    {
        // The moderator shares without asking anybody. Set as the session
        // setting: every policy pass reads the flag back from it, so a flag
        // set on the policy alone can be undone before the grabber starts.
        static const wchar_t kNoConfirmation[] = L"SETTING_DESKTOPSHARING_NOCONFIRMATION_FROMMASTER";
        FMStr<wchar_t> name;
        name.append(kNoConfirmation, static_cast<long>(std::size(kNoConfirmation) - 1));
        policy(i).setSettingBool(name, 0, true);
        policy(i).applyValues();
        ASSERT_TRUE(policy(i).bindableDesktopSharing_NoConfirmation_FromMaster()->Value());
        room.layers[members[i]->link]->useChannels(&channels);
        flushes.noteLink(ids[i], members[i]->link);
        makeFacade(FReference<FComSession>(members[i]->session),
                   i == 0 ? desktop->filter() : (i == 1 && viewerDesktop ? viewerDesktop->filter() : nullptr));
        facades[i]->start();
        // The clients are online before their facades start: the state
        // change that binds the controller to the permission manager is
        // replayed.
        FComSession::StateType state = members[i]->session->State();
        facades[i]->control().onSessionStateChange(members[i]->session.get(), state);
    }

    // The viewer's own X session, for the clipboard (before enter).
    void startViewerDesktop()
    {
        ASSERT_TRUE(viewerX.start(XvfbSession::Layout::Single)) << viewerX.logs();
        viewerDesktop = std::make_unique<X11SharingDesktop>(viewerX.display());
    }

    // xev focused on the sharer's display; its client area's root origin.
    // Its "button" mask is presses only; "mouse" adds the releases. No
    // local user holds a button here: the grabber made after this waits for
    // the server to take each button as long as a loaded machine may keep
    // openbox from replaying its click-to-focus grab.
    void startXev()
    {
        osx_grabber_input::Timing timing;
        timing.buttonTaken = std::chrono::milliseconds(60000);
        osx_grabber_input::setTiming(timing);
        ASSERT_TRUE(xev.start(xvfb, {"-geometry", "400x300+200+150", "-event", "keyboard", "-event", "button",
                                     "-event", "mouse", "-event", "focus"}));
        const auto focus = xev.waitFor("FocusIn", std::nullopt, 30000);
        ASSERT_TRUE(focus) << xvfb.logs();
        typist = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(typist, nullptr);
        // A key's press and release are two commands: on a loaded machine
        // the release may come after the server's repeat delay, and the
        // repeats would reach xev as presses of their own.
        XAutoRepeatOff(typist);
        XSync(typist, False);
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
    // or of its area from (left, top) of the canvas's size, once the picture
    // has settled; the count of differing pixels (negative: no capture, or
    // another size than expected).
    long canvasDiffers(DeskDelegate& viewer, int left = 0, int top = 0, int width = 0, int height = 0)
    {
        width = width == 0 ? xvfb.width() : width;
        height = height == 0 ? xvfb.height() : height;
        if (!xvfb.screenshot()) {
            return -1;
        }
        const FOCRemoteStreamCanvas::Picture picture = viewer.canvas->picture();
        if (picture.width != width || picture.height != height) {
            firstDifference = "canvas " + std::to_string(picture.width) + "x" + std::to_string(picture.height);
            return -2;
        }
        long differing = 0;
        int minX = picture.width, minY = picture.height, maxX = -1, maxY = -1;
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                const unsigned screen = xvfb.pixel(left + x, top + y);
                if ((picture.at(x, y) & 0xFFFFFFu) != screen) {
                    if (differing == 0) {
                        firstDifference = std::to_string(x) + "," + std::to_string(y) + ": canvas " +
                                          std::to_string(picture.at(x, y)) + " screen " + std::to_string(screen);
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
    bool converges(DeskDelegate& viewer, long& differing, int left = 0, int top = 0, int width = 0, int height = 0)
    {
        return wait(0, [&] {
            differing = canvasDiffers(viewer, left, top, width, height);
            return differing == 0;
        });
    }

    // xlogo at geometry on the sharer's display; its window, 0 when it
    // did not appear.
    unsigned long startLogo(ChildProcess& child, const std::string& geometry)
    {
        if (!xvfb.spawn(child, {"xlogo", "-geometry", geometry})) {
            return 0;
        }
        return xvfb.waitForClient("xlogo");
    }
    // Scripted changes: the window moves by (dx, dy) from (x, y) a step at a
    // time, a step every 30 ms.
    void moveThrough(unsigned long window, int steps, int x, int y, int dx, int dy)
    {
        Display* mover = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(mover, nullptr);
        for (int step = 0; step < steps; ++step) {
            XMoveWindow(mover, window, x + step * dx, y + step * dy);
            XSync(mover, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        XCloseDisplay(mover);
    }

    std::string firstDifference;

    // The viewer's first stream arrives. One that did not come within the
    // wait is awaited once more, so that a failure tells a slow pipeline (it
    // came later) from a lost announcement (it never came), with where the
    // sharer's stream stood and the log.
    ::testing::AssertionResult streamArrives(size_t viewer, const LogCapture& log)
    {
        const auto start = std::chrono::steady_clock::now();
        auto elapsedMs = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        };
        auto arrived = [&] { return bool(delegates[viewer]->stream()); };
        if (wait(viewer, arrived)) {
            // How long the stream took, in the XML report (--gtest_output=xml).
            RecordProperty("first_stream_ms_viewer_" + std::to_string(viewer), std::to_string(elapsedMs()));
            return ::testing::AssertionSuccess();
        }
        const bool late = wait(viewer, arrived);
        const auto ms = elapsedMs();
        FReference<FComSessionEngine> sharer = facades[0]->control().engine();
        FReference<FComSessionEngine> viewing = facades[viewer]->control().engine();
        return ::testing::AssertionFailure()
               << "viewer " << viewer << " got no stream within the wait; " << (late ? "it came after " : "none after ")
               << ms << " ms; sharer sharing " << facades[0]->isSharing(ids[0]) << " consent "
               << facades[0]->sharingConsent() << " control stream " << bool(facades[0]->control().localStream())
               << " engine stream " << bool(sharer->LocalStream()) << "; viewer's engine streams "
               << viewing->RemoteStreams().getCount() << "\n"
               << log.text();
    }

    // What xev reported so far, for failure messages.
    std::string xevSeen() const
    {
        std::string seen = "; xev saw:";
        for (const XevEvent& e : xev.events()) {
            seen += " " + e.type + (e.button != 0 ? " " + std::to_string(e.button) : "") +
                    (e.keysym.empty() ? "" : " " + e.keysym);
        }
        return seen;
    }

    std::optional<XevEvent> nextPress(const std::string& type)
    {
        return xev.waitFor([&](const XevEvent& e) { return e.type == type; }, 20000);
    }

    ScopedTestMainLoop mainLoop;
    XvfbSession::Layout layout = XvfbSession::Layout::Single;
    XvfbSession xvfb;
    std::unique_ptr<X11SharingDesktop> desktop;
    XvfbSession viewerX;
    std::unique_ptr<X11SharingDesktop> viewerDesktop;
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

    // The viewer's input goes through its stream object, as the user
    // interface's remote view sends it.
    const FOCDesktopSharingDelegate::RemoteStream viewer = delegates[1]->viewer();
    ASSERT_TRUE(viewer);
    const int x = originX + 120;
    const int y = originY + 140;
    // Each button's press and release reach xev as they were sent: a click,
    // a double click, a right click and a wheel step (button 4).
    const struct {
        std::vector<uint64_t> events;  // 0: a wheel step
        std::vector<int> buttons;
    } clicks[] = {{{1, 2}, {1}}, {{1, 2, 1, 2}, {1, 1}}, {{3, 4}, {3}}, {{0}, {4}}};
    for (const auto& click : clicks) {
        for (const uint64_t event : click.events) {
            EXPECT_TRUE(event == 0 ? viewer->sendMouseInput_withWheel(x, y, 120)
                                   : viewer->sendMouseInput_withEventType(x, y, event))
                << event;
        }
        for (const int button : click.buttons) {
            const auto press = nextPress("ButtonPress");
            ASSERT_TRUE(press) << button << xevSeen();
            EXPECT_EQ(press->button, button);
            EXPECT_EQ(press->rootX, x);
            EXPECT_EQ(press->rootY, y);
            const auto release = nextPress("ButtonRelease");
            ASSERT_TRUE(release) << button << xevSeen();
            EXPECT_EQ(release->button, button);
        }
    }
    EXPECT_EQ(viewer->mouseButtons(), 0);
    // A move: the viewer's canvas shows the sharer's pointer where it went.
    EXPECT_TRUE(viewer->sendMouseInput(x + 30, y + 20));
    EXPECT_TRUE(wait(1, [&] {
        const FOCRemoteStreamCanvas::Cursor cursor = delegates[1]->canvas->cursor();
        return cursor.x == x + 30 && cursor.y == y + 20;
    })) << "cursor at " << delegates[1]->canvas->cursor().x << "," << delegates[1]->canvas->cursor().y;

    // "aé€", F5, Delete, Ctrl+C as (character, modifiers, keysym).
    // Characters outside the keyboard map share one remapped key on the
    // sharer: xev names a press by the map it reads when it prints, so each
    // such character is awaited before the next. The euro sign has no legacy
    // keysym on this map: its Unicode keysym.
    const struct {
        uint16_t character;
        uint64_t modifiers;
        uint32_t keysym;
        std::vector<const char*> pressed;  // what xev reports, in order
    } keys[] = {{'a', 0, XK_a, {"a"}},
                {0xE9, 0, XK_eacute, {"eacute"}},
                {0x20AC, 0, XK_EuroSign, {"U20AC"}},
                {0, 0, XK_F5, {"F5"}},
                {0x7F, 0, XK_Delete, {"Delete"}},
                {'c', FOCEngineRemoteStream::kControl, XK_c, {"Control_L", "c"}}};
    for (const auto& key : keys) {
        viewer->sendKeyDown_modifier_keyCode(key.character, key.modifiers, key.keysym);
        viewer->sendKeyUp_modifier_keyCode(key.character, key.modifiers, key.keysym);
        for (const char* keysym : key.pressed) {
            const auto press = nextPress("KeyPress");
            ASSERT_TRUE(press) << keysym << xevSeen();
            EXPECT_EQ(press->keysym, keysym);
        }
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
    EXPECT_FALSE(viewer->sendMouseInput_withEventType(x, y, 3));
    EXPECT_FALSE(viewer->sendMouseInput_withEventType(x, y, 4));
    viewer->sendKeyDown_modifier_keyCode('a', 0, XK_a);
    viewer->sendKeyDown_modifier_keyCode(0, 0, XK_F5);
    viewer->sendKeyUp_modifier_keyCode(0, 0, XK_F5);
    // F11 reaches xev again, and nothing of the viewer's came before it.
    typeOnSharer(XK_F11);
    const auto next = xev.waitFor(
        [](const XevEvent& e) { return e.type == "KeyPress" || e.type == "ButtonPress"; }, 20000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->type, "KeyPress");
    EXPECT_EQ(next->keysym, "F11");
}

// One row of the picture cases: how the viewers come in and whether the
// clients encrypt for each other. ci: the row runs in the default run.
struct DeskCase {
    const char* name;
    ExtendedRoom::Way viewerWay;
    bool encrypted;
    bool ci;
};

bool fullMatrix() { return std::getenv("KMO_SHARING_DESK_FULL_MATRIX") != nullptr; }

// The four rows, of which those at ciRows run in CI.
std::vector<DeskCase> deskCases(std::initializer_list<int> ciRows)
{
    std::vector<DeskCase> rows = {{"TcpEncrypted", ExtendedRoom::Way::Tcp, true, false},
                                  {"TcpPlain", ExtendedRoom::Way::Tcp, false, false},
                                  {"HttpEncrypted", ExtendedRoom::Way::Http, true, false},
                                  {"HttpPlain", ExtendedRoom::Way::Http, false, false}};
    for (int row : ciRows) {
        rows[static_cast<size_t>(row)].ci = true;
    }
    return rows;
}

std::string deskCaseName(const ::testing::TestParamInfo<DeskCase>& info) { return info.param.name; }

void PrintTo(const DeskCase& row, std::ostream* out) { *out << row.name; }

#define KMO_DESK_ROW()                                                                             \
    if (!GetParam().ci && !fullMatrix()) {                                                        \
        GTEST_SKIP() << "the whole table runs with KMO_SHARING_DESK_FULL_MATRIX=1";               \
    }

class SharingDeskPicture : public SharingDesk, public ::testing::WithParamInterface<DeskCase> {};

TEST_P(SharingDeskPicture, InMode32EveryViewersCanvasEqualsTheSharersScreenOnceChangesStop)
{
    KMO_DESK_ROW();
    enter({Way::Tcp, GetParam().viewerWay}, GetParam().encrypted);
    ASSERT_FALSE(HasFailure());
    // A scrolling terminal and a logo that moves.
    ChildProcess xterm;
    ChildProcess xlogo;
    ASSERT_TRUE(xvfb.spawn(xterm, {"xterm", "-geometry", "80x24+40+60", "-e", "sh", "-c",
                                   "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; sleep 600"}));
    const unsigned long logo = startLogo(xlogo, "200x200+900+300");
    ASSERT_NE(logo, 0ul);
    LogCapture log;
    facades[0]->selectColorMode(32);
    facades[0]->startGrabber();
    ASSERT_TRUE(streamArrives(1, log));
    EXPECT_EQ(facades[1]->remoteStreams().size(), 1u);
    EXPECT_EQ(facades[1]->remoteStreams()[0], delegates[1]->viewer());

    long differing = -1;
    EXPECT_TRUE(converges(*delegates[1], differing))
        << "first picture: " << differing << " " << firstDifference << log.text();
    moveThrough(logo, 12, 700, 250, 37, 19);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(converges(*delegates[1], differing)) << "after the moves: " << differing << " " << firstDifference;

    // A third participant joins while the sharer shares: its own first
    // picture is the whole screen.
    enterLate(GetParam().viewerWay);
    ASSERT_FALSE(HasFailure());
    // The joiner's session took the lines for its own logbook.
    log.routeHere();
    ASSERT_TRUE(streamArrives(2, log));
    EXPECT_EQ(delegates[2]->stream()->GetKey().iClientId, ids[0]);
    EXPECT_TRUE(converges(*delegates[2], differing))
        << "late viewer: " << differing << " " << firstDifference << log.text();
    EXPECT_TRUE(converges(*delegates[1], differing)) << "after the join: " << differing << " " << firstDifference;
    xterm.stop();
    xlogo.stop();
}

// Both ways and both encryption settings in CI.
INSTANTIATE_TEST_SUITE_P(Ways, SharingDeskPicture, ::testing::ValuesIn(deskCases({0, 3})), deskCaseName);

// A stream of the simple codec (type 0) in colour mode 16: the codec labels
// its pictures with the mode and reduces nothing, so the canvas equals the
// capture as it is; the viewer's renderer works in mode 16 (no alpha keying:
// the canvas's own key test keeps unchanged pixels).
class SharingDeskSimple : public SharingDesk, public ::testing::WithParamInterface<DeskCase> {};

TEST_P(SharingDeskSimple, ASimpleStreamInMode16EqualsTheSharersScreen)
{
    KMO_DESK_ROW();
    enter({Way::Tcp, GetParam().viewerWay}, GetParam().encrypted);
    ASSERT_FALSE(HasFailure());
    ChildProcess xlogo;
    const unsigned long logo = startLogo(xlogo, "300x200+500+400");
    ASSERT_NE(logo, 0ul);
    // The sharer's own choice; the engine makes the stream of the simple
    // codec that the controller never makes itself.
    facades[0]->setShareConsent_control(true, false);
    FReference<FComSessionEngine> engine = facades[0]->control().engine();
    FRef<FComSessionEngineStream> local =
        engine->createStream(FComSessionEngineStreamSimple, FRef<FEngineApplicationFilter>(), 0, -1);
    ASSERT_TRUE(local);
    ASSERT_TRUE(local->Compressor());
    local->Compressor()->ColorMode(FEngineImageColorMode16);
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); })) << "the viewer got no stream";
    FRef<FComSessionEngineRemoteStream> viewed = delegates[1]->stream();
    EXPECT_EQ(viewed->GetKey().iStreamType, FComSessionEngineStreamSimple);
    long differing = -1;
    EXPECT_TRUE(converges(*delegates[1], differing)) << "first picture: " << differing << " " << firstDifference;
    ASSERT_TRUE(viewed->Renderer());
    EXPECT_EQ(viewed->Renderer()->ColorMode(), FEngineImageColorMode16);

    moveThrough(logo, 8, 200, 100, 53, 41);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(converges(*delegates[1], differing)) << "after the moves: " << differing << " " << firstDifference;
    xlogo.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, SharingDeskSimple, ::testing::ValuesIn(deskCases({1})), deskCaseName);

// The viewer's X session and the sharer's share their clipboards while the
// viewer controls.
class SharingDeskClipboard : public SharingDesk, public ::testing::WithParamInterface<DeskCase> {};

TEST_P(SharingDeskClipboard, TextCopiedOnEitherSideArrivesOnTheOthersClipboard)
{
    KMO_DESK_ROW();
    startViewerDesktop();
    ASSERT_FALSE(HasFailure());
    enter({Way::Tcp, GetParam().viewerWay}, GetParam().encrypted);
    ASSERT_FALSE(HasFailure());
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); })) << "the viewer got no stream";
    facades[0]->setRemoteControlling_desktopSharingClient(ids[1], ids[0]);
    ASSERT_TRUE(wait(1, [&] { return facades[1]->haveRemoteControl() && delegates[1]->stream()->IsMouseInputAllowed(); }));

    TempDir files{"kmo-desk-clip"};
    Xclip sharerClip(xvfb, files.path());
    Xclip viewerClip(viewerX, files.path());
    const std::string toSharer = "from the viewer \xC3\xA9 1";
    ASSERT_TRUE(viewerClip.owns(toSharer, "UTF8_STRING"));
    // The viewer's user interface asks whenever the clipboard may have changed.
    EXPECT_TRUE(wait(1, [&] {
        facades[1]->checkClipboardTextChanged();
        return sharerClip.reads("UTF8_STRING") == std::optional<std::string>(toSharer);
    })) << "the sharer's clipboard: " << sharerClip.reads("UTF8_STRING").value_or("(none)");

    const std::string toViewer = "from the sharer \xE2\x82\xAC 2";
    ASSERT_TRUE(sharerClip.owns(toViewer, "UTF8_STRING"));
    EXPECT_TRUE(wait(1, [&] { return viewerClip.reads("UTF8_STRING") == std::optional<std::string>(toViewer); }))
        << "the viewer's clipboard: " << viewerClip.reads("UTF8_STRING").value_or("(none)");
}

INSTANTIATE_TEST_SUITE_P(Ways, SharingDeskClipboard, ::testing::ValuesIn(deskCases({2})), deskCaseName);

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
        const auto [bytes, version] = delegates[1]->canvas->lastThumb();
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

// A monitor selection's view: what its controller showed it.
class DeskMonitorView : public FxMonitorSelectionView {
public:
    void setMonitorController(const std::weak_ptr<FxMonitorController>&) override {}
    void setMonitors(const std::vector<FOCMonitor>& m, uint32_t s, int32_t a) override
    {
        monitors = m;
        shared = s;
        access = a;
    }
    FOCSize preferredSizeForMonitorSize(const FOCSize&, FOCSize&) override { return FOCSize{300, 200}; }
    void updateMonitorThumb(const FRef<FWinDIBSurface>& p) override { picture = p; }
    void waitForThumbUpdate() override { ++waits; }
    void setFrame(const FOCRect&) override {}

    std::vector<FOCMonitor> monitors;
    uint32_t shared = 0;
    int32_t access = -1;
    FRef<FWinDIBSurface> picture;
    int waits = 0;
};

// A monitor as text: kind, origin and size.
std::string describe(const FOCMonitor& m)
{
    const FOCRect& r = m.displayBounds();
    return std::string(m.virtualDesktop() ? "desktop " : "monitor ") + std::to_string(static_cast<int>(r.x)) + "," +
           std::to_string(static_cast<int>(r.y)) + " " + std::to_string(static_cast<int>(r.width)) + "x" +
           std::to_string(static_cast<int>(r.height));
}

// The monitor selections of both clients, updated on request as the user
// interface's timer would. The sharer's lists the whole desktop and its two
// monitors and may choose among them (access 6); the viewer's may not (no
// bit 2), with or without control: it shows only the monitor shared, from
// the sharer's monitor message, and never selects one.
TEST_F(SharingDeskMonitors, TheSharersSelectionListsBothMonitorsAndTheViewersOnlyTheSharedOne)
{
    enter({Way::Tcp, Way::Http});
    ASSERT_FALSE(HasFailure());
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); })) << "the viewer got no stream";

    std::vector<std::shared_ptr<FxMonitorController>> controllers;
    std::vector<std::shared_ptr<DeskMonitorView>> views;
    for (size_t i = 0; i < 2; ++i) {
        controllers.push_back(FxMonitorController::create());
        views.push_back(std::make_shared<DeskMonitorView>());
        controllers[i]->setMonitorSelectionView(views[i]);
        controllers[i]->setDesktopSharing(facades[i], false);
    }

    // The sharer: its monitors, told apart by their bounds, with access 6.
    // Its grabber pictures the whole desktop from the first request on.
    const uint32_t shared = facades[0]->getSharedDisplayId();
    ASSERT_NE(shared, FxMonitorController::kNoMonitor);
    ASSERT_TRUE(kmo_bridge_test::waitUntil([&] {
        controllers[0]->updateControls();
        return bool(views[0]->picture);
    }));
    EXPECT_EQ(views[0]->access, 6);
    std::vector<std::string> described;
    for (const FOCMonitor& m : views[0]->monitors) {
        described.push_back(describe(m));
    }
    std::sort(described.begin(), described.end());
    EXPECT_EQ(described, (std::vector<std::string>{"desktop 0,0 3840x1080", "monitor 0,0 1920x1080",
                                                   "monitor 1920,0 1920x1080"}));
    EXPECT_EQ(views[0]->shared, shared);
    EXPECT_EQ(views[0]->picture->Width(), 240);
    EXPECT_EQ(views[0]->picture->Height(), 150);
    // It followed the monitor shared; the sharer's user then picks KMO-R.
    // The sharer's list names monitors by their X ids; its viewers know
    // them by the engine's external ids (KMO-R: 2).
    EXPECT_EQ(controllers[0]->lastSelectedMonitor(), shared);
    const auto right = std::find_if(views[0]->monitors.begin(), views[0]->monitors.end(),
                                    [&](const FOCMonitor& m) { return describe(m) == "monitor 1920,0 1920x1080"; });
    ASSERT_NE(right, views[0]->monitors.end());
    const FOCMonitor chosen = *right;
    controllers[0]->selectMonitor(chosen);
    EXPECT_EQ(facades[0]->getSharedDisplayId(), chosen.displayID());

    // The viewer without control, then controlling: until the sharer's
    // monitor message has come, nothing is listed.
    for (const bool controlling : {false, true}) {
        SCOPED_TRACE(controlling ? "controlling" : "viewing");
        if (controlling) {
            facades[0]->setRemoteControlling_desktopSharingClient(ids[1], ids[0]);
            ASSERT_TRUE(wait(1, [&] { return facades[1]->haveRemoteControl(); }));
        }
        ASSERT_TRUE(kmo_bridge_test::waitUntil([&] {
            controllers[1]->updateControls();
            return views[1]->monitors.size() == 1 && views[1]->monitors[0].displayID() == 2 && views[1]->picture;
        })) << views[1]->monitors.size() << " monitors listed, the first "
            << (views[1]->monitors.empty() ? std::string("none") : describe(views[1]->monitors[0]) + " id " +
                                                                        std::to_string(views[1]->monitors[0].displayID()));
        EXPECT_EQ(views[1]->access & 2, 0) << views[1]->access;
        EXPECT_EQ(views[1]->access & 1, controlling ? 1 : 0) << views[1]->access;
        // The message places the monitors in its picture, not on the screen.
        EXPECT_FALSE(views[1]->monitors[0].virtualDesktop());
        EXPECT_EQ(views[1]->shared, FxMonitorController::kNoMonitor);
        EXPECT_EQ(views[1]->picture->Width(), 240);
        EXPECT_EQ(views[1]->picture->Height(), 150);
        EXPECT_EQ(controllers[1]->lastSelectedMonitor(), FxMonitorController::kNoMonitor);
        EXPECT_EQ(views[1]->waits, 0);
    }
    // Nothing asked the sharer for another monitor.
    EXPECT_EQ(facades[0]->getSharedDisplayId(), chosen.displayID());
}

class SharingDeskMonitorPicture : public SharingDeskMonitors, public ::testing::WithParamInterface<DeskCase> {};

TEST_P(SharingDeskMonitorPicture, AfterASwitchToTheSecondMonitorTheCanvasEqualsThatMonitor)
{
    KMO_DESK_ROW();
    enter({Way::Tcp, GetParam().viewerWay}, GetParam().encrypted);
    ASSERT_FALSE(HasFailure());
    ChildProcess xlogo;
    ASSERT_NE(startLogo(xlogo, "300x240+2300+400"), 0ul);
    facades[0]->selectColorMode(32);
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); })) << "the viewer got no stream";
    // Switching the sharer's monitor is the controller's.
    facades[0]->setRemoteControlling_desktopSharingClient(ids[1], ids[0]);
    ASSERT_TRUE(wait(1, [&] { return facades[1]->haveRemoteControl(); }));

    // KMO-R, id 2, lies right of KMO-L: (1920, 0), 1920 x 1080.
    delegates[1]->stream()->setMonitorId(2);
    long differing = -1;
    EXPECT_TRUE(converges(*delegates[1], differing, 1920, 0, 1920, 1080))
        << "monitor 2: " << differing << " " << firstDifference;
    delegates[1]->stream()->setMonitorId(1);
    EXPECT_TRUE(converges(*delegates[1], differing, 0, 0, 1920, 1080))
        << "monitor 1: " << differing << " " << firstDifference;
    xlogo.stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, SharingDeskMonitorPicture, ::testing::ValuesIn(deskCases({3})), deskCaseName);

}  // namespace
}  // namespace FSpace::Testing
