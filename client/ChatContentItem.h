// The chat tab's content: the conversation in a read-only text view above
// the input box. Messages are text, never markup: only their http, https
// and mailto links become links, since a link of another scheme could start
// whatever program the desktop maps to it; dates, addresses and telephone
// numbers stay text. The view keeps the newest MaxMessages messages, so a
// peer's flood cannot grow it without bound. GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>

#include <deque>
#include <memory>

#include "ChatRules.h"
#include "ChatTextView.h"
#include "ExpandableContentItem.h"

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
    // Header font size in points.
    static constexpr double LabelPointSize = 10;

    explicit ChatContentItem(QWidget* parent = nullptr);

    // Keeps the controller and makes it the input box's send target.
    void attachController(ChatController* controller);
    // Appends the message, under a header line when the controller asks for
    // one, and scrolls to the end; the oldest message leaves beyond
    // MaxMessages.
    void addChatMessage(const std::shared_ptr<ChatMessage>& message);
    void updateReceiverList(const ChatReceivers& receivers);
    // Enables or disables the input and lays the item out again.
    void setChatEnabled(bool enabled);
    // Input box h high at the bottom, the history above it.
    void layoutSubviewsWithInputHeight(int inputHeight, bool animated);

    QSizeF initializeHUDContentSize() override;
    QSizeF preferredHUDContentSizeForMaxSize(QSizeF size) override;

    int messageCount() const { return int(m_messageBlocks.size()); }
    // The text added to a private message's header.
    const QString& privateTag() const { return m_privateTag; }

    // The header formats for a client colour.
    QTextCharFormat labelBaseAttributesWithColor(const QColor& color);
    QTextCharFormat labelNameAttributesWithColor(const QColor& color);
    const QTextBlockFormat& labelStyle();

    // Milliseconds of the input box's animated moves; 0 moves at once.
    static void setAnimationDuration(int milliseconds);

    // Outlets.
    ChatTextView* chatOutput = nullptr;
    ChatInputArea* chatInputArea = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void initTextAttributes();
    void appendMessageText(class QTextCursor& cursor, const std::string& text);

    QPointer<ChatController> m_controller;
    QString m_privateTag;
    QFont m_labelFont;
    QTextBlockFormat m_labelStyle;
    bool m_attributesMade = false;
    // The text blocks each shown message takes, oldest first.
    std::deque<int> m_messageBlocks;
};

}  // namespace FSpace::Client
