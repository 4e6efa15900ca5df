#pragma once

// Camera video of a meeting: the own camera's pictures are encoded with an
// FH264Encoder at the selected quality and sent as picture items
// "H264:FRAME0" to "H264:FRAME9" of the session's picture service; every other
// participant's frames are decoded with a decoder of their own and handed to
// the platform through FEngineVideoCallback, with the still pictures that
// participants send as ordinary picture items.
//
// Camera picture item: the null picture GUID, the number of frames since the
// last key frame, and a payload of one key-frame flag byte (1 when the frame
// was asked for as a key frame) followed by the frame buffer.
//
// FEngineVideoCtrl is a facade that owns one FEngineVideoCtrlImpl and forwards
// every call to it; the platform's camera-video class derives from it and from
// FEngineVideoCallback.
//
// Threads: sendMP4 and sendSampleBuffer on the camera's capture thread (one
// thread); the picture service's events, with decoding and every callback, on
// the session's receiving threads; the rest on the user's thread.

#include <chrono>
#include <functional>
#include <memory>

#include "FComSessionPicture.h"
#include "FEngineVideoCallback.h"
#include "FEngineVideoQuality.h"
#include "FH264Encoder.h"

namespace FSpace {

class FEngineVideoCtrlImpl;

class FEngineVideoCtrl {
public:
    // Where the key-frame rule reads the time; the steady clock unless a test sets one.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Asks callback's canProcessYUVFrames once: decoders then deliver planar
    // frames (true) or 32-bit surfaces (false).
    explicit FEngineVideoCtrl(FEngineVideoCallback* callback);
    ~FEngineVideoCtrl();
    FEngineVideoCtrl(const FEngineVideoCtrl&) = delete;
    FEngineVideoCtrl& operator=(const FEngineVideoCtrl&) = delete;

    // Attaches the picture service; an empty reference detaches the handlers
    // (the previous service stays referenced) and silences the callbacks.
    void PictureService(FReference<FComSessionPicture> service);
    // Encodes and sends one camera picture. False when no H.264 row serves the
    // selected quality or the picture's size does not fit the row; true
    // otherwise, also when the service could not take the frame now.
    bool sendMP4(FRef<FWinDIBSurface> picture);
    bool sendSampleBuffer(const FCameraSample& sample);
    // Sends an empty item under an empty name and under each of the ten frame
    // names; always true.
    bool stopSendMP4Video();
    void startClientVideos() {}
    void stopClientVideos() {}
    // Trace files of the encoder (id 0) and every decoder (the sender's id).
    void traceStreams(bool on);
    void setQuality(FEngineVideoQuality::eQuality quality);
    FEngineVideoQuality::eQuality getQuality() const;
    bool getCurrentVideoCamSize(FEngineVideoQuality::sVideoSize& out, bool h264) const;

    void setClock(Clock clock);

private:
    std::unique_ptr<FEngineVideoCtrlImpl> m_impl;
};

}  // namespace FSpace
