#pragma once

// Text that another participant chose (a name, a chat line, a log line that
// names someone) is shown as it was written, never read as markup. Every
// widget that shows such text (labels, tooltips, lists, choosers, the chat,
// the session log, notifications, message boxes) takes it through these
// functions.

#include <QString>

#include <string>

class QLabel;

namespace FSpace::Client::PeerText {

// The text as a QString; invalid UTF-8 becomes replacement characters.
QString fromPeer(const std::string& text);

// Sets the label to show the text literally.
void setLabel(QLabel& label, const QString& text);

// The text as markup that shows it literally, for places that read anything
// looking like markup as rich text and cannot be told otherwise (a message
// box's informative text, which also opens links): every character escaped,
// line breaks kept. Empty stays empty, so such places stay hidden.
QString markup(const QString& text);

// A tooltip that shows the text literally: tooltips read anything that looks
// like markup as rich text, so the text goes in escaped.
QString toolTip(const QString& text);

}  // namespace FSpace::Client::PeerText
