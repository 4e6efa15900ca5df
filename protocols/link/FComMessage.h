#pragma once

// One session message: an 8-bit XML header and optional binary content,
// carried alone in the content of one data package.

#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeRef.h"

namespace FSpace {

class FComMessageEncoder;

class FComMessage {
public:
    // Any 16-bit value may arrive from a peer; the session acts on 1 and 2 only.
    enum EncodingType : uint16_t {
        EncodingPlain = 1,
        EncodingCompressed = 2,
    };

    enum DirectionType : int32_t {
        DirectionIncoming = 1,
        DirectionOutgoing = 2,
    };

    // Frame bytes ahead of the header: total length, header length, encoding.
    static constexpr long FrameHeaderSize = 8;
    // Headers this long or longer use the over-long form of the length fields.
    static constexpr long LongHeaderThreshold = 32768;

    explicit FComMessage(EncodingType encoding);

    void Direction(DirectionType direction) { m_direction = direction; }
    DirectionType Direction() const { return m_direction; }

    int32_t PackageId() const { return m_iPackageId; }
    void PackageId(int32_t id) { m_iPackageId = id; }
    EncodingType Encoding() const { return m_encoding; }
    int32_t TotalLength() const { return m_iTotalLength; }
    int32_t HeaderLength() const { return m_iHeaderLength; }

    // A copy of the NUL-terminated text; null gives an empty header.
    void Header(const char* text);
    // An owned copy when the message owns its header, else a view of it.
    TFBinary<unsigned char> Header() const { return m_header; }

    // An owned copy; a length of 0 or less gives empty content.
    void Content(const void* data, long length);
    // Takes over a block made with array new, without copying.
    void importContent(unsigned char* data, long length);
    long ContentLength() const { return static_cast<long>(m_iTotalLength) - m_iHeaderLength - FrameHeaderSize; }
    operator void const*() const { return m_content.Data(); }

    // Headers this long or longer have no frame form: the long form's
    // encoding field stops at 899.
    static constexpr long MaxHeaderLength = 800 * LongHeaderThreshold;

    // The frame in a new buffer; an empty reference for a header of
    // MaxHeaderLength bytes or more, which no reader would take.
    FRef<TFBinary<unsigned char>> serialize() const;
    // The frame's length and encoding bytes, FrameHeaderSize of them, for a
    // header and content of these lengths, so that a sender holding both can
    // write the frame without making the message; false where serialize
    // gives nothing.
    static bool framePrefix(EncodingType encoding, long headerLength, long contentLength, unsigned char* out);

    // Reads one frame from the front of buffer and removes its 8 length and
    // encoding bytes; header, content and whatever follows stay in it. A
    // buffer that owns its bytes gives the message copies; a view gives views,
    // and the viewed bytes must then outlive the message. On false the message
    // is unchanged.
    bool deserializeBin(TFBinary<unsigned char>& buffer);
    // One frame from a copy of the bytes; the message owns what it reads.
    bool deserialize(const TFBinary<unsigned char>& bytes);

private:
    friend class FComMessageEncoder;

    // Replaces the header with an owned copy of length bytes (zeros allowed).
    void setHeaderBytes(const unsigned char* data, long length);
    void updateTotalLength();

    int32_t m_iTotalLength = FrameHeaderSize;
    int32_t m_iHeaderLength = 0;
    EncodingType m_encoding;
    DirectionType m_direction = DirectionIncoming;
    int32_t m_iPackageId = 0;
    TFBinary<unsigned char> m_header;
    TFBinary<unsigned char> m_content;
};

}  // namespace FSpace
