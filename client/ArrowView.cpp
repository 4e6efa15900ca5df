/*
 * Draws the pointer marks in code and shows them filled with one colour. A filled shape starts as
 * a path, becomes an 8-bit grey picture and then a mask, which a function static keeps for the
 * life of the process. updateCursor picks the mask for a trigger, pointerWithColor turns its
 * darkness into opacity of m_shapeColor, and setShapeImage stores the result for paintEvent. A
 * colour set with setShapeColor therefore shows at the next new trigger, not at once.
 */
#include "ArrowView.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace FSpace::Client {
namespace {

// The shapes in window points: the arrow's tip is the top-left corner, the
// bubble's tail ends 12 right of and 36 below it.
QPainterPath arrowShape()
{
    QPainterPath path;
    path.addPolygon(QPolygonF({{0, 0}, {0, 34}, {9, 26}, {15, 40}, {21, 37}, {15, 24}, {26, 24}, {0, 0}}));
    return path;
}

QPainterPath bubbleShape()
{
    QPainterPath path;
    path.addRoundedRect(QRectF(1, 1, 44, 26), 8, 8);
    QPainterPath tail;
    tail.addPolygon(QPolygonF({{8, 24}, {12, 36}, {20, 24}, {8, 24}}));
    // The tail starts at y 24, inside the body that reaches down to 27. Uniting the two keeps the
    // overlap from becoming a hole under the path's odd-even fill and leaves no inner edge in the
    // outline.
    return path.united(tail);
}

QImage drawGrey(const QPainterPath& shape, bool outline)
{
    QImage image(ArrowView::Width, ArrowView::Height, QImage::Format_Grayscale8);
    image.fill(255);
    QPainter painter(&image);
    // Without antialiasing each pixel is either 0 or 255, so the shape gets no half-transparent
    // rim.
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (outline) {
        painter.setPen(QPen(Qt::black, 2));
        painter.setBrush(Qt::NoBrush);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
    }
    painter.drawPath(shape);
    return image;
}

}  // namespace

ArrowView::ArrowView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("arrow_view"));
    setFixedSize(Width, Height);
    setAttribute(Qt::WA_TranslucentBackground);
}

QImage ArrowView::pointerImage(const QString& name)
{
    if (name == QLatin1String("Pointer_Arrow_Mask"))
        return drawGrey(arrowShape(), false);
    if (name == QLatin1String("Pointer_Bubble_Mask"))
        return drawGrey(bubbleShape(), false);
    if (name == QLatin1String("Pointer_Arrow_Outline"))
        return drawGrey(arrowShape(), true);
    if (name == QLatin1String("Pointer_Bubble_Outline"))
        return drawGrey(bubbleShape(), true);
    return QImage();
}

const QImage& ArrowView::arrowMask()
{
    static const QImage mask = createMaskFromImage(pointerImage(QStringLiteral("Pointer_Arrow_Mask")));
    return mask;
}

const QImage& ArrowView::bubbleMask()
{
    static const QImage mask = createMaskFromImage(pointerImage(QStringLiteral("Pointer_Bubble_Mask")));
    return mask;
}

const QImage& ArrowView::arrowOutline()
{
    static const QImage outline = pointerImage(QStringLiteral("Pointer_Arrow_Outline"));
    return outline;
}

const QImage& ArrowView::bubbleOutline()
{
    static const QImage outline = pointerImage(QStringLiteral("Pointer_Bubble_Outline"));
    return outline;
}

QImage ArrowView::createMaskFromImage(const QImage& image)
{
    if (image.isNull())
        return QImage();
    QImage mask(image.size(), QImage::Format_Grayscale8);
    // White first: where the source is transparent, 255 stays and stands for nothing drawn.
    mask.fill(255);
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(QPoint(0, 0), image.size()), image);
    return mask;
}

QImage ArrowView::pointerWithColor(const QColor& color, const QImage& mask, const QImage& /*outline*/)
{
    if (mask.isNull())
        return QImage();
    const QImage grey = mask.format() == QImage::Format_Grayscale8 ? mask : mask.convertToFormat(QImage::Format_Grayscale8);
    QImage picture(grey.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(0);
    // rgb() drops the colour's own alpha; the opacity comes from the mask alone.
    const QRgb rgb = color.rgb();
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* in = grey.constScanLine(y);
        auto* out = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < grey.width(); ++x) {
            const int alpha = arrowMaskAlpha(in[x]);
            // The format holds colour already multiplied by alpha: a red of 255 at alpha 128 is
            // stored as 128. Pixels of alpha 0 keep the zero fill, which is fully transparent.
            if (alpha != 0)
                out[x] = qPremultiply(qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), alpha));
        }
    }
    return picture;
}

RvPoint ArrowView::updateCursor(int trigger)
{
    // Trigger 0 clears the state but leaves the last image in place. The same trigger afterwards
    // counts as new, so its shape is drawn again in the colour set by then.
    if (trigger == 0) {
        m_buttonState = 0;
        return arrowCursorOffset(0);
    }
    if (trigger != m_buttonState) {
        const QImage& mask = trigger == 1 ? arrowMask() : bubbleMask();
        const QImage& outline = trigger == 1 ? arrowOutline() : bubbleOutline();
        setShapeImage(pointerWithColor(m_shapeColor, mask, outline));
    }
    m_buttonState = trigger;
    return arrowCursorOffset(trigger);
}

void ArrowView::setShapeImage(const QImage& image)
{
    m_shapeImage = image;
    update();
}

void ArrowView::paintEvent(QPaintEvent*)
{
    if (m_shapeImage.isNull())
        return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPoint(0, 0), m_shapeImage);
}

}  // namespace FSpace::Client
