#pragma once

// The fuzz input read front to back as bytes, big-endian numbers and the
// rest; past its end every read gives 0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace FSpace::Testing {

// Stops the run at a broken promise of the code under test.
inline void fuzzCheck(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// Frees what malloc gave, for buffers of an exact size.
struct MallocFreed {
    void operator()(void* p) const { std::free(p); }
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    int32_t number()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | byte();
        }
        return static_cast<int32_t>(value);
    }
    std::string rest()
    {
        const size_t at = m_at < m_size ? m_at : m_size;
        m_at = m_size;
        return std::string(reinterpret_cast<const char*>(m_data + at), m_size - at);
    }
    size_t left() const { return m_at < m_size ? m_size - m_at : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// A text of fewer than maxPieces parts: an input byte below pieceBelow
// picks one of the pieces, any other byte a letter counted from firstLetter.
template <size_t N>
std::string joinedText(Reader& in, const char* const (&pieces)[N], int maxPieces, uint8_t pieceBelow, char firstLetter)
{
    std::string text;
    const int count = in.byte() % maxPieces;
    for (int i = 0; i < count; ++i) {
        const uint8_t choice = in.byte();
        if (choice < pieceBelow) {
            text += pieces[choice % N];
        } else {
            text.push_back(static_cast<char>(firstLetter + choice % 26));
        }
    }
    return text;
}

// The bytes widened one unit each, zero bytes left out (a wide text ends at one).
inline std::wstring wideWithoutZeros(const uint8_t* data, size_t size)
{
    std::wstring text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            text.push_back(static_cast<wchar_t>(data[i]));
        }
    }
    return text;
}

}  // namespace FSpace::Testing
