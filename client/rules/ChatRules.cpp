/*
 * Decides how chat messages are grouped and labelled, and bounds the input box. chatHeaderLine
 * puts the text of chatHeaderName and chatTimeText together around one tab. A default time point
 * means "no time" throughout, which the grouping and the time text both check through stamped.
 */
#include "ChatRules.h"

#include <algorithm>

#include "FOCChat.h"

#include <ctime>

namespace FSpace::Client {

namespace {

bool stamped(std::chrono::system_clock::time_point stamp) { return stamp != std::chrono::system_clock::time_point{}; }

}  // namespace

bool chatMessageNeedsHeader(const ChatMessage* previous, const ChatMessage* message)
{
    if (!message)
        return false;
    if (!previous)
        return true;
    if (message->clientName() != previous->clientName())
        return true;
    if (message->isPrivateMessage() != previous->isPrivateMessage())
        return true;
    // Must come before the subtraction: a real stamp against a zero one gives a meaningless span,
    // and a negative one would pass as the same block.
    if (!stamped(message->timeStamp()) || !stamped(previous->timeStamp()))
        return true;
    // A message older than its predecessor still continues the block.
    return message->timeStamp() - previous->timeStamp() >= ChatBlockSpan;
}

std::string chatTimeText(std::chrono::system_clock::time_point stamp)
{
    if (!stamped(stamp))
        return {};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(stamp);
    std::tm local{};
    // localtime_r fills the caller's own tm, so no static buffer is shared between threads.
    if (!localtime_r(&seconds, &local))
        return {};
    char text[16];
    const size_t length = std::strftime(text, sizeof text, "%H:%M", &local);
    return std::string(text, length);
}

int chatInputBoxHeight(int wanted, int itemHeight)
{
    // The history's share outranks the input's minimum: wanted 40 rises to 59, but an item 100
    // high allows only 100 - 72 = 28.
    return std::max(0, std::min(std::max(wanted, ChatInputMinimumHeight), itemHeight - ChatHistoryMinimumHeight));
}

std::string chatHeaderName(const ChatMessage& message, const std::string& privateTag)
{
    std::string name;
    for (const char c : message.clientName()) {
        // The tab separates name and time in chatHeaderLine; one inside the name would use up the
        // tab stop meant for the time.
        if (c == '\t')
            name += "  ";
        else
            name += c;
    }
    if (name.empty())
        name.push_back('?');
    std::string text = " ";
    text += name;
    text += ' ';
    if (message.isPrivateMessage()) {
        text += privateTag;
        text += ' ';
    }
    return text;
}

std::string chatHeaderLine(const ChatMessage& message, const std::string& privateTag)
{
    std::string line = chatHeaderName(message, privateTag);
    line += '\t';
    line += chatTimeText(message.timeStamp());
    line += '\n';
    return line;
}

ChatReceivers chatReceivers(const std::vector<ChatParticipant>& participants)
{
    ChatReceivers receivers;
    for (const ChatParticipant& p : participants)
        if (!p.isLocal)
            receivers[p.name] = p.clientId;
    return receivers;
}

}  // namespace FSpace::Client
