#include "ChatInputArea.h"

#include <QComboBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ChatController.h"
#include <algorithm>
#include "FFLocalizedText.h"
#include "PeerText.h"

namespace FSpace::Client {

ChatInputArea::ChatInputArea(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chatInputArea"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(3);
    sendOptions = new QComboBox(this);
    sendOptions->setObjectName(QStringLiteral("sendOptions"));
    chatInput = new QLineEdit(this);
    chatInput->setObjectName(QStringLiteral("chatInput"));
    layout->addWidget(sendOptions);
    layout->addWidget(chatInput);
    addAllClientsItem();
    connect(chatInput, &QLineEdit::returnPressed, this, &ChatInputArea::sendMessage);
}

void ChatInputArea::addAllClientsItem()
{
    sendOptions->addItem(QString::fromStdString(FFLocalizedText::shared()->stringForKey("CHAT_LIST_ALLCLIENTS")), 0);
}

void ChatInputArea::updateReceiverList(const ChatReceivers& receivers)
{
    const int selected = sendOptions->currentData().toInt();
    const QSignalBlocker quiet(sendOptions);
    sendOptions->clear();
    addAllClientsItem();
    for (const auto& [name, clientId] : receivers)
        sendOptions->addItem(PeerText::fromPeer(name), clientId);
    sendOptions->setCurrentIndex(std::max(0, sendOptions->findData(selected)));
}

void ChatInputArea::setChatEnabled(bool enabled) { setEnabled(enabled); }

void ChatInputArea::sendMessage()
{
    const std::string text = chatInput->text().toStdString();
    chatInput->clear();
    if (m_controller)
        m_controller->sendChatMessage_toUser(text, sendOptions->currentData().toInt());
}

}  // namespace FSpace::Client
