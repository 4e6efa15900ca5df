/*
 * Measures, sizes and sends what the user types. A text change goes to checkInputAreaSizeFor,
 * which compares the height the text needs with the field's and posts a new box height;
 * setInputAreaHeight bounds it and has the content item lay out, and the resulting resize places
 * the parts through layoutParts. The measuring is done in a separate text document set up like the
 * field. Return passes the text and receiver to the controller, and the save and restore pair
 * carries unsent text across a change of parent.
 */
#include "ChatInputArea.h"

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QLabel>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

#include "CNSLog.h"
#include "ChatContentItem.h"
#include "ChatController.h"
#include "ChatViewLayout.h"
#include "ClientText.h"
#include "FFLocalizedText.h"
#include "PeerText.h"
#include "PlatMainLoop.h"
#include "RoundedTextField.h"
#include "SbRectQt.h"
#include "SmallSystemFont.h"

namespace FSpace::Client {

namespace {

QString text(const char* key) { return QString::fromStdString(FFLocalizedText::shared()->stringForKey(key)); }

}  // namespace

ChatInputArea::ChatInputArea(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("chatInputArea"));
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    colours.setColor(QPalette::WindowText, QColor(193, 193, 193));
    setPalette(colours);
    setAutoFillBackground(true);

    chatInput = new RoundedTextField(this);
    chatInput->setPlaceholderText(text("BAR_MAC_CHAT_LBL_MESSAGE"));
    connect(chatInput, &RoundedTextField::returnPressed, this, &ChatInputArea::sendMessage);
    connect(chatInput, &QPlainTextEdit::textChanged, this, [this] { checkInputAreaSizeFor(chatInput->text()); });

    // Must share the field's font and margin, or its line breaks and heights would differ from
    // what the field shows. It has to be set up before the first textHeightForWidth call below.
    meassureField = new QTextDocument(this);
    meassureField->setDefaultFont(chatInput->font());
    meassureField->setDocumentMargin(chatInput->document()->documentMargin());
    // The field sized to fit one line.
    minInputFieldHeight = textHeightForWidth(QString(), 220) + 5;

    sendToLabel = new QLabel(this);
    sendToLabel->setObjectName(QStringLiteral("sendToLabel"));
    sendToLabel->setTextFormat(Qt::PlainText);
    sendToLabel->setFont(smallSystemFont());
    QPalette grey = sendToLabel->palette();
    grey.setColor(QPalette::WindowText, QColor::fromRgbF(0.4, 0.4, 0.4));
    sendToLabel->setPalette(grey);
    sendToLabel->setText(text("CHAT_RECEIVER"));

    sendOptions = new QComboBox(this);
    sendOptions->setObjectName(QStringLiteral("sendOptions"));
    sendOptions->setFont(smallSystemFont());
    sendOptions->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    addAllClientsItem();
    layoutParts();
}

ChatInputArea::~ChatInputArea() = default;

void ChatInputArea::addAllClientsItem() { sendOptions->addItem(text("CHAT_LIST_ALLCLIENTS"), 0); }

int ChatInputArea::popupHeight() const { return sendOptions->sizeHint().height(); }

double ChatInputArea::textHeightForWidth(const QString& text, double width)
{
    // Clamped because QTextDocument takes a width of -1 as no wrapping at all.
    meassureField->setTextWidth(std::max(1.0, width));
    meassureField->setPlainText(text);
    return std::ceil(meassureField->size().height());
}

void ChatInputArea::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    layoutParts();
}

void ChatInputArea::layoutParts()
{
    const double h = height();
    const QSize label = sendToLabel->sizeHint();
    const ChatInputFrames f = chatInputFrames(width() - 2, h, popupHeight(), {double(label.width()), double(label.height())},
                                              minInputFieldHeight);
    chatInput->setGeometry(toQRect(flipRectYAxis(h, f.field)));
    sendToLabel->setGeometry(toQRect(flipRectYAxis(h, f.label)));
    // The label keeps its middle out when it is cut.
    const QString full = text("CHAT_RECEIVER");
    sendToLabel->setText(sendToLabel->fontMetrics().elidedText(full, Qt::ElideMiddle, int(f.label.width)));
    sendOptions->setGeometry(toQRect(flipRectYAxis(h, f.popup)));
}

int ChatInputArea::heightForSuperViewWidth(double width)
{
    if (isHidden())
        return 0;
    // The field's share of the width: with xPadding 3, a width of 250 leaves 250 - 6 - 5 = 239 for
    // the text.
    const double textHeight = textHeightForWidth(chatInput->text(), width - 2 * xPadding - 5);
    const double wanted = chatInputWantedHeight(textHeight, popupHeight());
    const int superview = parentWidget() ? parentWidget()->height() : height();
    return chatInputBoxHeight(int(std::ceil(wanted)), superview);
}

void ChatInputArea::checkInputAreaSizeFor(const QString& text)
{
    const double needed = textHeightForWidth(text, chatInput->width() - 5) + 5;
    if (int(needed) == chatInput->height())
        return;
    // What surrounds the field keeps its height: with a field of 21 in a box of 60 and 36 needed,
    // the box wants 36 - 21 + 60 = 75. The result is not yet bounded; setInputAreaHeight does
    // that.
    const int wanted = int(needed) - chatInput->height() + height();
    QPointer<ChatInputArea> self(this);
    Platform::PlatMainLoop::post([self, wanted] {
        if (self)
            self->setInputAreaHeight(wanted);
    });
}

void ChatInputArea::setInputAreaHeight(int height)
{
    const int superview = parentWidget() ? parentWidget()->height() : this->height();
    const int bounded = chatInputBoxHeight(height, superview);
    if (m_controller && m_controller->contentLayoutManager())
        m_controller->contentLayoutManager()->layoutSubviewsWithInputHeight(bounded, true);
}

void ChatInputArea::updateReceiverList(const ChatReceivers& receivers)
{
    // Read before clear() empties the pop-up. If the receiver tagged 7 has left, findData(7) gives
    // -1 and max turns that into index 0, the everybody item.
    const int selected = sendOptions->currentData().toInt();
    const QSignalBlocker quiet(sendOptions);
    sendOptions->clear();
    addAllClientsItem();
    for (const auto& [name, clientId] : receivers)
        sendOptions->addItem(PeerText::fromPeer(name), clientId);
    sendOptions->setCurrentIndex(std::max(0, sendOptions->findData(selected)));
}

void ChatInputArea::setChatEnabled(bool enabled)
{
    setEnabled(enabled);
    chatInput->setEnabled(enabled);
    setVisible(enabled);
}

void ChatInputArea::sendMessage()
{
    // The text is taken before the field is cleared; the receiver is read from the pop-up at the
    // end, and that choice stays for the next message.
    const std::string message = chatInput->text().toStdString();
    chatInput->clear();
    checkInputAreaSizeFor(QString());
    if (m_controller)
        m_controller->sendChatMessage_toUser(message, sendOptions->currentData().toInt());
}

void ChatInputArea::saveEditState()
{
    savedInput = chatInput->text();
    hasSavedInput = true;
    // An empty selection at the end: for five characters it is (5, 0), so the caret comes back
    // behind the text, not where it was.
    savedSelection = {savedInput.size(), 0};
    chatInput->clear();
}

void ChatInputArea::restoreEditState()
{
    if (!hasSavedInput)
        return;
    // Moved to locals and the flag dropped first, so one save is restored once. The closure works
    // on its own copies, as another save may happen before it runs.
    const QString restored = savedInput;
    const auto selection = savedSelection;
    savedInput.clear();
    hasSavedInput = false;
    chatInput->setText(restored);
    QPointer<ChatInputArea> self(this);
    Platform::PlatMainLoop::post([self, selection, restored] {
        if (!self)
            return;
        if (QWidget* window = self->window()) {
            window->raise();
            window->activateWindow();
        }
        self->chatInput->setFocus();
        const qsizetype length = self->chatInput->text().size();
        // The text may have changed since the post. Comparing with length - first avoids a sum
        // that could overflow: with length 5, (5, 0) passes and (3, 3) fails because 3 > 2.
        if (selection.first < 0 || selection.second < 0 || selection.first > length ||
            selection.second > length - selection.first) {
            CNSLog("Saved selection (%ld %ld) out of range in: %s", long(selection.first), long(selection.second),
                   restored.toStdString().c_str());
            return;
        }
        QTextCursor cursor = self->chatInput->textCursor();
        // The first call drops the anchor at the start, the second moves only the caret: (1, 3)
        // selects from position 1 to 4.
        cursor.setPosition(int(selection.first));
        cursor.setPosition(int(selection.first + selection.second), QTextCursor::KeepAnchor);
        self->chatInput->setTextCursor(cursor);
    });
}

}  // namespace FSpace::Client
