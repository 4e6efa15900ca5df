/*
 * Opens the menu on a left press only while one is set; otherwise the press goes on to QLineEdit.
 */
#include "NSTextFieldLeftClickMenu.h"

#include <QMenu>
#include <QMouseEvent>

namespace FSpace::Client {

NSTextFieldLeftClickMenu::NSTextFieldLeftClickMenu(QWidget* parent) : QLineEdit(parent) { setReadOnly(true); }

QPoint NSTextFieldLeftClickMenu::menuOrigin() const { return mapToGlobal(QPoint(0, height())); }

void NSTextFieldLeftClickMenu::mousePressEvent(QMouseEvent* event)
{
    // The guarded m_menu turns null once the menu is deleted.
    if (event->button() != Qt::LeftButton || !m_menu) {
        QLineEdit::mousePressEvent(event);
        return;
    }
    event->accept();
    m_menu->popup(menuOrigin());
}

}  // namespace FSpace::Client
