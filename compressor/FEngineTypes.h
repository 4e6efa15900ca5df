#pragma once

// Value types shared by the engine, the screen codecs and the platform's
// grabber and renderer.

#include <cstdint>

#include "FTypeBinary.h"
#include "FTypeRef.h"
#include "FWinTypes.h"

namespace FSpace {

// Bits per pixel of the shared picture; a set of modes is a mask in which each
// mode's value is its own bit.
enum FEngineImageColorMode : int32_t {
    FEngineImageColorMode4 = 4,
    FEngineImageColorMode8 = 8,
    FEngineImageColorMode16 = 16,
    FEngineImageColorMode32 = 32,
};

// Values are the implementation's own; nothing reads them.
enum FEngineImageRenderMode : int32_t {
    FEngineImageRenderModeNormal = 0,
    FEngineImageRenderModeScaled = 1,
};

// The marker of an unchanged pixel in a difference buffer and of a
// transparent pixel in an overlay (blue 0xFE, green 0xFF, red 0xFF, alpha 0).
constexpr uint32_t kEngineKeyColour = 0x00FFFFFEu;

struct FEngineRecordHeader {
    enum CompressorType : int32_t {
        CompressorSimple = 1,
        CompressorConference = 2,
    };
};

// The 68-byte header of a simple-codec message (frame or cursor).
struct FEngineDataHeader {
    enum SuggestedViewMode : int32_t {
        SuggestedViewModeDefault = 0,
    };

    static constexpr int kSize = 68;

    int32_t totalSize = 0;
    int32_t format = 1;
    int32_t videoId = 0;
    int32_t viewMode = 0;
    int32_t headerSize = kSize;
    int32_t frameNumber = 0;
    int32_t width = 0;
    int32_t height = 0;
    FWinRect rect{0, 0, 0, 0};
    int32_t colorMode = 0;
    int32_t cursorX = 0;
    int32_t cursorY = 0;
    int32_t cursorId = 0;
    uint8_t kind = 0;  // 0 frame, 1 cursor

    void write(unsigned char* out) const;
    // Reads kSize bytes; the caller has checked that they are there.
    void read(const unsigned char* in);
};
using FEngineSimpleHeader = FEngineDataHeader;

struct FEngineChangeDetectedArgs {};
struct FEngineBeforeTransmitArgs {};

// A monitor of the sharer: its platform id (0 for the entry spanning all
// monitors, -1 in a lookup that found none), the whole-desktop flag, bounds.
struct FEngineMonitor {
    int32_t id = 0;
    bool wholeDesktop = false;
    FWinRect rect{0, 0, 0, 0};
};

struct FEngineMouseData {
    int32_t x = 0;
    int32_t y = 0;
    bool leftButton = false;
    bool otherButton = false;
    bool rightButton = false;
    int32_t wheelDelta = 0;
    int32_t clickCount = 1;
};

struct FEngineKeybData {
    uint16_t virtualKey = 0;
    uint16_t scanCode = 0;
    uint8_t down = 0;
    uint8_t extended = 0;
    uint16_t unicodeChar = 0;
};

// Little-endian field access of the codec headers.
inline int32_t fReadLE32(const unsigned char* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

inline void fWriteLE32(unsigned char* p, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// A new buffer holding count bytes (a counted reference, empty for none).
inline FRef<TFBinary<unsigned char>> fMakeBytes(const unsigned char* data, long count)
{
    FRef<TFBinary<unsigned char>> out(new TFBinary<unsigned char>());
    if (count > 0)
        out->assign(data, count);
    return out;
}

}  // namespace FSpace
