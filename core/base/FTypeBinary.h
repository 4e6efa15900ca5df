#pragma once

// Byte buffers, their serializers and the FIFO byte queues.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "FThreadSafety.h"
#include "FType.h"
#include "FTypeString.h"

namespace FSpace {

// One serializer per value type. The generic form covers plain values and
// fixed-layout records: their bytes as they lie in memory.
template <class T, class U = unsigned char>
struct FSerializer {
    static_assert(std::is_same_v<U, unsigned char>, "bytes only");
    static_assert(std::is_trivially_copyable_v<T>, "give this type its own serializer");
    // A pointer or array would be written as an address or a whole array;
    // the text forms have serializers of their own.
    static_assert(!std::is_pointer_v<T> && !std::is_array_v<T>, "no serializer for this type");

    static long calcSize(const T&) { return static_cast<long>(sizeof(T)); }

    static bool encode(const T& value, unsigned char* out, long& length)
    {
        if (length < static_cast<long>(sizeof(T)))
            return false;
        std::memcpy(out, &value, sizeof(T));
        length = static_cast<long>(sizeof(T));
        return true;
    }

    static bool decode(T& value, const unsigned char* in, long& length)
    {
        if (in == nullptr || length < static_cast<long>(sizeof(T))) {
            length = 0;
            return false;
        }
        std::memcpy(&value, in, sizeof(T));
        length = static_cast<long>(sizeof(T));
        return true;
    }
};

// Wide text as the low byte of each unit up to the first unit whose low byte
// is 0, then one 0 byte.
template <>
struct FSerializer<const wchar_t*, unsigned char> {
    static long calcSize(const wchar_t* const& value)
    {
        long n = 0;
        if (value != nullptr)
            while (static_cast<unsigned char>(value[n]) != 0)
                ++n;
        return n + 1;
    }

    static bool encode(const wchar_t* const& value, unsigned char* out, long& length)
    {
        const long need = calcSize(value);
        if (length < need)
            return false;
        for (long i = 0; i + 1 < need; ++i)
            out[i] = static_cast<unsigned char>(value[i]);
        out[need - 1] = 0;
        length = need;
        return true;
    }
};

template <>
struct FSerializer<FGStr<wchar_t>, unsigned char> {
    static long calcSize(const FGStr<wchar_t>& value)
    {
        return FSerializer<const wchar_t*, unsigned char>::calcSize(value.str());
    }

    static bool encode(const FGStr<wchar_t>& value, unsigned char* out, long& length)
    {
        const wchar_t* text = value.str();
        return FSerializer<const wchar_t*, unsigned char>::encode(text, out, length);
    }

    // length: in, the bytes available at in; out, the bytes consumed (the text
    // and its 0). Without a 0 byte among the available ones nothing is
    // consumed and the string keeps its text: a peer's bytes are never read
    // past their end.
    static bool decode(FGStr<wchar_t>& value, const unsigned char* in, long& length)
    {
        const long available = length;
        length = 0;
        if (in == nullptr || available <= 0)
            return false;
        const void* zero = std::memchr(in, 0, static_cast<size_t>(available));
        if (zero == nullptr)
            return false;
        const long n = static_cast<long>(static_cast<const unsigned char*>(zero) - in);
        wchar_t* text = nullptr;
        if (n > 0) {
            text = new wchar_t[static_cast<size_t>(n) + 1];
            for (long i = 0; i < n; ++i)
                text[i] = static_cast<wchar_t>(in[i]);
            text[n] = 0;
        }
        value.attach(text);
        length = n + 1;
        return true;
    }
};

// Narrow text: the characters up to the terminator, then one 0 byte.
template <>
struct FSerializer<FGStr<char>, unsigned char> {
    static long calcSize(const FGStr<char>& value) { return value.length() + 1; }

    static bool encode(const FGStr<char>& value, unsigned char* out, long& length)
    {
        const long need = calcSize(value);
        if (length < need)
            return false;
        if (need > 1)
            std::memcpy(out, value.str(), static_cast<size_t>(need - 1));
        out[need - 1] = 0;
        length = need;
        return true;
    }
};

template <class T>
class TFBinary;

// The growable byte buffer. The block holds exactly Size() items; an owning
// buffer allocated it with array new and frees it, a non-owning one is a view
// of bytes held elsewhere.
template <class T>
class TFBinary {
public:
    TFBinary() = default;

    // An owning source is copied into a block of our own; a view stays a view.
    TFBinary(const TFBinary& other)
    {
        copyFrom(other);
    }

    TFBinary(TFBinary&& other) noexcept
        : m_data(other.m_data), m_size(other.m_size), m_owns(other.m_owns)
    {
        other.m_data = nullptr;
        other.m_size = 0;
        other.m_owns = false;
    }

    // An owned copy of count items.
    TFBinary(const T* items, long count)
    {
        assign(items, count);
    }

    ~TFBinary() { clear(); }

    TFBinary& operator=(const TFBinary& other)
    {
        if (this != &other) {
            TFBinary copy(other);
            swap(copy);
        }
        return *this;
    }

    TFBinary& operator=(TFBinary&& other) noexcept
    {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }

    void swap(TFBinary& other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_owns, other.m_owns);
    }

    T* Data() const { return m_data; }
    long Size() const { return static_cast<long>(m_size); }
    bool OwnsData() const { return m_owns; }
    bool isEmpty() const { return m_size == 0; }

    // Back to the empty buffer, freeing an owned block.
    void clear()
    {
        if (m_owns)
            delete[] m_data;
        m_data = nullptr;
        m_size = 0;
        m_owns = false;
    }

    // Replaces the content with an owned copy of count items.
    void assign(const T* items, long count)
    {
        T* block = nullptr;
        if (count > 0) {
            block = new T[static_cast<size_t>(count)];
            std::memcpy(block, items, static_cast<size_t>(count) * sizeof(T));
        } else {
            count = 0;
        }
        clear();
        m_data = block;
        m_size = count;
        m_owns = block != nullptr;
    }

    // Takes over a block (owns: it came from array new and is ours to free)
    // or refers to one held elsewhere (owns false).
    void setData(T* block, long count, bool owns)
    {
        if (block == m_data && m_owns && owns) {
            m_size = count > 0 ? count : 0;
            return;
        }
        clear();
        if (block == nullptr || count <= 0) {
            if (owns)
                delete[] block;
            return;
        }
        m_data = block;
        m_size = count;
        m_owns = owns;
    }

    // Hands the bytes to the caller, who frees them with array delete (a view
    // is copied first); the buffer is left empty.
    T* takeData()
    {
        T* out = nullptr;
        if (m_size > 0) {
            if (m_owns) {
                out = m_data;
                m_data = nullptr;
            } else {
                out = new T[static_cast<size_t>(m_size)];
                std::memcpy(out, m_data, static_cast<size_t>(m_size) * sizeof(T));
            }
        }
        clear();
        return out;
    }

    // Makes the buffer own exactly count items, keeping the first ones; new
    // items are zero. Returns the block.
    T* resize(long count)
    {
        if (count <= 0) {
            clear();
            return nullptr;
        }
        if (count == m_size && m_owns)
            return m_data;
        T* block = new T[static_cast<size_t>(count)]();
        const int64_t keep = m_size < count ? m_size : count;
        if (keep > 0)
            std::memcpy(block, m_data, static_cast<size_t>(keep) * sizeof(T));
        clear();
        m_data = block;
        m_size = count;
        m_owns = true;
        return block;
    }

    // Appends the serialized form of value. The block is reallocated to
    // exactly the new size.
    template <class V>
    bool append(const V& value)
    {
        long count = FSerializer<V, T>::calcSize(value);
        if (count < 0 || m_size > INT64_MAX - count)
            return false;
        const int64_t total = m_size + count;
        T* block = new T[static_cast<size_t>(total > 0 ? total : 1)];
        long room = count;
        if (!FSerializer<V, T>::encode(value, block + m_size, room) || room != count) {
            delete[] block;
            return false;
        }
        if (m_size > 0)
            std::memcpy(block, m_data, static_cast<size_t>(m_size) * sizeof(T));
        adopt(block, total);
        return true;
    }

    // Wide text goes through its serializer; a literal would otherwise
    // deduce an array type.
    bool append(const wchar_t* text) { return append<const wchar_t*>(text); }
    bool append(wchar_t* text) { return append<const wchar_t*>(text); }

    // Appends count raw items.
    bool append(const T* items, long count)
    {
        if (count <= 0)
            return true;
        if (items == nullptr || m_size > INT64_MAX - count)
            return false;
        const int64_t total = m_size + count;
        T* block = new T[static_cast<size_t>(total)];
        if (m_size > 0)
            std::memcpy(block, m_data, static_cast<size_t>(m_size) * sizeof(T));
        std::memcpy(block + m_size, items, static_cast<size_t>(count) * sizeof(T));
        adopt(block, total);
        return true;
    }

    // Moves the first count items to the end of target.
    bool extractTo(TFBinary& target, long count)
    {
        if (m_size < count)
            return false;
        if (count <= 0)
            return true;
        if (&target == this) {
            // Moving the front to the back of the same buffer is a rotation.
            T* block = new T[static_cast<size_t>(m_size)];
            std::memcpy(block, m_data + count, static_cast<size_t>(m_size - count) * sizeof(T));
            std::memcpy(block + (m_size - count), m_data, static_cast<size_t>(count) * sizeof(T));
            adopt(block, m_size);
            return true;
        }
        target.append(m_data, count);
        const int64_t rest = m_size - count;
        if (m_owns) {
            if (rest > 0)
                std::memmove(m_data, m_data + count, static_cast<size_t>(rest) * sizeof(T));
        } else {
            m_data += count;
        }
        m_size = rest;
        return true;
    }

private:
    void copyFrom(const TFBinary& other)
    {
        if (other.m_owns) {
            assign(other.m_data, static_cast<long>(other.m_size));
        } else {
            m_data = other.m_data;
            m_size = other.m_size;
            m_owns = false;
        }
    }

    void adopt(T* block, int64_t total)
    {
        if (m_owns)
            delete[] m_data;
        m_data = block;
        m_size = total;
        m_owns = true;
    }

    T* m_data = nullptr;
    int64_t m_size = 0;
    bool m_owns = false;
};

// First-in-first-out queue of items in one contiguous block: the unread items
// are [pos, end). The block grows in whole granules of N items. Lock is the
// queue's lock policy (a recursive mutex, or one that does nothing); every
// operation holds it, and lock()/unlock() let a caller hold it across several.
template <class T, long N, class Lock>
class FFIFOBuffer {
    static_assert(N > 0, "granule");
    static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");

public:
    FFIFOBuffer() = default;
    FFIFOBuffer(const FFIFOBuffer&) = delete;
    FFIFOBuffer& operator=(const FFIFOBuffer&) = delete;

    ~FFIFOBuffer()
    {
        Guard g(m_lock);
        delete[] m_data;
        m_data = nullptr;
        m_allocated = m_end = m_pos = 0;
    }

    void lock() const ACQUIRE(m_lock) { m_lock.lock(); }
    void unlock() const RELEASE(m_lock) { m_lock.unlock(); }

    // Takes over a block of length items made with array new and nulls the
    // caller's pointer. An empty queue adopts the block without copying.
    void write(T** block, long length)
    {
        if (block == nullptr)
            return;
        T* items = *block;
        *block = nullptr;
        Guard g(m_lock);
        if (items == nullptr || length <= 0) {
            delete[] items;
            return;
        }
        if (m_end == m_pos) {
            delete[] m_data;
            m_data = items;
            m_pos = 0;
            m_allocated = m_end = length;
            return;
        }
        appendLocked(items, length);
        delete[] items;
    }

    // Copies length items to the end of the queue; the caller keeps its items.
    void write(const T* items, long length)
    {
        if (items == nullptr || length <= 0)
            return;
        Guard g(m_lock);
        appendLocked(items, length);
    }

    // Hands the caller a block it owns (array delete) of at most maximum items
    // from the front. Reading everything from an unread block hands over the
    // block itself.
    void read(T** out, long maximum, long& got)
    {
        if (maximum <= 0 || out == nullptr)
            return;
        Guard g(m_lock);
        if (m_pos > 0 || maximum < m_end) {
            const int64_t unread = m_end - m_pos;
            const int64_t n = maximum < unread ? maximum : unread;
            T* block = new T[static_cast<size_t>(n > 0 ? n : 1)];
            if (n > 0)
                std::memcpy(block, m_data + m_pos, static_cast<size_t>(n) * sizeof(T));
            *out = block;
            got = static_cast<long>(n);
            consumeLocked(n);
            return;
        }
        *out = m_data;
        got = static_cast<long>(m_end);
        m_data = nullptr;
        m_end = m_allocated = 0;
    }

    // Every unread item for the caller (array delete), leaving the queue
    // without a block: an unread block is handed over, otherwise the unread
    // items are copied out. Null when nothing is queued.
    T* takeAll(long& count)
    {
        Guard g(m_lock);
        T* out = nullptr;
        count = static_cast<long>(m_end - m_pos);
        if (count <= 0) {
            count = 0;
        } else if (m_pos == 0) {
            out = m_data;
            m_data = nullptr;
        } else {
            out = new T[static_cast<size_t>(count)];
            std::memcpy(out, m_data + m_pos, static_cast<size_t>(count) * sizeof(T));
        }
        delete[] m_data;
        m_data = nullptr;
        m_allocated = m_end = m_pos = 0;
        return out;
    }

    // Copies up to count unread items, starting offset items after the read
    // position, without taking them. Returns the number copied.
    long peek(T* out, long count, long offset = 0) const
    {
        Guard g(m_lock);
        const int64_t unread = m_end - m_pos;
        if (out == nullptr || count <= 0 || offset < 0 || offset >= unread)
            return 0;
        const int64_t n = count < unread - offset ? count : unread - offset;
        std::memcpy(out, m_data + m_pos + offset, static_cast<size_t>(n) * sizeof(T));
        return static_cast<long>(n);
    }

    // Drops up to count items from the front; returns the number dropped.
    long consume(long count)
    {
        Guard g(m_lock);
        const int64_t unread = m_end - m_pos;
        const int64_t n = count <= 0 ? 0 : (count < unread ? count : unread);
        consumeLocked(n);
        return static_cast<long>(n);
    }

    // Drops every item and frees the block.
    void clear()
    {
        Guard g(m_lock);
        delete[] m_data;
        m_data = nullptr;
        m_allocated = m_end = m_pos = 0;
    }

    long UnreadSize() const
    {
        Guard g(m_lock);
        return static_cast<long>(m_end - m_pos);
    }
    bool isEmpty() const { return UnreadSize() == 0; }

    // The unread items in place; valid until the next write, read or clear.
    // Callers of a locked queue hold lock() while they use it.
    const T* UnreadData() const
    {
        Guard g(m_lock);
        return m_data != nullptr ? m_data + m_pos : nullptr;
    }

    long Allocated() const
    {
        Guard g(m_lock);
        return static_cast<long>(m_allocated);
    }
    long End() const
    {
        Guard g(m_lock);
        return static_cast<long>(m_end);
    }
    long ReadPosition() const
    {
        Guard g(m_lock);
        return static_cast<long>(m_pos);
    }

private:
    struct Guard {
        explicit Guard(Lock& l) : m_l(l) { m_l.lock(); }
        ~Guard() { m_l.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Lock& m_l;
    };

    // The block size comes from the unread items plus the new ones: a reader
    // that always leaves a partial record behind must not make the block grow
    // with every item ever written. Unread items that fit are moved to the
    // front of the present block instead; a new block at least doubles.
    void appendLocked(const T* items, long length)
    {
        const int64_t unread = m_end - m_pos;
        if (m_end + length > m_allocated) {
            const int64_t need = unread + length;
            if (need <= m_allocated) {
                if (unread > 0 && m_pos > 0)
                    std::memmove(m_data, m_data + m_pos, static_cast<size_t>(unread) * sizeof(T));
            } else {
                int64_t size = need > 2 * m_allocated ? need : 2 * m_allocated;
                size = (size + N - 1) / N * N;
                T* block = new T[static_cast<size_t>(size)];
                if (unread > 0)
                    std::memcpy(block, m_data + m_pos, static_cast<size_t>(unread) * sizeof(T));
                delete[] m_data;
                m_data = block;
                m_allocated = size;
            }
            m_end = unread;
            m_pos = 0;
        }
        std::memcpy(m_data + m_end, items, static_cast<size_t>(length) * sizeof(T));
        m_end += length;
    }

    void consumeLocked(int64_t n)
    {
        m_pos += n;
        if (m_pos >= m_end)
            m_pos = m_end = 0;  // the block stays for reuse
    }

    mutable Lock m_lock;
    int64_t m_allocated = 0;
    int64_t m_end = 0;
    int64_t m_pos = 0;
    T* m_data = nullptr;
};

}  // namespace FSpace
