// The chat pane's input: the receivers pop-up (everybody first, tag 0, then
// one item per participant tagged with its client id) and the message
// field, whose Return sends. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include "ChatRules.h"

class QComboBox;
class QLineEdit;

namespace FSpace::Client {

class ChatController;

class ChatInputArea : public QWidget {
    Q_OBJECT
public:
    explicit ChatInputArea(QWidget* parent = nullptr);

    // The send target.
    void setController(ChatController* controller) { m_controller = controller; }
    ChatController* controller() const { return m_controller; }

    // Rebuilds the pop-up and selects the tag selected before, else tag 0.
    void updateReceiverList(const ChatReceivers& receivers);
    void setChatEnabled(bool enabled);
    // Takes the typed text, empties the field and hands both the text and
    // the selected receiver's tag to the controller.
    void sendMessage();

    // Outlets.
    QComboBox* sendOptions = nullptr;
    QLineEdit* chatInput = nullptr;

private:
    void addAllClientsItem();

    QPointer<ChatController> m_controller;
};

}  // namespace FSpace::Client
