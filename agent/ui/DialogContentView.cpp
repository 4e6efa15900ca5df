/*
 * Makes the labels, fields and buttons of a dialog as children of the view, so Qt deletes them
 * together with it. Placing them is left to the caller, as no layout is set here. Clicks on the
 * buttons arrive at the virtual buttonStateChanged, which a subclass overrides to react.
 */
#include "DialogContentView.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace FSpace {

DialogContentView::DialogContentView(QWidget* parent) : QWidget(parent) {}

QLabel* DialogContentView::createTextField()
{
    auto* field = new QLabel(this);
    field->setTextInteractionFlags(Qt::NoTextInteraction);
    field->setAutoFillBackground(false);
    return field;
}

QLabel* DialogContentView::createLabel(const std::string& text)
{
    QLabel* label = createTextField();
    label->setText(QString::fromStdString(text));
    label->adjustSize();
    return label;
}

QLineEdit* DialogContentView::createEditField(const std::string* text)
{
    auto* field = new QLineEdit(this);
    // A null text leaves the field at its default size; an empty string still counts as text and
    // gets sized.
    if (text) {
        field->setText(QString::fromStdString(*text));
        field->adjustSize();
    }
    return field;
}

QAbstractButton* DialogContentView::createButton(const std::string& title, ButtonType type)
{
    const QString text = QString::fromStdString(title);
    QAbstractButton* button = nullptr;
    switch (type) {
    case ButtonType::Switch:
        button = new QCheckBox(text, this);
        break;
    case ButtonType::Radio:
        button = new QRadioButton(text, this);
        break;
    case ButtonType::Push:
        button = new QPushButton(text, this);
        break;
    }
    button->adjustSize();
    // Qt emits clicked for the user's presses but not for setChecked, so filling a form from code
    // does not reach buttonStateChanged.
    QObject::connect(button, &QAbstractButton::clicked, this, [this, button] { buttonStateChanged(button); });
    return button;
}

void DialogContentView::buttonStateChanged(QAbstractButton*) {}

}  // namespace FSpace
