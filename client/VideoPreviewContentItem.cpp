/*
 * Each sizing answer is worked out afresh on every call: the item's size, the preview's size and
 * the stored video size go into an OwnCameraSizes, which does the arithmetic.
 */
#include "VideoPreviewContentItem.h"

#include "OwnCameraLayout.h"

namespace FSpace::Client {

namespace {

CamSize camSize(QSizeF s) { return {s.width(), s.height()}; }
QSizeF qSize(CamSize s) { return {s.width, s.height}; }

// The preview may be null, never set or already destroyed (the member is a QPointer); it then
// counts as a default CamSize.
OwnCameraSizes sizesOf(const QWidget& item, const QWidget* preview, QSizeF video)
{
    return {camSize(QSizeF(item.size())), preview ? camSize(QSizeF(preview->size())) : CamSize{}, camSize(video)};
}

}  // namespace

VideoPreviewContentItem::VideoPreviewContentItem(QWidget* parent) : ExpandableContentItem(parent) {}

QSizeF VideoPreviewContentItem::initializeHUDContentSize()
{
    const OwnCameraSizes sizes = sizesOf(*this, m_captureView, m_videoFrameSize);
    const QSizeF size = qSize(sizes.initialHUDContentSize());
    // Without a video size the result is still returned, but not stored as the HUD content size.
    if (sizes.hasVideoSize())
        setHudContentSize(size);
    return size;
}

QSizeF VideoPreviewContentItem::preferredHUDContentSizeForMaxSize(QSizeF size)
{
    return qSize(sizesOf(*this, m_captureView, m_videoFrameSize).preferredHUDContentSizeForMaxWidth(size.width()));
}

double VideoPreviewContentItem::fixHUDAspectRatio()
{
    return sizesOf(*this, m_captureView, m_videoFrameSize).fixHUDAspectRatio();
}

}  // namespace FSpace::Client
