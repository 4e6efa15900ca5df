#pragma once

// A camera source for the camera tab's tests. Its one device, "scripted:0"
// (name "Scripted Camera"), delivers ffmpeg's testsrc as YU12 pictures at
// 30 frames a second; the test makes it report itself suspended, vanish from
// the list, come back, or refuse its open with EACCES. The list starts
// empty: plugIn() adds the device.
//
// Threads: any. The watcher hears changes on the calling thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FxVideoCaptureController.h"

namespace FSpace::Testing {

class ScriptedCamera : public FxCameraSource, public std::enable_shared_from_this<ScriptedCamera> {
public:
    static constexpr const char* DeviceID = "scripted:0";
    static constexpr const char* DeviceName = "Scripted Camera";

    static std::shared_ptr<ScriptedCamera> create();

    FxCaptureDevices devices() override;
    void watch(std::function<void()> changed) override;

    // The device joins the list (the watcher hears it).
    void plugIn();
    // The device leaves the list and an open stream ends (the watcher hears it).
    void unplug();
    void setSuspended(bool suspended);
    // Opening fails with EACCES from now on (true) or works again.
    void setAccessDenied(bool denied);
    // Pictures delivered since the start, by every stream.
    uint64_t framesDelivered() const { return m_frames; }
    // Streams open now.
    int openStreams() const { return m_openStreams; }
    // Observers of the device's suspended state now registered.
    size_t suspendedObservers() const;
    // The size the last open asked for.
    std::pair<int, int> lastOpenSize() const;

    class Device;
    class Stream;

private:
    ScriptedCamera() = default;
    void changed();

    mutable std::mutex m_lock;  // guards the members below
    bool m_plugged = false;
    bool m_denied = false;
    uint64_t m_generation = 0;  // counts unplugs: streams of an older one end
    std::shared_ptr<Device> m_device;
    std::shared_ptr<std::function<void()>> m_watcher;
    std::pair<int, int> m_lastOpenSize{0, 0};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<int> m_openStreams{0};
};

}  // namespace FSpace::Testing
