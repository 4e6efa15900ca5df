/*
 * Draws a multi-line text input with a rounded grey outline and turns Return into a signal instead
 * of a line break.
 */
#include "RoundedTextField.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace FSpace::Client {

RoundedTextField::RoundedTextField(QWidget* parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("chatInput"));
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
}

void RoundedTextField::keyPressEvent(QKeyEvent* event)
{
    // Modifiers are not looked at, so Shift+Return and the keypad's Enter send as well; neither
    // reaches the base class, which would insert a line.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        Q_EMIT returnPressed();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void RoundedTextField::paintEvent(QPaintEvent* event)
{
    // Text first, corners after it: fillPath then covers text that runs into a corner. The painter
    // has to open on viewport(), since a scroll area's paint events belong to that widget.
    QPlainTextEdit::paintEvent(event);
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke's outer half lies outside the rectangle, as a clipped
    // frame's would; the corners outside it show the box behind.
    const QRectF frame = QRectF(viewport()->rect());
    QPainterPath outside;
    outside.addRect(frame);
    QPainterPath rounded;
    rounded.addRoundedRect(frame, CornerRadius, CornerRadius);
    painter.fillPath(outside.subtracted(rounded), parentWidget() ? parentWidget()->palette().window() : Qt::white);
    painter.setPen(QPen(QColor::fromRgbF(0.4, 0.4, 0.4), StrokeWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, CornerRadius, CornerRadius);
}

}  // namespace FSpace::Client
