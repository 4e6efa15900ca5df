// The clipboard container that desktop sharing carries: a zlib block (32-bit
// little-endian length, then the stream) of a payload of parts, each with a
// format number, an 8-bit name ending in a zero byte and a counted body.
// Cutting and placing are pure, so the reader of a peer's bytes can be
// fuzzed apart from the X selection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FTypeBinary.h"

namespace FSpace {

constexpr uint32_t FClipboardFormatText = 13;
constexpr uint32_t FClipboardFormatRtf = 49351;
constexpr uint32_t FClipboardFormatHtml = 49378;
constexpr const char* FClipboardNameRtf = "Rich Text Format";
constexpr const char* FClipboardNameHtml = "HTML Format";

struct FClipboardPart {
    uint32_t format = 0;
    std::string name;
    uint32_t size = 0;  // as stored; the body holds size bytes, or none when size or format is 0
    std::string body;
};

// What goes onto the clipboard for a part: UTF-8 text, or RTF or HTML bytes.
struct FClipboardPlacement {
    enum class Kind { Text, Rtf, Html };
    Kind kind;
    std::string bytes;
};

// The payload of the given parts (count, then format, name, size, body each).
std::string writeClipboardPayload(const std::vector<FClipboardPart>& parts);
// The payload compressed into the transported block; false when it cannot be.
bool writeClipboardContainer(const std::vector<FClipboardPart>& parts, TFBinary<unsigned char>& block);

// Cuts a payload: for each announced part while bytes remain, the format,
// the name (its zero byte within the rest) and the size; the body when size
// and format are not 0. Ends at the first field that does not fit, keeping
// the parts before it.
std::vector<FClipboardPart> cutClipboardPayload(const unsigned char* payload, size_t size);
// Decompresses a transported block and cuts its payload. None when the
// block does not decompress or its stored length is above the clipboard
// length setting (refused before inflating).
std::optional<std::vector<FClipboardPart>> readClipboardContainer(const unsigned char* block, size_t size);

// The receiving side's choice, by format 13 or else by name: text of
// (size - 2) / 2 UTF-16 units (dropped when size < 2), RTF as it is, HTML
// from its first "<html" on (dropped without one). Others are dropped. Logs
// each part, and MSO markup that does not follow a comment tag.
std::vector<FClipboardPlacement> placeClipboardParts(const std::vector<FClipboardPart>& parts);

// UTF-16 little-endian units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16leToUtf8(const unsigned char* units, size_t count);
// UTF-8 to UTF-16 little-endian; bytes that are no UTF-8 become U+FFFD.
std::string utf8ToUtf16le(const std::string& text);
// The text part of a UTF-8 text: its UTF-16 form followed by two zero bytes.
FClipboardPart clipboardTextPart(const std::string& utf8);

// The pieces of an answer that arrives in parts (INCR), joined up to a
// limit: anything beyond it drops the whole answer.
class FClipboardPieces {
public:
    explicit FClipboardPieces(size_t limit) : m_limit(limit) {}
    // False once the answer went past the limit (it is then dropped).
    bool add(const std::string& piece);
    bool overLimit() const { return m_overLimit; }
    std::string take() { return std::move(m_joined); }
    size_t size() const { return m_joined.size(); }
    size_t room() const { return m_overLimit ? 0 : m_limit - m_joined.size(); }
    // A notice of a new piece that found none (read with the one before, or
    // taken back by the owner): false once more than MaxEmptyNotices came
    // in a row, as from an owner that never leaves a piece to read.
    bool emptyNotice() { return ++m_emptyNotices <= MaxEmptyNotices; }
    static constexpr int MaxEmptyNotices = 16;

private:
    size_t m_limit;
    bool m_overLimit = false;
    int m_emptyNotices = 0;  // in a row
    std::string m_joined;
};

// The atoms of a TARGETS answer: 32-bit items as Xlib hands them over, one
// C long each; a trailing part of an item is ignored.
std::vector<unsigned long> clipboardTargetList(const std::string& bytes);

// Of the targets an owner offers, those converted, in its order and each
// once: UTF-8 text, RTF and HTML.
std::vector<unsigned long> clipboardWantedTargets(const std::vector<unsigned long>& offered, unsigned long utf8,
                                                  unsigned long rtf, unsigned long html);

// A property of our window read in answers of XGetWindowProperty: each
// asks for units() 32-bit units from offset(), and the answer that reaches
// the end deletes the property. The data joined stays within the limit; an
// answer that would pass it, or whose remainder would, ends the read.
class FClipboardPropertyRead {
public:
    enum class Step { More, Done, OverLimit };
    explicit FClipboardPropertyRead(size_t limit, long units = 64 * 1024) : m_limit(limit), m_units(units) {}
    // One answer: the property's format (0, 8, 16 or 32), the items handed
    // over (a long each for format 32, as Xlib gives them) and the bytes
    // the server still holds after them.
    Step add(int format, unsigned long count, unsigned long after, const unsigned char* items);
    long offset() const { return m_offset; }
    long units() const { return m_units; }
    std::string take() { return std::move(m_data); }

private:
    size_t m_limit;
    long m_units;
    long m_offset = 0;
    std::string m_data;
};

}  // namespace FSpace
