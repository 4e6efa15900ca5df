#pragma once

#include <cstddef>
#include <type_traits>

#include "FType.h"
#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeString.h"

namespace FSpace {

// The system's XML dialect: a small non-validating reader whose node tree
// points into one copy of the parsed text, and a writer that appends markup
// to a builder. T is char (one byte a character) or wchar_t.

template <typename T>
class FEncXmlNode;

// A run of characters inside a document's text; owns nothing and is valid as
// long as that text is. A parsed empty name or value has a non-null pointer
// and length 0; only a fragment that was never set has a null pointer.
template <typename T>
class FEncXmlFragment {
public:
    FEncXmlFragment() noexcept = default;
    FEncXmlFragment(const T* begin, long length) noexcept : m_begin(begin), m_length(length) {}

    // Same length, and the same pointer or the same characters (exact, case counts).
    bool operator==(const FEncXmlFragment& other) const noexcept;
    // The C string has exactly m_length characters, all matching; null is "".
    bool operator==(const T* text) const noexcept;

    bool isNull() const noexcept { return m_begin == nullptr; }

    // Parsing makes many of these: they come from a per-thread pool.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size) noexcept;

    const T* m_begin = nullptr;
    long m_length = 0;
};

class FEncXmlArena;

// One element: tag, child elements, raw character-data pieces and raw
// attribute values. Copies are deep but their fragments still point into
// the document's text, which the holder of a copy must keep alive.
//
// A parsed tree keeps its nodes, child lists and text lists in one arena
// that the node the parse started on owns: the lists and attribute maps of
// a parsed tree are read, never changed through their own members
// (assigning, clearing or parsing a node is fine). A copy, and a move out
// of a tree, are plain heap nodes.
template <typename T>
class FEncXmlNode {
public:
    using Fragment = FEncXmlFragment<T>;
    using Attributes = FMap<Fragment, Fragment>;

    // Text from the network is parsed recursively; deeper nesting fails the parse.
    static constexpr long MaxDepth = 256;

    FEncXmlNode() noexcept = default;
    // Parses text; on failure the node is left cleared (null tag).
    FEncXmlNode(const T* text, long length);
    // As above; end receives the index of the element's final '>'.
    FEncXmlNode(const char* text, long length, long& end) requires std::is_same_v<T, char>;
    FEncXmlNode(const FEncXmlNode& other);
    FEncXmlNode(FEncXmlNode&& other) noexcept;
    FEncXmlNode& operator=(const FEncXmlNode& other);
    FEncXmlNode& operator=(FEncXmlNode&& other) noexcept;
    ~FEncXmlNode();

    // Fills this node from the element that starts at text[0], in place of
    // its earlier children and texts. A text that does not start with '<'
    // gives true and leaves the node as it was.
    bool parseXML(const T* text, long length, long& end, bool& selfClosing);

    // Deep copies of the direct children whose tag equals name (null is "").
    FList<FEncXmlNode> getElementsByTagName(const T* name) const;
    // A new copy of the tag, ending at an embedded NUL; empty without a tag.
    FMStr<T> TagName() const;

    // Back to the state of a new node.
    void clear() noexcept;

    // Parsing makes many of these: they come from a per-thread pool.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size) noexcept;

    Fragment m_tag;
    FList<FEncXmlNode> m_children;
    // Null until the first piece; owned by the node.
    FList<Fragment>* m_texts = nullptr;
    Attributes m_attributes;

    // Bytes the arena of this parsed tree holds; 0 for a node without one.
    size_t arenaBytes() const noexcept;

private:
    struct Parse;
    bool parseElement(Parse& parse, const T* text, long length, long& end, bool& selfClosing, long depth);
    void addText(Parse& parse, const Fragment& piece);
    bool readTag(const T* text, long& end, bool& selfClosing);
    // Lets go of the children and texts, wherever they live.
    void releaseLists() noexcept;
    static FList<Fragment>* copyTexts(const FList<Fragment>& texts);
    static void dropTexts(FList<Fragment>* texts) noexcept;

    // Where this node's lists live: null for the heap, else the arena of
    // the tree it belongs to, which the node the parse started on owns.
    FEncXmlArena* m_pArena = nullptr;
    bool m_bOwnsArena = false;
};

// Owns the text that its tree points into; a successful load replaces both,
// a failed one keeps the previous content.
template <typename T>
class FEncXmlDocument {
public:
    // Copies and parses a NUL-terminated text; null or empty fails.
    bool loadXml(const T* text);
    // Parses the first length bytes, skipping a leading UTF-8 byte-order
    // mark; end receives the index of the root's final '>' counted from
    // the first parsed byte.
    bool loadXml(const char* text, long length, long& end) requires std::is_same_v<T, char>;

    FRef<FMStr<T>> m_text;
    FRef<FEncXmlNode<T>> m_root;
};

// Stateless tag scanning, entity decoding and markup writing.
template <typename T>
class FEncXml {
public:
    using Fragment = FEncXmlFragment<T>;
    using Attributes = FMap<Fragment, Fragment>;

    // Reads the tag that starts at the first '<' of text. Quotes do not hide
    // a '>'. A repeated attribute name replaces the earlier value in place.
    static bool decodeNextTag(const T* text, Fragment& name, Attributes& attributes, long& end, bool& selfClosing);

    // Appends at most length characters of text with the five named
    // entities and numeric references decoded; stops at a NUL.
    static void addDecoded(FMStr<T>& out, const T* text, long length);

    // '<' name, each attribute with a non-empty name and value as
    // name="encoded value", '>'. attributes may be null.
    static void addOpenTag(FMStr<T>& out, const T* name, const FMap<const T*, const T*>* attributes);
    static void addCloseTag(FMStr<T>& out, const T* name);
    // Empty-element tag with at most one attribute: <name k="v" />.
    static void addTag(FMStr<char>& out, const char* name, const char* attributeName, const char* attributeValue)
        requires std::is_same_v<T, char>;
    // Empty-element tag with the attributes as addOpenTag writes them:
    // <name k="v" />. attributes may be null.
    static void addTag(FMStr<char>& out, const char* name, const FMap<const char*, const char*>* attributes)
        requires std::is_same_v<T, char>;
    // Escapes '"', '&', '<' and '>'; a negative length runs to the NUL.
    static void addEncoded(FMStr<T>& out, const T* text, long length);
};

extern template class FEncXmlFragment<char>;
extern template class FEncXmlFragment<wchar_t>;
extern template class FEncXmlNode<char>;
extern template class FEncXmlNode<wchar_t>;
extern template class FEncXmlDocument<char>;
extern template class FEncXmlDocument<wchar_t>;
extern template class FEncXml<char>;
extern template class FEncXml<wchar_t>;

}  // namespace FSpace
