// The chat pane's input box: the message field above, the receiver label
// and the receivers pop-up below it (everybody first, tag 0, then one item
// per participant tagged with its client id). Return sends. The box grows
// with the typed text within its bounds. GUI thread only.
#pragma once

#include <QFrame>
#include <QPointer>

#include "ChatRules.h"

class QComboBox;
class QLabel;
class QTextDocument;

namespace FSpace::Client {

class ChatController;
class RoundedTextField;

class ChatInputArea : public QFrame {
    Q_OBJECT
public:
    static constexpr int minimumHeight = ChatInputMinimumHeight;

    explicit ChatInputArea(QWidget* parent = nullptr);
    ~ChatInputArea() override;

    // The send target.
    void setController(ChatController* controller) { m_controller = controller; }
    ChatController* controller() const { return m_controller; }

    // Rebuilds the pop-up and selects the tag selected before, else tag 0.
    void updateReceiverList(const ChatReceivers& receivers);
    // Hidden, and the field disabled, while the chat is not allowed.
    void setChatEnabled(bool enabled);
    // Takes the typed text, empties the field and hands both the text and
    // the selected receiver's tag to the controller.
    void sendMessage();

    // The height the box wants in a superview `width` wide, bounded for the
    // superview's height; 0 while hidden.
    int heightForSuperViewWidth(double width);
    // Posts setInputAreaHeight when the field needs another height for text.
    void checkInputAreaSizeFor(const QString& text);
    // Bounds the height and has the content item lay out with it, animated.
    void setInputAreaHeight(int height);

    // Kept while the pane moves between the side bar and a panel.
    void saveEditState();
    void restoreEditState();

    // The height of text in the field's font for a field width.
    double textHeightForWidth(const QString& text, double width);
    // The pop-up's height in the layout.
    int popupHeight() const;

    // Outlets.
    RoundedTextField* chatInput = nullptr;
    QLabel* sendToLabel = nullptr;
    QComboBox* sendOptions = nullptr;

    double minInputFieldHeight = 0;
    double xPadding = 3;
    double yPadding = 6;
    // The kept text and its selection (start, length in the field's units).
    QString savedInput;
    bool hasSavedInput = false;
    std::pair<qsizetype, qsizetype> savedSelection{0, 0};

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void addAllClientsItem();
    void layoutParts();

    QPointer<ChatController> m_controller;
    QTextDocument* meassureField = nullptr;
};

}  // namespace FSpace::Client
