// The chat pane's decisions without Qt: when a message opens a block with a
// header line, what that line says, and whom the receivers list offers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace FSpace {
class ChatMessage;
}

namespace FSpace::Client {

// A message continues its sender's block while it is younger than this.
inline constexpr std::chrono::seconds ChatBlockSpan{120};

// A new block (and a header) unless the previous message came from the same
// name, is private or public alike, and is less than ChatBlockSpan older.
// No message: false. An unstamped message (a zero time point) cannot be
// compared, so it opens a block, as does the first message.
bool chatMessageNeedsHeader(const ChatMessage* previous, const ChatMessage* message);

// "HH:MM" in local time; empty for an unstamped message.
std::string chatTimeText(std::chrono::system_clock::time_point stamp);

// " <name> [<privateTag> ]\t<HH:MM>\n": the name "?" when empty, each tab
// in it two blanks; the tag only for a private message.
std::string chatHeaderLine(const ChatMessage& message, const std::string& privateTag);
// The line's first part, in the name's colours: " <name> [<privateTag> ]".
std::string chatHeaderName(const ChatMessage& message, const std::string& privateTag);

// The chat item's two parts: the input box below, the history above.
inline constexpr int ChatInputMinimumHeight = 59;
inline constexpr int ChatHistoryMinimumHeight = 72;
// The input box's height in a chat item itemHeight high: the height it
// wants, at least ChatInputMinimumHeight, at most what leaves the history
// ChatHistoryMinimumHeight, never below 0.
int chatInputBoxHeight(int wanted, int itemHeight);

struct ChatParticipant {
    int32_t clientId = 0;
    std::string name;
    bool isLocal = false;
};

// Name to client id for everybody but the local participant; of equal names
// the later participant stays.
using ChatReceivers = std::map<std::string, int32_t>;
ChatReceivers chatReceivers(const std::vector<ChatParticipant>& participants);

}  // namespace FSpace::Client
