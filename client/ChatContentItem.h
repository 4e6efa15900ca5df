// The chat tab's content: the conversation in a read-only text view above
// the input area. Messages are text, never markup; the view keeps the
// newest MaxMessages messages, so a peer's flood cannot grow it without
// bound. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>

#include <deque>
#include <memory>

#include "ChatRules.h"
#include "ExpandableContentItem.h"

class QTextEdit;

namespace FSpace {
class ChatMessage;
}

namespace FSpace::Client {

class ChatController;
class ChatInputArea;

class ChatContentItem : public ExpandableContentItem {
    Q_OBJECT
public:
    static constexpr int MaxMessages = 10000;

    explicit ChatContentItem(QWidget* parent = nullptr);

    // Keeps the controller and makes it the input area's send target.
    void attachController(ChatController* controller);
    // Appends the message, under a header line when the controller asks for
    // one, and scrolls to the end; the oldest message leaves beyond
    // MaxMessages.
    void addChatMessage(const std::shared_ptr<ChatMessage>& message);
    void updateReceiverList(const ChatReceivers& receivers);
    // Enables or disables the input and lays the item out again.
    void setChatEnabled(bool enabled);

    int messageCount() const { return int(m_messageBlocks.size()); }
    // The text added to a private message's header.
    const QString& privateTag() const { return m_privateTag; }

    // Outlets.
    QTextEdit* chatOutput = nullptr;
    ChatInputArea* chatInputArea = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutParts();

    QPointer<ChatController> m_controller;
    QString m_privateTag;
    // The text blocks each shown message takes, oldest first.
    std::deque<int> m_messageBlocks;
};

}  // namespace FSpace::Client
