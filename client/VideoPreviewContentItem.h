#pragma once

// The own-camera tab's content: it answers the side bar's and the tear-out
// panel's sizing questions from the camera picture size, keeping the room
// around the preview as it is laid out. GUI thread only.

#include <QPointer>
#include <QSizeF>

#include "ExpandableContentItem.h"

namespace FSpace::Client {

class VideoPreviewContentItem : public ExpandableContentItem {
    Q_OBJECT
public:
    explicit VideoPreviewContentItem(QWidget* parent = nullptr);

    QSizeF videoFrameSize() const { return m_videoFrameSize; }
    void setVideoFrameSize(QSizeF size) { m_videoFrameSize = size; }

    // The preview area inside this item; not owned.
    QWidget* captureView() const { return m_captureView; }
    void setCaptureView(QWidget* view) { m_captureView = view; }

    QSizeF initializeHUDContentSize() override;
    QSizeF preferredHUDContentSizeForMaxSize(QSizeF size) override;
    double fixHUDAspectRatio() override;

private:
    QSizeF m_videoFrameSize{0, 0};
    QPointer<QWidget> m_captureView;
};

}  // namespace FSpace::Client
