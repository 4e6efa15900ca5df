/*
 * Carries chat texts between the core's text-chat service and a bounded list that a delegate
 * watches. Incoming texts go from the service's callback to textReceived_withType_fromClient,
 * outgoing ones through send_text_to_server to textSent_withType_toClient, and both paths end in
 * addChatMessage unless the type is ChatControl. One lock guards the delegate, session and chat
 * control pointers, a second one the list; the pointers are copied out under the first and used
 * after its release. Once shutdown has run, the sending calls find no chat control and do nothing.
 */
#include "FOCChat.h"

#include "CNSLog.h"
#include "FOCSession.h"
#include "FOCTypes.h"

namespace FSpace {

ChatMessage::ChatMessage(std::string text, int32_t type, int32_t clientId, std::string name)
    : _msgType(type), _clientId(clientId), _clientName(std::move(name)), _textMsg(std::move(text))
{
}

chat_control::chat_control(const FReference<FComSession>& core, FOCChat* owner)
    : m_service(new FComSessionTextChat()), m_owner(owner)
{
    if (core) {
        core->attachService(m_service);
    }
}

chat_control::~chat_control()
{
    // No text may reach the owner once this goes.
    stopEventHandler();
    if (const FReference<FComSession> attached = session()) {
        attached->detachService(m_service);
    }
}

FReference<FComSession> chat_control::session() const
{
    return m_service->Session();
}

void chat_control::start()
{
    // Registering before the start lets a text that arrives right away reach the handler.
    m_service->registerEventHandler(this);
    m_service->start();
}

void chat_control::stop()
{
    m_service->stop();
    stopEventHandler();
}

bool chat_control::send_text_to_server(int32_t clientId, const std::string& text, int32_t type)
{
    if (!m_service->sendText(clientId, coreText(text).c_str(), type)) {
        return false;
    }
    // This runs on the calling thread, so an own text other than ChatControl is already in the
    // list when the send returns.
    m_owner->textSent_withType_toClient(text, type, clientId);
    return true;
}

void chat_control::onTextReceived(FRef<FComSession::Client> client, const wchar_t* text, int flags)
{
    // A text without a sender is passed on with id 0.
    m_owner->textReceived_withType_fromClient(focText(text), flags, client ? client->ClientId() : 0);
}

// The chat control gets a plain pointer to this facade, so it must not call back once the facade
// is gone.
FOCChat::FOCChat(const std::shared_ptr<FOCSession>& session, const FReference<FComSession>& core)
    : _theSession(session), _the_chat_control(std::make_shared<chat_control>(core, this))
{
    CNSDbgLog("FOCChat initialize: %p", static_cast<const void*>(this));
}

FOCChat::~FOCChat()
{
    if (control()) {
        shutdown();
        CNSDbgLog("FOCChat dealloc error: chat_contol not yet deleted");
    } else {
        CNSDbgLog("FOCChat dealloc done");
    }
}

std::shared_ptr<chat_control> FOCChat::control() const
{
    // The returned copy keeps the chat control alive through the caller's use, even if shutdown
    // clears the member meanwhile.
    std::lock_guard<std::mutex> guard(m_fieldsLock);
    return _the_chat_control;
}

void FOCChat::start()
{
    if (const auto link = control()) {
        link->start();
    }
}

void FOCChat::stop()
{
    if (const auto link = control()) {
        link->stop();
    }
}

void FOCChat::shutdown()
{
    CNSLog("FOCChat shutdown");
    std::shared_ptr<chat_control> control;
    {
        // All three members go under one lock, so nameOf, which reads two of them together, cannot
        // see a half-done shutdown.
        std::lock_guard<std::mutex> guard(m_fieldsLock);
        _delegate.reset();
        _theSession.reset();
        control = std::move(_the_chat_control);
        _the_chat_control.reset();
    }
    // Ends outside the lock: its destructor waits for a text in delivery,
    // which may be asking for the delegate.
    control.reset();
}

void FOCChat::sendText_toUser(const std::string& text, int32_t clientId)
{
    sendControlMessage_withType_toUser(text, clientId != 0 ? ChatTextToOne : ChatTextToAll, clientId);
}

void FOCChat::sendControlMessage_withType_toUser(const std::string& text, int32_t type, int32_t clientId)
{
    if (const auto link = control()) {
        link->send_text_to_server(clientId, text, type);
    }
}

std::vector<std::shared_ptr<ChatMessage>> FOCChat::bufferedMessages() const
{
    std::lock_guard<std::mutex> guard(m_listLock);
    return {_chatMessages.begin(), _chatMessages.end()};
}

void FOCChat::addChatMessage(const std::shared_ptr<ChatMessage>& message)
{
    // Fetched before the list lock, so this method does not nest the two locks; the strong
    // reference keeps the delegate alive through the call below.
    const std::shared_ptr<FOCChatDelegate> listener = delegate();
    // The delegate hears of the message under the list's lock, so every
    // listener sees the messages in list order.
    std::lock_guard<std::mutex> guard(m_listLock);
    message->setTimeStamp(std::chrono::system_clock::now());
    _chatMessages.push_back(message);
    // Each call adds one message, so removing one is enough: at 10000 entries the push makes 10001
    // and the pop restores 10000.
    if (_chatMessages.size() > MaxMessages) {
        _chatMessages.pop_front();
    }
    if (listener) {
        listener->newChatMessage(message);
    }
}

void FOCChat::textReceived_withType_fromClient(const std::string& text, int32_t type, int32_t clientId)
{
    if (type == ChatControl) {
        return;
    }
    // Any type left other than ChatTextToAll counts as private, so type 1 is listed as
    // ReceivedPrivate. The name is looked up before addChatMessage takes the list lock.
    addChatMessage(std::make_shared<ChatMessage>(text, type == ChatTextToAll ? ChatMessage::ReceivedByAll
                                                                              : ChatMessage::ReceivedPrivate,
                                                 clientId, nameOf(clientId)));
}

void FOCChat::textSent_withType_toClient(const std::string& text, int32_t type, int32_t clientId)
{
    if (type == ChatControl) {
        return;
    }
    // A text to everybody has no addressee.
    const bool toAll = type == ChatTextToAll;
    addChatMessage(std::make_shared<ChatMessage>(text, toAll ? ChatMessage::OwnToAll : ChatMessage::OwnPrivate,
                                                 toAll ? 0 : clientId, toAll ? std::string() : nameOf(clientId)));
}

std::string FOCChat::nameOf(int32_t clientId) const
{
    FReference<FComSession> core;
    std::shared_ptr<FOCSession> session;
    std::shared_ptr<chat_control> link;
    {
        // Both pointers are taken in one step, and the lock is released before the calls into the
        // session.
        std::lock_guard<std::mutex> guard(m_fieldsLock);
        session = _theSession.lock();
        link = _the_chat_control;
    }
    // A redirect gives the meeting a new core session; names come from the
    // current one: the facade's, else the one the service is on.
    if (session) {
        core = session->getFComSession();
    }
    if (!core && link) {
        core = link->session();
    }
    if (!core) {
        return {};
    }
    const FRef<FComSession::Client> client = core->getClient(clientId);
    return client ? focText(client->Username().c_str()) : std::string();
}

std::shared_ptr<FOCChatDelegate> FOCChat::delegate() const
{
    std::lock_guard<std::mutex> guard(m_fieldsLock);
    return _delegate.lock();
}

void FOCChat::setDelegate(const std::shared_ptr<FOCChatDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(m_fieldsLock);
    // Only a weak reference is kept, so whoever sets the delegate must keep it alive to go on
    // hearing of messages.
    _delegate = delegate;
}

std::shared_ptr<FOCSession> FOCChat::theSession() const
{
    std::lock_guard<std::mutex> guard(m_fieldsLock);
    return _theSession.lock();
}

}  // namespace FSpace
