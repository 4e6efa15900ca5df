#pragma once

// Tag-dictionary compression of message headers: every whole tag found in a
// fixed dictionary becomes a two-byte token, control bytes and backslashes
// are escaped.

#include <cstdint>

#include "FComMessage.h"
#include "FTypeContainer.h"
#include "FTypeString.h"

namespace FSpace {

template <typename T>
class FEncXmlCompressor;

template <>
class FEncXmlCompressor<char> {
public:
    // Codes at or above this one need the three-byte token.
    static constexpr unsigned LongTokenFirstCode = 0x1F00;
    static constexpr unsigned char LongTokenMark = 0x1F;
    static constexpr unsigned char EscapeMark = 0x5C;

    FEncXmlCompressor();
    ~FEncXmlCompressor();
    FEncXmlCompressor(const FEncXmlCompressor&) = delete;
    FEncXmlCompressor& operator=(const FEncXmlCompressor&) = delete;

    // Appends the compressed form of in to out. Throws FException "Parser
    // error" when a "<" has no ">" after it; out is then unchanged.
    bool compressXmlHeader(const FMStr<char>& in, FMStr<char>& out) const;
    // Appends the expanded form of in to out. Never fails: unknown codes
    // become "<unknown>" or "</unknown>", an item cut off by the end is dropped.
    bool decompressXmlHeader(const FMStr<char>& in, FMStr<char>& out) const;

    // The tag text of a code, or null.
    const char* tagOf(unsigned short code) const;
    // The code of a tag given by pointer and length; false when not in the dictionary.
    bool codeOf(const char* tag, long length, unsigned short& code) const;

private:
    // Opening tags first, then closing tags, each in ascending code order.
    // The texts are ours, made in the constructor.
    FMap<unsigned short, const char*> m_dictionary;
};

class FComMessageEncoder {
public:
    explicit FComMessageEncoder(bool enabled);
    ~FComMessageEncoder() = default;
    FComMessageEncoder(const FComMessageEncoder&) = delete;
    FComMessageEncoder& operator=(const FComMessageEncoder&) = delete;

    // Disabled: returns 0 and changes nothing. Enabled: compresses the header
    // and marks the message as encoding 2; the FException of an unterminated
    // tag passes to the caller with the message unchanged.
    int encode(FComMessage& message);
    // Expands the header of a message with encoding 2 (enabled or not);
    // other messages stay as they are. The encoding stays 2.
    int decode(FComMessage& message);

private:
    bool m_bEnabled;
    FEncXmlCompressor<char> m_compressor;
};

}  // namespace FSpace
