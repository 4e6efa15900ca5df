#include "ImageLayerView.h"

#include <QPainter>

#include "CNSLog.h"

namespace FSpace::Client {

ImageLayerView::ImageLayerView(const QRect& frame, QWidget* parent) : QWidget(parent)
{
    setGeometry(frame);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ImageLayerView::renderFrame(const ImageFrame& frame)
{
    const auto& planes = frame.imagePlanes();
    if (frame.frameType() != ImageFrame::RGB || planes.size() != 1 || planes[0].bytesPerPixel() != 4 ||
        !planes[0].buffer() || planes[0].width() < frame.width() || planes[0].height() < frame.height() ||
        planes[0].stride() < planes[0].width() || !planes[0].holdsAllRows() || frame.width() == 0 ||
        frame.height() == 0) {
        CNSLog("ImageLayerView: frame %ux%u of type %d cannot be drawn", frame.width(), frame.height(),
               frame.frameType());
        return;
    }
    const QImage view(planes[0].buffer()->Data(), static_cast<int>(frame.width()), static_cast<int>(frame.height()),
                      static_cast<qsizetype>(planes[0].stride()) * 4, QImage::Format_RGBA8888);
    // The frame's bytes belong to its sender: the view keeps its own copy.
    m_picture = view.copy();
    update();
}

void ImageLayerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::darkRed);
    if (m_picture.isNull())
        return;
    const QSizeF filled = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - filled.width()) / 2, (height() - filled.height()) / 2, filled.width(),
                        filled.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_picture);
}

}  // namespace FSpace::Client
