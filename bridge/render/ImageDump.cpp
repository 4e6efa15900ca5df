/*
 * Encodes a bitmap as a numbered PNG through libpng. dumpImageData refuses unusable images, picks
 * the path from a process-wide counter and opens the file; writePng encodes into it but leaves
 * closing to its caller. A libpng error goes through pngFailed, which jumps back into writePng.
 */
#include "ImageDump.h"

#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CNSLog.h"

namespace FSpace {
namespace {

std::atomic<int> g_dumpCounter{0};

std::string documentsFolder()
{
    const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
    // An empty variable counts as unset.
    if (xdg && *xdg)
        return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Documents";
}

// libpng requires that an error handler does not return, hence the jump.
[[noreturn]] void pngFailed(png_structp png, png_const_charp message)
{
    OCNSLog("PNG error: %s", message);
    png_longjmp(png, 1);
}

void pngWarned(png_structp, png_const_charp message) { OCNSDbgLog("PNG warning: %s", message); }

// Plain data only between setjmp and the jump back.
bool writePng(FILE* file, const quartz::bitmap* image)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarned);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Errors in the calls below land here with a nonzero value, so both structures must exist by
    // now to be freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image->width()), static_cast<png_uint_32>(image->height()), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned long y = 0; y < image->height(); ++y)
        png_write_row(png, const_cast<png_bytep>(image->row(y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void dumpImageData(const quartz::bitmap& image)
{
    // PNG sides end at 2^31 − 1; such an image is no diagnostic anyway.
    if (!image.hasImage() || image.width() > 0x7FFFFFFFul || image.height() > 0x7FFFFFFFul)
        return;
    int counter = g_dumpCounter.load();
    // Numbers 0 to 10 pass, which makes the 11 files.
    if (counter > 10)
        return;
    const std::string path = documentsFolder() + "/Image_" + std::to_string(counter) + ".png";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        OCNSLog("Failed to create CGImageDestination for %s", path.c_str());
        return;
    }
    // Counted only once the file is open: a failed open uses up no number, a failed encoding does.
    g_dumpCounter.fetch_add(1);
    const bool written = writePng(file, &image);
    // fclose comes first so that the file is closed even after a failed encoding; it also flushes,
    // so a full disk may show only here.
    if (std::fclose(file) != 0 || !written)
        OCNSLog("Failed to write image to %s", path.c_str());
}

}  // namespace FSpace
