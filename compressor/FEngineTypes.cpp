/*
 * Converts the simple-codec message header between its struct and its byte form: sixteen 32-bit
 * little-endian fields, then the kind byte. write and read must keep the same field order, because
 * nothing in the bytes names a field.
 */
#include "FEngineTypes.h"

namespace FSpace {

void FEngineDataHeader::write(unsigned char* out) const
{
    const int32_t fields[] = {totalSize, format,    videoId,   viewMode,    headerSize, frameNumber, width, height,
                              rect.left, rect.top,  rect.right, rect.bottom, colorMode, cursorX,     cursorY, cursorId};
    for (int i = 0; i < 16; ++i)
        fWriteLE32(out + 4 * i, fields[i]);
    out[64] = kind;
    // Bytes 65 to 67 pad the header to kSize; read skips them.
    out[65] = out[66] = out[67] = 0;
}

void FEngineDataHeader::read(const unsigned char* in)
{
    totalSize = fReadLE32(in);
    format = fReadLE32(in + 4);
    videoId = fReadLE32(in + 8);
    viewMode = fReadLE32(in + 12);
    headerSize = fReadLE32(in + 16);
    frameNumber = fReadLE32(in + 20);
    width = fReadLE32(in + 24);
    height = fReadLE32(in + 28);
    rect = FWinRect(fReadLE32(in + 32), fReadLE32(in + 36), fReadLE32(in + 40), fReadLE32(in + 44));
    colorMode = fReadLE32(in + 48);
    cursorX = fReadLE32(in + 52);
    cursorY = fReadLE32(in + 56);
    cursorId = fReadLE32(in + 60);
    kind = in[64];
}

}  // namespace FSpace
