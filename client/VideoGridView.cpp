/*
 * Turns queued picture messages into a laid-out set of cells and answers the container's size
 * questions from the same stored data. The queue hands its messages to processVideoMessages, which
 * passes them one by one to the subclass to make, update or remove cells. A cell that comes or
 * goes is reported to the container, which calls back for the stream count, sizes and layout.
 * Those calls take m_streamLock, which one thread cannot lock twice, so it must be released before
 * the container is told. m_streams and m_order must hold the same clients.
 */
#include "VideoGridView.h"

#include <QResizeEvent>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "CNSLog.h"
#include "FPictureLimits.h"
#include "VideoContentItem.h"

namespace FSpace::Client {

namespace {

bool sizeAdmitted(double width, double height)
{
    // The finite test is needed because NaN fails every comparison and would slip through the
    // others. The upper bound makes the later casts to int32_t fit; fractions are cut off, so
    // 640.9 counts as 640, while 0.5 is refused.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > 0x7FFFFFFF ||
        height > 0x7FFFFFFF)
        return false;
    return FPictureLimits().admits(static_cast<int64_t>(width), static_cast<int64_t>(height));
}

}  // namespace

VideoGridView::VideoGridView(VideoContentItem* container, bool coalesce, VideoGridRounding rounding,
                             bool newestRowOnTop, QWidget* parent)
    : QWidget(parent),
      m_container(container),
      m_rounding(rounding),
      m_newestRowOnTop(newestRowOnTop),
      m_messages(VideoGridMessages::create(coalesce))
{
    if (container)
        setGeometry(container->rect());
    m_messages->setPass([this](std::vector<VideoMessage>& messages) { processVideoMessages(messages); });
}

// The queue is shared with whoever took videoDelegate and can outlive the grid, so the pass that
// captured this is taken out here.
VideoGridView::~VideoGridView() { m_messages->setPass({}); }

void VideoGridView::processVideoMessages(std::vector<VideoMessage>& messages)
{
    for (VideoMessage& message : messages)
        handleVideoMessage(message);
}

bool VideoGridView::admits(const VideoMessage& message)
{
    bool ok = sizeAdmitted(message.frameSize.width, message.frameSize.height);
    const auto& planes = message.videoFrame.imagePlanes();
    if (ok && message.msgType == 2)
        ok = !planes.empty() && sizeAdmitted(message.videoFrame.width(), message.videoFrame.height());
    // insert reports true just for a client's first refusal, which limits the log to one line per
    // client id. Later bad pictures are still refused, silently.
    if (!ok && m_refusedLogged.insert(message.clientId).second)
        CNSLog("VideoGrid: picture of %g x %g from client %d refused", message.frameSize.width,
               message.frameSize.height, message.clientId);
    return ok;
}

std::size_t VideoGridView::videoStreamCount() const
{
    std::lock_guard<std::mutex> lock(m_streamLock);
    return m_streams.size();
}

QWidget* VideoGridView::cellOf(int32_t client) const
{
    const auto entry = entryOf(client);
    return entry ? entry->cell : nullptr;
}

std::vector<int32_t> VideoGridView::streamsInOrder() const
{
    std::lock_guard<std::mutex> lock(m_streamLock);
    return m_order;
}

std::optional<VideoGridView::Entry> VideoGridView::entryOf(int32_t client) const
{
    std::lock_guard<std::mutex> lock(m_streamLock);
    const auto it = m_streams.find(client);
    if (it == m_streams.end())
        return std::nullopt;
    return it->second;
}

// The client must not have an entry yet: a second call would list it twice in m_order, and
// removeClient takes out one occurrence only, leaving an id that m_streams.at would throw on.
void VideoGridView::appendEntry(int32_t client, const Entry& entry)
{
    std::lock_guard<std::mutex> lock(m_streamLock);
    m_streams[client] = entry;
    m_order.push_back(client);
}

// An unknown client also gives false, so a caller lays out again only for a real change: 640 x 480
// after 640 x 480 is false, 1280 x 720 after it is true.
bool VideoGridView::storeSize(int32_t client, int32_t width, int32_t height)
{
    std::lock_guard<std::mutex> lock(m_streamLock);
    const auto it = m_streams.find(client);
    if (it == m_streams.end() || (it->second.width == width && it->second.height == height))
        return false;
    it->second.width = width;
    it->second.height = height;
    return true;
}

VgRect VideoGridView::newCellPicture(const VideoMessage& message) const
{
    return videoPictureRect({message.frameSize.width, message.frameSize.height}, width(), m_rounding);
}

// Does nothing for a client without a cell, so a stop message and the client's leaving may both
// end up here in either order.
void VideoGridView::removeClient(int32_t client)
{
    QWidget* cell = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        const auto it = m_streams.find(client);
        if (it == m_streams.end())
            return;
        cell = it->second.cell;
        m_streams.erase(it);
        m_order.erase(std::find(m_order.begin(), m_order.end(), client));
    }
    // The entry is gone before the cell is deleted, so no lookup can return a dead widget, and the
    // container is told last so that it counts the remaining streams.
    delete cell;
    notifyContentChanged(false);
}

void VideoGridView::notifyContentChanged(bool added)
{
    if (m_container)
        m_container->videoContentChanged(added);
}

std::optional<double> VideoGridView::screenHeight() const
{
    // The top-level widget has no window handle until its native window is created, so the height
    // may be unknown early on.
    const QWindow* handle = window()->windowHandle();
    if (!handle || !handle->screen())
        return std::nullopt;
    return handle->screen()->geometry().height();
}

int VideoGridView::columnsRequiredInSideBarForStreams(std::size_t streams) const
{
    return videoColumnsInSideBar(streams, screenHeight());
}

// Reads count and size under one lock so that they belong together. Without cells the answer is a
// count of 0 and a default size.
std::pair<std::size_t, VgSize> VideoGridView::countAndFirstPicture() const
{
    std::lock_guard<std::mutex> lock(m_streamLock);
    if (m_order.empty())
        return {0, {}};
    const Entry& first = m_streams.at(m_order.front());
    return {m_order.size(), {double(first.width), double(first.height)}};
}

QSizeF VideoGridView::initialHUDContentSize() const
{
    const auto [n, first] = countAndFirstPicture();
    std::optional<double> visible;
    // Takes the available geometry, which leaves out areas the desktop reserves, whereas
    // screenHeight uses the whole screen.
    if (const QWindow* handle = window()->windowHandle(); handle && handle->screen())
        visible = handle->screen()->availableGeometry().height();
    const VgSize size = videoInitialPanelSize(n, first, visible);
    return QSizeF(size.width, size.height);
}

QSizeF VideoGridView::preferredHUDContentSizeForMaxSize(QSizeF maxSize) const
{
    const auto [n, first] = countAndFirstPicture();
    const VgSize size = videoPreferredPanelSize(n, first, {maxSize.width(), maxSize.height()}, m_rounding);
    return QSizeF(size.width, size.height);
}

double VideoGridView::preferredContentHeightForWidth(double width) const
{
    return preferredContentHeightForWidth(width, columnsRequiredInSideBarForStreams(videoStreamCount()));
}

double VideoGridView::preferredContentHeightForWidth(double width, int columns) const
{
    const auto [n, first] = countAndFirstPicture();
    return videoPreferredHeightForWidth(n, first, width, columns, m_rounding);
}

void VideoGridView::resizeEvent(QResizeEvent*) { layoutLayers(); }

// Copies cells and sizes in creation order under the lock, then works on the copies, because
// placing a cell calls into the widget. The two lists run in parallel, and frame i belongs to cell
// i.
void VideoGridView::layoutLayers()
{
    std::vector<QWidget*> cells;
    std::vector<VgSize> pictures;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        for (int32_t client : m_order) {
            const Entry& entry = m_streams.at(client);
            cells.push_back(entry.cell);
            pictures.push_back({double(entry.width), double(entry.height)});
        }
    }
    if (cells.empty())
        return;
    const VgSize view{double(width()), double(height())};
    const int columns = m_container && m_container->isInHUDPanel()
                            ? videoColumnsInPanel(cells.size(), pictures.front(), view)
                            : columnsRequiredInSideBarForStreams(cells.size());
    const std::vector<VgRect> frames = videoCellFrames(pictures, view, columns, m_rounding, m_newestRowOnTop);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // In a view 300 high, a frame at y 0 with height 100 lands at widget y 300 - 0 - 100 =
        // 200, the bottom row.
        const VgRect& f = frames[i];
        // The rules run bottom-up; widgets top-down.
        const QRect qtFrame(static_cast<int>(std::lround(f.x)),
                            static_cast<int>(std::lround(view.height - f.y - f.height)),
                            static_cast<int>(std::lround(f.width)), static_cast<int>(std::lround(f.height)));
        placeCell(cells[i], f, pictures[i], qtFrame);
    }
}

void VideoGridView::placeCell(QWidget* cell, const VgRect&, VgSize, const QRect& qtFrame) { cell->setGeometry(qtFrame); }

}  // namespace FSpace::Client
