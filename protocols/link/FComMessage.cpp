/*
 * Builds and reads the frame that carries one message: a little-endian prefix with the total
 * length, the header length and the encoding, then the header bytes, then the content. The setters
 * replace one part and then refresh the cached lengths, from which ContentLength() is computed.
 * Sending goes through framePrefix, which alone decides how a header length is written;
 * deserializeBin undoes that split and then copies or views the bytes, depending on whether the
 * buffer owns them.
 */
#include "FComMessage.h"

#include <cstring>

#include "FComWireBytes.h"
#include "FType.h"

namespace FSpace {

namespace {

// Encoding fields from 101 to 899 carry the upper part of an over-long header length.
constexpr uint32_t LongFormFirst = 101;
// 899 stands for 799 whole blocks of 32768, so the longest header is 799 * 32768 + 32767 =
// 26214399 bytes, one below MaxHeaderLength.
constexpr uint32_t LongFormLast = 899;

}  // namespace

FComMessage::FComMessage(EncodingType encoding) : m_encoding(encoding) {}

// Must follow every change of m_header or m_content; otherwise the cached lengths, and
// ContentLength() with them, describe the old bytes.
void FComMessage::updateTotalLength()
{
    m_iHeaderLength = static_cast<int32_t>(m_header.Size());
    m_iTotalLength = static_cast<int32_t>(FrameHeaderSize + m_header.Size() + m_content.Size());
}

void FComMessage::Header(const char* text)
{
    const long length = text != nullptr ? static_cast<long>(std::strlen(text)) : 0;
    setHeaderBytes(reinterpret_cast<const unsigned char*>(text), length);
}

void FComMessage::setHeaderBytes(const unsigned char* data, long length)
{
    m_header.assign(data, length);
    updateTotalLength();
}

void FComMessage::Content(const void* data, long length)
{
    if (data == nullptr)
        length = 0;
    m_content.assign(static_cast<const unsigned char*>(data), length);
    updateTotalLength();
}

void FComMessage::importContent(unsigned char* data, long length)
{
    // The last argument hands the block's ownership to m_content, in contrast to the views made in
    // deserializeBin.
    m_content.setData(data, length, true);
    updateTotalLength();
}

bool FComMessage::framePrefix(EncodingType encoding, long headerLength, long contentLength, unsigned char* out)
{
    if (headerLength < 0 || contentLength < 0 || headerLength >= MaxHeaderLength) {
        // Its encoding field would read as a plain encoding of 900 or more.
        return false;
    }
    uint32_t lengthField = static_cast<uint32_t>(headerLength);
    uint32_t encodingField = encoding;
    if (headerLength >= LongHeaderThreshold) {
        // The low 15 bits stay in the length field and the rest moves to the encoding field: 70000
        // gives 70000 - 2 * 32768 = 4464 and 100 + 2 = 102.
        lengthField = static_cast<uint32_t>(headerLength) & 0x7FFF;
        encodingField = 100 + static_cast<uint32_t>(headerLength >> 15);
    }
    putLE32(out, static_cast<uint32_t>(FrameHeaderSize + headerLength + contentLength));
    putLE16(out + 4, lengthField);
    putLE16(out + 6, encodingField);
    return true;
}

FRef<TFBinary<unsigned char>> FComMessage::serialize() const
{
    const long headerLength = m_header.Size();
    const long contentLength = m_content.Size();
    unsigned char prefix[FrameHeaderSize];
    if (!framePrefix(m_encoding, headerLength, contentLength, prefix)) {
        return FRef<TFBinary<unsigned char>>();
    }
    FRef<TFBinary<unsigned char>> frame(new TFBinary<unsigned char>());
    unsigned char* out = frame->resize(FrameHeaderSize + headerLength + contentLength);
    std::memcpy(out, prefix, FrameHeaderSize);
    // Empty parts are skipped, so memcpy is not called with the pointer of an empty buffer.
    if (headerLength > 0)
        std::memcpy(out + FrameHeaderSize, m_header.Data(), static_cast<size_t>(headerLength));
    if (contentLength > 0)
        std::memcpy(out + FrameHeaderSize + headerLength, m_content.Data(), static_cast<size_t>(contentLength));
    return frame;
}

bool FComMessage::deserializeBin(TFBinary<unsigned char>& buffer)
{
    if (buffer.Size() < FrameHeaderSize)
        return false;

    const unsigned char* front = buffer.Data();
    const uint32_t total = getLE32(front);
    const uint32_t lengthField = getLE16(front + 4);
    const uint32_t encodingField = getLE16(front + 6);
    {
        TFBinary<unsigned char> frameHeader;
        // The prefix leaves the buffer before the checks below, so a later false return still
        // leaves the buffer 8 bytes shorter.
        buffer.extractTo(frameHeader, FrameHeaderSize);
    }

    int64_t headerLength = lengthField;
    EncodingType encoding = static_cast<EncodingType>(encodingField);
    if (encodingField >= LongFormFirst && encodingField <= LongFormLast) {
        // The inverse of framePrefix: fields 102 and 4464 give 2 * 32768 + 4464 = 70000. The
        // encoding field was used up by the length, so the message counts as plain.
        headerLength = static_cast<int64_t>(encodingField - 100) * LongHeaderThreshold + lengthField;
        encoding = EncodingPlain;
        f_dbg_trace("FComMessage::deserializeBin: over-long header");
    }

    // The total is a signed 32-bit field: above that no writer produced it,
    // and the lengths kept from it would go negative.
    if (total < FrameHeaderSize || total > INT32_MAX)
        return false;
    const int64_t body = static_cast<int64_t>(total) - FrameHeaderSize;
    // The whole body must already be in the buffer. Bytes beyond it are allowed and are not
    // touched.
    if (headerLength > body || buffer.Size() < body)
        return false;

    const int64_t contentLength = body - headerLength;
    // Fetched again because extractTo has changed the buffer since front was taken.
    unsigned char* rest = buffer.Data();
    if (buffer.OwnsData()) {
        m_header.assign(rest, static_cast<long>(headerLength));
        m_content.assign(rest + headerLength, static_cast<long>(contentLength));
    } else {
        m_header.setData(rest, static_cast<long>(headerLength), false);
        m_content.setData(rest + headerLength, static_cast<long>(contentLength), false);
    }
    m_encoding = encoding;
    updateTotalLength();
    return true;
}

bool FComMessage::deserialize(const TFBinary<unsigned char>& bytes)
{
    // The copy owns its bytes, so deserializeBin makes copies too; views would dangle once this
    // local is gone.
    TFBinary<unsigned char> copy(bytes.Data(), bytes.Size());
    return deserializeBin(copy);
}

}  // namespace FSpace
