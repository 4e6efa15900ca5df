// Views that answer whether their origin is the top left: Qt's always is,
// so both only say so, for code written against either origin.
#pragma once

#include <QScrollArea>
#include <QWidget>

namespace FSpace::Client {

class FFFlippedView : public QWidget {
public:
    using QWidget::QWidget;
    bool isFlipped() const { return true; }
};

class FFScrollViewFlipped : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    bool isFlipped() const { return true; }
};

}  // namespace FSpace::Client
