/*
 * Lays out the chat tab and turns each message into formatted text blocks in the history. A
 * message comes in through addChatMessage, which asks the attached controller whether a header is
 * due, writes header and body at the end of the document and records how many blocks they took;
 * that record lets the oldest message be cut out again later. Layout goes through
 * layoutSubviewsWithInputHeight, on resize, when the input box asks for another height and when
 * chat is switched on or off. Changing the parent widget saves and restores the typed text.
 */
#include "ChatContentItem.h"

#include <QApplication>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <atomic>

#include "ChatController.h"
#include "ChatInputArea.h"
#include "ChatLinks.h"
#include "ChatTextView.h"
#include "ChatViewLayout.h"
#include "ClientText.h"
#include "FFColor.h"
#include "FFLocalizedText.h"
#include "FOCChat.h"
#include "PeerText.h"
#include "SbRectQt.h"

namespace FSpace::Client {

namespace {

std::atomic<int> s_animationMilliseconds{250};

}  // namespace

void ChatContentItem::setAnimationDuration(int milliseconds) { s_animationMilliseconds = std::max(0, milliseconds); }

ChatContentItem::ChatContentItem(QWidget* parent) : ExpandableContentItem(parent)
{
    const std::string tag = FFLocalizedText::shared()->stringForKey("CHAT_PRIVATEMSG");
    m_privateTag = tag.empty() ? QStringLiteral("(private)") : QString::fromStdString(tag);

    chatInputArea = new ChatInputArea(this);
    chatOutput = new ChatTextView(this);
    chatOutput->stackUnder(chatInputArea);
    layoutSubviewsWithInputHeight(ChatInputArea::minimumHeight, false);
}

void ChatContentItem::resizeEvent(QResizeEvent* event)
{
    ExpandableContentItem::resizeEvent(event);
    layoutSubviewsWithInputHeight(chatInputArea->heightForSuperViewWidth(width()), false);
}

void ChatContentItem::layoutSubviewsWithInputHeight(int inputHeight, bool animated)
{
    const double h = height();
    // A hidden input box counts as height 0, whatever the caller passed. The frames have their y
    // axis pointing up, so each is flipped within h before Qt gets it.
    const ChatContentFrames frames = chatContentFrames(width(), h, chatInputArea->isHidden() ? 0 : inputHeight);
    const QRect input = toQRect(flipRectYAxis(h, frames.input));
    const QRect output = toQRect(flipRectYAxis(h, frames.output));
    const int duration = s_animationMilliseconds.load();
    if (!animated || duration == 0) {
        chatInputArea->setGeometry(input);
        chatOutput->setGeometry(output);
        return;
    }
    // No start values are set, so each move begins at the widget's current geometry; one group
    // runs both together. DeleteWhenStopped frees the group with its animations.
    auto* group = new QParallelAnimationGroup(this);
    for (const auto& [widget, target] : {std::pair<QWidget*, QRect>{chatInputArea, input}, {chatOutput, output}}) {
        auto* move = new QPropertyAnimation(widget, "geometry", group);
        move->setDuration(duration);
        move->setEndValue(target);
        group->addAnimation(move);
    }
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

QSizeF ChatContentItem::initializeHUDContentSize()
{
    const double w = width();
    const double h = height();
    const double parts = chatInputArea->height() + chatOutput->height();
    // Asks for twice the height when the two parts don't fit: with h 300 and parts adding up to
    // 320, the result is w by 600.
    setHudContentSize(h < parts ? QSizeF(w, 2 * h) : QSizeF(w, h));
    return hudContentSize();
}

QSizeF ChatContentItem::preferredHUDContentSizeForMaxSize(QSizeF size) { return size; }

bool ChatContentItem::event(QEvent* event)
{
    // Typed text survives the move between the side bar and a panel. A
    // widget without a window yet is told only after the move.
    if (event->type() == QEvent::ParentAboutToChange)
        chatInputArea->saveEditState();
    const bool handled = ExpandableContentItem::event(event);
    if (event->type() == QEvent::ParentChange && parentWidget()) {
        // saveEditState empties the field, so a second save here would replace the kept text with
        // an empty one. It is needed only when ParentAboutToChange did not arrive.
        if (!chatInputArea->hasSavedInput)
            chatInputArea->saveEditState();
        chatInputArea->restoreEditState();
    }
    return handled;
}

void ChatContentItem::attachController(ChatController* controller)
{
    if (m_controller == controller)
        return;
    m_controller = controller;
    chatInputArea->setController(controller);
}

void ChatContentItem::initTextAttributes()
{
    if (m_attributesMade)
        return;
    m_attributesMade = true;
    m_labelFont = QApplication::font();
    m_labelFont.setPointSizeF(LabelPointSize);
    QFont underlined = m_labelFont;
    underlined.setUnderline(true);
    const double timeWidth = QFontMetricsF(underlined).horizontalAdvance(QStringLiteral("04:56"));
    const double stop = chatHeaderTabStop(chatOutput->containerWidth(), timeWidth,
                                          chatOutput->document()->documentMargin());
    m_labelStyle.setTabPositions({QTextOption::Tab(stop, QTextOption::LeftTab)});
    m_labelStyle.setTopMargin(2.0);
}

const QTextBlockFormat& ChatContentItem::labelStyle()
{
    initTextAttributes();
    return m_labelStyle;
}

QTextCharFormat ChatContentItem::labelBaseAttributesWithColor(const QColor& color)
{
    initTextAttributes();
    QTextCharFormat format;
    format.setFont(m_labelFont);
    format.setForeground(color);
    format.setFontUnderline(true);
    return format;
}

QTextCharFormat ChatContentItem::labelNameAttributesWithColor(const QColor& color)
{
    initTextAttributes();
    QTextCharFormat format;
    format.setFont(m_labelFont);
    format.setForeground(QColor::fromRgbF(0.93, 0.93, 0.93));
    format.setBackground(color);
    return format;
}

// Copies the text in alternating plain and link pieces. A link at 4 of length 10 in an 18-byte
// text gives bytes 0 to 3 plain, 4 to 13 as anchor and 14 to 17 plain. Offsets are bytes of the
// std::string, and the links must come in ascending order without overlap, as link.begin - at is
// unsigned.
void ChatContentItem::appendMessageText(QTextCursor& cursor, const std::string& text)
{
    const QTextCharFormat plain;
    size_t at = 0;
    for (const ChatLink& link : chatLinks(text)) {
        cursor.insertText(PeerText::fromPeer(text.substr(at, link.begin - at)), plain);
        const std::string url = text.substr(link.begin, link.length);
        QTextCharFormat anchor;
        anchor.setAnchor(true);
        anchor.setAnchorHref(QString::fromStdString(url));
        anchor.setForeground(QColor(Qt::blue));
        anchor.setFontUnderline(true);
        cursor.insertText(QString::fromStdString(url), anchor);
        at = link.begin + link.length;
    }
    cursor.insertText(PeerText::fromPeer(text.substr(at)), plain);
}

void ChatContentItem::addChatMessage(const std::shared_ptr<ChatMessage>& message)
{
    if (!message)
        return;
    QTextDocument* document = chatOutput->document();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one block, and each message leaves an empty block at the end
    // for the next one to start in. So a header and a one-line body raise the count from 1 to 3,
    // and 2 is recorded.
    const int before = document->blockCount();
    const QTextCharFormat plain;
    if (m_controller && m_controller->mustAddHeaderForMessage(message.get())) {
        const QColor color = FFColor::colorForClientId(message->clientId());
        cursor.setBlockFormat(labelStyle());
        cursor.insertText(PeerText::fromPeer(chatHeaderName(*message, m_privateTag.toStdString())),
                          labelNameAttributesWithColor(color));
        cursor.insertText(QStringLiteral("\t") + QString::fromStdString(chatTimeText(message->timeStamp())),
                          labelBaseAttributesWithColor(color));
        cursor.insertText(QStringLiteral("\n"), plain);
    }
    // The line break after a header carries its tab stop and margin into the new block; the body
    // must not have them.
    cursor.setBlockFormat(QTextBlockFormat());
    appendMessageText(cursor, message->textMsg());
    cursor.insertText(QStringLiteral("\n"), plain);
    m_messageBlocks.push_back(document->blockCount() - before);
    if (int(m_messageBlocks.size()) > MaxMessages) {
        const int oldest = m_messageBlocks.front();
        m_messageBlocks.pop_front();
        cursor.movePosition(QTextCursor::Start);
        // Blocks 0 to oldest - 1 belong to the oldest message, so the block numbered oldest is
        // where the next one starts. This holds only while the recorded counts match the document;
        // nothing else may insert or remove blocks.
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
    // Runs after the switch because a box just hidden reports height 0, which gives its room to
    // the history.
    layoutSubviewsWithInputHeight(chatInputArea->heightForSuperViewWidth(width()), false);
}

}  // namespace FSpace::Client
