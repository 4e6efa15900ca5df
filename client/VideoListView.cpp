/*
 * Gives each sending client a cell on its first admitted frame and feeds later frames to that
 * cell. Messages arrive through handleVideoMessage in queue order; type 2 draws and type 1
 * removes. A new cell is entered in the base class's collections before the container hears of it,
 * since the container's answer depends on the stream count.
 */
#include "VideoListView.h"

#include <cmath>

#include "CNSLog.h"
#include "FVideoControlOwner.h"
#include "PeerText.h"
#include "VideoOutputView.h"

namespace FSpace::Client {

VideoListView::VideoListView(VideoContentItem* container, QWidget* parent)
    : VideoGridView(container, true, kVideoListViewRounding, false, parent)
{
    setObjectName("_videoListView");
}

VideoListView::~VideoListView() { CNSDbgLog("VideoListView dealloc"); }

VideoOutputView* VideoListView::videoOutView(int32_t client) const
{
    // The cast holds because addSingleVideoLayer, which appends this grid's entries, makes nothing
    // but VideoOutputViews; a null cell stays null.
    return static_cast<VideoOutputView*>(cellOf(client));
}

void VideoListView::handleVideoMessage(VideoMessage& message)
{
    switch (message.msgType) {
    case 1: removeClient(message.clientId); break;
    case 2: updateSingleVideoLayer(message); break;
    default: break;  // the cell comes with the first frame; a new size with the next frame
    }
}

VideoOutputView* VideoListView::addSingleVideoLayer(const VideoMessage& message)
{
    int32_t format = FVideoControlOwner::canProcessYUVFrames() ? ImageFrame::YUV : ImageFrame::RGB;
    // A frame with planes decides the format itself unless its type is 3; then the choice made
    // from canProcessYUVFrames stands.
    if (!message.videoFrame.imagePlanes().empty() && message.videoFrame.frameType() != 3)
        format = message.videoFrame.frameType();
    const VgRect picture = newCellPicture(message);
    // This frame is provisional: the layout that follows notifyContentChanged gives the cell its
    // real place.
    auto* cell = new VideoOutputView(QRect(0, 1, width(), static_cast<int>(picture.height)),
                                     QSizeF(message.frameSize.width, message.frameSize.height), format, this);
    cell->setInfo(PeerText::fromPeer(message.clientName));
    cell->show();
    appendEntry(message.clientId, Entry{cell, static_cast<int32_t>(message.frameSize.width),
                                        static_cast<int32_t>(message.frameSize.height)});
    notifyContentChanged(true);
    return cell;
}

void VideoListView::updateSingleVideoLayer(const VideoMessage& message)
{
    // Frames are drawn only while the grid is in a window's hierarchy.
    if (!parentWidget() || !admits(message))
        return;
    auto entry = entryOf(message.clientId);
    if (!entry) {
        addSingleVideoLayer(message);
        // Read again because entryOf returns a copy, and the one taken above was empty.
        entry = entryOf(message.clientId);
    }
    if (!entry || !entry->cell)
        return;
    static_cast<VideoOutputView*>(entry->cell)->addFrame(message.videoFrame);
    // A cell just made already has this size stored, so the layout is not repeated for it; a later
    // change from 640 x 480 to 1280 x 720 does lay the cells out again.
    if (storeSize(message.clientId, static_cast<int32_t>(message.frameSize.width),
                  static_cast<int32_t>(message.frameSize.height)))
        layoutLayers();
}

void VideoListView::clientLeft(const FOCClient& client) { removeClient(client.clientId()); }

void VideoListView::updateVideoClientName(const FOCClient& client)
{
    // A client without a cell is skipped; a cell made later takes its name from the message.
    if (VideoOutputView* cell = videoOutView(client.clientId()))
        cell->setInfo(PeerText::fromPeer(client.name()));
}

}  // namespace FSpace::Client
