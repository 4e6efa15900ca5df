#pragma once

// A view that shows RGB frames (one plane of R, G, B, A bytes a pixel)
// filling its whole area with the aspect kept (the overflow cut off), on a
// red background until the first frame.
//
// Threads: addFrame and needsRenderFrames from any thread (the queue and
// its flag are guarded by the view's mutex); everything else on the GUI
// thread. The queue holds at most MaxQueuedFrames: a GUI thread that stalls
// drops the oldest frames, not memory.

#include <QImage>
#include <QRect>
#include <QWidget>

#include <deque>
#include <mutex>

#include "ImageFrame.h"

namespace FSpace::Client {

class ImageLayerView : public QWidget {
    Q_OBJECT
public:
    static constexpr size_t MaxQueuedFrames = 100;

    ImageLayerView(const QRect& frame, QWidget* parent = nullptr);

    // Keeps a copy of the frame's picture and repaints. A frame that is not
    // RGB or whose plane does not hold its rows is logged and skipped: the
    // picture stays.
    void renderFrame(const ImageFrame& frame);

    // Queues the frame for renderFrames.
    void addFrame(const ImageFrame& frame);
    // Renders the queued frames in order, outside the lock; frames queued
    // meanwhile wait for the next call.
    void renderFrames();
    bool needsRenderFrames() const;
    size_t queuedFrames() const;
    // Frames dropped from a full queue since the view was made.
    size_t droppedFrames() const;

    const QImage& picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;

    mutable std::mutex m_lock;
    // Guarded by m_lock.
    std::deque<ImageFrame> _framesToRender;
    bool _mustRenderFrames = false;
    size_t m_dropped = 0;
    bool m_dropLogged = false;
};

}  // namespace FSpace::Client
