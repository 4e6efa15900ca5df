#pragma once

// The XML property list (version 1.0) of the shared preference file. Every
// value of every type is kept as it was read (scalars as their text), so a
// file rewritten by us keeps the keys other programs put there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace FSpace {

struct PrefsEntry;

struct PrefsValue {
    enum Type { String, Integer, Real, Boolean, Date, Data, Array, Dict };

    Type type = String;
    // String: the text; Integer, Real, Date: the element's text; Data: the
    // base64 text without blanks; Boolean: "true" or "false".
    std::string text;
    std::vector<PrefsValue> array;
    std::vector<PrefsEntry> dict;  // in file order

    static PrefsValue string(std::string text);
    static PrefsValue integer(long long value);
    static PrefsValue boolean(bool value);
    static PrefsValue dictionary();

    // Dict only: the value under key, or null.
    const PrefsValue* find(const std::string& key) const;
    // Dict only: replaces the value in place or appends the pair.
    void set(const std::string& key, PrefsValue value);
    void remove(const std::string& key);
};

struct PrefsEntry {
    std::string key;
    PrefsValue value;
};

// A number as the getters see it.
struct PrefsNumber {
    bool isBoolean = false;
    bool isReal = false;
    long long integer = 0;  // integers and booleans (an unsigned 64-bit value keeps its bits)
    double real = 0;
    long long asInteger() const { return isReal ? static_cast<long long>(real) : integer; }
    // Decimal text: "1" for true.
    std::string text() const;
};

class PrefsPlist {
public:
    // Deepest nesting read; deeper files are refused.
    static constexpr int MaxDepth = 256;

    // Reads a whole file whose root is a dictionary. False with a short
    // reason in error for anything else.
    static bool parse(const char* data, size_t length, PrefsValue& root, std::string& error);
    static std::string write(const PrefsValue& root);

    // Integer, Real and Boolean values, and strings by their leading decimal
    // number (0 without one); nothing for other types.
    static std::optional<PrefsNumber> number(const PrefsValue& value);
    // Strings as they are, numbers as decimal text; nothing for other types.
    static std::optional<std::string> text(const PrefsValue& value);
};

}  // namespace FSpace
