#pragma once

// A replicated slot of a session: its key (slot name and owner's client id),
// its type word and its typed value. The slot table and slot sending build
// on these.
//
// Threads: plain values; their owners lock them.

#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeString.h"
#include "FTypeValue.h"

namespace FSpace {

class FComSessionSlotKey {
public:
    FComSessionSlotKey() = default;
    // Copies the name; null stays empty.
    FComSessionSlotKey(const wchar_t* name, int clientId) : m_name(name), m_clientId(clientId) {}

    FGStr<wchar_t> Name() const { return m_name; }
    int ClientId() const noexcept { return m_clientId; }

    bool operator==(const FComSessionSlotKey& other) const
    {
        return m_clientId == other.m_clientId && m_name == other.m_name;
    }

private:
    FGStr<wchar_t> m_name;
    int32_t m_clientId = 0;
};

template <class K>
class TFComSessionSlot {
public:
    enum SlotType : int32_t {
        SlotEmpty = 1,
        SlotBool = 2,
        SlotInt = 4,
        SlotDouble = 8,
        SlotText = 16,
        SlotBinary = 32,
        SlotBinary64 = 64,
        SlotBinary128 = 128,
    };

    TFComSessionSlot() = default;
    explicit TFComSessionSlot(const K& key) : m_key(key) {}
    TFComSessionSlot(const TFComSessionSlot& other) : m_key(other.m_key), m_type(other.m_type), m_value(other.m_value)
    {
    }
    TFComSessionSlot& operator=(const TFComSessionSlot& other)
    {
        if (this != &other) {
            m_key = other.m_key;
            m_type = other.m_type;
            m_value = other.m_value;
        }
        return *this;
    }

    const K& Key() const noexcept { return m_key; }
    void Key(const K& key) { m_key = key; }
    int32_t Type() const noexcept { return m_type; }
    const TFValueBase<FTypeId>& Value() const noexcept { return m_value; }

    TFComSessionSlot& operator=(bool value) { return store(TFValueBase<FTypeId>(value), SlotBool); }
    TFComSessionSlot& operator=(int value) { return store(TFValueBase<FTypeId>(value), SlotInt); }
    TFComSessionSlot& operator=(double value)
    {
        return storeNew<double>(FTypeDouble, value, SlotDouble);
    }
    // The value becomes a wide text of its own (a copy).
    TFComSessionSlot& operator=(const FGStr<wchar_t>& text)
    {
        return storeNew<FGStr<wchar_t>>(FTypeWString, text, SlotText);
    }
    TFComSessionSlot& operator=(const TFBinary<unsigned char>& bytes)
    {
        return storeNew<TFBinary<unsigned char>>(FTypeBinary, bytes, SlotBinary);
    }
    // A binary value of one of the three binary kinds (32, 64 or 128).
    TFComSessionSlot& setBinary(const TFBinary<unsigned char>& bytes, int32_t type)
    {
        return storeNew<TFBinary<unsigned char>>(FTypeBinary, bytes, type);
    }
    // Back to no value.
    void clearValue()
    {
        m_value = TFValueBase<FTypeId>();
        m_type = SlotEmpty;
    }

private:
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
    int32_t m_type = SlotEmpty;
    TFValueBase<FTypeId> m_value;
};

}  // namespace FSpace
