#pragma once

// The picture codec interface: a codec that owns one picture of pixels of
// type P and gives access to them. The GIF, JPEG and PNG coders derive from
// FEncPicture<TFEncColorRgb<unsigned char>>.

#include "FEncCodec.h"

namespace FSpace {

// One pixel: red, green, blue, no padding.
template <class T>
struct TFEncColorRgb {
    T r;
    T g;
    T b;

    bool operator==(const TFEncColorRgb&) const = default;
};

// One pixel: red, green, blue, alpha, no padding.
template <class T>
struct TFEncColorRgba {
    T r;
    T g;
    T b;
    T a;

    bool operator==(const TFEncColorRgba&) const = default;
};

static_assert(sizeof(TFEncColorRgb<unsigned char>) == 3, "three bytes a pixel");
static_assert(sizeof(TFEncColorRgba<unsigned char>) == 4, "four bytes a pixel");

// Pixels lie row after row from the top, width × height of them, no gap
// between rows: pixel (column, row) is element column + row × width.
// Results are 0 on success; each coder names its own failure codes.
template <class P>
class FEncPicture : public FEncCodec {
public:
    FEncPicture() = default;
    ~FEncPicture() override = default;

    // Replaces the picture by one of width × height pixels, copied from
    // pixels when given.
    virtual int create(int width, int height, const P* pixels) = 0;
    // A copy of the picture with its pixels; the caller owns it.
    virtual FEncPicture* clone() = 0;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual int get(int column, int row, P& out) = 0;
    virtual int set(int column, int row, const P& value) = 0;
    virtual int getPixelPtr(int column, int row, P** out) = 0;
    virtual int getRow(int row, P** out) = 0;
    virtual int getData(P** out) = 0;

protected:
    FEncPicture(const FEncPicture&) = default;
    FEncPicture& operator=(const FEncPicture&) = default;
};

}  // namespace FSpace
