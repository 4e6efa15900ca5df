#include "PeerText.h"

#include <QLabel>
#include <QTextDocument>

namespace FSpace::Client::PeerText {

QString fromPeer(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void setLabel(QLabel& label, const QString& text)
{
    label.setTextFormat(Qt::PlainText);
    label.setText(text);
}

QString toolTip(const QString& text)
{
    if (text.isEmpty())
        return text;
    // Every character escaped; line breaks stay breaks.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace FSpace::Client::PeerText
