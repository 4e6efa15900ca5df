#pragma once

// Typed values, records and array values.
//
// A typed value (TFValueBase<FTypeId>) holds one datum of a fixed set of
// types, tagged at run time with its FTypeId, and may carry a narrow name.
// Records are fixed, ordered lists of named typed values; every message of
// the session and service protocols is one. Generic code (copy, text form,
// XML) walks a record through its member table, never through the object's
// layout.
//
// Declaring a record: one line per member, in wire order.
//
//     struct SessionConnectedBase : F_RECORD(SessionConnectedBase) {
//         F_MEMBER(int, iSession);
//         F_MEMBER(int, iSessionKey);
//         F_MEMBER(int, iClientId, 7);                   // initial value
//         F_MEMBER(FGStr<wchar_t>, sName, L"guest");
//         F_MEMBER(Structs::Reservation, reservation);   // nested record
//         F_MEMBER(FArrayOf<Structs::Client>, clients);  // array of records
//         F_RECORD_END;
//     };
//
// Each F_MEMBER declares the member (an FValue or FValueArray named after
// the identifier) and one row of the record's member table: wire name, type
// id and accessor. The table is indexed by the member's line within the
// declaration, so members must stand on lines of their own. A record holds
// nothing but its members.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "FType.h"
#include "FTypeBinary.h"
#include "FTypeGuid.h"
#include "FTypeRef.h"
#include "FTypeString.h"
#include "FTypeTime.h"

namespace FSpace {

// One bit per payload type; the top bit marks an array of the low 31 bits.
enum FTypeId : uint32_t {
    FTypeNone = 0,
    FTypeBool = 0x2,
    FTypeUChar = 0x4,
    FTypeSChar = 0x8,
    FTypeUShort = 0x10,
    FTypeShort = 0x20,
    FTypeUInt = 0x40,
    FTypeInt = 0x80,
    FTypeUInt64 = 0x100,
    FTypeInt64 = 0x200,
    FTypeFloat = 0x1000,
    FTypeDouble = 0x2000,
    FTypeChar = 0x10000,
    FTypeWChar = 0x20000,
    FTypeCString = 0x40000,
    FTypeWCString = 0x80000,
    FTypeString = 0x100000,
    FTypeWString = 0x200000,
    FTypeBinary = 0x400000,
    FTypeBitfield = 0x800000,
    FTypeTime = 0x1000000,
    FTypeGUID = 0x2000000,
    FTypeStructure = 0x4000000,
    FTypeObject = 0x8000000,
    FTypePointer = 0x10000000,
    FTypeBlock = 0x20000000,
    FTypeArray = 0x80000000,
};

constexpr FTypeId operator|(FTypeId a, FTypeId b) noexcept
{
    return static_cast<FTypeId>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool FTypeIsArray(FTypeId type) noexcept { return (type & FTypeArray) != 0; }
constexpr FTypeId FTypeElementOf(FTypeId type) noexcept { return static_cast<FTypeId>(type & ~FTypeArray); }

// Bit-field payload: an owned buffer of bits followed by one 0 byte.
class FBITFIELD {
public:
    FBITFIELD();
    // Copies the (bitCount + 7) / 8 bytes that hold bitCount bits.
    FBITFIELD(const unsigned char* bits, int32_t bitCount);
    FBITFIELD(const FBITFIELD& other);
    FBITFIELD& operator=(const FBITFIELD& other);
    ~FBITFIELD();

    const unsigned char* Bits() const noexcept { return m_pBits; }
    int32_t BitCount() const noexcept { return m_iBitCount; }

private:
    unsigned char* m_pBits = nullptr;
    int32_t m_iBitCount = 0;
};

template <class C>
class TFStructuralBase;
template <class Id, class C>
class TFValueStructureBase;
template <class Id>
class TFValueBase;
class FValueArrayBase;
struct FRecordLayout;

// The type id of a payload class; records are FTypeStructure.
template <class T, class = void>
struct FTypeIdOf {
    static_assert(sizeof(T) == 0, "no type id for this payload type");
};
template <FTypeId id>
struct FTypeIdConstant {
    static constexpr FTypeId value = id;
};
// clang-format off
template <> struct FTypeIdOf<bool> : FTypeIdConstant<FTypeBool> {};
template <> struct FTypeIdOf<unsigned char> : FTypeIdConstant<FTypeUChar> {};
template <> struct FTypeIdOf<signed char> : FTypeIdConstant<FTypeSChar> {};
template <> struct FTypeIdOf<unsigned short> : FTypeIdConstant<FTypeUShort> {};
template <> struct FTypeIdOf<short> : FTypeIdConstant<FTypeShort> {};
template <> struct FTypeIdOf<unsigned int> : FTypeIdConstant<FTypeUInt> {};
template <> struct FTypeIdOf<int> : FTypeIdConstant<FTypeInt> {};
template <> struct FTypeIdOf<unsigned long long> : FTypeIdConstant<FTypeUInt64> {};
template <> struct FTypeIdOf<long long> : FTypeIdConstant<FTypeInt64> {};
template <> struct FTypeIdOf<float> : FTypeIdConstant<FTypeFloat> {};
template <> struct FTypeIdOf<double> : FTypeIdConstant<FTypeDouble> {};
template <> struct FTypeIdOf<char> : FTypeIdConstant<FTypeChar> {};
template <> struct FTypeIdOf<wchar_t> : FTypeIdConstant<FTypeWChar> {};
template <> struct FTypeIdOf<const char*> : FTypeIdConstant<FTypeCString> {};
template <> struct FTypeIdOf<const wchar_t*> : FTypeIdConstant<FTypeWCString> {};
template <> struct FTypeIdOf<FGStr<char>> : FTypeIdConstant<FTypeString> {};
template <> struct FTypeIdOf<FGStr<wchar_t>> : FTypeIdConstant<FTypeWString> {};
template <> struct FTypeIdOf<TFBinary<unsigned char>> : FTypeIdConstant<FTypeBinary> {};
template <> struct FTypeIdOf<FBITFIELD> : FTypeIdConstant<FTypeBitfield> {};
template <> struct FTypeIdOf<FTime> : FTypeIdConstant<FTypeTime> {};
template <> struct FTypeIdOf<FGUID> : FTypeIdConstant<FTypeGUID> {};
template <> struct FTypeIdOf<FReference<FObject>> : FTypeIdConstant<FTypeObject> {};
template <> struct FTypeIdOf<void*> : FTypeIdConstant<FTypePointer> {};
// clang-format on
template <class T>
struct FTypeIdOf<T, std::enable_if_t<std::is_base_of_v<TFStructuralBase<char>, T>>>
    : FTypeIdConstant<FTypeStructure> {};

template <class T>
inline constexpr bool FIsRecord = std::is_base_of_v<TFStructuralBase<char>, T>;

namespace detail {

// Decimal digits from the first character up to the first other one,
// accumulated in the width of I and wrapping; signed types take one leading
// "-". No digit gives 0. Outside text may be any length: nothing overflows.
template <class I, class C>
I parseDecimal(const C* text) noexcept
{
    using U = std::make_unsigned_t<I>;
    U value = 0;
    bool negative = false;
    if (!text) {
        return 0;
    }
    if constexpr (std::is_signed_v<I>) {
        if (*text == C('-')) {
            negative = true;
            ++text;
        }
    }
    for (; *text >= C('0') && *text <= C('9'); ++text) {
        value = static_cast<U>(value * 10u + static_cast<U>(*text - C('0')));
    }
    return static_cast<I>(negative ? static_cast<U>(0u - value) : value);
}

// One leading "-", integer digits, then after a "." the k-th digit weighs
// 1/10^k; reading stops at the first character that does not fit.
template <class F, class C>
F parseFraction(const C* text) noexcept
{
    F value = 0;
    F scale = 1;
    bool negative = false;
    bool fraction = false;
    if (!text) {
        return 0;
    }
    if (*text == C('-')) {
        negative = true;
        ++text;
    }
    for (; *text; ++text) {
        if (*text == C('.') && !fraction) {
            fraction = true;
            continue;
        }
        if (*text < C('0') || *text > C('9')) {
            break;
        }
        const F digit = static_cast<F>(*text - C('0'));
        if (fraction) {
            scale *= 10;
            value += digit / scale;
        } else {
            value = value * 10 + digit;
        }
    }
    return negative ? -value : value;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Names of values and records

// A name declared in a record's source: one text per process, shared by every
// record of the class, so building a record copies no names.
struct FDeclaredName {
    const FGStr<char>* text;
};

// The lasting text of a declared name; never freed, as records may outlive
// any order of static destruction.
#define F_DECLARED_NAME(literal)                                                            \
    ::FSpace::FDeclaredName                                                                 \
    {                                                                                       \
        [] { static const ::FSpace::FGStr<char>* const lasting = new ::FSpace::FGStr<char>(literal); \
             return lasting; }()                                                            \
    }

// A value's or record's name: a shared declared text, or a text of its own.
class FValueName {
public:
    FValueName() noexcept = default;
    FValueName(const FValueName& other) : m_pText(other.m_bOwned ? new FGStr<char>(*other.m_pText) : other.m_pText),
                                          m_bOwned(other.m_bOwned)
    {
    }
    FValueName& operator=(const FValueName& other)
    {
        if (this != &other) {
            if (other.m_bOwned) {
                set(*other.m_pText);
            } else {
                share(FDeclaredName{other.m_pText});
            }
        }
        return *this;
    }
    ~FValueName() { drop(); }

    const FGStr<char>& get() const noexcept { return m_pText ? *m_pText : empty(); }
    template <class Text>
    void set(const Text& text)
    {
        if (m_bOwned) {
            *const_cast<FGStr<char>*>(m_pText) = text;
        } else {
            m_pText = new FGStr<char>(text);
            m_bOwned = true;
        }
    }
    void share(FDeclaredName name) noexcept
    {
        drop();
        m_pText = name.text;
    }

private:
    void drop() noexcept
    {
        if (m_bOwned) {
            delete m_pText;
            m_bOwned = false;
        }
        m_pText = nullptr;
    }
    static const FGStr<char>& empty() noexcept;

    const FGStr<char>* m_pText = nullptr;
    bool m_bOwned = false;
};

// ---------------------------------------------------------------------------
// Type-tagged payload holder

template <class Id>
class TFType;

template <>
class TFType<FTypeId> {
public:
    TFType() noexcept {}  // the inline room is left unset until a payload takes it
    // Adds one reference to the object.
    explicit TFType(const FReference<FObject>& object);
    TFType(const TFType&) = delete;
    TFType& operator=(const TFType&) = delete;
    virtual ~TFType();

    // A copy of type and payload with size 0; records and untyped arrays are
    // shared (a bare holder never releases them), other arrays are dropped.
    virtual TFType* clone() const;

    // Releases the payload as if it were of the given type, then forgets it:
    // payload null, type 0. Records and arrays are only forgotten.
    void clear(FTypeId type) noexcept;

protected:
    // Small plain payloads live inside the holder instead of a heap block of
    // their own: records are built and dropped member by member, and a block
    // per number was most of what reading one cost.
    template <class T>
    static constexpr bool fitsInline = sizeof(T) <= 16 && alignof(T) <= 8 && std::is_trivially_copyable_v<T> &&
                                       std::is_trivially_destructible_v<T>;
    // A new payload of T, inside the holder when it fits there and the room is free.
    template <class T, class... A>
    T* newPayload(A&&... args)
    {
        if constexpr (fitsInline<T>) {
            if (!payloadInline()) {
                return ::new (static_cast<void*>(m_inline)) T(std::forward<A>(args)...);
            }
        }
        return new T(std::forward<A>(args)...);
    }
    // Such a payload is only forgotten, never freed, and never handed to another holder.
    bool payloadInline() const noexcept { return m_pPayload == static_cast<const void*>(m_inline); }

    void* m_pPayload = nullptr;
    FTypeId m_type = FTypeNone;
    uint32_t m_size = 0;

private:
    alignas(8) unsigned char m_inline[16];
};

// ---------------------------------------------------------------------------
// Typed value

template <>
class TFValueBase<FTypeId> : protected TFType<FTypeId> {
public:
    TFValueBase() noexcept = default;
    explicit TFValueBase(const bool& value);
    explicit TFValueBase(const int& value);
    explicit TFValueBase(const unsigned int& value);
    explicit TFValueBase(const unsigned short& value);
    explicit TFValueBase(const unsigned long long& value);
    // The text is not copied: it must outlive the value and its copies.
    explicit TFValueBase(const char* text);
    explicit TFValueBase(const wchar_t* text);
    explicit TFValueBase(const FGStr<char>& text);
    explicit TFValueBase(const FGStr<wchar_t>& text);
    explicit TFValueBase(const FGUID& guid);
    explicit TFValueBase(const FReference<FObject>& object);
    // Always a plain value: the name and a deep copy of the payload.
    TFValueBase(const TFValueBase& other);
    ~TFValueBase() override;

    // Takes type, size and a deep copy of the payload; keeps the name.
    TFValueBase& operator=(const TFValueBase& other);
    // Typed setters: an empty value takes the type, a value of another type
    // throws FInvalidOperationException and stays unchanged. They return the
    // stored payload.
    FGStr<wchar_t>& operator=(const FGStr<wchar_t>& text);
    FGStr<char>& operator=(const FGStr<char>& text);
    FGUID& operator=(const FGUID& guid);
    FTime& operator=(const FTime& time);

    // A plain value with name and payload; a record is copied generically
    // (StructCopy) and an array's items are not copied.
    TFValueBase* clone() const override;

    // A new unnamed value holding the type's default, empty for types
    // without one; the caller owns it.
    static TFValueBase* createType(FTypeId type);
    // A new unnamed value built from text, or null for a type without a text
    // form; the caller owns it.
    static TFValueBase* createType(FTypeId type, const wchar_t* text);

    // Narrow and wide text of the value; a record's wide text is its
    // one-line form Name{member[value];...}.
    FGStr<char> toCString() const;
    FGStr<wchar_t> toWString() const;

    FTypeId Type() const noexcept { return m_type; }
    uint32_t Size() const noexcept { return m_size; }
    const void* Payload() const noexcept { return m_pPayload; }
    bool hasPayload() const noexcept { return m_pPayload != nullptr; }
    const FGStr<char>& Name() const noexcept { return m_name.get(); }
    void setName(const FGStr<char>& name) { m_name.set(name); }
    void setName(const char* name) { m_name.set(name); }
    void setName(FDeclaredName name) noexcept { m_name.share(name); }
    // The other's name, shared when it is a declared one.
    void setNameOf(const TFValueBase& other) { m_name = other.m_name; }
    void setNameOf(const TFStructuralBase<char>& record);

    // The record held by a value of type FTypeStructure, else null.
    TFStructuralBase<char>* Record() noexcept;
    const TFStructuralBase<char>* Record() const noexcept;

    // Typed access to the payload. Throws FInvalidOperationException when the
    // value is not of type id (for records: not a record of class T). The
    // writable form gives a value of that type without payload a default one.
    template <class T, FTypeId id = FTypeIdOf<T>::value>
    T& As();
    template <class T, FTypeId id = FTypeIdOf<T>::value>
    const T& As() const;
    template <class T, FTypeId id = FTypeIdOf<T>::value>
    bool Holds() const noexcept;

protected:
    friend class FValueArrayBase;

    // Payload of a new value of a known type.
    void init(void* payload, FTypeId type, uint32_t size) noexcept
    {
        m_pPayload = payload;
        m_type = type;
        m_size = size;
    }
    void setSize(uint32_t size) noexcept { m_size = size; }
    // Releases whatever the payload is (records and array items included).
    void releasePayload() noexcept;
    template <class T>
    T& setTyped(const T& value);

    // Array items; valid only while the type has the array bit.
    uint32_t arrayCount() const noexcept;
    TFValueBase* arrayItem(uint32_t index) const;
    TFValueBase* arrayAdopt(TFValueBase* item);
    void arrayClear() noexcept;

private:
    [[noreturn]] static void throwInvalid();
    bool isRecordOf(const FRecordLayout& layout) const noexcept;

    FValueName m_name;
};

// ---------------------------------------------------------------------------
// Records

// One row of a record's member table.
struct FRecordMember {
    const char* name;
    FTypeId type;
    TFValueBase<FTypeId>& (*get)(TFStructuralBase<char>& record) noexcept;
};

// What generic code knows of a record class: its name, its member table,
// and how to make and destroy a record of it. Generic copies (StructCopy)
// have a layout of their own without a table.
struct FRecordLayout {
    const char* className;
    uint32_t memberCount;
    const FRecordMember* members;
    TFValueBase<FTypeId>& (*member)(TFStructuralBase<char>& record, uint32_t index) noexcept;
    // A default record of the class; null for generic copies.
    TFStructuralBase<char>* (*create)();
    void (*destroy)(TFStructuralBase<char>* record) noexcept;
};

// The record header. Records have no virtual functions; a record held by a
// value that does not know its class is destroyed through its layout.
template <>
class TFStructuralBase<char> {
public:
    const FGStr<char>& Name() const noexcept { return m_name.get(); }
    void setName(const FGStr<char>& name) { m_name.set(name); }
    void setName(const char* name) { m_name.set(name); }
    void setName(FDeclaredName name) noexcept { m_name.share(name); }
    void setNameOf(const TFStructuralBase& other) { m_name = other.m_name; }
    uint32_t MemberCount() const noexcept { return m_memberCount; }
    // Size of the record object; 0 for a generic copy.
    uint32_t RecordSize() const noexcept { return m_recordSize; }
    const FRecordLayout& Layout() const noexcept { return *m_pLayout; }

    TFValueBase<FTypeId>& Member(uint32_t index) noexcept
    {
        return m_pLayout->member(*this, index < m_memberCount ? index : outOfRange());
    }
    const TFValueBase<FTypeId>& Member(uint32_t index) const noexcept
    {
        return const_cast<TFStructuralBase&>(*this).Member(index);
    }

    // Destroys a heap record of any class (or a generic copy).
    static void Release(TFStructuralBase<char>* record) noexcept
    {
        if (record) {
            record->m_pLayout->destroy(record);
        }
    }

protected:
    TFStructuralBase(const FRecordLayout& layout, uint32_t recordSize)
        : m_memberCount(layout.memberCount), m_recordSize(recordSize), m_pLayout(&layout)
    {
        m_name.set(layout.className);
    }
    TFStructuralBase(const FRecordLayout& layout, uint32_t recordSize, FDeclaredName className) noexcept
        : m_memberCount(layout.memberCount), m_recordSize(recordSize), m_pLayout(&layout)
    {
        m_name.share(className);
    }
    TFStructuralBase(const TFStructuralBase& other)
        : m_name(other.m_name), m_memberCount(other.m_memberCount), m_recordSize(other.m_recordSize),
          m_pLayout(other.m_pLayout)
    {
    }
    TFStructuralBase& operator=(const TFStructuralBase&) = delete;
    ~TFStructuralBase() = default;

    void setMemberCount(uint32_t count) noexcept { m_memberCount = count; }

private:
    [[noreturn]] static uint32_t outOfRange() noexcept;

    friend class TFValueBase<FTypeId>;

    FValueName m_name;
    uint32_t m_memberCount;
    uint32_t m_recordSize;
    const FRecordLayout* m_pLayout;
};

template <>
class TFValueStructureBase<FTypeId, char> : public TFStructuralBase<char> {
public:
    // Record assignment: name, member names and member values (deep). Both
    // sides must be records of one class; others throw
    // FInvalidOperationException before anything changes.
    TFValueStructureBase& operator=(const TFValueStructureBase& source);

    // A new record without class holding copies of every member; held as a
    // record payload and released with TFStructuralBase<char>::Release.
    TFValueStructureBase* StructCopy() const;

protected:
    using TFStructuralBase<char>::TFStructuralBase;
    TFValueStructureBase(const TFValueStructureBase&) = default;
    ~TFValueStructureBase() = default;
};

inline void TFValueBase<FTypeId>::setNameOf(const TFStructuralBase<char>& record) { m_name = record.m_name; }

// Walk a record or value and change nothing; called on records whose
// handling has finished.
void ReleaseContentOfStructure(TFStructuralBase<char>& record);
void ReleaseContentOfValue(TFValueBase<FTypeId>& value);

// ---------------------------------------------------------------------------
// Statically typed values

template <class T, FTypeId id>
class FValue : public TFValueBase<FTypeId> {
public:
    static constexpr FTypeId fTypeId = id;

    FValue() { init(makePayload(), id, static_cast<uint32_t>(sizeof(T))); }
    // A record member: a nested record takes the member's name.
    explicit FValue(const char* name) : FValue()
    {
        setName(name);
        if constexpr (FIsRecord<T>) {
            Value().setName(name);
        }
    }
    FValue(const char* name, const T& value) : FValue(name) { Value() = value; }
    explicit FValue(FDeclaredName name) : FValue()
    {
        setName(name);
        if constexpr (FIsRecord<T>) {
            Value().setName(name);
        }
    }
    FValue(FDeclaredName name, const T& value) : FValue(name) { Value() = value; }
    FValue(const FValue& other) : TFValueBase(other) {}
    FValue& operator=(const FValue& other)
    {
        TFValueBase::operator=(other);
        return *this;
    }
    using TFValueBase::operator=;
    T& operator=(const T& value) { return setTyped(value); }

    T& Value() { return As<T, id>(); }
    const T& Value() const { return As<T, id>(); }
    operator const T&() const { return Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }

    // A fresh default value of the class, unnamed; the content is not copied.
    FValue* clone() const override { return new FValue(); }

private:
    void* makePayload()
    {
        if constexpr (FIsRecord<T>) {
            return static_cast<TFStructuralBase<char>*>(new T());
        } else {
            return newPayload<T>();
        }
    }
};

// ---------------------------------------------------------------------------
// Array values

class FValueArrayBase : public TFValueBase<FTypeId> {
public:
    // Unnamed and empty; the size is that of createType(element).
    explicit FValueArrayBase(FTypeId element);
    FValueArrayBase(const FValueArrayBase& other) : TFValueBase(other) {}
    FValueArrayBase& operator=(const FValueArrayBase& other)
    {
        TFValueBase::operator=(other);
        return *this;
    }
    using TFValueBase::operator=;

    FTypeId ElementType() const noexcept { return FTypeElementOf(Type()); }

    // Appends a plain copy of the item (it keeps its own name).
    TFValueBase* ArrayAdd(const TFValueBase& item);
    static TFValueBase* ArrayAdd(FValueArrayBase* array, const TFValueBase& item) { return array->ArrayAdd(item); }
    // Appends the heap item itself; the array owns it from now on.
    TFValueBase* ArrayAdd(TFValueBase* item) { return arrayAdopt(item); }
    // The item itself; throws FOutOfBoundsException at or beyond the count.
    TFValueBase* ArrayItem(unsigned int index) const { return arrayItem(index); }
    unsigned int ArrayItemCount() const noexcept { return arrayCount(); }
    static unsigned int ArrayItemCount(const FValueArrayBase* array) noexcept { return array->arrayCount(); }
    void ArrayClear() noexcept { arrayClear(); }

    // The same for any value of an array type: copies of arrays are plain values.
    static unsigned int ArrayItemCount(const TFValueBase& array) noexcept { return array.arrayCount(); }
    static TFValueBase* ArrayItem(const TFValueBase& array, unsigned int index) { return array.arrayItem(index); }
    static TFValueBase* ArrayAdd(TFValueBase& array, TFValueBase* item) { return array.arrayAdopt(item); }

    // A new unnamed value of the element type (createType), not an array.
    TFValueBase* clone() const override;
};

template <class T, FTypeId id>
class FValueArray : public FValueArrayBase {
public:
    static constexpr FTypeId fTypeId = id | FTypeArray;

    FValueArray() : FValueArrayBase(id) { setSize(static_cast<uint32_t>(sizeof(T))); }
    explicit FValueArray(const char* name) : FValueArray() { setName(name); }
    explicit FValueArray(FDeclaredName name) : FValueArray() { setName(name); }
    FValueArray(const FValueArray& other) : FValueArrayBase(other) {}
    FValueArray& operator=(const FValueArray& other)
    {
        FValueArrayBase::operator=(other);
        return *this;
    }
    using FValueArrayBase::operator=;

    using FValueArrayBase::ArrayAdd;
    // Appends a new item holding a copy of item, named like the array.
    FValue<T, id>* ArrayAdd(const T& item)
    {
        FValue<T, id>* value = new FValue<T, id>();
        try {
            value->setNameOf(*this);
            value->Value() = item;
            arrayAdopt(value);
        } catch (...) {
            delete value;
            throw;
        }
        return value;
    }

    // Typed item access; FOutOfBoundsException past the count,
    // FInvalidOperationException for an item of another type.
    T& operator[](unsigned int index) { return ArrayItem(index)->template As<T, id>(); }
    const T& operator[](unsigned int index) const
    {
        return static_cast<const TFValueBase<FTypeId>*>(ArrayItem(index))->template As<T, id>();
    }

    // The prototype of one item: a new unnamed default value.
    FValue<T, id>* clone() const override { return new FValue<T, id>(); }
};

// Member type tag for arrays: F_MEMBER(FArrayOf<Client>, clients).
template <class T>
struct FArrayOf {};

template <class T>
struct FMemberClass {
    using type = FValue<T, FTypeIdOf<T>::value>;
};
template <class T>
struct FMemberClass<FArrayOf<T>> {
    using type = FValueArray<T, FTypeIdOf<T>::value>;
};
template <class T>
using FMemberOf = typename FMemberClass<T>::type;

// ---------------------------------------------------------------------------
// Record declaration

template <size_t N>
struct FRecordClassName {
    char text[N];
    constexpr FRecordClassName(const char (&name)[N]) noexcept
    {
        for (size_t i = 0; i < N; ++i) {
            text[i] = name[i];
        }
    }
};

template <class R>
const FRecordLayout& FRecordLayoutOf() noexcept;

// Base of every declared record; F_RECORD(Name) names it.
template <class R, int Line, FRecordClassName ClassName>
class TFRecord : public TFValueStructureBase<FTypeId, char> {
public:
    using FSelf = R;
    enum : int { fLine0 = Line };
    static constexpr const char* fClassName = ClassName.text;

    TFRecord()
        : TFValueStructureBase(FRecordLayoutOf<R>(), static_cast<uint32_t>(sizeof(R)), F_DECLARED_NAME(fClassName))
    {
    }
    // The members copy and assign themselves; only the header is left here.
    TFRecord(const TFRecord& other) : TFValueStructureBase(other) {}
    TFRecord& operator=(const TFRecord& other)
    {
        setNameOf(other);
        return *this;
    }
    ~TFRecord() = default;
};

namespace detail {

template <class R, int I>
concept FHasRecordRow = requires { R::fRow(static_cast<char (*)[I + 1]>(nullptr)); };

// Packs are expanded into braced lists, not folded: a fold nests one level
// per line of the declaration, and clang stops at 256 levels, well below
// the length of the largest record.
template <class R, int... I>
constexpr uint32_t recordRowCount(std::integer_sequence<int, I...>) noexcept
{
    const bool hasRow[] = {false, FHasRecordRow<R, I>...};
    uint32_t count = 0;
    for (const bool row : hasRow) {
        count += row ? 1u : 0u;
    }
    return count;
}

template <class R, int I, class Rows>
constexpr void putRecordRow(Rows& rows, size_t& next) noexcept
{
    if constexpr (FHasRecordRow<R, I>) {
        rows[next++] = R::fRow(static_cast<char (*)[I + 1]>(nullptr));
    }
}

template <class R, size_t N, int... I>
constexpr std::array<FRecordMember, N> recordRows(std::integer_sequence<int, I...>) noexcept
{
    std::array<FRecordMember, N> rows{};
    size_t next = 0;
    const int done[] = {0, (putRecordRow<R, I>(rows, next), 0)...};
    static_cast<void>(done);
    return rows;
}

TFValueBase<FTypeId>& recordTableMember(TFStructuralBase<char>& record, uint32_t index) noexcept;

// A member below F_RECORD_END would be left out of the table.
template <class R>
constexpr bool memberBeforeEnd(int line) noexcept
{
    if constexpr (requires { R::fLineEnd; }) {
        return line <= static_cast<int>(R::fLineEnd);
    } else {
        return true;
    }
}

template <class R>
TFStructuralBase<char>* createRecord()
{
    return static_cast<TFStructuralBase<char>*>(new R());
}

template <class R>
void destroyRecord(TFStructuralBase<char>* record) noexcept
{
    delete static_cast<R*>(record);
}

}  // namespace detail

template <class R>
const FRecordLayout& FRecordLayoutOf() noexcept
{
    static_assert(std::is_base_of_v<TFValueStructureBase<FTypeId, char>, R>, "declare records with F_RECORD");
    static_assert(requires { R::fLineEnd; }, "close the record's member list with F_RECORD_END");
    using Lines = std::make_integer_sequence<int, static_cast<int>(R::fLineEnd) - static_cast<int>(R::fLine0) + 1>;
    static constexpr size_t count = detail::recordRowCount<R>(Lines{});
    static constexpr std::array<FRecordMember, count> rows = detail::recordRows<R, count>(Lines{});
    static constexpr FRecordLayout layout = {R::fClassName,
                                             static_cast<uint32_t>(count),
                                             rows.data(),
                                             &detail::recordTableMember,
                                             &detail::createRecord<R>,
                                             &detail::destroyRecord<R>};
    return layout;
}

// ---------------------------------------------------------------------------
// Typed access

template <class T, FTypeId id>
T& TFValueBase<FTypeId>::As()
{
    if (m_type != id) {
        throwInvalid();
    }
    if constexpr (FIsRecord<T>) {
        if (!m_pPayload) {
            m_pPayload = static_cast<TFStructuralBase<char>*>(new T());
        } else if (!isRecordOf(FRecordLayoutOf<T>())) {
            throwInvalid();
        }
        return *static_cast<T*>(static_cast<TFStructuralBase<char>*>(m_pPayload));
    } else {
        if (!m_pPayload) {
            m_pPayload = newPayload<T>();
        }
        return *static_cast<T*>(m_pPayload);
    }
}

template <class T, FTypeId id>
const T& TFValueBase<FTypeId>::As() const
{
    if (!Holds<T, id>()) {
        throwInvalid();
    }
    if constexpr (FIsRecord<T>) {
        return *static_cast<const T*>(static_cast<const TFStructuralBase<char>*>(m_pPayload));
    } else {
        return *static_cast<const T*>(m_pPayload);
    }
}

template <class T, FTypeId id>
bool TFValueBase<FTypeId>::Holds() const noexcept
{
    if (m_type != id || !m_pPayload) {
        return false;
    }
    if constexpr (FIsRecord<T>) {
        return isRecordOf(FRecordLayoutOf<T>());
    } else {
        return true;
    }
}

template <class T>
T& TFValueBase<FTypeId>::setTyped(const T& value)
{
    constexpr FTypeId id = FTypeIdOf<T>::value;
    if (m_type != id && m_type != FTypeNone) {
        throwInvalid();
    }
    if (m_type == id && m_pPayload) {
        T& stored = As<T, id>();
        stored = value;
        return stored;
    }
    T* stored;
    if constexpr (FIsRecord<T>) {
        stored = new T(value);
        m_pPayload = static_cast<TFStructuralBase<char>*>(stored);
    } else {
        stored = newPayload<T>(value);
        m_pPayload = stored;
    }
    m_type = id;
    return *stored;
}

}  // namespace FSpace

// Declares a record class: struct Name : F_RECORD(Name) { ... F_RECORD_END; };
#define F_RECORD(Name) ::FSpace::TFRecord<Name, __LINE__, #Name>

// One member per line: F_MEMBER(type, name) or F_MEMBER(type, name, initial).
#define F_MEMBER(T, name, ...)                                                                                  \
    ::FSpace::FMemberOf<T> name{F_DECLARED_NAME(#name) __VA_OPT__(, ) __VA_ARGS__};                             \
    static constexpr ::FSpace::FRecordMember fRow(char (*)[__LINE__ - fLine0 + 1]) noexcept                     \
    {                                                                                                           \
        static_assert(::FSpace::detail::memberBeforeEnd<FSelf>(__LINE__), "F_MEMBER below F_RECORD_END");      \
        return {#name, ::FSpace::FMemberOf<T>::fTypeId,                                                         \
                [](::FSpace::TFStructuralBase<char>& record) noexcept -> ::FSpace::TFValueBase<::FSpace::FTypeId>& { \
                    return static_cast<FSelf&>(record).name;                                                    \
                }};                                                                                             \
    }

// Closes the member list of a record declaration.
#define F_RECORD_END \
    enum : int { fLineEnd = __LINE__ }
