/*
 * Holds an RGB picture and turns it into a JPEG and back through the JPEG library. serialize and
 * deserialize bind a buffer or a stream in the coder and call encode or decode, which run the
 * library with callbacks that move the data piece by piece through Io. The callbacks find the
 * coder in client_data. A library error logs its message and jumps back into runEncode or
 * runDecode, which release the library's state and the work buffer and return a failure code.
 */
#include "FEncPictureRgbJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "CNSLog.h"

namespace FSpace {

const FGUID FEncPictureRgbJpeg::CodecGuid(FStrToken<char>("{eb453c71-db70-40fc-808a-1d352fb11587}"));

// The coder's side of the library callbacks. Nothing here lets an exception
// reach the library: failures come back as results, and the callbacks raise
// the library's own error after their C++ work has ended.
struct FEncPictureRgbJpeg::Io {
    static bool makeWork(FEncPictureRgbJpeg* c)
    {
        // A buffer left from an earlier run is released first. When the allocation fails, the
        // coder is left without a work buffer.
        freeWork(c);
        c->m_work = new (std::nothrow) unsigned char[kPieceSize];
        if (c->m_work == nullptr)
            return false;
        c->m_workSize = kPieceSize;
        c->m_ownsWork = true;
        return true;
    }

    static void freeWork(FEncPictureRgbJpeg* c)
    {
        // Resetting the fields makes a second call harmless: termDestination releases the buffer,
        // and runEncode does so again on its way out.
        if (c->m_ownsWork)
            delete[] c->m_work;
        c->m_work = nullptr;
        c->m_workSize = 0;
        c->m_ownsWork = false;
    }

    static bool emit(FEncPictureRgbJpeg* c, const unsigned char* data, long n)
    {
        // An empty last piece is a success; termDestination meets it when the buffer was flushed
        // just before.
        if (n <= 0)
            return true;
        try {
            if (c->m_buffer != nullptr)
                return c->m_buffer->append(data, n);
            if (c->m_stream != nullptr) {
                long count = 0;
                c->m_stream->write(reinterpret_cast<const char*>(data), n, count);
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    // The next piece of input: at most 4096 bytes; 0 when the data are used up.
    static long fill(FEncPictureRgbJpeg* c, const unsigned char** next)
    {
        if (c->m_buffer != nullptr) {
            // The library reads straight from the buffer's memory, without a copy, so the buffer
            // must not change while a decode runs. 10000 bytes go out as 4096, 4096 and 1808, and
            // the next call returns 0.
            long n = c->m_buffer->Size() - c->m_readPos;
            if (n > kPieceSize)
                n = kPieceSize;
            if (n <= 0)
                return 0;
            *next = c->m_buffer->Data() + c->m_readPos;
            c->m_readPos += n;
            return n;
        }
        // A stream is read into the work buffer over the previous piece, which the library has
        // used up when it asks for more.
        if (c->m_stream != nullptr && c->m_work != nullptr) {
            long count = 0;
            if (c->m_stream->read(reinterpret_cast<char*>(c->m_work), kPieceSize, count) != 0 || count <= 0)
                return 0;
            *next = c->m_work;
            return count > kPieceSize ? kPieceSize : count;
        }
        return 0;
    }

    static unsigned char* work(FEncPictureRgbJpeg* c) { return c->m_work; }

    static int createPicture(FEncPictureRgbJpeg* c, int width, int height)
    {
        try {
            return c->create(width, height, nullptr);
        } catch (...) {
            return -1;
        }
    }

    // No range check: runDecode asks only for rows below the height it has just given to
    // createPicture.
    static Pixel* row(FEncPictureRgbJpeg* c, int64_t index) { return c->m_pixels + index * c->m_width; }
};

namespace {

using Io = FEncPictureRgbJpeg::Io;

// pub must stay the first member: the library knows only its address, and errorExit casts that
// back to the whole structure to reach jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void outputMessage(j_common_ptr cinfo)
{
    // Takes the place of the library's default, which prints to stderr.
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    CNSDbgLog("JPEG: %s", text);
}

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    // The library requires that its error exit never returns. The jump is valid because runEncode
    // or runDecode, which set it, is still active during the library calls it makes.
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Valid once client_data is set, which happens before the library calls that use the source or
// destination.
FEncPictureRgbJpeg* coderOf(j_common_ptr cinfo) { return static_cast<FEncPictureRgbJpeg*>(cinfo->client_data); }

// Destination manager.
void initDestination(j_compress_ptr cinfo)
{
    FEncPictureRgbJpeg* c = coderOf(reinterpret_cast<j_common_ptr>(cinfo));
    // ERREXIT1 does not return, so the lines after it can rely on the buffer.
    if (!Io::makeWork(c))
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    cinfo->dest->next_output_byte = Io::work(c);
    cinfo->dest->free_in_buffer = FEncPictureRgbJpeg::kPieceSize;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo)
{
    FEncPictureRgbJpeg* c = coderOf(reinterpret_cast<j_common_ptr>(cinfo));
    // The library calls this when the buffer is full and expects all of it to be written, whatever
    // free_in_buffer says at that moment. TRUE means that the output was not suspended.
    if (!Io::emit(c, Io::work(c), FEncPictureRgbJpeg::kPieceSize))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    cinfo->dest->next_output_byte = Io::work(c);
    cinfo->dest->free_in_buffer = FEncPictureRgbJpeg::kPieceSize;
    return TRUE;
}

void termDestination(j_compress_ptr cinfo)
{
    FEncPictureRgbJpeg* c = coderOf(reinterpret_cast<j_common_ptr>(cinfo));
    // The last piece is the part that is not free: with 96 of 4096 bytes free, 4000 are written.
    // The buffer is released before a failure is raised, since ERREXIT does not come back.
    const long rest = FEncPictureRgbJpeg::kPieceSize - static_cast<long>(cinfo->dest->free_in_buffer);
    const bool ok = Io::emit(c, Io::work(c), rest);
    Io::freeWork(c);
    if (!ok)
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

// Source manager.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void initSource(j_decompress_ptr cinfo)
{
    if (!Io::makeWork(coderOf(reinterpret_cast<j_common_ptr>(cinfo))))
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    // With no bytes on hand the library starts by asking fillInputBuffer for the first piece.
    cinfo->src->bytes_in_buffer = 0;
}

boolean fillInputBuffer(j_decompress_ptr cinfo)
{
    const unsigned char* next = nullptr;
    const long n = Io::fill(coderOf(reinterpret_cast<j_common_ptr>(cinfo)), &next);
    if (n <= 0) {
        // Used up: an inserted end marker ends the decode, which the warning fails.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // The library reads the marker after this function has returned, so it lies in a constant
        // and not in a local. Each further call supplies it again.
        cinfo->src->next_input_byte = kEndOfImage;
        cinfo->src->bytes_in_buffer = 2;
        return TRUE;
    }
    cinfo->src->next_input_byte = next;
    cinfo->src->bytes_in_buffer = static_cast<size_t>(n);
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    // Skipping 5000 bytes with 1000 on hand uses those up, fetches a piece of 4096 and moves 4000
    // into it, leaving 96. The loop ends because each refill brings at least the two marker bytes.
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        (void)fillInputBuffer(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

// Nothing to release here: runDecode frees the work buffer on each of its ways out.
void termSource(j_decompress_ptr) {}

// Plain data only: the library's error exit jumps back into the function
// that set the jump point, and no frame between holds anything to destroy.
struct EncodeState {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    jpeg_destination_mgr dest;
};

struct DecodeState {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    jpeg_source_mgr src;
};

int runEncode(EncodeState* s, FEncPictureRgbJpeg* coder, int width, int height, unsigned char* pixels, int quality)
{
    // The error manager and the jump point come before jpeg_create_compress, because that call can
    // already raise an error.
    s->cinfo.err = jpeg_std_error(&s->err.pub);
    s->err.pub.error_exit = errorExit;
    s->err.pub.output_message = outputMessage;
    if (setjmp(s->err.jump)) {
        // Reached by the jump from errorExit. Only s and coder are used, which do not change after
        // setjmp and so still have their values.
        jpeg_destroy_compress(&s->cinfo);
        Io::freeWork(coder);
        return -2;
    }
    jpeg_create_compress(&s->cinfo);
    s->cinfo.client_data = coder;
    s->dest.init_destination = initDestination;
    s->dest.empty_output_buffer = emptyOutputBuffer;
    s->dest.term_destination = termDestination;
    s->cinfo.dest = &s->dest;
    s->cinfo.image_width = static_cast<JDIMENSION>(width);
    s->cinfo.image_height = static_cast<JDIMENSION>(height);
    // The order matters: jpeg_set_defaults needs the input colour space and overwrites dct_method
    // and the quantization tables, so the settings made here follow it.
    s->cinfo.input_components = 3;
    s->cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&s->cinfo);
    s->cinfo.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&s->cinfo, quality, TRUE);
    // This calls initDestination. A picture with a width or height of 0 is refused by the library
    // at this step, which ends in the jump and -2.
    jpeg_start_compress(&s->cinfo, TRUE);
    while (s->cinfo.next_scanline < s->cinfo.image_height) {
        // Rows are packed at three bytes a pixel: with a width of 100, row 2 starts at byte 600.
        JSAMPROW row = pixels + static_cast<size_t>(s->cinfo.next_scanline) * static_cast<size_t>(width) * 3;
        if (jpeg_write_scanlines(&s->cinfo, &row, 1) != 1) {
            jpeg_destroy_compress(&s->cinfo);
            Io::freeWork(coder);
            return -2;
        }
    }
    // Finishing writes the remaining bytes through termDestination, so it must come before the
    // structure is destroyed.
    jpeg_finish_compress(&s->cinfo);
    jpeg_destroy_compress(&s->cinfo);
    Io::freeWork(coder);
    return 0;
}

int runDecode(DecodeState* s, FEncPictureRgbJpeg* coder, const FPictureLimits* limits)
{
    s->cinfo.err = jpeg_std_error(&s->err.pub);
    s->err.pub.error_exit = errorExit;
    s->err.pub.output_message = outputMessage;
    if (setjmp(s->err.jump)) {
        // A local changed after setjmp, such as result, has no reliable value here, so the branch
        // returns a fixed code.
        jpeg_destroy_decompress(&s->cinfo);
        Io::freeWork(coder);
        return -1;
    }
    jpeg_create_decompress(&s->cinfo);
    s->cinfo.client_data = coder;
    s->src.init_source = initSource;
    s->src.fill_input_buffer = fillInputBuffer;
    s->src.skip_input_data = skipInputData;
    s->src.resync_to_restart = jpeg_resync_to_restart;
    s->src.term_source = termSource;
    s->src.bytes_in_buffer = 0;
    s->src.next_input_byte = nullptr;
    s->cinfo.src = &s->src;
    // TRUE makes a file without an image an error, which ends in the jump.
    jpeg_read_header(&s->cinfo, TRUE);
    int result = 0;
    // Checked before any buffer of the picture's size exists.
    if (!limits->admits(s->cinfo.image_width, s->cinfo.image_height) || s->cinfo.jpeg_color_space == JCS_CMYK ||
        s->cinfo.jpeg_color_space == JCS_YCCK || (s->cinfo.num_components != 1 && s->cinfo.num_components != 3))
        result = -1;
    if (result == 0) {
        // Must be set before jpeg_start_decompress, which chooses the conversion by it. A grey
        // file with one component also comes out as three bytes a pixel.
        s->cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&s->cinfo);
        if (s->cinfo.output_components != 3 ||
            Io::createPicture(coder, static_cast<int>(s->cinfo.output_width), static_cast<int>(s->cinfo.output_height)) != 0)
            result = -1;
    }
    while (result == 0 && s->cinfo.output_scanline < s->cinfo.output_height) {
        // The library writes straight into the picture's pixels, so a decode that fails later
        // leaves the new size and the rows done so far.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(Io::row(coder, s->cinfo.output_scanline));
        if (jpeg_read_scanlines(&s->cinfo, &row, 1) != 1)
            result = -1;
    }
    // Finishing reads on to the end marker and can add warnings, so they are counted after it. It
    // is left out after a failure, because the library raises an error when rows are still
    // missing; destroying the structure is enough then.
    if (result == 0)
        jpeg_finish_decompress(&s->cinfo);
    // Premature end and corrupt data come as warnings; such a picture is refused.
    if (result == 0 && s->err.pub.num_warnings > 0)
        result = -1;
    jpeg_destroy_decompress(&s->cinfo);
    Io::freeWork(coder);
    return result;
}

}  // namespace

FEncPictureRgbJpeg::FEncPictureRgbJpeg(unsigned char quality) : m_quality(quality) {}

FEncPictureRgbJpeg::~FEncPictureRgbJpeg()
{
    delete[] m_pixels;
    Io::freeWork(this);
}

int FEncPictureRgbJpeg::create(int width, int height, const Pixel* pixels)
{
    // Multiplied in 64 bits. A side of 0 is accepted and gives a picture without an array, whereas
    // the GIF coder refuses it.
    const int64_t n = static_cast<int64_t>(width) * height;
    if (n < 0)
        return -1;
    // A picture of the same pixel count keeps its array (see the GIF coder).
    if (n != m_count || m_pixels == nullptr) {
        // Copied before the old array is freed, so pixels may point into it, and a failed
        // allocation leaves the picture unchanged.
        Pixel* block = n > 0 ? new Pixel[static_cast<size_t>(n)] : nullptr;
        if (block != nullptr && pixels != nullptr)
            std::memcpy(block, pixels, static_cast<size_t>(n) * sizeof(Pixel));
        delete[] m_pixels;
        m_pixels = block;
        m_count = n;
    } else if (pixels != nullptr && pixels != m_pixels) {
        std::memmove(m_pixels, pixels, static_cast<size_t>(n) * sizeof(Pixel));
    }
    m_width = width;
    m_height = height;
    return 0;
}

FEncPictureRgbJpeg* FEncPictureRgbJpeg::clone()
{
    // The copy gets the quality, the limits and its own pixels, but no bound buffer or stream and
    // no work buffer.
    auto* copy = new FEncPictureRgbJpeg(m_quality);
    copy->m_limits = m_limits;
    if (m_width > 0 && m_height > 0)
        copy->create(m_width, m_height, m_pixels);
    return copy;
}

int FEncPictureRgbJpeg::get(int column, int row, Pixel& out)
{
    // get and set refuse a position outside the picture, while getPixelPtr moves it inside.
    if (column < 0 || row < 0 || column >= m_width || row >= m_height || m_pixels == nullptr)
        return -1;
    out = m_pixels[column + static_cast<int64_t>(row) * m_width];
    return 0;
}

int FEncPictureRgbJpeg::set(int column, int row, const Pixel& value)
{
    if (column < 0 || row < 0 || column >= m_width || row >= m_height || m_pixels == nullptr)
        return -1;
    m_pixels[column + static_cast<int64_t>(row) * m_width] = value;
    return 0;
}

int FEncPictureRgbJpeg::getPixelPtr(int column, int row, Pixel** out)
{
    // An empty picture has no last pixel to clamp to.
    if (out == nullptr || m_pixels == nullptr || m_count <= 0)
        return -1;
    // In a picture of 4 × 3, count 12, column 1 of row -1 gives 1 - 4 = -3, then 9, which is
    // column 1 of the last row. Column 0 of row -5 gives -20, then -8, and is set to 0; column 0
    // of row 3 gives 12 and is set to 11.
    int64_t index = column + static_cast<int64_t>(row) * m_width;
    if (index < 0)
        index += m_count;
    if (index < 0)
        index = 0;
    if (index >= m_count)
        index = m_count - 1;
    *out = m_pixels + index;
    return 0;
}

// Row -1 is the last row, as in getPixelPtr. The row must be below the height for a full row to
// follow the pointer.
int FEncPictureRgbJpeg::getRow(int row, Pixel** out) { return getPixelPtr(0, row, out); }

int FEncPictureRgbJpeg::getData(Pixel** out)
{
    // An empty picture gives a null pointer and still returns 0.
    if (out == nullptr)
        return -1;
    *out = m_pixels;
    return 0;
}

int FEncPictureRgbJpeg::encode()
{
    EncodeState state;
    // Zeroed so that destroying the structure after a very early error finds no memory manager to
    // release.
    std::memset(&state, 0, sizeof state);
    return runEncode(&state, this, m_width, m_height, reinterpret_cast<unsigned char*>(m_pixels), m_quality);
}

int FEncPictureRgbJpeg::decode()
{
    DecodeState state;
    std::memset(&state, 0, sizeof state);
    return runDecode(&state, this, &m_limits);
}

int FEncPictureRgbJpeg::serialize(TFBinary<unsigned char>& out)
{
    // Pieces are appended to out while the encode runs, so those written before a failure stay in
    // it.
    m_buffer = &out;
    const int result = encode();
    m_buffer = nullptr;
    return result;
}

int FEncPictureRgbJpeg::serialize(FEncCharStream& out)
{
    // emit and fill look at m_buffer first, so it must be null while a stream is bound.
    m_stream = &out;
    const int result = encode();
    m_stream = nullptr;
    return result;
}

int FEncPictureRgbJpeg::deserialize(TFBinary<unsigned char>& in)
{
    m_buffer = &in;
    // The position moves by whole pieces: if the picture ends at byte 3000 of a 5000-byte buffer,
    // 4096 bytes are taken and 904 remain.
    m_readPos = 0;
    const int result = decode();
    // Every piece handed to the library leaves the buffer.
    const long taken = m_readPos;
    m_buffer = nullptr;
    m_readPos = 0;
    // Done after the decode, since the library was reading from this memory, and on failure as
    // well.
    fDropFront(in, taken);
    return result;
}

int FEncPictureRgbJpeg::deserialize(FEncCharStream& in)
{
    m_stream = &in;
    const int result = decode();
    m_stream = nullptr;
    return result;
}

}  // namespace FSpace
