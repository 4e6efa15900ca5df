/*
 * Gathers what the chat and command services report as plain values, and builds the raw records
 * those services parse. Both listeners narrow the text of a callback, pack it with its ids into a
 * comparable struct and append that to a Heard list. Heard guards its items with one mutex and
 * signals each addition, so a test thread can wait for a count while another thread delivers. The
 * record builders write little-endian 32-bit fields ahead of the text and can be given a false
 * length for malformed input.
 */
#pragma once

// Listeners of the chat and command services for the suites: every line and
// command they hear, in order, with the ids they came with.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FComSessionCommand.h"
#include "FComSessionTextChat.h"

namespace FSpace::Testing {

// Null gives an empty string. Units below 0x100 keep their value as one byte, and higher ones
// become '?'.
inline std::string narrowOf(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* c = text; c != nullptr && *c != 0; ++c) {
        out.push_back(*c < 0x100 ? static_cast<char>(*c) : '?');
    }
    return out;
}

// Waits on the heard items with a generous time-out.
template <class T>
class Heard {
public:
    void add(const T& item)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_items.push_back(item);
        }
        // Signalled after the lock is released, so a woken waiter need not block on it again.
        m_changed.notify_all();
    }
    std::vector<T> items() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_items;
    }
    bool waitCount(size_t count, int timeoutMs = 60000) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate is tested before sleeping, so items added earlier count too. False means
        // the time-out passed with fewer than count items.
        return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_items.size() >= count; });
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<T> m_items;
};

struct ChatLine {
    bool sent = false;
    int client = -1;  // -1: no client reference came with it
    std::string text;
    int flags = 0;
    bool operator==(const ChatLine&) const = default;
};

class ChatListener : public FEventInterfaceHandler<FComSessionTextChatEventInterface> {
public:
    // Stops here because the lines member is already gone when a base destructor runs.
    ~ChatListener() override { stopEventHandler(); }
    void onTextReceived(FRef<FComSession::Client> client, const wchar_t* text, int flags) override
    {
        lines.add({false, client ? client->ClientId() : -1, narrowOf(text), flags});
    }
    void onTextSent(FRef<FComSession::Client> client, const wchar_t* text, int flags) override
    {
        lines.add({true, client ? client->ClientId() : -1, narrowOf(text), flags});
    }
    Heard<ChatLine> lines;
};

struct HeardCommand {
    int client = 0;
    int number = 0;
    int first = 0;
    int second = 0;
    std::string text;
    bool operator==(const HeardCommand&) const = default;
};

class CommandListener {
public:
    explicit CommandListener(FComSessionCommand& service) : m_service(service), m_delegate(this, &CommandListener::on)
    {
        m_service.CommandReceived.add(m_delegate.clone());
    }
    ~CommandListener() { m_service.CommandReceived.remove(m_delegate.clone()); }
    // The delegate holds this object's address, so a copy would still report to the original.
    CommandListener(const CommandListener&) = delete;
    CommandListener& operator=(const CommandListener&) = delete;

    Heard<HeardCommand> commands;
    std::function<void(const HeardCommand&)> onCommand;

private:
    void on(FComSessionCommand*, FComSessionCommand::CommandReceivedArg& arg)
    {
        const HeardCommand heard{arg.client, arg.command->iNumber, arg.command->iFirstValue,
                                 arg.command->iSecondValue, narrowOf(arg.command->strText.c_str())};
        // Runs before the command is added, so whoever sees the count in commands knows that the
        // callback has returned.
        if (onCommand) {
            onCommand(heard);
        }
        commands.add(heard);
    }

    FComSessionCommand& m_service;
    FComSessionCommand::CommandReceivedDelegate<CommandListener> m_delegate;
};

inline std::string le32(int32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // Shifting the unsigned value avoids sign trouble: 258 gives 02 01 00 00, and -1 gives
        // four ff bytes.
        out[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    }
    return out;
}

// A chat record as a sender makes it, or with any body length.
inline std::string chatRecord(const std::string& text, int flags, std::optional<int32_t> body = std::nullopt)
{
    // The body length counts the text and its closing zero but not the flags: "hi" gives 3 in a
    // record of 11 bytes.
    return le32(body ? *body : static_cast<int32_t>(text.size() + 1)) + le32(flags) + text + std::string(1, '\0');
}

inline std::string commandRecord(int number, int first, int second, const std::string& text,
                                 std::optional<int32_t> length = std::nullopt)
{
    // The length counts all four fields, itself included: "abc" gives 19. The second value goes
    // before the first, and no zero ends the text.
    return le32(length ? *length : static_cast<int32_t>(16 + text.size())) + le32(number) + le32(second) +
           le32(first) + text;
}

}  // namespace FSpace::Testing
