// A viewer through the loopback session server: the sharer's scripted
// desktop decoded by the viewer's engine, handed by the picture renderer to
// the viewer's stream object and drawn into its canvas, pixel for pixel.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "FOCClient.h"
#include "FOCEngineRemoteStream.h"
#include "FOCRemoteStreamCanvas.h"
#include "LogCapture.h"
#include "engine_room.h"
#include "osx_renderer.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

// What the desktop-sharing control does for a viewer: a stream object for
// each stream the engine adds, attached to its renderer, drawing into one
// canvas.
class CanvasViewer {
public:
    explicit CanvasViewer(Sharer& member) : m_engine(*member.engine)
    {
        m_engine.setRendererFactory([] { return FRef<FEngineImageRenderer>(new osx_renderer()); });
        m_engine.RemoteStreamAdded.add(new Delegate(this, &CanvasViewer::added));
    }
    ~CanvasViewer() { m_engine.RemoteStreamAdded.remove(new Delegate(this, &CanvasViewer::added)); }

    // Pixels that differ from the screen in red, green or blue; -1 while the
    // picture has another size.
    long differing(ScriptedGrabber& screen) const
    {
        const FOCRemoteStreamCanvas::Picture picture = canvas->picture();
        const std::vector<uint32_t> expected = screen.screen();
        if (picture.width != screen.xRes() || picture.height != screen.yRes() ||
            picture.pixels.size() != expected.size())
            return -1;
        long n = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            n += ((picture.pixels[i] ^ expected[i]) & 0xFFFFFFu) != 0 ? 1 : 0;
        return n;
    }

    const std::shared_ptr<FOCRemoteStreamCanvas> canvas = std::make_shared<FOCRemoteStreamCanvas>();

private:
    using Delegate = FEventDelegate<CanvasViewer, FComSessionEngine, FComSessionEngineEventArgs>;
    void added(FComSessionEngine*, FComSessionEngineEventArgs& args)
    {
        std::shared_ptr<FOCEngineRemoteStream> stream = FOCFactory::createRemoteStreamWith(&args.stream);
        stream->setRenderingDelegate(canvas);
        stream->attachToRenderer();
        std::lock_guard<std::mutex> g(m_lock);
        m_streams.push_back(stream);
    }

    TestSessionEngine& m_engine;
    std::mutex m_lock;
    std::vector<std::shared_ptr<FOCEngineRemoteStream>> m_streams;
};

struct ViewerCase {
    const char* name;
    bool encrypted;
    FComSessionEngineStreamType type;
};

class ViewerCanvas : public ::testing::TestWithParam<ViewerCase> {};

TEST_P(ViewerCanvas, TheCanvasEqualsTheSharersScreen)
{
    RoomOptions options;
    options.encrypted = GetParam().encrypted;
    options.width = 640;
    options.height = 400;
    EngineRoom room(options);
    Sharer& a = room.add();
    Sharer& b = room.add();
    CanvasViewer viewer(b);
    LogCapture log;
    FRef<FComSessionEngineStream> stream = share(a, GetParam().type);
    ASSERT_TRUE(stream);
    ScriptedGrabber& screen = *a.engine->lastScriptedGrabber();
    auto converged = [&](CanvasViewer& v) { return room.slots.waitFor([&] { return v.differing(screen) == 0; }, kWaitMs); };
    ASSERT_TRUE(converged(viewer)) << "first picture, differing " << viewer.differing(screen) << log.text();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 60; ++i)
            screen.step();
        ASSERT_TRUE(converged(viewer)) << "round " << round << ", differing " << viewer.differing(screen) << log.text();
    }
    // A late viewer starts from its own first picture.
    std::unique_ptr<CanvasViewer> late;
    room.beforeJoin = [&](Sharer& c) { late = std::make_unique<CanvasViewer>(c); };
    room.add();
    room.beforeJoin = nullptr;
    // The joiner's session took the lines for its own logbook.
    log.routeHere();
    ASSERT_TRUE(converged(*late)) << "late viewer, differing " << late->differing(screen) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Codecs, ViewerCanvas,
                         ::testing::Values(ViewerCase{"Conference", true, FComSessionEngineStreamConference},
                                           ViewerCase{"ConferencePlain", false, FComSessionEngineStreamConference},
                                           ViewerCase{"Simple", true, FComSessionEngineStreamSimple}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
