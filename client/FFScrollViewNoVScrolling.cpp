/*
 * Hands wheel events to the nearest enclosing scroll area while this one has no vertical range,
 * and otherwise handles them itself.
 */
#include "FFScrollViewNoVScrolling.h"

#include <QCoreApplication>
#include <QScrollBar>
#include <QWheelEvent>

namespace FSpace::Client {

QScrollArea* FFScrollViewNoVScrolling::enclosingScrollView() const
{
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(up))
            return area;
    return nullptr;
}

void FFScrollViewNoVScrolling::wheelEvent(QWheelEvent* event)
{
    QScrollArea* outer = verticalScrollBar()->maximum() <= 0 ? enclosingScrollView() : nullptr;
    if (!outer) {
        QScrollArea::wheelEvent(event);
        return;
    }
    QWidget* target = outer->viewport();
    const QPointF at = target->mapFromGlobal(event->globalPosition());
    // The local position is recomputed for the outer viewport, while the global one and the deltas
    // stay as they were.
    QWheelEvent passed(at, event->globalPosition(), event->pixelDelta(), event->angleDelta(), event->buttons(),
                       event->modifiers(), event->phase(), event->inverted(), event->source());
    QCoreApplication::sendEvent(target, &passed);
    // The outer area's answer becomes this event's, so an unused wheel step can still travel on to
    // the parents.
    event->setAccepted(passed.isAccepted());
}

}  // namespace FSpace::Client
