/*
 * Derives the small font from the application font; a size of two points or less, or one set in
 * pixels (reported as -1), stays unchanged.
 */
#include "SmallSystemFont.h"

#include <QApplication>

namespace FSpace::Client {

QFont smallSystemFont()
{
    QFont font = QApplication::font();
    if (font.pointSizeF() > 2)
        font.setPointSizeF(font.pointSizeF() - 2);
    return font;
}

}  // namespace FSpace::Client
