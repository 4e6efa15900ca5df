/*
 * Turns an XML settings file into a tree of nodes and answers typed lookups on it. loadFromFile
 * collects the bytes and hands them to loadFromBytes, which widens and parses them and replaces
 * m_root and m_document only once the parse has succeeded. The lookups then scan the direct
 * children of m_root by tag. The boolean and integer ones build on getString and share its
 * first-match rule, while the list and map ones go through forEachChild and visit every match.
 */
#include "FXmlConfigFile.h"

#include <algorithm>
#include <vector>

#include "FSysFile.h"

namespace FSpace {

namespace {

[[noreturn]] void readFailed(FIOGCharFile& file)
{
    // The file is closed before the exception leaves, and since this function does not return, its
    // callers need no return of their own after it.
    file.close();
    throw FException("Reading settings.xml failed");
}

FGStr<wchar_t> decodedText(const FEncXmlNode<wchar_t>& node)
{
    FMStr<wchar_t> decoded;
    // An element's text may come in several fragments, which are decoded in order into one string.
    // A node without fragments gives an empty string.
    if (node.m_texts) {
        for (const FEncXmlFragment<wchar_t>& piece : *node.m_texts) {
            FEncXml<wchar_t>::addDecoded(decoded, piece.m_begin, piece.m_length);
        }
    }
    return FGStr<wchar_t>(FStrToken<wchar_t>(decoded));
}

FGStr<wchar_t> decodedAttribute(const FEncXmlNode<wchar_t>& node, const wchar_t* name)
{
    for (const auto& attribute : node.m_attributes) {
        // The first attribute with the name wins. A missing attribute and an empty one look the
        // same to the caller.
        if (attribute.key == name) {
            FMStr<wchar_t> decoded;
            FEncXml<wchar_t>::addDecoded(decoded, attribute.value.m_begin, attribute.value.m_length);
            return FGStr<wchar_t>(FStrToken<wchar_t>(decoded));
        }
    }
    return FGStr<wchar_t>();
}

// Calls body for every direct child of root named name; false when there
// is no root or no such child.
template <class Body>
bool forEachChild(const FRef<FEncXmlNode<wchar_t>>& root, const wchar_t* name, Body&& body)
{
    if (root.isNull()) {
        return false;
    }
    bool found = false;
    for (const FEncXmlNode<wchar_t>& child : root->m_children) {
        if (child.m_tag == name) {
            // Set before body runs, so a child that body skips still counts: getStringList returns
            // true for a key whose only element is empty.
            found = true;
            body(child);
        }
    }
    return found;
}

}  // namespace

int FXmlConfigFile::loadFromFile(const wchar_t* path)
{
    FIOGCharFile file;
    const int opened = file.open(path, FIOGCharFile::ModeRead);
    if (opened != 0) {
        return opened;
    }

    // A file that cannot be sized (a pipe, say) is not read at all.
    const long long start = file.Position();
    if (start < 0 || file.moveEnd() != 0) {
        readFailed(file);
    }
    const long long size = file.Position();
    // Besides checking the size, this moves back to the start; without it the reads below would
    // begin at the end of the file.
    if (size < 0 || file.moveTo(start) != 0) {
        readFailed(file);
    }

    // The buffer grows with the bytes that actually arrive: some files
    // report a size they do not hold (a folder reports the largest offset).
    constexpr long long Chunk = 64 * 1024;
    std::vector<char> bytes;
    long long got = 0;
    while (got < size) {
        // The cast to long cannot overflow because a piece is at most 65536 bytes. A file of
        // 150000 bytes is asked for as 65536, 65536 and 18928.
        const long want = static_cast<long>(std::min(size - got, Chunk));
        bytes.resize(static_cast<size_t>(got + want));
        long count = 0;
        if (file.read(bytes.data() + got, want, count) != 0) {
            readFailed(file);
        }
        // Running out of bytes before the reported size is not an error; what has arrived so far
        // is parsed.
        if (count <= 0) {
            break;
        }
        got += count;
    }
    // Cuts off the part of the last piece that was reserved but not filled.
    bytes.resize(static_cast<size_t>(got));
    file.close();
    return loadFromBytes(bytes.data(), bytes.size());
}

int FXmlConfigFile::loadFromBytes(const char* bytes, size_t size)
{
    // One character per byte, zero-extended; the text ends at the first NUL.
    std::vector<wchar_t> text;
    text.reserve(size + 1);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == 0) {
            break;
        }
        // The step through unsigned char prevents sign extension: byte 0xE9 becomes character 0xE9
        // and not a negative value.
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i])));
    }
    text.push_back(0);

    FEncXmlDocument<wchar_t> document;
    if (!document.loadXml(text.data())) {
        return ParseFailed;
    }
    // The old root is let go before the old document, matching the order in which the two members
    // are destroyed.
    m_root = document.m_root;
    m_document = document;
    return 0;
}

bool FXmlConfigFile::getString(const wchar_t* key, FGStr<wchar_t>& value) const
{
    if (m_root.isNull()) {
        return false;
    }
    // The first child with the tag wins; the others are not looked at.
    for (const FEncXmlNode<wchar_t>& child : m_root->m_children) {
        if (!(child.m_tag == key)) {
            continue;
        }
        value = decodedText(child);
        return true;
    }
    return false;
}

bool FXmlConfigFile::getBool(const wchar_t* key, bool defaultValue) const
{
    FGStr<wchar_t> value;
    if (!getString(key, value) || value.isEmpty()) {
        return defaultValue;
    }
    if (value == L"1") {
        return true;
    }
    // Lowers ASCII letters in the local string, so "TRUE" and "On" match below while the loaded
    // tree keeps its spelling.
    for (wchar_t* p = value.str(); *p != 0; ++p) {
        if (*p >= L'A' && *p <= L'Z') {
            *p = static_cast<wchar_t>(*p - L'A' + L'a');
        }
    }
    return value == L"true" || value == L"on";
}

unsigned int FXmlConfigFile::readNumber(const wchar_t* text)
{
    if (text == nullptr) {
        return 0;
    }
    const bool negative = *text == L'-';
    if (negative) {
        ++text;
    }
    unsigned int value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        // Unsigned arithmetic wraps modulo 2^32: "4294967297" gives 1, "12ab" stops at 12, and
        // "-5" ends as 4294967291.
        value = value * 10u + static_cast<unsigned int>(*text - L'0');
    }
    return negative ? 0u - value : value;
}

unsigned int FXmlConfigFile::getInteger(const wchar_t* key, unsigned int defaultValue) const
{
    FGStr<wchar_t> value;
    if (!getString(key, value) || value.isEmpty()) {
        return defaultValue;
    }
    return readNumber(value.c_str());
}

bool FXmlConfigFile::getStringList(const wchar_t* key, FList<FGStr<wchar_t>>& list) const
{
    return forEachChild(m_root, key, [&](const FEncXmlNode<wchar_t>& child) {
        FGStr<wchar_t> text = decodedText(child);
        if (!text.isEmpty()) {
            list.add(text);
        }
    });
}

bool FXmlConfigFile::getIntegerMap(const wchar_t* element, const wchar_t* keyAttribute, const wchar_t* valueAttribute,
                                   FMap<FGStr<wchar_t>, unsigned int>& map) const
{
    return forEachChild(m_root, element, [&](const FEncXmlNode<wchar_t>& child) {
        const FGStr<wchar_t> key = decodedAttribute(child, keyAttribute);
        if (key.isEmpty()) {
            // Leaves only the lambda, so the scan goes on with the next child.
            return;
        }
        const FGStr<wchar_t> value = decodedAttribute(child, valueAttribute);
        map.add(key, value.isEmpty() ? 0u : readNumber(value.c_str()));
    });
}

}  // namespace FSpace
