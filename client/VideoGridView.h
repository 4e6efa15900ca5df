#pragma once

// What both video grids share: the queue the video facade fills, the
// collections of cells, the layout and the size answers (the rules of
// VideoGridLayout with the variant's rounding), and the refusal of picture
// sizes no cell may be made at. VideoListView and VideoViewQuartz add their
// cells and drawing.
//
// Threads: the delegate (videoDelegate) is called on the video facade's
// threads and only queues; everything else runs on the GUI thread, except
// what VideoViewQuartz says of its own. m_streamLock guards m_streams and
// m_order; it is never held while the container or a cell is called.

#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "FOCClient.h"
#include "VideoGridLayout.h"
#include "VideoGridMessages.h"

namespace FSpace::Client {

class VideoContentItem;

class VideoGridView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kViewPadding = kVideoViewPadding;
    static constexpr double kMaxVideoAspect = kMaxVideoAspectRatio;

    ~VideoGridView() override;

    // The object to make the video facade's delegate; the grid keeps it.
    std::shared_ptr<FOCVideoDelegate> videoDelegate() const { return m_messages; }
    void addVideoMessage(VideoMessage message) { m_messages->addVideoMessage(std::move(message)); }
    // Drops the queued messages; the cells stay.
    void stopVideoProcessing() { m_messages->stopVideoProcessing(); }

    std::size_t videoStreamCount() const;
    // The cell of a client, null without one.
    QWidget* cellOf(int32_t client) const;
    // The client ids in the order their cells were made.
    std::vector<int32_t> streamsInOrder() const;

    void removeClient(int32_t client);
    virtual void clientLeft(const FOCClient& client) = 0;
    virtual void updateVideoClientName(const FOCClient& client) = 0;

    int columnsRequiredInSideBarForStreams(std::size_t streams) const;
    QSizeF initialHUDContentSize() const;
    QSizeF preferredHUDContentSizeForMaxSize(QSizeF size) const;
    double preferredContentHeightForWidth(double width) const;
    double preferredContentHeightForWidth(double width, int columns) const;
    void layoutLayers();

    VideoGridRounding rounding() const { return m_rounding; }

protected:
    struct Entry {
        QWidget* cell = nullptr;
        int32_t width = 0;   // the last known picture size, whole
        int32_t height = 0;
    };

    VideoGridView(VideoContentItem* container, bool coalesce, VideoGridRounding rounding, bool newestRowOnTop,
                  QWidget* parent);

    // One message of a pass, in order.
    virtual void handleVideoMessage(VideoMessage& message) = 0;
    // The picture rectangle of a cell made at the message's size in the
    // view's width.
    VgRect newCellPicture(const VideoMessage& message) const;
    // False (and logged once per client) for a size of 0 or below, not
    // finite, or beyond the picture bound; checks the frame too when the
    // message carries one.
    bool admits(const VideoMessage& message);
    void appendEntry(int32_t client, const Entry& entry);
    // Copies out under the lock.
    std::optional<Entry> entryOf(int32_t client) const;
    // Stores a new picture size; true when it differs from the stored one.
    bool storeSize(int32_t client, int32_t width, int32_t height);
    void notifyContentChanged(bool added);
    std::optional<double> screenHeight() const;
    // Places one cell at its frame from the rules (bottom-up, turned over here).
    virtual void placeCell(QWidget* cell, const VgRect& frame, VgSize picture, const QRect& qtFrame);

    void resizeEvent(QResizeEvent* event) override;

    QPointer<VideoContentItem> m_container;
    mutable std::mutex m_streamLock;
    std::map<int32_t, Entry> m_streams;  // under m_streamLock
    std::vector<int32_t> m_order;         // under m_streamLock

private:
    void processVideoMessages(std::vector<VideoMessage>& messages);
    // The number of cells and the picture size of the oldest.
    std::pair<std::size_t, VgSize> countAndFirstPicture() const;

    const VideoGridRounding m_rounding;
    const bool m_newestRowOnTop;
    std::shared_ptr<VideoGridMessages> m_messages;
    std::set<int32_t> m_refusedLogged;  // clients whose refused size was logged
};

}  // namespace FSpace::Client
