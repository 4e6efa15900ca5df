#pragma once

// The engine as the sharing suites run it: its grabber comes from a factory
// the test chooses (the scripted desktop by default), every remote stream
// draws into an OffscreenRenderer found by the stream's key, and the send
// passes can be awaited.
//
// Threads: the factories and switches are set before the service starts;
// the waits and look-ups may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "FComSessionEngine.h"
#include "OffscreenRenderer.h"
#include "ScriptedGrabber.h"

namespace FSpace::Testing {

class TestSessionEngine : public FComSessionEngine {
public:
    using GrabberFactory = std::function<FRef<FEngineImageGrabber>()>;

    // A scripted desktop of this size and seed for every createStream.
    static GrabberFactory scriptedGrabbers(int width, int height, uint32_t seed);

    explicit TestSessionEngine(const Timing& timing = Timing(),
                               GrabberFactory grabbers = scriptedGrabbers(640, 480, 1));

    // The factory of the next createStream calls.
    void setGrabberFactory(GrabberFactory grabbers);
    // The renderer of the next remote streams; none (the default) makes
    // OffscreenRenderers.
    using RendererFactory = std::function<FRef<FEngineImageRenderer>()>;
    void setRendererFactory(RendererFactory renderers);
    // The grabber handed out last, as a ScriptedGrabber (null otherwise).
    ScriptedGrabber* lastScriptedGrabber();
    FRef<FEngineImageGrabber> lastGrabber();
    // The renderer of the remote stream with this key (null without one).
    OffscreenRenderer* rendererFor(const FEngineKey& key);
    FRef<FComSessionEngineRemoteStream> remoteStream(const FEngineKey& key);

    // Send passes ended so far; waits until at least count have.
    long passes() const;
    bool waitPasses(long count, int timeoutMs = 60000) const;
    // Times the send thread's wait for a signal ran out; waits for count.
    long idles() const;
    bool waitIdles(long count, int timeoutMs = 60000) const;

    // Switches.
    std::atomic<bool> noRenderer{false};
    // 0 or 1 overrides the engine's clipboard rule; -1 keeps it.
    std::atomic<int> clipboardAllowed{-1};
    // Runs at the end of every send pass, on the send thread.
    std::function<void()> afterPass;

    FRef<FEngineImageRenderer> createOSSpecificRenderer() override;
    FRef<FEngineImageGrabber> createOSSpecificGrabber() override;
    bool isClipboardAllowed() override
    {
        const int forced = clipboardAllowed.load();
        return forced < 0 ? FComSessionEngine::isClipboardAllowed() : forced != 0;
    }

protected:
    void onSendPassEnded() override;
    void onSendIdle() override;

private:
    GrabberFactory m_grabbers;  // guarded by m_lock
    RendererFactory m_renderers;  // guarded by m_lock
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    FRef<FEngineImageGrabber> m_lastGrabber;
    long m_passes = 0;
    long m_idles = 0;
};

}  // namespace FSpace::Testing
