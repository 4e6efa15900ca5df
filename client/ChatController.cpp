/*
 * Carries chat between the session's side and the chat pane. Incoming messages and participant
 * changes are posted by Link to the main loop, where the controller names own messages, hands them
 * to the content item and remembers the last one shown. The item calls back into
 * mustAddHeaderForMessage while it adds a message, so that memory must change only afterwards.
 * Typed text goes the other way, through sendChatMessage_toUser to the chat facade.
 */
#include "ChatController.h"

#include <QPointer>

#include "ChatContentItem.h"
#include "ChatRules.h"
#include "ExpandableTabElement.h"
#include "FOCClient.h"
#include "FOCSession.h"
#include "PlatMainLoop.h"

namespace FSpace::Client {

// The chat facade's delegate. Made on the GUI thread; the facade's threads
// only copy the pointer, which is read on the main loop, where the
// controller dies.
class ChatController::Link : public FOCChatDelegate {
public:
    explicit Link(ChatController* controller) : m_controller(controller) {}

    void newChatMessage(const std::shared_ptr<ChatMessage>& message) override
    {
        // The post holds the message by shared pointer until it runs, and does nothing if the
        // controller has died by then.
        Platform::PlatMainLoop::post([controller = m_controller, message] {
            if (controller)
                controller->appendChatItemMainThread(message);
        });
    }
    void updateUsers() const
    {
        Platform::PlatMainLoop::post([controller = m_controller] {
            if (controller)
                controller->updateUsersMainThread();
        });
    }

private:
    const QPointer<ChatController> m_controller;
};

ChatController::ChatController(QObject* parent) : QObject(parent), m_link(std::make_shared<Link>(this))
{
    setObjectName(QStringLiteral("theChatController"));
}

ChatController::~ChatController() = default;

ChatController* ChatController::inChatTab(ExpandableTabElement* chatTab, SideBarCommunicationController* group,
                                          QObject* owner)
{
    // A missing tab or one with other content yields null before anything is created. Otherwise
    // the new controller belongs to owner, and fullChatArea must be set before awakeFromNib, which
    // attaches through it.
    auto* item = chatTab ? qobject_cast<ChatContentItem*>(chatTab->ContentView()) : nullptr;
    if (!item)
        return nullptr;
    auto* controller = new ChatController(owner);
    controller->fullChatArea = item;
    controller->chatController = group;
    controller->awakeFromNib();
    return controller;
}

std::shared_ptr<FOCChatDelegate> ChatController::chatDelegate() const { return m_link; }

void ChatController::awakeFromNib()
{
    if (fullChatArea)
        fullChatArea->attachController(this);
}

void ChatController::set_session(std::shared_ptr<FOCSession> session) { m_session = std::move(session); }

void ChatController::set_chat(std::shared_ptr<FOCChat> chat) { m_chat = std::move(chat); }

void ChatController::appendChatItemMainThread(const std::shared_ptr<ChatMessage>& message)
{
    std::shared_ptr<ChatMessage> shown = message;
    // The chat lists an own line without a name; on the sender's screen it
    // is headed with the local participant's own name. A copy: the chat's
    // list is read on other threads.
    if (message && message->isOwnMessage() && message->clientName().empty() && m_session) {
        if (const std::shared_ptr<FOCClient> local = m_session->getLocalClient(); local && !local->name().empty()) {
            shown = std::make_shared<ChatMessage>(*message);
            shown->setClientName(local->name());
        }
    }
    if (fullChatArea)
        fullChatArea->addChatMessage(shown);
    // Set after addChatMessage, since otherwise the message would be compared with itself when the
    // item asks about a header. The renamed copy is kept, so the next comparison sees the name as
    // shown.
    m_previousMessage = shown;
}

bool ChatController::mustAddHeaderForMessage(const ChatMessage* message) const
{
    return chatMessageNeedsHeader(m_previousMessage.get(), message);
}

void ChatController::sendChatMessage_toUser(const std::string& text, int32_t receiver)
{
    // The input box forwards an empty field too; it is stopped here.
    if (text.empty() || !m_chat)
        return;
    m_chat->sendText_toUser(text, receiver);
}

void ChatController::updateUsers() { m_link->updateUsers(); }

void ChatController::updateUsersMainThread()
{
    if (!m_session)
        return;
    std::vector<ChatParticipant> participants;
    for (const std::shared_ptr<FOCClient>& client : m_session->getClients())
        if (client)
            participants.push_back({client->clientId(), client->name(), client->isLocalClient()});
    if (fullChatArea)
        fullChatArea->updateReceiverList(chatReceivers(participants));
    updateChatAreaState();
}

void ChatController::updateChatAreaState()
{
    // Without a session or an item the input keeps its present state.
    if (!m_session || !fullChatArea)
        return;
    const auto local = static_cast<int32_t>(m_session->getLocalClientId());
    fullChatArea->setChatEnabled(m_session->getPermissionWithKey_forClient("ChatAllowed", local));
}

}  // namespace FSpace::Client
