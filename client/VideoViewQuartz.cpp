#include "VideoViewQuartz.h"

#include <QPainter>
#include <QPainterPath>

#include "CNSLog.h"
#include "FVideoControlOwner.h"
#include "PeerText.h"
#include "PlatMainLoop.h"

namespace FSpace::Client {

namespace {

// One participant's cell: a rounded, black-bordered frame with the picture
// at its rectangle and the name bar near the bottom.
class VideoLayerCell : public QWidget {
public:
    VideoLayerCell(QWidget* parent, const QString& name) : QWidget(parent), m_name(name)
    {
        setObjectName("videoLayer");
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void setName(const QString& name)
    {
        m_name = name;
        update();
    }
    const QString& name() const { return m_name; }
    void setPicture(QImage picture)
    {
        m_picture = std::move(picture);
        update();
    }
    const QImage& picture() const { return m_picture; }
    // The picture's rectangle in the cell, top-down.
    void setPictureRect(const QRectF& rect)
    {
        m_pictureRect = rect;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(233, 233, 233));
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 4, 4);
        painter.setClipPath(clip);
        if (!m_picture.isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(m_pictureRect, m_picture);
        }
        // Name bar: (5, 5, width - 10, 15) from the bottom; the text is plain.
        const QRectF bar(5, height() - 5 - 15, width() - 10, 15);
        painter.setOpacity(0.7);
        QPainterPath barPath;
        barPath.addRoundedRect(bar, 4, 4);
        painter.fillPath(barPath, QColor::fromRgbF(0.1f, 0.1f, 0.1f));
        QFont font = painter.font();
        font.setPixelSize(12);
        painter.setFont(font);
        painter.setPen(QColor::fromRgbF(0.9f, 0.9f, 0.9f));
        painter.drawText(bar, Qt::AlignCenter | Qt::TextSingleLine,
                         painter.fontMetrics().elidedText(m_name, Qt::ElideRight, static_cast<int>(bar.width())));
        painter.setOpacity(1);
        painter.setClipping(false);
        painter.setPen(QPen(Qt::black, 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }

private:
    QString m_name;
    QImage m_picture;
    QRectF m_pictureRect;
};

VideoLayerCell* layerCell(QWidget* cell) { return static_cast<VideoLayerCell*>(cell); }

}  // namespace

VideoViewQuartz::VideoViewQuartz(VideoContentItem* container, QWidget* parent)
    : VideoGridView(container, false, kVideoViewRounding, true, parent),
      m_previousYuvFrames(FVideoControlOwner::canProcessYUVFrames())
{
    setObjectName("videoViewQuartz");
    setAttribute(Qt::WA_OpaquePaintEvent);
    // This grid draws RGB only: the facade converts what it decodes.
    FVideoControlOwner::canProcessYUVFrames(false);
}

VideoViewQuartz::~VideoViewQuartz()
{
    FVideoControlOwner::canProcessYUVFrames(m_previousYuvFrames);
    CNSDbgLog("VideoViewQuartz dealloc");
}

void VideoViewQuartz::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(233, 233, 233));
}

void VideoViewQuartz::handleVideoMessage(VideoMessage& message)
{
    switch (message.msgType) {
    case 0: addSingleVideoLayer(message); break;
    case 1: removeClient(message.clientId); break;
    case 2: updateSingleVideoLayer(message); break;
    default: break;  // a new size takes effect with the next frame
    }
}

void VideoViewQuartz::addSingleVideoLayer(const VideoMessage& message)
{
    // A new cell's name starts with a blank; a renamed one's does not.
    const QString name = " " + PeerText::fromPeer(message.clientName);
    if (const auto existing = entryOf(message.clientId)) {
        // A repeated start: the cell stays and takes the new name, so no
        // cell is left behind that no stop would remove.
        layerCell(existing->cell)->setName(name);
        return;
    }
    if (!admits(message))
        return;
    const VgRect picture = newCellPicture(message);
    auto* cell = new VideoLayerCell(this, name);
    cell->setGeometry(0, height() - 1 - static_cast<int>(picture.height), width(), static_cast<int>(picture.height));
    cell->setPictureRect(QRectF(picture.x, 0, picture.width, picture.height));
    cell->show();
    appendEntry(message.clientId, Entry{cell, static_cast<int32_t>(message.frameSize.width),
                                        static_cast<int32_t>(message.frameSize.height)});
    notifyContentChanged(true);
}

void VideoViewQuartz::updateSingleVideoLayer(const VideoMessage& message)
{
    const auto entry = entryOf(message.clientId);
    if (!entry)
        return;  // no cell: no frame
    if (!admits(message))
        return;
    const ImageFrame& frame = message.videoFrame;
    const auto w = static_cast<int32_t>(message.frameSize.width);
    const auto h = static_cast<int32_t>(message.frameSize.height);
    const auto& planes = frame.imagePlanes();
    // The picture is read as w × h pixels of 4 bytes from the first plane:
    // a plane shorter than that, or a YUV frame, is not drawn.
    if (frame.frameType() != ImageFrame::RGB || planes.empty() || !planes[0].buffer() ||
        planes[0].length() < static_cast<long>(int64_t{w} * h * 4)) {
        CNSLog("VideoViewQuartz: frame of type %d and %ld bytes does not hold %dx%d pixels", frame.frameType(),
               planes.empty() ? 0L : planes[0].length(), w, h);
        return;
    }
    const QImage view(planes[0].buffer()->Data(), w, h, static_cast<qsizetype>(w) * 4, QImage::Format_RGBA8888);
    layerCell(entry->cell)->setPicture(view.copy());
    if (storeSize(message.clientId, w, h))
        layoutLayers();
}

void VideoViewQuartz::placeCell(QWidget* cell, const VgRect& frame, VgSize picture, const QRect& qtFrame)
{
    cell->setGeometry(qtFrame);
    const VgRect q = videoPictureRect(picture, frame.width, rounding());
    // The picture rectangle starts at the cell's bottom edge.
    layerCell(cell)->setPictureRect(QRectF(q.x, frame.height - q.height, q.width, q.height));
}

void VideoViewQuartz::clientLeft(const FOCClient& client)
{
    const int32_t id = client.clientId();
    if (!entryOf(id))
        return;
    QPointer<VideoViewQuartz> self(this);
    Platform::PlatMainLoop::post([self, id] {
        if (self)
            self->removeClient(id);
    });
}

void VideoViewQuartz::updateVideoClientName(const FOCClient& client)
{
    const int32_t id = client.clientId();
    if (!entryOf(id))
        return;
    QPointer<VideoViewQuartz> self(this);
    Platform::PlatMainLoop::post([self, id, name = client.name()] {
        if (self)
            self->updateVideoClientNameMainThread(id, name);
    });
}

void VideoViewQuartz::updateVideoClientNameMainThread(int32_t client, const std::string& name)
{
    if (const auto entry = entryOf(client))
        layerCell(entry->cell)->setName(PeerText::fromPeer(name));
}

QString VideoViewQuartz::clientNameOf(int32_t client) const
{
    const auto entry = entryOf(client);
    return entry ? layerCell(entry->cell)->name() : QString();
}

QImage VideoViewQuartz::pictureOf(int32_t client) const
{
    const auto entry = entryOf(client);
    return entry ? layerCell(entry->cell)->picture() : QImage();
}

}  // namespace FSpace::Client
