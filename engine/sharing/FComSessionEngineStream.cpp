/*
 * Supplies the shared millisecond clock and prefix test, and builds, feeds and tears down the two
 * kinds of stream. On the remote side, slot data and frames go into the decompressor, and a
 * nonzero result from a frame goes straight back out as a request for a new video. NewVideoDue
 * covers the silent case by timing how long no video has been loaded.
 */
#include "FComSessionEngineStream.h"

#include <chrono>

#include "FComSessionEngine.h"

namespace FSpace {

long long engineSteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool engineBeginsWith(const wchar_t* text, const wchar_t* prefix)
{
    if (text == nullptr) {
        return false;
    }
    // A text shorter than the prefix stops at its own terminator, which differs from the prefix
    // character, so nothing past its end is read. An empty prefix matches any text but null.
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text != *prefix) {
            return false;
        }
    }
    return true;
}

FComSessionEngineStream::FComSessionEngineStream(FRef<FEngineImageGrabber> grabber,
                                                 FRef<FEngineCompressor> compressor, const FEngineKey& key,
                                                 FReference<FComSessionEngine> engine)
    : m_grabber(grabber), m_compressor(compressor), m_key(key), m_engine(engine)
{
}

FComSessionEngineStream::~FComSessionEngineStream()
{
    if (m_grabber) {
        m_grabber->AutoDetectIntervalMs(0);
    }
    m_engine = nullptr;
    m_compressor = nullptr;
    m_grabber = nullptr;
}

FComSessionEngineRemoteStream::FComSessionEngineRemoteStream(FRef<FEngineDecompressor> decompressor,
                                                             FRef<FEngineImageRenderer> renderer,
                                                             const FEngineKey& key,
                                                             FReference<FComSessionEngine> engine)
    : m_decompressor(decompressor), m_renderer(renderer), m_key(key), m_engine(engine), m_quietSinceMs(engineSteadyMs())
{
    if (m_renderer) {
        m_renderer->RenderMode(FEngineImageRenderModeScaled);
    }
}

FComSessionEngineRemoteStream::~FComSessionEngineRemoteStream()
{
    m_engine = nullptr;
    m_renderer = nullptr;
    m_decompressor = nullptr;
}

void FComSessionEngineRemoteStream::ProcessSlotData(FGStr<wchar_t> name, FRef<TFBinary<unsigned char>> data)
{
    // Null is replaced by an empty buffer, so the decompressor is handed an object in either case.
    if (!data) {
        data = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
    }
    m_decompressor->putSlotData(name, data);
}

void FComSessionEngineRemoteStream::ProcessData(FRef<TFBinary<unsigned char>> data)
{
    if (!data) {
        data = FRef<TFBinary<unsigned char>>(new TFBinary<unsigned char>());
    }
    const int video = m_decompressor->PutFrame(data);
    // The result doubles as the id of the video to ask for; 0 means there is nothing to request.
    if (video != 0) {
        RequestNewVideo(video);
    }
}

bool FComSessionEngineRemoteStream::NewVideoDue(long long nowMs, long long waitMs)
{
    if (m_decompressor->VideoLoaded()) {
        m_quietSinceMs = nowMs;
        return false;
    }
    // With waitMs 3000 and a video last loaded at 10000, a call at 12999 gives false and one at
    // 13000 gives true. That ask restarts the wait, so the next is due at 16000 at the earliest.
    if (nowMs - m_quietSinceMs < waitMs) {
        return false;
    }
    m_quietSinceMs = nowMs;
    return true;
}

}  // namespace FSpace
