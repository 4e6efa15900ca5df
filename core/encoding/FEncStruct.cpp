#include "FEncStruct.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <type_traits>
#include <vector>

namespace FSpace {

namespace {

// A whole document's length: the C library's scan is many times faster on
// texts of this size than a loop over the units.
template <class T>
long documentLength(const T* text) noexcept
{
    if constexpr (std::is_same_v<T, char>) {
        return text ? static_cast<long>(std::strlen(text)) : 0;
    } else {
        return text ? static_cast<long>(std::wcslen(text)) : 0;
    }
}

// Names are narrow; the wide text widens them byte by byte.
template <class T>
void appendName(FMStr<T>& out, const char* name)
{
    if constexpr (std::is_same_v<T, char>) {
        out.append(name, static_cast<long>(std::strlen(name)));
    } else {
        out.appendValueOf(name);
    }
}

template <class T>
void appendOpenTag(FMStr<T>& out, const char* name)
{
    const T open = T('<');
    const T close = T('>');
    out.append(&open, 1);
    appendName(out, name);
    out.append(&close, 1);
}

template <class T>
void appendCloseTag(FMStr<T>& out, const char* name)
{
    const T open[2] = {T('<'), T('/')};
    const T close = T('>');
    out.append(open, 2);
    appendName(out, name);
    out.append(&close, 1);
}

// Text of another width, converted unit by unit, then escaped.
template <class T, class S>
void appendEncoded(FMStr<T>& out, const S* text)
{
    if (!text || !*text) {
        return;
    }
    if constexpr (std::is_same_v<T, S>) {
        FEncXml<T>::addEncoded(out, text, -1);
    } else {
        FMStr<T> converted;
        converted.appendValueOf(text);
        FEncXml<T>::addEncoded(out, converted.c_str(), converted.length());
    }
}

// The element's tag equals a narrow name (widened in the wide variant).
template <class T>
bool tagIs(const FEncXmlFragment<T>& tag, const char* name, long nameLength)
{
    if (tag.isNull() || tag.m_length != nameLength) {
        return false;
    }
    for (long i = 0; i < nameLength; ++i) {
        if (tag.m_begin[i] != T(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// The element's character data: its pieces concatenated and decoded. A
// single piece without references is used where it lies; it ends at the
// '<' that follows it, so number parsing stops there too.
template <class T>
class ElementText {
public:
    explicit ElementText(const FEncXmlNode<T>& node)
    {
        if (!node.m_texts || node.m_texts->getCount() == 0) {
            return;
        }
        const FEncXmlFragment<T>& first = (*node.m_texts)[0];
        if (node.m_texts->getCount() == 1 && !hasReference(first)) {
            m_pText = first.m_begin;
            m_iLength = first.m_length;
            return;
        }
        // Decoding never lengthens a text: one block holds the result.
        long total = 0;
        for (const FEncXmlFragment<T>& piece : *node.m_texts) {
            total += piece.m_length > 0 ? piece.m_length : 0;
        }
        m_decoded = FMStr<T>(total + 2);
        for (const FEncXmlFragment<T>& piece : *node.m_texts) {
            FEncXml<T>::addDecoded(m_decoded, piece.m_begin, piece.m_length);
        }
        m_pText = m_decoded.c_str();
        m_iLength = m_decoded.length();
    }

    // Not terminated when read in place; parsers stop at the first
    // character that does not fit, and '<' never does.
    const T* data() const noexcept { return m_pText; }
    long length() const noexcept { return m_iLength; }
    FStrToken<T> token() const noexcept { return FStrToken<T>(m_pText, m_iLength); }
    // The text up to its first zero unit, as a terminated copy would end.
    FStrToken<T> untilZero() const noexcept
    {
        long n = 0;
        while (n < m_iLength && m_pText[n] != 0) {
            ++n;
        }
        return FStrToken<T>(m_pText, n);
    }
    // A terminated copy for parsers that read to the terminator.
    FMStr<T> terminated() const
    {
        FMStr<T> copy;
        copy.append(m_pText, m_iLength);
        return copy;
    }

private:
    static bool hasReference(const FEncXmlFragment<T>& piece)
    {
        for (long i = 0; i < piece.m_length; ++i) {
            if (piece.m_begin[i] == T('&')) {
                return true;
            }
        }
        return false;
    }

    static constexpr T kEmpty[1] = {0};
    const T* m_pText = kEmpty;
    long m_iLength = 0;
    FMStr<T> m_decoded;
};

// Narrow text widened unit by unit (zero-extended), as the wide string's
// own conversion does, without a terminated copy first; empty text leaves
// the string without a buffer, as that conversion does.
FGStr<wchar_t> widened(FStrToken<char> text)
{
    FGStr<wchar_t> out;
    const long n = text.length();
    if (n <= 0) {
        return out;
    }
    auto* buffer = new wchar_t[static_cast<size_t>(n) + 1];
    for (long i = 0; i < n; ++i) {
        buffer[i] = static_cast<wchar_t>(static_cast<unsigned char>(text.data()[i]));
    }
    buffer[n] = 0;
    out.attach(buffer);
    return out;
}

// Digits (after one optional "-") of a text made only of digits, "-" and
// "." give a nonzero 32-bit number; any other text is true only when it is
// "true" in any letter case.
template <class T>
bool readBool(const T* text, long length)
{
    bool numeric = true;
    for (long i = 0; i < length; ++i) {
        const T c = text[i];
        if (!((c >= T('0') && c <= T('9')) || c == T('-') || c == T('.'))) {
            numeric = false;
            break;
        }
    }
    if (numeric) {
        return detail::parseDecimal<int>(text) != 0;
    }
    static const char word[] = "true";
    if (length != 4) {
        return false;
    }
    for (long i = 0; i < 4; ++i) {
        T c = text[i];
        if (c >= T('A') && c <= T('Z')) {
            c = T(c - T('A') + T('a'));
        }
        if (c != T(word[i])) {
            return false;
        }
    }
    return true;
}

// Finds the member a child element belongs to, for records where trying
// every member against every child would cost too much.
template <class T>
class MemberIndex {
public:
    // False when two members share a name (then every one of them must see
    // the element, which the plain search does).
    bool build(const TFStructuralBase<char>& record)
    {
        const uint32_t count = record.MemberCount();
        size_t size = 16;
        while (size < static_cast<size_t>(count) * 2) {
            size *= 2;
        }
        m_slots.assign(size, kFree);
        m_mask = size - 1;
        m_pRecord = &record;
        for (uint32_t i = 0; i < count; ++i) {
            const char* name = record.Member(i).Name().c_str();
            const long length = static_cast<long>(std::strlen(name));
            size_t slot = hash(name, length) & m_mask;
            while (m_slots[slot] != kFree) {
                const char* other = record.Member(m_slots[slot]).Name().c_str();
                if (std::strcmp(other, name) == 0) {
                    return false;
                }
                slot = (slot + 1) & m_mask;
            }
            m_slots[slot] = i;
        }
        return true;
    }

    // The member named like the tag, or -1.
    long find(const FEncXmlFragment<T>& tag) const
    {
        if (tag.isNull()) {
            return -1;
        }
        for (size_t slot = hash(tag.m_begin, tag.m_length) & m_mask; m_slots[slot] != kFree;
             slot = (slot + 1) & m_mask) {
            const char* name = m_pRecord->Member(m_slots[slot]).Name().c_str();
            if (tagIs(tag, name, static_cast<long>(std::strlen(name)))) {
                return static_cast<long>(m_slots[slot]);
            }
        }
        return -1;
    }

private:
    static constexpr uint32_t kFree = 0xFFFFFFFFu;

    // FNV-1a over the units; a name's bytes hash like the same units of a tag.
    template <class C>
    static size_t hash(const C* text, long length)
    {
        uint64_t h = 14695981039346656037ull;
        for (long i = 0; i < length; ++i) {
            h = (h ^ static_cast<uint32_t>(static_cast<std::make_unsigned_t<C>>(text[i]))) * 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }

    std::vector<uint32_t> m_slots;
    size_t m_mask = 0;
    const TFStructuralBase<char>* m_pRecord = nullptr;
};

// A value's element text that is written by its own rule; numbers go
// straight into the output, so no temporary text is built for them.
template <class T, class N>
void writeNumber(FMStr<T>& out, const char* name, N number, bool omitEmpty)
{
    if (omitEmpty && number == N(0)) {
        return;
    }
    appendOpenTag(out, name);
    if constexpr (std::is_floating_point_v<N>) {
        out.appendValueOf(static_cast<double>(number), omitEmpty);
    } else {
        out.appendValueOf(number, 0, omitEmpty);
    }
    appendCloseTag(out, name);
}

template <class T, class S>
void writeText(FMStr<T>& out, const char* name, const S* text, bool omitEmpty)
{
    if (omitEmpty && (!text || !*text)) {
        return;
    }
    appendOpenTag(out, name);
    appendEncoded(out, text);
    appendCloseTag(out, name);
}

}  // namespace

template <class T>
bool FEncXmlTools<T>::serializeStructure(const TFStructuralBase<char>& record, FMStr<T>& out, bool omitEmpty)
{
    if (record.MemberCount() == 0) {
        return false;
    }
    appendOpenTag(out, record.Name().c_str());
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        serializeValue(record.Member(i), out, omitEmpty, false);
    }
    appendCloseTag(out, record.Name().c_str());
    return true;
}

template <class T>
bool FEncXmlTools<T>::serializeValue(const TFValueBase<FTypeId>& value, FMStr<T>& out, bool omitEmpty,
                                     bool asArrayItem)
{
    const void* p = value.Payload();
    const FTypeId type = value.Type();
    // An item is named by its type; a type without an item name keeps the
    // value's own name.
    auto nameFor = [&](const char* itemName) { return asArrayItem ? itemName : value.Name().c_str(); };

    if (type == FTypeChar || type == FTypeWChar) {
        throw FInvalidOperationException();
    }
    if (type == FTypeStructure) {
        if (const TFStructuralBase<char>* record = value.Record()) {
            serializeStructure(*record, out, omitEmpty);
        }
        return true;
    }
    if (FTypeIsArray(type) && FValueArrayBase::ArrayItemCount(value) > 0) {
        const unsigned int count = FValueArrayBase::ArrayItemCount(value);
        appendOpenTag(out, value.Name().c_str());
        for (unsigned int i = 0; i < count; ++i) {
            serializeValue(*FValueArrayBase::ArrayItem(value, i), out, omitEmpty, true);
        }
        appendCloseTag(out, value.Name().c_str());
        return true;
    }
    if (p) {
        switch (type) {
        case FTypeBool:
            writeText(out, nameFor("bool"), *static_cast<const bool*>(p) ? "true" : "false", false);
            return true;
        case FTypeUChar: writeNumber(out, nameFor("int"), *static_cast<const unsigned char*>(p), omitEmpty); return true;
        case FTypeSChar: writeNumber(out, nameFor("int"), *static_cast<const signed char*>(p), omitEmpty); return true;
        case FTypeUShort: writeNumber(out, nameFor("int"), *static_cast<const unsigned short*>(p), omitEmpty); return true;
        case FTypeShort: writeNumber(out, nameFor("int"), *static_cast<const short*>(p), omitEmpty); return true;
        case FTypeUInt: writeNumber(out, nameFor("int"), *static_cast<const unsigned int*>(p), omitEmpty); return true;
        case FTypeInt: writeNumber(out, nameFor("int"), *static_cast<const int*>(p), omitEmpty); return true;
        case FTypeUInt64:
            writeNumber(out, nameFor("int"), *static_cast<const unsigned long long*>(p), omitEmpty);
            return true;
        case FTypeInt64: writeNumber(out, nameFor("int"), *static_cast<const long long*>(p), omitEmpty); return true;
        case FTypeFloat: writeNumber(out, nameFor("float"), *static_cast<const float*>(p), omitEmpty); return true;
        case FTypeDouble: writeNumber(out, nameFor("double"), *static_cast<const double*>(p), omitEmpty); return true;
        case FTypeCString:
            writeText(out, nameFor("string"), *static_cast<const char* const*>(p), omitEmpty);
            return true;
        case FTypeWCString:
            writeText(out, nameFor("string"), *static_cast<const wchar_t* const*>(p), omitEmpty);
            return true;
        case FTypeString:
            writeText(out, nameFor("string"), static_cast<const FGStr<char>*>(p)->str(), omitEmpty);
            return true;
        case FTypeWString:
            writeText(out, nameFor("string"), static_cast<const FGStr<wchar_t>*>(p)->str(), omitEmpty);
            return true;
        case FTypeTime: {
            const FMStr<char> text = static_cast<const FTime*>(p)->toCString();
            writeText(out, nameFor("time"), text.c_str(), false);
            return true;
        }
        case FTypeGUID: {
            const FGStr<char> text = static_cast<const FGUID*>(p)->toCString();
            writeText(out, nameFor("guid"), text.c_str(), false);
            return true;
        }
        default: break;
        }
    } else {
        // A value without payload has empty text, but keeps its item name.
        static const struct {
            FTypeId type;
            const char* item;
        } itemNames[] = {{FTypeBool, "bool"},     {FTypeUChar, "int"},       {FTypeSChar, "int"},
                         {FTypeUShort, "int"},    {FTypeShort, "int"},       {FTypeUInt, "int"},
                         {FTypeInt, "int"},       {FTypeUInt64, "int"},      {FTypeInt64, "int"},
                         {FTypeFloat, "float"},   {FTypeDouble, "double"},   {FTypeCString, "string"},
                         {FTypeWCString, "string"}, {FTypeString, "string"}, {FTypeWString, "string"},
                         {FTypeTime, "time"},     {FTypeGUID, "guid"}};
        for (const auto& entry : itemNames) {
            if (entry.type == type) {
                writeText(out, nameFor(entry.item), static_cast<const char*>(nullptr), omitEmpty);
                return true;
            }
        }
    }
    // Every other type (and an array without items) has empty text.
    writeText(out, value.Name().c_str(), static_cast<const char*>(nullptr), omitEmpty);
    return true;
}

template <class T>
bool FEncXmlTools<T>::deserializeStructure(TFStructuralBase<char>& record, const T* text)
{
    // The tree is read and dropped within this call, while the caller's
    // text lives: it points into that text, not into a copy of it.
    const long length = documentLength(text);
    if (length == 0) {
        return false;
    }
    const FEncXmlNode<T> root(text, length);
    if (root.m_tag.isNull()) {
        return false;
    }
    return deserializeStructure(record, root);
}

template <class T>
bool FEncXmlTools<T>::deserializeStructure(TFStructuralBase<char>& record, const FEncXmlNode<T>& node)
{
    const uint32_t count = record.MemberCount();
    const long children = node.m_children.getCount();
    MemberIndex<T> index;
    if (static_cast<uint64_t>(count) * static_cast<uint64_t>(children) > 256 && index.build(record)) {
        // Each child is looked up once; a member found twice is marked.
        const FEncXmlNode<T>* const twice = &node;
        std::vector<const FEncXmlNode<T>*> found(count, nullptr);
        for (const FEncXmlNode<T>& child : node.m_children) {
            const long member = index.find(child.m_tag);
            if (member >= 0) {
                found[static_cast<size_t>(member)] = found[static_cast<size_t>(member)] ? twice : &child;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (found[i] == twice) {
                return false;
            }
            if (found[i] && !deserializeValue(record.Member(i), *found[i])) {
                return false;
            }
        }
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        TFValueBase<FTypeId>& member = record.Member(i);
        const char* name = member.Name().c_str();
        const long nameLength = static_cast<long>(std::strlen(name));
        const FEncXmlNode<T>* found = nullptr;
        for (const FEncXmlNode<T>& child : node.m_children) {
            if (tagIs(child.m_tag, name, nameLength)) {
                if (found) {
                    return false;
                }
                found = &child;
            }
        }
        if (found && !deserializeValue(member, *found)) {
            return false;
        }
    }
    return true;
}

template <class T>
bool FEncXmlTools<T>::deserializeValue(TFValueBase<FTypeId>& value, const FEncXmlNode<T>& node)
{
    const FTypeId type = value.Type();

    if (FTypeIsArray(type)) {
        const FTypeId element = FTypeElementOf(type);
        if (element == FTypeNone) {
            throw FException("not supported...", "XMLNode2Value()", "...and won't be on the future");
        }
        if (element == FTypeStructure) {
            // A blank item tells the item record's name (its class name); it
            // becomes the first item read.
            std::unique_ptr<TFValueBase<FTypeId>> item(value.clone());
            if (!item || !item->Record()) {
                return true;
            }
            const FGStr<char> itemName = item->Record()->Name();
            const long nameLength = itemName.length();
            for (const FEncXmlNode<T>& child : node.m_children) {
                if (!tagIs(child.m_tag, itemName.c_str(), nameLength)) {
                    continue;
                }
                if (!item) {
                    item.reset(value.clone());
                }
                TFStructuralBase<char>* itemRecord = item->Record();
                deserializeStructure(*itemRecord, child);
                item->setNameOf(*itemRecord);
                FValueArrayBase::ArrayAdd(value, item.release());
            }
            return true;
        }
        for (const FEncXmlNode<T>& child : node.m_children) {
            const FMStr<T> tag = child.TagName();
            std::unique_ptr<TFValueBase<FTypeId>> item;
            if constexpr (std::is_same_v<T, char>) {
                const FGStr<wchar_t> wideTag(tag.c_str());
                item.reset(TFValueBase<FTypeId>::createType(element, wideTag.c_str()));
            } else {
                item.reset(TFValueBase<FTypeId>::createType(element, tag.c_str()));
            }
            if (!item || !deserializeValue(*item, child)) {
                return false;
            }
            FValueArrayBase::ArrayAdd(value, item.release());
        }
        return true;
    }

    switch (type) {
    case FTypeNone:
    case FTypeCString:
    case FTypeWCString: return true;
    case FTypeStructure:
        // A broken nested element never fails its parent.
        if (TFStructuralBase<char>* record = value.Record()) {
            deserializeStructure(*record, node);
        }
        return true;
    case FTypeBool:
    case FTypeUChar:
    case FTypeSChar:
    case FTypeUShort:
    case FTypeShort:
    case FTypeUInt:
    case FTypeInt:
    case FTypeUInt64:
    case FTypeInt64:
    case FTypeFloat:
    case FTypeDouble:
    case FTypeChar:
    case FTypeWChar:
    case FTypeString:
    case FTypeWString:
    case FTypeTime:
    case FTypeGUID: break;
    default: return false;
    }

    const ElementText<T> text(node);
    const T* p = text.data();
    switch (type) {
    case FTypeBool: value.As<bool>() = readBool(p, text.length()); break;
    case FTypeUChar: value.As<unsigned char>() = detail::parseDecimal<unsigned char>(p); break;
    case FTypeSChar: value.As<signed char>() = detail::parseDecimal<signed char>(p); break;
    case FTypeUShort: value.As<unsigned short>() = detail::parseDecimal<unsigned short>(p); break;
    case FTypeShort: value.As<short>() = detail::parseDecimal<short>(p); break;
    case FTypeUInt: value.As<unsigned int>() = detail::parseDecimal<unsigned int>(p); break;
    case FTypeInt: value.As<int>() = detail::parseDecimal<int>(p); break;
    case FTypeUInt64: value.As<unsigned long long>() = detail::parseDecimal<unsigned long long>(p); break;
    case FTypeInt64: value.As<long long>() = detail::parseDecimal<long long>(p); break;
    case FTypeFloat: value.As<float>() = detail::parseFraction<float>(p); break;
    case FTypeDouble: value.As<double>() = detail::parseFraction<double>(p); break;
    case FTypeChar:
    case FTypeWChar:
        if (text.length() <= 0) {
            throw FException("Index out of range");
        }
        if (type == FTypeChar) {
            value.As<char>() = static_cast<char>(p[0]);
        } else {
            value.As<wchar_t>() = static_cast<wchar_t>(static_cast<std::make_unsigned_t<T>>(p[0]));
        }
        break;
    case FTypeString:
        if constexpr (std::is_same_v<T, char>) {
            value.As<FGStr<char>>() = FGStr<char>(text.token());
        } else {
            value.As<FGStr<char>>() = FGStr<char>(text.terminated().c_str());
        }
        break;
    case FTypeWString:
        if constexpr (std::is_same_v<T, wchar_t>) {
            value.As<FGStr<wchar_t>>() = FGStr<wchar_t>(text.token());
        } else {
            value.As<FGStr<wchar_t>>() = widened(text.untilZero());
        }
        break;
    case FTypeTime:
        if constexpr (std::is_same_v<T, char>) {
            value.As<FTime>() = FTime(text.untilZero());
        } else {
            value.As<FTime>() = FTime(text.terminated().c_str());
        }
        break;
    case FTypeGUID: value.As<FGUID>() = FGUID(text.token()); break;
    default: break;
    }
    return true;
}

template class FEncXmlTools<char>;
template class FEncXmlTools<wchar_t>;

}  // namespace FSpace
