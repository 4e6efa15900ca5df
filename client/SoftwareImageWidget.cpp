#include "SoftwareImageWidget.h"

#include <QPainter>
#include <QRegion>

#include <cmath>

namespace FSpace::Client {

namespace {

FPictureRect rectOf(const QRect& r) { return FPictureRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

}  // namespace

SoftwareImageWidget::SoftwareImageWidget(const QRect& frame, int32_t format, QWidget* parent)
    : QWidget(parent), m_view(rectOf(frame), *this, false)
{
    setGeometry(frame);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_view.imageFormat(format, false);
}

void SoftwareImageWidget::renderFrame(const ImageFrame& frame) { m_view.renderFrame(frame); }

void SoftwareImageWidget::present(const ImageFrame& picture)
{
    const ImagePlane& plane = picture.imagePlanes().front();
    const QImage view(plane.buffer()->Data(), static_cast<int>(picture.width()), static_cast<int>(picture.height()),
                      static_cast<qsizetype>(plane.stride()) * 4, QImage::Format_RGBA8888);
    // The renderer reuses its picture for the next frame.
    m_picture = view.copy();
    update();
}

PictureTarget SoftwareImageWidget::pictureTarget(uint32_t width, uint32_t height)
{
    if (m_picture.width() != static_cast<int>(width) || m_picture.height() != static_cast<int>(height) ||
        m_picture.format() != QImage::Format_RGB32)
        m_picture = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    if (m_picture.isNull())
        return {};
    // bits() detaches a picture someone still holds a copy of: their copy keeps the old frame.
    return {m_picture.bits(), static_cast<size_t>(m_picture.bytesPerLine()), PixelOrder::BGRA};
}

void SoftwareImageWidget::presentTarget() { update(); }

void SoftwareImageWidget::resizeEvent(QResizeEvent*) { m_view.setFrame(rectOf(QRect(QPoint(0, 0), size()))); }

void SoftwareImageWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_picture.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    if (m_picture.hasAlphaChannel()) {
        // A picture handed over by present may hold pixels that are not opaque.
        painter.fillRect(rect(), Qt::black);
    } else {
        // Black only where the picture leaves pixels uncovered or partly
        // covered: under the rest it replaces whatever was there.
        const QRect covered(
            QPoint(static_cast<int>(std::ceil(target.left())), static_cast<int>(std::ceil(target.top()))),
            QPoint(static_cast<int>(std::floor(target.right())) - 1, static_cast<int>(std::floor(target.bottom())) - 1));
        for (const QRect& band : QRegion(rect()).subtracted(QRegion(covered)))
            painter.fillRect(band, Qt::black);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_picture);
}

}  // namespace FSpace::Client
