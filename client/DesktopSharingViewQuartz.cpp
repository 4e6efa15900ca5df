/*
 * Shows a remote picture and sends local input back to the stream it came from. The stream draws
 * into a canvas, whose repaint handler leads to repainted; that copies the changed area into
 * m_picture, and the picture widget paints from this copy, adding the cursor from the canvas.
 * StreamLink keeps stream and canvas under one lock. Each change of stream brings a new canvas, so
 * late repaints from an old one are told apart by pointer and dropped. Mouse and wheel positions
 * are turned into picture pixels by pixelAt before they are sent.
 */
#include "DesktopSharingViewQuartz.h"

#include "FOCDesktopSharing.h"
#include "FOCEngineRemoteStream.h"
#include "PlatMainLoop.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QWheelEvent>

#include <cmath>

namespace FSpace::Client {

std::shared_ptr<FOCRemoteStreamCanvas> DesktopSharingViewQuartz::StreamLink::freshCanvas()
{
    auto canvas = std::make_shared<FOCRemoteStreamCanvas>();
    // Both captures are weak because the canvas stores the handler: a strong pointer to the canvas
    // would keep it alive through itself, and one to the link would close a cycle, since the link
    // owns the canvas.
    std::weak_ptr<StreamLink> weakLink = m_self;
    std::weak_ptr<FOCRemoteStreamCanvas> weakCanvas = canvas;
    canvas->setRepaintHandler([weakLink, weakCanvas](const FPictureRect& area) {
        const auto link = weakLink.lock();
        const auto current = weakCanvas.lock();
        if (link && current && link->m_view)
            link->m_view->repainted(current, area);
    });
    return canvas;
}

void DesktopSharingViewQuartz::StreamLink::postReset()
{
    std::weak_ptr<StreamLink> weakLink = m_self;
    Platform::PlatMainLoop::post([weakLink] {
        const auto link = weakLink.lock();
        // The canvas is looked up when the job runs, so after two quick changes of stream both
        // jobs use the latest one. The size of -1 by -1 asks repainted for the whole picture.
        if (link && link->m_view)
            link->m_view->repainted(link->canvas(), FPictureRect{0, 0, -1, -1});
    });
}

void DesktopSharingViewQuartz::StreamLink::setRemoteStream(const RemoteStream& stream)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Setting the current stream again keeps its canvas and the picture drawn so far.
        if (stream == m_stream)
            return;
        // Both delegate changes under the lock, so that swaps cannot interleave.
        if (m_stream)
            m_stream->setRenderingDelegate(nullptr);
        m_stream = stream;
        // The new canvas has its repaint handler before the stream is told about it, so even the
        // first drawing is reported.
        m_canvas = freshCanvas();
        if (stream)
            stream->setRenderingDelegate(m_canvas);
    }
    // Kept outside the lock: the job itself takes m_lock through canvas(), and std::mutex is not
    // recursive.
    postReset();
}

DesktopSharingViewQuartz::RemoteStream DesktopSharingViewQuartz::StreamLink::remoteStream() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stream;
}

std::shared_ptr<FOCRemoteStreamCanvas> DesktopSharingViewQuartz::StreamLink::canvas() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_canvas;
}

namespace {

// Paints the view's picture and hands it the input.
class RemotePicture : public QWidget {
public:
    explicit RemotePicture(DesktopSharingViewQuartz* view)
        : m_view(view)
    {
        setObjectName(QStringLiteral("remotePicture"));
        setFocusPolicy(Qt::StrongFocus);
        // Without tracking, Qt reports moves only while a button is held, and the remote pointer
        // would not follow a plain move.
        setMouseTracking(true);
        // Qt does not erase the background of an opaque widget, so paintPicture has to cover every
        // exposed pixel itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        m_view->paintPicture(painter, event->rect());
    }
    void mousePressEvent(QMouseEvent* event) override { m_view->pictureMouseEvent(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { m_view->pictureMouseEvent(event); }
    void mouseMoveEvent(QMouseEvent* event) override { m_view->pictureMouseEvent(event); }
    void wheelEvent(QWheelEvent* event) override { m_view->pictureWheelEvent(event); }
    void keyPressEvent(QKeyEvent* event) override { m_view->pictureKeyEvent(event); }
    void keyReleaseEvent(QKeyEvent* event) override { m_view->pictureKeyEvent(event); }

private:
    DesktopSharingViewQuartz* m_view;
};

}  // namespace

DesktopSharingViewQuartz::DesktopSharingViewQuartz(QWidget* parent)
    : QScrollArea(parent)
    , m_link(std::make_shared<StreamLink>())
{
    setObjectName(QStringLiteral("the_desktop_sharing_view"));
    // Must come before freshCanvas, which copies m_self into the repaint handler; with an empty
    // m_self the handler would never reach the view.
    m_link->m_self = m_link;
    m_link->m_view = this;
    m_link->m_canvas = m_link->freshCanvas();
    m_pictureWidget = new RemotePicture(this);
    setWidget(m_pictureWidget);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setFrameShape(QFrame::NoFrame);
    setBackgroundRole(QPalette::Dark);
    applyMode();
}

DesktopSharingViewQuartz::~DesktopSharingViewQuartz()
{
    // The stream stops drawing into a canvas nobody shows.
    setRemoteStream(nullptr);
    // Posted jobs may still hold the link. They test m_view and return when it is null, so it is
    // cleared here, before the view's members are destroyed.
    m_link->m_view = nullptr;
}

void DesktopSharingViewQuartz::setRemoteStream(const RemoteStream& stream) { m_link->setRemoteStream(stream); }

DesktopSharingViewQuartz::RemoteStream DesktopSharingViewQuartz::remoteStream() const { return m_link->remoteStream(); }

std::shared_ptr<FOCRemoteStreamCanvas> DesktopSharingViewQuartz::canvas() const { return m_link->canvas(); }

void DesktopSharingViewQuartz::setDesktopSharing(const std::shared_ptr<FOCDesktopSharing>& sharing)
{
    m_sharing = sharing;
}

void DesktopSharingViewQuartz::setOriginalSizeMode()
{
    m_zoom = false;
    applyMode();
}

void DesktopSharingViewQuartz::setZoomMode()
{
    m_zoom = true;
    applyMode();
}

void DesktopSharingViewQuartz::clearAndResetSize(QSize size)
{
    {
        // The stream stays the same but continues in a new canvas. The swap and the delegate
        // change share one lock hold, as in StreamLink::setRemoteStream, so the stream cannot be
        // replaced between them.
        std::lock_guard<std::mutex> guard(m_link->m_lock);
        m_link->m_canvas = m_link->freshCanvas();
        if (m_link->m_stream)
            m_link->m_stream->setRenderingDelegate(m_link->m_canvas);
    }
    m_picture = QImage();
    resize(size);
    applyMode();
}

void DesktopSharingViewQuartz::stop()
{
    setRemoteStream(nullptr);
    // setRemoteStream only posts its reset; emptying the picture here removes it without waiting
    // for that job.
    m_picture = QImage();
    applyMode();
}

void DesktopSharingViewQuartz::applyMode()
{
    // With zoom the scroll area stretches the picture widget to its viewport, so no scroll bars
    // are needed. Without it the widget takes the picture's own size, 0 by 0 when there is none,
    // and the bars reach the rest.
    setWidgetResizable(m_zoom);
    setHorizontalScrollBarPolicy(m_zoom ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(m_zoom ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    if (!m_zoom)
        m_pictureWidget->resize(m_picture.isNull() ? QSize(0, 0) : m_picture.size());
    m_pictureWidget->update();
}

void DesktopSharingViewQuartz::repainted(const std::shared_ptr<FOCRemoteStreamCanvas>& canvas,
                                         const FPictureRect& area)
{
    // Drops a repaint of a canvas that has been replaced since; the parameter hides the member
    // function, hence this->.
    if (!canvas || canvas != this->canvas())
        return;
    const int width = canvas->width();
    const int height = canvas->height();
    if (width <= 0 || height <= 0) {
        if (!m_picture.isNull()) {
            m_picture = QImage();
            applyMode();
        }
        return;
    }
    const bool resized = m_picture.size() != QSize(width, height);
    if (resized) {
        m_picture = QImage(width, height, QImage::Format_RGB32);
        m_picture.fill(Qt::black);
    }
    // A negative size stands for the whole picture. A newly made image needs all of it too,
    // because it holds nothing but black so far.
    const bool whole = resized || area.width < 0 || area.height < 0;
    const FPictureRect copy = whole ? FPictureRect{0, 0, double(width), double(height)} : area;
    // RGB32 takes 4 bytes a pixel, so bytesPerLine divided by 4 is the length of a line in pixels.
    auto* bits = reinterpret_cast<uint32_t*>(m_picture.bits());
    // The canvas may have changed size since this job was posted; its next
    // repaint brings the new picture.
    if (!canvas->copyPicture(bits, width, height, m_picture.bytesPerLine() / 4, copy))
        return;
    if (resized)
        applyMode();
    else
        m_pictureWidget->update();
}

RvRect DesktopSharingViewQuartz::paintedRect() const
{
    if (m_picture.isNull())
        return {};
    const RvSize picture{double(m_picture.width()), double(m_picture.height())};
    return remotePictureRect(picture, {double(m_pictureWidget->width()), double(m_pictureWidget->height())}, m_zoom);
}

void DesktopSharingViewQuartz::paintPicture(QPainter& painter, const QRect& exposed)
{
    const RvRect rect = paintedRect();
    if (m_picture.isNull() || rect.width <= 0 || rect.height <= 0) {
        painter.fillRect(exposed, Qt::black);
        return;
    }
    // Black only where the opaque picture leaves a pixel partly or wholly
    // uncovered: filling under it too cost a third of a paint.
    const QRect covered(QPoint(int(std::ceil(rect.x)), int(std::ceil(rect.y))),
                        QPoint(int(std::floor(rect.x + rect.width)) - 1, int(std::floor(rect.y + rect.height)) - 1));
    // The corners of covered are inclusive. With x 10.5 and width 100 it runs from ceil(10.5) = 11
    // to floor(110.5) - 1 = 109, so the half-covered pixels 10 and 110 get black before the
    // picture's edges are drawn over them.
    for (const QRect& band : QRegion(exposed).subtracted(QRegion(covered)))
        painter.fillRect(band, Qt::black);
    const QRectF target(rect.x, rect.y, rect.width, rect.height);
    if (!m_zoom) {
        // Without zoom the same rectangle serves as target and source, so just the exposed part is
        // drawn, unscaled.
        const QRect part = exposed & m_picture.rect();
        painter.drawImage(part.topLeft(), m_picture, part);
    } else
        painter.drawImage(target, m_picture);
    const std::shared_ptr<FOCRemoteStreamCanvas> canvas = this->canvas();
    const FOCRemoteStreamCanvas::Cursor cursor = canvas->cursor();
    // The image below reads width times height pixels from the buffer without a check of its own,
    // so the count has to match exactly. Both factors are positive by then, and size_t keeps their
    // product from overflowing an int.
    if (!cursor.visible || cursor.width <= 0 || cursor.height <= 0 ||
        cursor.pixels.size() != size_t(cursor.width) * size_t(cursor.height))
        return;
    // QImage borrows these pixels instead of copying them, so cursor has to live until shape is
    // drawn.
    const QImage shape(reinterpret_cast<const uchar*>(cursor.pixels.data()), cursor.width, cursor.height,
                       cursor.width * 4, QImage::Format_ARGB32);
    // One scale serves both axes, as zoom keeps the aspect. A picture 2000 wide painted 1000 wide
    // gives 0.5, and a cursor at 400 with its hot spot at 8 then starts at rect.x + 196.
    const double scale = rect.width / m_picture.width();
    const QRectF at(rect.x + (cursor.x - cursor.hotSpotX) * scale, rect.y + (cursor.y - cursor.hotSpotY) * scale,
                    cursor.width * scale, cursor.height * scale);
    if (at.isValid() && std::isfinite(at.x()) && std::isfinite(at.y()))
        painter.drawImage(at, shape);
}

std::optional<RvPixel> DesktopSharingViewQuartz::pixelAt(QPointF point) const
{
    if (m_picture.isNull())
        return std::nullopt;
    return remotePicturePixel(paintedRect(), {double(m_picture.width()), double(m_picture.height())},
                              {point.x(), point.y()});
}

void DesktopSharingViewQuartz::pictureMouseEvent(QMouseEvent* event)
{
    event->accept();
    // The local shared pointer keeps the stream alive through this call, even if another thread
    // replaces it meanwhile.
    const RemoteStream stream = remoteStream();
    const std::optional<RvPixel> pixel = pixelAt(event->position());
    if (!stream || !pixel)
        return;
    const double x = double(pixel->x);
    const double y = double(pixel->y);
    // Only moves depend on canSendMouseMove; presses and releases are sent without asking.
    if (event->type() == QEvent::MouseMove) {
        if (stream->canSendMouseMove())
            stream->sendMouseInput(x, y);
        return;
    }
    // QWidget's default double-click handler calls mousePressEvent, so the second press of a
    // double click arrives with the type MouseButtonDblClick and has to count as down.
    const bool down = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    const RemoteButton button = event->button() == Qt::LeftButton    ? RemoteButton::Left
                                : event->button() == Qt::RightButton ? RemoteButton::Right
                                                                     : RemoteButton::Other;
    stream->sendMouseInput_withEventType(x, y, remoteMouseEventType(button, down));
}

void DesktopSharingViewQuartz::pictureWheelEvent(QWheelEvent* event)
{
    // Accepted even when nothing is sent, so the wheel does not go on to scroll the area around
    // the picture.
    event->accept();
    const RemoteStream stream = remoteStream();
    const std::optional<RvPixel> pixel = pixelAt(event->position());
    // Only the vertical angle is sent, in Qt's eighths of a degree: a common wheel step of 15
    // degrees gives 120.
    if (stream && pixel)
        stream->sendMouseInput_withWheel(double(pixel->x), double(pixel->y), event->angleDelta().y());
}

void DesktopSharingViewQuartz::pictureKeyEvent(QKeyEvent* event)
{
    event->accept();
    const RemoteStream stream = remoteStream();
    if (!stream)
        return;
    const QString text = event->text();
    // One UTF-16 unit is sent: a capital A gives 65, while a key without text, such as an arrow,
    // gives 0 and is told apart by its native key.
    const uint16_t character = text.isEmpty() ? 0 : text.at(0).unicode();
    const Qt::KeyboardModifiers held = event->modifiers();
    const uint64_t modifiers = remoteKeyModifiers(held & Qt::ShiftModifier, held & Qt::ControlModifier,
                                                  held & Qt::AltModifier, held & Qt::MetaModifier);
    const auto keysym = static_cast<uint32_t>(event->nativeVirtualKey());
    if (event->type() == QEvent::KeyPress)
        stream->sendKeyDown_modifier_keyCode(character, modifiers, keysym);
    else
        stream->sendKeyUp_modifier_keyCode(character, modifiers, keysym);
}

void DesktopSharingViewQuartz::remoteStream_initializeSize(FOCEngineRemoteStream& stream, double width, double height)
{
    // canvas() releases the lock before it returns, so this call and the forwarders below run
    // unlocked, on a canvas that the returned pointer keeps alive.
    canvas()->remoteStream_initializeSize(stream, width, height);
}

void DesktopSharingViewQuartz::remoteStream_putFrameData_position(FOCEngineRemoteStream& stream, const Buffer& data,
                                                                  const FPictureRect& position)
{
    canvas()->remoteStream_putFrameData_position(stream, data, position);
}

void DesktopSharingViewQuartz::remoteStream_repaint(FOCEngineRemoteStream& stream, const FPictureRect& rect)
{
    canvas()->remoteStream_repaint(stream, rect);
}

void DesktopSharingViewQuartz::remoteStream_mousePosition(FOCEngineRemoteStream& stream, double x, double y)
{
    canvas()->remoteStream_mousePosition(stream, x, y);
}

void DesktopSharingViewQuartz::remoteStream_mouseVisible(FOCEngineRemoteStream& stream, bool visible)
{
    canvas()->remoteStream_mouseVisible(stream, visible);
}

void DesktopSharingViewQuartz::remoteStream_cursorData_size_hotSpot(FOCEngineRemoteStream& stream,
                                                                    const Buffer& pixels, double width, double height,
                                                                    double hotSpotX, double hotSpotY)
{
    // Sizes are passed on as they come; paintPicture later draws the cursor only if its pixel
    // count fits, 1024 for 32 by 32.
    canvas()->remoteStream_cursorData_size_hotSpot(stream, pixels, width, height, hotSpotX, hotSpotY);
}

}  // namespace FSpace::Client
