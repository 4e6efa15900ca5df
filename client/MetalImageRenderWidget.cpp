/*
 * Shows rendered frames centred on black with their aspect kept. renderFrame passes a frame to
 * m_view, which was given this widget as its target; present stores a copy of the finished picture
 * and asks for a repaint, and paintEvent scales it to the current size.
 */
#include "MetalImageRenderWidget.h"

#include <QPainter>

namespace FSpace::Client {

namespace {

quartz::rect rectOf(const QRect& r) { return quartz::rect{double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

}  // namespace

MetalImageRenderWidget::MetalImageRenderWidget(const QRect& frame, int32_t format, QWidget* parent)
    : QWidget(parent), m_view(rectOf(frame), *this, false)
{
    setGeometry(frame);
    // Qt no longer clears the background, so paintEvent has to fill the whole area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_view.imageFormat(format, false);
}

void MetalImageRenderWidget::renderFrame(const ImageFrame& frame) { m_view.renderFrame(frame); }

void MetalImageRenderWidget::present(const ImageFrame& picture)
{
    const ImagePlane& plane = picture.imagePlanes().front();
    // This image only wraps the plane's bytes. The stride counts pixels, so it is multiplied by 4:
    // a stride of 128 gives rows of 512 bytes, even for a picture 100 wide.
    const QImage view(plane.buffer()->Data(), static_cast<int>(picture.width()), static_cast<int>(picture.height()),
                      static_cast<qsizetype>(plane.stride()) * 4, QImage::Format_RGBA8888);
    // The renderer reuses its picture for the next frame.
    m_picture = view.copy();
    update();
}

void MetalImageRenderWidget::resizeEvent(QResizeEvent*) { m_view.setFrame(rectOf(QRect(QPoint(0, 0), size()))); }

void MetalImageRenderWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_picture.isNull())
        return;
    // A 1920x1080 picture in an 800x800 widget becomes 800x450 and starts at y = (800 - 450) / 2 =
    // 175.
    const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_picture);
}

}  // namespace FSpace::Client
