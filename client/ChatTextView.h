// The chat's read-only history. Links that a message holds open through
// the desktop when clicked, and only http, https and mailto ones: nothing
// else is ever made a link. On a change of width the header's tab stop
// follows the right edge. GUI thread only.
#pragma once

#include <QTextBrowser>

namespace FSpace::Client {

class ChatTextView : public QTextBrowser {
    Q_OBJECT
public:
    explicit ChatTextView(QWidget* parent = nullptr);

    // The width at the last tab update.
    double previousWidth = 0;

    // Every paragraph style with exactly one tab stop gets the stop at the
    // text width's rule.
    void viewSizeChanged();
    // The text's width; before the first layout, the width the view's
    // scroll bar leaves.
    double containerWidth() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void openLink(const QUrl& url);
};

}  // namespace FSpace::Client
