// Channel data as the server relays it, in state 40: "SessionData" records
// with arbitrary sender, channel, declared length and content, with and
// without a per-sender decryptor, and reads of the FIFOs between them. The
// first byte picks the decryptor and the FIFO bound; then each record is
// sender (1 byte), channel (2), declared length (4), content length (2) and
// the content.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComMessage.h"
#include "FEncCryptAes.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Harness = OnlineScriptedSession;

std::string frame(const std::string& header, const uint8_t* content, size_t length)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    if (length > 0) {
        message.Content(content, static_cast<long>(length));
    }
    FRef<TFBinary<unsigned char>> bytes = message.serialize();
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->Data()), static_cast<size_t>(bytes->Size()))
                 : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = *data++;
    --size;
    FComSession::setChannelBufferMaxLength((flags & 2) != 0 ? 4096 : 0);
    // One session for the whole run; each input starts from released data.
    static Harness h;
    h.session->releaseSessionData();
    h.session->setIdentity(1, 2, 3);
    h.packager->clearSent();
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    h.session->setDecryptionPrototype((flags & 1) != 0
                                          ? FRef<FEncByteStream>(new FEncCryptAesDecStream(false, key, 32, nullptr))
                                          : FRef<FEncByteStream>());
    while (size > 0) {
        const int sender = static_cast<int8_t>(takeBytes(data, size, 1));
        const int channel = static_cast<int16_t>(takeBytes(data, size, 2));
        const int32_t declared = static_cast<int32_t>(takeBytes(data, size, 4));
        size_t length = takeBytes(data, size, 2);
        length = length < size ? length : size;
        const std::string header = "<SessionData><iSourceClientId>" + std::to_string(sender) +
                                   "</iSourceClientId><iChannelId>" + std::to_string(channel) +
                                   "</iChannelId><iDataLen>" + std::to_string(declared) + "</iDataLen></SessionData>";
        h.packager->enqueue(frame(header, data, length));
        h.session->onPackageReceived(h.packager, 0);
        data += length;
        size -= length;
        // Reads of what arrived: a peek, a fixed read and everything.
        const void* peek = nullptr;
        h.session->peekData(sender, channel, &peek, declared & 0xFF);
        unsigned char buffer[64];
        h.session->receiveData(sender, channel, buffer, declared & 0x3F);
        if ((declared & 0x100) != 0) {
            TFBinary<unsigned char> all;
            h.session->receiveData(sender, channel, all, -1);
        }
    }
    FComSession::setChannelBufferMaxLength(0);
    return 0;
}
