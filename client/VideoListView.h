#pragma once

// The video grid of the video tab: one VideoOutputView cell per participant
// that sends video, made with the first frame, drawn through the software
// YUV renderer (format 2) or an ImageLayerView (RGB). The list view posts
// one pass at a time for all queued messages; the newest cells take the
// bottom row. GUI thread only, except the delegate (see VideoGridView).

#include "VideoGridView.h"

namespace FSpace::Client {

class VideoOutputView;

class VideoListView : public VideoGridView {
    Q_OBJECT
public:
    explicit VideoListView(VideoContentItem* container, QWidget* parent = nullptr);
    ~VideoListView() override;

    void clientLeft(const FOCClient& client) override;
    void updateVideoClientName(const FOCClient& client) override;

    VideoOutputView* videoOutView(int32_t client) const;

protected:
    void handleVideoMessage(VideoMessage& message) override;

private:
    VideoOutputView* addSingleVideoLayer(const VideoMessage& message);
    void updateSingleVideoLayer(const VideoMessage& message);
};

}  // namespace FSpace::Client
