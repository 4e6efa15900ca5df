// A read-only text field whose left click opens its menu at the field's
// bottom-left corner, with no item placed under the pointer. GUI thread.
#pragma once

#include <QLineEdit>
#include <QMenu>
#include <QPointer>

namespace FSpace::Client {

class NSTextFieldLeftClickMenu : public QLineEdit {
    Q_OBJECT
public:
    explicit NSTextFieldLeftClickMenu(QWidget* parent = nullptr);

    void setMenu(QMenu* menu) { m_menu = menu; }
    QMenu* menu() const { return m_menu; }
    // Where the menu opens, in global coordinates.
    QPoint menuOrigin() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPointer<QMenu> m_menu;
};

}  // namespace FSpace::Client
