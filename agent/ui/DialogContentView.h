#pragma once

// The form builder the agent's two dialog contents share: labels, edit
// fields, check boxes, radio buttons and push buttons with the agent's one
// look, each added to the view and returned. A check box's or button's
// press reaches buttonStateChanged with the control as sender. It makes no
// date pickers and no window of its own: only the settings' remote-access
// section would use them, which is not offered, and both dialogs show in
// the shell's one dialog window.
//
// Threads: the main (Qt) thread only.

#include <QWidget>
#include <string>

class QAbstractButton;
class QLabel;
class QLineEdit;

namespace FSpace {

class DialogContentView : public QWidget {
public:
    enum class ButtonType { Push, Switch, Radio };

    explicit DialogContentView(QWidget* parent = nullptr);

    // A read-only text without a frame or background, not selectable.
    QLabel* createTextField();
    // The same with its text, sized to fit.
    QLabel* createLabel(const std::string& text);
    // An editable field, with its text and sized to fit when one is given.
    QLineEdit* createEditField(const std::string* text = nullptr);
    // A button of the type, titled and sized to fit.
    QAbstractButton* createButton(const std::string& title, ButtonType type);
    QAbstractButton* createCheckBox(const std::string& title) { return createButton(title, ButtonType::Switch); }
    QAbstractButton* createRadioButton(const std::string& title) { return createButton(title, ButtonType::Radio); }

protected:
    // Nothing here.
    virtual void buttonStateChanged(QAbstractButton* sender);
};

}  // namespace FSpace
