/*
 * Puts test doubles in place of the engine's grabber and renderer and counts its send passes and
 * idle waits. The engine calls the createOSSpecific methods, which run the test's factories, and
 * the send hooks, which raise counters that waitPasses and waitIdles watch. m_lock guards the
 * factories, the last grabber and the counters, but is never held while a factory or afterPass
 * runs, so these may call back into the engine's look-ups.
 */
#include "TestSessionEngine.h"

#include <chrono>

namespace FSpace::Testing {

TestSessionEngine::GrabberFactory TestSessionEngine::scriptedGrabbers(int width, int height, uint32_t seed)
{
    return [width, height, seed] { return FRef<FEngineImageGrabber>(new ScriptedGrabber(width, height, seed)); };
}

TestSessionEngine::TestSessionEngine(const Timing& timing, GrabberFactory grabbers)
    : FComSessionEngine(timing), m_grabbers(std::move(grabbers))
{
    // The suites that call createStream themselves stand for the local user
    // who chose to share; the consent suites clear the mark.
    SharingConsent(true);
}

void TestSessionEngine::setGrabberFactory(GrabberFactory grabbers)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_grabbers = std::move(grabbers);
}

FRef<FEngineImageGrabber> TestSessionEngine::createOSSpecificGrabber()
{
    GrabberFactory make;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        make = m_grabbers;
    }
    // An empty factory gives a null grabber, and that null also replaces m_lastGrabber.
    FRef<FEngineImageGrabber> grabber = make ? make() : FRef<FEngineImageGrabber>();
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastGrabber = grabber;
    return grabber;
}

void TestSessionEngine::setRendererFactory(RendererFactory renderers)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_renderers = std::move(renderers);
}

FRef<FEngineImageRenderer> TestSessionEngine::createOSSpecificRenderer()
{
    // This switch wins over a renderer factory.
    if (noRenderer.load()) {
        return FRef<FEngineImageRenderer>();
    }
    RendererFactory make;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        make = m_renderers;
    }
    if (make) {
        return make();
    }
    return FRef<FEngineImageRenderer>(new OffscreenRenderer());
}

FRef<FEngineImageGrabber> TestSessionEngine::lastGrabber()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastGrabber;
}

// The raw pointer holds no reference: once the next createOSSpecificGrabber call replaces
// m_lastGrabber, the object lives only if something else holds it.
ScriptedGrabber* TestSessionEngine::lastScriptedGrabber()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return dynamic_cast<ScriptedGrabber*>(m_lastGrabber.get());
}

FRef<FComSessionEngineRemoteStream> TestSessionEngine::remoteStream(const FEngineKey& key)
{
    const RemoteStreamList streams = RemoteStreams();
    for (long i = 0; i < streams.getCount(); ++i) {
        if (streams[i]->GetKey() == key) {
            return streams[i];
        }
    }
    return FRef<FComSessionEngineRemoteStream>();
}

// Null too when the stream's renderer is of another type. The local stream reference ends with the
// call, so use the pointer only while the stream keeps its renderer.
OffscreenRenderer* TestSessionEngine::rendererFor(const FEngineKey& key)
{
    FRef<FComSessionEngineRemoteStream> stream = remoteStream(key);
    return stream ? dynamic_cast<OffscreenRenderer*>(stream->Renderer().get()) : nullptr;
}

void TestSessionEngine::onSendPassEnded()
{
    // Runs before the count rises: inside the first call passes() is still 0, and once
    // waitPasses(1) succeeds that call has returned.
    if (afterPass) {
        afterPass();
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_passes;
    }
    m_changed.notify_all();
}

void TestSessionEngine::onSendIdle()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_idles;
    }
    // Waiters for passes and for idles share m_changed, so all must wake and test their own count.
    m_changed.notify_all();
}

long TestSessionEngine::idles() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_idles;
}

bool TestSessionEngine::waitIdles(long count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_idles >= count; });
}

long TestSessionEngine::passes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_passes;
}

// The count is a running total. With passes() at 5, waitPasses(6) may be met by a pass already
// under way; waitPasses(7) ensures one that began after the call.
bool TestSessionEngine::waitPasses(long count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_passes >= count; });
}

}  // namespace FSpace::Testing
