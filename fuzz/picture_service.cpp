// The picture service reading what other participants send, in state 40,
// with the client's codec list (JPEG of quality 60, 40 and 15, then GIF):
// slot values of any type, key and bytes through the session's slot table
// into onServiceSlotUpdated, then getPicture and getBytes on that key; fast
// video and sound packages of any kind, client and payload, then the latest
// frame decoded; and decodeKey on any wide text. Each input is records of
// a selector byte, then:
//  0 (slot): client (1), type pick (1), name length and picks (1 + n),
//    content length (2), content, GUID pick (1: none, JPEG, GIF, PNG);
//  1 (fast): kind (1), client (1), payload length (2), payload, GUID pick;
//  2 (key): a length (1), then that many 2-byte characters.
// Each input ends by removing the slots it added, so the table stays small.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComSessionPicture.h"
#include "FEncPictureRgbGif.h"
#include "FEncPictureRgbJpeg.h"
#include "FEncPictureRgbPng.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Slot = TFComSessionSlot<FComSessionSlotKey>;

unsigned g_sum = 0;

void touch(const FRef<TFBinary<unsigned char>>& bytes)
{
    if (bytes) {
        for (long i = 0; i < bytes->Size(); ++i) {
            g_sum += bytes->Data()[i];
        }
    }
}

void touch(const FRef<FComSessionPicture::Codec>& picture)
{
    if (picture) {
        g_sum += static_cast<unsigned>(picture->Width() + picture->Height());
    }
}

FComSessionPicture::CodecList clientCodecs()
{
    FComSessionPicture::CodecList codecs;
    for (unsigned char quality : {60, 40, 15}) {
        codecs.add(FRef<FComSessionPicture::Codec>(new FEncPictureRgbJpeg(quality)));
    }
    codecs.add(FRef<FComSessionPicture::Codec>(new FEncPictureRgbGif()));
    return codecs;
}

struct Harness : OnlineScriptedSession {
    Harness()
    {
        picture->start();
        session->attachService(picture);
    }
    FReference<FComSessionPicture> picture{new FComSessionPicture(clientCodecs(), false)};
};

// count bytes of the input (fewer when it ends), with a codec's GUID after
// them as the next byte picks.
TFBinary<unsigned char> takeValue(const uint8_t*& data, size_t& size)
{
    size_t length = takeBytes(data, size, 2);
    length = length < size ? length : size;
    TFBinary<unsigned char> value(data, static_cast<long>(length));
    data += length;
    size -= length;
    const uint32_t pick = takeBytes(data, size, 1) % 4;
    const FGUID guids[] = {FGUID(), FEncPictureRgbJpeg::CodecGuid, FEncPictureRgbGif::CodecGuid,
                           FEncPictureRgbPng::CodecGuid};
    if (pick != 0) {
        value.append(reinterpret_cast<const unsigned char*>(&guids[pick]), 16);
    }
    return value;
}

std::wstring takeName(const uint8_t*& data, size_t& size)
{
    static const wchar_t pool[] = L"H264:FRAME#F0123456789-#MIC#x";
    const uint32_t count = takeBytes(data, size, 1) % 40;
    std::wstring name;
    for (uint32_t i = 0; i < count && size > 0; ++i) {
        name.push_back(pool[takeBytes(data, size, 1) % (sizeof pool / sizeof pool[0] - 1)]);
    }
    return name;
}

void slotRecord(Harness& h, const uint8_t*& data, size_t& size)
{
    static const int32_t types[] = {1, 32, 64, 128, 4, 16, 3};
    const int client = static_cast<int8_t>(takeBytes(data, size, 1));
    const int32_t type = types[takeBytes(data, size, 1) % (sizeof types / sizeof types[0])];
    const std::wstring name = takeName(data, size);
    const TFBinary<unsigned char> value = takeValue(data, size);
    const std::wstring full = std::wstring(FComSessionPicture::Guid.toWString().c_str()) + L":" + name;
    Slot slot(FComSessionSlotKey(full.c_str(), client));
    if (Slot::isBinaryType(type)) {
        slot.setBinary(value, type);
    } else if (type == Slot::TypeInt) {
        slot = static_cast<int>(value.Size());
    } else if (type == Slot::TypeText) {
        slot = name.c_str();
    } else if (type != Slot::TypeEmpty) {
        slot.Type(type);
    }
    h.session->updateSlotData(slot);
    FGStr<wchar_t> picture;
    int sampleType = 0;
    FComSessionPicture::decodeKey(name.c_str(), picture, sampleType);
    touch(h.picture->getPicture(client, picture.c_str()));
    touch(h.picture->getBytes(client, picture.c_str(), sampleType));
}

void fastPackage(Harness& h, const uint8_t*& data, size_t& size)
{
    const unsigned int kind = takeBytes(data, size, 1) % 4;
    const int client = static_cast<int8_t>(takeBytes(data, size, 1));
    const TFBinary<unsigned char> payload = takeValue(data, size);
    h.picture->onFastPackageReceived(kind, client, payload.Data(), static_cast<unsigned int>(payload.Size()));
    touch(h.picture->getPicture(client, FComSessionPicture::FastVideoName));
    touch(h.picture->getBytes(client, FComSessionPicture::FastSoundName, 1));
}

void key(const uint8_t*& data, size_t& size)
{
    const uint32_t count = takeBytes(data, size, 1);
    std::wstring text;
    for (uint32_t i = 0; i < count && size > 0; ++i) {
        const wchar_t c = static_cast<wchar_t>(takeBytes(data, size, 2));
        text.push_back(c == 0 ? L'#' : c);
    }
    FGStr<wchar_t> name;
    int sampleType = 0;
    if (FComSessionPicture::decodeKey(text.c_str(), name, sampleType)) {
        g_sum += static_cast<unsigned>(sampleType);
        // The name is what stands before the last "#".
        const long length = FStrLength(name.c_str());
        if (length >= static_cast<long>(text.size()) || text[static_cast<size_t>(length)] != L'#' ||
            text.find(L'#', static_cast<size_t>(length) + 1) != std::wstring::npos) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    while (size > 0) {
        switch (takeBytes(data, size, 1) % 3) {
        case 0:
            slotRecord(h, data, size);
            break;
        case 1:
            fastPackage(h, data, size);
            break;
        default:
            key(data, size);
            break;
        }
    }
    for (int client = -128; client < 128; ++client) {
        h.session->removeLocalSlotData(FComSessionSlotKey(L"*", client));
    }
    h.session->clearRecords();
    h.session->clearSlotRecords();
    h.packager->clearSent();
    return 0;
}
