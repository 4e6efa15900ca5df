#pragma once

// The drawing view of a video cell for decoded YUV 4:2:0 frames: the
// software renderer converts each frame straight into this view's picture,
// in the 32-bit form Qt paints without converting, where it is painted with
// its aspect kept, centred. GUI thread only.

#include <QImage>
#include <QRect>
#include <QWidget>

#include "MetalImageRenderer.h"

namespace FSpace::Client {

class SoftwareImageWidget : public QWidget, private SoftwareDrawable {
    Q_OBJECT
public:
    // format: the renderer's image format (0 RGB, 2 YUV).
    SoftwareImageWidget(const QRect& frame, int32_t format, QWidget* parent = nullptr);

    // Converts and repaints; a frame the renderer refuses leaves the picture.
    void renderFrame(const ImageFrame& frame);

    const QImage& picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void present(const ImageFrame& picture) override;
    PictureTarget pictureTarget(uint32_t width, uint32_t height) override;
    void presentTarget() override;

    // The renderer writes rows from the top, as Qt paints: nothing to flip.
    MetalImageRenderView m_view;
    QImage m_picture;
};

}  // namespace FSpace::Client
