/*
 * Paints a notice (background, icon, title, message) and works out the height it needs. The
 * constructor sets up both fonts and the icon, and setMessage stores the text and schedules a
 * repaint. paintEvent then lays the message out by the height viewHeightForMessage gives for the
 * stored text, not by the widget's own height, so whoever sizes the widget must use the same
 * function or text and background will not match.
 */
#include "FFNotificationView.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <vector>

#include "FFDrawnImages.h"
#include "NotificationPanelLayout.h"

namespace FSpace::Client {

namespace {

const QColor kTextColour = QColor::fromRgbF(0.25, 0.25, 0.25);
const QColor kTextShadow = QColor::fromRgbF(1, 1, 1, 0.8);

// The text laid out in lines of rect's width; the last line that fits in
// rect's height ends in an ellipsis when text is left over.
void drawTruncated(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font)
{
    const QFontMetricsF metrics(font);
    // The layout serves only to find the line breaks; the pieces are drawn afterwards, when it is
    // known which line is the last.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    struct Line {
        int start, length;
        double y;
    };
    std::vector<Line> lines;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(rect.width());
        if (!lines.empty() && y + line.height() > rect.height())
            break;
        lines.push_back({line.textStart(), line.textLength(), y});
        y += line.height();
    }
    layout.endLayout();
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        QString piece = text.mid(line.start, line.length);
        const bool last = i + 1 == lines.size() && line.start + line.length < text.size();
        // The last line is cut from all the remaining text, not just its own piece, so that the
        // ellipsis appears. With 90 characters and a second line covering 40 to 74, 75 is less
        // than 90, and the text from 40 on is elided to the width.
        if (last)
            piece = metrics.elidedText(text.mid(line.start), Qt::ElideRight, rect.width());
        piece.replace(QLatin1Char('\n'), QLatin1Char(' '));
        painter.drawText(QPointF(rect.x(), rect.y() + line.y + metrics.ascent()), piece);
    }
}

}  // namespace

FFNotificationView::FFNotificationView(const QString& title, QWidget* parent) : QWidget(parent), m_title(title)
{
    setObjectName(QStringLiteral("FFNotificationView"));
    m_appIcon = FFDrawnImages::imageNamed(QStringLiteral("Kalmo_Icon_small"), QStringLiteral("png"));
    m_titleFont = font();
    m_titleFont.setPointSizeF(12);
    m_titleFont.setBold(true);
    m_msgFont = font();
    m_msgFont.setPointSizeF(11);
}

void FFNotificationView::setMessage(const QString& message)
{
    m_message = message;
    update();
}

double FFNotificationView::viewHeightForMessage(const QString& message) const
{
    // The message is measured as one unbroken line, only to choose between the two heights. At 11
    // points the taller one is 63, however long the text is.
    const double width = QFontMetricsF(m_msgFont).horizontalAdvance(message);
    return notificationViewHeight(width, m_appIcon.width(), m_msgFont.pointSizeF());
}

void FFNotificationView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    const double h = viewHeightForMessage(m_message);
    const double iw = m_appIcon.width();

    // A one-point blur of shadow around the background.
    QPainterPath background;
    background.addRoundedRect(bounds.adjusted(1, 1, -1, -1), 5, 5);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 1));
    QLinearGradient gradient(bounds.topLeft(), bounds.bottomLeft());
    gradient.setColorAt(0, QColor::fromRgbF(0.98, 0.98, 0.98, 0.95));
    gradient.setColorAt(1, QColor::fromRgbF(0.9, 0.9, 0.9, 0.95));
    painter.setBrush(gradient);
    painter.drawPath(background);

    painter.drawPixmap(QPointF(8, 8), m_appIcon);

    const QFontMetricsF titleMetrics(m_titleFont);
    const double titleLine = m_titleFont.pointSizeF() + titleMetrics.descent();
    const QPointF titleAt(iw + 16, 8 + titleMetrics.ascent());
    painter.setFont(m_titleFont);
    painter.setPen(kTextShadow);
    painter.drawText(titleAt + QPointF(0, 1), m_title);
    painter.setPen(kTextColour);
    painter.drawText(titleAt, m_title);

    // The 19 is the 8 above the title, the 3 below it and 8 at the bottom. With a title descent of
    // 3, titleLine is 15: a height of 48 leaves 14 for the message, and 63 leaves 29.
    const QRectF messageRect(iw + 16, 8 + titleLine + 3, bounds.width() - (iw + 16) - 8, h - titleLine - 19);
    painter.setFont(m_msgFont);
    painter.setPen(kTextShadow);
    // The shadow goes first, one unit lower, in a rect of equal size, so both passes break and cut
    // the text alike.
    drawTruncated(painter, messageRect.translated(0, 1), m_message, m_msgFont);
    painter.setPen(kTextColour);
    drawTruncated(painter, messageRect, m_message, m_msgFont);
}

}  // namespace FSpace::Client
