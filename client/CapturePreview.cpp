/*
 * Paints the capture layer's latest picture and limits how often new pictures cause repaints. The
 * layer's handler posts to the main loop, the posted step calls update(), and paintEvent then
 * fetches whatever picture is newest, so skipped pictures cost nothing.
 */
#include "CapturePreview.h"

#include <QImage>
#include <QPainter>
#include <QPointer>

#include <cmath>

#include "FxVideoCaptureController.h"
#include "PlatMainLoop.h"

namespace FSpace::Client {

// Shared by the widget and the posted repaints: the pointer is read on the
// GUI thread only, the flag keeps one repaint queued at a time.
struct CapturePreview::Link {
    QPointer<CapturePreview> view;
    std::atomic<bool> queued{false};
};

CapturePreview::CapturePreview(std::shared_ptr<FxCapturePreviewLayer> layer, QWidget* parent)
    : QWidget(parent), m_layer(std::move(layer)), m_link(std::make_shared<Link>())
{
    m_link->view = this;
    // Qt no longer clears the background with this attribute, so paintEvent has to fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    std::weak_ptr<Link> weak = m_link;
    m_layer->setPictureHandler([weak] {
        auto link = weak.lock();
        // exchange returns the old value: true means a repaint is already on its way.
        if (!link || link->queued.exchange(true))
            return;
        Platform::PlatMainLoop::post([link] {
            // Cleared before update(), so a picture arriving from here on can post again.
            link->queued = false;
            if (link->view)
                link->view->update();
        });
    });
}

CapturePreview::~CapturePreview()
{
    m_layer->setPictureHandler({});
}

QRectF CapturePreview::aspectFillRect(QSizeF picture, QSizeF size)
{
    // Written as negated comparisons so that NaN is rejected too; the sum catches infinities.
    if (!(picture.width() > 0) || !(picture.height() > 0) || !(size.width() > 0) || !(size.height() > 0)
        || !std::isfinite(picture.width() + picture.height() + size.width() + size.height()))
        return {};
    // The larger ratio covers the widget: an 800x400 picture in 200x200 gives max(0.25, 0.5) =
    // 0.5, drawn 400x200 at x = -100, y = 0.
    const double scale = std::max(size.width() / picture.width(), size.height() / picture.height());
    const QSizeF drawn(picture.width() * scale, picture.height() * scale);
    return {(size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2, drawn.width(), drawn.height()};
}

void CapturePreview::paintEvent(QPaintEvent*)
{
    ++m_paints;
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const FxCapturePreviewLayer::Picture picture = m_layer->picture();
    if (picture.width <= 0 || picture.height <= 0)
        return;
    // QImage wraps the pixels without copying, so the local picture must outlive the drawing. Rows
    // are width * 4 bytes, with no padding.
    const QImage image(reinterpret_cast<const uchar*>(picture.pixels.data()), picture.width, picture.height,
                       picture.width * 4, QImage::Format_RGB32);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(aspectFillRect(QSizeF(picture.width, picture.height), QSizeF(size())), image);
}

}  // namespace FSpace::Client
