/*
 * Stores, copies, creates and prints values whose type is known only at run time, as a type id, a
 * payload pointer and a size. visitPayloadType maps an id to its C++ class, so that creation,
 * copying and deletion agree on it; records, arrays and blocks have no such class and are handled
 * separately. Copies go through copyPayload, and releasePayload frees what a value owns before the
 * base class sees it. Records are reached through a layout of function pointers, whose address
 * serves as the identity of their class. Text is built by one recursive template for narrow and
 * wide output.
 */
#include "FTypeValue.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace FSpace {

namespace {

// Calls f.template operator()<T>() with the payload class of a type id that
// has one; returns false for ids without (none, record, block, arrays,
// unmatched ids).
template <class F>
bool visitPayloadType(FTypeId type, F&& f)
{
    // The class named here must be the one the payload was allocated as, because clear deletes
    // through it and copyPayload copies through it. A new id with a payload class needs its case
    // here, or its payload is neither copied nor freed.
    switch (type) {
    case FTypeBool: f.template operator()<bool>(); return true;
    case FTypeUChar: f.template operator()<unsigned char>(); return true;
    case FTypeSChar: f.template operator()<signed char>(); return true;
    case FTypeUShort: f.template operator()<unsigned short>(); return true;
    case FTypeShort: f.template operator()<short>(); return true;
    case FTypeUInt: f.template operator()<unsigned int>(); return true;
    case FTypeInt: f.template operator()<int>(); return true;
    case FTypeUInt64: f.template operator()<unsigned long long>(); return true;
    case FTypeInt64: f.template operator()<long long>(); return true;
    case FTypeFloat: f.template operator()<float>(); return true;
    case FTypeDouble: f.template operator()<double>(); return true;
    case FTypeChar: f.template operator()<char>(); return true;
    case FTypeWChar: f.template operator()<wchar_t>(); return true;
    case FTypeCString: f.template operator()<const char*>(); return true;
    case FTypeWCString: f.template operator()<const wchar_t*>(); return true;
    case FTypeString: f.template operator()<FGStr<char>>(); return true;
    case FTypeWString: f.template operator()<FGStr<wchar_t>>(); return true;
    case FTypeBinary: f.template operator()<TFBinary<unsigned char>>(); return true;
    case FTypeBitfield: f.template operator()<FBITFIELD>(); return true;
    case FTypeTime: f.template operator()<FTime>(); return true;
    case FTypeGUID: f.template operator()<FGUID>(); return true;
    case FTypeObject: f.template operator()<FReference<FObject>>(); return true;
    case FTypePointer: f.template operator()<void*>(); return true;
    default: return false;
    }
}

// The item list of an array value. It grows by doubling, so reading n items
// from outside costs O(n), and only the array code sees it.
struct FArrayItems {
    // The list owns the values in the first count slots. Slots from count up to capacity are
    // uninitialised and must not be read.
    TFValueBase<FTypeId>** items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    ~FArrayItems()
    {
        for (uint32_t i = 0; i < count; ++i) {
            delete items[i];
        }
        delete[] items;
    }

    void reserveOne()
    {
        // Only makes room: the caller stores the item and raises count itself. Capacity goes 4, 8,
        // 16 and so on.
        if (count < capacity) {
            return;
        }
        // Stops before the doubling could overflow 32 bits: 2^30 may still grow to 2^31, but 2^31
        // may not grow.
        if (capacity >= std::numeric_limits<uint32_t>::max() / 2) {
            throw std::bad_alloc();
        }
        const uint32_t grown = capacity ? capacity * 2 : 4;
        // The new block is allocated before the old one is freed, so a failed allocation leaves
        // the list as it was.
        auto** block = new TFValueBase<FTypeId>*[grown];
        // Before the first growth items is null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (count) {
            std::memcpy(block, items, sizeof(*items) * count);
        }
        delete[] items;
        items = block;
        capacity = grown;
    }
};

// A record copied without its class (StructCopy): name, count and a block
// of plain member values.
class FRecordBlock final : public TFValueStructureBase<FTypeId, char> {
public:
    explicit FRecordBlock(const TFStructuralBase<char>& source);

    // One object shared by all generic copies. isGenericCopy compares its address, and its empty
    // create entry makes copyRecord build another FRecordBlock.
    static const FRecordLayout layout;

private:
    static TFValueBase<FTypeId>& member(TFStructuralBase<char>& record, uint32_t index) noexcept
    {
        // The downcast holds because this function is reached through the layout that only
        // FRecordBlock carries. The index must be below the member count; it is not checked here.
        return static_cast<FRecordBlock&>(record).m_members[index];
    }
    static void destroy(TFStructuralBase<char>* record) noexcept { delete static_cast<FRecordBlock*>(record); }

    std::unique_ptr<TFValueBase<FTypeId>[]> m_members;
};

const FRecordLayout FRecordBlock::layout = {"", 0, nullptr, &FRecordBlock::member, nullptr, &FRecordBlock::destroy};

FRecordBlock::FRecordBlock(const TFStructuralBase<char>& source)
    : TFValueStructureBase(layout, 0), m_members(new TFValueBase<FTypeId>[source.MemberCount()])
{
    setNameOf(source);
    for (uint32_t i = 0; i < source.MemberCount(); ++i) {
        const TFValueBase<FTypeId>& from = source.Member(i);
        // Assigning a value does not carry its name over, so the name is set separately.
        // assignRecord does the same for each member.
        m_members[i].setNameOf(from);
        m_members[i] = from;
    }
    setMemberCount(source.MemberCount());
}

bool isGenericCopy(const TFStructuralBase<char>& record) noexcept
{
    // Compares addresses, not contents: a layout is the identity of a record class.
    return &record.Layout() == &FRecordBlock::layout;
}

// Record assignment: name, then every member's name and value in order.
void assignRecord(TFStructuralBase<char>& target, const TFStructuralBase<char>& source)
{
    if (&target == &source) {
        return;
    }
    // A generic copy has lost its class, so it may be assigned to or from a record of any class as
    // long as the member counts match. Both tests come before the first write, so a refused
    // assignment leaves the target untouched.
    const bool sameClass = &target.Layout() == &source.Layout() || isGenericCopy(target) || isGenericCopy(source);
    if (!sameClass || target.MemberCount() != source.MemberCount()) {
        throw FInvalidOperationException();
    }
    target.setNameOf(source);
    // Members are assigned one by one. If one of them throws, those before it already hold their
    // new content.
    for (uint32_t i = 0; i < source.MemberCount(); ++i) {
        TFValueBase<FTypeId>& to = target.Member(i);
        const TFValueBase<FTypeId>& from = source.Member(i);
        to.setNameOf(from);
        to = from;
    }
}

// A record of the source's class with its content; a generic copy stays one.
TFStructuralBase<char>* copyRecord(const TFStructuralBase<char>& source)
{
    if (!source.Layout().create) {
        return new FRecordBlock(source);
    }
    TFStructuralBase<char>* copy = source.Layout().create();
    // assignRecord can throw while copying a member, and the new record has no other owner yet, so
    // it is released here before the exception goes on.
    try {
        assignRecord(*copy, source);
    } catch (...) {
        TFStructuralBase<char>::Release(copy);
        throw;
    }
    return copy;
}

FArrayItems* copyItems(const FArrayItems& source)
{
    auto copy = std::make_unique<FArrayItems>();
    for (uint32_t i = 0; i < source.count; ++i) {
        // Room is made before the item is created, so a failed growth cannot leave an item without
        // an owner. count rises only once the item is in place, so on an exception the destructor
        // deletes just the finished items.
        copy->reserveOne();
        copy->items[copy->count] = new TFValueBase<FTypeId>(*source.items[i]);
        ++copy->count;
    }
    return copy.release();
}

// Deep copy of a payload for copies and assignment.
void* copyPayload(FTypeId type, uint32_t size, const void* payload)
{
    // An empty array has no list yet, so a null payload is a normal case and stays null in the
    // copy.
    if (!payload) {
        return nullptr;
    }
    if (type == FTypeStructure) {
        return copyRecord(*static_cast<const TFStructuralBase<char>*>(payload));
    }
    if (FTypeIsArray(type)) {
        return copyItems(*static_cast<const FArrayItems*>(payload));
    }
    if (type == FTypeBlock) {
        // A block of size 0 still gets one byte of storage. The new[] here matches the delete[]
        // that clear uses for blocks.
        auto* block = new unsigned char[size ? size : 1];
        std::memcpy(block, payload, size);
        return block;
    }
    void* copy = nullptr;
    // Each class is copied by its own copy constructor. For C strings and raw pointers that copies
    // the address only, so both values then point at the same data. An id without a payload class
    // gives null.
    visitPayloadType(type, [&]<class T>() { copy = new T(*static_cast<const T*>(payload)); });
    return copy;
}

template <class T>
void* newDefault()
{
    // The parentheses value-initialise, so numbers start at 0 and pointers at null rather than
    // undefined.
    return new T();
}

}  // namespace

// ---------------------------------------------------------------------------
// FBITFIELD

FBITFIELD::FBITFIELD() : m_pBits(new unsigned char[1]{0}) {}

FBITFIELD::FBITFIELD(const unsigned char* bits, int32_t bitCount) : m_iBitCount(bitCount)
{
    // For 8 bits used is 1 and n is 2; for 10 bits both are 2. Adding the final 0 gives three
    // bytes in both cases. A bitCount of 0 or less gives a single zero byte.
    const size_t used = bitCount > 0 ? (static_cast<size_t>(bitCount) + 7) / 8 : 0;
    const size_t n = bitCount > 0 ? static_cast<size_t>(bitCount) / 8 + 1 : 0;
    // Room for every byte the copy rule reads, and the terminating 0.
    m_pBits = new unsigned char[(used > n ? used : n) + 1]();
    if (bits && used) {
        std::memcpy(m_pBits, bits, used);
    }
}

FBITFIELD::FBITFIELD(const FBITFIELD& other) : m_iBitCount(other.m_iBitCount)
{
    if (other.m_iBitCount < 0 || !other.m_pBits || other.m_pBits[0] == 0) {
        m_pBits = new unsigned char[1]{0};
        return;
    }
    // Reads one byte more than the bits need when the count is a multiple of 8: 8 bits give n = 2.
    // The constructor from bits reserves that byte, and the two sizes must be kept in step.
    const size_t n = static_cast<size_t>(other.m_iBitCount) / 8 + 1;
    m_pBits = new unsigned char[n + 1];
    std::memcpy(m_pBits, other.m_pBits, n);
    m_pBits[n] = 0;
}

FBITFIELD& FBITFIELD::operator=(const FBITFIELD& other)
{
    if (this != &other) {
        // The copy is made before anything changes, so a failed allocation leaves this object
        // intact. After the swaps the temporary holds the old buffer and frees it.
        FBITFIELD copy(other);
        std::swap(m_pBits, copy.m_pBits);
        std::swap(m_iBitCount, copy.m_iBitCount);
    }
    return *this;
}

FBITFIELD::~FBITFIELD() { delete[] m_pBits; }

// ---------------------------------------------------------------------------
// TFType

TFType<FTypeId>::TFType(const FReference<FObject>& object)
    : m_pPayload(new FReference<FObject>(object)), m_type(FTypeObject), m_size(sizeof(FReference<FObject>))
{
}

// clear does not free a record or an array list, since neither has a payload class. ~TFValueBase
// runs first and has already released them through releasePayload.
TFType<FTypeId>::~TFType() { clear(m_type); }

TFType<FTypeId>* TFType<FTypeId>::clone() const
{
    auto copy = std::make_unique<TFType>();
    if (m_type == FTypeStructure || m_type == FTypeArray) {
        // A record or plain array payload is shared, not copied: the clone holds the same pointer.
        // ~TFType does not free these, so ownership stays with the original, which must outlive
        // the use of the clone.
        copy->m_type = m_type;
        copy->m_pPayload = m_pPayload;
    } else if (m_type == FTypeBlock || visitPayloadType(m_type, []<class T>() {})) {
        copy->m_pPayload = copyPayload(m_type, m_size, m_pPayload);
        copy->m_type = m_type;
    }
    return copy.release();
}

void TFType<FTypeId>::clear(FTypeId type) noexcept
{
    // An inline payload has no allocation of its own, so only the pointer is reset for it.
    if (m_pPayload && !payloadInline()) {
        void* payload = m_pPayload;
        if (type == FTypeBlock) {
            delete[] static_cast<unsigned char*>(payload);
        } else {
            visitPayloadType(type, [payload]<class T>() { delete static_cast<T*>(payload); });
        }
    }
    m_pPayload = nullptr;
    m_type = FTypeNone;
}

// ---------------------------------------------------------------------------
// TFValueBase

TFValueBase<FTypeId>::TFValueBase(const bool& value) { init(newPayload<bool>(value), FTypeBool, 1); }
TFValueBase<FTypeId>::TFValueBase(const int& value) { init(newPayload<int>(value), FTypeInt, 4); }
TFValueBase<FTypeId>::TFValueBase(const unsigned int& value) { init(newPayload<unsigned int>(value), FTypeUInt, 4); }
TFValueBase<FTypeId>::TFValueBase(const unsigned short& value)
{
    init(newPayload<unsigned short>(value), FTypeUShort, 2);
}
TFValueBase<FTypeId>::TFValueBase(const unsigned long long& value)
{
    init(newPayload<unsigned long long>(value), FTypeUInt64, 8);
}
TFValueBase<FTypeId>::TFValueBase(const char* text) { init(newPayload<const char*>(text), FTypeCString, 8); }
TFValueBase<FTypeId>::TFValueBase(const wchar_t* text) { init(newPayload<const wchar_t*>(text), FTypeWCString, 8); }
TFValueBase<FTypeId>::TFValueBase(const FGStr<char>& text) { init(new FGStr<char>(text), FTypeString, 8); }
TFValueBase<FTypeId>::TFValueBase(const FGStr<wchar_t>& text) { init(new FGStr<wchar_t>(text), FTypeWString, 8); }
TFValueBase<FTypeId>::TFValueBase(const FGUID& guid) { init(newPayload<FGUID>(guid), FTypeGUID, 16); }
TFValueBase<FTypeId>::TFValueBase(const FReference<FObject>& object) : TFType(object) {}

const FGStr<char>& FValueName::empty() noexcept
{
    // Built on first use and kept until the program ends, so callers may hold the returned
    // reference.
    static const FGStr<char> none;
    return none;
}

TFValueBase<FTypeId>::TFValueBase(const TFValueBase& other) : TFType(), m_name(other.m_name)
{
    // The base is default-constructed and the payload duplicated here, so records and arrays are
    // deep copies too. Unlike assignment, copy construction takes the name along.
    init(copyPayload(other.m_type, other.m_size, other.m_pPayload), other.m_type, other.m_size);
}

TFValueBase<FTypeId>::~TFValueBase() { releasePayload(); }

// Frees the two kinds clear cannot: records through Release, array lists by deleting them with
// their items. The pointer is set to null afterwards, so the call to clear only has to reset the
// type.
void TFValueBase<FTypeId>::releasePayload() noexcept
{
    if (m_pPayload) {
        if (m_type == FTypeStructure) {
            TFStructuralBase<char>::Release(static_cast<TFStructuralBase<char>*>(m_pPayload));
            m_pPayload = nullptr;
        } else if (FTypeIsArray(m_type)) {
            delete static_cast<FArrayItems*>(m_pPayload);
            m_pPayload = nullptr;
        }
    }
    clear(m_type);
}

TFValueBase<FTypeId>& TFValueBase<FTypeId>::operator=(const TFValueBase& other)
{
    if (this == &other) {
        return *this;
    }
    // Two records of one class: assign in place instead of rebuilding.
    if (m_type == FTypeStructure && other.m_type == FTypeStructure && m_pPayload && other.m_pPayload) {
        TFStructuralBase<char>& target = *static_cast<TFStructuralBase<char>*>(m_pPayload);
        const TFStructuralBase<char>& source = *static_cast<const TFStructuralBase<char>*>(other.m_pPayload);
        // Two generic copies share one layout whatever records they came from, so the member
        // counts must be compared as well. Assigning in place keeps the target record and its
        // member objects at their addresses; otherwise the value is rebuilt and may change class.
        if (&target.Layout() == &source.Layout() && target.MemberCount() == source.MemberCount()) {
            assignRecord(target, source);
            m_size = other.m_size;
            return *this;
        }
    }
    // Copy first: the source may live inside the payload released here.
    const FTypeId type = other.m_type;
    const uint32_t size = other.m_size;
    void* copy = copyPayload(type, size, other.m_pPayload);
    releasePayload();
    // Uses only the saved locals, since releasePayload may have destroyed other. That happens when
    // an array value is assigned one of its own items.
    init(copy, type, size);
    return *this;
}

FGStr<wchar_t>& TFValueBase<FTypeId>::operator=(const FGStr<wchar_t>& text) { return setTyped(text); }
FGStr<char>& TFValueBase<FTypeId>::operator=(const FGStr<char>& text) { return setTyped(text); }
FGUID& TFValueBase<FTypeId>::operator=(const FGUID& guid) { return setTyped(guid); }
FTime& TFValueBase<FTypeId>::operator=(const FTime& time) { return setTyped(time); }

TFValueBase<FTypeId>* TFValueBase<FTypeId>::clone() const
{
    // Differs from the copy constructor in two cases: a record becomes a generic FRecordBlock
    // without its class, and an array keeps its type and size but none of its items.
    auto copy = std::make_unique<TFValueBase>();
    copy->m_name = m_name;
    void* payload = nullptr;
    if (m_pPayload && m_type == FTypeStructure) {
        // The pointer is converted to TFStructuralBase<char>* before it is stored as void*,
        // because Record and releasePayload cast it back to exactly that type.
        payload = static_cast<TFStructuralBase<char>*>(
            static_cast<const TFValueStructureBase<FTypeId, char>*>(Record())->StructCopy());
    } else if (!FTypeIsArray(m_type)) {
        payload = copyPayload(m_type, m_size, m_pPayload);
    }
    copy->init(payload, m_type, m_size);
    return copy.release();
}

TFValueBase<FTypeId>* TFValueBase<FTypeId>::createType(FTypeId type)
{
    auto value = std::make_unique<TFValueBase>();
    // The payload stores only the address of the text, so these empty strings are static and
    // outlive every value that points at them.
    static const char emptyText[1] = "";
    static const wchar_t emptyWideText[1] = L"";
    switch (type) {
    case FTypeCString: value->init(new const char*(emptyText), type, 8); break;
    case FTypeWCString: value->init(new const wchar_t*(emptyWideText), type, 8); break;
    case FTypeTime: value->init(new FTime(true), type, sizeof(FTime)); break;
    // Stopped here because visitPayloadType would otherwise build a payload. Bit fields and ids
    // without a payload class return a value that was not filled in, not a null pointer.
    case FTypeBitfield: break;
    default:
        visitPayloadType(type, [&]<class T>() { value->init(newDefault<T>(), type, static_cast<uint32_t>(sizeof(T))); });
        break;
    }
    return value.release();
}

TFValueBase<FTypeId>* TFValueBase<FTypeId>::createType(FTypeId type, const wchar_t* text)
{
    if (!text) {
        // A null text is read as an empty one, so the cases below can look at the first character
        // without a test.
        text = L"";
    }
    auto value = std::make_unique<TFValueBase>();
    auto number = [&]<class T>() { value->init(new T(detail::parseDecimal<T>(text)), type, sizeof(T)); };
    switch (type) {
    // Any text that is not empty counts as true, "0" included.
    case FTypeBool: value->init(new bool(*text != 0), type, 1); break;
    case FTypeUChar: number.template operator()<unsigned char>(); break;
    case FTypeSChar: number.template operator()<signed char>(); break;
    case FTypeUShort: number.template operator()<unsigned short>(); break;
    case FTypeShort: number.template operator()<short>(); break;
    case FTypeUInt: number.template operator()<unsigned int>(); break;
    case FTypeInt: number.template operator()<int>(); break;
    case FTypeUInt64: number.template operator()<unsigned long long>(); break;
    case FTypeInt64: number.template operator()<long long>(); break;
    case FTypeFloat: value->init(new float(detail::parseFraction<float>(text)), type, 4); break;
    case FTypeDouble: value->init(new double(detail::parseFraction<double>(text)), type, 8); break;
    // Keeps the low byte of the first character: 0x20AC becomes 0xAC. Empty text gives the
    // terminator, which is 0.
    case FTypeChar: value->init(new char(static_cast<char>(text[0] & 0xFF)), type, 1); break;
    case FTypeWChar: value->init(new wchar_t(text[0]), type, 4); break;
    case FTypeCString:
    // The two C string ids are created as owning string types, because a stored pointer would
    // depend on the caller's buffer. The value's type therefore differs from the one asked for.
    case FTypeString: value->init(new FGStr<char>(text), FTypeString, 8); break;
    case FTypeWCString:
    case FTypeWString: value->init(new FGStr<wchar_t>(text), FTypeWString, 8); break;
    case FTypeBinary: {
        auto* bytes = new TFBinary<unsigned char>();
        // The value takes the byte container before it is filled, so an exception from append
        // cannot leak it.
        value->init(bytes, type, sizeof(TFBinary<unsigned char>));
        bytes->append(text);
        break;
    }
    // Text that does not have the date and time shape gives a cleared time, not an error.
    case FTypeTime: value->init(new FTime(text), type, sizeof(FTime)); break;
    case FTypeGUID: value->init(new FGUID(FStrToken<wchar_t>(text)), type, sizeof(FGUID)); break;
    case FTypeObject: value->init(new FReference<FObject>(), type, sizeof(FReference<FObject>)); break;
    case FTypePointer: value->init(new void*(nullptr), type, 8); break;
    // Ids that cannot be read from text (none, record, block, bit field, arrays) return null, so
    // callers must test the result. The overload without text does not return null for them.
    default: return nullptr;
    }
    return value.release();
}

TFStructuralBase<char>* TFValueBase<FTypeId>::Record() noexcept
{
    // Null means either another type or a record value without a payload.
    return m_type == FTypeStructure ? static_cast<TFStructuralBase<char>*>(m_pPayload) : nullptr;
}

const TFStructuralBase<char>* TFValueBase<FTypeId>::Record() const noexcept
{
    return m_type == FTypeStructure ? static_cast<const TFStructuralBase<char>*>(m_pPayload) : nullptr;
}

bool TFValueBase<FTypeId>::isRecordOf(const FRecordLayout& layout) const noexcept
{
    const TFStructuralBase<char>* record = Record();
    return record && &record->Layout() == &layout;
}

void TFValueBase<FTypeId>::throwInvalid() { throw FInvalidOperationException(); }

uint32_t TFValueBase<FTypeId>::arrayCount() const noexcept
{
    // An array without a list counts as empty, and so does a value that is not an array.
    return FTypeIsArray(m_type) && m_pPayload ? static_cast<const FArrayItems*>(m_pPayload)->count : 0;
}

TFValueBase<FTypeId>* TFValueBase<FTypeId>::arrayItem(uint32_t index) const
{
    // This one test also covers other types and a missing list, as arrayCount gives 0 for both, so
    // the cast below is reached only with a real list. The item returned stays owned by the array.
    if (index >= arrayCount()) {
        throw FOutOfBoundsException();
    }
    return static_cast<const FArrayItems*>(m_pPayload)->items[index];
}

TFValueBase<FTypeId>* TFValueBase<FTypeId>::arrayAdopt(TFValueBase* item)
{
    if (!item) {
        return nullptr;
    }
    // Ownership passes to this function at once: if the type is wrong or an allocation fails, the
    // item is destroyed and the caller must not delete it.
    std::unique_ptr<TFValueBase> owned(item);
    if (!FTypeIsArray(m_type)) {
        throwInvalid();
    }
    if (!m_pPayload) {
        m_pPayload = new FArrayItems();
    }
    auto* list = static_cast<FArrayItems*>(m_pPayload);
    // Growth comes before release, so the item still has an owner if it throws. The list moves
    // pointers only, so addresses of items stay valid as it grows.
    list->reserveOne();
    list->items[list->count++] = owned.release();
    return item;
}

void TFValueBase<FTypeId>::arrayClear() noexcept
{
    if (FTypeIsArray(m_type) && m_pPayload) {
        delete static_cast<FArrayItems*>(m_pPayload);
        // The type stays an array, and the next arrayAdopt creates a new list.
        m_pPayload = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Records

uint32_t TFStructuralBase<char>::outOfRange() noexcept
{
    F_DBG_ERROR("record member index out of range", true);
    // Control does not come back from here, so no value is returned despite the return type.
    std::abort();
}

TFValueStructureBase<FTypeId, char>& TFValueStructureBase<FTypeId, char>::operator=(const TFValueStructureBase& source)
{
    // Throws FInvalidOperationException unless both records have one class, or one is a generic
    // copy, and their member counts match.
    assignRecord(*this, source);
    return *this;
}

TFValueStructureBase<FTypeId, char>* TFValueStructureBase<FTypeId, char>::StructCopy() const
{
    // Drops the class even if the layout has a create function, where copyRecord would keep it.
    // The caller owns the result.
    return new FRecordBlock(*this);
}

TFValueBase<FTypeId>& detail::recordTableMember(TFStructuralBase<char>& record, uint32_t index) noexcept
{
    // Fetches the member through the getter in the layout's table. The index must be within that
    // table; it is not checked here.
    return record.Layout().members[index].get(record);
}

void ReleaseContentOfValue(TFValueBase<FTypeId>& value)
{
    if (TFStructuralBase<char>* record = value.Record()) {
        ReleaseContentOfStructure(*record);
    } else if (FTypeIsArray(value.Type())) {
        for (unsigned int i = 0; i < FValueArrayBase::ArrayItemCount(value); ++i) {
            ReleaseContentOfValue(*FValueArrayBase::ArrayItem(value, i));
        }
    }
}

void ReleaseContentOfStructure(TFStructuralBase<char>& record)
{
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        ReleaseContentOfValue(record.Member(i));
    }
}

// ---------------------------------------------------------------------------
// Arrays

FValueArrayBase::FValueArrayBase(FTypeId element)
{
    // Holds the size of the element's payload class, or 0 for bit fields and for elements without
    // such a class. The payload starts as null, and the first item added creates the list.
    uint32_t size = 0;
    if (element != FTypeBitfield) {
        visitPayloadType(element, [&]<class T>() { size = static_cast<uint32_t>(sizeof(T)); });
    }
    init(nullptr, element | FTypeArray, size);
}

TFValueBase<FTypeId>* FValueArrayBase::ArrayAdd(const TFValueBase& item)
{
    // The array stores a deep copy, name included. The returned pointer is that copy, so changes
    // made through it reach the array but not the caller's item.
    return arrayAdopt(new TFValueBase(item));
}

TFValueBase<FTypeId>* FValueArrayBase::clone() const { return createType(ElementType()); }

// ---------------------------------------------------------------------------
// Text

namespace {

template <class C>
void appendUnits(FMStr<C>& out, const C* units, long count)
{
    if (count > 0) {
        out.append(units, count);
    }
}

template <class C>
void appendHex(FMStr<C>& out, const unsigned char* bytes, long count)
{
    static const char digits[] = "0123456789abcdef";
    for (long i = 0; i < count; ++i) {
        // High half first, always two digits: 0x0a is written as 0a and 0x2f as 2f.
        const C pair[2] = {C(digits[bytes[i] >> 4]), C(digits[bytes[i] & 0xF])};
        out.append(pair, 2);
    }
}

// Declared ahead because records and values call each other: a member may itself be a record.
template <class C>
void appendValueText(FMStr<C>& out, const TFValueBase<FTypeId>& value);

// Name{member[value];...}: names widened, nothing escaped.
void appendRecordText(FMStr<wchar_t>& out, const TFStructuralBase<char>& record)
{
    // A record P with members x = 1 and y = 2 becomes P{x[1];y[2];}. A member without a payload
    // leaves its brackets empty.
    out.appendValueOf(record.Name().str());
    out.append(L"{", 1);
    for (uint32_t i = 0; i < record.MemberCount(); ++i) {
        const TFValueBase<FTypeId>& member = record.Member(i);
        out.appendValueOf(member.Name().str());
        out.append(L"[", 1);
        appendValueText(out, member);
        out.append(L"];", 2);
    }
    out.append(L"}", 1);
}

template <class C>
void appendValueText(FMStr<C>& out, const TFValueBase<FTypeId>& value)
{
    const void* p = value.Payload();
    // A value without a payload adds nothing, so it reads the same as an empty string.
    if (!p) {
        return;
    }
    constexpr bool wide = std::is_same_v<C, wchar_t>;
    switch (value.Type()) {
    case FTypeBool: out.appendValueOf(*static_cast<const bool*>(p) ? "1" : "0"); break;
    case FTypeUChar: out.appendValueOf(*static_cast<const unsigned char*>(p), 0, false); break;
    case FTypeSChar: out.appendValueOf(*static_cast<const signed char*>(p), 0, false); break;
    case FTypeUShort: out.appendValueOf(*static_cast<const unsigned short*>(p), 0, false); break;
    case FTypeShort: out.appendValueOf(*static_cast<const short*>(p), 0, false); break;
    case FTypeUInt: out.appendValueOf(*static_cast<const unsigned int*>(p), 0, false); break;
    case FTypeInt: out.appendValueOf(*static_cast<const int*>(p), 0, false); break;
    case FTypeUInt64: out.appendValueOf(*static_cast<const unsigned long long*>(p), 0, false); break;
    case FTypeInt64: out.appendValueOf(*static_cast<const long long*>(p), 0, false); break;
    case FTypeFloat: out.appendValueOf(static_cast<double>(*static_cast<const float*>(p)), false); break;
    case FTypeDouble: out.appendValueOf(*static_cast<const double*>(p), false); break;
    case FTypeChar: {
        // Goes through unsigned char so that a byte such as 0xE9 widens to 0x00E9 instead of being
        // sign-extended where char is signed. A zero character is skipped, which keeps a
        // terminator out of the middle of the text.
        const C unit = C(static_cast<unsigned char>(*static_cast<const char*>(p)));
        if (unit) {
            out.append(&unit, 1);
        }
        break;
    }
    case FTypeWChar: {
        const wchar_t w = *static_cast<const wchar_t*>(p);
        // Narrow output keeps only the low byte, the same cut that createType makes for FTypeChar.
        const C unit = wide ? C(w) : C(w & 0xFF);
        if (unit) {
            out.append(&unit, 1);
        }
        break;
    }
    case FTypeCString: out.appendValueOf(*static_cast<const char* const*>(p)); break;
    case FTypeWCString: out.appendValueOf(*static_cast<const wchar_t* const*>(p)); break;
    case FTypeString: out.appendValueOf(static_cast<const FGStr<char>*>(p)->str()); break;
    case FTypeWString: out.appendValueOf(static_cast<const FGStr<wchar_t>*>(p)->str()); break;
    case FTypeBinary: {
        const auto* bytes = static_cast<const TFBinary<unsigned char>*>(p);
        appendHex(out, bytes->Data(), bytes->Size());
        break;
    }
    case FTypeTime: {
        const FTime& time = *static_cast<const FTime*>(p);
        // Resolved at compile time, because each branch fits only one unit type: appendUnits needs
        // the text and the output to have the same unit.
        if constexpr (wide) {
            const FMStr<wchar_t> text = time.toWString();
            appendUnits(out, text.buffer(), text.length());
        } else {
            const FMStr<char> text = time.toCString();
            appendUnits(out, text.buffer(), text.length());
        }
        break;
    }
    case FTypeGUID: {
        const FGUID& guid = *static_cast<const FGUID*>(p);
        const FGStr<C> text = wide ? FGStr<C>(guid) : FGStr<C>(guid);
        out.appendValueOf(text.str());
        break;
    }
    case FTypeStructure:
        // Records are spelled out in wide text only, since appendRecordText writes to a wide
        // buffer. In narrow text a record adds nothing.
        if constexpr (wide) {
            appendRecordText(out, *value.Record());
        }
        break;
    case FTypePointer: {
        // The address as FGStr writes pointers: least significant byte first.
        FGStr<C> text;
        text.appendValueOf(static_cast<const unsigned char*>(*static_cast<void* const*>(p)));
        out.appendValueOf(text.str());
        break;
    }
    // Arrays, blocks, bit fields and objects end here and have no text form.
    default: break;
    }
}

template <class C>
FGStr<C> valueText(const TFValueBase<FTypeId>& value)
{
    FMStr<C> out;
    appendValueText(out, value);
    // The string is built from the pointer and length while out is still alive, so its buffer is
    // valid during the construction.
    return FGStr<C>(FStrToken<C>(out.buffer(), out.length()));
}

}  // namespace

FGStr<char> TFValueBase<FTypeId>::toCString() const { return valueText<char>(*this); }

FGStr<wchar_t> TFValueBase<FTypeId>::toWString() const { return valueText<wchar_t>(*this); }

}  // namespace FSpace
