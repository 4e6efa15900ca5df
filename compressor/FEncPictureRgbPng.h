#pragma once

// The PNG picture coder over libpng 1.6, through its in-memory callbacks.

#include <pthread.h>

#include "FEncPicture.h"
#include "FPictureLimits.h"
#include "FTypeThread.h"

namespace FSpace {

// Every failure is 0x80000000. The four coding calls hold the coder's own
// recursive lock; the pixel operations do not.
class FEncPictureRgbPng : public FEncPicture<TFEncColorRgb<unsigned char>>, public FThreadLock_T<pthread_mutex_t> {
public:
    using Pixel = TFEncColorRgb<unsigned char>;

    static const FGUID CodecGuid;

    FEncPictureRgbPng();
    // Size and pixels; the copy has no transparent colour.
    FEncPictureRgbPng(const FEncPictureRgbPng& other);
    FEncPictureRgbPng& operator=(const FEncPictureRgbPng&) = delete;
    ~FEncPictureRgbPng() override;

    FGUID Guid() const override { return CodecGuid; }
    FEncCodec* cloneCodec() override { return clone(); }
    int serialize(TFBinary<unsigned char>& out) override;
    int deserialize(TFBinary<unsigned char>& in) override;
    int serialize(FEncCharStream& out) override;
    int deserialize(FEncCharStream& in) override;

    // Never fails; given pixels are copied.
    int create(int width, int height, const Pixel* pixels) override;
    FEncPictureRgbPng* clone() override { return new FEncPictureRgbPng(*this); }
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int get(int column, int row, Pixel& out) override;
    int set(int column, int row, const Pixel& value) override;
    int getPixelPtr(int column, int row, Pixel** out) override;
    int getRow(int row, Pixel** out) override;
    int getData(Pixel** out) override;

    // Pictures are then written as RGB with a transparency chunk naming it.
    void setTransparentColor(Pixel colour);
    // Largest picture deserialize accepts (the picture bound unless set).
    void setDecodeLimits(const FPictureLimits& limits) { m_limits = limits; }

    // deserialize straight into the screen's 32-bit form: blue, green, red
    // and 0 a pixel, rows from the top, in out (whose block is reused when it
    // has the size already). Width and Height give the size; the picture's
    // own pixels are then not meaningful. A palette picture is mapped to
    // that form in one pass, without its red, green, blue pixels.
    int deserialize32(TFBinary<unsigned char>& in, TFBinary<unsigned char>& out);

    // The library's I/O through the bound source or target. read_data is
    // false when the bytes are not there.
    bool read_data(unsigned char* data, long length);
    bool write_data(unsigned char* data, long length);

private:
    int encode();
    int decode(TFBinary<unsigned char>* out32 = nullptr);

    int32_t m_width = 0;
    int32_t m_height = 0;
    Pixel* m_pixels = nullptr;
    int64_t m_count = 0;
    Pixel m_transparentColor{0, 0, 0};
    bool m_transparent = false;
    FEncCharStream* m_stream = nullptr;
    TFBinary<unsigned char>* m_buffer = nullptr;
    long m_readPos = 0;
    FPictureLimits m_limits;
};

}  // namespace FSpace
