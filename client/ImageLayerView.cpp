/*
 * Queues RGB frames and paints the latest drawable one, scaled to cover the widget. addFrame only
 * stores a frame under the lock; renderFrames empties the queue and turns each frame into
 * m_picture, which paintEvent draws. The lock guards the queue, its flag and the drop counters but
 * not m_picture, so renderFrame and renderFrames belong on the GUI thread with paintEvent.
 */
#include "ImageLayerView.h"

#include <QPainter>

#include "CNSLog.h"

namespace FSpace::Client {

ImageLayerView::ImageLayerView(const QRect& frame, QWidget* parent) : QWidget(parent)
{
    setGeometry(frame);
    // Qt then does not clear the background first, so paintEvent must fill the whole rect itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ImageLayerView::renderFrame(const ImageFrame& frame)
{
    const auto& planes = frame.imagePlanes();
    // These checks must pass before the QImage below reads the raw buffer, since it trusts the
    // sizes it is given. A rejected frame leaves the previous picture on screen.
    if (frame.frameType() != ImageFrame::RGB || planes.size() != 1 || planes[0].bytesPerPixel() != 4 ||
        !planes[0].buffer() || planes[0].width() < frame.width() || planes[0].height() < frame.height() ||
        planes[0].stride() < planes[0].width() || !planes[0].holdsAllRows() || frame.width() == 0 ||
        frame.height() == 0) {
        CNSLog("ImageLayerView: frame %ux%u of type %d cannot be drawn", frame.width(), frame.height(),
               frame.frameType());
        return;
    }
    // The plane's stride counts pixels and QImage wants bytes: a stride of 2048 gives 8192 bytes a
    // row, even if the frame is 1920 wide.
    const QImage view(planes[0].buffer()->Data(), static_cast<int>(frame.width()), static_cast<int>(frame.height()),
                      static_cast<qsizetype>(planes[0].stride()) * 4, QImage::Format_RGBA8888);
    // The frame's bytes belong to its sender: the view keeps its own copy.
    m_picture = view.copy();
    update();
}

void ImageLayerView::addFrame(const ImageFrame& frame)
{
    bool logDrop = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A full queue loses its oldest frame, so the newest is kept and addFrame never waits for
        // drawing.
        if (_framesToRender.size() >= MaxQueuedFrames) {
            _framesToRender.pop_front();
            ++m_dropped;
            // Only the first drop since the last renderFrames is logged, and that after the lock
            // is released.
            logDrop = !m_dropLogged;
            m_dropLogged = true;
        }
        _framesToRender.push_back(frame);
        _mustRenderFrames = true;
    }
    if (logDrop)
        CNSLog("ImageLayerView: %zu frames wait to be drawn; the oldest are dropped", MaxQueuedFrames);
}

void ImageLayerView::renderFrames()
{
    std::deque<ImageFrame> frames;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The swap keeps the lock short: frames can be added while the taken ones are converted.
        frames.swap(_framesToRender);
        _mustRenderFrames = false;
        // The next stall is logged again.
        m_dropLogged = false;
    }
    for (const ImageFrame& frame : frames)
        renderFrame(frame);
}

bool ImageLayerView::needsRenderFrames() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return _mustRenderFrames;
}

size_t ImageLayerView::queuedFrames() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return _framesToRender.size();
}

size_t ImageLayerView::droppedFrames() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_dropped;
}

void ImageLayerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(192, 0, 0));
    if (m_picture.isNull())
        return;
    // Covers the widget and centres the overflow. A 1600x900 picture in an 800x800 widget becomes
    // about 1422x800 and starts at x = -311, so both sides are cut.
    const QSizeF filled = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - filled.width()) / 2, (height() - filled.height()) / 2, filled.width(),
                        filled.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_picture);
}

}  // namespace FSpace::Client
