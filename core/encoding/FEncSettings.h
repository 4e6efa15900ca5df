#pragma once

#include <string>

namespace FSpace {

// Key material and limits of the encoders. No key is compiled into the
// sources: each value is, in this order, the one the configuration set, the
// environment variable of the setting's name, or the build default (CMake
// cache variable of the same name, empty unless a build passes one).
//
// A key setting that is missing or has the wrong length is reported once on
// standard error (name only, never the value) and then reads as absent; the
// encoders that need it fail with 0x80000000 instead of running on a short or
// zero key.
class FEncSettings {
public:
    enum Id {
        AesKeyPhrase,   // "KMO_AES_KEY_PHRASE": exactly 32 characters
        AesDefaultIv,   // "KMO_AES_IV": exactly 16 characters
        PackagerIv,     // "KMO_PACKAGER_IV": exactly 16 characters
        SignerKey,      // "KMO_SIGNER_KEY": DER public key as hexadecimal text
        UpdateSigningKey,  // "KMO_UPDATE_SIGNING_KEY": DER public key as hexadecimal text
        ZLibMaxLength,  // "KMO_ZLIB_MAX_LENGTH": decimal byte count
        PictureMaxPixels,    // "KMO_PICTURE_MAX_PIXELS": decimal pixel count
        ClipboardMaxLength,  // "KMO_CLIPBOARD_MAX_LENGTH": decimal byte count
        IdCount
    };

    static constexpr unsigned long long kDefaultZLibMaxLength = 512ull * 1024 * 1024;
    static constexpr unsigned long long kDefaultPictureMaxPixels = 64ull * 1024 * 1024;
    static constexpr unsigned long long kDefaultClipboardMaxLength = 64ull * 1024 * 1024;

    // Copies the 32 key-phrase bytes; false (nothing written) when the setting is not usable.
    static bool aesKeyPhrase(unsigned char (&out)[32]);
    // Copies the 16 bytes of the default initialisation vector; false when not usable.
    static bool aesDefaultIv(unsigned char (&out)[16]);
    // Copies the 16 bytes of the packager's initialisation vector; false when not usable.
    static bool packagerIv(unsigned char (&out)[16]);
    // The default signer key text as configured; empty when there is none.
    // fEncDefaultSignerKey (FEncCryptRsa.h) decodes and checks it.
    static std::string signerKeyText();
    // The key that signs update packages, as configured; empty when there is
    // none. fEncUpdateSigningKey (FEncCryptRsa.h) decodes and checks it.
    static std::string updateSigningKeyText();
    // Largest decompressed length the zlib decoder accepts; 512 MiB unless set.
    static unsigned long long zlibMaxLength();
    // Largest picture (pixel count) any picture decoder accepts from outside; 64 Mi unless set.
    static unsigned long long pictureMaxPixels();
    // Largest clipboard block a receiver assembles; 64 MiB unless set.
    static unsigned long long clipboardMaxLength();

    // Feeds a value from the configuration; null drops it so that the
    // environment and the build default apply again. A malformed value is
    // reported (once) on its next use.
    static void set(Id id, const char* value);

    // Name of the setting as used for the environment and the build default.
    static const char* name(Id id);

    // Reports a setting that is missing or malformed, once per value.
    static void reportUnusable(Id id, const char* why);
};

}  // namespace FSpace
