#pragma once

// A view that shows RGB frames (one plane of R, G, B, A bytes a pixel)
// filling its whole area with the aspect kept (the overflow cut off), on a
// dark red background until the first frame. GUI thread only.

#include <QImage>
#include <QRect>
#include <QWidget>

#include "ImageFrame.h"

namespace FSpace::Client {

class ImageLayerView : public QWidget {
    Q_OBJECT
public:
    ImageLayerView(const QRect& frame, QWidget* parent = nullptr);

    // Keeps a copy of the frame's picture and repaints. A frame that is not
    // RGB or whose plane does not hold its rows is logged and skipped: the
    // picture stays.
    void renderFrame(const ImageFrame& frame);

    const QImage& picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;
};

}  // namespace FSpace::Client
