/*
 * Connects V4L2 cameras to a delegate and a preview picture. A watcher thread in the source sees
 * device nodes come and go and has a list update posted to the main loop, while each session's
 * capture thread opens the chosen device and passes its samples to the preview layer, then to the
 * delegate. Controller and capture thread share one State, whose lock covers delegate, device,
 * stream and two flags. Starting, stopping and changing the device belong on the main thread,
 * because the thread handle is used without that lock.
 */
#include "FxVideoCaptureController.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CNSLog.h"
#include "FCameraDevices.h"
#include "FPictureLimits.h"
#include "FUniqueFd.h"
#include "MetalImageRenderer.h"
#include "PlatMainLoop.h"

namespace FSpace {

namespace {

class V4L2Stream : public FxCameraStream {
public:
    explicit V4L2Stream(std::unique_ptr<FCameraCapture> capture) : m_capture(std::move(capture)) {}
    // A camera delivers its next picture within a frame period: the capture
    // thread sees the flag then.
    bool capture(FCameraSample& sample) override { return !m_interrupted && m_capture->capture(sample); }
    void interrupt() override { m_interrupted = true; }

private:
    std::unique_ptr<FCameraCapture> m_capture;
    // Atomic because interrupt() is called from another thread while capture() runs.
    std::atomic<bool> m_interrupted{false};
};

class V4L2Device : public FxCaptureDevice {
public:
    explicit V4L2Device(FCameraDevice device) : m_device(std::move(device)) {}
    // Built from bus and card name, not from the node's path, so a camera that returns under
    // another video number keeps its ID.
    std::string uniqueID() const override { return m_device.bus + ":" + m_device.name; }
    std::string localizedName() const override { return m_device.name; }
    int accessError() const override
    {
        // Opens the node only to learn errno and closes it again on return.
        const FUniqueFd device(::open(m_device.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        return device ? 0 : errno;
    }
    std::unique_ptr<FxCameraStream> open(int width, int height, int& errorCode, std::string& error) override
    {
        // Checked first because FCameraCapture::open reports text alone, while the caller needs
        // the number to recognise a refused permission. If the node opens but the format is
        // refused, errorCode stays 0 and only error is set.
        errorCode = accessError();
        if (errorCode != 0) {
            error = m_device.path + ": " + std::strerror(errorCode);
            return nullptr;
        }
        auto capture = FCameraCapture::open(m_device.path, width, height, error);
        if (!capture)
            return nullptr;
        return std::make_unique<V4L2Stream>(std::move(capture));
    }

private:
    FCameraDevice m_device;
};

class V4L2Source : public FxCameraSource {
public:
    explicit V4L2Source(std::string root) : m_root(std::move(root)), m_devices(m_root) {}
    // Joins the watcher before the members go: destroying a std::thread that is still joinable
    // ends the process.
    ~V4L2Source() override { watch({}); }

    FxCaptureDevices devices() override
    {
        FxCaptureDevices out;
        for (FCameraDevice& d : m_devices.list())
            out.push_back(std::make_shared<V4L2Device>(std::move(d)));
        return out;
    }

    // Replaces the current watcher; an empty function just stops it. changed runs on the watcher
    // thread and must not call watch() itself, because that would make the thread join itself.
    void watch(std::function<void()> changed) override
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        stopWatching();
        if (!changed)
            return;
        const std::string folder = (m_root.empty() ? std::string() : m_root) + "/dev";
        FUniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        const int fd = inotify.get();
        if (!inotify) {
            CNSLog("Camera list: no inotify (%s), cameras are not watched", std::strerror(errno));
            return;
        }
        // IN_ATTRIB matters as well as creation: a node's owner or mode may be set after it
        // appears, and until then list() may be unable to open it.
        if (inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0) {
            CNSLog("Camera list: cannot watch %s (%s)", folder.c_str(), std::strerror(errno));
            return;
        }
        int wake[2];
        if (pipe2(wake, O_CLOEXEC) != 0) {
            return;
        }
        // The members are filled only after every step has succeeded. On an earlier return the
        // local descriptor closes itself and no thread exists, so a later stopWatching() has
        // nothing to do.
        m_inotify = std::move(inotify);
        m_wakeRead.reset(wake[0]);
        m_wakeWrite.reset(wake[1]);
        // The thread uses plain descriptor numbers, while the members keep ownership; they may
        // therefore be reset only after the join.
        m_thread = std::thread([fd, wakeFd = wake[0], changed = std::move(changed)] {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                // The stop pipe is tested before the events, so no further callback starts once
                // the stop is seen.
                if (fds[1].revents != 0)
                    return;
                bool video = false;
                alignas(inotify_event) char buffer[4096];
                ssize_t got;
                // Reads until the non-blocking descriptor is empty and remembers only whether a
                // video node was involved. Several events from one plugged-in camera that are
                // already queued thus lead to a single call of changed.
                while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                        if (event->len > 0 && std::strncmp(event->name, "video", 5) == 0)
                            video = true;
                        // Records vary in length: len counts the name with its zero padding. With
                        // a header of 16 bytes and "video0" padded to 16, the next record starts
                        // 32 bytes on.
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                }
                if (video)
                    changed();
            }
        });
    }

private:
    void stopWatching()
    {
        if (!m_thread.joinable())
            return;
        const char stop = 1;
        // Wakes the poll, which has no timeout. Closing the descriptors before the join would let
        // the thread poll numbers that may already belong to something else.
        [[maybe_unused]] const ssize_t written = ::write(m_wakeWrite.get(), &stop, 1);
        m_thread.join();
        m_inotify.reset();
        m_wakeRead.reset();
        m_wakeWrite.reset();
    }

    std::string m_root;
    // Must stay below m_root, since members are initialised in declaration order and this one is
    // built from it.
    FCameraDevices m_devices;
    std::mutex m_watchLock;  // guards the watching members
    std::thread m_thread;
    FUniqueFd m_inotify;
    FUniqueFd m_wakeRead;
    FUniqueFd m_wakeWrite;
};

}  // namespace

std::shared_ptr<FxCameraSource> makeV4L2CameraSource(const std::string& root)
{
    return std::make_shared<V4L2Source>(root);
}

void FxCapturePreviewLayer::setPictureHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Held by shared pointer so that putSample can keep the function alive while calling it
    // without the lock. A handler that was just replaced may therefore still run once.
    m_handler = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

FxCapturePreviewLayer::Picture FxCapturePreviewLayer::picture() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_picture;
}

void FxCapturePreviewLayer::putSample(const FCameraSample& sample)
{
    const int w = sample.width;
    const int h = sample.height;
    // Samples that don't fit are dropped and the last picture stays. Chroma lines need half the
    // width rounded up: 3 bytes for a width of 5.
    if (sample.format != FCameraSample::FormatYU12 || sample.planeCount != 3 || w <= 0 || h <= 0
        || !FPictureLimits().admits(w, h) || sample.strides[0] < w || sample.strides[1] < (w + 1) / 2
        || sample.strides[2] < (w + 1) / 2)
        return;
    Picture next;
    next.width = w;
    next.height = h;
    next.pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const unsigned char* luma = sample.planes[0] + static_cast<size_t>(y) * sample.strides[0];
        const unsigned char* u = sample.planes[1] + static_cast<size_t>(y / 2) * sample.strides[1];
        const unsigned char* v = sample.planes[2] + static_cast<size_t>(y / 2) * sample.strides[2];
        uint32_t* row = next.pixels.data() + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            unsigned char rgb[3];
            yuvBytesToRgb(luma[x], u[x / 2], v[x / 2], rgb);
            // Packs opaque alpha, red, green and blue from the top byte down: 255, 128, 0 becomes
            // 0xFFFF8000.
            row[x] = 0xff000000u | (uint32_t(rgb[0]) << 16) | (uint32_t(rgb[1]) << 8) | rgb[2];
        }
    }
    std::shared_ptr<std::function<void()>> handler;
    {
        // The conversion is finished by now, so the lock is held just for the swap. The handler
        // runs after it is released and can call picture() without blocking on itself.
        std::lock_guard<std::mutex> guard(m_lock);
        m_picture = std::move(next);
        handler = m_handler;
    }
    if (handler)
        (*handler)();
}

struct FxVideoCaptureController::State {
    std::mutex lock;  // guards the members below; never held while the delegate or a source is called
    std::weak_ptr<VideoCaptureDelegate> delegate;
    std::shared_ptr<FxCaptureDevice> device;
    std::shared_ptr<FxCameraStream> stream;  // the open camera while capturing
    bool stopping = false;
    bool finished = false;  // the capture thread has ended by itself
    std::thread capture;  // touched on the main thread only

    std::shared_ptr<VideoCaptureDelegate> currentDelegate()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a strong reference, so the delegate stays alive during the call that follows,
        // after the lock is released.
        return delegate.lock();
    }
};

FxVideoCaptureController::FxVideoCaptureController(std::shared_ptr<FxCameraSource> source)
    : m_source(std::move(source)), m_state(std::make_shared<State>())
{
    // Weak references keep the source from owning itself through its stored callback, and let an
    // update that is still queued do nothing once the controller is gone.
    std::weak_ptr<State> weak = m_state;
    std::weak_ptr<FxCameraSource> weakSource = m_source;
    m_source->watch([weak, weakSource] {
        Platform::PlatMainLoop::post([weak, weakSource] {
            auto state = weak.lock();
            auto source = weakSource.lock();
            if (!state || !source)
                return;
            const FxCaptureDevices devices = source->devices();
            if (auto delegate = state->currentDelegate())
                delegate->updateDeviceList(devices);
        });
    });
}

FxVideoCaptureController::~FxVideoCaptureController()
{
    // The watcher is stopped first so that it posts nothing more; then the capture thread is
    // joined, as State must not be destroyed with a joinable thread.
    m_source->watch({});
    stopCaptureSession();
}

FxCaptureDevices FxVideoCaptureController::availableVideoDevices()
{
    return m_source->devices();
}

void FxVideoCaptureController::useCaptureDevice(std::shared_ptr<FxCaptureDevice> device,
                                                std::function<void()> completion)
{
    const bool other = [&] {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // The same ID keeps a running session going even if the device object is a new one. A null
        // on either side counts as a change.
        const bool changed = !m_state->device || !device || m_state->device->uniqueID() != device->uniqueID();
        return changed;
    }();
    // Stopping comes before the lock is taken, because stopCaptureSession() locks the same mutex
    // and waits for a thread that needs it too.
    if (other)
        stopCaptureSession();
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->device = device;
    }
    std::weak_ptr<State> weak = m_state;
    if (device) {
        // Linux's camera permission is the node's group: only a refused open
        // means that this user may not capture.
        const int error = device->accessError();
        const bool authorized = error != EACCES && error != EPERM;
        Platform::PlatMainLoop::post([weak, authorized] {
            if (auto state = weak.lock())
                if (auto delegate = state->currentDelegate())
                    delegate->videoCapturingAuthorized(authorized);
        });
    }
    Platform::PlatMainLoop::post([weak, completion = std::move(completion)] {
        if (weak.lock() && completion)
            completion();
    });
}

void FxVideoCaptureController::startCaptureSessionWithOrientation(int)
{
    std::shared_ptr<FxCaptureDevice> device;
    bool ended = false;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // Returns without a device or while a session is running. A joinable thread with finished
        // set has ended by itself and is joined below, since assigning over a joinable std::thread
        // ends the process.
        if (!m_state->device || (m_state->capture.joinable() && !m_state->finished))
            return;
        ended = m_state->capture.joinable();
    }
    // A camera that failed leaves a finished thread: a new start tries again.
    if (ended)
        m_state->capture.join();
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        device = m_state->device;
        m_state->stopping = false;
        m_state->finished = false;
    }
    // Size and device are copied into the thread, so a later change of the preferred size takes
    // effect at the next start.
    const int width = m_width;
    const int height = m_height;
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<FxCapturePreviewLayer> preview = m_preview;
    m_state->capture = std::thread([state, preview, device, width, height] {
        int errorCode = 0;
        std::string error;
        std::shared_ptr<FxCameraStream> stream = device->open(width, height, errorCode, error);
        // Runs on each way out of the thread, so a failed open also sets finished and permits a
        // new start. It is declared before the lock guards below, which are thus released first;
        // otherwise its own lock would block on the same mutex.
        struct Finish {
            State& s;
            ~Finish()
            {
                std::lock_guard<std::mutex> guard(s.lock);
                s.stream.reset();
                s.finished = true;
            }
        } finish{*state};
        if (!stream) {
            CNSLog("Camera capture: %s cannot be opened: %s", device->localizedName().c_str(), error.c_str());
            if (errorCode == EACCES || errorCode == EPERM) {
                std::weak_ptr<State> weak = state;
                Platform::PlatMainLoop::post([weak] {
                    if (auto s = weak.lock())
                        if (auto delegate = s->currentDelegate())
                            delegate->videoCapturingAuthorized(false);
                });
            }
            return;
        }
        {
            std::lock_guard<std::mutex> guard(state->lock);
            // A stop during the slow open found no stream to interrupt, so the flag is checked
            // here, under the same lock that publishes the stream.
            if (state->stopping)
                return;
            state->stream = stream;
        }
        FCameraSample sample;
        // The sample points into the camera's buffer, which the next capture() overwrites, so
        // preview and delegate must finish with it before they return. The delegate is called on
        // this thread and looked up anew for each picture.
        while (stream->capture(sample)) {
            preview->putSample(sample);
            if (auto delegate = state->currentDelegate())
                delegate->capturedVideoSample(sample);
        }
        std::lock_guard<std::mutex> guard(state->lock);
        // An end that was asked for is not logged, only one caused by the camera.
        if (!state->stopping)
            CNSLog("Camera capture: %s stopped delivering pictures", device->localizedName().c_str());
    });
}

void FxVideoCaptureController::stopCaptureSession()
{
    if (!m_state->capture.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->stopping = true;
        if (m_state->stream)
            m_state->stream->interrupt();
    }
    // Joined without the lock, which the thread needs in order to end. The wait can last until the
    // read in progress returns, as interrupt() only sets a flag.
    m_state->capture.join();
}

void FxVideoCaptureController::setPreferredVideoSize(double width, double height)
{
    // A size the picture limits refuse keeps the one before.
    const int w = width >= 2 && width <= 16384 ? static_cast<int>(width) & ~1 : 0;
    // Rounds down to an even number, 1081 to 1080. Values outside 2 to 16384 become 0, as does
    // NaN, for which both comparisons are false; the size is then left unchanged.
    const int h = height >= 2 && height <= 16384 ? static_cast<int>(height) & ~1 : 0;
    if (w > 0 && h > 0 && FPictureLimits().admits(w, h)) {
        m_width = w;
        m_height = h;
    }
}

void FxVideoCaptureController::setDelegate(const std::shared_ptr<VideoCaptureDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->delegate = delegate;
}

bool FxVideoCaptureController::isCapturing() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // Becomes true only once the camera has been opened, so it is still false while a started
    // thread is opening it.
    return m_state->stream != nullptr;
}

std::shared_ptr<FxCaptureDevice> FxVideoCaptureController::captureDevice() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->device;
}

}  // namespace FSpace
