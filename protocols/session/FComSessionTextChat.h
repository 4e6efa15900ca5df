#pragma once

// Chat lines between the participants of a session. Each line goes to one
// client as a record on the chat channel (1): the body length n (text bytes
// with the closing 0 byte), the caller's flags, then one byte per character
// (the low 8 bits) and a 0 byte, all integers little-endian. Every line sent
// and received is kept in the chat stack until the service starts again.
//
// Threads: sendText on any thread; received lines on the thread that
// delivers the session's data notification. The chat stack is under the
// service's lock; the callbacks run without it. Notifications for one
// client never interleave (the receive lock): a line that arrives through
// the server and through a direct peer connection at once keeps its bytes
// together.

#include <cstdint>
#include <vector>

#include "FComSessionService.h"
#include "FTypeEvent.h"
#include "FTypeString.h"

namespace FSpace {

namespace Com::Session::TextChat {
extern const FGUID Guid;
}
extern const FGUID FGUID_SessionTextChat;

class FComSessionTextChatEventInterface {
public:
    virtual void onTextReceived(FRef<FComSession::Client> client, const wchar_t* text, int flags) = 0;
    virtual void onTextSent(FRef<FComSession::Client> client, const wchar_t* text, int flags) = 0;
    virtual ~FComSessionTextChatEventInterface() = default;
};

class FComSessionTextChat : public FComSessionService,
                            public FEventInterfaceSource<FComSessionTextChatEventInterface> {
public:
    static constexpr int Channel = 1;
    static constexpr int HeaderSize = 8;

    struct ChatStackEntry {
        int32_t iClientId = 0;
        int32_t iFlags = 0;
        FMStr<wchar_t> strText;
    };

    FComSessionTextChat();
    ~FComSessionTextChat() override;

    // Raise the same-named callback on every registered handler.
    void onTextReceived(FRef<FComSession::Client> client, const wchar_t* text, int flags) override;
    void onTextSent(FRef<FComSession::Client> client, const wchar_t* text, int flags) override;
    // False unless running with a session, for a missing or empty text, or
    // when the session refuses the data; nothing is then recorded.
    virtual bool sendText(int targetClientId, const wchar_t* text, int flags);
    // A copy, oldest first.
    virtual std::vector<ChatStackEntry> ChatStack() const;

    void onSessionClientJoined(const int& /*clientId*/) override {}
    void onSessionClientLeft(const int& /*clientId*/) override {}
    void onServiceStateChange(StateType /*state*/) override {}
    // Empties the chat stack.
    bool onServiceStartup() override;
    bool onServiceShutdown() override { return true; }
    // Reads every complete line waiting from the client. A body length
    // below 1 (no sender makes one) costs the 8 header bytes and nothing
    // else, so the loop always ends.
    void onChannelDataNotification(int clientId, long length) override;

    // The record of one line; empty for a missing or empty text.
    static std::vector<unsigned char> encodeLine(const wchar_t* text, int flags);

private:
    using Lock = FThreadLock_T<pthread_mutex_t>;

    mutable Lock m_receiveLock;
    std::vector<ChatStackEntry> m_stack;
    bool m_bMalformedLogged = false;  // under the receive lock
};

}  // namespace FSpace
