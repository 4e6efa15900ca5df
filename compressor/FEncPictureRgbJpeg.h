#pragma once

// The JPEG picture coder over libjpeg-turbo's jpeg62 interface, through
// in-memory source and destination managers that move 4096-byte pieces.

#include "FEncPicture.h"
#include "FPictureLimits.h"

namespace FSpace {

// Failure codes: -1 bad argument or failed decode (damaged, unsupported,
// oversized or cut-short data); -2 failed encode. One thread at a time.
class FEncPictureRgbJpeg : public FEncPicture<TFEncColorRgb<unsigned char>> {
public:
    using Pixel = TFEncColorRgb<unsigned char>;

    static const FGUID CodecGuid;
    static constexpr long kPieceSize = 4096;

    explicit FEncPictureRgbJpeg(unsigned char quality);
    FEncPictureRgbJpeg(const FEncPictureRgbJpeg&) = delete;
    FEncPictureRgbJpeg& operator=(const FEncPictureRgbJpeg&) = delete;
    ~FEncPictureRgbJpeg() override;

    FGUID Guid() const override { return CodecGuid; }
    FEncCodec* cloneCodec() override { return clone(); }
    int serialize(TFBinary<unsigned char>& out) override;
    int deserialize(TFBinary<unsigned char>& in) override;
    int serialize(FEncCharStream& out) override;
    int deserialize(FEncCharStream& in) override;

    int create(int width, int height, const Pixel* pixels) override;
    FEncPictureRgbJpeg* clone() override;
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int get(int column, int row, Pixel& out) override;
    int set(int column, int row, const Pixel& value) override;
    // Never fails for a non-null out on a non-empty picture: a negative index
    // counts from the end and the index is clamped to the last pixel.
    int getPixelPtr(int column, int row, Pixel** out) override;
    int getRow(int row, Pixel** out) override;
    int getData(Pixel** out) override;

    unsigned char Quality() const { return m_quality; }
    // Largest picture deserialize accepts (the picture bound unless set).
    void setDecodeLimits(const FPictureLimits& limits) { m_limits = limits; }

    // The source and destination managers' access to the bound target, used
    // from the library's callbacks.
    struct Io;
    friend struct Io;

private:
    // Through the bound target or source.
    int encode();
    int decode();

    int32_t m_width = 0;
    int32_t m_height = 0;
    Pixel* m_pixels = nullptr;
    int64_t m_count = 0;
    unsigned char m_quality;
    unsigned char* m_work = nullptr;
    int64_t m_workSize = 0;
    bool m_ownsWork = false;
    TFBinary<unsigned char>* m_buffer = nullptr;
    FEncCharStream* m_stream = nullptr;
    long m_readPos = 0;
    FPictureLimits m_limits;
};

}  // namespace FSpace
