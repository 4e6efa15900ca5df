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
        std::memcpy(bytes, &c.guid, 16);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 16), c.stored);
        std::unique_ptr<FEncCodec> clone(c.codec->cloneCodec());
        EXPECT_EQ(clone->Guid(), c.guid);
    }
}
