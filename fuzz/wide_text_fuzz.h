#pragma once

// The two ways the text targets read their input as a wide text: each byte
// one character (as text read from the wire is held), and pairs of bytes as
// characters above 255. Both end at the first zero character.

#include <cstddef>
#include <cstdint>
#include <string>

template <class Check>
void checkWideReadings(const uint8_t* data, size_t size, Check check)
{
    std::wstring bytes;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        bytes.push_back(static_cast<wchar_t>(data[i]));
    }
    check(bytes);
    std::wstring wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        wide.push_back(c);
    }
    check(wide);
}
