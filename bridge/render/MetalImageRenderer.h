#pragma once

// Software drawing of picture frames for the video views, no GPU: the RGB renderer
// keeps a persistent picture and writes only the opaque pixels of each frame
// over it; the YUV renderer converts 4:2:0 frames to RGB. The finished
// picture is handed to the view's drawable, which the user interface paints
// and scales.
//
// Threads: a view and its renderer are used from the user interface's
// drawing thread only, except addFrame, renderFrames and needsRenderFrames
// (the frame queue has its own lock) and the YUV renderer's render and
// lastFrame (their own lock), which any thread may call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ImageFrame.h"
#include "CountedBitmap.h"

namespace FSpace {

// The order of a drawn pixel's four bytes in memory (alpha last, 255).
enum class PixelOrder { RGBA, BGRA };

// Memory a drawable lends the YUV renderer to draw a picture into, in place
// of the renderer's own: rows of 4-byte pixels from the top, bytesPerLine
// apart. No pixels: nothing is lent.
struct PictureTarget {
    unsigned char* pixels = nullptr;
    size_t bytesPerLine = 0;
    PixelOrder order = PixelOrder::RGBA;
};

// Receives each drawn picture: a frame of type 0 with one plane of 4 bytes a
// pixel in the order R, G, B, A, rows from the top, no padding. The plane's
// buffer stays the renderer's and is changed by its next frame: a drawable
// that keeps the picture past present copies it.
class SoftwareDrawable {
public:
    virtual ~SoftwareDrawable() = default;
    virtual void present(const ImageFrame& picture) = 0;
    // Asked by the YUV renderer before it draws a picture of width × height:
    // memory that holds it, which the renderer writes only until
    // presentTarget. A lent picture is announced by presentTarget instead of
    // present. The default lends nothing.
    virtual PictureTarget pictureTarget(uint32_t /*width*/, uint32_t /*height*/) { return {}; }
    virtual void presentTarget() {}
};

struct SoftwareViewport {
    double originX = 0;
    double originY = 0;
    double width = 0;
    double height = 0;
    double znear = 0;
    double zfar = 0;
};

// The colour conversion of the YUV renderer on values in 0 to 1 (u and v not
// yet centred), before clamping.
struct RgbValue {
    double r;
    double g;
    double b;
};
RgbValue yuvToRgb(double y, double u, double v);
// The same on bytes: clamped to 0 to 1, times 255, rounded. Bytes in the
// order red, green, blue.
void yuvBytesToRgb(unsigned char y, unsigned char u, unsigned char v, unsigned char out[3]);

class MetalImageRenderer {
public:
    virtual ~MetalImageRenderer() = default;
    virtual bool setUp() = 0;
    virtual void setViewport(const FPictureRect& rect, double nativeScale) = 0;
    virtual void render(const ImageFrame& frame) = 0;
    virtual void drawableSizeWillChange(double width, double height) = 0;
    // Hands the current picture to drawable when there is one to draw.
    virtual void drawInMTKView(SoftwareDrawable& drawable) = 0;
};

class MetalImageRendererRGB : public MetalImageRenderer {
public:
    MetalImageRendererRGB(bool flipY, int32_t imageFormat, bool useBlendMode);

    bool setUp() override { return true; }
    // Keeps only the scale (a value of 0 or below becomes 1.0).
    void setViewport(const FPictureRect& rect, double nativeScale) override;
    // A frame of other than one plane, or whose plane does not hold its rows
    // of 4-byte pixels, is logged and skipped: the picture stays. A new size
    // starts a black picture. Pixels of alpha 255 are written at the frame's
    // origin (clipped to the picture), others leave it as it was.
    void render(const ImageFrame& frame) override;
    void drawableSizeWillChange(double width, double height) override;
    void drawInMTKView(SoftwareDrawable& drawable) override;

    double backingScaleFactor() const { return m_backingScaleFactor; }
    uint32_t lastFrameWidth() const { return m_lastFrameW; }
    uint32_t lastFrameHeight() const { return m_lastFrameH; }

private:
    FRef<TFBinary<unsigned char>> m_picture;
    uint32_t m_lastFrameW = 0;
    uint32_t m_lastFrameH = 0;
    // Kept as the caller set them; this software renderer draws every picture opaque
    // and takes its format from each frame.
    [[maybe_unused]] bool m_useBlendMode = false;
    uint16_t m_flipY = 0;
    [[maybe_unused]] int32_t m_imageType = 0;
    double m_backingScaleFactor = 1.0;
};

class MetalImageRendererYUV : public MetalImageRenderer {
public:
    MetalImageRendererYUV(bool flipY, int32_t imageFormat, bool useBlendMode);

    bool setUp() override { return true; }
    void setViewport(const FPictureRect& rect, double nativeScale) override;
    // Keeps the frame as the last one and counts it; nothing is converted yet.
    void render(const ImageFrame& frame) override;
    void drawableSizeWillChange(double width, double height) override;
    // Converts the last frame when it has not been drawn yet, into the
    // drawable's target when it lends one that holds the picture, else into
    // the renderer's own picture. A frame of two planes or fewer, or planes
    // too small for the frame, is logged and not drawn.
    void drawInMTKView(SoftwareDrawable& drawable) override;

    // Removes the row padding of a plane of 1 byte a pixel; a buffer shorter
    // than stride × height is logged and the plane stays.
    static void compressPlane(ImagePlane& plane);

    // Conversions started after this call use the AVX2 row loops where the
    // processor has them (allowed, the default) or the portable loops only;
    // both give the same pixels. For tests of the portable loops.
    static void allowWideRows(bool allowed);
    static bool usesWideRows();

    SoftwareViewport viewport() const { return m_viewport; }
    double backingScaleFactor() const { return m_backingScaleFactor; }
    uint32_t lastFrameSerial() const;
    std::optional<ImageFrame> lastFrame() const;
    uint32_t lumaWidth() const { return m_lastFrameW; }
    uint32_t lumaHeight() const { return m_lastFrameH; }
    uint32_t chromaWidth() const { return m_lastChromaW; }
    uint32_t chromaHeight() const { return m_lastChromaH; }

private:
    // Whether the frame's planes hold its picture (logged when not).
    static bool validFrame(const ImageFrame& frame);
    // Draws a valid frame into rows of pixels wordsPerRow apart.
    void convert(const ImageFrame& frame, uint32_t* target, size_t wordsPerRow, PixelOrder order);

    bool m_flipY = false;
    SoftwareViewport m_viewport;
    FRef<TFBinary<unsigned char>> m_picture;
    uint32_t m_lastFrameW = 0;
    uint32_t m_lastFrameH = 0;
    uint32_t m_lastChromaW = 0;
    uint32_t m_lastChromaH = 0;
    [[maybe_unused]] bool m_useBlendMode = false; // drawn opaque, as the RGB renderer
    uint32_t m_lastFrameDrawn = 0;
    double m_backingScaleFactor = 1.0;
    // The chroma offsets of each pixel of the row being converted, kept
    // between frames.
    std::vector<int16_t> m_redOffsets;
    std::vector<int16_t> m_greenOffsets;
    std::vector<int16_t> m_blueOffsets;
    mutable std::mutex m_frameMutex;  // guards the two below
    uint32_t m_lastFrameSerial = 0;
    std::optional<ImageFrame> m_lastFrame;
};

// The view that shows a stream of frames through one of the renderers,
// chosen by the image format (0 RGB, 2 YUV) before the first frame.
class MetalImageRenderView {
public:
    MetalImageRenderView(const FPictureRect& frame, SoftwareDrawable& drawable, bool flipY);

    void imageFormat(int32_t format, bool enableBlendMode);
    void setFrame(const FPictureRect& frame);
    void viewDidMoveToWindow(double backingScaleFactor);

    void renderFrame(const ImageFrame& frame);
    void addFrame(const ImageFrame& frame);
    void renderFrames();
    bool needsRenderFrames();
    std::string description() const;

    void updateViewPortForVideoWidth(double width, double height);
    // The renderer, once the first frame made it; null before or when the
    // image format has none.
    MetalImageRenderer* renderer() const { return m_renderer.get(); }

private:
    void createContext();
    void setUpRenderer();

    SoftwareDrawable& m_drawable;
    FPictureRect m_frame;
    std::unique_ptr<MetalImageRenderer> m_renderer;
    int32_t m_lastFrameWidth = 0;
    int32_t m_lastFrameHeight = 0;
    int32_t m_imageFormat = 0;
    std::mutex m_queueMutex;  // guards the two below
    std::vector<ImageFrame> m_framesToRender;
    bool m_mustRenderFrames = false;
    double m_backingScaleFactor = 1.0;
    bool m_useBlendMode = false;
    bool m_flipYCoords = false;
    bool m_viewPortNeedsUpdate = false;
    bool m_contextCreated = false;
};

}  // namespace FSpace
