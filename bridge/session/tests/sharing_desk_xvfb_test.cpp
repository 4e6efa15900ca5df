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

#include <initializer_list>
#include <ostream>

#include "sharing_desk_kit.h"

namespace FSpace::Testing {
namespace {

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
    const unsigned long logo = startChangingDesk(xterm, xlogo);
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

// A viewer's pointer texts carry any 32-bit values, with no right needed
// for a cursor. On the right-hand monitor they land on its edges under
// control, and make a cursor only without it.
TEST_F(SharingDeskMonitors, PointerValuesFarOutsideTheRightMonitorLandOnItsEdges)
{
    enter({Way::Tcp, Way::Tcp});
    ASSERT_FALSE(HasFailure());
    facades[0]->startGrabber();
    ASSERT_TRUE(wait(1, [&] { return bool(delegates[1]->stream()); })) << "the viewer got no stream";
    facades[0]->setRemoteControlling_desktopSharingClient(ids[1], ids[0]);
    ASSERT_TRUE(wait(1, [&] { return facades[1]->haveRemoteControl(); }));
    FRef<FComSessionEngineRemoteStream> stream = delegates[1]->stream();
    FRef<FComSessionEngineStream> local = facades[0]->control().localStream();
    ASSERT_TRUE(local);
    stream->setMonitorId(2);
    // Shared once the grabber's origin is the right-hand monitor's.
    ASSERT_TRUE(wait(0, [&] { return local->Grabber()->TransformCoords(FWinCoords{0, 0}).x == 1920; }));

    Display* probe = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(probe, nullptr);
    auto pointer = [&] {
        Window root = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(probe, DefaultRootWindow(probe), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::to_string(x) + "," + std::to_string(y);
    };
    const struct {
        int x, y;
        const char* at;  // on the desktop: KMO-R spans 1920..3839 by 0..1079
    } cases[] = {
        {2147483647, 5, "3839,5"},
        {-2147483647 - 1, 2147483647, "1920,1079"},
        {100, -7, "2020,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        stream->SendMouseInput(c.x, c.y, FComSessionEngineRemoteStream::MouseButton(0));
        EXPECT_TRUE(wait(0, [&] { return pointer() == c.at; })) << pointer();
    }

    // Without control the same values make a cursor only: taken, the
    // pointer left where it was.
    facades[0]->setRemoteControlling_desktopSharingClient(0, ids[0]);
    ASSERT_TRUE(wait(1, [&] { return !stream->IsMouseInputAllowed(); }));
    const long received = local->CommandsReceived();
    stream->SendMouseInput(2147483647, -2147483647 - 1, FComSessionEngineRemoteStream::MouseButton(0));
    EXPECT_TRUE(wait(0, [&] { return local->CommandsReceived() > received; }));
    EXPECT_EQ(pointer(), "2020,0");
    XCloseDisplay(probe);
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
