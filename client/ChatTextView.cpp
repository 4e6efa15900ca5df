/*
 * Configures a read-only browser for chat text, limits which links a click may open, and keeps
 * single tab stops aligned when the width changes. A click travels from anchorClicked to openLink,
 * which passes the address to the desktop only if its scheme is accepted. A resize travels from
 * resizeEvent to viewSizeChanged, which measures from containerWidth.
 */
#include "ChatTextView.h"

#include <QDesktopServices>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>

#include "ChatLinks.h"
#include "ChatViewLayout.h"

namespace FSpace::Client {

ChatTextView::ChatTextView(QWidget* parent) : QTextBrowser(parent)
{
    setObjectName(QStringLiteral("chatOutput"));
    setReadOnly(true);
    setAcceptRichText(false);
    // Every insertion would be kept for undo otherwise.
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A click reaches openLink only: the browser itself loads nothing.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &ChatTextView::openLink);
}

void ChatTextView::openLink(const QUrl& url)
{
    const QString text = url.toString();
    if (isChatLinkScheme(text.toStdString()))
        QDesktopServices::openUrl(url);
}

void ChatTextView::resizeEvent(QResizeEvent* event)
{
    QTextBrowser::resizeEvent(event);
    // A change of height alone moves no tab stop, so the walk over the blocks is skipped.
    if (event->size().width() != event->oldSize().width())
        viewSizeChanged();
}

double ChatTextView::containerWidth() const
{
    const double laidOut = document()->textWidth();
    // QTextDocument reports -1 while no text width is set.
    if (laidOut > 0)
        return laidOut;
    return std::max(0, width() - verticalScrollBar()->sizeHint().width());
}

void ChatTextView::viewSizeChanged()
{
    const double stop = chatResizedTabStop(containerWidth(), document()->documentMargin());
    QTextCursor cursor(document());
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat format = block.blockFormat();
        if (format.tabPositions().size() != 1)
            continue;
        format.setTabPositions({QTextOption::Tab(stop, QTextOption::LeftTab)});
        cursor.setPosition(block.position());
        // setBlockFormat replaces the whole format, so the block's own one is copied and only its
        // tabs are changed.
        cursor.setBlockFormat(format);
    }
    previousWidth = width();
}

}  // namespace FSpace::Client
