#pragma once

// Camera pictures for the camera-video suites: 32-bit surfaces and camera
// samples over raw I420 frames (ffmpeg's testsrc2), the planes of decoded
// frames packed again, surfaces as PPM files, and ImageMagick's PSNR of two
// pictures.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "FH264Decoder.h"
#include "FH264Encoder.h"
#include "FWinDIBSurface.h"

namespace FSpace::Testing {

using FrameBytes = std::vector<unsigned char>;

inline unsigned char clampByte(int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

// A 32-bit surface of one packed I420 frame (BT.601, limited range), memory row
// r from source row r: the encoder reads memory rows, so its luma follows the
// source's rows.
inline FRef<FWinDIBSurface> surfaceFromI420(const unsigned char* frame, int width, int height, int rows = -1)
{
    const int surfaceRows = rows < 0 ? height : rows;
    FRef<FWinDIBSurface> surface(new FWinDIBSurface(width, surfaceRows, 32, true, nullptr));
    std::vector<TFEncColorRgba<unsigned char>> pixels(static_cast<size_t>(width) * surfaceRows);
    const unsigned char* yPlane = frame;
    const unsigned char* uPlane = frame + static_cast<size_t>(width) * height;
    const unsigned char* vPlane = uPlane + static_cast<size_t>(width / 2) * (height / 2);
    for (int r = 0; r < surfaceRows; ++r) {
        const int sr = r % height;
        for (int x = 0; x < width; ++x) {
            const int c = 298 * (yPlane[static_cast<size_t>(sr) * width + x] - 16);
            const size_t ci = static_cast<size_t>(sr / 2) * (width / 2) + x / 2;
            const int d = uPlane[ci] - 128;
            const int e = vPlane[ci] - 128;
            // setRange takes memory order: byte 0 blue, 1 green, 2 red.
            TFEncColorRgba<unsigned char>& p = pixels[static_cast<size_t>(r) * width + x];
            p.r = clampByte((c + 409 * e + 128) >> 8);
            p.g = clampByte((c - 100 * d - 208 * e + 128) >> 8);
            p.b = clampByte((c + 516 * d + 128) >> 8);
            p.a = 255;
        }
    }
    surface->setRange(0, 0, width - 1, surfaceRows - 1, pixels.data());
    return surface;
}

// Frame i of packed I420 frames as a camera sample (YU12).
inline FCameraSample cameraSample(const std::vector<unsigned char>& frames, int width, int height, int i)
{
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    FCameraSample s;
    s.format = FCameraSample::FormatYU12;
    s.planeCount = 3;
    s.planes[0] = frames.data() + size * i;
    s.planes[1] = s.planes[0] + static_cast<size_t>(width) * height;
    s.planes[2] = s.planes[1] + static_cast<size_t>(width / 2) * (height / 2);
    s.strides[0] = width;
    s.strides[1] = s.strides[2] = width / 2;
    s.width = width;
    s.height = height;
    return s;
}

// The picture of a decoded frame as packed planes (width × height, then two
// planes of width/2 × height/2): the bytes ffmpeg's framemd5 hashes.
inline FrameBytes packedFrame(const FYUVFrame& f)
{
    FrameBytes out;
    auto rows = [&out](const TFBinary<unsigned char>& plane, int stride, int width, int height) {
        for (int y = 0; y < height; ++y) {
            const unsigned char* row = plane.Data() + static_cast<size_t>(y) * stride;
            out.insert(out.end(), row, row + width);
        }
    };
    rows(*f.Y, f.yStride, f.width, f.height);
    rows(*f.U, f.chromaStride, f.chromaWidth, f.chromaHeight);
    rows(*f.V, f.chromaStride, f.chromaWidth, f.chromaHeight);
    return out;
}

// A surface's pixels as a binary PPM in memory order. A surface the encoder
// read has blue in byte 0; a decoded one (importAYUV) has red in byte 0.
inline bool writeSurfacePpm(const std::string& path, FWinDIBSurface& surface, bool redFirst)
{
    const int width = surface.Width();
    const int height = surface.Height();
    std::vector<TFEncColorRgba<unsigned char>> pixels(static_cast<size_t>(width) * height);
    surface.getRange(0, 0, width - 1, height - 1, pixels.data());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    // getRange gives picture lines from the top: memory row height-1-y.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const TFEncColorRgba<unsigned char>& p = pixels[static_cast<size_t>(y) * width + x];
            const unsigned char rgb[3] = {redFirst ? p.b : p.r, p.g, redFirst ? p.r : p.b};
            std::fwrite(rgb, 1, 3, f);
        }
    }
    return std::fclose(f) == 0;
}

// `compare -metric PSNR a b null:`; nullopt when it did not run, 99 for equal
// pictures (ImageMagick prints "inf" or 0 for them, depending on its version).
inline std::optional<double> imageMagickPsnr(const std::string& a, const std::string& b, std::string* error = nullptr)
{
    const std::string command = "compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string text;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = pclose(pipe);
    // compare exits 1 when the pictures differ, 2 on trouble.
    if (status == -1 || WEXITSTATUS(status) > 1) {
        if (error != nullptr)
            *error = command + ": " + text;
        return std::nullopt;
    }
    if (text.rfind("inf", 0) == 0)
        return 99.0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) {
        if (error != nullptr)
            *error = command + ": unreadable " + text;
        return std::nullopt;
    }
    return value == 0.0 && text.find("0 (") == std::string::npos ? 99.0 : value;
}

}  // namespace FSpace::Testing
