#pragma once

// One cell of the list-view video grid: the drawing view that shows the
// participant's frames and the name bar over its bottom edge, inside a
// rounded frame with a dark grey border. GUI thread only.

#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include "ImageFrame.h"

namespace FSpace::Client {

class ImageLayerView;
class SoftwareImageWidget;

class VideoOutputView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kInfoBarHeight = 20.0;

    // format 2 draws through the software YUV renderer (none when it is not
    // available: only the border and the name bar show); any other format
    // through an ImageLayerView.
    VideoOutputView(const QRect& frame, QSizeF videoSize, int32_t format, QWidget* parent = nullptr);

    // Makes the name bar on first use, then shows the text as plain text.
    void setInfo(const QString& text);
    // A frame of another width than the last sets the cell up for its size;
    // then the drawing view draws it.
    void addFrame(const ImageFrame& frame);
    void setBorderWidth(double width, const QColor& color);

    QSizeF videoSize() const { return m_videoSize; }
    QWidget* videoFrameView() const { return m_videoFrameView; }
    QLabel* infoField() const { return m_infoField; }
    double infoBarHeight() const { return m_infoBarHeight; }
    double borderWidth() const { return m_borderWidth; }

    // The system's YUV drawing device: when unavailable (a process that
    // cannot make the renderer) format-2 cells get no drawing view.
    static void setYuvRendererAvailable(bool available);
    static bool yuvRendererAvailable();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* createInfoField();
    void layoutChildren();

    QSizeF m_videoSize;
    QWidget* m_videoFrameView = nullptr;
    SoftwareImageWidget* m_yuvView = nullptr;
    ImageLayerView* m_rgbView = nullptr;
    QLabel* m_infoField = nullptr;
    QString m_info;
    double m_infoBarHeight = 0;
    double m_borderWidth = 0;
    QColor m_borderColor;
    QWidget* m_border = nullptr;  // drawn over the picture, as a frame's border is
};

}  // namespace FSpace::Client
