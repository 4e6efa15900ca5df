// The picture coders against their libraries used straight on the same
// 256 x 256 blocks (a UI-like one and a photo-like one): JPEG encoding
// against TurboJPEG's tjCompress2 (quality 70, 4:2:0), PNG encoding against
// the same rows written through libpng, GIF encoding against EGifPutLine,
// and each decoder against its library reading from memory.

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "FEncPictureRgbPng.h"
#include "bench_ratio.h"

using namespace FSpace;

namespace {

using Pixel = TFEncColorRgb<unsigned char>;
// Width and height of each picture. The library decoders size their buffers and rows from it
// rather than from the file header, so the files they read must have this size.
constexpr int kSide = 256;

// Four flat colours: a band over the top 32 rows, then a light ground with dark marks in cells of
// 6 x 10 pixels and a column right of x = 192. The mark test comes before the column test, so
// marks also appear inside the column. At x = 18, y = 40 the cell sum is 3 + 4 = 7 and the pixel
// is the first of its cell, so it is dark.
std::vector<Pixel> uiBlock()
{
    std::vector<Pixel> p(kSide * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            Pixel c{240, 240, 240};
            if (y < kSide / 8)
                c = Pixel{40, 80, 160};
            else if ((x / 6 + y / 10) % 7 == 0 && (y % 10) < 7 && (x % 6) < 4)
                c = Pixel{20, 20, 20};
            else if (x > kSide * 3 / 4)
                c = Pixel{200, 210, 220};
            p[static_cast<size_t>(y) * kSide + x] = c;
        }
    return p;
}

std::vector<Pixel> photoBlock()
{
    std::vector<Pixel> p(kSide * kSide);
    // The fixed start value gives the same noise in each run, so times and file sizes can be
    // compared between runs. The unsigned multiplication wraps at 32 bits, which is well defined.
    uint32_t seed = 12345;
    auto clamp = [](double v) { return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The remainder 0 to 16 is shifted to -8 to 8. One noise value serves all three
            // channels of a pixel. The sums stay between 12 and 236, so the clamp does not cut
            // anything with these constants, and the cast drops the fraction.
            const int noise = static_cast<int>((seed >> 16) % 17) - 8;
            p[static_cast<size_t>(y) * kSide + x] =
                Pixel{clamp(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.03) + noise),
                      clamp(100 + 80 * std::sin((x + y) * 0.02) + noise), clamp(90 + 60 * std::cos(x * 0.07 - y * 0.04) + noise)};
        }
    return p;
}

// The first call builds both blocks, whichever is asked for. Later calls return references to the
// same pixels, so encoders and file makers work on identical input. 0 is the UI block, any other
// number the photo.
const std::vector<Pixel>& block(int which)
{
    static const std::vector<Pixel> ui = uiBlock();
    static const std::vector<Pixel> photo = photoBlock();
    return which == 0 ? ui : photo;
}

// ---- JPEG ----

void BM_JpegEncode_Ours(benchmark::State& state)
{
    // The quality has to equal the 70 given to tjCompress2, or the two encoders do different work.
    FEncPictureRgbJpeg jpeg(70);
    // The pixels are handed over once, outside the loop, so the time covers serialize() and the
    // life of its output buffer.
    jpeg.create(kSide, kSide, block(static_cast<int>(state.range(0))).data());
    for (auto _ : state) {
        TFBinary<unsigned char> out;
        jpeg.serialize(out);
        benchmark::DoNotOptimize(out.Data());
        // Overwritten in each iteration, so the report shows the size of the last file. It tells
        // whether a faster encoder merely wrote a larger one.
        state.counters["bytes"] = static_cast<double>(out.Size());
    }
}

void BM_JpegEncode_TurboJpeg(benchmark::State& state)
{
    tjhandle tj = tjInitCompress();
    const std::vector<Pixel>& px = block(static_cast<int>(state.range(0)));
    // The largest size a picture of these dimensions can reach at 4:2:0. TJFLAG_NOREALLOC depends
    // on it: the library then writes into this buffer and does not grow it.
    unsigned long capacity = tjBufSize(kSide, kSide, TJSAMP_420);
    unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
    for (auto _ : state) {
        // Set anew each time because the call takes the capacity in this variable and leaves the
        // compressed length in it.
        unsigned long size = capacity;
        // The pixels are passed as plain bytes, which holds as long as Pixel is exactly three
        // bytes in the order r, g, b. Pitch 0 means rows without padding, 256 * 3 = 768 bytes.
        tjCompress2(tj, reinterpret_cast<const unsigned char*>(px.data()), kSide, 0, kSide, TJPF_RGB, &buffer, &size,
                    TJSAMP_420, 70, TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(buffer);
        state.counters["bytes"] = static_cast<double>(size);
    }
    tjFree(buffer);
    tjDestroy(tj);
}

// The input of both JPEG decoders comes from our own encoder, so they read the same bytes.
std::vector<unsigned char> jpegFile(int which)
{
    FEncPictureRgbJpeg jpeg(70);
    jpeg.create(kSide, kSide, block(which).data());
    TFBinary<unsigned char> out;
    jpeg.serialize(out);
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

void BM_JpegDecode_Ours(benchmark::State& state)
{
    const std::vector<unsigned char> file = jpegFile(static_cast<int>(state.range(0)));
    // One object decodes in all iterations, whereas the library benchmark sets up and destroys its
    // decoder each time.
    FEncPictureRgbJpeg jpeg(70);
    for (auto _ : state) {
        TFBinary<unsigned char> in(file.data(), static_cast<long>(file.size()));
        benchmark::DoNotOptimize(jpeg.deserialize(in));
    }
}

void BM_JpegDecode_Library(benchmark::State& state)
{
    const std::vector<unsigned char> file = jpegFile(static_cast<int>(state.range(0)));
    std::vector<unsigned char> pixels(kSide * kSide * 3);
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        // The error handler must be in place before jpeg_create_decompress, which already reports
        // through it. The standard handler ends the process on a fatal error.
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, file.data(), file.size());
        jpeg_read_header(&cinfo, TRUE);
        // Belongs between the two calls around it: reading the header fills in the default output
        // colours, and starting the decompression fixes them.
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        // jpeg_read_scanlines moves output_scanline forward, which both ends the loop and picks
        // the next row: scanline 2 starts at byte 1,536. All rows have to be read before
        // jpeg_finish_decompress, which treats an early call as an error.
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = &pixels[cinfo.output_scanline * kSide * 3];
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// ---- PNG ----

void BM_PngEncode_Ours(benchmark::State& state)
{
    FEncPictureRgbPng png;
    png.create(kSide, kSide, block(static_cast<int>(state.range(0))).data());
    for (auto _ : state) {
        TFBinary<unsigned char> out;
        png.serialize(out);
        benchmark::DoNotOptimize(out.Data());
        state.counters["bytes"] = static_cast<double>(out.Size());
    }
}

struct PngForm {
    // Decides how rows is laid out: 256 index bytes per row with a palette, 768 colour bytes
    // without.
    bool palette = false;
    std::vector<png_color> colours;
    std::vector<unsigned char> rows;  // index or RGB rows, as ours writes them
};

// The form our coder picks, made outside the timed loop.
PngForm pngForm(int which)
{
    const std::vector<Pixel>& px = block(which);
    PngForm f;
    std::vector<unsigned char> indices(px.size());
    // Colours are numbered in the order they first appear, by a linear search. The loop ends once
    // a 257th colour has been added: its index 256 would wrap to 0 in a byte, but then palette
    // becomes false and the indices are dropped. With exactly 256 colours the highest index is 255
    // and still fits. The UI block gives four colours, starting with its top band.
    for (size_t i = 0; i < px.size() && f.colours.size() <= 256; ++i) {
        size_t k = 0;
        while (k < f.colours.size() && !(f.colours[k].red == px[i].r && f.colours[k].green == px[i].g && f.colours[k].blue == px[i].b))
            ++k;
        if (k == f.colours.size())
            f.colours.push_back(png_color{px[i].r, px[i].g, px[i].b});
        indices[i] = static_cast<unsigned char>(k);
    }
    f.palette = f.colours.size() <= 256;
    if (f.palette)
        f.rows = indices;
    else
        f.rows.assign(reinterpret_cast<const unsigned char*>(px.data()), reinterpret_cast<const unsigned char*>(px.data()) + px.size() * 3);
    return f;
}

// libpng calls this for each piece of output. The pointer is the one given to png_set_write_fn,
// the vector of the current iteration.
void appendPng(png_structp png, png_bytep data, size_t length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void BM_PngEncode_Library(benchmark::State& state)
{
    const PngForm form = pngForm(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<unsigned char> out;
        // A write structure serves for one file, so creating and destroying it is part of each
        // iteration.
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, appendPng, nullptr);
        png_set_IHDR(png, info, kSide, kSide, 8, form.palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // A palette picture needs its PLTE chunk before the image data, so the colours must be set
        // before png_write_info writes the header chunks.
        if (form.palette)
            png_set_PLTE(png, info, form.colours.data(), static_cast<int>(form.colours.size()));
        png_write_info(png, info);
        // The step between rows must match the colour type declared in the header, since libpng
        // takes from it how many bytes to read per row.
        const size_t rowBytes = form.palette ? kSide : kSide * 3;
        for (int y = 0; y < kSide; ++y)
            png_write_row(png, &form.rows[rowBytes * static_cast<size_t>(y)]);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
        state.counters["bytes"] = static_cast<double>(out.size());
    }
}

std::vector<unsigned char> pngFile(int which)
{
    FEncPictureRgbPng png;
    png.create(kSide, kSide, block(which).data());
    TFBinary<unsigned char> out;
    png.serialize(out);
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

void BM_PngDecode_Ours(benchmark::State& state)
{
    const std::vector<unsigned char> file = pngFile(static_cast<int>(state.range(0)));
    FEncPictureRgbPng png;
    for (auto _ : state) {
        TFBinary<unsigned char> in(file.data(), static_cast<long>(file.size()));
        benchmark::DoNotOptimize(png.deserialize(in));
    }
}

void BM_PngDecode_Library(benchmark::State& state)
{
    const std::vector<unsigned char> file = pngFile(static_cast<int>(state.range(0)));
    std::vector<unsigned char> pixels(kSide * kSide * 3);
    for (auto _ : state) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        // The structure must be zeroed and carry the version before the first call, or libpng
        // refuses it.
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, file.data(), file.size());
        // Reading the header sets the format to that of the file. Changing it afterwards asks for
        // three bytes per pixel, so a palette file is expanded to RGB as well. Stride 0 in the
        // next call means rows without gaps.
        image.format = PNG_FORMAT_RGB;
        png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
        png_image_free(&image);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// ---- GIF ----

struct IndexMap {
    std::vector<Pixel> palette = std::vector<Pixel>(256);
    std::vector<unsigned char> indices;
};

// The colour map is made without any pixels and quantize() sees one pixel at a time, so the
// palette does not depend on the block. Both GIF encoders start from these indices, which keeps
// the colour reduction out of their times.
IndexMap indexMap(int which)
{
    IndexMap m;
    FEncPictureRgbGif::createColorMap(nullptr, 0, m.palette.data(), 256);
    for (const Pixel& p : block(which))
        m.indices.push_back(FEncPictureRgbGif::quantize(p));
    return m;
}

void BM_GifEncode_Ours(benchmark::State& state)
{
    IndexMap m = indexMap(static_cast<int>(state.range(0)));
    FEncPictureRgbGif gif;
    for (auto _ : state) {
        TFBinary<unsigned char> out;
        gif.serializeEx(out, m.palette.data(), 256, kSide, kSide, m.indices.data(), 3);
        benchmark::DoNotOptimize(out.Data());
        state.counters["bytes"] = static_cast<double>(out.Size());
    }
}

// giflib compares the returned number with the requested one and takes a smaller one as a write
// error.
int appendGif(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

void BM_GifEncode_Library(benchmark::State& state)
{
    IndexMap m = indexMap(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<unsigned char> out;
        int error = 0;
        GifFileType* gif = EGifOpen(&out, appendGif, &error);
        // giflib accepts only powers of two as the number of colours. The cast needs Pixel to
        // match GifColorType, three bytes in the order red, green, blue.
        ColorMapObject* map = GifMakeMapObject(256, reinterpret_cast<const GifColorType*>(m.palette.data()));
        EGifPutScreenDesc(gif, kSide, kSide, 8, 0, map);
        // In a GIF graphic control block the first byte's lowest bit switches on a transparent
        // colour, the middle two bytes are the delay and the last is the transparent index. The 3
        // equals the last argument of serializeEx in BM_GifEncode_Ours. The block applies to the
        // image after it, so it has to precede the image descriptor.
        const unsigned char control[4] = {1, 0, 0, 3};
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, map);
        for (int y = 0; y < kSide; ++y)
            EGifPutLine(gif, &m.indices[static_cast<size_t>(y) * kSide], kSide);
        // giflib made its own copies of the map for the screen and the image, so this one can go
        // before the file is closed.
        GifFreeMapObject(map);
        EGifCloseFile(gif, &error);
        benchmark::DoNotOptimize(out.data());
    }
}

std::vector<unsigned char> gifFile(int which)
{
    FEncPictureRgbGif gif;
    gif.create(kSide, kSide, block(which).data());
    TFBinary<unsigned char> out;
    gif.serialize(out);
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

void BM_GifDecode_Ours(benchmark::State& state)
{
    const std::vector<unsigned char> file = gifFile(static_cast<int>(state.range(0)));
    FEncPictureRgbGif gif;
    for (auto _ : state) {
        TFBinary<unsigned char> in(file.data(), static_cast<long>(file.size()));
        benchmark::DoNotOptimize(gif.deserialize(in));
    }
}

struct MemoryInput {
    const std::vector<unsigned char>* file;
    // The read position, which starts at 0 with a new MemoryInput in each iteration and does not
    // pass the file size.
    size_t pos;
};

int readGif(GifFileType* gif, GifByteType* data, int length)
{
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    // A request beyond the end gives nothing instead of a part: with 5 bytes left and 10 wanted it
    // returns 0, which giflib takes as a failed read, and pos stays.
    if (static_cast<size_t>(length) > in->file->size() - in->pos)
        return 0;
    std::memcpy(data, in->file->data() + in->pos, static_cast<size_t>(length));
    in->pos += static_cast<size_t>(length);
    return length;
}

void BM_GifDecode_Library(benchmark::State& state)
{
    const std::vector<unsigned char> file = gifFile(static_cast<int>(state.range(0)));
    std::vector<Pixel> pixels(kSide * kSide);
    for (auto _ : state) {
        MemoryInput in{&file, 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&in, readGif, &error);
        DGifSlurp(gif);
        const SavedImage& image = gif->SavedImages[0];
        const GifColorType* colours = gif->SColorMap->Colors;
        // DGifSlurp leaves palette indices, so this step turns them into RGB pixels. It has to
        // come before DGifCloseFile, which frees both the indices and the colour table.
        for (size_t i = 0; i < pixels.size(); ++i) {
            const GifColorType& c = colours[image.RasterBits[i]];
            pixels[i] = Pixel{c.Red, c.Green, c.Blue};
        }
        DGifCloseFile(gif, &error);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// Joins the name into BM_name_Ours and BM_name_Library, so both functions must exist under exactly
// these names. The TurboJPEG encoder is named differently and is therefore registered by itself.
// The macro ends in a semicolon, so its uses need none.
#define KMO_PAIR(name)                       \
    BENCHMARK(BM_##name##_Ours)->Arg(0)->Arg(1); \
    BENCHMARK(BM_##name##_Library)->Arg(0)->Arg(1);

BENCHMARK(BM_JpegEncode_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_JpegEncode_TurboJpeg)->Arg(0)->Arg(1);
KMO_PAIR(JpegDecode)
KMO_PAIR(PngEncode)
KMO_PAIR(PngDecode)
KMO_PAIR(GifEncode)
KMO_PAIR(GifDecode)

struct Pair {
    const char* label;
    // The names without the argument; runName() adds 0 or 1 for the block.
    std::string ours;
    std::string theirs;
    // Printed next to the ratio for the reader; nothing compares the two or fails on it.
    double target;
};

}  // namespace

int main(int argc, char** argv)
{
    return FBench::runBenchmarks(argc, argv, [](const FBench::RatioReporter& r) {
        const Pair pairs[] = {
            {"JPEG encode q70 vs tjCompress2 4:2:0", "BM_JpegEncode_Ours", "BM_JpegEncode_TurboJpeg", 1.5},
            {"JPEG decode vs libjpeg", "BM_JpegDecode_Ours", "BM_JpegDecode_Library", 1.2},
            {"PNG encode vs libpng rows", "BM_PngEncode_Ours", "BM_PngEncode_Library", 1.2},
            {"PNG decode vs libpng", "BM_PngDecode_Ours", "BM_PngDecode_Library", 1.2},
            {"GIF serializeEx vs EGifPutLine", "BM_GifEncode_Ours", "BM_GifEncode_Library", 1.1},
            {"GIF decode vs DGifSlurp", "BM_GifDecode_Ours", "BM_GifDecode_Library", 1.2},
        };
        std::printf("\nRatio ours/library (time; target in brackets)\n");
        for (const Pair& p : pairs)
            for (int which : {0, 1}) {
                const auto ratio = r.ratio(FBench::runName(p.ours, which), FBench::runName(p.theirs, which));
                // The text is cut, not rounded, to five characters: 1.239876 shows as 1.239. The
                // temporary string lives until printf returns, so its c_str() is valid there.
                std::printf("  %-40s %-6s %6s  [<= %.1f]\n", p.label, which == 0 ? "UI" : "photo",
                            ratio ? std::to_string(*ratio).substr(0, 5).c_str() : "n/a", p.target);
            }
    });
}
