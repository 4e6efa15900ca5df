#pragma once

// The viewer's picture of one remote stream, without a toolkit: a rendering
// delegate that composes the decoded frames into a persistent 32-bit surface
// and keeps the remote cursor, so that a user interface only paints what it
// reads here when told to repaint.
//
// Pixels: the surface is an FWinDIBSurface of the sharer's screen size
// (bytes blue, green, red, alpha; rows stored bottom-up as in any DIB, so
// getPixel and getRange count lines from the top). Every pixel of a frame is
// drawn except the unchanged-pixel key 0x00FFFFFE, and drawn pixels get alpha
// 255: the picture is the same whichever colour mode keyed the frame.
//
// Repaints: every change of picture or cursor unites its area into one
// pending area and, when none is pending, posts one job to the main loop
// (PlatMainLoop) that calls the repaint handler with the united area. A
// canvas destroyed before its job runs is not called back.
//
// Threads: the delegate methods come from the engine's receiving thread; the
// readers and setRepaintHandler may be called from any thread. One lock
// guards the whole state; the repaint handler runs on the main loop without
// it, so it may read the canvas.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "FOCRemoteStreamDelegate.h"
#include "FWinDIBSurface.h"

namespace FSpace {

class FOCRemoteStreamCanvas : public FOCRemoteStreamDelegate {
public:
    // The united area in picture pixels (origin top left); empty when the
    // picture became empty.
    using RepaintHandler = std::function<void(const FPictureRect& area)>;

    // The unchanged-pixel key, read as one little-endian 32-bit value.
    static constexpr uint32_t kKeyPixel = 0x00FFFFFEu;

    FOCRemoteStreamCanvas();
    ~FOCRemoteStreamCanvas() override;
    FOCRemoteStreamCanvas(const FOCRemoteStreamCanvas&) = delete;
    FOCRemoteStreamCanvas& operator=(const FOCRemoteStreamCanvas&) = delete;

    // A new black picture of the size (truncated to whole pixels). A size of
    // 0 or below, or beyond the picture bound (KMO_PICTURE_MAX_PIXELS), is
    // logged and leaves an empty picture: frames then draw nothing.
    void remoteStream_initializeSize(FOCEngineRemoteStream& stream, double width, double height) override;
    // Composes the frame at its position, clipped to the picture. A position
    // that is no whole rectangle, or a buffer shorter than its pixels, is
    // logged and draws nothing.
    void remoteStream_putFrameData_position(FOCEngineRemoteStream& stream, const Buffer& data,
                                            const FPictureRect& position) override;
    void remoteStream_repaint(FOCEngineRemoteStream& stream, const FPictureRect& rect) override;
    void remoteStream_mousePosition(FOCEngineRemoteStream& stream, double x, double y) override;
    void remoteStream_mouseVisible(FOCEngineRemoteStream& stream, bool visible) override;
    // A size that is no whole positive one within the picture bound, or
    // pixels too short for it, is logged and keeps the cursor shape.
    void remoteStream_cursorData_size_hotSpot(FOCEngineRemoteStream& stream, const Buffer& pixels, double width,
                                              double height, double hotSpotX, double hotSpotY) override;

    // The same calls without a stream, for code that feeds a canvas directly.
    void initializeSize(double width, double height);
    void putFrameData(const TFBinary<unsigned char>* data, const FPictureRect& position);
    void repaint(const FPictureRect& rect);
    void mousePosition(double x, double y);
    void mouseVisible(bool visible);
    void cursorData(const TFBinary<unsigned char>* pixels, double width, double height, double hotSpotX,
                    double hotSpotY);

    // Replaces the handler; none stops the calls.
    void setRepaintHandler(RepaintHandler handler);

    int width() const;
    int height() const;
    // A copy of the picture: width × height values, rows from the top.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<uint32_t> pixels;
        uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    };
    Picture picture() const;
    // Copies the area (clipped to the picture) into target, which holds
    // width × height values in rows of stride values from the top; false,
    // nothing copied, when the picture is not of that size.
    bool copyPicture(uint32_t* target, int width, int height, int64_t stride, const FPictureRect& area) const;
    // Calls reader with the surface under the canvas lock (it must not keep
    // the reference or change the surface); an empty picture gives none.
    void withSurface(const std::function<void(FWinDIBSurface*)>& reader) const;

    struct Cursor {
        bool visible = false;
        double x = 0;
        double y = 0;
        int width = 0;
        int height = 0;
        double hotSpotX = 0;
        double hotSpotY = 0;
        std::vector<uint32_t> pixels;  // width × height, rows from the top
    };
    Cursor cursor() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace FSpace
