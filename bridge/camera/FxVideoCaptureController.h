#pragma once

// The own camera's capture: the list of cameras a source offers (listed
// again whenever the source says it changed), one chosen camera, and a
// capture thread that hands each picture to the delegate and to the preview
// layer while the capture runs.
//
// Threads: the controller's members on the main loop's thread (PlatMainLoop);
// the delegate hears updateDeviceList and videoCapturingAuthorized there, and
// capturedVideoSample on the capture thread. A source and its devices may be
// used from any thread.
//
// Lifetime: jobs posted to the main loop hold the controller's state weakly;
// the destructor stops the capture thread and the source's watching.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FH264Encoder.h"

namespace FSpace {

// One opened camera.
class FxCameraStream {
public:
    virtual ~FxCameraStream() = default;
    // Blocks for the next picture, valid until the next call; false when the
    // camera failed, ended or was interrupted.
    virtual bool capture(FCameraSample& sample) = 0;
    // Any thread: a blocked capture returns false soon, and so do later ones.
    virtual void interrupt() = 0;
};

// One camera that can be chosen. Equal cameras have equal uniqueIDs.
class FxCaptureDevice {
public:
    using SuspendedObserver = std::function<void(bool suspended)>;  // any thread

    virtual ~FxCaptureDevice() = default;
    virtual std::string uniqueID() const = 0;
    virtual std::string localizedName() const = 0;
    // The camera also delivers sound.
    virtual bool providesAudio() const { return false; }
    // Whether the camera reports a suspended state at all, and the state.
    virtual bool answersSuspended() const { return false; }
    virtual bool suspended() const { return false; }
    // The observer hears each change until removed; 0 when there is nothing to observe.
    virtual uint64_t addSuspendedObserver(SuspendedObserver) { return 0; }
    virtual void removeSuspendedObserver(uint64_t) {}
    // The errno of opening the camera now (EACCES, EPERM, ENOENT...), 0 when it opens.
    virtual int accessError() const = 0;
    // Opens it for pictures of about width × height; null with errorCode (an
    // errno value, 0 for other failures) and a text saying why.
    virtual std::unique_ptr<FxCameraStream> open(int width, int height, int& errorCode, std::string& error) = 0;
};

using FxCaptureDevices = std::vector<std::shared_ptr<FxCaptureDevice>>;

// Where cameras come from.
class FxCameraSource {
public:
    virtual ~FxCameraSource() = default;
    virtual FxCaptureDevices devices() = 0;
    // changed runs, on any thread, whenever the list may have changed; an
    // empty function stops the watching (and waits for a running call).
    virtual void watch(std::function<void()> changed) = 0;
};

// The capture nodes <root>/dev/video*, watched with inotify; uniqueID is
// "bus_info:card", the name the card. Nothing is suspended on V4L2.
std::shared_ptr<FxCameraSource> makeV4L2CameraSource(const std::string& root = std::string());

// The latest captured picture as 32-bit pixels (0xffRRGGBB), rows from the top.
class FxCapturePreviewLayer {
public:
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<uint32_t> pixels;
    };

    // Any thread: called after each new picture; keep it short.
    void setPictureHandler(std::function<void()> handler);
    // A copy of the latest picture; empty before the first.
    Picture picture() const;
    // The capture thread: converts a YU12 sample; other formats are skipped.
    void putSample(const FCameraSample& sample);

private:
    mutable std::mutex m_lock;  // guards both members
    Picture m_picture;
    std::shared_ptr<std::function<void()>> m_handler;
};

class VideoCaptureDelegate {
public:
    virtual ~VideoCaptureDelegate() = default;
    virtual void updateDeviceList(const FxCaptureDevices& devices) = 0;
    virtual void videoCapturingAuthorized(bool authorized) = 0;
    virtual void capturedVideoSample(const FCameraSample& sample) = 0;
};

class FxVideoCaptureController {
public:
    explicit FxVideoCaptureController(std::shared_ptr<FxCameraSource> source);
    ~FxVideoCaptureController();
    FxVideoCaptureController(const FxVideoCaptureController&) = delete;
    FxVideoCaptureController& operator=(const FxVideoCaptureController&) = delete;

    FxCaptureDevices availableVideoDevices();
    // Switches to device (null: none), stopping a capture of another camera;
    // the delegate hears whether the camera may be opened, then completion
    // runs, both on the main loop.
    void useCaptureDevice(std::shared_ptr<FxCaptureDevice> device, std::function<void()> completion);
    // Starts the capture of the chosen camera; a running one goes on.
    // Orientation 4 (landscape) is the only one and is not used: V4L2
    // pictures are upright.
    void startCaptureSessionWithOrientation(int orientation);
    // Stops the capture and waits for its thread; harmless when none runs.
    void stopCaptureSession();
    std::shared_ptr<FxCapturePreviewLayer> previewLayer() const { return m_preview; }
    // The size the next capture asks for.
    void setPreferredVideoSize(double width, double height);
    void sendingOwnVideo(bool sending) { m_sending = sending; }
    bool isSendingOwnVideo() const { return m_sending; }
    // Held weakly.
    void setDelegate(const std::shared_ptr<VideoCaptureDelegate>& delegate);
    // A capture thread is running.
    bool isCapturing() const;
    // The chosen camera.
    std::shared_ptr<FxCaptureDevice> captureDevice() const;

    struct State;

private:
    std::shared_ptr<FxCameraSource> m_source;
    std::shared_ptr<FxCapturePreviewLayer> m_preview = std::make_shared<FxCapturePreviewLayer>();
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_sending{false};
    int m_width = 320;
    int m_height = 240;
};

}  // namespace FSpace
