// A scroll area inside another: while it has nothing to scroll vertically,
// the wheel scrolls the nearest enclosing scroll area instead. GUI thread.
#pragma once

#include <QScrollArea>

namespace FSpace::Client {

class FFScrollViewNoVScrolling : public QScrollArea {
    Q_OBJECT
public:
    using QScrollArea::QScrollArea;

    // The nearest scroll area this one lies in; null when none.
    QScrollArea* enclosingScrollView() const;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

}  // namespace FSpace::Client
