#include "VideoContentItem.h"

#include "FFLocalizedText.h"
#include "PlatMainLoop.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "VideoListView.h"

namespace FSpace::Client {

namespace {

constexpr double m = VideoContentItem::kMargin;

QSizeF withMargins(QSizeF size) { return size.isEmpty() ? size : size + QSizeF(2 * m, 2 * m); }

}  // namespace

VideoContentItem::VideoContentItem(QWidget* parent) : ExpandableContentItem(parent)
{
    setObjectName("videoContentItem");
    m_noImageLabel = new QLabel(this);
    m_noImageLabel->setObjectName("noImageText");
    m_noImageLabel->setTextFormat(Qt::PlainText);
    m_noImageLabel->setAlignment(Qt::AlignCenter);
    m_noImageLabel->setWordWrap(true);
    m_noImageLabel->setText(QString::fromStdString(FFLocalizedText::shared()->stringForKey("PICTURE_NOIMAGE")));
    _videoListView = new VideoListView(this, this);
    placeChildren();
    showGridOrText();
}

void VideoContentItem::resizeEvent(QResizeEvent*) { placeChildren(); }

void VideoContentItem::placeChildren()
{
    const QRect inner = rect().adjusted(int(m), int(m), -int(m), -int(m));
    _videoListView->setGeometry(inner);
    m_noImageLabel->setGeometry(inner);
}

void VideoContentItem::showGridOrText()
{
    const bool none = _videoListView->videoStreamCount() == 0;
    m_noImageLabel->setVisible(none);
    _videoListView->setVisible(!none);
}

void VideoContentItem::videoContentChanged(bool)
{
    // A content not shown yet has had no resize event.
    placeChildren();
    if (isInHUDPanel()) {
        setHudContentSize(preferredHUDContentSizeForMaxSize(QSizeF(size())));
    } else {
        setContentHeight(initializeContentHeightForMaxWidth(width()));
    }
    _videoListView->layoutLayers();
    showGridOrText();
    if (m_group)
        m_group->updateViewWithAnimation(false);
}

QSizeF VideoContentItem::initializeHUDContentSize()
{
    setHudContentSize(withMargins(_videoListView->initialHUDContentSize()));
    return hudContentSize();
}

double VideoContentItem::initializeContentHeightForMaxWidth(double width)
{
    const double grid = _videoListView->preferredContentHeightForWidth(width - 2 * m);
    if (grid > 0)
        return grid + 2 * m;
    // No picture: room for the text shown instead.
    return m_noImageLabel->heightForWidth(static_cast<int>(width - 2 * m)) + 2 * m;
}

QSizeF VideoContentItem::preferredHUDContentSizeForMaxSize(QSizeF size)
{
    return withMargins(_videoListView->preferredHUDContentSizeForMaxSize(size - QSizeF(2 * m, 2 * m)));
}

void VideoContentItem::clientLeft(const FOCClient& client)
{
    QPointer<VideoListView> grid(_videoListView);
    Platform::PlatMainLoop::post([grid, client] {
        if (grid)
            grid->clientLeft(client);
    });
}

void VideoContentItem::updateVideoClientName(const FOCClient& client)
{
    QPointer<VideoListView> grid(_videoListView);
    Platform::PlatMainLoop::post([grid, client] {
        if (grid)
            grid->updateVideoClientName(client);
    });
}

void VideoContentItem::stopVideoProcessing() { _videoListView->stopVideoProcessing(); }

std::shared_ptr<FOCVideoDelegate> VideoContentItem::videoRenderingDelegate() const
{
    return _videoListView->videoDelegate();
}

}  // namespace FSpace::Client
