/*
 * Checks what the GIF, JPEG and PNG picture coders have in common when used through their base
 * classes. One test compares each coder's identifier as text, as raw memory and after cloning; the
 * other rebuilds a picture from a pointer into its own pixel array. No picture is encoded here, so
 * the pixel values stay exact even for JPEG.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "FEncPictureRgbPng.h"

using namespace FSpace;

TEST(PictureCoders, GuidsAsTextAndStoredBytes)
{
    std::unique_ptr<FEncCodec> gif(new FEncPictureRgbGif());
    std::unique_ptr<FEncCodec> jpeg(new FEncPictureRgbJpeg(60));
    std::unique_ptr<FEncCodec> png(new FEncPictureRgbPng());
    // The text and the stored bytes differ in order: the first three groups are stored low byte
    // first and the last eight bytes as written. For the GIF coder 60d67402 becomes 02 74 d6 60
    // and ff73 becomes 73 ff, while d993 stays d9 93.
    struct Case {
        FEncCodec* codec;
        FGUID guid;
        const char* text;
        std::vector<unsigned char> stored;
    } cases[] = {
        {gif.get(), FEncPictureRgbGif::CodecGuid, "{60d67402-ff73-4db4-d993-d5bd48ab71b6}",
         {0x02, 0x74, 0xd6, 0x60, 0x73, 0xff, 0xb4, 0x4d, 0xd9, 0x93, 0xd5, 0xbd, 0x48, 0xab, 0x71, 0xb6}},
        {jpeg.get(), FEncPictureRgbJpeg::CodecGuid, "{eb453c71-db70-40fc-808a-1d352fb11587}",
         {0x71, 0x3c, 0x45, 0xeb, 0x70, 0xdb, 0xfc, 0x40, 0x80, 0x8a, 0x1d, 0x35, 0x2f, 0xb1, 0x15, 0x87}},
        {png.get(), FEncPictureRgbPng::CodecGuid, "{3930017e-09f1-41f2-0aab-99dd3ce054be}",
         {0x7e, 0x01, 0x30, 0x39, 0xf1, 0x09, 0xf2, 0x41, 0x0a, 0xab, 0x99, 0xdd, 0x3c, 0xe0, 0x54, 0xbe}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.codec->Guid(), c.guid);
        EXPECT_EQ(std::string(c.guid.toCString().c_str()), c.text);
        unsigned char bytes[16];
        // Copies the object's memory itself, so the check also fixes the field layout and byte
        // order of FGUID, which a comparison of two FGUID values would not notice.
        std::memcpy(bytes, &c.guid, 16);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 16), c.stored);
        std::unique_ptr<FEncCodec> clone(c.codec->cloneCodec());
        EXPECT_EQ(clone->Guid(), c.guid);
    }
}

// create with pixels taken from the picture itself: the source may lie in the
// array being replaced, and is read before it goes.
TEST(PictureCoders, CreateFromTheirOwnPixels)
{
    using Pixel = TFEncColorRgb<unsigned char>;
    std::unique_ptr<FEncPicture<Pixel>> coders[] = {std::make_unique<FEncPictureRgbGif>(),
                                                    std::make_unique<FEncPictureRgbJpeg>(50),
                                                    std::make_unique<FEncPictureRgbPng>()};
    std::vector<Pixel> sixteen(16);
    // The red value equals the index, so a pixel read back later tells which source position it
    // came from.
    for (size_t i = 0; i < sixteen.size(); ++i)
        sixteen[i] = Pixel{static_cast<unsigned char>(i), 0, 0};
    for (auto& coder : coders) {
        SCOPED_TRACE(std::string(coder->Guid().toCString().c_str()));
        ASSERT_EQ(coder->create(4, 4, sixteen.data()), 0);
        Pixel* own = nullptr;
        ASSERT_EQ(coder->getData(&own), 0);
        // Going from 16 pixels to 4 changes the count while the source still points into the old
        // array. The four pixels taken have reds 4, 5, 6 and 7, and (1, 1) is index 1 * 2 + 1 = 3,
        // hence red 7.
        ASSERT_EQ(coder->create(2, 2, own + 4), 0);
        Pixel p{};
        ASSERT_EQ(coder->get(1, 1, p), 0);
        EXPECT_EQ(p.r, 7);
        // The pointer is fetched again because the previous create may have replaced the array it
        // pointed into.
        ASSERT_EQ(coder->getData(&own), 0);
        ASSERT_EQ(coder->create(4, 1, own), 0) << "same count, same array";
        ASSERT_EQ(coder->get(3, 0, p), 0);
        EXPECT_EQ(p.r, 7);
    }
}
