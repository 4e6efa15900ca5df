/*
 * Plays a camera whose pictures are ffmpeg's test pattern, read from a pipe as raw frames, while a
 * test plugs, unplugs, denies or suspends it. The camera owns one Device for its whole life; the
 * Device opens Streams, and each Stream runs its own ffmpeg process. Unplugging raises
 * m_generation, which makes streams opened earlier fail at their next capture(). Watchers and
 * observers are collected under a lock but called after its release, so they may call back into
 * these classes.
 */
#include "ScriptedCamera.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "CameraFrames.h"
#include "ChildRegistry.h"
#include "FUniqueFd.h"
#include "PeerProcess.h"

extern char** environ;

namespace FSpace::Testing {

// Owns one ffmpeg process and the read end of its pipe. If the constructor gives up, m_pipe stays
// empty and m_pid stays -1, so ok() is false and the destructor has no process to end.
class ScriptedCamera::Stream : public FxCameraStream {
public:
    // A yuv420p frame is a full brightness plane plus two colour planes of a quarter size each:
    // 640 x 480 takes 640 * 480 * 3 / 2 = 460800 bytes.
    Stream(std::shared_ptr<ScriptedCamera> camera, int width, int height, uint64_t generation)
        : m_camera(std::move(camera)), m_width(width), m_height(height), m_generation(generation),
          m_frame(static_cast<size_t>(width) * height * 3 / 2)
    {
        int fds[2];
        // Close-on-exec keeps both ends out of other child processes; a stray copy of the write
        // end would hold back the end of file that capture() relies on.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        FUniqueFd readEnd(fds[0]);
        FUniqueFd writeEnd(fds[1]);
        const std::string source =
            "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30";
        // -re makes ffmpeg produce frames at their own rate, here 30 a second, instead of as fast
        // as the pipe is emptied.
        std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-re",  "-f",       "lavfi",    "-i",
                                         source,   "-f",        "rawvideo", "-pix_fmt", "yuv420p", "pipe:"};
        // These pointers lead into the strings of argv, so argv must not change before the spawn.
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on descriptor 1 doesn't inherit close-on-exec, so ffmpeg keeps it as its
        // standard output.
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or read() would never report the end of file once
        // ffmpeg exits.
        writeEnd.reset();
        if (rc != 0)
            return;
        noteChildStarted(pid, false);
        m_pid = pid;
        m_pipe = std::move(readEnd);
        ++m_camera->m_openStreams;
    }

    ~Stream() override
    {
        interrupt();
        // ffmpeg may be blocked writing into a full pipe, where SIGTERM does
        // not reach it: the closed pipe ends that write, SIGKILL the rest.
        m_pipe.reset();
        if (m_pid > 0) {
            int status = 0;
            // The polling wait gives up after its limit; the blocking waitpid after SIGKILL then
            // collects the process, so no zombie is left.
            if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5000, 2)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
            noteChildEnded(m_pid);
            --m_camera->m_openStreams;
        }
    }

    bool ok() const { return static_cast<bool>(m_pipe); }

    // Blocks until a whole frame has arrived. The generation is compared once, on entry, so a
    // frame already being read when the camera is unplugged may still be delivered, and the next
    // call fails.
    bool capture(FCameraSample& sample) override
    {
        {
            std::lock_guard<std::mutex> guard(m_camera->m_lock);
            if (m_camera->m_generation != m_generation)
                return false;
        }
        size_t have = 0;
        // A pipe may hand over a frame in many pieces, so reading goes on until the buffer is
        // full.
        while (have < m_frame.size()) {
            const ssize_t got = ::read(m_pipe.get(), m_frame.data() + have, m_frame.size() - have);
            if (got < 0 && errno == EINTR)
                continue;
            // 0 means ffmpeg has closed its end; a frame cut short there is dropped.
            if (got <= 0)
                return false;
            have += static_cast<size_t>(got);
        }
        sample = cameraSample(m_frame, m_width, m_height, 0);
        ++m_camera->m_frames;
        return true;
    }

    // Ending ffmpeg ends a blocked read.
    void interrupt() override
    {
        // SIGTERM goes out once at most, so the destructor's call after an earlier interrupt()
        // sends nothing.
        std::lock_guard<std::mutex> guard(m_killLock);
        if (m_pid > 0 && !m_killed) {
            kill(m_pid, SIGTERM);
            m_killed = true;
        }
    }

private:
    // Keeps the camera, with its lock and counters, alive for as long as a stream is open.
    std::shared_ptr<ScriptedCamera> m_camera;
    int m_width;
    int m_height;
    uint64_t m_generation;
    std::vector<unsigned char> m_frame;
    pid_t m_pid = -1;
    FUniqueFd m_pipe;
    std::mutex m_killLock;  // guards m_killed
    bool m_killed = false;
};

// The camera holds this device, so the reference back is weak; a strong one would keep both alive
// forever. A device that outlives its camera reports ENOENT.
class ScriptedCamera::Device : public FxCaptureDevice {
public:
    explicit Device(std::weak_ptr<ScriptedCamera> camera) : m_camera(std::move(camera)) {}

    std::string uniqueID() const override { return DeviceID; }
    std::string localizedName() const override { return DeviceName; }
    bool answersSuspended() const override { return true; }
    bool suspended() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_suspended;
    }
    uint64_t addSuspendedObserver(SuspendedObserver observer) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Tokens start at 1, so 0 is never the first one handed out. The shared pointer lets
        // setSuspended() keep an observer alive after the lock is released.
        m_observers[++m_next] = std::make_shared<SuspendedObserver>(std::move(observer));
        return m_next;
    }
    void removeSuspendedObserver(uint64_t token) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_observers.erase(token);
    }
    int accessError() const override
    {
        auto camera = m_camera.lock();
        if (!camera)
            return ENOENT;
        std::lock_guard<std::mutex> guard(camera->m_lock);
        // Denial outranks absence: a camera both denied and unplugged gives EACCES.
        return camera->m_denied ? EACCES : camera->m_plugged ? 0 : ENOENT;
    }
    std::unique_ptr<FxCameraStream> open(int width, int height, int& errorCode, std::string& error) override
    {
        auto camera = m_camera.lock();
        // accessError() takes the camera's lock itself, so it must run before the guard below; the
        // mutex isn't recursive.
        errorCode = accessError();
        if (!camera || errorCode != 0) {
            error = std::string(DeviceID) + ": " + (errorCode == EACCES ? "permission denied" : "gone");
            return nullptr;
        }
        uint64_t generation;
        {
            // The guard ends before the Stream is built, so starting ffmpeg doesn't hold up other
            // users of the camera.
            std::lock_guard<std::mutex> guard(camera->m_lock);
            camera->m_lastOpenSize = {width, height};
            generation = camera->m_generation;
        }
        auto stream = std::make_unique<Stream>(camera, width, height, generation);
        if (!stream->ok()) {
            error = "ffmpeg could not be started";
            return nullptr;
        }
        return stream;
    }

    void setSuspended(bool suspended)
    {
        std::vector<std::shared_ptr<SuspendedObserver>> observers;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Setting the value it already has notifies nobody.
            if (m_suspended == suspended)
                return;
            m_suspended = suspended;
            for (auto& [token, observer] : m_observers)
                observers.push_back(observer);
        }
        for (auto& observer : observers)
            (*observer)(suspended);
    }

    size_t observerCount() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_observers.size();
    }

private:
    std::weak_ptr<ScriptedCamera> m_camera;
    mutable std::mutex m_lock;  // guards the members below
    bool m_suspended = false;
    uint64_t m_next = 0;
    std::map<uint64_t, std::shared_ptr<SuspendedObserver>> m_observers;
};

std::shared_ptr<ScriptedCamera> ScriptedCamera::create()
{
    std::shared_ptr<ScriptedCamera> camera(new ScriptedCamera());
    // The device needs a weak pointer to the camera, which can be had only once a shared pointer
    // owns it.
    camera->m_device = std::make_shared<Device>(camera);
    return camera;
}

FxCaptureDevices ScriptedCamera::devices()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_plugged)
        return {};
    // The same Device is returned after every replug, so its observers and suspended state carry
    // over.
    return {m_device};
}

void ScriptedCamera::watch(std::function<void()> changed)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // An empty function clears the watcher.
    m_watcher = changed ? std::make_shared<std::function<void()>>(std::move(changed)) : nullptr;
}

void ScriptedCamera::changed()
{
    // The local copy keeps the function alive even if watch() replaces it during the call.
    std::shared_ptr<std::function<void()>> watcher;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        watcher = m_watcher;
    }
    if (watcher)
        (*watcher)();
}

void ScriptedCamera::plugIn()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_plugged = true;
    }
    changed();
}

void ScriptedCamera::unplug()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_plugged = false;
        // plugIn() doesn't undo this: a stream opened at generation 0 stays dead after unplug and
        // replug, and a new open() takes generation 1.
        ++m_generation;
    }
    changed();
}

void ScriptedCamera::setSuspended(bool suspended)
{
    m_device->setSuspended(suspended);
}

void ScriptedCamera::setAccessDenied(bool denied)
{
    // Takes effect at the next accessError() or open(); streams already open go on, and the
    // watcher isn't called.
    std::lock_guard<std::mutex> guard(m_lock);
    m_denied = denied;
}

size_t ScriptedCamera::suspendedObservers() const
{
    return m_device->observerCount();
}

std::pair<int, int> ScriptedCamera::lastOpenSize() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lastOpenSize;
}

}  // namespace FSpace::Testing
