#pragma once

// Bus messages made of values the fuzz input lists, the way a peer on the
// bus may send them: each value of a type the input picks (basic types,
// structs, arrays, dictionaries and variants, three levels deep at most) or
// of a type the caller expects, with texts of any length up to about 750
// bytes and arrays of up to 259 elements.
// Value: a signature, then its bytes. A text: a length byte (above 250:
// 250 plus twice the next byte; 240 to 250: one of the caller's pieces),
// then its bytes as printable letters, 'x' past the input's end.

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "input_reader.h"

namespace FSpace::Testing {

// Messages are made on a bus that has begun to connect (sd-bus makes none
// on a bus that has not); a socket pair stands for the peer and nothing is
// ever sent.
inline sd_bus* fuzzBus()
{
    static sd_bus* made = [] {
        int pair[2];
        sd_bus* b = nullptr;
        fuzzCheck(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        fuzzCheck(sd_bus_new(&b) >= 0 && sd_bus_set_fd(b, pair[0], pair[0]) >= 0 && sd_bus_start(b) >= 0);
        return b;
    }();
    return made;
}

// One value as appended: its signature, its number or text, and its
// members (an array's elements, a struct's or entry's fields, a variant's
// value).
struct BusValue {
    std::string signature;
    uint64_t number = 0;
    std::string text;
    std::vector<BusValue> items;
};

class BusValues {
public:
    BusValues(Reader& in, std::vector<std::string> pieces) : m_in(in), m_pieces(std::move(pieces)) {}

    // A value of the expected signature, or of one the input picks.
    BusValue value(const std::string& expected)
    {
        return make(m_in.byte() % 4 != 0 ? expected : signature(0), 0);
    }

    // A value of a type the input picks.
    BusValue anyValue() { return make(signature(0), 0); }

    size_t left() const { return m_in.left(); }

    // Appends the value; false when sd-bus refused it.
    static bool append(sd_bus_message* m, const BusValue& v)
    {
        const char type = v.signature[0];
        switch (type) {
        case 'a':
        case '(':
        case '{':
        case 'v': {
            const char container = type == '(' ? 'r' : type == '{' ? 'e' : type;
            const std::string contents = type == 'a'   ? v.signature.substr(1)
                                         : type == 'v' ? v.items[0].signature
                                                       : v.signature.substr(1, v.signature.size() - 2);
            if (sd_bus_message_open_container(m, container, contents.c_str()) < 0) {
                return false;
            }
            for (const BusValue& item : v.items) {
                if (!append(m, item)) {
                    return false;
                }
            }
            return sd_bus_message_close_container(m) >= 0;
        }
        case 's':
        case 'o':
            return sd_bus_message_append_basic(m, type, v.text.c_str()) >= 0;
        case 'b': {
            const int flag = static_cast<int>(v.number & 1);
            return sd_bus_message_append_basic(m, 'b', &flag) >= 0;
        }
        default: {
            uint8_t bytes[8];
            std::memcpy(bytes, &v.number, sizeof bytes);
            return sd_bus_message_append_basic(m, type, bytes) >= 0;
        }
        }
    }

    // The length of the complete type at the signature's start.
    static size_t completeLength(const std::string& signature, size_t at = 0)
    {
        const char type = signature[at];
        if (type == 'a') {
            return 1 + completeLength(signature, at + 1);
        }
        if (type == '(' || type == '{') {
            size_t end = at + 1;
            while (signature[end] != ')' && signature[end] != '}') {
                end += completeLength(signature, end);
            }
            return end + 1 - at;
        }
        return 1;
    }

private:
    static constexpr char kBasic[] = {'b', 'y', 'n', 'q', 'i', 'u', 'x', 't', 'd', 's', 'o'};

    std::string signature(int depth)
    {
        const uint8_t pick = m_in.byte();
        const uint8_t kind = depth >= 3 ? 0 : pick % 5;
        switch (kind) {
        case 1: {
            std::string s = "(";
            for (int n = 1 + m_in.byte() % 5; n > 0; --n) {
                s += signature(depth + 1);
            }
            return s + ")";
        }
        case 2:
            return "a" + signature(depth + 1);
        case 3:
            return "a{" + std::string(1, kBasic[m_in.byte() % sizeof kBasic]) + signature(depth + 1) + "}";
        case 4:
            return "v";
        default:
            return std::string(1, kBasic[(pick / 5) % sizeof kBasic]);
        }
    }

    std::string text()
    {
        size_t length = m_in.byte();
        if (length >= 240 && length <= 250 && !m_pieces.empty()) {
            return m_pieces[(length - 240) % m_pieces.size()];
        }
        if (length > 250) {
            length = 250 + 2 * static_cast<size_t>(m_in.byte());
        }
        std::string out;
        for (; length > 0; --length) {
            const uint8_t b = m_in.left() > 0 ? m_in.byte() : 'x';
            out.push_back(static_cast<char>(' ' + b % 95));
        }
        return out;
    }

    std::string objectPath()
    {
        std::string path = "/";
        for (int n = m_in.byte() % 16; n > 0; --n) {
            const uint8_t b = m_in.byte();
            if (b % 8 == 0 && path.back() != '/') {
                path.push_back('/');
            } else {
                path.push_back(static_cast<char>('a' + b % 26));
            }
        }
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        return path;
    }

    BusValue make(const std::string& sig, int depth)
    {
        BusValue v;
        v.signature = sig;
        switch (sig[0]) {
        case 'a': {
            const std::string element = sig.substr(1);
            const uint8_t c = m_in.byte();
            // Only the outermost array may be long, so nesting cannot
            // multiply; long ones lie about the bound of 256 readers keep.
            const size_t count = c < 250 || depth > 0 ? c % 6 : 254 + (c - 250);
            for (size_t i = 0; i < count; ++i) {
                v.items.push_back(make(element, depth + 1));
            }
            break;
        }
        case '(':
        case '{':
            for (size_t at = 1; at + 1 < sig.size(); at += completeLength(sig, at)) {
                v.items.push_back(make(sig.substr(at, completeLength(sig, at)), depth + 1));
            }
            break;
        case 'v':
            v.items.push_back(make(depth >= 3 ? std::string("s") : signature(depth + 1), depth + 1));
            break;
        case 's':
            v.text = text();
            break;
        case 'o':
            v.text = objectPath();
            break;
        default:
            for (int i = 0; i < 8; ++i) {
                v.number = v.number << 8 | m_in.byte();
            }
            break;
        }
        return v;
    }

    Reader& m_in;
    std::vector<std::string> m_pieces;
};

// A message of up to four values, the first ones of the expected
// signatures unless the input picks others; null when sd-bus refused one.
// Sealed and at its first value.
inline sd_bus_message* busMessage(BusValues& values, const std::vector<std::string>& expected,
                                  std::vector<BusValue>& made)
{
    sd_bus_message* m = nullptr;
    fuzzCheck(sd_bus_message_new_signal(fuzzBus(), &m, "/org/freedesktop/login1", "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged") >= 0);
    made.clear();
    for (const std::string& signature : expected) {
        made.push_back(values.value(signature));
    }
    while (made.size() < 4 && values.left() > 0) {
        made.push_back(values.anyValue());
    }
    for (const BusValue& v : made) {
        if (!BusValues::append(m, v)) {
            sd_bus_message_unref(m);
            return nullptr;
        }
    }
    if (sd_bus_message_seal(m, 1, 0) < 0 || sd_bus_message_rewind(m, 1) < 0) {
        sd_bus_message_unref(m);
        return nullptr;
    }
    return m;
}

}  // namespace FSpace::Testing
