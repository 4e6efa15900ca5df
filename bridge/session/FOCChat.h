#pragma once

// The session's text chat for the user interface: sends texts to everybody
// or to one participant and control messages, keeps the newest chat
// messages of the session and tells its delegate of each new one.
//
// chat_control binds a facade to the session's text-chat service: it makes
// the service, attaches it to the core session, and reports each text
// received and sent back to the facade. A redirect moves the service to the
// new core session; neither class keeps the old one.
//
// Threads: sending and the list copy on any thread. Received texts arrive on
// the thread that delivers the session's chat data; own texts on the
// sending thread. The delegate is called there, under the list's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSession.h"
#include "FComSessionTextChat.h"
#include "FTypeEvent.h"

namespace FSpace {

class FOCSession;
class FOCChat;

// One entry of the chat list.
class ChatMessage {
public:
    // 0 own to everybody, 1 own to one participant, 2 received by
    // everybody, 3 received by this participant only.
    enum Type : int32_t { OwnToAll = 0, OwnPrivate = 1, ReceivedByAll = 2, ReceivedPrivate = 3 };

    ChatMessage(std::string text, int32_t type, int32_t clientId, std::string name);

    int32_t msgType() const { return _msgType; }
    void setMsgType(int32_t type) { _msgType = type; }
    // The sender of a received message, the addressee of an own one (0 for
    // everybody).
    int32_t clientId() const { return _clientId; }
    void setClientId(int32_t id) { _clientId = id; }
    const std::string& clientName() const { return _clientName; }
    void setClientName(std::string name) { _clientName = std::move(name); }
    const std::string& textMsg() const { return _textMsg; }
    void setTextMsg(std::string text) { _textMsg = std::move(text); }
    std::chrono::system_clock::time_point timeStamp() const { return _timeStamp; }
    void setTimeStamp(std::chrono::system_clock::time_point time) { _timeStamp = time; }

    bool isOwnMessage() const { return _msgType < 2; }
    bool isPrivateMessage() const { return _msgType == OwnPrivate || _msgType == ReceivedPrivate; }

private:
    int32_t _msgType;
    int32_t _clientId;
    std::string _clientName;
    std::string _textMsg;
    std::chrono::system_clock::time_point _timeStamp{};
};

class FOCChatDelegate {
public:
    virtual ~FOCChatDelegate() = default;
    // Called under the chat list's lock: must not wait for a thread that
    // adds a message.
    virtual void newChatMessage(const std::shared_ptr<ChatMessage>& message) = 0;
};

// Text types on the chat service.
enum ChatTextType : int32_t { ChatTextToAll = 0, ChatTextToOne = 1, ChatControl = 2 };

class chat_control : public FEventInterfaceHandler<FComSessionTextChatEventInterface> {
public:
    // Makes the text-chat service and attaches it to core; the destructor
    // detaches it again.
    chat_control(const FReference<FComSession>& core, FOCChat* owner);
    ~chat_control() override;
    chat_control(const chat_control&) = delete;
    chat_control& operator=(const chat_control&) = delete;

    // Registers for the service's texts and starts it; stop ends both.
    void start();
    void stop();
    // Hands the text to the service. An own text is reported to the owner
    // with its addressee once the service took it.
    bool send_text_to_server(int32_t clientId, const std::string& text, int32_t type);
    // The core session the service is attached to now; none before the
    // attach or after a detach.
    FReference<FComSession> session() const;

    void onTextReceived(FRef<FComSession::Client> client, const wchar_t* text, int flags) override;
    // The service reports the sender (this participant); own texts are
    // reported by send_text_to_server instead, with the addressee.
    void onTextSent(FRef<FComSession::Client>, const wchar_t*, int) override {}

private:
    // Holds a reference to the session it is attached to, and that session
    // to it: the destructor detaches it from the session it is on then (a
    // redirect moves it), or neither is freed.
    FReference<FComSessionTextChat> m_service;
    FOCChat* m_owner;
};

class FOCChat {
public:
    // The messages kept: as many as the chat pane shows, so that a peer's
    // flood cannot grow the list without end. The delegate still hears of
    // every message.
    static constexpr size_t MaxMessages = 10000;

    // core: the session's core session; session: its facade, kept without
    // owning it.
    FOCChat(const std::shared_ptr<FOCSession>& session, const FReference<FComSession>& core);
    ~FOCChat();
    FOCChat(const FOCChat&) = delete;
    FOCChat& operator=(const FOCChat&) = delete;

    void start();
    void stop();
    // Clears delegate and session and ends the chat control; the facade is
    // inert afterwards.
    void shutdown();

    // To everybody when clientId is 0.
    void sendText_toUser(const std::string& text, int32_t clientId);
    void sendControlMessage_withType_toUser(const std::string& text, int32_t type, int32_t clientId);

    // A copy of the list, oldest first: the newest MaxMessages messages.
    std::vector<std::shared_ptr<ChatMessage>> bufferedMessages() const;
    // Stamps the message, appends it (the oldest leaves beyond MaxMessages)
    // and tells the delegate, under the lock.
    void addChatMessage(const std::shared_ptr<ChatMessage>& message);

    // From chat_control.
    void textReceived_withType_fromClient(const std::string& text, int32_t type, int32_t clientId);
    void textSent_withType_toClient(const std::string& text, int32_t type, int32_t clientId);

    std::shared_ptr<FOCChatDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<FOCChatDelegate>& delegate);
    std::shared_ptr<FOCSession> theSession() const;

private:
    // The chat control while there is one; used outside the lock.
    std::shared_ptr<chat_control> control() const;
    // The participant's user name, empty when the session does not know it.
    std::string nameOf(int32_t clientId) const;

    mutable std::mutex m_fieldsLock;  // guards the three members below
    std::weak_ptr<FOCChatDelegate> _delegate;
    std::weak_ptr<FOCSession> _theSession;
    std::shared_ptr<chat_control> _the_chat_control;

    // The list's lock; held while the delegate hears of a new message.
    mutable std::mutex m_listLock;
    std::deque<std::shared_ptr<ChatMessage>> _chatMessages;
};

}  // namespace FSpace
