// Desktop sharing between real clients of a loopback meeting, for the
// suites that check what a viewer gets: the sharer's engine grabs a private
// Xvfb with openbox, each client runs the desktop-sharing facade on its
// session, and each viewer's delegate hands every new stream a canvas.
// The tests' main loop is the clients' main loop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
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
#include "FX11GrabberInput.h"
#include "osx_renderer.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace FSpace::Testing {
using Server::LoopbackSessionChannels;
using Server::LoopbackSessionMeetings;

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
        settings = kmo_bridge_test::fixtureSettings();
        ASSERT_FALSE(settings.isNull());
    }
    void TearDown() override
    {
        for (auto& facade : facades) {
            facade->stop();
        }
        for (auto& delegate : delegates) {
            delegate->detach();
        }
        facades.clear();
        delegates.clear();
        xev.stop();
        FX11GrabberInput::setTiming({});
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
            makeFacade(FReference<FComSession>(m.session), nullptr);
            facades.back()->start();
        });
        ASSERT_FALSE(HasFailure());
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
        FX11GrabberInput::Timing timing;
        timing.buttonTaken = std::chrono::milliseconds(60000);
        FX11GrabberInput::setTiming(timing);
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
    // A scrolling terminal and xlogo at (900, 300) on the sharer's display;
    // the logo's window, 0 when either did not start.
    unsigned long startChangingDesk(ChildProcess& xterm, ChildProcess& xlogo)
    {
        if (!xvfb.spawn(xterm, {"xterm", "-geometry", "80x24+40+60", "-e", "sh", "-c",
                                "i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; sleep 600"})) {
            return 0;
        }
        return startLogo(xlogo, "200x200+900+300");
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

    // Runs job on the clients' main loop and waits until it and what it
    // posted ran.
    void onLoop(const std::function<void()>& job)
    {
        ASSERT_TRUE(mainLoop->post(job));
        ASSERT_TRUE(mainLoop->drain());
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
    LoopbackSessionChannels& channels = room.meetings.channels();
    FRef<FOCSettings> settings;
    std::vector<std::shared_ptr<FOCDesktopSharing>> facades;
    std::vector<std::shared_ptr<DeskDelegate>> delegates;
    XevWatcher xev;
    Display* typist = nullptr;
    int originX = 0;
    int originY = 0;
};

}  // namespace FSpace::Testing
