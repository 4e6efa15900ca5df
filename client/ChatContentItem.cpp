#include "ChatContentItem.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "ChatController.h"
#include "ChatInputArea.h"
#include "FFLocalizedText.h"
#include "FOCChat.h"
#include "PeerText.h"

namespace FSpace::Client {

ChatContentItem::ChatContentItem(QWidget* parent) : ExpandableContentItem(parent)
{
    const std::string tag = FFLocalizedText::shared()->stringForKey("CHAT_PRIVATEMSG");
    m_privateTag = tag.empty() ? QStringLiteral("(private)") : QString::fromStdString(tag);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The side bar sizes the tab; collapsed, it is 0 high.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    chatOutput = new QTextEdit(this);
    chatOutput->setObjectName(QStringLiteral("chatOutput"));
    chatOutput->setReadOnly(true);
    chatOutput->setAcceptRichText(false);
    // Every insertion would be kept for undo otherwise.
    chatOutput->setUndoRedoEnabled(false);
    chatInputArea = new ChatInputArea(this);
    layout->addWidget(chatOutput, 1);
    layout->addWidget(chatInputArea);
}

void ChatContentItem::attachController(ChatController* controller)
{
    m_controller = controller;
    chatInputArea->setController(controller);
}

void ChatContentItem::addChatMessage(const std::shared_ptr<ChatMessage>& message)
{
    if (!message)
        return;
    std::string text;
    if (m_controller && m_controller->mustAddHeaderForMessage(message.get()))
        text = chatHeaderLine(*message, m_privateTag.toStdString());
    text += message->textMsg();
    text += '\n';

    QTextDocument* document = chatOutput->document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    const int before = document->blockCount();
    cursor.insertText(PeerText::fromPeer(text));
    m_messageBlocks.push_back(document->blockCount() - before);
    if (int(m_messageBlocks.size()) > MaxMessages) {
        const int oldest = m_messageBlocks.front();
        m_messageBlocks.pop_front();
        cursor.movePosition(QTextCursor::Start);
        cursor.setPosition(document->findBlockByNumber(oldest).position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
    chatOutput->moveCursor(QTextCursor::End);
    chatOutput->ensureCursorVisible();
}

void ChatContentItem::updateReceiverList(const ChatReceivers& receivers)
{
    chatInputArea->updateReceiverList(receivers);
}

void ChatContentItem::setChatEnabled(bool enabled)
{
    chatInputArea->setChatEnabled(enabled);
    if (layout())
        layout()->activate();
}

}  // namespace FSpace::Client
