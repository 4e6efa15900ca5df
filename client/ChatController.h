// The chat pane's logic between the session and its content item: messages
// of the chat facade reach the item on the main thread, in delivery order,
// each asking whether it opens a block; the receivers list and the input's
// enabled state follow the session's participants and the local
// participant's "ChatAllowed"; typed text goes to the facade.
//
// Threads: chatDelegate()'s newChatMessage and updateUsers from any thread
// (they only post to the main loop); every other member on the GUI thread.
#pragma once

#include <QObject>

#include <memory>
#include <string>

#include "FOCChat.h"

namespace FSpace {
class FOCSession;
}

namespace FSpace::Client {

class ChatContentItem;
class ExpandableTabElement;
class SideBarCommunicationController;

class ChatController : public QObject {
    Q_OBJECT
public:
    explicit ChatController(QObject* parent = nullptr);
    ~ChatController() override;

    // The controller "theChatController" under owner, on the chat tab's
    // content item; null when the tab has no chat content.
    static ChatController* inChatTab(ExpandableTabElement* chatTab, SideBarCommunicationController* group,
                                     QObject* owner);

    // Attaches itself to the content item.
    void awakeFromNib();
    ChatContentItem* contentLayoutManager() const { return fullChatArea; }

    void set_session(std::shared_ptr<FOCSession> session);
    void set_chat(std::shared_ptr<FOCChat> chat);
    const std::shared_ptr<FOCSession>& session() const { return m_session; }
    const std::shared_ptr<FOCChat>& chat() const { return m_chat; }
    // What the chat facade is given as its delegate: it posts each message
    // to appendChatItemMainThread while this controller lives.
    std::shared_ptr<FOCChatDelegate> chatDelegate() const;

    void appendChatItemMainThread(const std::shared_ptr<ChatMessage>& message);
    // Asked by the content item before the message becomes the previous one.
    bool mustAddHeaderForMessage(const ChatMessage* message) const;
    // Empty text sends nothing; receiver 0 is everybody.
    void sendChatMessage_toUser(const std::string& text, int32_t receiver);

    // Any thread: updateUsersMainThread on the main loop.
    void updateUsers();
    // The receivers list and the input's state; nothing without a session.
    void updateUsersMainThread();
    void updateChatAreaState();

    const std::shared_ptr<ChatMessage>& previousMessage() const { return m_previousMessage; }

    // Outlets.
    ChatContentItem* fullChatArea = nullptr;
    SideBarCommunicationController* chatController = nullptr;

private:
    class Link;

    std::shared_ptr<FOCSession> m_session;
    std::shared_ptr<FOCChat> m_chat;
    std::shared_ptr<ChatMessage> m_previousMessage;
    std::shared_ptr<Link> m_link;
};

}  // namespace FSpace::Client
