// Credit from the server with arbitrary values, in state 40, between sends:
// "SessionSendDataReply" with any success flag and iMyBufSize, and
// "SessionBufferInfo" with any iMyBufSize and iSlotRecvSize, each followed
// by the drain the dispatcher runs. Each step is a kind (1 byte), a flag
// (1) and two values (4 each); odd kinds queue data first.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FComMessage.h"
#include "scripted_session.h"

using namespace FSpace;
using namespace FSpace::Testing;

namespace {

using Harness = OnlineScriptedSession;

std::string frame(const std::string& header)
{
    FComMessage message(FComMessage::EncodingPlain);
    message.Header(header.c_str());
    FRef<TFBinary<unsigned char>> bytes = message.serialize();
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->Data()), static_cast<size_t>(bytes->Size()))
                 : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One session for the whole run; each input starts from released data
    // and no credit.
    static Harness h;
    h.session->releaseSessionData();
    h.session->setIdentity(1, 2, 3);
    h.packager->clearSent();
    const int available = h.session->AvailableBufferSize();
    h.session->changeAvailableBufferSize(available == INT_MIN ? INT_MAX : -available);
    h.session->changeAvailableBufferSize(-h.session->AvailableBufferSize());
    static const std::string payload(3000, 'p');
    while (size > 0) {
        const int kind = takeBytes(data, size, 1) & 0xFF;
        const int flag = takeBytes(data, size, 1) & 0xFF;
        const int32_t first = takeBytes(data, size, 4);
        const int32_t second = takeBytes(data, size, 4);
        if ((kind & 1) != 0) {
            int job = 0;
            h.session->sendData(flag % 4, kind >> 4, payload.data(), 1 + (flag * 11) % 2999, &job, flag % 13);
            h.session->isCompleted(job);
        }
        std::string header;
        if ((kind & 2) != 0) {
            header = std::string("<SessionSendDataReply><base><bSuccess>") + ((flag & 1) != 0 ? "true" : "false") +
                     "</bSuccess></base><iMyBufSize>" + std::to_string(first) + "</iMyBufSize></SessionSendDataReply>";
        } else {
            header = "<SessionBufferInfo><iMyBufSize>" + std::to_string(first) + "</iMyBufSize><iSlotRecvSize>" +
                     std::to_string(second) + "</iSlotRecvSize></SessionBufferInfo>";
        }
        h.packager->enqueue(frame(header));
        h.session->onPackageReceived(h.packager, 0);
        h.session->canSendData(static_cast<unsigned>(flag % 13));
        h.session->checkSendBuffer();
        if ((kind & 4) != 0) {
            h.session->changeAvailableBufferSize(second);
        }
    }
    return 0;
}
