/*
 * Writes, cuts and reads the XML elements that travel on the service pipe. Received bytes go
 * through KRSElementCutter::append, which hands each whole element to a handler; KRSElement::load
 * can then take such an element apart into names, decoded attributes and children. The cutter
 * keeps its scan state between calls, so each connection needs a cutter of its own. It tracks just
 * tags, quotes and nesting depth, and leaves the real parsing to the XML reader behind load.
 */
#include "KRSMessage.h"

#include <algorithm>
#include <cstring>

#include "CNSLog.h"
#include "FEncXml.h"
#include "KRSCtrl.h"

namespace FSpace {

// The text needs no terminator, since length bounds the scan. "12ab" gives 12, "-5" gives
// 4294967291, and a lone "-" gives 0.
uint32_t KRSReadNumber(const char* text, long length)
{
    if (text == nullptr || length <= 0) {
        return 0;
    }
    long at = 0;
    const bool negative = text[0] == '-';
    if (negative) {
        ++at;
    }
    // Unsigned, so that overflow wraps in a defined way: "4294967297" gives 1.
    uint32_t sum = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
        sum = sum * 10u + static_cast<uint32_t>(text[at] - '0');
    }
    return negative ? 0u - sum : sum;
}

void KRSWriteBodiless(FMStr<char>& out, const char* tag, uint32_t requestId)
{
    // Id 0 stands for no id. Leaving the attribute out loses nothing, as KRSElement::number reads
    // a missing attribute as 0 too.
    if (requestId == 0) {
        FEncXml<char>::addTag(out, tag, nullptr, nullptr);
        return;
    }
    FGStr<char> id;
    id.appendValueOf(requestId);
    FEncXml<char>::addTag(out, tag, KRSCtrl::Attr_RequestData, id.c_str());
}

void KRSWriteOpenClose(FMStr<char>& out, const char* tag, const KRSAttributes& attributes)
{
    // The close tag follows even when there are no attributes, so the cutter sees the depth go to
    // 1 and back to 0 and not a bodiless element.
    FEncXml<char>::addOpenTag(out, tag, &attributes);
    FEncXml<char>::addCloseTag(out, tag);
}

// ---------------------------------------------------------------------------
// KRSElementCutter

namespace {

// Bytes taken in at a time, so the bound holds whatever one call hands over.
constexpr long AppendStep = 4096;

}  // namespace

// Forgets the scan state along with the bytes, since the offsets mean nothing without them.
// m_drops stays, as it counts over the cutter's whole life.
void KRSElementCutter::reset()
{
    m_buffer.clear();
    m_scanned = 0;
    m_inTag = false;
    m_quote = 0;
    m_tagStart = 0;
    m_depth = 0;
}

void KRSElementCutter::dropHeld()
{
    // Logged before reset, which would bring the size to 0, and just for the first drop, so a peer
    // that keeps sending such bytes does not fill the log.
    if (m_drops == 0) {
        CNSLog("KmoHostServiceCtrl: dropped %ld bytes without a complete element", static_cast<long>(m_buffer.size()));
    }
    ++m_drops;
    reset();
}

// The handler gets a pointer into m_buffer that holds for the duration of the call, so it must
// copy what it keeps and must not call append on this cutter. Example: "<a><b" leaves depth 1
// inside a tag with 5 bytes held; "/></a>" then closes the inner element without completing
// anything, brings the depth to 0 at the last byte and delivers all 11 bytes.
void KRSElementCutter::append(const unsigned char* data, long length, const Handler& handler)
{
    for (long offset = 0; data != nullptr && offset < length; offset += AppendStep) {
        const long step = std::min(AppendStep, length - offset);
        m_buffer.append(reinterpret_cast<const char*>(data) + offset, static_cast<size_t>(step));

        // Where the element under way starts; everything before it is spent.
        size_t start = (m_depth > 0 || m_inTag) ? 0 : m_scanned;
        // Resumes after the bytes seen by earlier calls; the tag, quote and depth members carry
        // the state at that point.
        for (size_t i = m_scanned; i < m_buffer.size(); ++i) {
            const char c = m_buffer[i];
            if (!m_inTag) {
                if (c != '<') {
                    // Text between top-level elements is spent at once, while text inside an
                    // element has to stay in the buffer.
                    if (m_depth == 0) {
                        start = i + 1;
                    }
                    continue;
                }
                m_inTag = true;
                m_tagStart = i;
                if (m_depth == 0) {
                    start = i;
                }
                continue;
            }
            // Inside a quoted value just the same quote character matters; '<', '>' and the other
            // kind of quote are plain text there.
            if (m_quote != 0) {
                if (c == m_quote) {
                    m_quote = 0;
                }
                continue;
            }
            // No tag holds a bare '<': the bytes before it were no tag, and
            // would otherwise swallow the element that starts here.
            if (c == '<') {
                // With "<a <b />" the start moves to the second '<', and "<b />" is delivered.
                m_tagStart = i;
                if (m_depth == 0) {
                    start = i;
                }
                continue;
            }
            if (c == '"' || c == '\'') {
                m_quote = c;
                continue;
            }
            if (c != '>') {
                continue;
            }
            m_inTag = false;
            // The character after '<' tells the kind of tag. For "<>" there is none, and '>'
            // stands in for it so that the tag is ignored below.
            const char second = i > m_tagStart + 1 ? m_buffer[m_tagStart + 1] : '>';
            bool complete = false;
            if (second == '/') {
                if (m_depth > 0) {
                    // Decrements first, then compares. Close tags are matched by depth alone, and
                    // their names are not compared.
                    complete = --m_depth == 0;
                }
            } else if (second == '?' || second == '!' || second == '>') {
                // Declarations and comments are no elements of the link.
            } else if (m_buffer[i - 1] == '/') {
                // A bodiless element is whole by itself at the top level; deeper down it is part
                // of its parent and leaves the depth alone.
                complete = m_depth == 0;
            } else {
                ++m_depth;
            }
            if (complete) {
                // The length includes the final '>', and no terminator follows the element, so the
                // handler must go by the length.
                handler(m_buffer.data() + start, static_cast<long>(i + 1 - start));
            }
            if (m_depth == 0) {
                start = i + 1;
            }
        }
        // Keep only the element under way.
        m_buffer.erase(0, start);
        // The erase moved the kept bytes to the front, so the offset moves with them.
        m_tagStart = m_tagStart >= start ? m_tagStart - start : 0;
        m_scanned = m_buffer.size();
        // Tested after the scan of each step, so elements completed in that step are already
        // delivered. The buffer therefore never holds more than 65535 + 4096 bytes.
        if (static_cast<long>(m_buffer.size()) >= MaxPending) {
            dropHeld();
        }
    }
}

// ---------------------------------------------------------------------------
// KRSElement

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The attributes of an open tag, from just after its name to its end.
void scanAttributes(const char* p, const char* limit, KRSElement::Repeated repeated, KRSElement& element)
{
    // Reads name="value" pairs until the tag ends or something else turns up; the pairs read
    // before that point are kept.
    for (;;) {
        while (p < limit && isBlank(*p)) {
            ++p;
        }
        if (p >= limit || *p == '>' || *p == '/') {
            return;
        }
        const char* name = p;
        while (p < limit && !isBlank(*p) && *p != '=' && *p != '>' && *p != '/') {
            ++p;
        }
        const std::string attributeName(name, static_cast<size_t>(p - name));
        while (p < limit && isBlank(*p)) {
            ++p;
        }
        if (p >= limit || *p != '=') {
            return;
        }
        ++p;
        while (p < limit && isBlank(*p)) {
            ++p;
        }
        if (p >= limit || (*p != '"' && *p != '\'')) {
            return;
        }
        const char quote = *p++;
        const char* value = p;
        while (p < limit && *p != quote) {
            ++p;
        }
        // The value has no closing quote, so this attribute is not stored.
        if (p >= limit) {
            return;
        }
        const auto same = std::find_if(element.attributes.begin(), element.attributes.end(),
                                       [&](const auto& entry) { return entry.first == attributeName; });
        // For A="1" B="2" A="3", First keeps A as 1, while Last makes it 3 and leaves it ahead of
        // B.
        if (same == element.attributes.end() || repeated == KRSElement::Repeated::Last) {
            FMStr<char> decoded;
            FEncXml<char>::addDecoded(decoded, value, static_cast<long>(p - value));
            std::string text(decoded.c_str(), static_cast<size_t>(decoded.length()));
            if (same != element.attributes.end()) {
                same->second = std::move(text);
            } else {
                element.attributes.emplace_back(attributeName, std::move(text));
            }
        }
        ++p;
    }
}

// Copies a node and, by recursion, its descendants into strings, so the element does not depend on
// the document afterwards. limit must be the end of the buffer that the node's tag points into,
// since the attributes are scanned straight from that text.
void fill(const FEncXmlNode<char>& node, const char* limit, KRSElement::Repeated repeated, KRSElement& element)
{
    element.name.assign(node.m_tag.m_begin, static_cast<size_t>(node.m_tag.m_length));
    scanAttributes(node.m_tag.m_begin + node.m_tag.m_length, limit, repeated, element);
    for (const auto& child : node.m_children) {
        if (child.m_tag.isNull()) {
            continue;
        }
        KRSElement inner;
        fill(child, limit, repeated, inner);
        element.children.push_back(std::move(inner));
    }
}

const std::string& emptyValue()
{
    // Static, because attribute returns a reference that has to outlive the call.
    static const std::string empty;
    return empty;
}

}  // namespace

// The reference holds until the attributes change, for instance by another load. A missing
// attribute and an empty one look alike here; has tells them apart.
const std::string& KRSElement::attribute(const char* attributeName) const
{
    for (const auto& entry : attributes) {
        if (entry.first == attributeName) {
            return entry.second;
        }
    }
    return emptyValue();
}

bool KRSElement::has(const char* attributeName) const
{
    return std::any_of(attributes.begin(), attributes.end(), [&](const auto& entry) { return entry.first == attributeName; });
}

uint32_t KRSElement::number(const char* attributeName) const
{
    const std::string& value = attribute(attributeName);
    return KRSReadNumber(value.data(), static_cast<long>(value.size()));
}

// Clears the old content first, so a failed load does not leave values of the element before.
bool KRSElement::load(const char* text, long length, Repeated repeated)
{
    name.clear();
    attributes.clear();
    children.clear();
    FEncXmlDocument<char> document;
    long end = 0;
    if (!document.loadXml(text, length, end) || !document.m_root || document.m_root->m_tag.isNull()) {
        return false;
    }
    // The nodes point into the document's own text and not into the caller's, so the limit is
    // taken from there.
    const char* base = document.m_text->buffer();
    fill(*document.m_root, base + document.m_text->length(), repeated, *this);
    return !name.empty();
}

}  // namespace FSpace
