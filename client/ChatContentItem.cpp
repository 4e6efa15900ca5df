#include "ChatContentItem.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QResizeEvent>

#include <algorithm>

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

    chatOutput = new QTextEdit(this);
    chatOutput->setObjectName(QStringLiteral("chatOutput"));
    chatOutput->setReadOnly(true);
    chatOutput->setAcceptRichText(false);
    // Every insertion would be kept for undo otherwise.
    chatOutput->setUndoRedoEnabled(false);
    chatInputArea = new ChatInputArea(this);
    layoutParts();
}

void ChatContentItem::layoutParts()
{
    // The side bar gives the item its height (0 when collapsed): the input
    // box takes its bounded share at the bottom, the history the rest.
    const int inputHeight =
        chatInputArea->isHidden() ? 0 : chatInputBoxHeight(chatInputArea->sizeHint().height(), height());
    chatOutput->setGeometry(0, 0, width(), std::max(0, height() - inputHeight));
    chatInputArea->setGeometry(0, height() - inputHeight, width(), inputHeight);
}

void ChatContentItem::resizeEvent(QResizeEvent* event)
{
    ExpandableContentItem::resizeEvent(event);
    layoutParts();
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
    layoutParts();
}

}  // namespace FSpace::Client
