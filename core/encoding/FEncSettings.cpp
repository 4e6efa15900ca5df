/*
 * Resolves each encoder setting from one process-wide table, in which a configured override comes
 * before the environment and the build default. The getters fetch a copy of the text through
 * currentValue; those for fixed-length and decimal settings then validate it and complain through
 * reportUnusable. Both helpers take the same non-recursive lock, so a report may be made only
 * after currentValue has returned, and not from code that holds the lock.
 */
#include "FEncSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Build defaults come from the CMake cache as hexadecimal text; a build
// without them has none.
#ifndef KMO_AES_KEY_PHRASE_DEFAULT_HEX
#define KMO_AES_KEY_PHRASE_DEFAULT_HEX ""
#endif
#ifndef KMO_AES_IV_DEFAULT_HEX
#define KMO_AES_IV_DEFAULT_HEX ""
#endif
#ifndef KMO_PACKAGER_IV_DEFAULT_HEX
#define KMO_PACKAGER_IV_DEFAULT_HEX ""
#endif
#ifndef KMO_SIGNER_KEY_DEFAULT_HEX
#define KMO_SIGNER_KEY_DEFAULT_HEX ""
#endif
#ifndef KMO_UPDATE_SIGNING_KEY_DEFAULT_HEX
#define KMO_UPDATE_SIGNING_KEY_DEFAULT_HEX ""
#endif
#ifndef KMO_ZLIB_MAX_LENGTH_DEFAULT_HEX
#define KMO_ZLIB_MAX_LENGTH_DEFAULT_HEX ""
#endif
#ifndef KMO_PICTURE_MAX_PIXELS_DEFAULT_HEX
#define KMO_PICTURE_MAX_PIXELS_DEFAULT_HEX ""
#endif
#ifndef KMO_CLIPBOARD_MAX_LENGTH_DEFAULT_HEX
#define KMO_CLIPBOARD_MAX_LENGTH_DEFAULT_HEX ""
#endif

namespace FSpace {

namespace {

// CMake writes the hexadecimal text; it is well formed by construction.
std::string fromHex(const char* hex) {
    // Setting bit 0x20 folds upper case to lower, so "A" and "a" both give 10.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    // Takes digits in pairs, and a lone last digit is ignored: "4b2" gives the single byte 4 * 16
    // + 11 = 75.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

// The override has its own flag because an empty override is a value too: it hides the environment
// and the build default.
struct Entry {
    const char* name;
    std::string buildDefault;
    bool hasOverride = false;
    std::string override;
    bool reported = false;
};

// The rows must stand in the order of FEncSettings::Id, because the id is used directly as the
// index.
struct Store {
    std::mutex lock;
    Entry entries[FEncSettings::IdCount] = {
        {"KMO_AES_KEY_PHRASE", fromHex(KMO_AES_KEY_PHRASE_DEFAULT_HEX), false, {}, false},
        {"KMO_AES_IV", fromHex(KMO_AES_IV_DEFAULT_HEX), false, {}, false},
        {"KMO_PACKAGER_IV", fromHex(KMO_PACKAGER_IV_DEFAULT_HEX), false, {}, false},
        {"KMO_SIGNER_KEY", fromHex(KMO_SIGNER_KEY_DEFAULT_HEX), false, {}, false},
        {"KMO_UPDATE_SIGNING_KEY", fromHex(KMO_UPDATE_SIGNING_KEY_DEFAULT_HEX), false, {}, false},
        {"KMO_ZLIB_MAX_LENGTH", fromHex(KMO_ZLIB_MAX_LENGTH_DEFAULT_HEX), false, {}, false},
        {"KMO_PICTURE_MAX_PIXELS", fromHex(KMO_PICTURE_MAX_PIXELS_DEFAULT_HEX), false, {}, false},
        {"KMO_CLIPBOARD_MAX_LENGTH", fromHex(KMO_CLIPBOARD_MAX_LENGTH_DEFAULT_HEX), false, {}, false},
    };
};

// Built on first use, which C++ makes thread-safe, so settings can also be read during static
// initialisation.
Store& store() {
    static Store s;
    return s;
}

// The environment is read on every use so that a value set by the process
// (or a test) before its first encoder call takes effect.
std::string currentValue(FEncSettings::Id id) {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    const Entry& e = s.entries[id];
    if (e.hasOverride)
        return e.override;
    const char* env = std::getenv(e.name);
    // A variable that is set but empty counts as unset. The returned string is copied while the
    // lock is still held.
    if (env != nullptr && *env != '\0')
        return env;
    return e.buildDefault;
}

// N comes from the caller's array, so the buffer itself fixes the length demanded. The output is
// written only after both checks pass.
template <size_t N>
bool fixedBytes(FEncSettings::Id id, unsigned char (&out)[N]) {
    const std::string value = currentValue(id);
    if (value.empty()) {
        FEncSettings::reportUnusable(id, "is not set");
        return false;
    }
    if (value.size() != N) {
        // Only lengths 32 and 16 have a wording here; a getter with another size needs its own.
        FEncSettings::reportUnusable(id, N == 32 ? "must be exactly 32 characters long"
                                                 : "must be exactly 16 characters long");
        return false;
    }
    std::memcpy(out, value.data(), N);
    return true;
}

}  // namespace

bool FEncSettings::aesKeyPhrase(unsigned char (&out)[32]) { return fixedBytes(AesKeyPhrase, out); }

bool FEncSettings::aesDefaultIv(unsigned char (&out)[16]) { return fixedBytes(AesDefaultIv, out); }

bool FEncSettings::packagerIv(unsigned char (&out)[16]) { return fixedBytes(PackagerIv, out); }

std::string FEncSettings::signerKeyText() { return currentValue(SignerKey); }

std::string FEncSettings::updateSigningKeyText() { return currentValue(UpdateSigningKey); }

namespace {

// A decimal count setting; a malformed value is reported once and the default applies.
unsigned long long decimalSetting(FEncSettings::Id id, unsigned long long fallback, const char* why)
{
    const std::string value = currentValue(id);
    // An absent limit is normal and goes unreported, unlike an absent key. A value of "0" is not
    // absent and is returned as 0.
    if (value.empty())
        return fallback;
    unsigned long long n = 0;
    for (char c : value) {
        // The bound is tested before multiplying, so the next step cannot wrap: n is at most
        // 1844674407370955160, and ten times that plus 9 still fits in 64 bits. Signs and spaces
        // are malformed as well.
        if (c < '0' || c > '9' || n > (~0ull - 9) / 10) {
            FEncSettings::reportUnusable(id, why);
            return fallback;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

}  // namespace

unsigned long long FEncSettings::zlibMaxLength() {
    // The number in the message is the default written out by hand (512 * 1024 * 1024), so the two
    // must be changed together; the same goes for the two getters below.
    return decimalSetting(ZLibMaxLength, kDefaultZLibMaxLength, "is not a decimal byte count; using 536870912");
}

unsigned long long FEncSettings::pictureMaxPixels() {
    return decimalSetting(PictureMaxPixels, kDefaultPictureMaxPixels, "is not a decimal pixel count; using 67108864");
}

unsigned long long FEncSettings::clipboardMaxLength() {
    return decimalSetting(ClipboardMaxLength, kDefaultClipboardMaxLength,
                          "is not a decimal byte count; using 67108864");
}

void FEncSettings::set(Id id, const char* value) {
    if (id < 0 || id >= IdCount)
        return;
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    Entry& e = s.entries[id];
    e.hasOverride = value != nullptr;
    e.override = value != nullptr ? value : "";
    // Clearing the flag lets the new value be reported in its turn.
    e.reported = false;
}

const char* FEncSettings::name(Id id) {
    if (id < 0 || id >= IdCount)
        return "";
    // Read without the lock, since names are not changed after the table is built.
    return store().entries[id].name;
}

void FEncSettings::reportUnusable(Id id, const char* why) {
    if (id < 0 || id >= IdCount)
        return;
    Store& s = store();
    {
        // Testing and setting the flag under one lock lets only one of several threads print. The
        // block ends before the output, so a slow standard error does not hold up other readers.
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.entries[id].reported)
            return;
        s.entries[id].reported = true;
    }
    std::fprintf(stderr, "Encoder setting %s %s\n", s.entries[id].name, why);
}

}  // namespace FSpace
