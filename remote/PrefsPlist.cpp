/*
 * Reads XML property lists into a tree of PrefsValue and writes such a tree back as text. Reader
 * moves a single cursor over the bytes: document() checks the prolog and the plist element,
 * value() recurses through dictionaries and arrays, and the tag and text helpers advance the
 * cursor or record an error. Leaf values stay as text in the tree; PrefsPlist::number() and
 * PrefsPlist::text() convert them on request where the type allows it. A caller of parse() gets a
 * tree only once the whole input has been accepted.
 */
#include "PrefsPlist.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "FUtf8.h"

namespace FSpace {

PrefsValue PrefsValue::string(std::string text)
{
    PrefsValue value;
    value.type = String;
    value.text = std::move(text);
    return value;
}

PrefsValue PrefsValue::integer(long long number)
{
    PrefsValue value;
    value.type = Integer;
    value.text = std::to_string(number);
    return value;
}

PrefsValue PrefsValue::boolean(bool flag)
{
    PrefsValue value;
    value.type = Boolean;
    // These exact words matter: writeValue() and PrefsPlist::number() compare with "true" and take
    // any other text as false.
    value.text = flag ? "true" : "false";
    return value;
}

PrefsValue PrefsValue::dictionary()
{
    PrefsValue value;
    value.type = Dict;
    return value;
}

// Linear search, first match. The result points into dict, so do not keep it across set() or
// remove(); null means the key is absent.
const PrefsValue* PrefsValue::find(const std::string& key) const
{
    for (const auto& entry : dict) {
        if (entry.key == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

// Replacing keeps the entry's place and a new key goes to the end, so a file that is read, changed
// and written keeps its order.
void PrefsValue::set(const std::string& key, PrefsValue value)
{
    for (auto& entry : dict) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    dict.push_back(PrefsEntry{key, std::move(value)});
}

// Erases the first match and leaves the order of the others; an absent key changes nothing.
void PrefsValue::remove(const std::string& key)
{
    for (auto it = dict.begin(); it != dict.end(); ++it) {
        if (it->key == key) {
            dict.erase(it);
            return;
        }
    }
}

std::string PrefsNumber::text() const
{
    if (isReal) {
        char buffer[64];
        // 17 significant digits are enough to read the same double back, at the price of texts
        // such as 0.10000000000000001 for 0.1. The longest result, with sign, point and exponent,
        // is far below 64 bytes.
        std::snprintf(buffer, sizeof(buffer), "%.17g", real);
        return buffer;
    }
    return std::to_string(integer);
}

namespace {

// A cursor over the file's bytes; every step checks what is left first.
class Reader {
public:
    // The bytes are borrowed, not copied, and need no terminating zero; they must outlive the
    // reader.
    Reader(const char* data, size_t length) : m_end(data + length), m_at(data) {}

    // Always returns false, so that callers can return it directly. Only the first reason is kept:
    // the innermost step fails first and knows the cause best, and what its callers add is
    // dropped.
    bool fail(const char* reason)
    {
        if (m_error.empty()) {
            m_error = reason;
        }
        return false;
    }
    const std::string& error() const { return m_error; }

    bool document(PrefsValue& root)
    {
        // Prolog: the declaration, a document type, comments, blanks.
        for (;;) {
            skipBlanks();
            if (startsWith("<?")) {
                if (!skipPast("?>")) {
                    return fail("unterminated declaration");
                }
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) {
                    return fail("unterminated comment");
                }
            } else if (startsWith("<!DOCTYPE")) {
                if (!skipPast(">")) {
                    return fail("unterminated document type");
                }
            } else {
                break;
            }
        }
        std::string name;
        bool empty = false;
        // When openTag() itself failed, its own reason stands; "no plist element" shows only for a
        // well-formed tag of another name.
        if (!openTag(name, empty) || name != "plist") {
            return fail("no plist element");
        }
        if (empty) {
            return fail("empty plist");
        }
        // The root value counts as depth 1.
        if (!value(root, 1)) {
            return false;
        }
        if (root.type != PrefsValue::Dict) {
            return fail("root is not a dictionary");
        }
        if (!closeTag("plist")) {
            return false;
        }
        // Only blanks and comments may follow; anything else, even a second plist element, is
        // refused.
        skipMisc();
        if (m_at != m_end) {
            return fail("bytes after the plist element");
        }
        return true;
    }

private:
    bool startsWith(const char* text) const
    {
        const size_t n = std::strlen(text);
        return static_cast<size_t>(m_end - m_at) >= n && std::memcmp(m_at, text, n) == 0;
    }
    // Moves the cursor just behind the first occurrence of text. Without one the cursor stays
    // where it was.
    bool skipPast(const char* text)
    {
        const size_t n = std::strlen(text);
        for (const char* p = m_at; static_cast<size_t>(m_end - p) >= n; ++p) {
            if (std::memcmp(p, text, n) == 0) {
                m_at = p + n;
                return true;
            }
        }
        return false;
    }
    void skipBlanks()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\r' || *m_at == '\n')) {
            ++m_at;
        }
    }
    // Blanks and comments between elements.
    void skipMisc()
    {
        for (;;) {
            skipBlanks();
            // An unterminated comment is left in place. The caller then finds a "<" with no
            // element name behind it, or leftover bytes at the end, and fails there.
            if (startsWith("<!--") && skipPast("-->")) {
                continue;
            }
            return;
        }
    }

    // "<name attributes>" or "<name/>"; the attributes are skipped.
    bool openTag(std::string& name, bool& empty)
    {
        skipMisc();
        if (m_at >= m_end || *m_at != '<') {
            return fail("element expected");
        }
        ++m_at;
        name.clear();
        while (m_at < m_end && (std::isalnum(static_cast<unsigned char>(*m_at)) != 0)) {
            name.push_back(*m_at++);
        }
        if (name.empty()) {
            return fail("element name expected");
        }
        // Quotes are followed so that a ">" inside an attribute value does not end the tag: in
        // <plist note="a>b"> the tag ends at the second ">".
        char quote = 0;
        for (; m_at < m_end; ++m_at) {
            if (quote != 0) {
                if (*m_at == quote) {
                    quote = 0;
                }
            } else if (*m_at == '"' || *m_at == '\'') {
                quote = *m_at;
            } else if (*m_at == '>') {
                // Looking one byte back stays inside the input, as "<" and at least one name
                // character have been consumed by now.
                empty = m_at[-1] == '/';
                ++m_at;
                return true;
            } else if (*m_at == '<') {
                break;
            }
        }
        return fail("unterminated tag");
    }

    bool closeTag(const char* name)
    {
        skipMisc();
        const std::string wanted = std::string("</") + name;
        if (!startsWith(wanted.c_str())) {
            return fail("closing tag expected");
        }
        // Only the prefix has matched so far. With "dict" wanted, "</dict >" passes, while
        // "</dictionary>" stops at the "i" in the check below.
        m_at += wanted.size();
        skipBlanks();
        if (m_at >= m_end || *m_at != '>') {
            return fail("unterminated closing tag");
        }
        ++m_at;
        return true;
    }

    // Character data up to the next "<", entities decoded.
    bool characters(std::string& out)
    {
        out.clear();
        while (m_at < m_end && *m_at != '<') {
            if (*m_at != '&') {
                out.push_back(*m_at++);
                continue;
            }
            // The search for ";" covers 12 bytes from the "&", which is just enough for the
            // longest form accepted below: "&#x", eight digits and ";". A stray "&" thus fails at
            // once instead of scanning the rest of the file.
            const char* semicolon = static_cast<const char*>(std::memchr(m_at, ';', static_cast<size_t>(std::min<ptrdiff_t>(m_end - m_at, 12))));
            if (semicolon == nullptr) {
                return fail("bad entity");
            }
            const std::string entity(m_at + 1, semicolon);
            m_at = semicolon + 1;
            if (entity == "lt") {
                out.push_back('<');
            } else if (entity == "gt") {
                out.push_back('>');
            } else if (entity == "amp") {
                out.push_back('&');
            } else if (entity == "quot") {
                out.push_back('"');
            } else if (entity == "apos") {
                out.push_back('\'');
            } else if (entity.size() > 1 && entity[0] == '#') {
                const bool hex = entity[1] == 'x';
                const std::string digits = entity.substr(hex ? 2 : 1);
                // Eight digits, even hexadecimal ones, fit 32 bits, so strtoul cannot overflow
                // before the range check.
                if (digits.empty() || digits.size() > 8) {
                    return fail("bad character reference");
                }
                char* stop = nullptr;
                const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
                // Anything left after the digits is refused, and so is code 0. Example: "&#x41;"
                // gives 65, "A", while "&#4g;" stops at the "g" and fails.
                if (*stop != '\0' || code == 0 || code > 0x10FFFF) {
                    return fail("bad character reference");
                }
                appendUtf8(out, static_cast<uint32_t>(code));
            } else {
                return fail("unknown entity");
            }
        }
        return true;
    }

    // The text of a leaf element up to its closing tag.
    bool leaf(const std::string& name, bool empty, std::string& text)
    {
        text.clear();
        if (empty) {
            return true;
        }
        // Blanks around the text are kept, since they belong to a string; value() strips them for
        // numbers and data.
        return characters(text) && closeTag(name.c_str());
    }

    // Reads one element and everything inside it into out, calling itself for dictionary values
    // and array items. On false, out may be partly filled, which is why parse() works on a tree of
    // its own.
    bool value(PrefsValue& out, int depth)
    {
        // Each level of nesting is a level of recursion here, so this limit also bounds the stack
        // a file can use.
        if (depth > PrefsPlist::MaxDepth) {
            return fail("nested too deep");
        }
        std::string name;
        bool empty = false;
        if (!openTag(name, empty)) {
            return false;
        }
        out = PrefsValue();
        if (name == "dict") {
            out.type = PrefsValue::Dict;
            if (empty) {
                return true;
            }
            // A repeated key replaces its first value, as set() does, without the
            // linear search per key that made large files quadratic to read.
            std::unordered_map<std::string, size_t> places;
            for (;;) {
                skipMisc();
                if (startsWith("</")) {
                    // Any closing tag ends the loop, but closeTag() accepts only the matching
                    // name.
                    return closeTag("dict");
                }
                std::string keyName;
                bool keyEmpty = false;
                std::string key;
                if (!openTag(keyName, keyEmpty) || keyName != "key") {
                    return fail("key expected");
                }
                if (!leaf(keyName, keyEmpty, key)) {
                    return false;
                }
                PrefsValue item;
                if (!value(item, depth + 1)) {
                    return false;
                }
                // The map holds positions, not pointers, because out.dict may move its entries as
                // it grows. A new key gets the current size, the index that push_back then fills.
                // Example: keys a, b, a give a=0 and b=1, and the third value lands in entry 0.
                // The map copies the key, so it can still be moved into the entry.
                const auto [place, added] = places.try_emplace(key, out.dict.size());
                if (added) {
                    out.dict.push_back(PrefsEntry{std::move(key), std::move(item)});
                } else {
                    out.dict[place->second].value = std::move(item);
                }
            }
        }
        if (name == "array") {
            out.type = PrefsValue::Array;
            if (empty) {
                return true;
            }
            for (;;) {
                skipMisc();
                if (startsWith("</")) {
                    return closeTag("array");
                }
                PrefsValue item;
                if (!value(item, depth + 1)) {
                    return false;
                }
                out.array.push_back(std::move(item));
            }
        }
        if (name == "true" || name == "false") {
            out.type = PrefsValue::Boolean;
            out.text = name;
            std::string ignored;
            // Even a single blank between <true> and </true> counts as text and fails.
            return leaf(name, empty, ignored) && (ignored.empty() || fail("text in a boolean"));
        }
        struct Leaf {
            const char* name;
            PrefsValue::Type type;
        };
        static const Leaf leaves[] = {{"string", PrefsValue::String}, {"integer", PrefsValue::Integer},
                                      {"real", PrefsValue::Real},     {"date", PrefsValue::Date},
                                      {"data", PrefsValue::Data}};
        for (const Leaf& l : leaves) {
            if (name == l.name) {
                out.type = l.type;
                if (!leaf(name, empty, out.text)) {
                    return false;
                }
                if (l.type == PrefsValue::Data) {
                    // Line breaks and indentation inside data carry no meaning and are dropped;
                    // the rest stays encoded text.
                    std::string compact;
                    for (char c : out.text) {
                        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                            compact.push_back(c);
                        }
                    }
                    out.text = compact;
                } else if (l.type == PrefsValue::Integer || l.type == PrefsValue::Real) {
                    // Example: " 42\n" has begin 1 and end 2, which gives "42". Text of blanks
                    // alone becomes empty and is refused.
                    size_t begin = out.text.find_first_not_of(" \t\r\n");
                    size_t end = out.text.find_last_not_of(" \t\r\n");
                    out.text = begin == std::string::npos ? std::string() : out.text.substr(begin, end - begin + 1);
                    if (out.text.empty()) {
                        return fail("empty number");
                    }
                }
                return true;
            }
        }
        return fail("unknown element");
    }

    const char* m_end;
    const char* m_at;
    std::string m_error;
};

// Quotes need no escape, because the text is written only between tags, never into an attribute.
// Reader::characters() turns these three entities back.
void escapeInto(std::string& out, const std::string& text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c); break;
        }
    }
}

// Appends one value with its line break, indented by depth tabs; nested values go one level
// deeper.
void writeValue(std::string& out, const PrefsValue& value, int depth)
{
    const std::string indent(static_cast<size_t>(depth), '\t');
    switch (value.type) {
    case PrefsValue::Dict:
        if (value.dict.empty()) {
            out += indent + "<dict/>\n";
            return;
        }
        out += indent + "<dict>\n";
        for (const auto& entry : value.dict) {
            out += indent + "\t<key>";
            escapeInto(out, entry.key);
            out += "</key>\n";
            writeValue(out, entry.value, depth + 1);
        }
        out += indent + "</dict>\n";
        return;
    case PrefsValue::Array:
        if (value.array.empty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const auto& item : value.array) {
            writeValue(out, item, depth + 1);
        }
        out += indent + "</array>\n";
        return;
    case PrefsValue::Boolean:
        out += indent + (value.text == "true" ? "<true/>\n" : "<false/>\n");
        return;
    default:
        break;
    }
    const char* name = value.type == PrefsValue::String    ? "string"
                       : value.type == PrefsValue::Integer ? "integer"
                       : value.type == PrefsValue::Real    ? "real"
                       : value.type == PrefsValue::Date    ? "date"
                                                           : "data";
    // No blanks or line breaks go between the tags and the text, as a string would get them back
    // as part of its value.
    out += indent + "<" + name + ">";
    escapeInto(out, value.text);
    out += std::string("</") + name + ">\n";
}

}  // namespace

bool PrefsPlist::parse(const char* data, size_t length, PrefsValue& root, std::string& error)
{
    Reader reader(data, length);
    // Parsed into a local tree first, so a failure leaves the caller's root unchanged. The error
    // text is set only on failure.
    PrefsValue parsed;
    if (!reader.document(parsed)) {
        error = reader.error();
        return false;
    }
    root = std::move(parsed);
    return true;
}

// The tree is written as it stands, whatever the root's type, but parse() reads back only a
// dictionary root.
std::string PrefsPlist::write(const PrefsValue& root)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    writeValue(out, root, 0);
    out += "</plist>\n";
    return out;
}

// Gives none for dictionaries, arrays, dates and data. The isReal flag tells which of the two
// number fields holds the value.
std::optional<PrefsNumber> PrefsPlist::number(const PrefsValue& value)
{
    PrefsNumber n;
    switch (value.type) {
    case PrefsValue::Boolean:
        n.isBoolean = true;
        n.integer = value.text == "true" ? 1 : 0;
        return n;
    case PrefsValue::Integer: {
        // Negative numbers as signed, larger positive ones as unsigned bits.
        errno = 0;
        // Base 0 lets the prefix choose: "0x1F" is 31 and "010" is octal 8. An unsigned value
        // above the signed range keeps its bits, so 18446744073709551615 reads as -1.
        char* stop = nullptr;
        if (!value.text.empty() && value.text[0] == '-') {
            n.integer = std::strtoll(value.text.c_str(), &stop, 0);
        } else {
            n.integer = static_cast<long long>(std::strtoull(value.text.c_str(), &stop, 0));
        }
        return n;
    }
    case PrefsValue::Real:
        n.isReal = true;
        n.real = std::strtod(value.text.c_str(), nullptr);
        return n;
    case PrefsValue::String: {
        // The leading decimal number of the text, 0 without one.
        const char* p = value.text.c_str();
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            ++p;
        }
        // Finds the end of the number by hand. Only the piece from p to q reaches strtod, which
        // would otherwise also take exponents and hexadecimal: "1e5" gives 1 and "0x10" gives 0. A
        // sign or point without a digit gives 0.
        const char* q = p;
        if (*q == '+' || *q == '-') {
            ++q;
        }
        bool digits = false;
        while (*q >= '0' && *q <= '9') {
            ++q;
            digits = true;
        }
        if (*q == '.') {
            ++q;
            while (*q >= '0' && *q <= '9') {
                ++q;
                digits = true;
            }
        }
        const double parsed = digits ? std::strtod(std::string(p, q).c_str(), nullptr) : 0.0;
        // Range first: converting a double out of range is undefined.
        if (parsed > -9.2e18 && parsed < 9.2e18 && parsed == static_cast<double>(static_cast<long long>(parsed))) {
            n.integer = static_cast<long long>(parsed);
        } else {
            n.isReal = true;
            n.real = parsed;
        }
        return n;
    }
    default:
        return std::nullopt;
    }
}

// Strings come back unchanged; the rest goes through number(), so a boolean reads "1" or "0" and
// an integer is rewritten in decimal, "0x10" as "16". Types without a number give none.
std::optional<std::string> PrefsPlist::text(const PrefsValue& value)
{
    if (value.type == PrefsValue::String) {
        return value.text;
    }
    if (std::optional<PrefsNumber> n = number(value)) {
        return n->text();
    }
    return std::nullopt;
}

}  // namespace FSpace
