// Arbitrary key replies to a packager in state 3 that has sent its request.
// The first byte picks how the reply is made: from the input alone, or from
// the valid reply with the input's bytes folded in, so that the fuzzer also
// reaches the checks behind the decryption.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "packager_fuzz.h"

using namespace PackagerFuzz;

namespace {

int32_t read32(const uint8_t* data, size_t size, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && at + i < size; ++i) {
        value |= static_cast<uint32_t>(data[at + i]) << (8 * i);
    }
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const Bytes& valid = keys().replyContent;
    const uint8_t mode = data[0];
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    Bytes content;
    int32_t answerTo = keys().keyLength;
    switch (mode & 3) {
    case 0:
        // Everything from the input.
        answerTo = read32(rest, restSize, 0);
        if (restSize > 4) {
            content.assign(rest + 4, rest + restSize);
        }
        break;
    case 1: {
        // The valid reply with the input xored in from an offset.
        content = valid;
        const size_t from = restSize >= 2 ? (rest[0] | rest[1] << 8) % valid.size() : 0;
        for (size_t i = 2; i < restSize && from + i - 2 < content.size(); ++i) {
            content[from + i - 2] ^= rest[i];
        }
        break;
    }
    case 2: {
        // The valid reply cut short or continued with the input.
        const size_t length = restSize >= 2 ? (rest[0] | rest[1] << 8) % (valid.size() + 64) : 0;
        content.assign(valid.begin(), valid.begin() + static_cast<long>(std::min(length, valid.size())));
        for (size_t i = 2; content.size() < length && i < restSize; ++i) {
            content.push_back(rest[i]);
        }
        break;
    }
    default:
        // The valid reply under another key length.
        content = valid;
        answerTo = read32(rest, restSize, 0);
        break;
    }
    Link link;
    link.connecting();
    Bytes reply = header(0, answerTo, content.size());
    reply.insert(reply.end(), content.begin(), content.end());
    // Delivered in two pieces, cut where the input says.
    const size_t cut = size >= 2 ? data[size - 1] % (reply.size() + 1) : reply.size();
    link.feed(Bytes(reply.begin(), reply.begin() + static_cast<long>(cut)));
    link.feed(Bytes(reply.begin() + static_cast<long>(cut), reply.end()));
    const int state = link.packager.State();
    if (state == FComPackager::STATE_CONNECTED) {
        // Only the genuine reply may open the link.
        if (content != valid || answerTo != keys().keyLength) {
            __builtin_trap();
        }
        const char text[] = "after";
        link.packager.sendPackage(text, sizeof(text), 0);
    }
    return 0;
}
