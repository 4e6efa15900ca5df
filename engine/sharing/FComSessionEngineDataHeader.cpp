/*
 * Turns the engine message header into bytes and back, numbers new stream keys and holds the
 * message length limit. The header travels as six little-endian 32-bit fields, 24 bytes in all,
 * and write and read must keep the same offsets. Deserialize checks the length, reads the fields
 * and leaves only the payload in the buffer.
 */
#include "FComSessionEngineDataHeader.h"

#include <atomic>

#include "FComCountSetting.h"
#include "FComTransporter.h"
#include "FEngineTypes.h"

namespace FSpace {

std::atomic<int32_t> FEngineKey::lastInstanceID{0};

// fetch_add returns the old value, so the first default key gets 0 and the next 1, even across
// threads.
FEngineKey::FEngineKey() : iInstanceId(lastInstanceID.fetch_add(1)) {}

void FComSessionEngineDataHeader::write(unsigned char* out) const noexcept
{
    fWriteLE32(out, iLength);
    fWriteLE32(out + 4, key.iClientId);
    fWriteLE32(out + 8, key.iStreamType);
    fWriteLE32(out + 12, key.iInstanceId);
    fWriteLE32(out + 16, iType);
    fWriteLE32(out + 20, iParameter);
}

// Checks no length: the caller must provide 24 readable bytes.
void FComSessionEngineDataHeader::read(const unsigned char* in) noexcept
{
    iLength = fReadLE32(in);
    key.iClientId = fReadLE32(in + 4);
    key.iStreamType = fReadLE32(in + 8);
    key.iInstanceId = fReadLE32(in + 12);
    iType = fReadLE32(in + 16);
    iParameter = fReadLE32(in + 20);
}

bool FComSessionEngineDataHeader::Deserialize(TFBinary<unsigned char>& buffer)
{
    if (buffer.Size() < Size || buffer.Data() == nullptr) {
        return false;
    }
    read(buffer.Data());
    const long rest = buffer.Size() - Size;
    if (buffer.OwnsData()) {
        TFBinary<unsigned char> tail(buffer.Data() + Size, rest);
        buffer.swap(tail);
    } else {
        // A borrowed buffer just steps past the header within the same memory.
        buffer.setData(buffer.Data() + Size, rest, false);
    }
    return true;
}

namespace {
FComCountSetting g_engineMessageMax("KMO_ENGINE_MESSAGE_MAX_LENGTH", FComSessionEngineDataHeader::Size,
                                    0x7FFFFFFFull, FComEngineDefaultMessageMaxLength, "a byte count");
}

uint32_t FComGetEngineMessageMaxLength()
{
    return static_cast<uint32_t>(g_engineMessageMax.get());
}

void FComSetEngineMessageMaxLength(uint32_t length)
{
    g_engineMessageMax.set(length, FComSessionEngineDataHeader::Size);
}

}  // namespace FSpace
