/*
 * Converts clipboard contents to and from the compressed container and collects the pieces in
 * which X delivers a selection. Outgoing text becomes a part, the parts become a payload, and the
 * payload is compressed. Incoming blocks take the opposite path through readClipboardContainer and
 * cutClipboardPayload, after which placeClipboardParts picks what goes onto the clipboard. The
 * target functions choose what to ask an X owner for, while FClipboardPropertyRead and
 * FClipboardPieces join the answers under a limit. Those two classes keep state between calls; the
 * other functions work from their arguments.
 */
#include "FClipboardContainer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "CNSLog.h"
#include "FEncSettings.h"
#include "FEncZLib.h"
#include "FUtf8.h"

namespace FSpace {

namespace {

// Shifting out one byte at a time gives the same little-endian bytes on every host: 49351 (0xC0C7)
// is written as C7 C0 00 00.
void putU32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t getU32(const unsigned char* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

void putUtf16(std::string& out, uint32_t code)
{
    auto unit = [&](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    // Code points above the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600,
    // which gives D83D and DE00, stored as 3D D8 00 DE. Codes must be scalar values, as nextUtf8
    // returns them.
    if (code >= 0x10000) {
        code -= 0x10000;
        unit(0xD800 | (code >> 10));
        unit(0xDC00 | (code & 0x3FF));
    } else {
        unit(code);
    }
}

// The next code point of a UTF-8 text; U+FFFD (one byte consumed) for
// anything that is not a shortest-form scalar value.
uint32_t nextUtf8(const std::string& text, size_t& at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The leading bits give the sequence length. A continuation byte, or a lead of F8 and above,
    // matches no pattern and gets 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is replaced byte by byte: a final E2 82 yields two
    // U+FFFD, one for the lead and one for the stray continuation byte.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    // The shifted mask removes the length bits from the lead: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return 0xFFFD;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by sequence length. C0 80 decodes to 0, below the 0x80 that a two-byte form must
    // reach, so it is refused as an overlong zero.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++at;
        return 0xFFFD;
    }
    at += length;
    return code;
}

size_t findHtmlStart(const std::string& body)
{
    // The search ends at the first zero byte; without one, find returns npos and min picks the
    // body's size. Writing the loop test as i + 5 <= end avoids an unsigned wrap for bodies under
    // five bytes.
    const size_t end = std::min(body.find('\0'), body.size());
    static const char tag[] = "<html";
    for (size_t i = 0; i + 5 <= end; ++i) {
        size_t k = 0;
        while (k < 5 && std::tolower(static_cast<unsigned char>(body[i + k])) == tag[k]) {
            ++k;
        }
        if (k == 5) {
            return i;
        }
    }
    return std::string::npos;
}

// Logs only: the data is placed as it is and never written to a file, so
// clipboard contents do not reach the disk.
void checkMsoMarkup(const std::string& bytes)
{
    static const std::string markup = "[if gte mso";
    for (size_t at = bytes.find(markup); at != std::string::npos; at = bytes.find(markup, at + 1)) {
        CNSLog("Pasteboard MSO markup at: %d", static_cast<int>(at));
        // A match in the first four bytes has no room for a comment tag before it and is not
        // judged; the test also keeps at - 4 from wrapping.
        if (at >= 4 && bytes.compare(at - 4, 4, "<!--") != 0) {
            CNSLog("Pasteboard: Found MSO markup not starting with comment tag at: %d", static_cast<int>(at));
        }
    }
}

}  // namespace

// Counts 16-bit units, so units must hold 2 * count bytes.
std::string utf16leToUtf8(const unsigned char* units, size_t count)
{
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t unit = static_cast<uint32_t>(units[2 * i]) | static_cast<uint32_t>(units[2 * i + 1]) << 8;
        // A pair is joined only if a second unit lies within count. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = U+1F600, and the extra step of i skips the low half.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
            const uint32_t low = static_cast<uint32_t>(units[2 * i + 2]) | static_cast<uint32_t>(units[2 * i + 3]) << 8;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A high surrogate without its partner uses up one unit only, so the unit after it is
        // still converted in its own right.
        appendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    return out;
}

std::string utf8ToUtf16le(const std::string& text)
{
    std::string out;
    // Two bytes out for each byte in are enough for any input: ASCII and replaced bytes give two
    // each, and a four-byte sequence gives four. The loop ends because nextUtf8 moves at least one
    // byte on.
    out.reserve(text.size() * 2);
    for (size_t at = 0; at < text.size();) {
        putUtf16(out, nextUtf8(text, at));
    }
    return out;
}

FClipboardPart clipboardTextPart(const std::string& utf8)
{
    FClipboardPart part;
    part.format = FClipboardFormatText;
    part.body = utf8ToUtf16le(utf8);
    // The terminator counts towards the size: "Hi" becomes 48 00 69 00 00 00 with size 6, from
    // which placeClipboardParts gets back (6 - 2) / 2 = 2 units.
    part.body.append(2, '\0');
    part.size = static_cast<uint32_t>(part.body.size());
    return part;
}

std::string writeClipboardPayload(const std::vector<FClipboardPart>& parts)
{
    std::string out;
    putU32(out, static_cast<uint32_t>(parts.size()));
    for (const FClipboardPart& part : parts) {
        putU32(out, part.format);
        // The name is written up to its first zero byte. A zero inside it would make the reader
        // end the name early and take the rest for the size field.
        out.append(part.name.c_str(), std::strlen(part.name.c_str()) + 1);
        // The length comes from the body itself, not from part.size. A part of format 0 needs an
        // empty body, because cutClipboardPayload takes none for that format.
        putU32(out, static_cast<uint32_t>(part.body.size()));
        out += part.body;
    }
    return out;
}

bool writeClipboardContainer(const std::vector<FClipboardPart>& parts, TFBinary<unsigned char>& block)
{
    const std::string payload = writeClipboardPayload(parts);
    FEncProviderZLib zlib;
    return zlib.encode(payload.data(), static_cast<long>(payload.size()), block) == F_ENC_OK;
}

std::vector<FClipboardPart> cutClipboardPayload(const unsigned char* payload, size_t size)
{
    std::vector<FClipboardPart> parts;
    if (size < 4) {
        return parts;
    }
    const uint32_t count = getU32(payload);
    size_t at = 4;
    // Each part takes at least its format, the name's zero byte and its
    // size, so the bytes bound the loop whatever the count says.
    for (uint32_t i = 0; i < count && at < size; ++i) {
        FClipboardPart part;
        // Here and below, at does not exceed size, so size - at cannot wrap, while a sum such as
        // at + part.size could on a small size_t.
        if (size - at < 4) {
            break;
        }
        part.format = getU32(payload + at);
        at += 4;
        const void* zero = std::memchr(payload + at, 0, size - at);
        if (zero == nullptr) {
            break;
        }
        const size_t nameLength = static_cast<size_t>(static_cast<const unsigned char*>(zero) - (payload + at));
        part.name.assign(reinterpret_cast<const char*>(payload + at), nameLength);
        at += nameLength + 1;
        if (size - at < 4) {
            break;
        }
        part.size = getU32(payload + at);
        at += 4;
        // With format 0 the stored size is kept in the part but no bytes are consumed; the next
        // part starts right after the size field.
        if (part.size != 0 && part.format != 0) {
            if (size - at < part.size) {
                break;
            }
            part.body.assign(reinterpret_cast<const char*>(payload + at), part.size);
            at += part.size;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

std::optional<std::vector<FClipboardPart>> readClipboardContainer(const unsigned char* block, size_t size)
{
    if (block == nullptr || size < 4) {
        return std::nullopt;
    }
    const uint32_t stored = getU32(block);
    if (stored > FEncSettings::clipboardMaxLength()) {
        CNSLog("Pasteboard data refused: %u bytes announced", stored);
        return std::nullopt;
    }
    TFBinary<unsigned char> payload;
    FEncProviderZLib zlib;
    if (zlib.decode(block, static_cast<long>(size), payload) != F_ENC_OK) {
        return std::nullopt;
    }
    // A block that inflates to fewer than four bytes gives an empty list, not nullopt, so callers
    // can tell an unreadable block from one without parts.
    return cutClipboardPayload(payload.Data(), static_cast<size_t>(payload.Size()));
}

bool FClipboardPieces::add(const std::string& piece)
{
    // The joined data stays within the limit, so the subtraction cannot wrap. With a limit of 10
    // and 6 bytes held, a piece of 4 fits and one of 5 drops everything; from then on further
    // pieces are refused too.
    if (m_overLimit || piece.size() > m_limit - m_joined.size()) {
        m_overLimit = true;
        m_joined.clear();
        return false;
    }
    // Only a piece with data ends a run of empty notices; an empty one leaves the count as it is.
    if (!piece.empty()) {
        m_emptyNotices = 0;
    }
    m_joined += piece;
    return true;
}

std::vector<unsigned long> clipboardTargetList(const std::string& bytes)
{
    // Where a long has 8 bytes, 20 bytes give two atoms and the last four are left out. The items
    // are copied out with memcpy because the string's bytes need not be aligned for a long.
    std::vector<unsigned long> atoms(bytes.size() / sizeof(long));
    for (size_t i = 0; i < atoms.size(); ++i) {
        long value = 0;
        std::memcpy(&value, bytes.data() + i * sizeof(long), sizeof(long));
        atoms[i] = static_cast<unsigned long>(value);
    }
    return atoms;
}

std::vector<unsigned long> clipboardWantedTargets(const std::vector<unsigned long>& offered, unsigned long utf8,
                                                  unsigned long rtf, unsigned long html)
{
    std::vector<unsigned long> wanted;
    bool haveText = false, haveRtf = false, haveHtml = false;
    for (const unsigned long target : offered) {
        // Points at the flag of the matching kind, or at nothing for other targets. An offer of
        // html, other, utf8, html gives html, utf8.
        bool* seen = target == utf8 ? &haveText : target == rtf ? &haveRtf : target == html ? &haveHtml : nullptr;
        if (seen == nullptr || *seen) {
            continue;
        }
        *seen = true;
        wanted.push_back(target);
    }
    return wanted;
}

FClipboardPropertyRead::Step FClipboardPropertyRead::add(int format, unsigned long count, unsigned long after,
                                                         const unsigned char* items)
{
    // Items of format 32 take a whole long in memory, 8 bytes on 64-bit Linux, though the server
    // counts 4 for each. Format 0 gives a unit of 0 and so adds no data.
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    const size_t got = count * unit;
    if (m_data.size() + got > m_limit || (after > 0 && m_data.size() + got + after > m_limit)) {
        return Step::OverLimit;
    }
    if (items != nullptr) {
        m_data.append(reinterpret_cast<const char*>(items), got);
    }
    // An answer without items ends the read even if bytes remain, since the offset would not move
    // and the same request would repeat without end.
    if (after == 0 || count == 0) {
        return Step::Done;
    }
    // The offset counts 32-bit units of server data, so format / 8 is used here and not
    // sizeof(long): 65536 items move it by 16384 in format 8 and by 65536 in format 32.
    m_offset += static_cast<long>(count * static_cast<unsigned long>(format / 8) / 4);
    return Step::More;
}

std::vector<FClipboardPlacement> placeClipboardParts(const std::vector<FClipboardPart>& parts)
{
    std::vector<FClipboardPlacement> placed;
    for (const FClipboardPart& part : parts) {
        std::optional<FClipboardPlacement::Kind> kind;
        // The format number is tested before the names, so a part of format 13 is text whatever it
        // is called. RTF and HTML are recognised by name alone.
        if (part.format == FClipboardFormatText) {
            kind = FClipboardPlacement::Kind::Text;
        } else if (part.name == FClipboardNameRtf) {
            kind = FClipboardPlacement::Kind::Rtf;
        } else if (part.name == FClipboardNameHtml) {
            kind = FClipboardPlacement::Kind::Html;
        }
        // The order must match the Kind enumerators, whose values serve as the index.
        static const char* const kindNames[] = {"text", "rtf", "html"};
        CNSLog("Pasteboard part: format = %d size = %d, name = %s -> %s", static_cast<int>(part.format),
               static_cast<int>(part.size), part.name.c_str(), kind ? kindNames[static_cast<int>(*kind)] : "(none)");
        if (!kind || part.size == 0 || part.format == 0) {
            continue;
        }
        switch (*kind) {
        case FClipboardPlacement::Kind::Text:
            // The last two bytes are dropped as the terminator without being looked at. A body of
            // exactly two bytes places an empty text, and an odd byte is lost in the division: 7
            // bytes give 2 units.
            if (part.body.size() >= 2) {
                placed.push_back({*kind, utf16leToUtf8(reinterpret_cast<const unsigned char*>(part.body.data()),
                                                       (part.body.size() - 2) / 2)});
            }
            break;
        case FClipboardPlacement::Kind::Rtf:
            checkMsoMarkup(part.body);
            placed.push_back({*kind, part.body});
            break;
        case FClipboardPlacement::Kind::Html: {
            const size_t start = findHtmlStart(part.body);
            if (start == std::string::npos) {
                CNSLog("Pasteboard part contains no html start tag");
                break;
            }
            if (start > 0) {
                CNSLog("Pasteboard skipping non-HTML header: %s", part.body.substr(0, start).c_str());
            }
            // Keeps everything from the tag to the end of the body, including bytes after a zero
            // where the search stopped. Positions logged by the markup check then count from the
            // tag.
            placed.push_back({*kind, part.body.substr(start)});
            checkMsoMarkup(placed.back().bytes);
            break;
        }
        }
    }
    return placed;
}

}  // namespace FSpace
