#include "PHReplyBound.h"

#include <vector>

#include "CNSLog.h"

namespace FSpace {

namespace {

const char* const Ellipsis = "\xE2\x80\xA6";
constexpr size_t EllipsisLength = 3;

std::string replyBody(const PHMessage& reply)
{
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The texts that may be cut, in the reply.
std::vector<PHMessage*> cuttableTexts(PHMessage& reply)
{
    std::vector<PHMessage*> texts;
    for (const char* key : {"ErrorDetails", "Details", "info"}) {
        auto found = reply.find(key);
        if (found != reply.end() && found->is_string()) {
            texts.push_back(&*found);
        }
    }
    auto response = reply.find("Response");
    if (response != reply.end() && response->is_object()) {
        auto result = response->find("result");
        if (result != response->end() && result->is_object()) {
            auto output = result->find("taskOutput");
            if (output != result->end() && output->is_string()) {
                texts.push_back(&*output);
            }
        }
    }
    return texts;
}

}  // namespace

std::string PHCutUtf8(const std::string& text, size_t length)
{
    if (text.size() <= length) {
        return text;
    }
    size_t end = length;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

PHMessage PHBoundReply(const PHMessage& reply)
{
    // Through the text form once, so every text is valid UTF-8.
    PHMessage bounded = PHMessage::parse(replyBody(reply), nullptr, false);
    if (bounded.is_discarded() || !bounded.is_object()) {
        return reply;
    }
    size_t length = replyBody(bounded).size();
    while (length > PHMaxBodyLength) {
        std::vector<PHMessage*> texts = cuttableTexts(bounded);
        PHMessage* longest = nullptr;
        size_t longestSize = 0;
        for (PHMessage* text : texts) {
            const size_t size = text->get_ref<const std::string&>().size();
            if (size > longestSize) {
                longest = text;
                longestSize = size;
            }
        }
        // Nothing left to cut but the ellipsis itself.
        if (longest == nullptr || longestSize <= EllipsisLength) {
            CNSLog("Reply too long for a frame: %zu bytes", length);
            break;
        }
        const std::string& whole = longest->get_ref<const std::string&>();
        CNSLog("Reply text cut to fit a frame: %s", whole.c_str());
        // Each text byte takes at least one byte of the body.
        const size_t excess = length - PHMaxBodyLength;
        const size_t keep = longestSize > excess + EllipsisLength ? longestSize - excess - EllipsisLength : 0;
        *longest = PHCutUtf8(whole, keep) + Ellipsis;
        length = replyBody(bounded).size();
    }
    return bounded;
}

}  // namespace FSpace
