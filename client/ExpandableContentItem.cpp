/*
 * Supplies the default sizing of a side-bar item: no preferred panel size, no fixed aspect ratio,
 * and the stored height whatever the width.
 */
#include "ExpandableContentItem.h"

namespace FSpace::Client {

ExpandableContentItem::ExpandableContentItem(QWidget* parent) : QWidget(parent) {}

double ExpandableContentItem::contentHeight()
{
    // Zero means not yet measured, so a widget that is still 0 high is measured again on the next
    // read.
    if (m_contentHeight == 0)
        m_contentHeight = height();
    return m_contentHeight;
}

QSizeF ExpandableContentItem::initializeHUDContentSize()
{
    m_hudContentSize = QSizeF(0, 0);
    return m_hudContentSize;
}

double ExpandableContentItem::initializeContentHeightForMaxWidth(double) { return m_contentHeight; }

QSizeF ExpandableContentItem::preferredHUDContentSizeForMaxSize(QSizeF) { return QSizeF(0, 0); }

double ExpandableContentItem::fixHUDAspectRatio() { return 0.0; }

}  // namespace FSpace::Client
