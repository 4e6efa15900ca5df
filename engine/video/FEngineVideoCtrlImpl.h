#pragma once

// The camera-video controller's state and work; see FEngineVideoCtrl.h.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "FComSessionPicture.h"
#include "FEngineVideoCallback.h"
#include "FEngineVideoCtrl.h"
#include "FEngineVideoQuality.h"
#include "FH264Decoder.h"
#include "FH264Encoder.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeThread.h"

namespace FSpace {

class FEngineVideoCtrlImpl {
public:
    using Picture = FComSessionPicture;
    using Arg = FComSessionPicture::PictureArg;

    explicit FEngineVideoCtrlImpl(FEngineVideoCallback* callback);
    ~FEngineVideoCtrlImpl();
    FEngineVideoCtrlImpl(const FEngineVideoCtrlImpl&) = delete;
    FEngineVideoCtrlImpl& operator=(const FEngineVideoCtrlImpl&) = delete;

    void PictureService(FReference<FComSessionPicture> service);
    bool sendMP4(FRef<FWinDIBSurface> picture);
    bool sendSampleBuffer(const FCameraSample& sample);
    bool stopSendMP4Video();
    void traceStreams(bool on);
    void setQuality(FEngineVideoQuality::eQuality quality) { m_quality = quality; }
    FEngineVideoQuality::eQuality getQuality() const { return m_quality; }
    bool getCurrentVideoCamSize(FEngineVideoQuality::sVideoSize& out, bool h264) const;
    void setClock(FEngineVideoCtrl::Clock clock);

    // Handlers of the picture service's events.
    void onPictureNotified(Picture* sender, Arg& arg);
    void onPictureReceived(Picture* sender, Arg& arg);
    void onPictureCleared(Picture* sender, Arg& arg);
    void onUnknownReceived(Picture* sender, Arg& arg);

private:
    // The send steps shared by both picture forms; encode fills the buffer.
    template <class Encode>
    bool send(int pictureWidth, int pictureHeight, bool tallerAccepted, Encode encode);
    // Decodes a camera frame of client c (flag byte first).
    void decodeCameraFrame(Picture& service, int c, const TFBinary<unsigned char>& bytes);
    template <class P>
    void deliver(int c, FRef<FH264Decoder> decoder, TFBinary<unsigned char>& frameBuffer);
    FReference<FComSessionPicture> currentService();

    // Recursive: callbacks run without it but may call back in. Guards the
    // service reference, the encoder reference and the three client maps; it
    // is released before a decoder runs and before any callback.
    FThreadLock_T<pthread_mutex_t> m_lock;
    FReference<FComSessionPicture> m_service;
    std::atomic<bool> m_tracing{false};
    bool m_yuv = false;
    std::atomic<bool> m_noService{false};
    // Capture thread only.
    uint32_t m_itemCounter = 0;
    int32_t m_frameNumber = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastKeyFrame;  // cleared at first
    std::atomic<int> m_quality{-1};
    FRef<FH264Encoder> m_encoder;
    FMap<int, FRef<FH264Decoder>> m_decoders;
    FEngineVideoCallback* m_callback = nullptr;  // not owned
    FMap<int, FRef<FWinSurface>> m_pictureStreams;
    FMap<int, FRef<FYUVFrame>> m_yuvStreams;
    FEngineVideoCtrl::Clock m_clock;  // read on the capture thread; set before sending starts
};

}  // namespace FSpace
