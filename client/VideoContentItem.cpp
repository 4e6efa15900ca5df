/*
 * Switches between the video grid and the no-picture label by the grid's stream count, and turns
 * the grid's size answers into the item's own by adding the margins. When a cell is added or
 * removed the grid calls videoContentChanged, which first shows the right child, then asks for a
 * size, stores it as panel size or side-bar height, lays the cells out and last has the group
 * rearrange itself. The stream count is asked afresh each time, so there is no separate flag to
 * keep in step with the grid.
 */
#include "VideoContentItem.h"

#include <QPainter>

#include "ClientText.h"
#include "FFLocalizedText.h"
#include "PlatMainLoop.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SbRectQt.h"
#include "VideoContentLayout.h"
#include "VideoListView.h"

namespace FSpace::Client {

namespace {

constexpr double m = VideoContentItem::kMargin;

// Adds the margin twice per axis: a grid of 320 x 240 makes an item of 330 x 250.
QSizeF withMargins(QSizeF size) { return size + QSizeF(2 * m, 2 * m); }

SbSize sbSizeOf(QSizeF size) { return {size.width(), size.height()}; }

}  // namespace

VideoContentItem::VideoContentItem(QWidget* parent) : ExpandableContentItem(parent)
{
    setObjectName("videoContentItem");
    createNoVideoTextLabel();
    _seperatorLine = new QFrame(this);
    _seperatorLine->setObjectName("seperatorLine");
    _seperatorLine->setFrameShape(QFrame::HLine);
    _seperatorLine->setFrameShadow(QFrame::Plain);
    _videoListView = new VideoListView(this, this);
    // Has to come last: it uses the label, the line and the grid, and hasStreams dereferences the
    // grid.
    resizeSubviews();
}

void VideoContentItem::createNoVideoTextLabel()
{
    m_noImageLabel = new QLabel(this);
    m_noImageLabel->setObjectName("noImageText");
    m_noImageLabel->setTextFormat(Qt::PlainText);
    m_noImageLabel->setWordWrap(true);
    QFont font = m_noImageLabel->font();
    font.setPointSizeF(12);
    m_noImageLabel->setFont(font);
    QPalette grey = m_noImageLabel->palette();
    grey.setColor(QPalette::WindowText, QColor::fromRgbF(0.4, 0.4, 0.4));
    m_noImageLabel->setPalette(grey);
    m_noImageLabel->setText(QString::fromStdString(FFLocalizedText::shared()->stringForKey("PICTURE_NOIMAGE")));
}

bool VideoContentItem::hasStreams() const { return _videoListView->videoStreamCount() != 0; }

// At an item width of 200 the text wraps within 190. The lower bound of 1 keeps an item narrower
// than its two margins from asking for the height at a zero or negative width.
double VideoContentItem::labelHeight() const
{
    return m_noImageLabel->heightForWidth(std::max(1, int(width() - 2 * m)));
}

void VideoContentItem::resizeEvent(QResizeEvent*) { resizeSubviews(); }

void VideoContentItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
}

// The rectangles count y from the bottom edge until flipRectYAxis turns them over, so the label
// rests on the bottom margin and the line at y 0 takes the item's lowest pixel row.
void VideoContentItem::resizeSubviews()
{
    const double w = width();
    const double h = height();
    if (hasStreams()) {
        m_noImageLabel->hide();
        _videoListView->setGeometry(toQRect(flipRectYAxis(h, {m, m, w - 2 * m, h - 2 * m})));
        _videoListView->show();
    } else {
        m_noImageLabel->setGeometry(toQRect(flipRectYAxis(h, {m, m, w - 2 * m, labelHeight()})));
        m_noImageLabel->show();
        _videoListView->hide();
    }
    _seperatorLine->setGeometry(toQRect(flipRectYAxis(h, {0, 0, w, 1})));
}

void VideoContentItem::videoContentChanged(bool resize)
{
    // The grid lays its cells out in its own frame, which a content not
    // shown yet has not had.
    resizeSubviews();
    if (isInHUDPanel()) {
        const QSizeF item = QSizeF(size());
        // The margins added here are taken off again inside the call, so the grid is asked about
        // the item's full present size: 400 x 300 goes in as 410 x 310 and reaches the grid as 400
        // x 300.
        QSizeF preferred = preferredHUDContentSizeForMaxSize(withMargins(item));
        // initializeHUDContentSize runs as an argument even when no retry follows, and it stores
        // its own result as the panel size. The setHudContentSize below must stay after it, so
        // that the preferred size is the one that remains.
        const std::optional<SbSize> retry = videoPanelRetryMaximum(sbSizeOf(item), m, sbSizeOf(preferred), resize,
                                                                   sbSizeOf(initializeHUDContentSize()));
        if (retry)
            preferred = preferredHUDContentSizeForMaxSize(QSizeF(retry->width, retry->height));
        setHudContentSize(preferred);
        // Called directly because a cell can come or go while the grid keeps its size, and then no
        // resize event would place the cells.
        _videoListView->layoutLayers();
        if (m_group)
            m_group->updateHUDPanels();
    } else {
        setContentHeight(initializeContentHeightForMaxWidth(width()));
        _videoListView->layoutLayers();
        if (m_group)
            m_group->updateViewWithAnimation(false);
    }
}

QSizeF VideoContentItem::initializeHUDContentSize()
{
    if (hasStreams())
        setHudContentSize(withMargins(_videoListView->initialHUDContentSize()));
    else
        setHudContentSize(withMargins(QSizeF(m_noImageLabel->width(), labelHeight())));
    return hudContentSize();
}

double VideoContentItem::initializeContentHeightForMaxWidth(double width)
{
    const double grid = _videoListView->preferredContentHeightForWidth(width - 2 * m);
    const double label = m_noImageLabel->heightForWidth(std::max(1, int(width - 2 * m)));
    setContentHeight(videoItemContentHeight(grid, label, m));
    return contentHeight();
}

// Without streams the offered maximum plays no part: the answer is the label's present width and
// its wrapped height, plus margins.
QSizeF VideoContentItem::preferredHUDContentSizeForMaxSize(QSizeF size)
{
    if (!hasStreams())
        return withMargins(QSizeF(m_noImageLabel->width(), labelHeight()));
    return withMargins(_videoListView->preferredHUDContentSizeForMaxSize(size - QSizeF(2 * m, 2 * m)));
}

void VideoContentItem::clientLeft(const FOCClient& client)
{
    // The posted work holds a copy of the client and a tracked pointer, so it does nothing if the
    // grid was destroyed before it ran.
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
