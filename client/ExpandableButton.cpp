/*
 * Ties the arrow direction to the checked state through setState; a click alone flips only the
 * check.
 */
#include "ExpandableButton.h"

namespace FSpace::Client {

ExpandableButton::ExpandableButton(QWidget* parent) : QToolButton(parent)
{
    setCheckable(true);
    setAutoRaise(true);
    setState(1);
}

void ExpandableButton::setState(int state)
{
    setChecked(state != 0);
    setArrowType(state != 0 ? Qt::DownArrow : Qt::RightArrow);
}

}  // namespace FSpace::Client
