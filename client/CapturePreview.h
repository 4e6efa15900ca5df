#pragma once

// The own camera's live picture: paints the capture controller's latest
// picture aspect-fill (centred, the overflow cut), black before the first.
// A new picture schedules one repaint on the GUI thread, however many
// arrive before it runs.
//
// Threads: the widget on the GUI thread; the layer's picture handler runs on
// the capture thread and only posts.

#include <QWidget>

#include <atomic>
#include <memory>

namespace FSpace {
class FxCapturePreviewLayer;
}

namespace FSpace::Client {

class CapturePreview : public QWidget {
    Q_OBJECT
public:
    CapturePreview(std::shared_ptr<FxCapturePreviewLayer> layer, QWidget* parent = nullptr);
    ~CapturePreview() override;

    // The picture rectangle in a widget of `size` for a picture of `picture`:
    // scaled to cover it, centred.
    static QRectF aspectFillRect(QSizeF picture, QSizeF size);

    // Repaints done since the widget was made.
    int paintCount() const { return m_paints; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Link;
    std::shared_ptr<FxCapturePreviewLayer> m_layer;
    std::shared_ptr<Link> m_link;
    int m_paints = 0;
};

}  // namespace FSpace::Client
