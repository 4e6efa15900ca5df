#pragma once

// A replicated slot of a session: its key (slot name and owner's client id),
// its type word and its typed value; the key with a type that the send
// buffers queue binary values under; and the slot table that holds every
// participant's slots.
//
// Names: a trailing "*" makes a key a wildcard for storing and removing (the
// slots of its client whose names begin with the rest); "map:" starts the
// state map's slots; a service's slots start with its GUID text and ":".
//
// Threads: keys and slots are plain values; their owners lock them. The
// table has no lock of its own: the session's slot lock guards it.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <unordered_map>

#include "FTypeBinary.h"
#include "FTypeContainer.h"
#include "FTypeString.h"
#include "FTypeValue.h"

namespace FSpace {

class FComSessionSlotKey {
public:
    FComSessionSlotKey() = default;
    // Copies the name; a null or empty text gives no name.
    FComSessionSlotKey(const wchar_t* name, int clientId)
        : m_name(name != nullptr && name[0] != 0 ? name : nullptr), m_clientId(clientId)
    {
    }

    // A copy of the name; empty when the key has none.
    FGStr<wchar_t> Name() const { return m_name; }
    // The name without a copy; never null ("" without a name).
    const wchar_t* NameText() const noexcept { return m_name.c_str(); }
    int ClientId() const noexcept { return m_clientId; }

    // Client id first, then length, then the characters; "*" is a plain
    // character here.
    bool operator==(const FComSessionSlotKey& other) const
    {
        return m_clientId == other.m_clientId && m_name == other.m_name;
    }

    // The name ends in "*".
    bool isWildcard() const noexcept;
    // As a wildcard: stored belongs to this key's client and its name begins
    // with this name less the "*" (equal to it included).
    bool matchesWildcard(const FComSessionSlotKey& stored) const noexcept;

    struct Hash {
        size_t operator()(const FComSessionSlotKey& key) const noexcept;
    };

private:
    FGStr<wchar_t> m_name;
    int32_t m_clientId = 0;
};

template <class K>
class TFComSessionSlot {
public:
    // One bit per kind of value. The three binary kinds hold the same bytes:
    // TypeBinary passes the pacing hook before it is queued, TypeBinaryUnpaced
    // is queued without it, TypeBinaryLocal is kept locally and never sent by
    // a local write.
    enum SlotType : int32_t {
        TypeEmpty = 1,
        TypeBool = 2,
        TypeInt = 4,
        TypeDouble = 8,
        TypeText = 16,
        TypeBinary = 32,
        TypeBinaryUnpaced = 64,
        TypeBinaryLocal = 128,
    };

    static constexpr bool isValidType(int32_t type) noexcept
    {
        return type == TypeEmpty || type == TypeBool || type == TypeInt || type == TypeDouble || type == TypeText ||
               isBinaryType(type);
    }
    static constexpr bool isBinaryType(int32_t type) noexcept
    {
        return type == TypeBinary || type == TypeBinaryUnpaced || type == TypeBinaryLocal;
    }

    TFComSessionSlot() = default;
    explicit TFComSessionSlot(const K& key) : m_key(key) {}
    // A slot whose type is outside the table copies as an empty one.
    TFComSessionSlot(const TFComSessionSlot& other) : m_key(other.m_key)
    {
        if (isValidType(other.m_type)) {
            m_type = other.m_type;
            m_value = other.m_value;
        }
    }
    TFComSessionSlot& operator=(const TFComSessionSlot& other)
    {
        if (this != &other) {
            m_key = other.m_key;
            if (isValidType(other.m_type)) {
                m_value = other.m_value;
                m_type = other.m_type;
            } else {
                clearValue();
            }
        }
        return *this;
    }

    const K& Key() const noexcept { return m_key; }
    void Key(const K& key) { m_key = key; }
    int32_t Type() const noexcept { return m_type; }
    // The type word alone, the value untouched (as a decoder may set it); a
    // type outside the table makes a copy of the slot empty.
    void Type(int32_t type) noexcept { m_type = type; }
    const TFValueBase<FTypeId>& Value() const noexcept { return m_value; }

    // The value by type; false, 0, 0.0, empty text or no bytes when the
    // slot holds another type.
    bool BoolValue() const { return m_type == TypeBool && m_value.Type() == FTypeBool ? m_value.As<bool>() : false; }
    int IntValue() const { return m_type == TypeInt && m_value.Type() == FTypeInt ? m_value.As<int>() : 0; }
    double DoubleValue() const
    {
        return m_type == TypeDouble && m_value.Type() == FTypeDouble ? m_value.As<double>() : 0.0;
    }
    FGStr<wchar_t> TextValue() const
    {
        return m_type == TypeText && m_value.Type() == FTypeWString ? m_value.As<FGStr<wchar_t>>() : FGStr<wchar_t>();
    }
    // The bytes of any of the three binary kinds, by the buffer's copy rule.
    TFBinary<unsigned char> BinaryValue() const
    {
        return isBinaryType(m_type) && m_value.Type() == FTypeBinary ? m_value.As<TFBinary<unsigned char>>()
                                                                     : TFBinary<unsigned char>();
    }
    // Payload bytes of a binary slot (0 for any other type).
    long BinarySize() const
    {
        return isBinaryType(m_type) && m_value.Type() == FTypeBinary ? m_value.As<TFBinary<unsigned char>>().Size()
                                                                     : 0;
    }

    TFComSessionSlot& operator=(bool value) { return store(TFValueBase<FTypeId>(value), TypeBool); }
    TFComSessionSlot& operator=(int value) { return store(TFValueBase<FTypeId>(value), TypeInt); }
    TFComSessionSlot& operator=(double value) { return storeNew<double>(FTypeDouble, value, TypeDouble); }
    // The value becomes a wide text of its own (a copy).
    TFComSessionSlot& operator=(const FGStr<wchar_t>& text)
    {
        return storeNew<FGStr<wchar_t>>(FTypeWString, text, TypeText);
    }
    // A null or empty text gives an empty text; the type becomes TypeText.
    TFComSessionSlot& operator=(const wchar_t* text)
    {
        return storeNew<FGStr<wchar_t>>(FTypeWString, FGStr<wchar_t>(text != nullptr && text[0] != 0 ? text : nullptr),
                                        TypeText);
    }
    TFComSessionSlot& operator=(const TFBinary<unsigned char>& bytes)
    {
        return storeNew<TFBinary<unsigned char>>(FTypeBinary, bytes, TypeBinary);
    }
    // A binary value of one of the three binary kinds (32, 64 or 128); any
    // other type makes the slot empty.
    TFComSessionSlot& setBinary(const TFBinary<unsigned char>& bytes, int32_t type)
    {
        if (!isBinaryType(type)) {
            clearValue();
            return *this;
        }
        return storeNew<TFBinary<unsigned char>>(FTypeBinary, bytes, type);
    }
    // Back to no value.
    void clearValue()
    {
        m_value = TFValueBase<FTypeId>();
        m_type = TypeEmpty;
    }

    // Same type, same key and the same value by type. Two empty slots are
    // never equal, so writing an empty slot always counts as a change.
    bool operator==(const TFComSessionSlot& other) const
    {
        if (m_type != other.m_type || m_type == TypeEmpty || !(m_key == other.m_key)) {
            return false;
        }
        return sameValue(other);
    }
    // The type and value part of ==, keys aside.
    bool sameValue(const TFComSessionSlot& other) const
    {
        if (m_type != other.m_type || m_type == TypeEmpty) {
            return false;
        }
        switch (m_type) {
        case TypeBool:
            return BoolValue() == other.BoolValue();
        case TypeInt:
            return IntValue() == other.IntValue();
        case TypeDouble:
            return DoubleValue() == other.DoubleValue();
        case TypeText: {
            const FGStr<wchar_t> mine = TextValue();
            const FGStr<wchar_t> theirs = other.TextValue();
            return mine.length() == theirs.length() && mine == theirs;
        }
        case TypeBinary:
        case TypeBinaryUnpaced:
        case TypeBinaryLocal: {
            const TFBinary<unsigned char>* mine = binary();
            const TFBinary<unsigned char>* theirs = other.binary();
            const long size = mine != nullptr ? mine->Size() : 0;
            if (size != (theirs != nullptr ? theirs->Size() : 0)) {
                return false;
            }
            return size == 0 || std::memcmp(mine->Data(), theirs->Data(), static_cast<size_t>(size)) == 0;
        }
        default:
            return false;
        }
    }

private:
    const TFBinary<unsigned char>* binary() const
    {
        return m_value.Type() == FTypeBinary ? &m_value.As<TFBinary<unsigned char>>() : nullptr;
    }
    TFComSessionSlot& store(const TFValueBase<FTypeId>& value, int32_t type)
    {
        m_value = value;
        m_type = type;
        return *this;
    }
    template <class T>
    TFComSessionSlot& storeNew(FTypeId id, const T& value, int32_t type)
    {
        TFValueBase<FTypeId>* fresh = TFValueBase<FTypeId>::createType(id);
        try {
            fresh->template As<T>() = value;
            m_value = *fresh;
        } catch (...) {
            delete fresh;
            throw;
        }
        delete fresh;
        m_type = type;
        return *this;
    }

    K m_key;
    int32_t m_type = TypeEmpty;
    TFValueBase<FTypeId> m_value;
};

// The key of a queued slot value: the slot's key and its type. A stream
// element's key is empty (no name, client 0) with type 1.
class FComSessionSlotKeyEx : public FComSessionSlotKey {
public:
    using SlotType = TFComSessionSlot<FComSessionSlotKey>::SlotType;

    FComSessionSlotKeyEx() = default;
    FComSessionSlotKeyEx(const FComSessionSlotKey& key, int32_t type) : FComSessionSlotKey(key), m_type(type) {}

    const FComSessionSlotKey& Key() const noexcept { return *this; }
    int32_t Type() const noexcept { return m_type; }

    bool operator==(const FComSessionSlotKeyEx& other) const
    {
        return m_type == other.m_type && FComSessionSlotKey::operator==(other);
    }

private:
    int32_t m_type = TFComSessionSlot<FComSessionSlotKey>::TypeEmpty;
};

// The slots of all participants of a session, in the order their keys were
// first stored, at most one per key. Beside the ordered list an index by key
// answers the exact look-ups; results and orders are those of a walk over
// the list. Wildcard keys apply only to store and remove.
class FComSessionSlotTable {
public:
    using Slot = TFComSessionSlot<FComSessionSlotKey>;

    FComSessionSlotTable() = default;
    FComSessionSlotTable(const FComSessionSlotTable&) = delete;
    FComSessionSlotTable& operator=(const FComSessionSlotTable&) = delete;

    // True when the table changed. A wildcard gives every matching slot the
    // new type and value (each keeps its key) and never adds one.
    bool store(const Slot& slot);
    // The slot of the key, or every slot a wildcard matches; true when
    // something was removed.
    bool remove(const FComSessionSlotKey& key);
    // Every slot of the client; false for an id of 0 or less.
    bool removeClient(int clientId);
    // A copy of the key's slot into out; false, out untouched, without one.
    bool find(const FComSessionSlotKey& key, Slot& out) const;
    // Keys in table order: clientId -1 any client; typeMask must hold the
    // whole type; a null prefix or "" any name, else an exact prefix.
    FList<FComSessionSlotKey> keys(const wchar_t* prefix, int clientId, int typeMask) const;
    long Count() const { return static_cast<long>(m_slots.size()); }
    void clear();
    // Changes with every store, removal or clear, changed or not, and is
    // never the same for two tables: a reader that derived values from the
    // slots reads again only when it differs from the one it saw. May be read
    // without the table's lock.
    uint64_t Version() const noexcept { return m_version.load(std::memory_order_acquire); }

private:
    void touch() noexcept;

    // Removes every slot whose key matches; true when any was.
    bool removeWhere(const std::function<bool(const FComSessionSlotKey&)>& matches);

    using Entries = std::list<Slot>;
    Entries m_slots;
    std::unordered_map<FComSessionSlotKey, Entries::iterator, FComSessionSlotKey::Hash> m_index;
    std::atomic<uint64_t> m_version{0};
};

}  // namespace FSpace
