// Headers from other participants that announce huge pictures are refused
// before anything of their size is allocated. Each case runs in a child
// process whose allocations are capped (the address space, or under
// AddressSanitizer its largest allocation), and a control run with the bound
// lifted shows that the cap bites.

#include <sys/resource.h>
#include <zlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "FEncPictureRgbPng.h"
#include "FWinDIBSurface.h"
#include "support/PictureTools.h"

#if defined(__SANITIZE_ADDRESS__)
// Both branches lead to the same macro: GCC announces the sanitizer with a predefined macro, while
// Clang has to be asked through __has_feature. That query stays on its own nested line because a
// preprocessor without __has_feature could not parse it inside a combined condition.
#define KMO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KMO_ASAN 1
#endif
#endif

using namespace FSpace;
using namespace kmo_test;

namespace {

// Writes the low `bytes` bytes of v, most significant first, over bytes already in b. putBe(b, 16,
// 20000, 4) stores 00 00 4E 20. The vector is not grown, so at + bytes must lie within it.
void putBe(std::vector<unsigned char>& b, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

std::vector<unsigned char> hugePng()
{
    FEncPictureRgbPng png;
    const Picture p = photoBlock(8, 8);
    png.create(8, 8, p.pixels.data());
    TFBinary<unsigned char> out;
    png.serialize(out);
    std::vector<unsigned char> b(out.Data(), out.Data() + out.Size());
    // In a PNG the 8-byte signature, a 4-byte length and the 4-byte type IHDR come first, which
    // puts the width at 16 and the height at 20.
    putBe(b, 16, 20000, 4);
    putBe(b, 20, 20000, 4);
    // The checksum covers the type and the 13 header bytes, 17 in all from offset 12. Without the
    // new value the file would be refused for its checksum, and the size bound would go untested.
    putBe(b, 29, static_cast<uint32_t>(crc32(0, &b[12], 17)), 4);
    return b;
}

std::vector<unsigned char> hugeJpeg()
{
    FEncPictureRgbJpeg jpeg(50);
    const Picture p = photoBlock(16, 16);
    jpeg.create(16, 16, p.pixels.data());
    TFBinary<unsigned char> out;
    jpeg.serialize(out);
    std::vector<unsigned char> b(out.Data(), out.Data() + out.Size());
    // Looks for the baseline frame marker FF C0. Marker, segment length and precision take 5
    // bytes, so the height follows at i + 5 and the width at i + 7. The loop bound keeps both
    // two-byte writes inside the vector.
    for (size_t i = 0; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            putBe(b, i + 5, 65000, 2);
            putBe(b, i + 7, 65000, 2);
            break;
        }
    return b;
}

std::vector<unsigned char> hugeGif()
{
    FEncPictureRgbGif gif;
    const Picture p = uiBlock(8, 8);
    gif.create(8, 8, p.pixels.data());
    TFBinary<unsigned char> out;
    gif.serialize(out);
    std::vector<unsigned char> b(out.Data(), out.Data() + out.Size());
    // Screen, then the image descriptor after the 768-byte table.
    for (size_t at : {size_t(6), size_t(8), size_t(13 + 768 + 5), size_t(13 + 768 + 7)}) {
        // GIF stores sizes low byte first, but with both bytes FF the order does not matter: each
        // field reads 65535. Offset 13 is the 6-byte signature plus the 7-byte screen descriptor,
        // and the image width comes 5 bytes into its descriptor.
        b[at] = 0xFF;
        b[at + 1] = 0xFF;
    }
    return b;
}

// In the child: decodes one huge header; exit status 0 when it was refused.
[[noreturn]] void child(const std::string& mode)
{
#ifndef KMO_ASAN
    // The cap is 1 GiB, 1,073,741,824 bytes. The smallest of the three pictures, 20000 x 20000 at
    // three bytes a pixel, needs 1,200,000,000 and cannot fit.
    rlimit cap{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &cap);
#endif
    const bool unbounded = mode.find("unbounded") != std::string::npos;
    const FPictureLimits lifted{INT_MAX, INT_MAX, LLONG_MAX};
    int result = 0;
    // The format is matched as a prefix, so "png" and "png-unbounded" take the same branch. A mode
    // that starts with neither png nor jpeg is treated as GIF.
    if (mode.rfind("png", 0) == 0) {
        std::vector<unsigned char> b = hugePng();
        TFBinary<unsigned char> in(b.data(), static_cast<long>(b.size()));
        FEncPictureRgbPng png;
        if (unbounded)
            png.setDecodeLimits(lifted);
        result = png.deserialize(in);
    } else if (mode.rfind("jpeg", 0) == 0) {
        std::vector<unsigned char> b = hugeJpeg();
        TFBinary<unsigned char> in(b.data(), static_cast<long>(b.size()));
        FEncPictureRgbJpeg jpeg(50);
        if (unbounded)
            jpeg.setDecodeLimits(lifted);
        result = jpeg.deserialize(in);
    } else {
        std::vector<unsigned char> b = hugeGif();
        TFBinary<unsigned char> in(b.data(), static_cast<long>(b.size()));
        FEncPictureRgbGif gif;
        if (unbounded)
            gif.setDecodeLimits(lifted);
        result = gif.deserialize(in);
    }
    // Turns the codec's convention round: a nonzero result, meaning refused, becomes exit status
    // 0. _Exit ends the process at once, so the test framework reports nothing for the child.
    std::_Exit(result != 0 ? 0 : 1);
}

std::string self()
{
    char path[4096];
    // readlink does not terminate the path, so its return value supplies the length. A failed call
    // gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

int runChild(const std::string& mode)
{
    // The mode travels in an environment variable and the filter makes the new process run this
    // same test. With allocator_may_return_null=0 an oversized request under AddressSanitizer ends
    // the child instead of returning null.
    const std::string command = "KMO_BOUNDS_CHILD=" + mode +
                                " ASAN_OPTIONS=max_allocation_size_mb=512:allocator_may_return_null=0:detect_leaks=0 " + self() +
                                " --gtest_filter=PictureBounds.HugeHeadersAreRefusedBeforeLargeAllocations";
    return run(command).status;
}

}  // namespace

TEST(PictureBounds, HugeHeadersAreRefusedBeforeLargeAllocations)
{
    // Has to come before the loop: child() does not return, so a child process never starts
    // children of its own.
    if (const char* mode = std::getenv("KMO_BOUNDS_CHILD"))
        child(mode);
    for (const char* format : {"png", "jpeg", "gif"}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(runChild(format), 0);
        EXPECT_NE(runChild(std::string(format) + "-unbounded"), 0) << "the cap must stop an unbounded decode";
    }
}
