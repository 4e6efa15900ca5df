// The XML reader takes messages from the network and settings from files.
// Besides not crashing, the input must parse alike in both widths, and
// whatever parses and is written back by the writer must read back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FEncXml.h"

using namespace FSpace;

namespace {

// The trap ends the process in every build, where an assert would vanish under NDEBUG.
void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// Same shape, with every fragment at the same offset from its text.
template <typename A, typename B>
bool sameFragment(const FEncXmlFragment<A>& a, const A* baseA, const FEncXmlFragment<B>& b, const B* baseB)
{
    // A null fragment has no place in the text, so it matches only another null one and never
    // reaches the pointer subtraction.
    if (a.isNull() || b.isNull()) {
        return a.isNull() == b.isNull();
    }
    // The two sides may differ in character type, so position and length are compared, not
    // characters.
    return a.m_length == b.m_length && (a.m_begin - baseA) == (b.m_begin - baseB);
}

// Compares two trees node by node. The counts and the presence of texts are settled first, which
// lets the loops below index both sides by the counts of the first.
template <typename A, typename B>
bool sameShape(const FEncXmlNode<A>& a, const A* baseA, const FEncXmlNode<B>& b, const B* baseB)
{
    if (!sameFragment(a.m_tag, baseA, b.m_tag, baseB) || a.m_children.getCount() != b.m_children.getCount() ||
        a.m_attributes.getCount() != b.m_attributes.getCount() || (a.m_texts == nullptr) != (b.m_texts == nullptr)) {
        return false;
    }
    for (long i = 0; i < a.m_attributes.getCount(); ++i) {
        if (!sameFragment(a.m_attributes[i].key, baseA, b.m_attributes[i].key, baseB) ||
            !sameFragment(a.m_attributes[i].value, baseA, b.m_attributes[i].value, baseB)) {
            return false;
        }
    }
    if (a.m_texts) {
        if (a.m_texts->getCount() != b.m_texts->getCount()) {
            return false;
        }
        for (long i = 0; i < a.m_texts->getCount(); ++i) {
            if (!sameFragment((*a.m_texts)[i], baseA, (*b.m_texts)[i], baseB)) {
                return false;
            }
        }
    }
    for (long i = 0; i < a.m_children.getCount(); ++i) {
        if (!sameShape(a.m_children[i], baseA, b.m_children[i], baseB)) {
            return false;
        }
    }
    return true;
}

// The string is built with its length, so a NUL produced by decoding survives and writable() can
// find it.
std::string decode(const FEncXmlFragment<char>& f)
{
    FMStr<char> out;
    FEncXml<char>::addDecoded(out, f.m_begin, f.m_length);
    return std::string(out.c_str(), static_cast<size_t>(out.length()));
}

// Joins all text pieces of a node and drops where they stood among the children: for <a>x<b/>y</a>
// the result for a is "xy".
std::string textOf(const FEncXmlNode<char>& node)
{
    std::string text;
    if (node.m_texts) {
        for (const auto& piece : *node.m_texts) {
            text += decode(piece);
        }
    }
    return text;
}

// Names are written without any encoding, so only ASCII letters, digits and four punctuation marks
// pass, and an empty name is refused.
bool plainName(const FEncXmlFragment<char>& f)
{
    if (f.m_length <= 0) {
        return false;
    }
    for (long i = 0; i < f.m_length; ++i) {
        const char c = f.m_begin[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A tree that the writer can express exactly: plain names and no NUL in
// any decoded text (the writer's texts end at NUL).
bool writable(const FEncXmlNode<char>& node)
{
    if (!plainName(node.m_tag) || textOf(node).find('\0') != std::string::npos) {
        return false;
    }
    for (const auto& attribute : node.m_attributes) {
        if (!plainName(attribute.key) || decode(attribute.value).find('\0') != std::string::npos) {
            return false;
        }
    }
    // One unsuitable descendant rules out the whole tree, because write() always goes through all
    // of it.
    for (const auto& child : node.m_children) {
        if (!writable(child)) {
            return false;
        }
    }
    return true;
}

// Writes a node as open tag, joined text, children, close tag. Text that stood between or after
// children moves in front of them, which sameContent() accepts because it compares the joined text
// only.
void write(const FEncXmlNode<char>& node, FMStr<char>& out)
{
    const std::string tag(node.m_tag.m_begin, static_cast<size_t>(node.m_tag.m_length));
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(node.m_attributes.getCount()) * 2);
    FMap<const char*, const char*> attributes;
    for (const auto& attribute : node.m_attributes) {
        texts.emplace_back(attribute.key.m_begin, static_cast<size_t>(attribute.key.m_length));
        texts.push_back(decode(attribute.value));
    }
    // The map is given pointers into the strings, so it is filled only after the vector has
    // stopped growing; a reallocation could move the characters of short strings. Keys sit at even
    // indexes, each value right after its key.
    for (size_t i = 0; i < texts.size(); i += 2) {
        attributes.add(texts[i].c_str(), texts[i + 1].c_str());
    }
    FEncXml<char>::addOpenTag(out, tag.c_str(), &attributes);
    const std::string text = textOf(node);
    FEncXml<char>::addEncoded(out, text.c_str(), -1);
    for (const auto& child : node.m_children) {
        write(child, out);
    }
    FEncXml<char>::addCloseTag(out, tag.c_str());
}

// The written tree: same tags, decoded text and children; attributes the
// same except those with an empty value, which the writer leaves out.
bool sameContent(const FEncXmlNode<char>& original, const FEncXmlNode<char>& reread)
{
    if (!(original.m_tag == reread.m_tag) || textOf(original) != textOf(reread) ||
        original.m_children.getCount() != reread.m_children.getCount()) {
        return false;
    }
    // j counts the attributes matched in the reread node and stands still for empty values. With
    // a="1" b="" c="2" the reread node holds a and c, and j goes 1, 1, 2. Matching by position
    // also demands that the order is kept.
    long j = 0;
    for (const auto& attribute : original.m_attributes) {
        const std::string value = decode(attribute.value);
        if (value.empty()) {
            continue;
        }
        if (j >= reread.m_attributes.getCount() || !(reread.m_attributes[j].key == attribute.key) ||
            decode(reread.m_attributes[j].value) != value) {
            return false;
        }
        ++j;
    }
    // Catches attributes that the reread node has beyond those matched.
    if (j != reread.m_attributes.getCount()) {
        return false;
    }
    for (long i = 0; i < original.m_children.getCount(); ++i) {
        if (!sameContent(original.m_children[i], reread.m_children[i])) {
            return false;
        }
    }
    return true;
}

// Walks every reader operation over the tree.
template <typename T>
void exercise(const FEncXmlNode<T>& node)
{
    // The decoded output is only collected, never compared; the point is to run the decoder over
    // each fragment.
    FMStr<T> sink;
    FMStr<T> name = node.TagName();
    for (const auto& attribute : node.m_attributes) {
        FEncXml<T>::addDecoded(sink, attribute.value.m_begin, attribute.value.m_length);
    }
    if (node.m_texts) {
        for (const auto& piece : *node.m_texts) {
            FEncXml<T>::addDecoded(sink, piece.m_begin, piece.m_length);
        }
    }
    if (node.m_children.getCount() > 0) {
        FMStr<T> first = node.m_children[0].TagName();
        // A search for the first child's own tag must find at least that child. If the copied name
        // differs in length from the fragment, the minimum drops to 0.
        FList<FEncXmlNode<T>> found = node.getElementsByTagName(first.buffer());
        check(found.getCount() >= (first.length() == node.m_children[0].m_tag.m_length ? 1 : 0));
    }
    for (const auto& child : node.m_children) {
        exercise(child);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // This loader is given a length, so it also sees what follows a NUL. Its outcome may differ
    // from that of the C-string loaders and is not compared with theirs.
    FEncXmlDocument<char> buffered;
    long end = -1;
    if (buffered.loadXml(bytes.data(), static_cast<long>(bytes.size()), end)) {
        // A successful load must have replaced the initial -1 with an index inside the input.
        check(end >= 2 && end < static_cast<long>(bytes.size()));
        exercise(*buffered.m_root);
    }

    // The C-string loaders of both widths see the text up to its first NUL.
    FEncXmlDocument<char> narrow;
    const bool narrowOk = narrow.loadXml(bytes.c_str());
    std::wstring wideText;
    // The unsigned loop variable keeps bytes from 0x80 up positive: 0xE9 becomes 233. One wide
    // character per byte also keeps offsets equal in both widths.
    for (unsigned char c : bytes) {
        wideText.push_back(static_cast<wchar_t>(c));
    }
    FEncXmlDocument<wchar_t> wide;
    const bool wideOk = wide.loadXml(wideText.c_str());
    check(narrowOk == wideOk);
    // Both loaders have refused the text by now, so there is no tree to compare.
    if (!narrowOk) {
        return 0;
    }
    // Offsets are taken from each document's own text buffer, since the fragments point into it.
    check(sameShape(*narrow.m_root, narrow.m_text->buffer(), *wide.m_root, wide.m_text->buffer()));
    exercise(*wide.m_root);

    // Both sides are measured from the same base, so equal offsets mean equal pointers: the copied
    // node must still refer to the text of narrow, which has to outlive it.
    FEncXmlNode<char> copy(*narrow.m_root);
    check(sameShape(copy, narrow.m_text->buffer(), *narrow.m_root, narrow.m_text->buffer()));

    // The round trip is limited to trees the writer can express. For those, the written text must
    // parse without exception and give back the same content.
    if (writable(*narrow.m_root)) {
        FMStr<char> written;
        write(*narrow.m_root, written);
        FEncXmlDocument<char> reread;
        check(reread.loadXml(written.c_str()));
        check(sameContent(*narrow.m_root, *reread.m_root));
    }
    return 0;
}
