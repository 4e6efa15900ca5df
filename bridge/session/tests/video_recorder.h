/*
 * Turns each delegate call into one text line, such as "start 4 bob 320x240" or "stop 4", and
 * keeps a copy of each received frame beside the lines. One mutex guards both lists, and every new
 * line wakes the threads blocked in waitFor. Readers get copies, so they can go through them while
 * calls still arrive.
 */
#pragma once

// A camera-video delegate that keeps every call in order with the frames,
// read from any thread; an optional hook runs inside each frame call.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FOCVideo.h"

namespace FSpace::Testing {

class VideoRecorder : public FOCVideoDelegate {
public:
    void videoObject_startVideoFromClient(FOCVideo&, int32_t client, const std::string& name, FVideoSize size) override
    {
        add("start " + std::to_string(client) + " " + name + " " + sizeText(size));
    }
    void videoObject_stopVideoFromClient(FOCVideo&, int32_t client) override { add("stop " + std::to_string(client)); }
    void videoObject_videoReceivedFromClient(FOCVideo& video, int32_t client, const std::string& name,
                                             const VideoFrame& frame, FVideoSize size) override
    {
        {
            // The frame is stored before its line, so whoever sees the line also finds the frame.
            // The inner scope frees the lock first, because add takes the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> guard(m_lock);
            m_frames.push_back(frame);
        }
        add("frame " + std::to_string(client) + " " + name + " " + sizeText(size));
        // The hook runs with no lock held, so it may read the recorder or shut the facade down
        // from inside the call.
        if (onFrame)
            onFrame(video);
    }
    void videoObject_videoSizeChangedFromClient(FOCVideo&, int32_t client, const std::string& name,
                                                FVideoSize size) override
    {
        add("size " + std::to_string(client) + " " + name + " " + sizeText(size));
    }
    void videoObjectStopped(FOCVideo&) override { add("stopped"); }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    std::vector<VideoFrame> frames() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }
    // Waits until done holds over the lines; false after timeout.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        // The condition runs with the lock held, so it must use the lines it is given; calling
        // lines() or frames() from it would lock the mutex twice. It is tested before any waiting,
        // so lines that came earlier count.
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return done(m_lines); });
    }

    // Set before the delegate is handed over.
    std::function<void(FOCVideo&)> onFrame;

private:
    static std::string sizeText(FVideoSize s)
    {
        // The casts keep the text to whole numbers, so that tests can compare it with "320x240".
        return std::to_string(static_cast<int>(s.width)) + "x" + std::to_string(static_cast<int>(s.height));
    }
    void add(const std::string& line)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(line);
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        m_changed.notify_all();
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<VideoFrame> m_frames;
};

}  // namespace FSpace::Testing
