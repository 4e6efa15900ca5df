#pragma once

// The 24-byte header in front of every engine channel message and engine slot
// value, and the key of a desktop-sharing stream.

#include <atomic>
#include <cstdint>

#include "FTypeBinary.h"

namespace FSpace {

// The key of every stream: the sharer's client id, the stream type (0 simple
// codec, 1 conference codec) and an instance id.
struct FEngineKey {
    // Takes the next instance id of the process; the other fields are the
    // builder's to fill.
    FEngineKey();
    FEngineKey(int32_t clientId, int32_t streamType, int32_t instanceId) noexcept
        : iClientId(clientId), iStreamType(streamType), iInstanceId(instanceId)
    {
    }

    bool operator==(const FEngineKey& other) const noexcept
    {
        return iClientId == other.iClientId && iStreamType == other.iStreamType && iInstanceId == other.iInstanceId;
    }

    int32_t iClientId = 0;
    int32_t iStreamType = 0;
    int32_t iInstanceId = 0;

    static std::atomic<int32_t> lastInstanceID;
};

enum FComSessionEngineStreamType : int32_t {
    FComSessionEngineStreamSimple = 0,
    FComSessionEngineStreamConference = 1,
    FComSessionEngineStreamNone = 2,
};

// Six little-endian 32-bit fields, no padding. On the channel the length
// counts the whole message; in a slot value only the payload behind it.
struct FComSessionEngineDataHeader {
    enum MessageType : int32_t {
        StreamStarted = 1,
        StreamRemoved = 2,
        FrameData = 3,
        Command = 5,
        // What the sender's own slots hold: entries of FEngineSlotProofs;
        // parameter 1 ends an answer to an ask.
        SlotProofs = 6,
        // Asks the target for its SlotProofs; no payload.
        AskForProofs = 7,
    };
    static constexpr long Size = 24;

    int32_t iLength = 0;
    FEngineKey key{0, 0, 0};
    int32_t iType = 0;
    int32_t iParameter = 0;

    // The 24 bytes, fields in order.
    void write(unsigned char* out) const noexcept;
    void read(const unsigned char* in) noexcept;
    // False, header and buffer untouched, when fewer than 24 bytes are there;
    // else reads the header and takes its bytes off the buffer's front.
    bool Deserialize(TFBinary<unsigned char>& buffer);
};

// Largest engine channel message (header included) taken from a peer: the
// environment variable "KMO_ENGINE_MESSAGE_MAX_LENGTH" (decimal bytes, at
// least 24), else 64 MiB. A set value (0 restores the default) takes
// precedence. A longer or shorter declared length means the sender's stream
// lost its framing.
inline constexpr uint32_t FComEngineDefaultMessageMaxLength = 64u * 1024u * 1024u;
uint32_t FComGetEngineMessageMaxLength();
void FComSetEngineMessageMaxLength(uint32_t length);

template <>
struct FSerializer<FComSessionEngineDataHeader, unsigned char> {
    static long calcSize(const FComSessionEngineDataHeader&) { return FComSessionEngineDataHeader::Size; }
    static bool encode(const FComSessionEngineDataHeader& header, unsigned char* out, long& length)
    {
        if (length < FComSessionEngineDataHeader::Size) {
            return false;
        }
        header.write(out);
        length = FComSessionEngineDataHeader::Size;
        return true;
    }
};

}  // namespace FSpace
