#pragma once

// The GIF picture coder over giflib 5, through its in-memory callbacks.

#include "FEncPicture.h"
#include "FPictureLimits.h"

#include <vector>

struct GifFileType;

namespace FSpace {

// Failure codes: -1 bad argument, reader not opened or file not read (also a
// damaged or oversized file); -3 picture not created; 0x80000001 to
// 0x80000006 the writer's failing step. One thread at a time.
class FEncPictureRgbGif : public FEncPicture<TFEncColorRgb<unsigned char>> {
public:
    using Pixel = TFEncColorRgb<unsigned char>;

    static const FGUID CodecGuid;

    FEncPictureRgbGif();
    explicit FEncPictureRgbGif(const Pixel& transparent);
    FEncPictureRgbGif(const FEncPictureRgbGif& other);
    FEncPictureRgbGif& operator=(const FEncPictureRgbGif&) = delete;
    ~FEncPictureRgbGif() override;

    FGUID Guid() const override { return CodecGuid; }
    FEncCodec* cloneCodec() override { return clone(); }
    int serialize(TFBinary<unsigned char>& out) override;
    int deserialize(TFBinary<unsigned char>& in) override;
    int serialize(FEncCharStream& out) override;
    int deserialize(FEncCharStream& in) override;

    int create(int width, int height, const Pixel* pixels) override;
    FEncPictureRgbGif* clone() override { return new FEncPictureRgbGif(*this); }
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int get(int column, int row, Pixel& out) override;
    int set(int column, int row, const Pixel& value) override;
    int getPixelPtr(int column, int row, Pixel** out) override;
    int getRow(int row, Pixel** out) override;
    int getData(Pixel** out) override;

    // A GIF of the given palette and index map (one byte a pixel, rows of
    // width bytes); the picture's own pixels are not used.
    int serializeEx(TFBinary<unsigned char>& out, Pixel* palette, long paletteSize, int width, int height,
                    unsigned char* indices, long transparentIndex);
    // The writer behind both serialize forms; a negative transparentIndex means none.
    int serializeIndexMap(int width, int height, const Pixel* palette, long paletteSize, unsigned char* indices,
                          long transparentIndex);
    // The fixed palette: a 6 × 6 × 6 cube (only when outSize is 256) and a
    // grey ramp in entries 216 to 255 (those that fit).
    static void createColorMap(const Pixel* unused, long unusedCount, Pixel* out, long outSize);
    // The fixed palette's index for one colour.
    static unsigned char quantize(const Pixel& p);

    // Largest picture deserialize accepts (the picture bound unless set).
    void setDecodeLimits(const FPictureLimits& limits) { m_limits = limits; }

    // giflib's write callback: bytes to the bound target; the count written.
    int GifOutputFunc(void* gif, const void* data, int length);
    // giflib's read callback: bytes from the bound source; the count read.
    int readInput(unsigned char* data, int length);

private:
    template <class Write>
    int collectInto(TFBinary<unsigned char>& out, Write write);
    int encodePixels();
    int decode();

    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_transparent = false;
    Pixel m_transparentColor{0, 0, 0};
    Pixel* m_pixels = nullptr;
    TFBinary<unsigned char>* m_buffer = nullptr;  // bound for reading
    std::vector<unsigned char>* m_collect = nullptr;  // bound for writing
    FEncCharStream* m_stream = nullptr;
    // While a byte buffer is bound for reading: how far it was read.
    long m_readPos = 0;
    FPictureLimits m_limits;
};

}  // namespace FSpace

extern "C" int FEncPictureRgbGif_InputFunc(GifFileType* gif, unsigned char* data, int length);
extern "C" int FEncPictureRgbGif_OutputFunc(GifFileType* gif, const unsigned char* data, int length);
