/*
 * Converts RGB and YUV image frames to 32-bit pictures on the CPU and hands them to a drawable.
 * The view's renderFrame creates the renderer for the chosen format at the first frame, brings the
 * viewport up to date, then calls render and drawInMTKView in that order. The RGB renderer paints
 * each frame over a picture that persists between frames, while the YUV renderer stores the newest
 * frame and converts it when drawing. Frames may also be queued with addFrame and drained by
 * renderFrames. The locks cover the queue and the stored YUV frame but not the pictures, so
 * drawing calls must not overlap.
 */
#include "MetalImageRenderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "CNSLog.h"
#include "FPictureLimits.h"

namespace FSpace {
namespace {

// All bytes start at zero, alpha included. Callers check the size with sizeAllowed first, as
// nothing here bounds the allocation.
FRef<TFBinary<unsigned char>> blackPicture(uint32_t width, uint32_t height)
{
    FRef<TFBinary<unsigned char>> picture(new TFBinary<unsigned char>());
    const size_t bytes = size_t{width} * height * 4;
    unsigned char* block = new unsigned char[bytes]();
    picture->setData(block, static_cast<long>(bytes), true);
    return picture;
}

// Rows are packed, so the stride, counted in pixels, equals the width.
ImageFrame pictureFrame(const FRef<TFBinary<unsigned char>>& picture, uint32_t width, uint32_t height)
{
    return ImageFrame(ImageFrame::RGB, width, height, {ImagePlane(picture, width, height, width, 4)});
}

// Frame sizes come from decoders and cameras: beyond the picture bound a
// frame is refused rather than allocated.
bool sizeAllowed(uint32_t width, uint32_t height)
{
    return FPictureLimits().admits(width, height);
}

double scaleOrOne(double scale)
{
    return scale <= 0 ? 1.0 : scale;
}

// Clamped to 0 to 1, times 255, rounded half away from zero (as lround),
// without branches or a library call: the fraction of a value below 256 is
// exact.
inline unsigned char toByte(double value)
{
    const double scaled = std::min(std::max(value, 0.0), 1.0) * 255.0;
    // An input of 0.5 scales to 127.5: whole is 127, the fraction reaches 0.5 and the result is
    // 128.
    const int whole = static_cast<int>(scaled);
    return static_cast<unsigned char>(whole + static_cast<int>(scaled - whole >= 0.5));
}

// The conversion as tables computed with the formula's own operations, so
// that every result is the formula's: red of (y, v) and blue of (y, u) as
// bytes, and the terms of green, which needs all three.
struct YuvTables {
    YuvTables()
    {
        double centred[256];
        for (int i = 0; i < 256; ++i) {
            y[i] = i / 255.0;
            centred[i] = y[i] - 0.5;
            gu[i] = 0.344 * centred[i];
            gv[i] = 0.714 * centred[i];
        }
        // Red and blue each depend on two bytes, so 65536 entries cover either one. The
        // expressions must keep the order of operations in yuvToRgb, or some results could round
        // differently.
        for (int luma = 0; luma < 256; ++luma) {
            for (int c = 0; c < 256; ++c) {
                red[luma][c] = toByte(y[luma] + 1.403 * centred[c]);
                blue[luma][c] = toByte(y[luma] + 1.770 * centred[c]);
            }
        }
    }
    double y[256], gu[256], gv[256];
    unsigned char red[256][256];   // [y][v]
    unsigned char blue[256][256];  // [y][u]
};

// The tables are built at the first call, and C++ makes that initialisation safe between threads.
// Loops fetch the reference once, ahead of their pixels.
const YuvTables& yuvTables()
{
    static const YuvTables tables;
    return tables;
}

// Pixels are stored as one little-endian word: bytes R, G, B, A.
static_assert(std::endian::native == std::endian::little);

// Green in whole numbers: 255 × g is (1000 y + k) / 1000 with
// k = 134895 − 344 u − 714 v, so rounding it is a floor division, and the
// formula's doubles (off by far less than 1/1000) round the same way except
// at an exact half, which the sum meets only for some (u, v): those keep the
// formula's own arithmetic.
struct GreenTerm {
    GreenTerm(const YuvTables& t, unsigned char u, unsigned char v)
        : k(134895 - 344 * u - 714 * v), tie((k + 1000000) % 1000 == 500), gu(t.gu[u]), gv(t.gv[v])
    {
    }
    // Ranges from -134895 (u and v both 255) to 134895 (both 0), so the sums in green stay well
    // within int.
    int k;
    bool tie;
    double gu;
    double gv;
};

// With y, u and v all 128, k is -529 and (128000 - 529 + 500 + 200000) / 1000 - 200 = 127. With y
// 0 and both chroma bytes 255 the result is 65 - 200 = -135, which the clamp turns into 0.
inline uint32_t green(const YuvTables& t, unsigned char y, const GreenTerm& term)
{
    if (term.tie)
        return toByte(t.y[y] - term.gu - term.gv);
    // Offset by 200 000 so that the division floors: the sum is above −200 000.
    const int rounded = (1000 * y + term.k + 500 + 200000) / 1000 - 200;
    return static_cast<uint32_t>(std::clamp(rounded, 0, 255));
}

// The term must come from the same u and v as the other arguments. Green is already within 0 to
// 255, so its shifted bits cannot spill into blue.
inline uint32_t convertPixel(const YuvTables& t, unsigned char y, unsigned char u, unsigned char v,
                             const GreenTerm& term)
{
    return uint32_t{t.red[y][v]} | green(t, y, term) << 8 | uint32_t{t.blue[y][u]} << 16 | 0xFF000000u;
}

}  // namespace

// Inputs run from 0 to 1 with chroma centred on 0.5. The result is not clamped: y = 1 and v = 1
// give a red of 1.7015.
RgbValue yuvToRgb(double y, double u, double v)
{
    u -= 0.5;
    v -= 0.5;
    return RgbValue{y + 1.403 * v, y - 0.344 * u - 0.714 * v, y + 1.770 * u};
}

// Uses the same convertPixel as whole frames, so a single colour matches the picture exactly.
// Bytes 128, 128, 128 give 129, 127, 129, not an even grey, because 128 / 255 lies slightly above
// 0.5.
void yuvBytesToRgb(unsigned char y, unsigned char u, unsigned char v, unsigned char out[3])
{
    const YuvTables& t = yuvTables();
    const uint32_t pixel = convertPixel(t, y, u, v, GreenTerm(t, u, v));
    out[0] = static_cast<unsigned char>(pixel);
    out[1] = static_cast<unsigned char>(pixel >> 8);
    out[2] = static_cast<unsigned char>(pixel >> 16);
}

MetalImageRendererRGB::MetalImageRendererRGB(bool flipY, int32_t imageFormat, bool useBlendMode)
    : m_useBlendMode(useBlendMode), m_flipY(flipY ? 1 : 0), m_imageType(imageFormat)
{
}

// Just the scale is kept, since render places pixels by the frame's origin and size and not by the
// viewport.
void MetalImageRendererRGB::setViewport(const quartz::rect&, double nativeScale)
{
    m_backingScaleFactor = scaleOrOne(nativeScale);
}

void MetalImageRendererRGB::render(const ImageFrame& frame)
{
    const auto& planes = frame.imagePlanes();
    if (planes.size() != 1) {
        OCNSLog("MetalRenderer: Invalid plane count %d", static_cast<int>(planes.size()));
        return;
    }
    const ImagePlane& plane = planes[0];
    const uint32_t width = frame.width();
    const uint32_t height = frame.height();
    // The stride counts pixels, not bytes. These checks have to pass before the loops below, which
    // index the plane without further tests.
    if (!sizeAllowed(width, height) || plane.bytesPerPixel() != 4 || plane.stride() < width ||
        plane.height() < height || !plane.holdsAllRows()) {
        OCNSLog("MetalRenderer: frame %ux%u does not match its plane", width, height);
        return;
    }
    // A new size drops what earlier frames painted, so areas the next frames do not cover stay
    // black.
    if (!m_picture || width != m_lastFrameW || height != m_lastFrameH) {
        m_picture = blackPicture(width, height);
        m_lastFrameW = width;
        m_lastFrameH = height;
    }
    const unsigned char* source = plane.buffer()->Data();
    unsigned char* target = m_picture->Data();
    const size_t sourceRow = size_t{plane.stride()} * 4;
    for (uint32_t y = 0; y < height; ++y) {
        // The flip comes before the origin is added: with height 100, source row 0 goes to row 99
        // plus the origin. Rows that end up at or past the height are skipped.
        const uint64_t row = m_flipY ? uint64_t{height} - y - 1 : y;
        const uint64_t targetY = row + frame.originY();
        if (targetY >= height)
            continue;
        const unsigned char* in = source + y * sourceRow;
        unsigned char* out = target + targetY * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const uint64_t targetX = uint64_t{x} + frame.originX();
            // A pixel is copied only when its alpha is exactly 0xFF. Any other alpha leaves what
            // an earlier frame put there, so a frame can carry just the changed pixels.
            if (in[x * 4 + 3] == 0xFF && targetX < width)
                std::memcpy(out + targetX * 4, in + size_t{x} * 4, 4);
        }
    }
}

void MetalImageRendererRGB::drawableSizeWillChange(double width, double height)
{
    setViewport(quartz::rect{0, 0, width, height}, m_backingScaleFactor);
}

// Nothing is presented before the first accepted frame. After a refused one the previous picture
// is presented again.
void MetalImageRendererRGB::drawInMTKView(MetalImageDrawable& drawable)
{
    if (m_picture)
        drawable.present(pictureFrame(m_picture, m_lastFrameW, m_lastFrameH));
}

MetalImageRendererYUV::MetalImageRendererYUV(bool flipY, int32_t imageFormat, bool useBlendMode)
    : m_flipY(flipY), m_useBlendMode(useBlendMode)
{
    // A wrong format is logged and has no other effect; convert expects separate Y, U and V planes
    // in any case.
    if (imageFormat != ImageFrame::YUV)
        OCNSLog("MetalImageRendererYUV: invalid pixel format parameter ignored: %d", imageFormat);
}

void MetalImageRendererYUV::setViewport(const quartz::rect& rect, double nativeScale)
{
    m_backingScaleFactor = scaleOrOne(nativeScale);
    const double s = m_backingScaleFactor;
    // A view of 800 by 600 with a scale of 2 gives a viewport of 1600 by 1200. The last two values
    // are the depth range.
    m_viewport = MetalViewport{rect.x * s, rect.y * s, rect.width * s, rect.height * s, 0, 1};
}

// No conversion happens here. A frame that arrives before the last one was drawn replaces it, and
// the serial tells drawInMTKView that there is something new.
void MetalImageRendererYUV::render(const ImageFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    m_lastFrame = frame;
    ++m_lastFrameSerial;
}

uint32_t MetalImageRendererYUV::lastFrameSerial() const
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    return m_lastFrameSerial;
}

std::optional<ImageFrame> MetalImageRendererYUV::lastFrame() const
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    return m_lastFrame;
}

void MetalImageRendererYUV::drawableSizeWillChange(double width, double height)
{
    setViewport(quartz::rect{0, 0, width, height}, m_backingScaleFactor);
}

void MetalImageRendererYUV::drawInMTKView(MetalImageDrawable& drawable)
{
    std::optional<ImageFrame> frame;
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        if (m_lastFrameSerial == m_lastFrameDrawn)
            return;
        // Marked as drawn before the conversion, so a frame that convert refuses is not tried
        // again at each draw. The frame is copied out so that the conversion runs without the lock
        // and does not hold up render.
        m_lastFrameDrawn = m_lastFrameSerial;
        frame = m_lastFrame;
    }
    if (frame && convert(*frame))
        drawable.present(pictureFrame(m_picture, m_lastFrameW, m_lastFrameH));
}

bool MetalImageRendererYUV::convert(const ImageFrame& frame)
{
    const auto& planes = frame.imagePlanes();
    if (planes.size() <= 2) {
        OCNSDbgLog("MetalRenderer: Invalid plane count %d", static_cast<int>(planes.size()));
        return false;
    }
    const uint32_t width = frame.width();
    const uint32_t height = frame.height();
    // Chroma of (x, y) is read at (x / 2, y / 2): odd sizes need the rounded-up half.
    const uint32_t chromaW = (width + 1) / 2;
    const uint32_t chromaH = (height + 1) / 2;
    auto fits = [](const ImagePlane& p, uint32_t w, uint32_t h) {
        return p.bytesPerPixel() == 1 && p.width() >= w && p.height() >= h && p.stride() >= p.width() &&
               p.holdsAllRows();
    };
    if (!sizeAllowed(width, height) || !fits(planes[0], width, height) || !fits(planes[1], chromaW, chromaH) ||
        !fits(planes[2], chromaW, chromaH)) {
        OCNSLog("MetalRenderer: frame %ux%u does not match its planes", width, height);
        return false;
    }
    // The old picture can be reused without clearing, because the loops below write each of its
    // pixels.
    if (!m_picture || width != m_lastFrameW || height != m_lastFrameH) {
        m_picture = blackPicture(width, height);
        m_lastFrameW = width;
        m_lastFrameH = height;
    }
    m_lastChromaW = width / 2;
    m_lastChromaH = height / 2;

    const unsigned char* yPlane = planes[0].buffer()->Data();
    const unsigned char* uPlane = planes[1].buffer()->Data();
    const unsigned char* vPlane = planes[2].buffer()->Data();
    const size_t yStride = planes[0].stride();
    const size_t uStride = planes[1].stride();
    const size_t vStride = planes[2].stride();
    unsigned char* target = m_picture->Data();
    const YuvTables& t = yuvTables();
    for (uint32_t row = 0; row < height; ++row) {
        // The flip picks the source row, and chroma follows it: with height 5, output row 0 reads
        // luma row 4 and chroma row 2.
        const uint32_t sourceY = m_flipY ? height - row - 1 : row;
        const unsigned char* yRow = yPlane + sourceY * yStride;
        const unsigned char* uRow = uPlane + (sourceY / 2) * uStride;
        const unsigned char* vRow = vPlane + (sourceY / 2) * vStride;
        unsigned char* out = target + size_t{row} * width * 4;
        for (uint32_t x = 0; x < width; x += 2) {
            // One chroma sample serves two neighbouring pixels.
            const unsigned char u = uRow[x / 2];
            const unsigned char v = vRow[x / 2];
            const GreenTerm term(t, u, v);
            const uint32_t first = convertPixel(t, yRow[x], u, v, term);
            std::memcpy(out + size_t{x} * 4, &first, 4);
            // With an odd width the last column has no partner, and a second pixel would be
            // written past the row's end.
            if (x + 1 < width) {
                const uint32_t second = convertPixel(t, yRow[x + 1], u, v, term);
                std::memcpy(out + size_t{x + 1} * 4, &second, 4);
            }
        }
    }
    return true;
}

void MetalImageRendererYUV::compressPlane(ImagePlane& plane)
{
    if (plane.width() == plane.stride())
        return;
    // A stride of 64 and 32 rows require 2048 bytes. A shorter plane is logged and left as it was.
    const long expected = static_cast<long>(uint64_t{plane.stride()} * plane.height());
    if (plane.length() < expected) {
        OCNSLog("Invalid buffer size:%ld, expected: %ld", plane.length(), expected);
        return;
    }
    plane.compress();
}

MetalImageRenderView::MetalImageRenderView(const quartz::rect& frame, MetalImageDrawable& drawable, bool flipY)
    : m_drawable(drawable), m_frame(frame), m_flipYCoords(flipY)
{
}

// Must be called before the first frame: the format is read when the renderer is created, and an
// existing renderer is not replaced.
void MetalImageRenderView::imageFormat(int32_t format, bool enableBlendMode)
{
    m_imageFormat = format;
    m_useBlendMode = enableBlendMode;
}

void MetalImageRenderView::setFrame(const quartz::rect& frame)
{
    // Moving the view without resizing it leaves the viewport valid. The update itself waits for
    // the next renderFrame.
    if (frame.width != m_frame.width || frame.height != m_frame.height)
        m_viewPortNeedsUpdate = true;
    m_frame = frame;
}

void MetalImageRenderView::viewDidMoveToWindow(double backingScaleFactor)
{
    m_backingScaleFactor = backingScaleFactor;
    m_viewPortNeedsUpdate = true;
}

void MetalImageRenderView::renderFrame(const ImageFrame& frame)
{
    const auto width = static_cast<int32_t>(frame.width());
    const auto height = static_cast<int32_t>(frame.height());
    if (m_viewPortNeedsUpdate || width != m_lastFrameWidth || height != m_lastFrameHeight) {
        if (!m_contextCreated)
            createContext();
        updateViewPortForVideoWidth(width, height);
        m_lastFrameWidth = width;
        m_lastFrameHeight = height;
    }
    // Without a renderer, as after an unsupported format, the frame is dropped.
    if (!m_renderer)
        return;
    m_renderer->render(frame);
    m_renderer->drawInMTKView(m_drawable);
}

void MetalImageRenderView::addFrame(const ImageFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_framesToRender.push_back(frame);
    m_mustRenderFrames = true;
}

void MetalImageRenderView::renderFrames()
{
    std::vector<ImageFrame> frames;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Swapping keeps the lock short and the frames in their order. The flag is cleared under
        // the same lock, so a frame added during rendering sets it again and waits for the next
        // call.
        frames.swap(m_framesToRender);
        m_mustRenderFrames = false;
    }
    for (const ImageFrame& frame : frames)
        renderFrame(frame);
}

bool MetalImageRenderView::needsRenderFrames()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_mustRenderFrames;
}

std::string MetalImageRenderView::description() const
{
    char text[160];
    std::snprintf(text, sizeof text, "MetalImageRenderView x=%d, y=%d, w=%d, h=%d", static_cast<int>(m_frame.x),
                  static_cast<int>(m_frame.y), static_cast<int>(m_frame.width), static_cast<int>(m_frame.height));
    return text;
}

void MetalImageRenderView::createContext()
{
    // Set before the renderer is made, so an unsupported format is logged once and not at each
    // frame.
    m_contextCreated = true;
    setUpRenderer();
    updateViewPortForVideoWidth(m_frame.width, m_frame.height);
}

void MetalImageRenderView::setUpRenderer()
{
    if (m_imageFormat == ImageFrame::RGB) {
        m_renderer = std::make_unique<MetalImageRendererRGB>(m_flipYCoords, m_imageFormat, m_useBlendMode);
    } else if (m_imageFormat == ImageFrame::YUV) {
        m_renderer = std::make_unique<MetalImageRendererYUV>(m_flipYCoords, m_imageFormat, m_useBlendMode);
    } else {
        OCNSLog("MetalImageRenderView: image format not supported: %d", m_imageFormat);
        return;
    }
    m_renderer->setUp();
}

void MetalImageRenderView::updateViewPortForVideoWidth(double width, double height)
{
    // The arguments serve only as a test for an empty size; the viewport takes the view's own
    // size, so a 640 by 480 video in an 800 by 600 view sets 800 by 600. On this return the update
    // flag stays as it was, and a pending update is tried again with the next frame.
    if (width == 0 || height == 0 || !m_renderer)
        return;
    m_renderer->setViewport(quartz::rect{0, 0, m_frame.width, m_frame.height}, m_backingScaleFactor);
    m_viewPortNeedsUpdate = false;
}

}  // namespace FSpace
