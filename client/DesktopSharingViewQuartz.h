// The Qt view of a received remote desktop, drawn in software: it draws the
// current stream's picture and the sharer's cursor from one
// FOCRemoteStreamCanvas, at its original size in a scroll area or fitted into
// the view with its aspect kept (zoom), and sends the user's mouse and keys
// back through the stream.
//
// Threads: setRemoteStream and remoteStream may be called on any thread
// (the desktop-sharing facade's event threads); the stream's rendering
// delegate is the canvas, which outlives the view while a stream holds it.
// Everything else on the GUI thread.
#pragma once
#include "FOCRemoteStreamCanvas.h"
#include "FOCRemoteStreamDelegate.h"
#include "RemoteViewRules.h"

#include <QImage>
#include <QPointer>
#include <QScrollArea>

#include <memory>
#include <mutex>
#include <optional>

namespace FSpace {
class FOCDesktopSharing;
class FOCEngineRemoteStream;
}  // namespace FSpace

namespace FSpace::Client {

class DesktopSharingViewQuartz : public QScrollArea, public FOCRemoteStreamDelegate {
    Q_OBJECT
public:
    using RemoteStream = std::shared_ptr<FOCEngineRemoteStream>;

    // The stream and canvas as the facade's threads reach them: it outlives
    // the view while anyone holds it, and then only keeps the stream's
    // delegate. setRemoteStream and remoteStream on any thread.
    class StreamLink {
    public:
        void setRemoteStream(const RemoteStream& stream);
        RemoteStream remoteStream() const;
        std::shared_ptr<FOCRemoteStreamCanvas> canvas() const;

    private:
        friend class DesktopSharingViewQuartz;
        std::shared_ptr<FOCRemoteStreamCanvas> freshCanvas();
        void postReset();

        std::weak_ptr<StreamLink> m_self;
        mutable std::mutex m_lock;  // guards m_stream and m_canvas
        RemoteStream m_stream;
        std::shared_ptr<FOCRemoteStreamCanvas> m_canvas;
        // Set and read on the GUI thread only.
        QPointer<DesktopSharingViewQuartz> m_view;
    };

    explicit DesktopSharingViewQuartz(QWidget* parent = nullptr);
    const std::shared_ptr<StreamLink>& streamLink() const { return m_link; }
    ~DesktopSharingViewQuartz() override;

    // The stream whose picture is shown and whose input the view sends; none
    // clears it. The old stream's rendering delegate is cleared, the new
    // one's is the canvas; the picture starts empty.
    void setRemoteStream(const RemoteStream& stream);
    RemoteStream remoteStream() const;

    void setDesktopSharing(const std::shared_ptr<FOCDesktopSharing>& sharing);
    std::shared_ptr<FOCDesktopSharing> desktopSharing() const { return m_sharing.lock(); }
    void setOriginalSizeMode();
    void setZoomMode();
    bool isZoomMode() const { return m_zoom; }
    // An empty picture and the view resized to size.
    void clearAndResetSize(QSize size);
    // Leaves the stream and empties the picture.
    void stop();

    // The canvas the current stream draws into.
    std::shared_ptr<FOCRemoteStreamCanvas> canvas() const;
    // What the view paints from: the picture as last repainted.
    const QImage& picture() const { return m_picture; }
    // Where the picture is painted in the picture widget's coordinates.
    RvRect paintedRect() const;
    // The widget that paints and takes the input ("remotePicture").
    QWidget* pictureWidget() const { return m_pictureWidget; }

    // FOCRemoteStreamDelegate, forwarded to the canvas: code that feeds the
    // view directly draws the same way a stream does.
    void remoteStream_initializeSize(FOCEngineRemoteStream& stream, double width, double height) override;
    void remoteStream_putFrameData_position(FOCEngineRemoteStream& stream, const Buffer& data,
                                            const FPictureRect& position) override;
    void remoteStream_repaint(FOCEngineRemoteStream& stream, const FPictureRect& rect) override;
    void remoteStream_mousePosition(FOCEngineRemoteStream& stream, double x, double y) override;
    void remoteStream_mouseVisible(FOCEngineRemoteStream& stream, bool visible) override;
    void remoteStream_cursorData_size_hotSpot(FOCEngineRemoteStream& stream, const Buffer& pixels, double width,
                                              double height, double hotSpotX, double hotSpotY) override;

    // The picture widget's paint and input, GUI thread.
    void paintPicture(QPainter& painter, const QRect& exposed);
    void pictureMouseEvent(QMouseEvent* event);
    void pictureWheelEvent(QWheelEvent* event);
    void pictureKeyEvent(QKeyEvent* event);

private:
    void repainted(const std::shared_ptr<FOCRemoteStreamCanvas>& canvas, const FPictureRect& area);
    void applyMode();
    std::optional<RvPixel> pixelAt(QPointF point) const;

    std::shared_ptr<StreamLink> m_link;
    std::weak_ptr<FOCDesktopSharing> m_sharing;
    QWidget* m_pictureWidget = nullptr;
    QImage m_picture;  // RGB, the canvas's picture
    bool m_zoom = false;
};

}  // namespace FSpace::Client
