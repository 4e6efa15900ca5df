// The chat and command receive loops fed arbitrary bytes in arbitrary
// chunks from two senders, in state 40. The first byte sets a small command
// bound or keeps the default; then each chunk is the sender and service
// (1 byte), the chunk length (2) and the bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FComSessionCommand.h"
#include "FComSessionTextChat.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

struct Harness : OnlineScriptedSession {
    Harness()
    {
        chat->start();
        command->start();
        session->attachService(chat);
        session->attachService(command);
    }
    FReference<FComSessionTextChat> chat{new FComSessionTextChat()};
    FReference<FComSessionCommand> command{new FComSessionCommand()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    FComSetCommandMaxLength((*data & 1) != 0 ? 64 : 0);
    ++data;
    --size;
    static Harness h;
    h.session->releaseSessionData();
    h.session->setIdentity(1, 2, 3);
    while (size > 0) {
        const uint8_t pick = *data++;
        --size;
        const int sender = 4 + (pick & 1);
        const int channel = (pick & 2) != 0 ? FComSessionCommand::Channel : FComSessionTextChat::Channel;
        size_t length = takeBytes(data, size, 2);
        length = length < size ? length : size;
        const std::string header = "<SessionData><iSourceClientId>" + std::to_string(sender) +
                                   "</iSourceClientId><iChannelId>" + std::to_string(channel) +
                                   "</iChannelId><iDataLen>" + std::to_string(length) + "</iDataLen></SessionData>";
        h.packager->enqueue(frameOf(header, std::string(reinterpret_cast<const char*>(data), length)));
        h.session->onPackageReceived(h.packager, 0);
        data += length;
        size -= length;
    }
    // The chat stack only grows while the service runs: restart it.
    h.chat->stop();
    h.chat->start();
    FComSetCommandMaxLength(0);
    return 0;
}
