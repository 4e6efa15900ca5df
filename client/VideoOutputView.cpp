#include "VideoOutputView.h"

#include <QPainter>
#include <QPainterPath>
#include <atomic>
#include <cmath>
#include <vector>

#include "CNSLog.h"
#include "ImageLayerView.h"
#include "SoftwareImageWidget.h"
#include "PeerText.h"

namespace FSpace::Client {

namespace {

std::atomic<bool> g_yuvRendererAvailable{true};

// The border over the cell's drawing view and name bar. Stroking the rounded
// outline costs as much as drawing the picture under it, so it is drawn once
// a size, width and colour, and the strips along the edges that hold it are
// kept as pictures of their own: small and contiguous, where strips read out
// of one cell-sized picture would touch a cache line a row.
class CellBorder : public QWidget {
public:
    static constexpr double kRadius = 4;

    CellBorder(VideoOutputView* cell) : QWidget(cell), m_cell(cell)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

    void setColor(const QColor& color)
    {
        m_color = color;
        m_strips.clear();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const double w = m_cell->borderWidth();
        if (w <= 0)
            return;
        const double ratio = devicePixelRatioF();
        if (m_strips.empty() || m_stripsSize != size() || m_stripsWidth != w || m_stripsRatio != ratio)
            keepStrips(w, ratio);
        QPainter painter(this);
        for (const Strip& strip : m_strips)
            painter.drawImage(strip.place.topLeft(), strip.picture);
    }

private:
    struct Strip {
        QRect place;
        QImage picture;
    };

    void keepStrips(double w, double ratio)
    {
        QImage outline((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        outline.setDevicePixelRatio(ratio);
        outline.fill(Qt::transparent);
        {
            QPainter painter(&outline);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(m_color, w));
            painter.drawRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), kRadius, kRadius);
        }
        m_strips.clear();
        m_stripsSize = size();
        m_stripsWidth = w;
        m_stripsRatio = ratio;
        // The outline keeps within its width plus the corner radius of the edges.
        const int edge = static_cast<int>(std::ceil(w + kRadius)) + 1;
        std::vector<QRect> places;
        if (width() <= 2 * edge || height() <= 2 * edge) {
            places = {rect()};
        } else {
            // The corners, and between them the straight edges, of which
            // only the pen's own rows or columns hold anything: blending the
            // transparent rest over the picture would change no pixel.
            const int right = width() - edge;
            const int bottom = height() - edge;
            places = {QRect(0, 0, edge, edge), QRect(right, 0, edge, edge), QRect(0, bottom, edge, edge),
                      QRect(right, bottom, edge, edge)};
            for (const QRect& side : {QRect(edge, 0, right - edge, edge), QRect(edge, bottom, right - edge, edge),
                                      QRect(0, edge, edge, bottom - edge), QRect(right, edge, edge, bottom - edge)}) {
                const QRect drawn = ratio == 1 ? opaqueBounds(outline, side) : side;
                if (!drawn.isEmpty())
                    places.push_back(drawn);
            }
        }
        for (const QRect& place : places) {
            QImage picture = outline.copy(QRectF(QPointF(place.topLeft()) * ratio, QSizeF(place.size()) * ratio).toRect());
            picture.setDevicePixelRatio(ratio);
            m_strips.push_back({place, std::move(picture)});
        }
    }

    // The smallest part of area (in the picture's pixels) outside which the
    // picture is fully transparent; empty when all of it is.
    static QRect opaqueBounds(const QImage& picture, const QRect& area)
    {
        QRect bounds;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
            for (int x = area.left(); x <= area.right(); ++x)
                if (qAlpha(row[x]) != 0)
                    bounds |= QRect(x, y, 1, 1);
        }
        return bounds;
    }

    VideoOutputView* m_cell;
    QColor m_color;
    std::vector<Strip> m_strips;
    QSize m_stripsSize;
    double m_stripsWidth = 0;
    double m_stripsRatio = 0;
};

}  // namespace

void VideoOutputView::setYuvRendererAvailable(bool available) { g_yuvRendererAvailable = available; }
bool VideoOutputView::yuvRendererAvailable() { return g_yuvRendererAvailable; }

VideoOutputView::VideoOutputView(const QRect& frame, QSizeF videoSize, int32_t format, QWidget* parent)
    : QWidget(parent), m_videoSize(videoSize)
{
    setObjectName("videoOutView");
    setGeometry(frame);
    const QRect pictureFrame(0, 0, static_cast<int>(videoSize.width()), static_cast<int>(videoSize.height()));
    if (format == ImageFrame::YUV) {
        if (yuvRendererAvailable()) {
            m_yuvView = new SoftwareImageWidget(pictureFrame, ImageFrame::YUV, this);
            m_videoFrameView = m_yuvView;
        } else {
            CNSLog("Metal framework not supported on this platform");
        }
    } else {
        m_rgbView = new ImageLayerView(pictureFrame, this);
        m_videoFrameView = m_rgbView;
    }
    if (m_videoFrameView)
        m_videoFrameView->setObjectName("videoFrameView");
    m_border = new CellBorder(this);
    setBorderWidth(1, QColor(Qt::darkGray));
    layoutChildren();
}

QLabel* VideoOutputView::createInfoField()
{
    auto* field = new QLabel(this);
    field->setObjectName("infoField");
    field->setGeometry(4, 1, width() - 8, 17);
    field->setAlignment(Qt::AlignCenter);
    field->setAutoFillBackground(false);
    field->setStyleSheet("QLabel { background-color: rgba(44, 52, 57, 40%); color: rgb(216, 216, 216); "
                         "border-radius: 4px; }");
    return field;
}

void VideoOutputView::setInfo(const QString& text)
{
    if (!m_infoField) {
        m_infoBarHeight = kInfoBarHeight;
        m_infoField = createInfoField();
        m_infoField->show();
        layoutChildren();
    }
    m_info = text;
    m_infoField->setToolTip(PeerText::toolTip(text));
    PeerText::setLabel(*m_infoField,
                       m_infoField->fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, width() - 8)));
}

void VideoOutputView::addFrame(const ImageFrame& frame)
{
    if (frame.width() != m_videoSize.width()) {
        m_videoSize = QSizeF(frame.width(), frame.height());
        layoutChildren();
    }
    if (m_yuvView)
        m_yuvView->renderFrame(frame);
    else if (m_rgbView)
        m_rgbView->renderFrame(frame);
}

void VideoOutputView::setBorderWidth(double width, const QColor& color)
{
    m_borderWidth = width;
    static_cast<CellBorder*>(m_border)->setColor(color);
    m_border->update();
}

void VideoOutputView::resizeEvent(QResizeEvent*) { layoutChildren(); }

void VideoOutputView::layoutChildren()
{
    if (m_videoFrameView)
        m_videoFrameView->setGeometry(0, 0, width(), height());
    if (m_infoField) {
        // Over the bottom edge of the picture.
        const int bar = static_cast<int>(m_infoBarHeight);
        m_infoField->setGeometry(0, height() - bar, width(), bar);
        PeerText::setLabel(*m_infoField,
                           m_infoField->fontMetrics().elidedText(m_info, Qt::ElideRight, std::max(0, width() - 8)));
    }
    m_border->setGeometry(0, 0, width(), height());
    m_border->raise();
}

void VideoOutputView::paintEvent(QPaintEvent*)
{
    // A drawing view paints every pixel of the cell itself.
    if (m_videoFrameView && !m_videoFrameView->isHidden())
        return;
    // Without a drawing view only the border and the name bar show.
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

}  // namespace FSpace::Client
