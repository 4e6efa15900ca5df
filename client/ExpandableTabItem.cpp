#include "ExpandableTabItem.h"

#include <QPalette>

namespace FSpace::Client {

ExpandableTabItem::ExpandableTabItem(QWidget* parent) : ExpandableContentItem(parent)
{
    // Headers stand out from the contents below them.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    resize(width(), HeaderHeight);
    setContentHeight(HeaderHeight);
}

}  // namespace FSpace::Client
