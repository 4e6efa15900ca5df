#pragma once

// The in-memory bitmap every picture-handling part exchanges: a
// device-independent bitmap (rows stored bottom-up, blue-green-red(-alpha)
// bytes, rows padded to four bytes) whose serialized form is the BMP file.

#include <pthread.h>

#include <cstdint>

#include "FEncPicture.h"
#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeThread.h"
#include "FWinTypes.h"

namespace FSpace {

// The abstract surface: one recursive lock and the virtual interface.
class FWinSurface : public FThreadLock_T<pthread_mutex_t> {
public:
    FWinSurface() = default;
    virtual ~FWinSurface() = default;

    virtual bool BitBlt(FRef<FWinSurface> source, int x, int y, int width, int height, int sourceX, int sourceY) = 0;
    virtual bool isValid() const = 0;
    virtual void clear() = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual short Depth() const = 0;
    virtual void copyFrom(FWinSurface* source) = 0;
    virtual void getPixel(int x, int y, TFEncColorRgb<unsigned char>& out) = 0;
    virtual void getPixel(int x, int y, TFEncColorRgba<unsigned char>& out) = 0;
    virtual void getRange(int x0, int y0, int x1, int y1, TFEncColorRgb<unsigned char>* out) = 0;
    virtual void getRange(int x0, int y0, int x1, int y1, TFEncColorRgba<unsigned char>* out) = 0;
    virtual void getPixels(unsigned int* out, unsigned int* width, unsigned int* height) = 0;
    virtual void setRange(int x0, int y0, int x1, int y1, const TFEncColorRgb<unsigned char>* in) = 0;
    virtual void setRange(int x0, int y0, int x1, int y1, const TFEncColorRgba<unsigned char>* in) = 0;
    virtual void replaceColor(const FWinColor& from, const FWinColor& to) = 0;
    virtual bool serialize(TFBinary<unsigned char>& out) = 0;
    virtual bool deserialize(TFBinary<unsigned char>& in) = 0;
};

// Threads: getRange, setRange, replaceColor, the cursor conversions and the
// YUV conversions and imports hold the surface lock; the other operations
// take none, and a caller sharing a surface serialises them itself.
class FWinDIBSurface : public FWinSurface {
public:
    // Allocating constructors zero-fill the buffer (it may be sent to peers).
    FWinDIBSurface(int width, int height, short depth, bool owns, FArray<FWinColor>* palette);
    // Fills every pixel with colour (32-bit: the packed value; 24-bit: its first three bytes).
    FWinDIBSurface(int width, int height, short depth, FWinColor& colour, bool owns);
    // Wraps a caller's buffer without copying; freed with delete[] only when owns.
    FWinDIBSurface(int width, int height, short depth, unsigned char* pixels, bool owns);
    FWinDIBSurface(const FWinDIBSurface& other);
    FWinDIBSurface& operator=(const FWinDIBSurface&) = delete;
    ~FWinDIBSurface() override;

    // Replaces the buffer by a zero-filled one of width × |height| × 4 bytes;
    // a non-empty palette is written into its first pixels.
    void createDIB(int width, int height, short depth, FArray<FWinColor>* palette);

    bool BitBlt(FRef<FWinSurface> source, int x, int y, int width, int height, int sourceX, int sourceY) override;
    bool isValid() const override;
    void clear() override;
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    short Depth() const override { return m_depth; }
    // Copies nothing; nothing in the system calls it.
    void copyFrom(FWinSurface* source) override;
    // Picture line y counts from the top. Outside the surface nothing is read.
    void getPixel(int x, int y, TFEncColorRgb<unsigned char>& out) override;
    void getPixel(int x, int y, TFEncColorRgba<unsigned char>& out) override;
    void getRange(int x0, int y0, int x1, int y1, TFEncColorRgb<unsigned char>* out) override;
    void getRange(int x0, int y0, int x1, int y1, TFEncColorRgba<unsigned char>* out) override;
    void getPixels(unsigned int* out, unsigned int* width, unsigned int* height) override;
    // Stores at word x + y × width of the buffer (memory rows, no inversion);
    // a rectangle outside the surface is ignored.
    void setRange(int x0, int y0, int x1, int y1, const TFEncColorRgb<unsigned char>* in) override;
    void setRange(int x0, int y0, int x1, int y1, const TFEncColorRgba<unsigned char>* in) override;
    // Compares and replaces the first three bytes of each pixel with those of
    // the colours in memory order (the packed value compares with a pixel).
    void replaceColor(const FWinColor& from, const FWinColor& to) override;
    bool serialize(TFBinary<unsigned char>& out) override;
    // Reads a BMP form from the front of in, which is shortened by what was
    // read even when the header is refused; false leaves the surface as it was.
    bool deserialize(TFBinary<unsigned char>& in) override;

    // Y, U, V, A per pixel in memory order; 32-bit surfaces only.
    void convert2AYUV(TFBinary<unsigned char>& out);
    void convert2YUVSplitted(TFBinary<unsigned char>& y, TFBinary<unsigned char>& u, TFBinary<unsigned char>& v);
    // Stores red, green, blue, 255 per pixel: red in byte 0, the reverse of the
    // surface's own order. The camera paths rely on it.
    void importAYUV(TFBinary<unsigned char>& in);
    void importAYUVSplitted(TFBinary<unsigned char>& y, TFBinary<unsigned char>& u, TFBinary<unsigned char>& v);
    // The camera encoder's input: the first rows memory rows as 4:2:0 planes,
    // each chroma sample the mean of its 2×2 pixels' values of
    // convert2YUVSplitted (rounded down). y takes Width() × rows bytes, u and
    // v (Width() / 2) × (rows / 2). False, nothing written, unless the surface
    // is 32-bit with at least rows rows.
    bool convert2I420(int rows, unsigned char* y, unsigned char* u, unsigned char* v);
    // The camera decoder's output: importAYUVSplitted of 4:2:0 planes whose
    // chroma is repeated 2×2, without enlarging them first. Every pixel is
    // written; those beyond 2·(Width() / 2) × 2·(Height() / 2) take chroma 0.
    // The planes hold Height() rows of yStride and Height() / 2 of chromaStride.
    void importI420(const unsigned char* y, int yStride, const unsigned char* u, const unsigned char* v,
                    int chromaStride);
    // out takes width × height ÷ 2 values (monochrome cursor, masks stacked).
    void getPixelsFromMaskedCursor(unsigned int* out);
    // out takes width × height records.
    void getPixelsFromColoredCursor(TFEncColorRgba<unsigned char>* out);

    // Serialized rows: ⌈width × depth ÷ 8⌉ rounded up to four bytes; 0 for depths not supported.
    static int64_t rowBytes(int width, short depth);
    // Largest side that deserialize accepts.
    static constexpr int kMaxSide = 16384;

private:
    void allocate(int width, int height, short depth);
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < m_width && y < m_height; }
    bool rectInside(int x0, int y0, int x1, int y1) const;
    // Picture line y counts from the top; no bounds check.
    const unsigned char* pixelAt(int x, int y) const;
    // Under the lock, hands each pixel of [x0, xEnd) × [y0, yEnd) (picture
    // lines) and its output record to store; depths other than 24 and 32 skip
    // the records.
    template <class Out, class Store>
    void readRect(int x0, int y0, int xEnd, int yEnd, Out* out, Store store);
    // Under the lock, stores each record at word x + y × width (memory rows).
    template <class In>
    void writeRect(int x0, int y0, int x1, int y1, const In* in);

    int32_t m_width = 0;
    int32_t m_height = 0;
    short m_depth = 0;
    int32_t m_stride = 0;
    unsigned char* m_pixels = nullptr;
    bool m_owns = false;
};

}  // namespace FSpace
