/*
 * Shows participants' text literally, by plain text format or by escaped markup.
 */
#include "PeerText.h"

#include <QLabel>

namespace FSpace::Client::PeerText {

QString fromPeer(const std::string& text)
{
    // The length is passed along, so a zero byte inside the text does not cut it short.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void setLabel(QLabel& label, const QString& text)
{
    // Set before the text, so the label never guesses its format.
    label.setTextFormat(Qt::PlainText);
    label.setText(text);
}

QString markup(const QString& text)
{
    if (text.isEmpty())
        return text;
    // Spaces and breaks as written, long lines still wrapped.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString toolTip(const QString& text)
{
    return markup(text);
}

}  // namespace FSpace::Client::PeerText
